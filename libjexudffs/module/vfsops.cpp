// Module start and stop and the two operation tables. The mount program
// calls start once before any mount, drives the volume only through the
// tables, and calls stop once at the end.
#include "kvxudfsr/vfsops.h"

#include "kvxudfsr/byteorder.h"
#include "kvxudfsr/thread_call.h"
#include "kvxudfsr/trace.h"
#include "log.h"
#include "module_services.h"

using namespace kvxudfsr;

extern "C" {

// Handed to the OSMalloc and OSFree calls of the thread calls and the name copies, so it must
// exist before either is used and stay until what they allocated is freed.
OSMallocTag g_kvxudfsr_malloc_tag = nullptr;
lck_grp_attr_t* g_kvxudfsr_lock_grp_attr = nullptr;
lck_grp_t* g_kvxudfsr_lock_grp = nullptr;
vfstable_t kvxudfsr_fs_handle = nullptr;
// Becomes 1 only after vfs_fsadd succeeded. Stop reads it to decide whether there is an entry to
// remove.
int32_t g_kvxudfsr_fs_registered = 0;
uint32_t g_kvxudfsr_max_write_meta_retry = 9;

// The slots are filled by position, so a handler moved by one line would be called for another
// operation. An unsupported operation keeps its place as a null pointer.
struct vfsops kvxudfsr_vfsops = {
    kvxudfsr_vfsop_mount,
    kvxudfsr_vfsop_start,
    kvxudfsr_vfsop_unmount,
    kvxudfsr_vfsop_root,
    nullptr,  // quota control
    kvxudfsr_vfsop_getattr,
    kvxudfsr_vfsop_sync,
    nullptr,  // vget
    nullptr,  // file handle to vnode
    nullptr,  // vnode to file handle
    nullptr,  // init
    nullptr,  // sysctl
    kvxudfsr_vfsop_setattr,
    {},  // ioctl, snapshot-directory vget, five reserved
};

// Filled by a host that builds vectors; this host never does.
int (**kvxudfsr_vnodeop_p)(void*) = nullptr;

}  // extern "C"

namespace {

// The cast drops the argument type, so the compiler no longer notices a handler paired with the
// wrong descriptor. Each pair below has to match by hand.
template <typename Args>
vnodeopv_entry_desc entry(vnodeop_desc& desc, int (*handler)(Args*)) {
  return {&desc, reinterpret_cast<int (*)(void*)>(handler)};
}

// No count goes with this table, so the null pair at the end marks where it stops and new entries
// belong before it. The default entry stands for operations that have no line of their own.
vnodeopv_entry_desc kEntries[] = {
    {&vnop_default_desc, vn_default_error},
    entry(vnop_blktooff_desc, kvxudfsr_vnop_blktooff),
    entry(vnop_blockmap_desc, kvxudfsr_vnop_blockmap),
    entry(vnop_close_desc, kvxudfsr_vnop_close),
    entry(vnop_create_desc, kvxudfsr_vnop_create),
    entry(vnop_fsync_desc, kvxudfsr_vnop_fsync),
    entry(vnop_getattr_desc, kvxudfsr_vnop_getattr),
    entry(vnop_inactive_desc, kvxudfsr_vnop_inactive),
    entry(vnop_ioctl_desc, kvxudfsr_vnop_ioctl),
    entry(vnop_lookup_desc, kvxudfsr_vnop_lookup),
    entry(vnop_mkdir_desc, kvxudfsr_vnop_mkdir),
    entry(vnop_offtoblk_desc, kvxudfsr_vnop_offtoblk),
    entry(vnop_open_desc, kvxudfsr_vnop_open),
    entry(vnop_pagein_desc, kvxudfsr_vnop_pagein),
    entry(vnop_pageout_desc, kvxudfsr_vnop_pageout),
    entry(vnop_pathconf_desc, kvxudfsr_vnop_pathconf),
    entry(vnop_read_desc, kvxudfsr_vnop_read),
    entry(vnop_readdir_desc, kvxudfsr_vnop_readdir),
    entry(vnop_readlink_desc, kvxudfsr_vnop_readlink),
    entry(vnop_reclaim_desc, kvxudfsr_vnop_reclaim),
    entry(vnop_remove_desc, kvxudfsr_vnop_remove),
    entry(vnop_rename_desc, kvxudfsr_vnop_rename),
    entry(vnop_rmdir_desc, kvxudfsr_vnop_rmdir),
    entry(vnop_setattr_desc, kvxudfsr_vnop_setattr),
    entry(vnop_statfs_desc, kvxudfsr_vnop_statfs),
    entry(vnop_strategy_desc, kvxudfsr_vnop_strategy),
    entry(vnop_symlink_desc, kvxudfsr_vnop_symlink),
    entry(vnop_write_desc, kvxudfsr_vnop_write),
    {nullptr, nullptr},
};

// The closing null is not counted: kvxudfsr_fsentry gives the number of descriptors as 1. A second
// descriptor would need that number raised too.
struct vnodeopv_desc* kOpvDescs[] = {&kvxudfsr_vnodeop_opv_desc, nullptr};

int kvxudfsr_init_malloc_tags() {
  KVX_ENTER();
  g_kvxudfsr_malloc_tag = OSMalloc_Tagalloc(KVXUDFSR_MALLOC_TAG_NAME, 0);
  if (g_kvxudfsr_malloc_tag == nullptr) {
    KVX_LOG(kErr, kModFs, "Fail to alloc OSMalloc tag\n");
    return KVXUDFSR_MODULE_FAILURE;
  }
  return 0;
}

// Clearing the pointer makes a repeated call do nothing, and a call without a tag is accepted as
// well.
void kvxudfsr_term_malloc_tags() {
  KVX_ENTER();
  if (g_kvxudfsr_malloc_tag != nullptr) {
    KVX_LOG(kInfo, kModFs, "Release OSMalloc tag\n");
    OSMalloc_Tagfree(g_kvxudfsr_malloc_tag);
  }
  g_kvxudfsr_malloc_tag = nullptr;
}

// Only a missing group counts as failure. The attribute is then released here and both pointers
// end up null, so the caller has just the malloc tag left to undo.
int kvxudfsr_init_lock_grps() {
  KVX_ENTER();
  g_kvxudfsr_lock_grp_attr = lck_grp_attr_alloc_init();
  g_kvxudfsr_lock_grp = lck_grp_alloc_init(KVXUDFSR_LOCK_GRP_NAME, g_kvxudfsr_lock_grp_attr);
  if (g_kvxudfsr_lock_grp == nullptr) {
    if (g_kvxudfsr_lock_grp_attr != nullptr) lck_grp_attr_free(g_kvxudfsr_lock_grp_attr);
    g_kvxudfsr_lock_grp_attr = nullptr;
    return KVXUDFSR_MODULE_FAILURE;
  }
  return 0;
}

void kvxudfsr_term_lock_grps() {
  KVX_ENTER();
  // An attribute without a group cannot remain after kvxudfsr_init_lock_grps, so testing the group
  // first is enough. The group goes before the attribute it was made with.
  if (g_kvxudfsr_lock_grp != nullptr) {
    lck_grp_free(g_kvxudfsr_lock_grp);
    if (g_kvxudfsr_lock_grp_attr != nullptr) lck_grp_attr_free(g_kvxudfsr_lock_grp_attr);
  }
  g_kvxudfsr_lock_grp = nullptr;
  g_kvxudfsr_lock_grp_attr = nullptr;
}

}  // namespace

