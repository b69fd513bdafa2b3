// Operation descriptors, the dispatch slots filled from the core's table, and
// the two calls into the core that the emulation itself makes.
#include "jexkern/kern_vnops.h"

#include "klog.h"

using namespace jexkern;

extern "C" {

// The core's table, bound by name when the core is linked in.
extern struct vnodeopv_desc kvxudfsr_vnodeop_opv_desc __attribute__((weak));

// Only the address of a descriptor counts: init_vnode_ops matches it against opve_op in the core's
// table. Strategy, offtoblk, blktooff, pageout, pagein, pathconf and default have a descriptor but
// no slot, so table entries for them are not picked up here.
struct vnodeop_desc vnop_setattr_desc, vnop_getattr_desc, vnop_mkdir_desc, vnop_readdir_desc,
    vnop_open_desc, vnop_create_desc, vnop_close_desc, vnop_read_desc, vnop_write_desc,
    vnop_lookup_desc, vnop_rename_desc, vnop_remove_desc, vnop_rmdir_desc, vnop_fsync_desc,
    vnop_ioctl_desc, vnop_blockmap_desc, vnop_inactive_desc, vnop_reclaim_desc, vnop_statfs_desc,
    vnop_symlink_desc, vnop_readlink_desc, vnop_strategy_desc, vnop_offtoblk_desc,
    vnop_blktooff_desc, vnop_pageout_desc, vnop_pagein_desc, vnop_pathconf_desc,
    vnop_default_desc;

// Null at load, and still null after init_vnode_ops for an operation the table does not offer.
// call_vnode_ops turns such a slot into error 95, so go through it.
vnop_fn_t vnop_setattr_slot, vnop_getattr_slot, vnop_mkdir_slot, vnop_readdir_slot,
    vnop_open_slot, vnop_create_slot, vnop_close_slot, vnop_read_slot, vnop_write_slot,
    vnop_lookup_slot, vnop_rename_slot, vnop_remove_slot, vnop_rmdir_slot, vnop_fsync_slot,
    vnop_ioctl_slot, vnop_blockmap_slot, vnop_inactive_slot, vnop_reclaim_slot,
    vnop_statfs_slot, vnop_symlink_slot, vnop_readlink_slot;

}  // extern "C"

static_assert(sizeof(struct vnodeop_desc) == 1);

namespace {

// Ties the key searched for in the table to the slot that receives the function found. A new
// callable operation needs a row in kVector, or its slot stays null.
struct SlotEntry {
  struct vnodeop_desc* desc;
  vnop_fn_t* slot;
};

// The operations the mount program calls, in its own order.
const SlotEntry kVector[] = {
    {&vnop_setattr_desc, &vnop_setattr_slot},   {&vnop_getattr_desc, &vnop_getattr_slot},
    {&vnop_mkdir_desc, &vnop_mkdir_slot},       {&vnop_readdir_desc, &vnop_readdir_slot},
    {&vnop_open_desc, &vnop_open_slot},         {&vnop_create_desc, &vnop_create_slot},
    {&vnop_close_desc, &vnop_close_slot},       {&vnop_read_desc, &vnop_read_slot},
    {&vnop_write_desc, &vnop_write_slot},       {&vnop_lookup_desc, &vnop_lookup_slot},
    {&vnop_rename_desc, &vnop_rename_slot},     {&vnop_remove_desc, &vnop_remove_slot},
    {&vnop_rmdir_desc, &vnop_rmdir_slot},       {&vnop_fsync_desc, &vnop_fsync_slot},
    {&vnop_ioctl_desc, &vnop_ioctl_slot},       {&vnop_blockmap_desc, &vnop_blockmap_slot},
    {&vnop_inactive_desc, &vnop_inactive_slot}, {&vnop_reclaim_desc, &vnop_reclaim_slot},
    {&vnop_statfs_desc, &vnop_statfs_slot},     {&vnop_symlink_desc, &vnop_symlink_slot},
    {&vnop_readlink_desc, &vnop_readlink_slot},
};

}  // namespace

extern "C" {

// Looks up each kVector row by a linear scan of the table, which ends at the first entry with a
// null opve_op. Slots are written without a lock, so finish this before other threads dispatch.
void init_vnode_ops(void) {
  // The symbol is weak: with no core linked in, its address is null, hence the test on the next
  // line.
  const struct vnodeopv_desc* table = &kvxudfsr_vnodeop_opv_desc;
  const struct vnodeopv_entry_desc* ops = table != nullptr ? table->opv_desc_ops : nullptr;
  if (ops == nullptr) KLOG(kErr, "no vnode operation table");
  for (const SlotEntry& v : kVector) {
    *v.slot = nullptr;
    // The slot was cleared first, so a run without a table leaves no old pointer behind.
    if (ops == nullptr) continue;
    for (const struct vnodeopv_entry_desc* e = ops; e->opve_op != nullptr; ++e) {
      if (e->opve_op == v.desc) {
        // The first match decides, even when its function is null; a later entry with the same
        // descriptor is not consulted.
        if (e->opve_impl != nullptr) *v.slot = e->opve_impl;
        break;
      }
    }
  }
}

// Passes the operation's own result through unchanged. A null function gives 95 (EOPNOTSUPP) and
// null arguments give 22 (EINVAL); if both are null, 95 wins. The label serves only the log.
int call_vnode_ops(vnop_fn_t fn, void* args, const char* label) {
  if (fn == nullptr || args == nullptr) {
    KLOG(kErr, "Invalid argument (%s)", label != nullptr ? label : "");
    return fn == nullptr ? 95 : 22;
  }
  return fn(args);
}

errno_t vnode_blockmap(vnode_t vp, int64_t foffset, size_t size, int flags,
                       struct blockmap_result* result, vfs_context_t ctx) {
  if (vp == nullptr || result == nullptr) {
    KLOG_INVALID();
    return 22;
  }
  struct vnop_blockmap_args a = {};
  a.a_vp = vp;
  a.a_foffset = foffset;
  a.a_size = size;
  // The operation writes straight into the caller's result through these two pointers, so nothing
  // is copied back after the call.
  a.a_bpn = &result->bpn;
  a.a_run = &result->run;
  a.a_poff = nullptr;
  a.a_flags = flags;
  a.a_context = ctx;
  return call_vnode_ops(vnop_blockmap_slot, &a, "blkmap");
}

// Unlike vnode_blockmap, this also refuses a null context.
errno_t VNOP_FSYNC(vnode_t vp, int waitfor, vfs_context_t ctx) {
  if (vp == nullptr || ctx == nullptr) {
    KLOG_INVALID();
    return 22;
  }
  struct vnop_fsync_args a = {};
  a.a_vp = vp;
  a.a_waitfor = waitfor;
  a.a_context = ctx;
  return call_vnode_ops(vnop_fsync_slot, &a, "fsync");
}

}  // extern "C"
