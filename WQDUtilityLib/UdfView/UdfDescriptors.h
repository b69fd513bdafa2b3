// Typed, bounds-checked views of the UDF 2.50 / ECMA-167 descriptors inside a
// buffer of disc sectors, with the tag checksum and CRC rules.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "Util.h"

namespace WqdUtilityLib {

#pragma pack(push, 1)
// Descriptor tag (ECMA-167 3/7.2).
struct KWD_DESC_TAG {
  uint16_t TagIdentifier;
  uint16_t DescriptorVersion;
  // Byte 4, the one CalcChecksum leaves out of its sum.
  uint8_t TagChecksum;
  uint8_t Reserved;
  uint16_t TagSerialNumber;
  uint16_t DescriptorCRC;
  // Number of bytes after the tag that DescriptorCRC covers.
  uint16_t DescriptorCRCLength;
  uint32_t TagLocation;
};
// extent_ad (ECMA-167 3/7.1).
struct KWD_EXTENT_ADR {
  // In bytes, while Location is a sector number.
  uint32_t Length;
  uint32_t Location;
};
// Timestamp (ECMA-167 1/7.3).
struct KWD_TIMESTAMP {
  // Type in the top four bits, signed offset from UTC in minutes in the low twelve.
  uint16_t TypeAndTimezone;
  int16_t Year;
  uint8_t Month;
  uint8_t Day;
  uint8_t Hour;
  uint8_t Minute;
  uint8_t Second;
  uint8_t Centiseconds;
  uint8_t HundredsofMicroseconds;
  uint8_t Microseconds;
};
// charspec (ECMA-167 1/7.2.1).
struct KWD_CHARSET_SPEC {
  uint8_t CharacterSetType;
  uint8_t CharacterSetInfo[63];
};
#pragma pack(pop)
// These structs are laid over raw sector bytes or copied from them, so padding would shift the
// fields behind it.
static_assert(sizeof(KWD_DESC_TAG) == 16 && sizeof(KWD_EXTENT_ADR) == 8 && sizeof(KWD_TIMESTAMP) == 12 &&
              sizeof(KWD_CHARSET_SPEC) == 64);

// One descriptor in a buffer of sectors. The view never owns the buffer.
class DescriptorBase {
 public:
  DescriptorBase(DataArray& buffer, uint32_t offset, uint32_t size);
  // Covers the whole buffer from byte 0, so the length checks then use the buffer's size.
  explicit DescriptorBase(DataArray& buffer);
  virtual ~DescriptorBase() = default;
  virtual uint16_t getSelfTagId() const = 0;

  uint16_t getTagId();
  uint16_t getTagSerialNo();
  // Compares the id alone; checksum and CRC are left to checkDescriptorTag.
  bool checkTagId() { return getTagId() == getSelfTagId(); }
  bool checkDescriptorTag();
  void makeDescriptorTag();

  static unsigned CalcCRC(const KWD_DESC_TAG* tag);
  static uint8_t CalcChecksum(const KWD_DESC_TAG* tag);
  static KWD_TIMESTAMP getCurrentTimeStamp();
  static void SetDstring(uint8_t* field, const std::string& text, size_t fieldLength);
  static void SetDchar(uint8_t* field, const std::string& text, size_t fieldLength);
  static void SetCharSet(KWD_CHARSET_SPEC& charset, const std::string& text);
  static int CheckDstring(const uint8_t* field, const std::string& text, size_t fieldLength);
  static int CheckCharSet(const KWD_CHARSET_SPEC& charset, const std::string& text);

  uint64_t offset() const { return offset_; }
  uint64_t size() const { return size_; }

 protected:
  // `n` bytes of the descriptor from byte `at`; throws 0x00FF0003 past the buffer.
  uint8_t* bytes(uint64_t at, size_t n) { return buffer_.getArray(static_cast<ptrdiff_t>(offset_ + at), n); }
  // Loaded in host byte order without a swap, so the little-endian disc fields need a
  // little-endian host.
  uint16_t u16(uint64_t at) { return load<uint16_t>(at); }
  uint32_t u32(uint64_t at) { return load<uint32_t>(at); }
  uint64_t u64(uint64_t at) { return load<uint64_t>(at); }
  void put16(uint64_t at, uint16_t v) { store(at, v); }
  void put32(uint64_t at, uint32_t v) { store(at, v); }

  DataArray& buffer_;
  uint64_t offset_;
  // Not enforced by bytes, which tests against the buffer; checkDescriptorTag, checkLength and
  // checkADSize compare with it.
  uint64_t size_;

