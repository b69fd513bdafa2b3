// The core as a file-system module of the kernel interface: start and stop,
// the file-system entry registered under "jexudf", the vfs and vnode
// operation tables the mount program drives the volume through, and the
// process-wide state of the module.
#pragma once

#include <jexkern/kern_support.h>
#include <jexkern/kern_vfs.h>
#include <jexkern/kern_vnops.h>

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KVXUDFSR_FS_TYPE_NAME "jexudf"
#define KVXUDFSR_MALLOC_TAG_NAME "com.qorv.filesystems.jexudf"
#define KVXUDFSR_LOCK_GRP_NAME "com.qorv.filesystems.jexudf.lock_grp"
// Thread-safe, own node locking, no fixed type number, local, 64-bit ready,
// unmount preflight.
#define KVXUDFSR_FSENTRY_FLAGS 0x13bu

// Module status of start and stop (a kernel-module status, not an errno).
#define KVXUDFSR_MODULE_SUCCESS 0
#define KVXUDFSR_MODULE_FAILURE 5

extern OSMallocTag g_kvxudfsr_malloc_tag;
extern lck_grp_attr_t* g_kvxudfsr_lock_grp_attr;
extern lck_grp_t* g_kvxudfsr_lock_grp;
extern vfstable_t kvxudfsr_fs_handle;
// 1 after a successful registration.
extern int32_t g_kvxudfsr_fs_registered;
// Attempts of a retried metadata write step: this many + 1.
extern uint32_t g_kvxudfsr_max_write_meta_retry;

extern struct vfs_fsentry kvxudfsr_fsentry;
extern struct vfsops kvxudfsr_vfsops;
extern struct vnodeopv_desc kvxudfsr_vnodeop_opv_desc;
extern int (**kvxudfsr_vnodeop_p)(void*);

int com_qorv_filesystems_kvxudfsr_start(void* kmod_info, void* data);
int com_qorv_filesystems_kvxudfsr_stop(void* kmod_info, void* data);

// vfs operations.
int kvxudfsr_vfsop_mount(mount_t mp, vnode_t devvp, void* data, vfs_context_t ctx);
int kvxudfsr_vfsop_start(mount_t mp, int flags, vfs_context_t ctx);
int kvxudfsr_vfsop_unmount(mount_t mp, int mntflags, vfs_context_t ctx);
int kvxudfsr_vfsop_root(mount_t mp, vnode_t* vpp, vfs_context_t ctx);
int kvxudfsr_vfsop_getattr(mount_t mp, struct vfs_attr* fsa, vfs_context_t ctx);
int kvxudfsr_vfsop_sync(mount_t mp, int waitfor, vfs_context_t ctx);
int kvxudfsr_vfsop_setattr(mount_t mp, struct vfs_attr* fsa, vfs_context_t ctx);

// vnode operations.
int kvxudfsr_vnop_blktooff(struct vnop_blktooff_args* ap);
int kvxudfsr_vnop_blockmap(struct vnop_blockmap_args* ap);
int kvxudfsr_vnop_close(struct vnop_close_args* ap);
int kvxudfsr_vnop_create(struct vnop_create_args* ap);
int kvxudfsr_vnop_fsync(struct vnop_fsync_args* ap);
int kvxudfsr_vnop_getattr(struct vnop_getattr_args* ap);
int kvxudfsr_vnop_inactive(struct vnop_inactive_args* ap);
int kvxudfsr_vnop_ioctl(struct vnop_ioctl_args* ap);
int kvxudfsr_vnop_lookup(struct vnop_lookup_args* ap);
int kvxudfsr_vnop_mkdir(struct vnop_mkdir_args* ap);
int kvxudfsr_vnop_offtoblk(struct vnop_offtoblk_args* ap);
int kvxudfsr_vnop_open(struct vnop_open_args* ap);
int kvxudfsr_vnop_pagein(struct vnop_pagein_args* ap);
int kvxudfsr_vnop_pageout(struct vnop_pageout_args* ap);
int kvxudfsr_vnop_pathconf(struct vnop_pathconf_args* ap);
int kvxudfsr_vnop_read(struct vnop_read_args* ap);
// Diagnostic of overlapped reads: reads `length` bytes at `offset` and at
// each of the next 30 MiB steps, and logs the first 16 bytes of their XOR.
// 0, the first read's error, or ENOMEM. Nothing of the system calls it.
int recoverWQD4666(struct vnode* vp, off_t file_size, off_t offset, uint32_t length, int ioflag,
                   struct vfs_context* ctx);
int kvxudfsr_vnop_readdir(struct vnop_readdir_args* ap);
int kvxudfsr_vnop_readlink(struct vnop_readlink_args* ap);
int kvxudfsr_vnop_reclaim(struct vnop_reclaim_args* ap);
int kvxudfsr_vnop_remove(struct vnop_remove_args* ap);
int kvxudfsr_vnop_rename(struct vnop_rename_args* ap);
int kvxudfsr_vnop_rmdir(struct vnop_rmdir_args* ap);
int kvxudfsr_vnop_setattr(struct vnop_setattr_args* ap);
int kvxudfsr_vnop_statfs(struct vnop_statfs_args* ap);
int kvxudfsr_vnop_strategy(struct vnop_strategy_args* ap);
int kvxudfsr_vnop_symlink(struct vnop_symlink_args* ap);
int kvxudfsr_vnop_write(struct vnop_write_args* ap);

#ifdef __cplusplus
}
#endif
