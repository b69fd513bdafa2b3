// The command builders: one CDB each.
#include <algorithm>
#include <cstring>
#include <vector>

#include "DriveControlLog.h"
#include "SptiCtrl.h"

namespace WqdUtilityLib {

namespace {

// SCSI fields are big-endian: 0x1234 is stored as 12 34. Bits above the low sixteen are dropped,
// which put24 and put32 rely on.
void put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
// Drops the top byte: 0x01020304 is stored as 02 03 04.
void put24(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 16);
  put16(p + 1, v);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, v >> 16);
  put16(p + 2, v);
}

// Stands for the length in commands without a data phase, together with a null buffer.
const uint32_t kNoData = 0;

}  // namespace

int SptiCtrl::ExecTestUnitReady(SF_SENSE_DATA* sense) {
  // Sent as 12 bytes although TEST UNIT READY needs only six; the initializer zeroes the rest.
  uint8_t cdb[12] = {0x00};
  return ExecCommand(cdb, 12, nullptr, kNoData, sense, nullptr, SCSI_DATA_IN);
}

int SptiCtrl::ExecInquiry(uint8_t* buffer, uint8_t length, bool evpd, uint8_t page, SF_SENSE_DATA* sense) {
  uint8_t cdb[12] = {0x12};
  // The page code is meaningful only with the EVPD bit set, so `page` is ignored for a standard
  // inquiry.
  if (evpd) {
    cdb[1] = 1;
    cdb[2] = page;
  }
  cdb[4] = length;
  const uint32_t len = length;
  return ExecCommand(cdb, 12, buffer, len, sense, nullptr, SCSI_DATA_IN);
}

int SptiCtrl::ExecRead10(uint32_t lba, uint16_t count, uint8_t* buffer, uint32_t length, SF_SENSE_DATA* sense) {
  uint8_t cdb[12] = {0x28};
  put32(cdb + 2, lba);
  put16(cdb + 7, count);
  return ExecCommand(cdb, 12, buffer, length, sense, nullptr, SCSI_DATA_IN);
}

int SptiCtrl::ExecWrite10(uint32_t lba, uint16_t count, const uint8_t* buffer, uint32_t length,
                          SF_SENSE_DATA* sense) {
  uint8_t cdb[12] = {0x2A};
  put32(cdb + 2, lba);
  put16(cdb + 7, count);
  cdb[9] = 0x40;
  // ExecCommand has one non-const pointer for both directions; with SCSI_DATA_OUT the buffer is
  // only a source, hence the cast.
  return ExecCommand(cdb, 12, const_cast<uint8_t*>(buffer), length, sense, nullptr, SCSI_DATA_OUT);
}

int SptiCtrl::ExecReadFormatCapaciteies(uint8_t* buffer, uint16_t length, SF_SENSE_DATA* sense) {
  uint8_t cdb[12] = {0x23};
  put16(cdb + 7, length);
  const uint32_t len = length;
  return ExecCommand(cdb, 12, buffer, len, sense, nullptr, SCSI_DATA_IN);
}

int SptiCtrl::ExecReadCapacity(uint8_t* buffer, uint16_t length, SF_SENSE_DATA* sense) {
  uint8_t cdb[12] = {0x25};
  // READ CAPACITY(10) has no allocation length in its CDB, so the length only limits the transfer.
  const uint32_t len = length;
  return ExecCommand(cdb, 12, buffer, len, sense, nullptr, SCSI_DATA_IN);
}

int SptiCtrl::ExecReadDiscInformation(uint8_t* buffer, uint16_t length, uint8_t type, SF_SENSE_DATA* sense) {
  uint8_t cdb[12] = {0x51};
  // The data type is a three-bit field; the mask keeps larger values out of the neighbouring bits.
  cdb[1] = type & 7;
  put16(cdb + 7, length);
  const uint32_t len = length;
  return ExecCommand(cdb, 12, buffer, len, sense, nullptr, SCSI_DATA_IN);
}

int SptiCtrl::ExecReadTrackInformation(uint8_t* buffer, uint16_t length, uint32_t track, SF_SENSE_DATA* sense) {
  uint8_t cdb[12] = {0x52};
  // Address type 1 makes the drive read bytes 2 to 5 as a track number instead of a block address.
  cdb[1] = 0x01;
  put32(cdb + 2, track);
  put16(cdb + 7, length);
  const uint32_t len = length;
  return ExecCommand(cdb, 12, buffer, len, sense, nullptr, SCSI_DATA_IN);
}

