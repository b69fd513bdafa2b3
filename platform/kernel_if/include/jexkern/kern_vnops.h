// Vnode-operation descriptors, argument records and the dispatch vector.
//
// The core publishes its operations as a table pairing descriptor addresses
// with handlers (kvxudfsr_vnodeop_opv_desc). init_vnode_ops copies the
// handlers of the 21 operations the mount program calls into process-wide
// slots; call_vnode_ops runs one. Every argument record starts with the
// descriptor and the vnode.
#pragma once

#include "jexkern/kern_base.h"
#include "jexkern/kern_vnode.h"

#include <sys/statvfs.h>

// Only the address of a descriptor matters.
struct vnodeop_desc {
  char vdesc_reserved;
};

typedef int (*vnop_fn_t)(void* args);

// One {descriptor, handler} pair of the core's table; the table ends with a
// pair whose descriptor is null.
struct vnodeopv_entry_desc {
  struct vnodeop_desc* opve_op;
  int (*opve_impl)(void* args);
};

struct vnodeopv_desc {
  int (***opv_desc_vector_p)(void*);  // for a host that builds vectors; never filled here
  struct vnodeopv_entry_desc* opv_desc_ops;
};

#define VNODE_READDIR_EXTENDED 0x0001

struct vnop_lookup_args {
  struct vnodeop_desc* a_desc;
  vnode_t a_dvp;
  vnode_t* a_vpp;
  struct componentname* a_cnp;
  vfs_context_t a_context;
};

// create and mkdir
struct vnop_create_args {
  struct vnodeop_desc* a_desc;
  vnode_t a_dvp;
  vnode_t* a_vpp;
  struct componentname* a_cnp;
  struct vnode_attr* a_vap;
  vfs_context_t a_context;
};
struct vnop_mkdir_args {
  struct vnodeop_desc* a_desc;
  vnode_t a_dvp;
  vnode_t* a_vpp;
  struct componentname* a_cnp;
  struct vnode_attr* a_vap;
  vfs_context_t a_context;
};

struct vnop_symlink_args {
  struct vnodeop_desc* a_desc;
  vnode_t a_dvp;
  vnode_t* a_vpp;
  struct componentname* a_cnp;
  struct vnode_attr* a_vap;
  char* a_target;
  vfs_context_t a_context;
};

struct vnop_readdir_args {
  struct vnodeop_desc* a_desc;
  vnode_t a_vp;
  uio_t a_uio;
  int32_t a_flags;  // VNODE_READDIR_EXTENDED
  int32_t* a_eofflag;
  int32_t* a_numdirent;
  vfs_context_t a_context;
};

struct vnop_getattr_args {
  struct vnodeop_desc* a_desc;
  vnode_t a_vp;
  struct vnode_attr* a_vap;
  vfs_context_t a_context;
};

struct vnop_setattr_args {
  struct vnodeop_desc* a_desc;
  vnode_t a_vp;
  struct vnode_attr* a_vap;
  vfs_context_t a_context;
};

// The statistics record is the host C library's statvfs.
struct vnop_statfs_args {
  struct vnodeop_desc* a_desc;
  vnode_t a_vp;
  struct statvfs* a_statfs;
  vfs_context_t a_context;
};

struct vnop_pathconf_args {
  struct vnodeop_desc* a_desc;
  vnode_t a_vp;
  int32_t a_name;
  int32_t* a_retval;
  vfs_context_t a_context;
};

struct vnop_readlink_args {
  struct vnodeop_desc* a_desc;
  vnode_t a_vp;
  uio_t a_uio;
  vfs_context_t a_context;
};

struct vnop_remove_args {
  struct vnodeop_desc* a_desc;
  vnode_t a_dvp;
  vnode_t a_vp;
  struct componentname* a_cnp;
  int32_t a_flags;
  vfs_context_t a_context;
};

struct vnop_rmdir_args {
  struct vnodeop_desc* a_desc;
  vnode_t a_dvp;
  vnode_t a_vp;
  struct componentname* a_cnp;
  int32_t a_flags;
  vfs_context_t a_context;
};