 private:
  template <typename T>
  T load(uint64_t at) {
    T v;
    std::memcpy(&v, bytes(at, sizeof v), sizeof v);
    return v;
  }
  template <typename T>
  void store(uint64_t at, T v) {
    std::memcpy(bytes(at, sizeof v), &v, sizeof v);
  }
};

// A sector-sized view whose record pointer the creator takes from the buffer.
class RecordDescriptor : public DescriptorBase {
 public:
  // The base is built first, so bytes can already run here. It throws when fewer than recordSize
  // bytes follow the offset, so a view that exists had its whole fixed part in the buffer.
  RecordDescriptor(DataArray& buffer, uint32_t offset, uint32_t size, size_t recordSize)
      : DescriptorBase(buffer, offset, size), record_(bytes(0, recordSize)) {}
  uint8_t* record() const { return record_; }

 protected:
  // Taken once at construction, so it dangles when the buffer gets new storage, while bytes asks
  // the buffer on each call.
  uint8_t* record_;
};

// The two extents lie side by side straight after the tag, main at byte 16 and reserve at byte 24.
class AVDPDescriptor : public RecordDescriptor {
 public:
  AVDPDescriptor(DataArray& b, uint32_t offset = 0, uint32_t size = 2048) : RecordDescriptor(b, offset, size, 512) {}
  uint16_t getSelfTagId() const override { return 2; }
  KWD_EXTENT_ADR getMVDS();
  KWD_EXTENT_ADR getRVDS();
};

class PVDDescriptor : public RecordDescriptor {
 public:
  PVDDescriptor(DataArray& b, uint32_t offset = 0, uint32_t size = 2048) : RecordDescriptor(b, offset, size, 512) {}
  uint16_t getSelfTagId() const override { return 1; }
  uint16_t getVSN() { return u16(56); }
  uint16_t getMaxVSN() { return u16(58); }
  // Writes into the buffer and leaves the tag's CRC as it was, so makeDescriptorTag has to follow;
  // the same goes for setProductIdentifier.
  void setMaxVSN(uint16_t v) { put16(58, v); }
  void setProductIdentifier(uint8_t id) { *bytes(417, 1) = id; }
};

// checkVDS collects and requires this one only when the caller passes a holder for it.
class PDDescriptor : public RecordDescriptor {
 public:
  PDDescriptor(DataArray& b, uint32_t offset = 0, uint32_t size = 2048) : RecordDescriptor(b, offset, size, 512) {}
  uint16_t getSelfTagId() const override { return 5; }
  uint32_t getPartitionStartingLocation() { return u32(188); }
  uint32_t getPartitionLength() { return u32(192); }
};

// The record is just the 440 bytes before the partition maps. The maps vary in number and length,
// so getMFLocation walks them with range checks of its own.
class LVDDescriptor : public RecordDescriptor {
 public:
  LVDDescriptor(DataArray& b, uint32_t offset = 0, uint32_t size = 2048) : RecordDescriptor(b, offset, size, 440) {}
  uint16_t getSelfTagId() const override { return 6; }
  uint32_t getNumPM() { return u32(268); }
  // Points into the buffer, so a write through it changes the descriptor and calls for
  // makeDescriptorTag.
  KWD_EXTENT_ADR* getLVISExtentAdr() { return reinterpret_cast<KWD_EXTENT_ADR*>(bytes(432, 8)); }
  bool getMFLocation(uint32_t& location);
};

// Its id, 8, ends the scan in checkVDS.
class TDDescriptor : public DescriptorBase {
 public:
  using DescriptorBase::DescriptorBase;
  uint16_t getSelfTagId() const override { return 8; }
};

// The partition count at byte 72 and the implementation use length at 76 tell checkLength where
// the variable part lies. Date and integrity type sit in the fixed part and can be set without it;
// the members that go through iu throw std::logic_error until it has succeeded.
class LVIDDescriptor : public RecordDescriptor {
 public:
  LVIDDescriptor(DataArray& b, uint32_t offset = 0, uint32_t size = 2048) : RecordDescriptor(b, offset, size, 80) {}
  uint16_t getSelfTagId() const override { return 9; }
  bool checkLength();
  void setRecordingDateandTime(const KWD_TIMESTAMP& t) { std::memcpy(bytes(16, sizeof t), &t, sizeof t); }
  uint32_t getIntegrityType() { return u32(28); }
  void setIntegrityType(uint32_t v) { put32(28, v); }
  // Only after checkLength succeeded.
  void setOS(uint8_t osClass, uint8_t osIdentifier);
  uint8_t getOperationalStatus() { return iu(28); }
  void setOperationalStatus(uint8_t v) { iu(28) = v; }
  void setProductIdentifier(uint8_t v) { iu(29) = v; }
  void setVersion(const uint8_t* two);

