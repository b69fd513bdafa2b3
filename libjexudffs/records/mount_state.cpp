// Mount-state changes shared by the readers and the writers.
#include "mount_state.h"

#include "kvxudfsr/metacache.h"
#include "kvxudfsr/mount.h"
#include "kvxudfsr/mountinfo.h"

namespace kvxudfsr {

// Gathers two mount-state changes: discarding the FS-management cache file together with its
// handle, and switching the volume to raw access.
void drop_fsmanage_cache(struct kvxudfsr_mount* mp, struct vfs_context* ctx) {
  if (mp->fsmanage_cache_handle != -1) kvxudfsr_metacache_file_close(mp, mp->fsmanage_cache_handle);
  // -1 marks no open handle, so a repeated call skips the close.
  mp->fsmanage_cache_handle = -1;
  kvxudfsr_metacache_fsmanage_delete(mp, ctx);
}

void mark_raw(struct kvxudfsr_mount* mp, uint32_t status, uint32_t reasons) {
  kvxudfsr_mark_volume_raw(mp, KVXFS_ACCESS_MODE_RAW, status, reasons);
}

}  // namespace kvxudfsr
