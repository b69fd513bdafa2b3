// The limits of the metadata file's allocation descriptors: how many the
// file's entry may hold and how long the file may grow before a flush must
// write it anew.
#include <cerrno>

#include "internal.h"
#include "kvxudfsr/flush.h"
#include "kvxudfsr/mount.h"
#include "kvxudfsr/node_cache.h"
#include "log.h"

using namespace kvxudfsr;

namespace {

// Gives 1 when anything above the low four bits is set: 0x0f yields 0, 0x10 yields 1.
int volume_type(const kvxudfsr_mount* mp) { return (mp->volume_type_code >> 4) != 0 ? 1 : 0; }

// The rules shared by both checks; `n` descriptors in the list.
int check_aed_rules(kvxudfsr_mount* mp, uint32_t n, int32_t extra, int32_t* overflow, int32_t force) {
  *overflow = 0;
  // The overflow flag stays 0 here, so a caller that looks only at the flag, as
  // kvxudfsr_cache_flush does, carries on.
  if (n == 0) {
    KVX_LOG(kWarn, kModFs, "metadta extent list count 0.\n");
    return EINVAL;
  }
  const uint32_t medium = mp->medium_type;
  const bool long_track = medium == 241 || medium == 242;
  bool decided = false;
  // Here a fixed descriptor count decides and `extra` plays no part; exactly the maximum still
  // passes.
  if ((volume_type(mp) == 0 && long_track) || volume_type(mp) == 1) {
    decided = true;
    if (n > mp->max_metadata_ad_count) {
      KVX_LOG(kWarn, kModFs, "Metadata AD is over %d\n", mp->max_metadata_ad_count);
      *overflow = 1;
      return 0;
    }
  } else {
    const uint32_t bs = mp->logical_block_size;
    // Bytes left for descriptors in the entry's block. With 2048-byte blocks, a 216-byte fixed
    // part, no attributes and 8-byte descriptors, 229 fit: n = 228 with extra = 1 passes, n = 229
    // does not. Signed arithmetic lets oversized attributes give a negative room instead of a huge
    // one.
    const int64_t room = int64_t{bs} - UDF_EFE_FIXED_LEN - mp->partition[KVXUDFSR_PART_METADATA_MIRROR].efe.l_ea;
    if (room < (int64_t{n} + extra) * int64_t{sizeof(struct short_ad)}) {
      // A full entry matters only if something is waiting to be written. `force` skips that count,
      // and the log then shows 0.
      const uint32_t dirty = force ? 0 : kvxudfsr_cache_count_cache_dirty(mp->root_node);
      if (force || dirty) {
        KVX_LOG(kWarn, kModFs, "find Dirty Cache Count %d\n", dirty);
        *overflow = 1;
        return 0;
      }
    }
  }
  (void)decided;
  const uint64_t limit = medium == 242 ? 0x1FFF00000ull : medium == 241 ? 0xFFF00000ull : 0x80000000ull;
  const uint64_t replaced = uint64_t{mp->replace_blk_count} * mp->logical_block_size;
  const uint64_t size = mp->partition[KVXUDFSR_PART_METADATA].length;
  // Replacement blocks add no length, and kvxudfsr_cache_flush takes them off only after its
  // writing pass, so they are deducted here. The floor of 0 keeps the unsigned subtraction from
  // wrapping.
  const uint64_t used = size > replaced ? size - replaced : 0;
  if (used > limit) {
    KVX_LOG(kWarn, kModFs, "Metadata extent size exceeded max size. [%lld byte]\n", static_cast<long long>(used));
    *overflow = 1;
  }
  return 0;
}

}  // namespace

extern "C" int kvxudfsr_cache_check_metadata_aed(struct kvxudfsr_mount* mp, int32_t extra, int32_t* overflow,
                                                 int32_t force) {
  int32_t over = 0;
  const int err = check_aed_rules(
      mp, kvxudfsr_extent_list_get_count(&mp->partition[KVXUDFSR_PART_METADATA].extent_list), extra, &over, force);
  if (overflow) *overflow = over;
  return err;
}

// Only the descriptor count comes from `list`; the length and the limits are still the mount's. A
// null list counts as empty and gives EINVAL.
extern "C" int kvxudfsr_cache_check_metadata_aed_newlist(struct kvxudfsr_mount* mp, struct kvxudfsr_extent_list* list,
                                                         int extra, int* size_over, int force) {
  int32_t over = 0;
  const int err = check_aed_rules(mp, list ? kvxudfsr_extent_list_get_count(list) : 0, extra, &over, force);
  if (size_over) *size_over = over;
  return err;
}

