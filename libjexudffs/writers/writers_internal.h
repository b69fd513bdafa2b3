// Helpers shared by the writers of entries, AEDs, stream directories, the
// file set descriptor and the metadata file. Not exported.
#pragma once

#include <cstdint>

#include "kvxudfsr/extent.h"
#include "internal.h"
#include "kvxudfsr/mount.h"
#include "mount_state.h"

struct vfs_context;

namespace kvxudfsr {

constexpr uint32_t kMetaImageSize = 64 * 1024;
constexpr uint32_t kMirrorImageSlot = 16;

// Reads a run of allocation descriptors into `list` (no merging). A
// next-extent descriptor is appended and ends the run. 0, EINVAL for an
// unknown allocation type or an empty next-extent descriptor, or the list's
// error.
int read_ad_vector(const uint8_t* ad, uint32_t len, uint16_t default_part, uint16_t icb_flags,
                   struct kvxudfsr_extent_list* list, int* not_allocated);

// Writes descriptors from `first` into `dst` (`space` bytes); when more
// entries follow than fit, the last slot points to the next AED. Returns the
// bytes written. `*err` becomes EINVAL when a pointer is needed but
// `next_lbn` is INVALID_LBN (the caller refuses the write rather than record
// a broken chain).
uint32_t write_ad_vector(uint8_t* dst, uint32_t space, uint32_t next_lbn, uint32_t next_len, int long_form,
                         const struct kvxudfsr_extent_entry* first, int* err);

// Stores one metadata-partition block: on the disc at `write_lbn` plus a
// cache copy at logical block `lbn`, or, in flush-all mode with the cache
// file open, in the cache file only (at `lbn`). Cache failures outside
// flush-all mode drop the cache file and do not fail.
int store_metadata_block(struct kvxudfsr_mount* mp, uint32_t lbn, uint32_t write_lbn, const uint8_t* block,
                         uint32_t size, struct vfs_context* ctx);

// Stores one block of the metadata file's entry or its AEDs in the physical
// partition (at `lsn`) and copies it into slot `slot` of the metadata-entry
// image while the FS-management cache file is open. 0, 22 (slot beyond the
// image), or the write error.
int store_metadata_file_block(struct kvxudfsr_mount* mp, uint32_t lsn, uint32_t slot, int mirror,
                              const uint8_t* block, uint32_t size, struct vfs_context* ctx);

// The volume is inconsistent: raw with a driver restriction.
void mark_inconsistent(struct kvxudfsr_mount* mp);

inline uint32_t blocks_of(uint64_t bytes, uint32_t block) {
  return static_cast<uint32_t>((bytes + block - 1) / block);
}
inline uint32_t round32(uint32_t blocks) { return (blocks + 31u) & ~31u; }
// Bytes of a space bitmap of `bits` blocks, counted in 64 bits: 2^32 - 7
// bits and more need 2^29 bytes, not 0.
inline uint64_t bitmap_bytes(uint64_t bits) { return (bits + 7) / 8; }

}  // namespace kvxudfsr

struct kvxudfsr_cache_node;
struct extended_file_entry;
struct kvxudfsr_aed_info;

namespace kvxudfsr {

// Shared bodies of the normal and the salvage readers; the salvage form never
// changes the mount's state.
int read_efe(struct kvxudfsr_mount* mp, const uint8_t* block, uint32_t avail, uint16_t default_part,
             struct extended_file_entry* efe, struct kvxudfsr_extent_list* list, int* not_allocated, int skip_checks,
             bool salvage);
int read_aed(struct kvxudfsr_mount* mp, const uint8_t* aed, uint32_t max_len_ad, uint32_t avail,
             uint16_t default_part, uint16_t icb_flags, struct kvxudfsr_extent_list* list, int* not_allocated,
             bool salvage);

// Writes the stream directory of a file with parity (its entry, data and
// parity stream entry); sets the file entry's stream directory ICB and
// returns the parity stream's length.
int flush_stream_directory(struct kvxudfsr_mount* mp, struct kvxudfsr_cache_node* node,
                           struct extended_file_entry* file_efe, struct vfs_context* ctx, uint64_t* parity_len);

// First AED of an entry in the metadata partition: a block from the write
// pointer, numbered by the flush mode. 0 or ENOSPC.
int first_metadata_aed(struct kvxudfsr_mount* mp, uint32_t* aed_lbn, uint32_t* aed_write, const char* who);
// Appends `lbn` to the AED-info slot, creating the record. 0 or 12.
int note_aed(struct kvxudfsr_aed_info** slot, uint32_t lbn);

// 16-bit sum of the first 48 bytes of an extended attribute.
uint16_t ea_header_checksum(const uint8_t* attr);

}  // namespace kvxudfsr
