// Vnode services: creation into the mount program's name tree, identity
// changes, recycling, iteration, paths, accessors and the calls back into the
// core (block mapping, fsync). The vnode record itself is the mount program's
// (name_tree.h); the core sees vnodes only through these functions.
#pragma once

#include "kern_base.h"

#include <pthread.h>
#include <time.h>

// Component-name record (lookup record).
enum { LOOKUP = 0, CREATE = 1, DELETE = 2, RENAME = 3 };  // cn_nameiop
#define ISLASTCN 0x00008000
#define MAKEENTRY 0x00004000
#define ISDOTDOT 0x00002000

struct componentname {
  uint32_t cn_nameiop;
  uint32_t cn_flags;
  char* cn_pnbuf;     // path buffer: the parent folder's path from the volume root
  int32_t cn_pnlen;
  char* cn_nameptr;   // the name (cn_namelen bytes, not necessarily NUL-terminated)
  int32_t cn_namelen;
  uint32_t cn_hash;
  int32_t cn_consume;
};

// Creation record handed to vnode_create (88 bytes).
#define VNCREATE_FLAVOR 0
#define VNFS_NOCACHE 0x01
#define VNFS_CANTCACHE 0x02
struct vnode_create_params {
  mount_t vnfs_mp;
  int32_t vnfs_vtype;      // VREG, VDIR or VLNK
  const char* vnfs_str;    // file-system name, "jexudf"
  vnode_t vnfs_dvp;        // parent vnode or null
  void* vnfs_fsnode;       // the core's node
  int (**vnfs_vops)(void*);
  int32_t vnfs_markroot;
  int32_t vnfs_marksystem;
  struct componentname* vnfs_cnp;  // null for the volume root
  int64_t vnfs_filesize;
  uint32_t vnfs_flags;     // 3
  uint32_t vnfs_rdev;
};

// Vnode attribute record. va_active: what the caller asks for (getattr) or
// wants changed (setattr); va_supported: what the file system filled/applied.
#define VNODE_ATTR_va_rdev (1ULL << 0)
#define VNODE_ATTR_va_nlink (1ULL << 1)
#define VNODE_ATTR_va_total_size (1ULL << 2)
#define VNODE_ATTR_va_total_alloc (1ULL << 3)
#define VNODE_ATTR_va_data_size (1ULL << 4)
#define VNODE_ATTR_va_data_alloc (1ULL << 5)
#define VNODE_ATTR_va_iosize (1ULL << 6)
#define VNODE_ATTR_va_uid (1ULL << 7)
#define VNODE_ATTR_va_gid (1ULL << 8)
#define VNODE_ATTR_va_mode (1ULL << 9)
#define VNODE_ATTR_va_flags (1ULL << 10)
#define VNODE_ATTR_va_acl (1ULL << 11)
#define VNODE_ATTR_va_create_time (1ULL << 12)
#define VNODE_ATTR_va_access_time (1ULL << 13)
#define VNODE_ATTR_va_modify_time (1ULL << 14)
#define VNODE_ATTR_va_change_time (1ULL << 15)
#define VNODE_ATTR_va_backup_time (1ULL << 16)
#define VNODE_ATTR_va_fileid (1ULL << 17)
#define VNODE_ATTR_va_linkid (1ULL << 18)
#define VNODE_ATTR_va_parentid (1ULL << 19)
#define VNODE_ATTR_va_fsid (1ULL << 20)
#define VNODE_ATTR_va_filerev (1ULL << 21)
#define VNODE_ATTR_va_gen (1ULL << 22)
#define VNODE_ATTR_va_encoding (1ULL << 23)
#define VNODE_ATTR_va_type (1ULL << 24)
#define VNODE_ATTR_va_name (1ULL << 25)
#define VNODE_ATTR_va_nchildren (1ULL << 28)
#define VNODE_ATTR_va_dirlinkcount (1ULL << 29)

