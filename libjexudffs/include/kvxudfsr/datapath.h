// The core's data path to the driver: the write clusters that stage metadata
// in the FS local cache file and write it at the next writable address, the
// read of file data (head cache, read-ahead, direct), and the write session.
// Results are Linux errno values.
//
// Staging, the logical-block writer and the cluster read of a block are
// declared in devsupio.h (their callers already include it).
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include "kvxfs_mount_info.h"
#include "kvxudfsr/devsupio.h"

#ifdef __cplusplus
extern "C" {
#endif

struct kvxudfsr_mount;
struct kvxudfsr_cache_node;
struct vfs_context;
struct vnode;
struct uio;
struct wqd_buf;

// ---- Write clusters ----------------------------------------------------------

#define KVXUDFSR_CLUSTER_SIZE 0x10000u
// Clusters written between two drive-cache syncs and verifies.
#define KVXUDFSR_CLUSTER_BATCH 512u
// Largest run of sectors one verify command is given.
#define KVXUDFSR_VERIFY_PIECE 0x4000u

// One staged cluster. Its 64 KiB image lives in the FS local cache file at
// `cache_offset`; only the sectors marked in `dirty_sector` are meaningful.
struct kvxudfsr_cluster_entry {
  struct kvxudfsr_cluster_entry* next;
  struct kvxudfsr_cluster_entry* prev;
  uint32_t cl;            // first sector / sectors per cluster
  uint32_t dirty_sector;  // bit i: sector i of the cluster was staged
  uint32_t sync;
  uint64_t cache_offset;
};

// Empties the list and sets the sectors per cluster; 22 when the sector size
// needs more than 32 sectors per cluster.
int kvxudfsr_init_clusters(struct kvxudfsr_mount* kvxudfsrmp);
// Writes the cluster that holds `lsn` at the track's NWA (write-once media
// check the NWA first); the entry leaves the list whatever the outcome. The
// caller holds the disc mutex and has the last written disc loaded.
int kvxudfsr_flush_cluster_buffer(struct kvxudfsr_mount* kvxudfsrmp, uint32_t lsn, int buf_flag,
                                  struct vfs_context* ctx);
// Writes every staged cluster in ascending order from area[1] (the sector
// where the lowest cluster lands) in batches, each followed by a drive cache
// sync and a verify. *failed = 1 when clusters may already be on the disc;
// *sectors = the sectors of the batches begun. The list is empty afterwards,
// whatever the outcome.
int kvxudfsr_flush_all_clusters(struct kvxudfsr_mount* kvxudfsrmp, int buf_flag, struct vfs_context* ctx,
                                const uint32_t* area, int* failed, uint32_t* sectors);
// Drops every staged cluster without writing it; 0.
int kvxudfsr_clear_all_clusters(struct kvxudfsr_mount* kvxudfsrmp);
// The entry of cluster number `cl`, or null.
struct kvxudfsr_cluster_entry* kvxudfsr_cluster_buffer_find(struct kvxudfsr_mount* kvxudfsrmp, uint32_t cl);
int kvxudfsr_compare_cluster_entry(const void* a, const void* b);

// Exported for tools; nothing in the core calls them. `bp` is a driver
// block buffer (wqd_buf.h) of a whole cluster.
int kvxudfsr_prepare_cluster(struct kvxudfsr_mount* kvxudfsrmp, void* unused, uint16_t part_ref,
                             struct kvxudfsr_cluster_entry** entry);
int kvxudfsr_get_offset_for_lbn(struct kvxudfsr_mount* kvxudfsrmp, struct wqd_buf* bp, uint32_t lbn, uint16_t part_ref,
                                uint32_t* offset);
int kvxudfsr_overwrite_blocks_in_cluster(struct kvxudfsr_mount* kvxudfsrmp, struct wqd_buf* bp, uint32_t lbn,
                                         uint16_t part_ref, const void* data, uint32_t length, int zero_pad);
// Writes the vnode's delayed-write buffers in block order.
int kvxudfsr_flush_delayed_write_buf(struct kvxudfsr_mount* kvxudfsrmp, struct vfs_context* ctx, struct vnode* vp);

// ---- File read path ---------------------------------------------------------

// Size of one read-ahead side and of one fill.
#define KVXUDFSR_READ_BUFF_SIZE 0x100000u
// Length of the file head kept in the user agent's local cache.
#define KVXUDFSR_FILE_HEAD_SIZE 0x10000u

// Reads file data on the disc for `uio` (offset and length are the uio's at
// the call): the head cache when `head` is set, the read-ahead buffers for
// the read-ahead vnode, the driver's cluster read otherwise. Called with the
// node locked; the lock is released around the disc I/O.
int kvxudfsr_cluster_read(struct vnode* vp, struct uio* uio, struct kvxudfsr_cache_node* node, off_t file_size,
                          off_t offset, int64_t length, int ioflag, struct vfs_context* ctx, int head);
// Reads the file's first min(size, 64 KiB) bytes from the disc into the user
// agent's local cache, reads them back and serves the request from them.
int kvxudfsr_write_cache_for_file_head(struct vnode* vp, struct uio* uio, struct kvxudfsr_cache_node* node,
                                       off_t file_size, off_t offset, int64_t length, int ioflag,
                                       struct vfs_context* ctx);
int kvxudfsr_cluster_read_buff(struct vnode* vp, struct uio* uio, struct kvxudfsr_cache_node* node, off_t file_size,
                               off_t offset, int64_t length, int ioflag, struct vfs_context* ctx);

// Starts the read-ahead thread (one per process) when the drive model and
// the medium have it; 0 otherwise.
int kvxudfsr_cluster_read_buff_mount(struct kvxudfsr_mount* kvxudfsrmp, const char* product_id);
// Stops it: 0, 110 when it does not end within about two seconds, or the
// signal error.
int kvxudfsr_cluster_read_buff_umount(struct kvxudfsr_mount* kvxudfsrmp);
// Designates the vnode whose reads use the read-ahead buffers (null: none);
// both sides are emptied.
void kvxudfsr_cluster_read_buff_node_set(struct vnode* vp);

// Where file heads are kept: the user agent's local cache
// (kvxudfsr_zorm_cache_write / _read) unless a host or a test puts its own
// in place; null restores the agent's. Same arguments and results as those.
struct kvxudfsr_head_cache_ops {
  int (*write)(struct kvxudfsr_cache_node* node, uint64_t unique_id, uint64_t offset, uint32_t length,
               const void* data, uint32_t* count, int* cache_err);
  int (*read)(struct kvxudfsr_cache_node* node, uint64_t unique_id, uint64_t offset, uint32_t length, void* buffer,
              uint32_t* count, int* cache_err);
};
void kvxudfsr_set_head_cache_ops(const struct kvxudfsr_head_cache_ops* ops);

// 1 while read-ahead is active; the designated vnode (atomic: opens and
// closes of other files read it).
extern volatile uint32_t kvxudfsr_read_buff_flag;
extern struct vnode* volatile kvxudfsr_read_buff_node;

// ---- Write session ---------------------------------------------------------

#define KVXUDFSR_SESSION_OPEN 0x1u
#define KVXUDFSR_SESSION_CLOSE 0x2u
#define KVXUDFSR_SESSION_CHECK 0x4u  // only the read-only rule
// Bit of the volume status byte (mount information byte 13) this code owns.
#define KVXUDFSR_VOLUME_STATUS_SESSION_OPEN 0x10u
// Mount phase of a backtrack to the initial state.
#define KVXUDFSR_MOUNT_PHASE_BACKTRACK_INITIAL 5u

// Opens (0x1) or closes (0x2) the write session: integrity descriptor, the
// session bit, the access indicator; a close also applies the worn-out rule.
// 30 on a read-only volume (not a recovery mount nor a backtrack).
int kvxudfsr_update_session(struct kvxudfsr_mount* kvxudfsrmp, struct vfs_context* ctx, uint32_t flags);
// The same; the result is the integrity step's even after the bit was sent.
int kvxudfsr_update_session_Ex(struct kvxudfsr_mount* kvxudfsrmp, struct vfs_context* ctx, uint32_t flags);
// The mount information as the driver holds it.
int kvxudfsr_kvxfsctrl_get_volume_mount_information(struct kvxudfsr_mount* kvxudfsrmp, KVXFS_MOUNT_INFORMATION* info,
                                                    struct vfs_context* ctx);

#ifdef __cplusplus
}
#endif
