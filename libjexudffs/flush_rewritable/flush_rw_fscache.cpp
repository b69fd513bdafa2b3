// The descriptors a flush wrote, copied into the FS-management cache file so
// that the next mount of the same cartridge can read them from the host
// instead of the disc. A copy that fails drops the cache file: the next
// mount then reads the disc, so the flush itself never fails for it.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kvxudfsr/cachefile.h"
#include "kvxudfsr/fs_mount.h"
#include "kvxudfsr/metacache.h"
#include "kvxudfsr/mount.h"
#include "kvxudfsr/tqfsctrl.h"
#include "log.h"
#include "mount_state.h"

using namespace kvxudfsr;

namespace {

constexpr uint32_t kArea = 64 * 1024;
constexpr uint64_t kIdentityAt = 0;
constexpr uint64_t kMarkerAt = 0x8000;
constexpr uint8_t kMarker = 2;
constexpr uint64_t kVdsMainAt = 0x10000;
constexpr uint64_t kVdsReserveAt = 0x20000;
constexpr uint64_t kVdsWriteOnceAt = 0x30000;
constexpr uint64_t kLvidAt = 0x40000;
constexpr uint64_t kMetadataEntryAt = KVXUDFSR_FSCACHE_EFE_OFFSET;

// Writes one 64 KiB area; a failure drops the cache file. False once the
// file is gone.
bool put_area(kvxudfsr_mount* mp, uint64_t offset, const uint8_t* area, vfs_context* ctx) {
  if (mp->fsmanage_cache_handle == -1) return false;
  uint64_t written = 0;
  int cache_err = 0;
  const int err = kvxudfsr_metacache_file_write(mp, mp->fsmanage_cache_handle, offset, kArea, area, &written,
                                               &cache_err);
  if (err == 0 && cache_err == 0 && written == kArea) return true;
  KVX_LOG(kErr, kModFs, "kvxudfsr_metacache_file_write failed. err:%d \n", err ? err : cache_err);
  drop_fsmanage_cache(mp, ctx);
  return false;
}

// Copies a staged image (when there is one) and forgets it.
void put_staged(kvxudfsr_mount* mp, uint8_t** image, uint64_t offset, vfs_context* ctx) {
  if (!*image) return;
  put_area(mp, offset, *image, ctx);
  std::free(*image);
  *image = nullptr;
}

// The identity area: the volume's identity block and the marker of a
// coherent file.
void put_identity(kvxudfsr_mount* mp, vfs_context* ctx) {
  if (mp->fsmanage_cache_handle == -1) return;
  auto* area = static_cast<uint8_t*>(std::calloc(1, kArea));
  if (!area) {
    kvxudfsr_metacache_file_close(mp, mp->fsmanage_cache_handle);
    mp->fsmanage_cache_handle = -1;
    return;
  }
  std::memcpy(area, mp->cm_record + KVXUDFSR_CM_VUVI_VALUE_OFFSET, KVX_CACHE_IDENTITY_SIZE);
  area[kMarkerAt] = kMarker;
  const bool coherent = put_area(mp, kIdentityAt, area, ctx);
  std::free(area);
  // The file now matches the cartridge memory again: the next opening of
  // the volume must tell the cartridge memory once more, or a flush that
  // fails after writing into this file would leave a cache that looks
  // coherent but holds metadata the disc never got.
  if (coherent) {
    pthread_mutex_lock(&mp->lvid_mutex);
    mp->integrity_cm_recorded = 0;
    pthread_mutex_unlock(&mp->lvid_mutex);
  }
}

void drop_staged(kvxudfsr_mount* mp) {
  for (uint8_t** image : {&mp->vds_copy, &mp->vds_re_main_copy, &mp->vds_re_reserve_copy, &mp->lvid_copy,
                          &mp->metadata_efe_image}) {
    std::free(*image);
    *image = nullptr;
  }
}

int copy_descriptors(kvxudfsr_mount* mp, vfs_context* ctx, bool rewritable) {
  if (!mp) return 0;
  // Nothing to copy into: the images are only kept for an open file.
  if (mp->fsmanage_cache_handle == -1) {
    drop_staged(mp);
    return 0;
  }
  if (rewritable) {
    put_staged(mp, &mp->vds_re_main_copy, kVdsMainAt, ctx);
    put_staged(mp, &mp->vds_re_reserve_copy, kVdsReserveAt, ctx);
  } else {
    put_staged(mp, &mp->vds_copy, kVdsWriteOnceAt, ctx);
  }
  put_staged(mp, &mp->lvid_copy, kLvidAt, ctx);
  put_staged(mp, &mp->metadata_efe_image, kMetadataEntryAt, ctx);
  put_identity(mp, ctx);
  drop_staged(mp);
  return 0;
}

}  // namespace

extern "C" int kvxudfsr_flush_descriptor_to_fscache_file_re(struct kvxudfsr_mount* mp, struct vfs_context* ctx) {
  return copy_descriptors(mp, ctx, true);
}

extern "C" int kvxudfsr_flush_descriptor_to_fscache_file(struct kvxudfsr_mount* mp, struct vfs_context* ctx) {
  return copy_descriptors(mp, ctx, false);
}