struct vnop_rename_args {
  struct vnodeop_desc* a_desc;
  vnode_t a_fdvp;
  vnode_t a_fvp;
  struct componentname* a_fcnp;
  vnode_t a_tdvp;
  vnode_t a_tvp;  // null when the target does not exist
  struct componentname* a_tcnp;
  int32_t a_flags;
  vfs_context_t a_context;
};

struct vnop_open_args {
  struct vnodeop_desc* a_desc;
  vnode_t a_vp;
  int32_t a_mode;
  vfs_context_t a_context;
};

struct vnop_close_args {
  struct vnodeop_desc* a_desc;
  vnode_t a_vp;
  int32_t a_fflag;
  vfs_context_t a_context;
};

struct vnop_read_args {
  struct vnodeop_desc* a_desc;
  vnode_t a_vp;
  uio_t a_uio;
  int32_t a_ioflag;
  vfs_context_t a_context;
};

struct vnop_write_args {
  struct vnodeop_desc* a_desc;
  vnode_t a_vp;
  uio_t a_uio;
  int32_t a_ioflag;
  vfs_context_t a_context;
};

struct vnop_blockmap_args {
  struct vnodeop_desc* a_desc;
  vnode_t a_vp;
  int64_t a_foffset;
  size_t a_size;
  int64_t* a_bpn;  // may be null
  int64_t* a_run;  // may be null
  void* a_poff;    // may be null
  int32_t a_flags;
  vfs_context_t a_context;
};

struct vnop_ioctl_args {
  struct vnodeop_desc* a_desc;
  vnode_t a_vp;
  unsigned long a_command;
  void* a_data;
  int32_t a_fflag;
  vfs_context_t a_context;
};

struct vnop_fsync_args {
  struct vnodeop_desc* a_desc;
  vnode_t a_vp;
  int32_t a_waitfor;
  vfs_context_t a_context;
};

struct vnop_inactive_args {
  struct vnodeop_desc* a_desc;
  vnode_t a_vp;
  vfs_context_t a_context;
};

struct vnop_reclaim_args {
  struct vnodeop_desc* a_desc;
  vnode_t a_vp;
  vfs_context_t a_context;
};

// The mount program never calls the following; they exist for the core's
// table.
struct vnop_strategy_args {
  struct vnodeop_desc* a_desc;
  void* a_bp;  // the driver's block buffer
};

struct vnop_offtoblk_args {
  struct vnodeop_desc* a_desc;
  vnode_t a_vp;
  int64_t a_offset;
  int64_t* a_lblkno;
};

struct vnop_blktooff_args {
  struct vnodeop_desc* a_desc;
  vnode_t a_vp;
  int64_t a_lblkno;
  int64_t* a_offset;
};

struct vnop_pagein_args {
  struct vnodeop_desc* a_desc;
  vnode_t a_vp;
  upl_t a_pl;
  upl_offset_t a_pl_offset;
  int64_t a_f_offset;
  size_t a_size;
  int32_t a_flags;
  vfs_context_t a_context;
};

struct vnop_pageout_args {
  struct vnodeop_desc* a_desc;
  vnode_t a_vp;
  upl_t a_pl;
  upl_offset_t a_pl_offset;
  int64_t a_f_offset;
  size_t a_size;
  int32_t a_flags;
  vfs_context_t a_context;
};

JEXKERN_BEGIN_DECLS

