// The volume as a whole: its size across every disc slot, the volume
// attributes the host asks for, the volume name, the timed metadata flush's
// helpers, the walk over the mount's vnodes and the volume-isolation marks.
// Results are Linux errno values.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

struct kvxudfsr_mount;
struct vfs_context;
struct vnode;

// Bits of vfs_attr::f_active (asked for) and f_supported (given).
#define KVXUDFSR_VFSATTR_OBJCOUNT (1ull << 0)
#define KVXUDFSR_VFSATTR_FILECOUNT (1ull << 1)
#define KVXUDFSR_VFSATTR_DIRCOUNT (1ull << 2)
#define KVXUDFSR_VFSATTR_BSIZE (1ull << 4)
#define KVXUDFSR_VFSATTR_IOSIZE (1ull << 5)
#define KVXUDFSR_VFSATTR_BLOCKS (1ull << 6)
#define KVXUDFSR_VFSATTR_BFREE (1ull << 7)
#define KVXUDFSR_VFSATTR_BAVAIL (1ull << 8)
#define KVXUDFSR_VFSATTR_BUSED (1ull << 9)
#define KVXUDFSR_VFSATTR_FILES (1ull << 10)
#define KVXUDFSR_VFSATTR_FFREE (1ull << 11)
#define KVXUDFSR_VFSATTR_FSID (1ull << 12)
#define KVXUDFSR_VFSATTR_CAPABILITIES (1ull << 14)
#define KVXUDFSR_VFSATTR_ATTRIBUTES (1ull << 15)
#define KVXUDFSR_VFSATTR_CREATE_TIME (1ull << 16)
#define KVXUDFSR_VFSATTR_VOL_NAME (1ull << 20)
#define KVXUDFSR_VFSATTR_FSSUBTYPE (1ull << 22)

#define KVXUDFSR_FS_SUBTYPE 0x11DFF7u
// The volume name as the host passes it: UTF-8 in a buffer of this size.
#define KVXUDFSR_VOLNAME_BUF 4096u

// Volume attribute record of the vfs getattr and setattr. The host never
// looks inside; the mount program's own calls lay it out from this header.
struct vfs_attr {
  uint64_t f_supported;
  uint64_t f_active;
  uint64_t f_objcount;
  uint64_t f_filecount;
  uint64_t f_dircount;
  uint32_t f_bsize;
  uint64_t f_iosize;
  uint64_t f_blocks;
  uint64_t f_bfree;
  uint64_t f_bavail;
  uint64_t f_bused;
  uint64_t f_files;
  uint64_t f_ffree;
  int32_t f_fsid[2];
  uint32_t f_capabilities[4];
  uint32_t f_attributes[4];
  struct timespec f_create_time;
  uint32_t f_fssubtype;
  char* f_vol_name;  // KVXUDFSR_VOLNAME_BUF bytes, the caller's
};

// Object limit of a volume (the statistics' file count).
uint32_t kvxudfsr_volume_object_limit(const struct kvxudfsr_mount* kvxudfsrmp);

// The margin (sectors) a disc whose track 1 has `track_sectors` keeps free
// at its end, for a margin of `full_size` on full-size discs: that value,
// or an eighth of what the disc holds when that is less.
uint32_t kvxudfsr_disc_full_margin(uint32_t medium_type, uint32_t track_sectors, uint32_t full_size);

// Sectors of track 1 of the loaded disc (a rewritable disc's as the volume
// counts them).
int kvxudfsr_get_track_sectors(struct kvxudfsr_mount* kvxudfsrmp, struct vfs_context* ctx, uint32_t* sectors);
uint32_t kvxudfsr_track_sectors_re(const struct kvxudfsr_mount* kvxudfsrmp);

// Size figures in sectors; any out may be null. `caller` goes to a disc
// change. A failed disc load leaves every figure untouched.
int kvxudfsr_get_volume_size_info(struct kvxudfsr_mount* kvxudfsrmp, struct vfs_context* ctx, uint32_t* total,
                                  uint32_t* free_size, uint32_t* disc_capacity, uint32_t* disc_free, int caller);

// Fsyncs every vnode of the mount and recycles the inactive ones; the last
// vnode's result. Without an inactive node it has nothing to do and returns
// 0 at once.
int kvxudfsr_flush_all_node_cluster(struct kvxudfsr_mount* kvxudfsrmp, struct vfs_context* ctx);

// Argument record of kvxudfsr_vnode_iterate_cb, in this order.
struct kvxudfsr_vnode_iterate_args {
  struct vfs_context* ctx;
  int32_t fsync;
  int32_t recycle;
  int32_t waitfor;
  int32_t result;  // of the last vnode synchronised
  int32_t count;   // vnodes visited
};
int kvxudfsr_vnode_iterate_cb(struct vnode* vp, void* args);
// The flush's walk: every vnode fsync'ed with wait flag 1; the recycle
// switch on while the mount counts an inactive node (with none, it would
// read every node to recycle nothing). Its record after the walk.
struct kvxudfsr_vnode_iterate_args kvxudfsr_sync_all_vnodes(struct kvxudfsr_mount* kvxudfsrmp, struct vfs_context* ctx);

// 1 when the user agent of a mount that has one stopped unexpectedly.
int kvxudfsr_check_zormuseragent(struct kvxudfsr_mount* kvxudfsrmp);

// Volume isolation: 1 usable, 4 unsupported read revision (raw), 5
// unsupported write revision (read-only).
int kvxudfsr_get_volume_isolation(struct kvxudfsr_mount* kvxudfsrmp, struct vfs_context* ctx);
void kvxudfsr_mark_volume_awaiting_isolation_check(struct kvxudfsr_mount* kvxudfsrmp);

// Write parameters set by every mount from its volume type; process-wide.
extern uint32_t g_kvxudfsr_parity_mode;
extern uint32_t g_kvxudfsr_write_cluster_blocks;
extern uint32_t g_kvxudfsr_parity_in_cluster_blocks;

#ifdef __cplusplus
}
#endif
