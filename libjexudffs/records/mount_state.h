// Mount-state changes shared by the readers and the writers.
#pragma once

#include <cstdint>

struct kvxudfsr_mount;
struct vfs_context;

namespace kvxudfsr {

// Closes and deletes the FS-management cache file: after a failed copy, or
// when the disc changes under it.
void drop_fsmanage_cache(struct kvxudfsr_mount* mp, struct vfs_context* ctx);

// Raw access with mount status `status` and write-protect reasons `reasons`.
void mark_raw(struct kvxudfsr_mount* mp, uint32_t status, uint32_t reasons);

}  // namespace kvxudfsr