// File flags in va_flags.
#define UF_IMMUTABLE 0x00000002  // shown as read-only
#define SF_IMMUTABLE 0x00020000

#define JEXKERN_VA_NAME_SIZE 4096  // size of the caller's va_name buffer

struct vnode_attr {
  uint64_t va_supported;
  uint64_t va_active;
  int32_t va_vaflags;
  uint32_t va_rdev;
  uint64_t va_nlink;
  uint64_t va_total_size;
  uint64_t va_total_alloc;
  uint64_t va_data_size;
  uint64_t va_data_alloc;
  uint32_t va_iosize;
  uint32_t va_uid;
  uint32_t va_gid;
  uint16_t va_mode;
  uint32_t va_flags;
  void* va_acl;
  struct timespec va_create_time;
  struct timespec va_access_time;
  struct timespec va_modify_time;
  struct timespec va_change_time;
  struct timespec va_backup_time;
  uint64_t va_fileid;
  uint64_t va_linkid;
  uint64_t va_parentid;
  uint32_t va_fsid;
  uint64_t va_filerev;
  uint32_t va_gen;
  uint32_t va_encoding;
  int32_t va_type;
  char* va_name;  // caller's buffer of JEXKERN_VA_NAME_SIZE bytes
  uint64_t va_nchildren;
  uint64_t va_dirlinkcount;
};

// Result of vnode_blockmap.
struct blockmap_result {
  int64_t bpn;  // logical sector, -1 when the range has no sectors
  int64_t run;  // bytes contiguous from bpn on
};

// Flags of the block mapping. The cluster write is the only caller that maps
// for a write: its flag is the one "for a write" flag.
#define JEXKERN_BLOCKMAP_CLUSTER_READ 0x40000000
#define JEXKERN_BLOCKMAP_CLUSTER_WRITE 0x80000000u

// vnode_update_identity flags.
#define VNODE_UPDATE_PARENT 0x01
#define VNODE_UPDATE_NAME 0x02

typedef void* upl_t;
typedef uint32_t upl_offset_t;
typedef uint32_t upl_size_t;
typedef uintptr_t vm_offset_t;

JEXKERN_BEGIN_DECLS

// Guards the whole name tree (default, not recursive). vnode_create,
// vnode_update_identity, vnode_iterate, vn_getpath and vnode_ref take it;
// callers of vnode_recycle hold it.
JEXKERN_EXPORT extern pthread_mutex_t devroot_mtx;

// Creates a vnode from a vnode_create_params record (`data`) and enters it
// into the name tree under the parent path and name of its component-name
// record (without one: the volume root). Takes devroot_mtx.
// 0; 22 for a null record or out pointer; 2 when the parent path is not in
// the tree and 17 when the name (in any case) already is: then *vpp is null.
JEXKERN_EXPORT errno_t vnode_create(uint32_t flavor, uint32_t size, void* data, vnode_t* vpp);
// Renames (VNODE_UPDATE_NAME) and/or moves (VNODE_UPDATE_PARENT, under dvp)
// the vnode's entry. Takes devroot_mtx. name_len 0: up to the NUL. When the
// new name is taken under the new parent, or the parent's map holds another
// entry under this one's name, the tree is left as it was (logged "Oops!").
JEXKERN_EXPORT void vnode_update_identity(vnode_t vp, vnode_t dvp, const char* name, int name_len,
                                          uint32_t name_hashval, int flags);
// Removes the vnode's entry (and its subtree); the vnode goes with it.
// The caller holds devroot_mtx. 0, 22 for null.
JEXKERN_EXPORT int vnode_recycle(vnode_t vp);
// Calls `callout` for every vnode of the tree, children before parents, with
// devroot_mtx held; the callout may vnode_recycle the vnode it is given.
JEXKERN_EXPORT int vnode_iterate(mount_t mp, int flags, int (*callout)(vnode_t, void*), void* arg);
// The vnode's path from the volume root ("/" for the root). *len: buffer
// size in, path length + 1 out. 0; 12 when it does not fit; 22 for null.
JEXKERN_EXPORT int vn_getpath(vnode_t vp, char* pathbuf, int* len);
// No reference counting: a vnode lives as long as its entry.
JEXKERN_EXPORT int vnode_ref(vnode_t vp);
JEXKERN_EXPORT void vnode_rele(vnode_t vp);

