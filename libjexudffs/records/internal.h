// Library-internal helpers shared between source files and reached by the
// tests.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvxudfsr {

// Application version word of a version string, or 0xC800 when malformed.
uint32_t parse_application_version(const char* version);

// Little-endian field access on byte images.
inline uint16_t get_le16(const void* p) {
  const auto* b = static_cast<const uint8_t*>(p);
  return static_cast<uint16_t>(b[0] | (b[1] << 8));
}
inline void put_le16(void* p, uint16_t v) {
  auto* b = static_cast<uint8_t*>(p);
  b[0] = static_cast<uint8_t>(v);
  b[1] = static_cast<uint8_t>(v >> 8);
}
inline uint32_t get_le32(const void* p) {
  const auto* b = static_cast<const uint8_t*>(p);
  return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}
inline void put_le32(void* p, uint32_t v) {
  auto* b = static_cast<uint8_t*>(p);
  b[0] = static_cast<uint8_t>(v);
  b[1] = static_cast<uint8_t>(v >> 8);
  b[2] = static_cast<uint8_t>(v >> 16);
  b[3] = static_cast<uint8_t>(v >> 24);
}
// Big-endian words of the drive's records (cartridge memory).
inline uint16_t get_be16(const void* p) {
  const auto* b = static_cast<const uint8_t*>(p);
  return static_cast<uint16_t>(b[0] << 8 | b[1]);
}
inline uint32_t get_be32(const void* p) {
  const auto* b = static_cast<const uint8_t*>(p);
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}
inline void put_be32(void* p, uint32_t v) {
  auto* b = static_cast<uint8_t*>(p);
  b[0] = static_cast<uint8_t>(v >> 24);
  b[1] = static_cast<uint8_t>(v >> 16);
  b[2] = static_cast<uint8_t>(v >> 8);
  b[3] = static_cast<uint8_t>(v);
}

constexpr bool kHostIsLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

// --- Field tables that drive conversion and dumps ---------------------------

enum class FieldKind : uint8_t {
  kU8,
  kU16,
  kU32,
  kU64,
  kText,   // printed with its whole width, never converted
  kSub,    // a sub-record with its own table
  kBytes,  // reserved or opaque bytes: neither converted nor printed
};

struct RecordDesc;

struct FieldDesc {
  const char* name;
  uint16_t offset;
  FieldKind kind;
  uint16_t width;          // bytes of kText and kBytes fields
  const RecordDesc* sub;   // table of a kSub field
};

struct RecordDesc {
  const char* name;        // record name, as in "+-------[label:name]-------"
  const char* function;    // name of its dump routine in the log
  uint32_t size;           // fixed part in bytes
  const FieldDesc* fields;
  size_t count;
};

// Tables of every record (fields.cpp).
extern const RecordDesc kDescTag, kLbAddr, kExtentAd, kShortAd, kLongAd, kCharspec, kTimestamp, kRegid, kIcbTag,
    kAnchorVdp, kVolDescPtr, kPriVolDesc, kImpUseVolDesc, kPartHeaderDesc, kPartDesc, kLogvolDesc, kPartMapType1,
    kPartMapMetadata, kUnallocSpaceDesc, kLogvolIntegrityDesc, kImpUseLogvolIntegrityDesc, kFilesetDesc,
    kFileidDesc, kFileEntry, kExtendedFileEntry, kAllocExtDesc, kUnallocSpaceEntry, kSpaceBitmapDesc;

// Byte-swaps every integer field of the fixed part of `rec` at `p` (and of
// its sub-records) when `swap` is true; does nothing otherwise.
void swap_fields(const RecordDesc& rec, void* p, bool swap);

// Converts a whole record, variable tails included, between disc and host
// order. `to_host` tells where the counts of the tails are read: after the
// fixed part was converted (to host) or before (to disc). `swap` false is the
// little-endian host, where nothing changes.
void swap_record(const RecordDesc& rec, void* p, bool to_host, bool swap);

// Most extents converted in an unallocated space descriptor (its in-memory
// copy holds 2048 bytes) and most partitions in an integrity descriptor (one
// 2048-byte block).
constexpr uint32_t kMaxUsdExtents = (2048 - 24) / 8;
constexpr uint32_t kMaxLvidPartitions = (2048 - 80 - 46) / 8;

}  // namespace kvxudfsr