int SptiCtrl::ExecReserveTrack(uint32_t value, SF_SENSE_DATA* sense) {
  uint8_t cdb[12] = {0x53};
  cdb[1] = 0x01;
  put32(cdb + 2, value);
  return ExecCommand(cdb, 12, nullptr, kNoData, sense, nullptr, SCSI_DATA_IN);
}

int SptiCtrl::ExecSynchronizeCache(SF_SENSE_DATA* sense) {
  // Zero address and zero count mean the whole medium. The immediate bit is clear, so the command
  // ends only when the flush is done or the default timeout strikes.
  uint8_t cdb[12] = {0x35};
  return ExecCommand(cdb, 12, nullptr, kNoData, sense, nullptr, SCSI_DATA_IN);
}

int SptiCtrl::ExecVerify(uint32_t lba, uint16_t count, SF_SENSE_DATA* sense) {
  // With the byte-check bits zero the drive checks the medium on its own, so no data is
  // transferred.
  uint8_t cdb[12] = {0x2F};
  put32(cdb + 2, lba);
  put16(cdb + 7, count);
  return ExecCommand(cdb, 12, nullptr, kNoData, sense, nullptr, SCSI_DATA_IN);
}

int SptiCtrl::ExecMechanismStatus(uint8_t* buffer, uint16_t length, SF_SENSE_DATA* sense) {
  uint8_t cdb[12] = {0xBD};
  // The allocation length of this command sits at bytes 8 and 9, not at 7 and 8 as in the ten-byte
  // commands above.
  put16(cdb + 8, length);
  const uint32_t len = length;
  return ExecCommand(cdb, 12, buffer, len, sense, nullptr, SCSI_DATA_IN);
}

int SptiCtrl::ExecLoadUnloadMedium(bool load, uint8_t slot, SF_SENSE_DATA* sense) {
  uint8_t cdb[12] = {0xA6};
  // Bit 1 requests a load or unload and bit 0 chooses loading, so 3 loads and 2 unloads.
  cdb[4] = load ? 3 : 2;
  cdb[8] = slot;
  return ExecCommand(cdb, 12, nullptr, kNoData, sense, nullptr, SCSI_DATA_IN);
}

int SptiCtrl::ExecCloseTrackSession(uint8_t function, uint16_t number, SF_SENSE_DATA* sense) {
  uint8_t cdb[12] = {0x5B};
  cdb[2] = function & 7;
  put16(cdb + 4, number);
  return ExecCommand(cdb, 12, nullptr, kNoData, sense, nullptr, SCSI_DATA_IN);
}

int SptiCtrl::ExecModeSense6(uint8_t* buffer, uint8_t length, SF_SENSE_DATA* sense) {
  uint8_t cdb[12] = {0x1A};
  cdb[2] = 0x01;
  cdb[4] = length;
  const uint32_t len = length;
  return ExecCommand(cdb, 12, buffer, len, sense, nullptr, SCSI_DATA_IN);
}

int SptiCtrl::ExecModeSelect10(const uint8_t* buffer, uint16_t length, SF_SENSE_DATA* sense) {
  uint8_t cdb[12] = {0x55};
  // Sets the page-format bit, which declares that the parameter data follows the standard page
  // layout.
  cdb[1] = 0x10;
  put16(cdb + 7, length);
  const uint32_t len = length;
  return ExecCommand(cdb, 12, const_cast<uint8_t*>(buffer), len, sense, nullptr, SCSI_DATA_OUT);
}

int SptiCtrl::ExecReportLuns(uint8_t* buffer, uint32_t length, SF_SENSE_DATA* sense) {
  uint8_t cdb[12] = {0xA0};
  put32(cdb + 6, length);
  return ExecCommand(cdb, 12, buffer, length, sense, nullptr, SCSI_DATA_IN);
}