extern "C" {

// Joins the vector pointer to the entry table. kOpvDescs above already takes this address through
// the header's declaration.
struct vnodeopv_desc kvxudfsr_vnodeop_opv_desc = {&kvxudfsr_vnodeop_p, kEntries};

struct vfs_fsentry kvxudfsr_fsentry = {
    &kvxudfsr_vfsops, 1, kOpvDescs, 0, KVXUDFSR_FS_TYPE_NAME, KVXUDFSR_FSENTRY_FLAGS, {nullptr, nullptr},
};

// Brings the services up in stages and registers the file system last. Failure of either of the
// first two stages returns directly; later ones go through the shared teardown at the end.
int com_qorv_filesystems_kvxudfsr_start(void*, void*) {
  KVX_ENTER();
  if (kvxudfsr_init_malloc_tags() != 0) return KVXUDFSR_MODULE_FAILURE;
  if (kvxudfsr_init_lock_grps() != 0) {
    kvxudfsr_term_malloc_tags();
    return KVXUDFSR_MODULE_FAILURE;
  }
  kvxudfsr_logger_init();
  // Raises the trace levels from their static -1. The warning kind becomes 1, so a check at level
  // 1 passes from here on (1 >= 1) while one at level 2 does not.
  kvxudfsr_trace_init();
  kvxudfsr_debug_malloc_init();

  // The following steps are nested so that the first failure leaves its code in err, skips the
  // rest and reaches the teardown.
  int err = kvxudfsr_zormdev_init();
  if (err != 0) {
    KVX_LOG(kErr, kModJexc, "err=%d\n", err);
  } else {
    err = kvxudfsr_metacache_init();
    if (err != 0) {
      KVX_LOG(kErr, kModJexc, "err=%d\n", err);
    } else {
      // Registration makes the operation tables reachable, so whatever their handlers rely on has
      // to be up before this call.
      err = vfs_fsadd(&kvxudfsr_fsentry, &kvxudfsr_fs_handle);
      if (err == 0) {
        g_kvxudfsr_fs_registered = 1;
        return KVXUDFSR_MODULE_SUCCESS;
      }
    }
  }
  KVX_LOG(kErr, kModFs, "vfs_fsadd is failed.(%d)\n", err);
  // Reached from three different failures, so these calls must cope with a service whose init
  // failed or never ran. The malloc tag goes last because it was created first.
  kvxudfsr_zormdev_term();
  kvxudfsr_metacache_term();
  kvxudfsr_debug_malloc_term();
  kvxudfsr_logger_term();
  kvxudfsr_trace_term();
  kvxudfsr_term_lock_grps();
  kvxudfsr_term_malloc_tags();
  return KVXUDFSR_MODULE_FAILURE;
}

int com_qorv_filesystems_kvxudfsr_stop(void*, void*) {
  KVX_ENTER();
  // A refused removal returns before anything is torn down and leaves the flag at 1, so the
  // services stay usable and stop can be called again.
  if (g_kvxudfsr_fs_registered == 1) {
    const int err = vfs_fsremove(kvxudfsr_fs_handle);
    if (err != 0) {
      KVX_LOG(kErr, kModFs, "vfs_fsremove is failed.(%d)\n", err);
      return KVXUDFSR_MODULE_FAILURE;
    }
  }
  kvxudfsr_kill_sysdetect();
  kvxudfsr_zormdev_term();
  kvxudfsr_debug_malloc_term();
  kvxudfsr_logger_term();
  kvxudfsr_trace_term();
  kvxudfsr_term_malloc_tags();
  kvxudfsr_term_lock_grps();
  // Back to the state before start, so another stop would not try to remove the same entry twice.
  g_kvxudfsr_fs_registered = 0;
  kvxudfsr_fs_handle = nullptr;
  return KVXUDFSR_MODULE_SUCCESS;
}

}  // extern "C"
