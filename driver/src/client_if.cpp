/*
 * Ties the drive object's lifetime to the client, which starts out absent.
 */
#include "client_if.h"

client_if* pclient_if = nullptr;

client_if::client_if() : m_storage_scsi(new storage_scsi()) {}

client_if::~client_if() {
  delete m_storage_scsi;
  m_storage_scsi = nullptr;
}
