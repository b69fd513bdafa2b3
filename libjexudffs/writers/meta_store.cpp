// Where blocks of the metadata partition and of the metadata file go: the
// disc, the FS-management cache file, or both.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kvxudfsr/devsupio.h"
#include "kvxudfsr/metacache.h"
#include "kvxudfsr/mountinfo.h"
#include "log.h"
#include "writers_internal.h"

namespace kvxudfsr {

void mark_inconsistent(struct kvxudfsr_mount* mp) {
  mark_raw(mp, KVXFS_MOUNT_STATUS_INCONSISTED_VOLUME, KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION);
}

int store_metadata_block(struct kvxudfsr_mount* mp, uint32_t lbn, uint32_t write_lbn, const uint8_t* block,
                         uint32_t size, struct vfs_context* ctx) {
  const bool cache_open = mp->fsmanage_cache_handle != -1;
  const uint64_t cache_off = KVXUDFSR_FSCACHE_METADATA_OFFSET + uint64_t{lbn} * mp->logical_block_size;
  int cache_err = 0;
  // The cache copies are gathered: the blocks a flush stores one after
  // another go to the agent as one request, before anything else is asked
  // of it. A request a block cost a flush of many entries a round trip to
  // the agent each.
  if (mp->flushAllMetadata && cache_open) {
    if (mp->flush_sizing_pass) return 0;
    int err = kvxudfsr_metacache_file_write_gathered(mp, mp->fsmanage_cache_handle, cache_off, size, block, &cache_err);
    if (err == 0 && cache_err == 0) return 0;
    if (err == 0) {
      KVX_LOG(kErr, kModFs, "kvxudfsr_metacache_file_write success. but cache err:%d \n", cache_err);
      err = EINVAL;
    }
    KVX_LOG(kErr, kModFs, "kvxudfsr_metacache_file_write failed. err:%d \n", err);
    drop_fsmanage_cache(mp, ctx);
    return err;
  }
  int err = kvxudfsr_write_logical_blocks(mp, KVXUDFSR_PART_METADATA, write_lbn, block, size, ctx);
  if (err) {
    KVX_LOG(kErr, kModFs, "err=%d\n", err);
    return err;
  }
  if (cache_open && !mp->flush_sizing_pass) {
    int werr = kvxudfsr_metacache_file_write_gathered(mp, mp->fsmanage_cache_handle, cache_off, size, block, &cache_err);
    if (werr || cache_err) {
      KVX_LOG(kErr, kModFs, " Failed to write fs manage cache. err = %d cache_err = %d\n", werr, cache_err);
      drop_fsmanage_cache(mp, ctx);
    }
  }
  return 0;
}

int store_metadata_file_block(struct kvxudfsr_mount* mp, uint32_t lsn, uint32_t slot, int mirror,
                              const uint8_t* block, uint32_t size, struct vfs_context* ctx) {
  int err = kvxudfsr_write_cluster_buffer(mp, ctx, 1, lsn, block, size);
  if (err) {
    KVX_LOG(kErr, kModFs, "err=%d\n", err);
    return err;
  }
  if (mp->fsmanage_cache_handle == -1 || mp->flush_sizing_pass) return 0;
  if (!mp->metadata_efe_image) {
    drop_fsmanage_cache(mp, ctx);
    return 0;
  }
  const uint64_t at = uint64_t{slot} * mp->logical_block_size;
  if (at + size > kMetaImageSize) {
    if (mirror)
      KVX_LOG(kErr, kModFs, "Metadata Mirror EFE size invalid %d\n", static_cast<int>(slot));
    else
      KVX_LOG(kErr, kModFs, "Metadata EFE size invalied %d \n", static_cast<int>(slot));
    free(mp->metadata_efe_image);
    mp->metadata_efe_image = nullptr;
    drop_fsmanage_cache(mp, ctx);
    return EINVAL;
  }
  memcpy(mp->metadata_efe_image + at, block, size);
  return 0;
}

}  // namespace kvxudfsr
