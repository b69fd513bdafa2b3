/*
 * Reads, verifies and fills in UDF descriptors directly in the caller's sector buffer. The views
 * reach their fields through bytes, which checks each range against the buffer; extents,
 * timestamps and integers are copied out with memcpy, so they need no alignment. makeDescriptorTag
 * belongs after the last change to a descriptor, since it computes CRC and checksum from the bytes
 * as they stand. LVIDDescriptor has an order of its own: checkLength must succeed before the
 * implementation use can be touched.
 */
#include "UdfDescriptors.h"

#include <ctime>
#include <stdexcept>

#include "jex/platform/crc16.h"

namespace WqdUtilityLib {

DescriptorBase::DescriptorBase(DataArray& buffer, uint32_t offset, uint32_t size)
    : buffer_(buffer), offset_(offset), size_(size) {}

DescriptorBase::DescriptorBase(DataArray& buffer) : buffer_(buffer), offset_(0), size_(buffer.size()) {}

uint16_t DescriptorBase::getTagId() {
  bytes(0, sizeof(KWD_DESC_TAG));
  return u16(0);
}

uint16_t DescriptorBase::getTagSerialNo() {
  bytes(0, sizeof(KWD_DESC_TAG));
  return u16(6);
}

// The covered bytes start right after the 16-byte tag, and the caller must have checked that they
// exist. The result for null does not fit in 16 bits, so it matches no stored CRC.
unsigned DescriptorBase::CalcCRC(const KWD_DESC_TAG* tag) {
  if (tag == nullptr) return 0xFFFFFFFF;
  const auto* p = reinterpret_cast<const uint8_t*>(tag) + sizeof(KWD_DESC_TAG);
  return jex::platform::crc16_itu(p, tag->DescriptorCRCLength);
}

uint8_t DescriptorBase::CalcChecksum(const KWD_DESC_TAG* tag) {
  if (tag == nullptr) return 0;
  const auto* p = reinterpret_cast<const uint8_t*>(tag);
  uint8_t sum = 0;
  // Byte 4 is the checksum itself; the sum wraps modulo 256.
  for (int i = 0; i < 16; ++i)
    if (i != 4) sum = static_cast<uint8_t>(sum + p[i]);
  return sum;
}

bool DescriptorBase::checkDescriptorTag() {
  const auto* tag = reinterpret_cast<const KWD_DESC_TAG*>(bytes(0, sizeof(KWD_DESC_TAG)));
  if (tag->TagChecksum != CalcChecksum(tag)) return false;
  // The CRC length comes from the buffer and can be as high as 65535, so it is held against the
  // view's size before the covered bytes are read.
  if (size_ < uint64_t{tag->DescriptorCRCLength} + sizeof(KWD_DESC_TAG)) return false;
  // The CRC covers bytes the view owns: make sure the buffer holds them.
  bytes(0, sizeof(KWD_DESC_TAG) + tag->DescriptorCRCLength);
  return tag->DescriptorCRC == CalcCRC(tag);
}

void DescriptorBase::makeDescriptorTag() {
  auto* tag = reinterpret_cast<KWD_DESC_TAG*>(bytes(0, sizeof(KWD_DESC_TAG)));
  bytes(0, sizeof(KWD_DESC_TAG) + tag->DescriptorCRCLength);
  // CRC first, because its two bytes are part of the checksum's sum. DescriptorCRCLength must
  // already be set, as it decides what is covered.
  tag->DescriptorCRC = static_cast<uint16_t>(CalcCRC(tag));
  tag->TagChecksum = CalcChecksum(tag);
}

KWD_TIMESTAMP DescriptorBase::getCurrentTimeStamp() {
  ::tzset();
  const time_t now = ::time(nullptr);
  struct tm local {};
  ::localtime_r(&now, &local);
  const long minutes = local.tm_gmtoff / 60;  // truncated towards zero
  KWD_TIMESTAMP t{};
  // Type 1 (local time) sits in the top four bits, the offset in minutes below it as 12-bit two's
  // complement: UTC+9 gives 540 and 0x121C, UTC-5 gives -300 and 0x1ED4.
  t.TypeAndTimezone = static_cast<uint16_t>(0x1000 | (static_cast<uint16_t>(minutes) & 0x0FFF));
  t.Year = static_cast<int16_t>(local.tm_year + 1900);
  t.Month = static_cast<uint8_t>(local.tm_mon + 1);
  t.Day = static_cast<uint8_t>(local.tm_mday);
  t.Hour = static_cast<uint8_t>(local.tm_hour);
  t.Minute = static_cast<uint8_t>(local.tm_min);
  t.Second = static_cast<uint8_t>(local.tm_sec);
  return t;
}

// "ABC" in a 32-byte field becomes 8, the three letters, zeros, and 4 in the last byte, which
// counts the leading 8 too. Longer text is cut to fieldLength - 2 bytes.
void DescriptorBase::SetDstring(uint8_t* field, const std::string& text, size_t fieldLength) {
  if (field == nullptr || fieldLength < 2) return;
  std::memset(field, 0, fieldLength);
  field[0] = 8;
  const size_t n = std::min(text.size(), fieldLength - 2);
  std::memcpy(field + 1, text.data(), n);
  field[fieldLength - 1] = static_cast<uint8_t>(n + 1);
}

void DescriptorBase::SetDchar(uint8_t* field, const std::string& text, size_t fieldLength) {
  if (field == nullptr || fieldLength < 1) return;
  std::memset(field, 0, fieldLength);
  field[0] = 8;
  std::memcpy(field + 1, text.data(), std::min(text.size(), fieldLength - 1));
}

void DescriptorBase::SetCharSet(KWD_CHARSET_SPEC& charset, const std::string& text) {
  charset.CharacterSetType = 0;
  std::memset(charset.CharacterSetInfo, 0, sizeof charset.CharacterSetInfo);
  std::memcpy(charset.CharacterSetInfo, text.data(), std::min(text.size(), sizeof charset.CharacterSetInfo));
}

// Returns 0 on a match. The text is cut as in SetDstring, so one too long for the field still
// matches what was written from it; the padding must be zero.
int DescriptorBase::CheckDstring(const uint8_t* field, const std::string& text, size_t fieldLength) {
  if (field == nullptr || fieldLength < 2 || field[0] != 8) return 1;
  const size_t n = std::min(text.size(), fieldLength - 2);
  if (std::memcmp(field + 1, text.data(), n) != 0) return 1;
  for (size_t i = 1 + n; i < fieldLength - 1; ++i)
    if (field[i] != 0) return 1;
  return field[fieldLength - 1] == n + 1 ? 0 : 1;
}

int DescriptorBase::CheckCharSet(const KWD_CHARSET_SPEC& charset, const std::string& text) {
  if (charset.CharacterSetType != 0) return 1;
  const size_t n = std::min(text.size(), sizeof charset.CharacterSetInfo);
  if (std::memcmp(charset.CharacterSetInfo, text.data(), n) != 0) return 1;
  for (size_t i = n; i < sizeof charset.CharacterSetInfo; ++i)
    if (charset.CharacterSetInfo[i] != 0) return 1;
  return 0;
}

KWD_EXTENT_ADR AVDPDescriptor::getMVDS() {
  KWD_EXTENT_ADR e;
  std::memcpy(&e, bytes(16, sizeof e), sizeof e);
  return e;
}

KWD_EXTENT_ADR AVDPDescriptor::getRVDS() {
  KWD_EXTENT_ADR e;
  std::memcpy(&e, bytes(24, sizeof e), sizeof e);
  return e;
}

// Stops at the first type 2 map. A 6-byte type 1 map moves the walk from 440 to 446, and a type 2
// map there yields the location from byte 486. If that map's 64 bytes run past the buffer, the
// call throws with location possibly set already.
bool LVDDescriptor::getMFLocation(uint32_t& location) {
  const uint32_t maps = getNumPM();
  uint64_t at = 440;
  for (uint32_t i = 0; i < maps; ++i) {
    const uint8_t* head = bytes(at, 2);
    if (head[0] == 2) {
      location = u32(at + 40);
      bytes(at, 64);
      return true;
    }
    if (head[1] == 0) return false;  // a zero length would never move on
    at += head[1];
  }
  return false;
}

bool LVIDDescriptor::checkLength() {
  const uint64_t partitions = u32(72);
  const uint64_t lengthIU = u32(76);
  // Two partitions put the implementation use at 80 + 16 = 96; 64-bit arithmetic keeps large
  // counts from wrapping.
  const uint64_t start = 80 + 8 * partitions;
  if (size_ < start + lengthIU || lengthIU < 32) return false;
  implementationUse_ = bytes(start, 32);
  return true;
}

uint8_t& LVIDDescriptor::iu(size_t at) {
  if (implementationUse_ == nullptr) throw std::logic_error("LVIDDescriptor: checkLength first");
  return implementationUse_[at];
}

void LVIDDescriptor::setOS(uint8_t osClass, uint8_t osIdentifier) {
  iu(24) = osClass;
  iu(25) = osIdentifier;
}

void LVIDDescriptor::setVersion(const uint8_t* two) {
  iu(30) = two[0];
  iu(31) = two[1];
}

uint16_t FileEntryDescriptor::getFlags() {
  uint16_t v;
  std::memcpy(&v, getICBTag() + 18, sizeof v);
  return v;
}

const uint8_t* FileEntryDescriptor::getShortAD(uint32_t index) {
  // An L_AD of 16 holds indexes 0 and 1; index 2 needs 24 and throws.
  if (getL_AD() < (uint64_t{index} + 1) * 8) throw std::out_of_range("FileEntryDescriptor::getShortAD out_of_range");
  return bytes(uint64_t{getFixedSize()} + getL_EA() + uint64_t{index} * 8, 8);
}

const uint8_t* FileEntryDescriptor::getLongAD(uint32_t index) {
  if (getL_AD() < (uint64_t{index} + 1) * 16) throw std::out_of_range("FileEntryDescriptor::getLongAD out_of_range");
  return bytes(uint64_t{getFixedSize()} + getL_EA() + uint64_t{index} * 16, 16);
}

bool FileEntryDescriptor::getEAHeaderDescriptor(std::unique_ptr<EAHDescriptor>& holder) {
  // The header view needs 80 bytes right after the fixed part; with fewer, holder stays as it was.
  if (getL_EA() <= 79) return false;
  holder = std::make_unique<EAHDescriptor>(buffer_, static_cast<uint32_t>(offset_ + getFixedSize()), 80);
  return true;
}

KWD_TIMESTAMP FEDescriptor::getModificationTime() {
  KWD_TIMESTAMP t;
  std::memcpy(&t, bytes(84, sizeof t), sizeof t);
  return t;
}

KWD_TIMESTAMP EXFEDescriptor::getModificationTime() {
  KWD_TIMESTAMP t;
  std::memcpy(&t, bytes(92, sizeof t), sizeof t);
  return t;
}

}  // namespace WqdUtilityLib
