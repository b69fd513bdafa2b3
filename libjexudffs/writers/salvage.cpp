// Readers for salvage (they never change the mount's state).
#include "kvxudfsr/salvage.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kvxudfsr/mount.h"
#include "kvxudfsr/node.h"
#include "log.h"
#include "writers_internal.h"

using namespace kvxudfsr;

extern "C" int kvxudfsr_read_extended_file_entry_for_salvage(struct kvxudfsr_mount* mp, const uint8_t* block,
                                                             uint32_t avail, uint16_t default_part,
                                                             struct extended_file_entry* efe,
                                                             struct kvxudfsr_extent_list* list, int* not_allocated,
                                                             struct vfs_context* ctx, int skip_attr_checks) {
  // The parsing is done by the shared read_efe; the fixed true as last argument is what sets this
  // call apart, and its result goes back unchanged.
  return read_efe(mp, block, avail, default_part, efe, list, not_allocated, skip_attr_checks, true);
}

extern "C" int kvxudfsr_read_allocation_extent_descriptor_for_salvage(struct kvxudfsr_mount* mp, const uint8_t* aed,
                                                                      uint32_t max_len_ad, uint32_t avail,
                                                                      uint16_t default_part, uint16_t icb_flags,
                                                                      struct kvxudfsr_extent_list* list,
                                                                      int* not_allocated, struct vfs_context* ctx) {
  // Same pattern as the file entry reader: the caller's limits and ICB flags go through as given,
  // with true fixed at the end.
  return read_aed(mp, aed, max_len_ad, avail, default_part, icb_flags, list, not_allocated, true);
}

// Rebuilds the list from an entry already parsed into efe, which must not be null once a list is
// passed.
extern "C" int kvxudfsr_read_extent_list_for_salvage(struct kvxudfsr_mount* mp, const uint8_t* block, uint32_t avail,
                                                     uint16_t default_part, const struct extended_file_entry* efe,
                                                     struct kvxudfsr_extent_list* list, int* not_allocated,
                                                     struct vfs_context* ctx, void* unused) {
  if (not_allocated) *not_allocated = 0;
  if (!list) return 0;
  // Emptied before the checks below, so neither the embedded-data return nor EINVAL leaves extents
  // of an earlier entry behind.
  kvxudfsr_extent_list_remove_all(list);
  // Here the descriptor area holds the file's data itself, so an empty list is a success.
  if ((efe->icbtag.flags & UDF_ICBTAG_AD_MASK) == UDF_ICBTAG_AD_IN_ICB) return 0;
  // Summed in 64 bits: with l_ea 0xFFFFFF00 and l_ad 0x100, a 32-bit sum would wrap to just the
  // fixed length and pass. Ending exactly at avail is allowed.
  if (!block || uint64_t{UDF_EFE_FIXED_LEN} + efe->l_ea + efe->l_ad > avail) {
    KVX_LOG(kErr, kModFs, "l_ad is invalid. size=%d l_ad=%d\n", avail, efe->l_ad);
    return EINVAL;
  }
  return read_ad_vector(block + UDF_EFE_FIXED_LEN + efe->l_ea, efe->l_ad, default_part, efe->icbtag.flags, list,
                        not_allocated);
}
