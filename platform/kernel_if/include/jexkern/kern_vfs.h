// Mount record, per-call context and the file-system registration records.
#pragma once

#include "jexkern/kern_base.h"

#define JEXKERN_MFSTYPENAMELEN 16
#define JEXKERN_MAXPATHLEN 1024

// Mount flag bits the core uses.
#define MNT_RDONLY 0x00000001ULL

// Volume statistics the core fills at mount and keeps current; the mount
// program's statistics call reads them.
struct vfsstatfs {
  uint32_t f_bsize;      // block size
  uint32_t f_fssubtype;
  uint64_t f_iosize;     // optimal transfer size
  uint64_t f_blocks;     // total blocks
  uint64_t f_bfree;      // free blocks
  uint64_t f_bavail;     // free blocks available to unprivileged users
  uint64_t f_bused;      // blocks in use
  uint64_t f_files;      // total file nodes
  uint64_t f_ffree;      // free file nodes
  int32_t f_fsid[2];
  uint32_t f_owner;
  uint64_t f_flags;
  char f_fstypename[JEXKERN_MFSTYPENAMELEN];
  char f_mntonname[JEXKERN_MAXPATHLEN];
  char f_mntfromname[JEXKERN_MAXPATHLEN];
};

// Mount record: created by the mount program, filled by the core at mount.
struct mount {
  uint64_t mnt_flag;          // vfs_flags / vfs_setflags
  void* mnt_fsprivate;        // the core's private mount data
  struct vfsstatfs mnt_vfsstat;
};

// Per-call context: only the calling process id; credentials do not exist.
struct vfs_context {
  int32_t pid;
};

struct ucred;
typedef struct ucred* kauth_cred_t;

// Registration of a file-system type. Nothing is kept: the mount program
// reaches the core's tables by name.
struct vfs_attr;  // volume attributes; laid out by the core, never read by the host
struct vnodeopv_desc;

struct vfsops {
  int (*vfs_mount)(mount_t mp, vnode_t devvp, void* data, vfs_context_t ctx);
  int (*vfs_start)(mount_t mp, int flags, vfs_context_t ctx);
  int (*vfs_unmount)(mount_t mp, int mntflags, vfs_context_t ctx);
  int (*vfs_root)(mount_t mp, vnode_t* vpp, vfs_context_t ctx);
  int (*vfs_quotactl)(mount_t mp, int cmds, uid_t uid, void* arg, vfs_context_t ctx);
  int (*vfs_getattr)(mount_t mp, struct vfs_attr* fsa, vfs_context_t ctx);
  int (*vfs_sync)(mount_t mp, int waitfor, vfs_context_t ctx);
  int (*vfs_vget)(mount_t mp, uint64_t ino, vnode_t* vpp, vfs_context_t ctx);
  int (*vfs_fhtovp)(mount_t mp, int fhlen, unsigned char* fhp, vnode_t* vpp, vfs_context_t ctx);
  int (*vfs_vptofh)(vnode_t vp, int* fhlen, unsigned char* fhp, vfs_context_t ctx);
  int (*vfs_init)(void* conf);
  int (*vfs_sysctl)(int* name, unsigned namelen, void* oldp, size_t* oldlenp, void* newp,
                    size_t newlen, vfs_context_t ctx);
  int (*vfs_setattr)(mount_t mp, struct vfs_attr* fsa, vfs_context_t ctx);
  void* vfs_reserved[7];  // ioctl, snapshot vget and five reserved slots
};

struct vfs_fsentry {
  struct vfsops* vfe_vfsops;
  int32_t vfe_vopcnt;
  struct vnodeopv_desc** vfe_opvdescs;
  int32_t vfe_fstypenum;
  char vfe_fsname[15];
  uint32_t vfe_flags;
  void* vfe_reserv[2];
};

typedef struct vfstable* vfstable_t;

JEXKERN_BEGIN_DECLS

// Mount accessors; a null mount is logged "Invalid argument" and answered
// with the fallback (0 or null).
JEXKERN_EXPORT uint64_t vfs_flags(mount_t mp);
// ORs `flags` into the mount's flag word.
JEXKERN_EXPORT void vfs_setflags(mount_t mp, uint64_t flags);
JEXKERN_EXPORT void* vfs_fsprivate(mount_t mp);
JEXKERN_EXPORT void vfs_setfsprivate(mount_t mp, void* data);
JEXKERN_EXPORT struct vfsstatfs* vfs_statfs(mount_t mp);
// No update mounts, forced unmounts, type numbers or type registry.
JEXKERN_EXPORT int vfs_isupdate(mount_t mp);
JEXKERN_EXPORT int vfs_isforce(mount_t mp);
JEXKERN_EXPORT int vfs_typenum(mount_t mp);
JEXKERN_EXPORT errno_t vfs_fsadd(struct vfs_fsentry* vfe, vfstable_t* handle);
JEXKERN_EXPORT errno_t vfs_fsremove(vfstable_t handle);
JEXKERN_EXPORT void vfs_setlocklocal(mount_t mp);

// The calling process id, -1 for a null context.
JEXKERN_EXPORT int vfs_context_pid(vfs_context_t ctx);
// Always null: no credentials in user space (the driver ignores them).
JEXKERN_EXPORT kauth_cred_t vfs_context_ucred(vfs_context_t ctx);

JEXKERN_END_DECLS
