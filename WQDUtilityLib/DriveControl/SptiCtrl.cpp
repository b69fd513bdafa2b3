/*
 * Sends one SCSI command to a drive through the Linux sg interface and reduces the outcome to a
 * single integer and a short sense summary. ExecCommand is the entry with retries; it calls
 * ExecCommandSub once per attempt, which fills an sg_io_hdr, takes the timeout from the opcode and
 * hands the header to the virtual sendSCSICommand. Zero is success, a negative result means the
 * command was not issued, and a positive one is the SCSI status.
 */
#include "SptiCtrl.h"

#include <unistd.h>

#include <cstring>

#include "DriveControlLog.h"

namespace WqdUtilityLib {

// Values are in milliseconds, as sg_io_hdr expects: two minutes, six minutes, and one minute for
// opcodes not listed.
uint32_t SptiCtrl::timeoutFor(uint8_t opcode) {
  switch (opcode) {
    case 0x04:  // FORMAT UNIT
    case 0x5B:  // CLOSE TRACK/SESSION
    case 0xDE:  // GET LOG DATA
      return 120000;
    case 0xA6:  // LOAD/UNLOAD MEDIUM
    case 0xDC:  // DRIVE CONTROL, command mode 1
    case 0xDD:  // GET LOG SIZE, command mode 1
    case 0xE0:  // GET LOG SIZE, command mode 0
    case 0xE6:  // DRIVE CONTROL, command mode 0
      return 360000;
    default:
      return 60000;
  }
}

// Compares the whole product ID, so a model that is not listed gets mode 0.
int SptiCtrl::getCommandMode(const std::string& productID) {
  return productID == "QRS-K850U" || productID == "QRS-K850F" || productID == "QLX-K960F" ? 1 : 0;
}

int SptiCtrl::ExecCommandSub(const uint8_t* cdb, uint8_t cdbLength, void* data, const uint32_t& dataLength,
                             SF_SENSE_DATA* sense, uint8_t* information, unsigned long direction) {
  if (sense) *sense = SF_SENSE_DATA{};
  uint8_t block[16] = {};
  uint8_t senseBuffer[24] = {};
  if (cdbLength > sizeof(block)) cdbLength = sizeof(block);
  std::memcpy(block, cdb, cdbLength);

  sg_io_hdr header{};
  header.interface_id = 'S';
  header.dxfer_direction = direction == SCSI_DATA_OUT ? SG_DXFER_TO_DEV : SG_DXFER_FROM_DEV;
  header.cmd_len = cdbLength;
  header.cmdp = block;
  header.mx_sb_len = sizeof(senseBuffer);
  header.sbp = senseBuffer;
  header.dxfer_len = dataLength;
  header.dxferp = data;
  header.timeout = timeoutFor(block[0]);
  header.flags = 2;  // LUN inhibit
  header.iovec_count = 0;

  if (!sendSCSICommand(header)) return SCSI_RESULT_NOT_ISSUED;
  // These are the fixed-format sense positions; the mask drops the flag bits that share byte 2
  // with the sense key.
  if (sense) *sense = SF_SENSE_DATA{static_cast<uint8_t>(senseBuffer[2] & 0x0F), senseBuffer[12], senseBuffer[13]};
  if (information) std::memcpy(information, senseBuffer + 3, 4);
  return header.status;
}

int SptiCtrl::ExecCommand(const uint8_t* cdb, uint8_t cdbLength, void* data, const uint32_t& dataLength,
                          SF_SENSE_DATA* sense, uint8_t* information, unsigned long direction) {
  DC_LOG(LEVEL_D, L"Drive(%hs) Code=0x%02X readBufferSize=%hu", m_driveName.c_str(), cdb[0],
         static_cast<unsigned short>(dataLength));
  SF_SENSE_DATA own{};
  int result = 0;
  for (int count = 0;; ++count) {
    // Sense goes into `own` so that the retry decision works even when the caller passes null.
    result = ExecCommandSub(cdb, cdbLength, data, dataLength, &own, information, direction);
    if (result <= 0) break;
    DC_LOG(LEVEL_I,
           L"Drive(%hs) SCSI Command Code=0x%02X status=0x%02X SenseKey=0x%02X ASC=0x%02X ASCQ=0x%02X count=%d",
           m_driveName.c_str(), cdb[0], result, own.SenseKey, own.ASC, own.ASCQ, count);
    // Sense key 6 is UNIT ATTENTION, a condition reported once and then cleared. Ten retries make
    // at most eleven attempts, 100 ms apart.
    if (own.SenseKey != 6 || count >= kMaxUnitAttentionRetries) break;
    ::usleep(100 * 1000);
  }
  if (sense) *sense = own;
  return result;
}

}  // namespace WqdUtilityLib
