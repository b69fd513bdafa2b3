// The file-data side of the vnode operations that other parts of the core
// call: the mount's disc lock, the dummy open and close of the controls, the
// block-mapping flags and the exported switches.
#pragma once

#include <stdint.h>

#include <jexkern/kern_vnode.h>

#ifdef __cplusplus
extern "C" {
#endif

struct kvxudfsr_mount;
struct kvxudfsr_cache_node;
struct vfs_context;
struct vnode;

// Block mapping: the mapping is for a write. The driver's cluster write is
// the only writer that maps blocks, and it passes its own flag; the core
// reads that one flag as "for a write" (and as "the caller is the cluster
// write").
#define KVXUDFSR_BLOCKMAP_FOR_WRITE JEXKERN_BLOCKMAP_CLUSTER_WRITE
// An unrecorded extent is expected (the cluster read): no error line.
#define KVXUDFSR_BLOCKMAP_UNRECORDED_OK JEXKERN_BLOCKMAP_CLUSTER_READ

// The mount's disc lock: serialises disc access with disc changes and keeps
// other processes out during the exclusive I/O mode. 0, or 22 for no mount.
int kvxudfsr_vnop_disc_lock(struct kvxudfsr_mount* kvxudfsrmp, struct vfs_context* ctx);
int kvxudfsr_vnop_disc_unlock(struct kvxudfsr_mount* kvxudfsrmp, struct vfs_context* ctx);
// The same lock shared by file-data reads of the loaded disc: readers hold it
// together, never beside a holder of the lock itself. A read that needs
// another disc cannot load it under the share.
int kvxudfsr_vnop_disc_share(struct kvxudfsr_mount* kvxudfsrmp, struct vfs_context* ctx);
int kvxudfsr_vnop_disc_unshare(struct kvxudfsr_mount* kvxudfsrmp, struct vfs_context* ctx);

// Open and close of a node without vnode (the dummy-create and dummy-close
// controls); the caller holds the node lock. Dummy close releases that level.
int kvxudfsr_vnop_dummy_open(struct kvxudfsr_cache_node* node, int mode, struct vfs_context* ctx);
int kvxudfsr_vnop_dummy_close(struct kvxudfsr_cache_node* node, int mode, struct vfs_context* ctx);

// The user agent's local cache serves file heads while set (1 at load).
extern uint32_t g_kvxudfsr_cache_mode;
extern uint32_t g_kvxudfsr_anti_virus_check;

#ifdef __cplusplus
}
#endif
