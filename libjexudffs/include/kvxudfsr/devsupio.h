// Disc changes and block I/O of the core: the loaded disc, the write-cluster
// buffers, track information, cache sync and verify.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct kvxudfsr_mount;
struct vfs_context;
struct vnode;

// Slot values of kvxudfsr_disc_change.
#define KVXUDFSR_SLOT_LAST_WRITTEN 255u
#define KVXUDFSR_SLOT_KEEP 153u

// Makes `slot` the loaded disc; the caller holds the mount's disc mutex.
int kvxudfsr_disc_change(struct kvxudfsr_mount* kvxudfsrmp, uint32_t slot, int invalidate,
                         struct vfs_context* ctx, int mounting);
int kvxudfsr_sync_drive_cache(struct kvxudfsr_mount* kvxudfsrmp, struct vfs_context* ctx);
int kvxudfsr_verify_range(struct vnode* devvp, uint32_t lsn, uint32_t count, struct vfs_context* ctx,
                          struct kvxudfsr_mount* kvxudfsrmp);
// Writes `length` bytes at logical block `lbn` of partition index `part_ref`;
// nothing during the flush's counting pass.
int kvxudfsr_write_logical_blocks(struct kvxudfsr_mount* kvxudfsrmp, uint16_t part_ref, uint32_t lbn,
                                  const void* data, uint32_t length, struct vfs_context* ctx);
int kvxudfsr_write_cluster_buffer(struct kvxudfsr_mount* kvxudfsrmp, struct vfs_context* ctx, int flag,
                                  uint32_t lsn, const void* data, uint32_t length);
int kvxudfsr_zero_write_cluster_buffer(struct kvxudfsr_mount* kvxudfsrmp, struct vfs_context* ctx, int flag,
                                       uint32_t lsn, uint32_t count);
// Reads the 64 KiB cluster that holds the block; `*buffer` is the caller's to
// free with free(), `*offset` the block's byte offset in it.
int kvxudfsr_read_cluster_with_lbn(struct kvxudfsr_mount* kvxudfsrmp, struct vfs_context* ctx, uint8_t** buffer,
                                   uint32_t lbn, uint16_t part_ref, int flag, void* unused, int unused2,
                                   uint32_t* offset);
// Next writable address, remaining sectors and track size (a uint32_t; each
// may be null); `mounting` turns a damaged track into a read-only mount (30).
int kvxudfsr_read_track_information(struct kvxudfsr_mount* kvxudfsrmp, uint32_t track, uint32_t* nwa,
                                    uint32_t* remaining, void* track_size, struct vfs_context* ctx, int mounting);
// The same figures of a rewritable disc, from the partition and the mount's NWA.
int kvxudfsr_read_track_information_re(struct kvxudfsr_mount* kvxudfsrmp, uint32_t track, uint32_t* nwa,
                                       uint32_t* remaining, void* track_size, struct vfs_context* ctx);

#ifdef __cplusplus
}
#endif
