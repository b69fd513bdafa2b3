// The client interface's calls into the medium service, forwarded to the
// client's scsi_service. Takes the place of the stand-in that answers 95
// once the client interface holds the service (member m_scsi_service).
#include "client_if.h"
#include "medium_service_calls.h"
#include "scsi_service.h"

namespace jex::driver::svc {

namespace {

// Forwards the client interface's requests to the scsi_service stored in the client. Every
// function goes through this helper, which refreshes the service's storage pointer from the client
// before handing out the reference; calling m_scsi_service directly would skip that step. The
// functions keep no state of their own and only cast untyped records to the service's types.
scsi_service& service_of(client_if& c) {
  c.m_scsi_service.set_storage_scsi_pointer(c.m_storage_scsi);
  return c.m_scsi_service;
}

}  // namespace

bool is_lvid_finalized(client_if& c, std::uint32_t* last_slot) { return service_of(c).isLVIDFinalized(last_slot); }
// The storage pointer goes along as an argument as well, although service_of has just stored the
// same one in the service.
int start_backtrack(client_if& c, void* request13) {
  return service_of(c).startBackTrack(static_cast<const wqd_backtrack_request*>(request13), c.m_storage_scsi);
}
int reset_backtrack_info(client_if& c) { return service_of(c).resetBackTrackInformation(); }
int get_backtrack_info(client_if& c, void* progress8) {
  return service_of(c).getBackTrackInformation(static_cast<wqd_backtrack_progress*>(progress8));
}
void set_next_slot_load(client_if& c, std::uint8_t slot) { service_of(c).setNextSlotLoad(&slot); }
int set_slot_info(client_if& c, const wqd_slot_info* info) { return service_of(c).set_slot_info(info); }
// The record is cast without a check, so the caller must supply a whole wqd_auto_format_request.
int auto_format_request(client_if& c, void* request47) {
  return service_of(c).auto_format_request(static_cast<wqd_auto_format_request*>(request47));
}
int get_auto_formatted_flag(client_if& c, void* record12) {
  return service_of(c).get_AutoFormatted_flag(static_cast<wqd_get_formated_info*>(record12));
}
int reformat(client_if& c, void* record) { return service_of(c).reFormat(record, c.m_storage_scsi); }
std::uint32_t get_formatted_flg(client_if& c) { return service_of(c).get_formatted_flg() ? 1u : 0u; }
void set_format_flg(client_if& c, bool on) { service_of(c).set_format_flg(on); }
int is_formatted(client_if& c, bool* formatted, bool* capacity_error) {
  return service_of(c).isFormatted(formatted, capacity_error);
}
int search_last_written_slot(client_if& c) { return service_of(c).search_last_written_slot(); }
int reserve_track_and_write_last_avdp(client_if& c, void* record10) {
  return service_of(c).reserveTrackAndWriteLastAVDP(static_cast<wqd_auto_format_last_info*>(record10));
}
int get_medium_serial_num(client_if& c, std::uint8_t* serial32) { return service_of(c).getMediumSerialNum(serial32); }
// The mount works on the client's own m_fmtAttrUnread through its address, so a flag it clears
// stays cleared for the next mount.
int mount_for_last_slot(client_if& c, bool drive_verify) {
  return ::mount_for_last_slot(c.m_storage_scsi, &service_of(c), &c.m_fmtAttrUnread, drive_verify);
}

}  // namespace jex::driver::svc
