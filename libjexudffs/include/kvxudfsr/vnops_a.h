// What the namespace and attribute operations offer beside their vnode
// operations: the attribute records of the user agent (`kvx_stat`,
// zorm_client.h) and of the kernel interface, each into the other, and the
// move of a node into a folder given by its path.
#pragma once

#include "kvxudfsr/zorm_client.h"

#ifdef __cplusplus
extern "C" {
#endif

struct vnode_attr;
struct kvxudfsr_mount;
struct kvxudfsr_cache_node;
struct vfs_context;

// Clears va_supported, va_active and va_vaflags, then copies every field the
// record's mask names and marks it supported.
void kvxudfsr_zormstat2vnodeattr(const kvx_stat_t* st, struct vnode_attr* vap);
// Zeroes the record and copies every active field: 0, or EINVAL when total
// and data size are both active and differ.
int kvxudfsr_vnodeattr2zormstat(const struct vnode_attr* vap, kvx_stat_t* st);

// Moves `node` (locked once by the caller; the lock is given back) into the
// folder at `path` (from the volume root) under `name`, replacing an
// existing target. 0 or an errno.
int kvxudfsr_vnop_move(struct kvxudfsr_mount* kvxudfsrmp, struct kvxudfsr_cache_node* node, const char* path,
                       const char* name, struct vfs_context* ctx);

#ifdef __cplusplus
}
#endif