 private:
  // The index must stay below 32, the length checkLength secures; it is not tested here.
  uint8_t& iu(size_t at);
  // Null until checkLength succeeds; afterwards it points into the buffer and goes stale if the
  // storage is replaced.
  uint8_t* implementationUse_ = nullptr;
};

// getEAHeaderDescriptor places this view directly after a file entry's fixed part and leaves the
// tag check to its caller.
class EAHDescriptor : public RecordDescriptor {
 public:
  EAHDescriptor(DataArray& b, uint32_t offset, uint32_t size = 80) : RecordDescriptor(b, offset, size, 80) {}
  uint16_t getSelfTagId() const override { return 262; }
  uint32_t getPreviousLocation() { return u32(76); }
};

// For a sector whose type is not known yet: checkVDS verifies the tag through it, then builds the
// matching view at the same offset.
class UnknownDescriptor : public DescriptorBase {
 public:
  using DescriptorBase::DescriptorBase;
  uint16_t getSelfTagId() const override { return 0; }
};

// Shared code for both file entry forms, which finds each part through the virtual getters:
// extended attributes start at getFixedSize(), allocation descriptors L_EA bytes later. With 176
// fixed bytes and an L_EA of 80, the first allocation descriptor is at byte 256.
class FileEntryDescriptor : public RecordDescriptor {
 public:
  using RecordDescriptor::RecordDescriptor;
  virtual const uint8_t* getICBTag() = 0;
  virtual uint32_t getL_EA() = 0;
  virtual uint32_t getL_AD() = 0;
  virtual uint32_t getFixedSize() const = 0;
  virtual KWD_TIMESTAMP getModificationTime() = 0;
  virtual const uint8_t* getImplementationID() = 0;
  virtual uint64_t getInfoLen() = 0;

  uint8_t getFileType() { return getICBTag()[11]; }
  uint16_t getFlags();
  uint8_t getFSRepairVersion() { return getImplementationID()[27]; }
  // Summed in 64 bits so that two large lengths cannot wrap and pass. getShortAD and getLongAD do
  // not call it; they test the index against L_AD and the range against the buffer.
  bool checkADSize() { return uint64_t{getFixedSize()} + getL_EA() + getL_AD() <= size_; }
  const uint8_t* getShortAD(uint32_t index);
  const uint8_t* getLongAD(uint32_t index);
  bool getEAHeaderDescriptor(std::unique_ptr<EAHDescriptor>& holder);
};

class FEDescriptor : public FileEntryDescriptor {
 public:
  FEDescriptor(DataArray& b, uint32_t offset = 0, uint32_t size = 2048) : FileEntryDescriptor(b, offset, size, 176) {}
  uint16_t getSelfTagId() const override { return 261; }
  const uint8_t* getICBTag() override { return bytes(16, 20); }
  uint32_t getL_EA() override { return u32(168); }
  uint32_t getL_AD() override { return u32(172); }
  uint32_t getFixedSize() const override { return 176; }
  KWD_TIMESTAMP getModificationTime() override;
  const uint8_t* getImplementationID() override { return bytes(128, 32); }
  uint64_t getInfoLen() override { return u64(56); }
};

// Has 40 more fixed bytes than FEDescriptor: the modification time moves from 84 to 92, the
// implementation identifier and both lengths move by 40, and the information length stays at 56.
class EXFEDescriptor : public FileEntryDescriptor {
 public:
  EXFEDescriptor(DataArray& b, uint32_t offset = 0, uint32_t size = 2048) : FileEntryDescriptor(b, offset, size, 216) {}
  uint16_t getSelfTagId() const override { return 266; }
  const uint8_t* getICBTag() override { return bytes(16, 20); }
  uint32_t getL_EA() override { return u32(208); }
  uint32_t getL_AD() override { return u32(212); }
  uint32_t getFixedSize() const override { return 216; }
  KWD_TIMESTAMP getModificationTime() override;
  const uint8_t* getImplementationID() override { return bytes(168, 32); }
  uint64_t getInfoLen() override { return u64(56); }
};

}  // namespace WqdUtilityLib
