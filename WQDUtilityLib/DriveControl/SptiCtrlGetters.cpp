// The getters: one command each, the answer taken apart.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "DriveControlLog.h"
#include "SptiCtrl.h"

namespace WqdUtilityLib {

namespace {

// The first byte is widened to unsigned before the shift, because 0x80 or more shifted by 24 would
// not fit a signed int.
uint32_t be32(const uint8_t* p) { return (uint32_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3]; }
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Strips spaces only, at both ends, and leaves zero bytes in place. A field of nothing but spaces
// gives an empty string, because b runs up to e.
std::string trimmed(const uint8_t* p, size_t n) {
  size_t b = 0, e = n;
  while (b < e && p[b] == ' ') ++b;
  while (e > b && p[e - 1] == ' ') --e;
  return std::string(reinterpret_cast<const char*>(p) + b, e - b);
}

// Copies a text into its field of the device record, keeping the zero after it.
void putField(wqd_get_devinfo& info, size_t offset, size_t width, const std::string& text) {
  auto* base = reinterpret_cast<uint8_t*>(&info) + offset;
  // At most width - 1 bytes are copied and no terminator is written, so the caller must hand in a
  // zeroed record for the text to end properly.
  std::memcpy(base, text.data(), std::min(text.size(), width - 1));
}

}  // namespace

// Hands the result back unchanged so a getter can log and return in one expression; zero logs
// nothing. The sense data comes by reference, so a caller that runs the command inside the
// argument list still logs what that command filled in.
int SptiCtrl::logFailure(int result, const wchar_t* builder, const SF_SENSE_DATA& sense) {
  if (result != 0)
    DC_LOG(LEVEL_I, L"Drive(%hs) %ls error %02X/%02X/%02X", m_driveName.c_str(), builder, sense.SenseKey, sense.ASC,
           sense.ASCQ);
  return result;
}

int SptiCtrl::checkMediaExist(bool& present) {
  SF_SENSE_DATA sense{};
  const int result = ExecTestUnitReady(&sense);
  // A drive that is not ready is an answer here and not an error, so any failed command, even one
  // that was never issued, reads as no medium. Callers must look at present, since the result is 0
  // either way.
  present = result == 0 && sense.SenseKey == 0 && sense.ASC == 0 && sense.ASCQ == 0;
  return 0;
}

int SptiCtrl::checkBlankDisc(bool& blank) {
  SF_SENSE_DATA sense{};
  uint8_t data[12] = {};
  const int result = ExecReadFormatCapaciteies(data, sizeof(data), &sense);
  if (result != 0) return logFailure(result, L"ExecReadFormatCapaciteies", sense);
  // Byte 3 is the length of the list after the 4-byte header. One descriptor takes 8 bytes, which
  // makes up the 12 asked for; with less, data[8] below would not come from the drive.
  if (data[3] < 8) {
    DC_LOG(LEVEL_I,
           L"Drive(%hs) ExecReadFormatCapaciteies dataSize error wDataLen(%u) < 12 || Capacity List Length(%u) < 8",
           m_driveName.c_str(), 12u, data[3]);
    return SCSI_RESULT_SHORT;
  }
  // The low two bits of this byte are the descriptor type, and 1 stands for an unformatted medium.
  // On the failure paths above blank keeps the caller's value.
  blank = (data[8] & 0x03) == 1;
  return 0;
}

int SptiCtrl::getN(uint32_t& n) {
  SF_SENSE_DATA sense{};
  uint8_t data[8] = {};
  const int result = ExecReadCapacity(data, sizeof(data), &sense);
  if (result != 0) return logFailure(result, L"ExecReadCapacity", sense);
  // READ CAPACITY(10) puts the address of the last block in the first four bytes, so n is one less
  // than the number of blocks. The block length in bytes 4 to 7 is ignored.
  n = be32(data);
  return 0;
}

int SptiCtrl::read(uint32_t lba, uint16_t count, uint8_t* buffer, uint32_t length) {
  SF_SENSE_DATA sense{};
  return logFailure(ExecRead10(lba, count, buffer, length, &sense), L"ExecRead10", sense);
}

int SptiCtrl::write(uint32_t lba, uint16_t count, const uint8_t* data, uint32_t length) {
  SF_SENSE_DATA sense{};
  return logFailure(ExecWrite10(lba, count, data, length, &sense), L"ExecWrite10", sense);
}

int SptiCtrl::getProductIDFromINQUIRY(std::string& product) {
  std::string revision;
  return getProductIDFromINQUIRY(product, revision);
}

int SptiCtrl::getProductIDFromINQUIRY(std::string& product, std::string& revision) {
  SF_SENSE_DATA sense{};
  uint8_t data[36] = {};
  const int result = ExecInquiry(data, sizeof(data), false, 0, &sense);
  if (result != 0) return logFailure(result, L"ExecInquiry", sense);
  // Standard INQUIRY data holds the vendor in bytes 8 to 15, the product in 16 to 31 and the
  // revision in 32 to 35, hence the 36-byte buffer.
  product = trimmed(data + 16, 16);
  revision = trimmed(data + 32, 4);
  // This getter also remembers the product in the object; getDeviceInformation reads the same
  // bytes and leaves m_productID alone.
  m_productID = product;
  return 0;
}

int SptiCtrl::getSerialNoFromINQUIRY(std::string& serial) {
  SF_SENSE_DATA sense{};
  // The allocation depends on the command mode. Four bytes are the page header, so 20 leaves room
  // for a 16-character serial and 32 for 28 characters. The buffer below fits the larger of the
  // two.
  const uint8_t allocation = commandMode() == 1 ? 32 : 20;
  uint8_t data[32] = {};
  const int result = ExecInquiry(data, allocation, true, 0x80, &sense);
  if (result != 0) return logFailure(result, L"ExecInquiry", sense);
  // A page length beyond the answer takes what the answer holds.
  const size_t length = std::min<size_t>(data[3], allocation - 4u);
  // With an allocation of 20 and a page length of 28, length is 16, so the text never takes in
  // bytes the drive was not asked for.
  serial = trimmed(data + 4, length);
  return 0;
}

int SptiCtrl::getDeviceInformation(wqd_get_devinfo& info) {
  SF_SENSE_DATA sense{};
  uint8_t data[36] = {};
  const int result = ExecInquiry(data, sizeof(data), false, 0, &sense);
  if (result != 0) return logFailure(result, L"ExecInquiry", sense);
  // The three texts lie back to back, each one byte wider than its source for the closing zero: 0
  // + 9 = 9 and 9 + 17 = 26.
  putField(info, 0, 9, trimmed(data + 8, 8));
  putField(info, 9, 17, trimmed(data + 16, 16));
  putField(info, 26, 5, trimmed(data + 32, 4));
  return 0;
}

int SptiCtrl::getDiscStatus(uint8_t& status) {
  SF_SENSE_DATA sense{};
  uint8_t data[240] = {};
  const int result = ExecReadDiscInformation(data, sizeof(data), 0, &sense);
  if (result != 0) return logFailure(result, L"ExecReadDiscInformation", sense);
  // Only the two disc status bits are kept; the other bits of this byte describe the last session
  // and erasability.
  status = data[2] & 0x03;
  return 0;
}

int SptiCtrl::getTrackInformation(uint16_t& tracks) {
  SF_SENSE_DATA sense{};
  uint8_t data[12] = {};
  // The third argument picks the form of the answer: 0 in getDiscStatus, 1 for track resources
  // here, 2 in getPowInformation. The offsets read afterwards hold only for the form that was
  // asked for.
  const int result = ExecReadDiscInformation(data, sizeof(data), 1, &sense);
  if (result != 0) return logFailure(result, L"ExecReadDiscInformation", sense);
  tracks = be16(data + 6);
  return 0;
}

int SptiCtrl::getPowInformation(uint32_t& a, uint32_t& b) {
  SF_SENSE_DATA sense{};
  uint8_t data[16] = {};
  const int result = ExecReadDiscInformation(data, sizeof(data), 2, &sense);
  if (result != 0) return logFailure(result, L"ExecReadDiscInformation", sense);
  // The word at offset 4 of this form is skipped; the two after it are returned.
  a = be32(data + 8);
  b = be32(data + 12);
  return 0;
}

int SptiCtrl::getOpcResourceCount(uint32_t& count) {
  SF_SENSE_DATA sense{};
  uint8_t data[16] = {};
  // No length goes with the buffer, so its 16 bytes are an agreement with the command builder and
  // must not shrink on one side alone.
  const int result = ExecGetOpcResourceData(data, &sense);
  if (result != 0) return logFailure(result, L"ExecGetOpcResourceData", sense);
  count = be16(data);
  return 0;
}

int SptiCtrl::readTrackInformation(uint32_t track, uint32_t& a, uint32_t& b) {
  SF_SENSE_DATA sense{};
  uint8_t data[48] = {};
  const int result = ExecReadTrackInformation(data, sizeof(data), track, &sense);
  if (result != 0) return logFailure(result, L"ExecReadTrackInformation", sense);
  // In the READ TRACK INFORMATION answer bytes 12 to 15 are the next writable address and bytes 16
  // to 19 the number of free blocks.
  a = be32(data + 12);
  b = be32(data + 16);
  return 0;
}

int SptiCtrl::reserveTrack(uint32_t value) {
  SF_SENSE_DATA sense{};
  const int result = ExecReserveTrack(value, &sense);
  // Logged here and not through logFailure so that the refused value appears in the line;
  // reserveWrite does the same with its range.
  if (result != 0)
    DC_LOG(LEVEL_I, L"Drive(%hs) ExecReserveTrack(%u) error %02X/%02X/%02X", m_driveName.c_str(), value,
           sense.SenseKey, sense.ASC, sense.ASCQ);
  return result;
}

int SptiCtrl::reserveWrite(uint32_t startLSN, uint32_t count) {
  SF_SENSE_DATA sense{};
  const int result = ExecReserveWrite(startLSN, count, &sense);
  if (result != 0)
    DC_LOG(LEVEL_I, L"Drive(%hs) ExecReserveWrite(%u, %u) error %02X/%02X/%02X", m_driveName.c_str(), startLSN, count,
           sense.SenseKey, sense.ASC, sense.ASCQ);
  return result;
}

int SptiCtrl::synchronizeCache() {
  SF_SENSE_DATA sense{};
  return logFailure(ExecSynchronizeCache(&sense), L"ExecSynchronizeCache", sense);
}

int SptiCtrl::verify(uint32_t lba, uint16_t count) {
  SF_SENSE_DATA sense{};
  return logFailure(ExecVerify(lba, count, &sense), L"ExecVerify", sense);
}

int SptiCtrl::getMechanismStatus(uint8_t& slot, uint8_t& slots, uint8_t& state) {
  SF_SENSE_DATA sense{};
  uint8_t data[8] = {};
  const int result = ExecMechanismStatus(data, sizeof(data), &sense);
  if (result != 0) return logFailure(result, L"ExecMechanismStatus", sense);
  // The slot number is split: five low bits in byte 0 and three high bits in byte 1, whose top
  // three bits are the mechanism state. For 0x02 and 0x21 the slot is 2 + 32 = 34 and the state is
  // 1.
  slot = static_cast<uint8_t>((data[0] & 0x1F) | ((data[1] & 0x07) << 5));
  slots = data[5];
  state = data[1] >> 5;
  return 0;
}

int SptiCtrl::getMediumSerialNumber(std::string& serial) {
  SF_SENSE_DATA sense{};
  uint8_t value[32] = {};
  const int result = ExecReadAttribute(ATTR_MEDIUM_SERIAL_NUMBER, value, sizeof(value), &sense);
  if (result != 0) return logFailure(result, L"ExecReadAttribute", sense);
  // All 32 bytes are taken, padding included, so the string has length 32 whatever the cartridge
  // holds. Trim it before comparing it with a shorter text.
  serial.assign(reinterpret_cast<const char*>(value), sizeof(value));
  return 0;
}

int SptiCtrl::getLastWrittenDisc(uint8_t& slot) {
  SF_SENSE_DATA sense{};
  return logFailure(ExecReadAttribute(ATTR_LAST_WRITTEN_DISC, &slot, 1, &sense), L"ExecReadAttribute", sense);
}

int SptiCtrl::getMediumRewriteCountInformation(uint16_t counts[12]) {
  SF_SENSE_DATA sense{};
  uint8_t value[24] = {};
  const int result = ExecReadAttribute(ATTR_REWRITE_COUNT, value, sizeof(value), &sense);
  if (result != 0) return logFailure(result, L"ExecReadAttribute", sense);
  // Each counter is two bytes, high byte first, so 01 0C becomes 0x010C. On failure counts is left
  // as it was.
  for (int i = 0; i < 12; ++i) counts[i] = be16(value + 2 * i);
  return 0;
}

int SptiCtrl::getWriteProtect(uint8_t& value) {
  SF_SENSE_DATA sense{};
  return logFailure(ExecReadAttribute(ATTR_WRITE_PROTECT, &value, 1, &sense), L"ExecReadAttribute", sense);
}

int SptiCtrl::getVUVI(uint8_t vuvi[128]) {
  SF_SENSE_DATA sense{};
  return logFailure(ExecReadAttribute(ATTR_VUVI, vuvi, 128, &sense), L"ExecReadAttribute", sense);
}

// Writes the attribute on the cartridge, which is separate from the key exchange below. The drive
// takes this write only after its own protection has been lifted by disableWriteProtectKey.
int SptiCtrl::setWriteProtect(uint8_t value) {
  SF_SENSE_DATA sense{};
  return logFailure(ExecWriteAttribute(ATTR_WRITE_PROTECT, &value, 1, &sense), L"ExecWriteAttribute", sense);
}

int SptiCtrl::getReportProtectKey(uint8_t key[4]) {
  SF_SENSE_DATA sense{};
  uint8_t data[8] = {};
  const int result = ExecReportProtectKey(data, &sense);
  if (result != 0) return logFailure(result, L"ExecReportProtectKey", sense);
  // The key follows a 4-byte header. It is copied only on success, so a failed report leaves the
  // caller's bytes alone.
  std::memcpy(key, data + 4, 4);
  return 0;
}

int SptiCtrl::enableWriteProtectKey(const uint8_t hostKey[4]) {
  SF_SENSE_DATA sense{};
  // The flag says whether writing is to be allowed, so enabling protection passes false and
  // disabling it passes true.
  return logFailure(ExecSendProtectKey(false, hostKey, &sense), L"ExecSendProtectKey", sense);
}

int SptiCtrl::disableWriteProtectKey(const uint8_t hostKey[4]) {
  SF_SENSE_DATA sense{};
  return logFailure(ExecSendProtectKey(true, hostKey, &sense), L"ExecSendProtectKey", sense);
}

// The result covers the command alone. Which slot is really loaded has to be read back with
// getMechanismStatus.
int SptiCtrl::loadSlot(uint8_t slot) {
  SF_SENSE_DATA sense{};
  return logFailure(ExecLoadUnloadMedium(true, slot, &sense), L"ExecLoadUnloadMedium", sense);
}

int SptiCtrl::discFinalize() {
  SF_SENSE_DATA sense{};
  return logFailure(ExecCloseTrackSession(6, 1, &sense), L"ExecCloseTrackSession", sense);
}

// First of four steps for a firmware download: this call, then writeBufferWriteData, then
// writeBufferStartPolling, then writeBufferDoPolling repeated until it reports finished or fails.
int SptiCtrl::writeBufferSetPolling() {
  SF_SENSE_DATA sense{};
  return logFailure(ExecWriteBuffer(0x04, 1, 0, 0, nullptr, 0, &sense, nullptr), L"ExecWriteBuffer(Mode=0x04)",
                    sense);
}

int SptiCtrl::writeBufferWriteData(const uint8_t* data, uint32_t size) {
  std::vector<uint8_t> block(kFirmwareBlockSize);
  for (uint32_t offset = 0; offset < size;) {
    // With 32768-byte blocks, 70000 bytes go out as 32768, 32768 and 4464 bytes of data. A size of
    // 0 sends nothing and returns 0.
    const uint32_t piece = std::min(kFirmwareBlockSize, size - offset);
    // A short last block goes out whole, zero-filled.
    std::fill(block.begin(), block.end(), 0);
    std::memcpy(block.data(), data + offset, piece);
    SF_SENSE_DATA sense{};
    const int result =
        ExecWriteBuffer(0x02, 1, offset, kFirmwareBlockSize, block.data(), kFirmwareBlockSize, &sense, nullptr);
    // The first failure ends the transfer, with the earlier blocks already delivered to the drive.
    if (result != 0) {
      DC_LOG(LEVEL_I, L"Drive(%hs) ExecWriteBuffer(Mode=0x02, offset=0x%08X) error %02X/%02X/%02X",
             m_driveName.c_str(), offset, sense.SenseKey, sense.ASC, sense.ASCQ);
      return result;
    }
    // Stepping by the piece and not by the block size makes offset land exactly on size, so it
    // cannot wrap for very large sizes.
    offset += piece;
  }
  return 0;
}

int SptiCtrl::writeBufferStartPolling() {
  SF_SENSE_DATA sense{};
  return logFailure(ExecWriteBuffer(0x05, 1, 0, 0, nullptr, 0, &sense, nullptr), L"ExecWriteBuffer(Mode=0x05)",
                    sense);
}

// A return of 0 means either done or still working, and finished tells them apart. It is only ever
// set to true here, so the caller must start it as false. The three progress values are written
// only while the drive is working.
int SptiCtrl::writeBufferDoPolling(bool& finished, uint8_t& phase, uint8_t& finishNumber, uint8_t& currentNumber) {
  SF_SENSE_DATA sense{};
  uint8_t info[4] = {};
  const int result = ExecWriteBuffer(0x01, 1, 0, 0, nullptr, 0, &sense, info);
  if (result == 0) {
    finished = true;
    return 0;
  }
  // Status 2 is CHECK CONDITION. With sense 02/80/00 it is the drive's progress report, so it must
  // be picked out before the error handling below.
  if (result == 2 && sense.SenseKey == 2 && sense.ASC == 0x80 && sense.ASCQ == 0x00) {
    phase = info[0];
    finishNumber = info[1];
    currentNumber = info[2];
    return 0;
  }
  if (sense.SenseKey == 3 && sense.ASC == 0x73 && sense.ASCQ == 0x04) {
    // Each info byte is one hex digit of the drive's error code: 1, 2, 3, 4 join to 0x1234, which
    // the log prints in decimal as 4660.
    const int code = (info[0] << 12) | (info[1] << 8) | (info[2] << 4) | info[3];
    DC_LOG(LEVEL_I, L"Drive(%hs) ExecWriteBuffer(Mode=0x01) error %02X/%02X/%02X code=%d", m_driveName.c_str(),
           sense.SenseKey, sense.ASC, sense.ASCQ, code);
    return result;
  }
  return logFailure(result, L"ExecWriteBuffer(Mode=0x01)", sense);
}

int SptiCtrl::getLogSize(uint16_t& size) {
  SF_SENSE_DATA sense{};
  uint8_t data[8] = {};
  const int result = ExecGetLogSize(data, sizeof(data), &sense);
  if (result != 0) return logFailure(result, L"ExecGetLogSize", sense);
  size = be16(data + 2);
  return 0;
}

int SptiCtrl::getLogData(uint8_t* buffer, uint32_t& length) {
  SF_SENSE_DATA sense{};
  return logFailure(ExecGetLogData(buffer, length, &sense), L"ExecGetLogData", sense);
}

int SptiCtrl::setReallocationControlModePage(bool flag1, bool flag2, uint32_t a, uint32_t b, uint32_t c,
                                             uint32_t d) {
  // Eight header bytes and a 20-byte page. The page length 0x12 is 18, the two flags plus four
  // 4-byte values, and 0x14 is those 18 with the page's own two leading bytes.
  uint8_t list[28] = {};
  list[1] = 0x14;
  list[8] = 0x20;
  list[9] = 0x12;
  list[10] = flag1;
  list[11] = flag2;
  const uint32_t values[4] = {a, b, c, d};
  // Stores each value high byte first: values[1] = 0x01020304 fills list[16] to list[19] with 01
  // 02 03 04.
  for (int i = 0; i < 4; ++i)
    for (int k = 0; k < 4; ++k) list[12 + 4 * i + k] = static_cast<uint8_t>(values[i] >> (24 - 8 * k));
  SF_SENSE_DATA sense{};
  return logFailure(ExecModeSelect10(list, sizeof(list), &sense), L"ExecModeSelect10(Page Code=0x20)", sense);
}

int SptiCtrl::getCartridgeType(uint8_t& cartridgeType, uint8_t& mediumType) {
  SF_SENSE_DATA sense{};
  uint8_t data[16] = {};
  const int result = ExecModeSense6(data, sizeof(data), &sense);
  if (result != 0) return logFailure(result, L"ExecModeSense6", sense);
  DC_LOG(LEVEL_I, L"Drive(%hs) Mode Parameter Header(6)[1] 0x%02X", m_driveName.c_str(), data[1]);
  DC_LOG(LEVEL_I, L"Drive(%hs) Mode Parameter Header(6)[2] 0x%02X", m_driveName.c_str(), data[2]);
  // The cartridge type sits in bits 1 and 2 of the device-specific byte, so 0x84 gives 2. Bit 7,
  // the write-protect bit, is masked away.
  cartridgeType = (data[2] >> 1) & 0x03;
  mediumType = data[1];
  return 0;
}

int SptiCtrl::getLunsListLength(uint32_t& length) {
  SF_SENSE_DATA sense{};
  uint8_t data[256] = {};
  const int result = ExecReportLuns(data, sizeof(data), &sense);
  if (result != 0) return logFailure(result, L"ExecReportLuns", sense);
  // This is a length in bytes and not a count. Each LUN entry takes 8 bytes, so two units give 16.
  length = be32(data);
  return 0;
}

int SptiCtrl::driveControl(uint8_t p1, uint8_t p2, const std::string& text) {
  char field[9] = {};
  // Makes exactly eight characters, right-aligned: "AB" becomes six spaces and AB, and a longer
  // text is cut after its eighth character. The ninth byte holds the terminator.
  std::snprintf(field, sizeof(field), "%8.8s", text.c_str());
  SF_SENSE_DATA sense{};
  return logFailure(ExecDriveControl(p1, p2, field, &sense), L"ExecDriveControl", sense);
}

}  // namespace WqdUtilityLib