int SptiCtrl::ExecWriteBuffer(uint8_t mode, uint8_t bufferId, uint32_t offset, uint32_t length, const uint8_t* data,
                              uint32_t dataLength, SF_SENSE_DATA* sense, uint8_t* information) {
  uint8_t cdb[12] = {0x3B};
  cdb[1] = mode & 0x1F;
  // The offset field has 24 bits, so bits 24 to 26 travel in the top three bits of byte 1. Offset
  // 0x02008000 adds 0x40 there and leaves 00 80 00 in bytes 3 to 5; bits above 26 are lost.
  if (offset > 0xFFFFFF) cdb[1] |= static_cast<uint8_t>(((offset >> 24) & 0x07) << 5);
  cdb[2] = bufferId;
  put24(cdb + 3, offset);
  put24(cdb + 6, length);
  cdb[9] = 0x80;
  return ExecCommand(cdb, 12, const_cast<uint8_t*>(data), dataLength, sense, information, SCSI_DATA_OUT);
}

int SptiCtrl::ExecReportProtectKey(uint8_t* buffer, SF_SENSE_DATA* sense) {
  uint8_t cdb[12] = {0xC7};
  const uint32_t len = 8;
  return ExecCommand(cdb, 12, buffer, len, sense, nullptr, SCSI_DATA_IN);
}

int SptiCtrl::ExecSendProtectKey(bool clear, const uint8_t key[4], SF_SENSE_DATA* sense) {
  uint8_t cdb[12] = {0xC8};
  cdb[1] = clear ? 0 : 1;
  // The key travels inside the CDB, at bytes 6 to 9, so the command has no data phase.
  std::memcpy(cdb + 6, key, 4);
  return ExecCommand(cdb, 12, nullptr, kNoData, sense, nullptr, SCSI_DATA_IN);
}

int SptiCtrl::ExecGetOpcResourceData(uint8_t* buffer, SF_SENSE_DATA* sense) {
  uint8_t cdb[12] = {0xD5};
  const uint32_t len = 16;
  return ExecCommand(cdb, 12, buffer, len, sense, nullptr, SCSI_DATA_IN);
}

int SptiCtrl::ExecReserveWrite(uint32_t startLSN, uint32_t count, SF_SENSE_DATA* sense) {
  uint8_t cdb[12] = {0xD2};
  put32(cdb + 4, startLSN);
  // The count fills bytes 8 to 11, the very end of the 12-byte CDB.
  put32(cdb + 8, count);
  return ExecCommand(cdb, 12, nullptr, kNoData, sense, nullptr, SCSI_DATA_IN);
}

int SptiCtrl::ExecMainteReadErrorInfo(uint8_t* buffer, uint32_t length, SF_SENSE_DATA* sense) {
  uint8_t cdb[12] = {0xC3};
  return ExecCommand(cdb, 12, buffer, length, sense, nullptr, SCSI_DATA_IN);
}

int SptiCtrl::ExecMainteHoursMeterInfo(uint8_t* buffer, uint16_t length, SF_SENSE_DATA* sense) {
  uint8_t cdb[12] = {0xC4};
  cdb[1] = 0x04;
  put16(cdb + 8, length);
  const uint32_t len = length;
  return ExecCommand(cdb, 12, buffer, len, sense, nullptr, SCSI_DATA_IN);
}

int SptiCtrl::ExecGetLogSize(uint8_t* buffer, uint32_t length, SF_SENSE_DATA* sense) {
  // Both opcodes are also listed in timeoutFor; an opcode added here but not there would get the
  // default of one minute.
  uint8_t cdb[12] = {static_cast<uint8_t>(commandMode() == 1 ? 0xDD : 0xE0)};
  return ExecCommand(cdb, 12, buffer, length, sense, nullptr, SCSI_DATA_IN);
}

int SptiCtrl::ExecGetLogData(uint8_t* buffer, uint32_t length, SF_SENSE_DATA* sense) {
  uint8_t cdb[12] = {0xDE};
  return ExecCommand(cdb, 12, buffer, length, sense, nullptr, SCSI_DATA_IN);
}

int SptiCtrl::ExecDriveControl(uint8_t p1, uint8_t p2, const char text[8], SF_SENSE_DATA* sense) {
  uint8_t cdb[12] = {static_cast<uint8_t>(commandMode() == 1 ? 0xDC : 0xE6)};
  cdb[1] = 1;
  cdb[2] = p1;
  cdb[3] = p2;
  // The text fills the CDB from byte 4 to its last byte, so there is no room for a ninth
  // character.
  std::memcpy(cdb + 4, text, 8);
  return ExecCommand(cdb, 12, nullptr, kNoData, sense, nullptr, SCSI_DATA_IN);
}

