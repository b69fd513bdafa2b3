// Conversion of on-disc records between disc (little-endian) and host order,
// driven by the field tables.
#include <cstring>

#include "internal.h"
#include "kvxudfsr/byteorder.h"

namespace kvxudfsr {

namespace {

// Converts records in place between the little-endian disc order and the host's, guided by the
// field tables. swap_fields handles the fixed part of a record and goes down into nested ones;
// swap_record adds the variable tails of the unallocated space and logical volume integrity
// descriptors. On a little-endian host both return at once. The macros at the end generate a pair
// of C functions per record, one for each direction.
template <typename T>
void swap_at(uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(v));
  if constexpr (sizeof(T) == 2) v = __builtin_bswap16(v);
  if constexpr (sizeof(T) == 4) v = __builtin_bswap32(v);
  if constexpr (sizeof(T) == 8) v = __builtin_bswap64(v);
  std::memcpy(p, &v, sizeof(v));
}

template <typename T>
T read_at(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

}  // namespace

// Swapping is its own inverse, so a second call on the same record undoes the first. Single bytes,
// text and raw byte fields have no order and stay untouched.
void swap_fields(const RecordDesc& rec, void* p, bool swap) {
  if (!swap) return;
  auto* b = static_cast<uint8_t*>(p);
  for (size_t i = 0; i < rec.count; ++i) {
    const FieldDesc& f = rec.fields[i];
    switch (f.kind) {
      case FieldKind::kU16:
        swap_at<uint16_t>(b + f.offset);
        break;
      case FieldKind::kU32:
        swap_at<uint32_t>(b + f.offset);
        break;
      case FieldKind::kU64:
        swap_at<uint64_t>(b + f.offset);
        break;
      case FieldKind::kSub:
        // The swap has already been decided on here, so the nested record is converted without
        // asking again.
        swap_fields(*f.sub, b + f.offset, true);
        break;
      default:
        break;
    }
  }
}

// The buffer must hold the tail as well as the fixed part for the two records that have one.
// `to_host` only decides when the tail's count is read; the bytes are swapped the same way in both
// directions.
void swap_record(const RecordDesc& rec, void* p, bool to_host, bool swap) {
  if (!swap) return;
  auto* b = static_cast<uint8_t*>(p);
  if (&rec == &kUnallocSpaceDesc || &rec == &kLogvolIntegrityDesc) {
    // The count of the tail is read in host order: after converting when
    // reading, before converting when writing.
    const size_t count_off = &rec == &kUnallocSpaceDesc ? offsetof(struct unalloc_space_desc, num_alloc_descs)
                                                        : offsetof(struct logvol_integrity_desc, num_partitions);
    // Read at the wrong moment, a count of 2 would appear as 0x02000000 and be cut to the maximum,
    // so far too many entries would be swapped.
    uint32_t n = to_host ? 0 : read_at<uint32_t>(b + count_off);
    swap_fields(rec, p, true);
    if (to_host) n = read_at<uint32_t>(b + count_off);
    if (&rec == &kUnallocSpaceDesc) {
      // The count may come straight from the disc; the limit bounds how far past the fixed part
      // the loop writes.
      if (n > kMaxUsdExtents) n = kMaxUsdExtents;
      for (uint32_t i = 0; i < n; ++i) swap_fields(kExtentAd, b + UDF_USD_FIXED_LEN + 8 * i, true);
    } else {
      if (n > kMaxLvidPartitions) n = kMaxLvidPartitions;
      // The two tables are adjacent and hold n values each, so one loop covers both.
      for (uint32_t i = 0; i < 2 * n; ++i) swap_at<uint32_t>(b + UDF_LVID_FIXED_LEN + 4 * i);
      // Found from n, so it too relies on the count being in host order.
      swap_fields(kImpUseLogvolIntegrityDesc, b + UDF_LVID_IMP_USE_OFFSET(n), true);
    }
    return;
  }
  swap_fields(rec, p, true);
}

}  // namespace kvxudfsr

using namespace kvxudfsr;

#define KVXUDFSR_SWAP_TABLES(X)                                     \
  X(anchor_vdp, kAnchorVdp)                                         \
  X(vol_desc_ptr, kVolDescPtr)                                      \
  X(pri_vol_desc, kPriVolDesc)                                      \
  X(imp_use_vol_desc, kImpUseVolDesc)                               \
  X(part_desc, kPartDesc)                                           \
  X(part_header_desc, kPartHeaderDesc)                              \
  X(logvol_desc, kLogvolDesc)                                       \
  X(part_map_type1, kPartMapType1)                                  \
  X(part_map_metadata, kPartMapMetadata)                            \
  X(unalloc_space_desc, kUnallocSpaceDesc)                          \
  X(logvol_integrity_desc, kLogvolIntegrityDesc)                    \
  X(imp_use_logvol_integrity_desc, kImpUseLogvolIntegrityDesc)      \
  X(fileset_desc, kFilesetDesc)                                     \
  X(fileid_desc, kFileidDesc)                                       \
  X(file_entry, kFileEntry)                                         \
  X(extended_file_entry, kExtendedFileEntry)                        \
  X(alloc_ext_desc, kAllocExtDesc)                                  \
  X(unalloc_space_entry, kUnallocSpaceEntry)                        \
  X(space_bitmap_desc, kSpaceBitmapDesc)

// Both functions accept null and do nothing then. A record must go through each direction once
// only, because nothing in it shows which order it is in.
#define KVXUDFSR_DEFINE_SWAP(rec, table)                                                 \
  extern "C" void kvxudfsr_swap_le2host_##rec(struct rec* p) {                          \
    if (p) swap_record(table, p, true, !kHostIsLittleEndian);                           \
  }                                                                                      \
  extern "C" void kvxudfsr_swap_host2le_##rec(struct rec* p) {                          \
    if (p) swap_record(table, p, false, !kHostIsLittleEndian);                          \
  }
KVXUDFSR_SWAP_TABLES(KVXUDFSR_DEFINE_SWAP)