// Accessors; 0 or null for a null vnode.
JEXKERN_EXPORT int vnode_isreg(vnode_t vp);
JEXKERN_EXPORT int vnode_isdir(vnode_t vp);
JEXKERN_EXPORT int vnode_islnk(vnode_t vp);
JEXKERN_EXPORT int vnode_isvroot(vnode_t vp);
JEXKERN_EXPORT mount_t vnode_mount(vnode_t vp);
JEXKERN_EXPORT void* vnode_fsnode(vnode_t vp);
JEXKERN_EXPORT uint32_t vnode_specrdev(vnode_t vp);  // always 0

// Calls into the core's vnode operations (through init_vnode_ops' slots).
// Block mapping: 22 for a null vnode or result; 95 when the core has none.
JEXKERN_EXPORT errno_t vnode_blockmap(vnode_t vp, int64_t foffset, size_t size, int flags,
                                      struct blockmap_result* result, vfs_context_t ctx);
// 22 for a null vnode or context; 95 when the core has no fsync.
JEXKERN_EXPORT errno_t VNOP_FSYNC(vnode_t vp, int waitfor, vfs_context_t ctx);

// Stubs: no name cache, no page cache, no use counts.
JEXKERN_EXPORT void cache_enter(vnode_t dvp, vnode_t vp, struct componentname* cnp);
JEXKERN_EXPORT int cache_lookup(vnode_t dvp, vnode_t* vpp, struct componentname* cnp);
JEXKERN_EXPORT void cache_purge(vnode_t vp);
JEXKERN_EXPORT void cache_purge_negatives(vnode_t vp);
JEXKERN_EXPORT void vnode_clearfsnode(vnode_t vp);
JEXKERN_EXPORT uint32_t vnode_vid(vnode_t vp);
JEXKERN_EXPORT int vnode_getwithvid(vnode_t vp, uint32_t vid);
JEXKERN_EXPORT int vflush(mount_t mp, vnode_t skipvp, int flags);
JEXKERN_EXPORT int vnode_addfsref(vnode_t vp);
JEXKERN_EXPORT int vnode_removefsref(vnode_t vp);
JEXKERN_EXPORT int vnode_isinuse(vnode_t vp, int refcnt);
JEXKERN_EXPORT int vnode_put(vnode_t vp);
JEXKERN_EXPORT int vcount(vnode_t vp);
JEXKERN_EXPORT off_t ubc_getsize(vnode_t vp);
JEXKERN_EXPORT int ubc_setsize(vnode_t vp, off_t size);
JEXKERN_EXPORT int ubc_msync(vnode_t vp, off_t beg_off, off_t end_off, off_t* resid_off,
                             int flags);
JEXKERN_EXPORT int ubc_upl_abort_range(upl_t upl, upl_offset_t offset, upl_size_t size,
                                       int abort_flags);
JEXKERN_EXPORT int ubc_upl_map(upl_t upl, vm_offset_t* dst_addr);
JEXKERN_EXPORT int ubc_upl_unmap(upl_t upl);
JEXKERN_EXPORT int cluster_pagein(vnode_t vp, upl_t upl, upl_offset_t upl_offset, off_t f_offset,
                                  int size, off_t filesize, int flags);
JEXKERN_EXPORT int cluster_pageout(vnode_t vp, upl_t upl, upl_offset_t upl_offset,
                                   off_t f_offset, int size, off_t filesize, int flags);

JEXKERN_END_DECLS
