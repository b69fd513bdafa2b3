// The driver's cluster read from any file offset.
#pragma once

#include <sys/types.h>

#include <cstdint>

struct vnode;
struct uio;
struct vfs_context;

namespace kvxudfsr {

// The driver reads whole sectors from the sector of the request's offset and
// hands them over from that sector's first byte, so a request that starts
// inside a sector is read from the sector's start into a bounce buffer and
// only its own bytes are moved.
int sector_aligned_cluster_read(struct vnode* vp, struct uio* uio, off_t file_size, int ioflag,
                                struct vfs_context* ctx, uint32_t sector_size);

}  // namespace kvxudfsr