int SptiCtrl::ExecReadAttribute(uint16_t id, uint8_t* value, uint32_t valueLength, SF_SENSE_DATA* sense) {
  // Room for a 4-byte length, a 5-byte attribute header and the value, rounded up to a multiple of
  // four: a 32-byte value needs 41 bytes and gets 44.
  const uint32_t allocation = (valueLength + 12) & ~3u;
  std::vector<uint8_t> answer(allocation);
  uint8_t cdb[16] = {};
  uint8_t cdbLength = 12;
  // The two modes differ in opcode, CDB length and field positions: mode 1 uses 12 bytes with the
  // identifier at byte 4, mode 0 uses 16 bytes with it at byte 8.
  if (commandMode() == 1) {
    cdb[0] = 0xDA;
    put16(cdb + 4, id);
    put32(cdb + 6, allocation);
  } else {
    cdb[0] = 0x8C;
    cdbLength = 16;
    put16(cdb + 8, id);
    put32(cdb + 10, allocation);
  }
  const int result = ExecCommand(cdb, cdbLength, answer.data(), allocation, sense, nullptr, SCSI_DATA_IN);
  if (result != 0) return result;
  const uint32_t available = (uint32_t{answer[0]} << 24) | (answer[1] << 16) | (answer[2] << 8) | answer[3];
  // The available length does not count its own four bytes, so it must cover the 5-byte header and
  // the value: at least 37 for a 32-byte value.
  if (available < valueLength + 5) {
    DC_LOG(LEVEL_I, L"Drive(%hs) ExecReadAttribute Available Data length=%u less than %u", m_driveName.c_str(),
           available, valueLength + 5);
    return SCSI_RESULT_SHORT;
  }
  const uint32_t attributeLength = (answer[7] << 8) | answer[8];
  // A longer attribute is accepted, and only its first `valueLength` bytes are copied.
  if (attributeLength < valueLength) {
    DC_LOG(LEVEL_I, L"Drive(%hs) ExecReadAttribute ATTRIBUTE LENGTH=%u less than %u", m_driveName.c_str(),
           attributeLength, valueLength);
    return SCSI_RESULT_SHORT;
  }
  const uint16_t answered = static_cast<uint16_t>((answer[4] << 8) | answer[5]);
  // READ ATTRIBUTE names the first identifier to return, so a drive lacking that attribute may
  // answer with a later one, whose value must not be taken for the requested one.
  if (answered != id) {
    DC_LOG(LEVEL_I, L"Drive(%hs) ExecReadAttribute ATTRIBUTE IDENTIFIER=0x%X not specific (0x%X)",
           m_driveName.c_str(), answered, id);
    return SCSI_RESULT_OTHER_ATTRIBUTE;
  }
  // The allocation rounds down; a value that does not fit in it is short too.
  if (9 + valueLength > allocation) return SCSI_RESULT_SHORT;
  // The copy comes after every check, so `value` is untouched whenever the result is not 0.
  std::memcpy(value, answer.data() + 9, valueLength);
  return 0;
}

int SptiCtrl::ExecWriteAttribute(uint16_t id, const uint8_t* value, uint32_t valueLength, SF_SENSE_DATA* sense) {
  // Uses the same layout and rounding as the read: a 1-byte value needs 10 bytes and gets 12, the
  // last two staying zero.
  const uint32_t listLength = (valueLength + 12) & ~3u;
  std::vector<uint8_t> list(listLength);
  // The length field leaves out its own four bytes, so a 12-byte list announces 8.
  put32(list.data(), listLength - 4);
  put16(list.data() + 4, id);
  // Byte 6, between the identifier and this length, stays zero, which marks the value as binary.
  put16(list.data() + 7, valueLength);
  std::memcpy(list.data() + 9, value, std::min<uint32_t>(valueLength, listLength - 9));
  uint8_t cdb[16] = {};
  uint8_t cdbLength = 12;
  // As in the read, the mode decides the opcode and where the list length goes. The identifier is
  // not in the CDB here, since the list carries it.
  if (commandMode() == 1) {
    cdb[0] = 0xDB;
    put32(cdb + 6, listLength);
  } else {
    cdb[0] = 0x8D;
    cdbLength = 16;
    put32(cdb + 10, listLength);
  }
  return ExecCommand(cdb, cdbLength, list.data(), listLength, sense, nullptr, SCSI_DATA_OUT);
}

}  // namespace WqdUtilityLib