// Operation descriptors (28).
JEXKERN_EXPORT extern struct vnodeop_desc vnop_setattr_desc;
JEXKERN_EXPORT extern struct vnodeop_desc vnop_getattr_desc;
JEXKERN_EXPORT extern struct vnodeop_desc vnop_mkdir_desc;
JEXKERN_EXPORT extern struct vnodeop_desc vnop_readdir_desc;
JEXKERN_EXPORT extern struct vnodeop_desc vnop_open_desc;
JEXKERN_EXPORT extern struct vnodeop_desc vnop_create_desc;
JEXKERN_EXPORT extern struct vnodeop_desc vnop_close_desc;
JEXKERN_EXPORT extern struct vnodeop_desc vnop_read_desc;
JEXKERN_EXPORT extern struct vnodeop_desc vnop_write_desc;
JEXKERN_EXPORT extern struct vnodeop_desc vnop_lookup_desc;
JEXKERN_EXPORT extern struct vnodeop_desc vnop_rename_desc;
JEXKERN_EXPORT extern struct vnodeop_desc vnop_remove_desc;
JEXKERN_EXPORT extern struct vnodeop_desc vnop_rmdir_desc;
JEXKERN_EXPORT extern struct vnodeop_desc vnop_fsync_desc;
JEXKERN_EXPORT extern struct vnodeop_desc vnop_ioctl_desc;
JEXKERN_EXPORT extern struct vnodeop_desc vnop_blockmap_desc;
JEXKERN_EXPORT extern struct vnodeop_desc vnop_inactive_desc;
JEXKERN_EXPORT extern struct vnodeop_desc vnop_reclaim_desc;
JEXKERN_EXPORT extern struct vnodeop_desc vnop_statfs_desc;
JEXKERN_EXPORT extern struct vnodeop_desc vnop_symlink_desc;
JEXKERN_EXPORT extern struct vnodeop_desc vnop_readlink_desc;
JEXKERN_EXPORT extern struct vnodeop_desc vnop_strategy_desc;
JEXKERN_EXPORT extern struct vnodeop_desc vnop_offtoblk_desc;
JEXKERN_EXPORT extern struct vnodeop_desc vnop_blktooff_desc;
JEXKERN_EXPORT extern struct vnodeop_desc vnop_pageout_desc;
JEXKERN_EXPORT extern struct vnodeop_desc vnop_pagein_desc;
JEXKERN_EXPORT extern struct vnodeop_desc vnop_pathconf_desc;
JEXKERN_EXPORT extern struct vnodeop_desc vnop_default_desc;

// Dispatch slots, filled by init_vnode_ops; a null slot is never called.
JEXKERN_EXPORT extern vnop_fn_t vnop_setattr_slot;
JEXKERN_EXPORT extern vnop_fn_t vnop_getattr_slot;
JEXKERN_EXPORT extern vnop_fn_t vnop_mkdir_slot;
JEXKERN_EXPORT extern vnop_fn_t vnop_readdir_slot;
JEXKERN_EXPORT extern vnop_fn_t vnop_open_slot;
JEXKERN_EXPORT extern vnop_fn_t vnop_create_slot;
JEXKERN_EXPORT extern vnop_fn_t vnop_close_slot;
JEXKERN_EXPORT extern vnop_fn_t vnop_read_slot;
JEXKERN_EXPORT extern vnop_fn_t vnop_write_slot;
JEXKERN_EXPORT extern vnop_fn_t vnop_lookup_slot;
JEXKERN_EXPORT extern vnop_fn_t vnop_rename_slot;
JEXKERN_EXPORT extern vnop_fn_t vnop_remove_slot;
JEXKERN_EXPORT extern vnop_fn_t vnop_rmdir_slot;
JEXKERN_EXPORT extern vnop_fn_t vnop_fsync_slot;
JEXKERN_EXPORT extern vnop_fn_t vnop_ioctl_slot;
JEXKERN_EXPORT extern vnop_fn_t vnop_blockmap_slot;
JEXKERN_EXPORT extern vnop_fn_t vnop_inactive_slot;
JEXKERN_EXPORT extern vnop_fn_t vnop_reclaim_slot;
JEXKERN_EXPORT extern vnop_fn_t vnop_statfs_slot;
JEXKERN_EXPORT extern vnop_fn_t vnop_symlink_slot;
JEXKERN_EXPORT extern vnop_fn_t vnop_readlink_slot;

// Fills every slot from the core's table (first listing of a descriptor
// wins; operations the table lacks stay null). The table is the core's
// `extern "C" struct vnodeopv_desc kvxudfsr_vnodeop_opv_desc`, bound by name
// when the core is linked in; without it every slot stays null.
JEXKERN_EXPORT void init_vnode_ops(void);
// Runs one operation; `label` names it for the log. A null slot is not
// called: "Invalid argument" is logged and 95 returned.
JEXKERN_EXPORT int call_vnode_ops(vnop_fn_t fn, void* args, const char* label);

// The default handler of the core's table: logs "stub", returns 0.
JEXKERN_EXPORT int vn_default_error(void* args);

JEXKERN_END_DECLS
