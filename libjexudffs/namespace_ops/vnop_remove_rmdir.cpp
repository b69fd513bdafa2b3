// Rmdir: an empty folder deleted from the node cache; its parent is
// rewritten by the next flush.
#include <cerrno>

#include "kvxudfsr/lists.h"
#include "kvxudfsr/oplog.h"
#include "kvxudfsr/vfsops.h"
#include "vnop_attr_internal.h"

using namespace kvxudfsr;
using namespace kvxudfsr::vnops;

namespace {

// Removes an empty folder: the entry point locks the parent and then the folder, makes its checks,
// and calls the routine here, which inactivates the node and, for a UDF folder, stamps the parent,
// marks it dirty and drops the folder from both unique-id indexes. Inactivation comes first, and a
// failure there leaves the parent's indexes untouched. Past the parent lookup, all outcomes meet
// at one exit that purges the name cache, unlocks child before parent and writes the operation
// log.
int remove_folder(Node* dir, Node* n, struct vfs_context* ctx) {
  struct kvxudfsr_mount* mp = n->kvxudfsrmp;
  int err = kvxudfsr_cache_inactivate_node(n, 1);
  // For a folder that is not UDF the work ends with the inactivation; the index, volume time and
  // session steps below concern UDF folders.
  if (err || !is_udf(n)) return err;
  stamp_folder(dir);
  err = kvxudfsr_cache_set_parent_dirty(n);
  if (err) return err;
  if (n->uid_list_link.tqe_prev) kvxudfsr_remove_list_by_unique_id(dir, n);
  // The delete goes by key, so it runs only if this node, and not another child with the same id,
  // is the one in the tree.
  if (kvxudfsr_avl_search(dir->avl_root, n->unique_id, 0, nullptr) == n)
    dir->avl_root = kvxudfsr_avl_delete(dir, dir->avl_root, n->unique_id);
  kvxudfsr_update_vol_last_modification_time(mp);
  dir->dir_change_kind = 2;
  err = kvxudfsr_update_session(mp, ctx, kSessionOpen);
  if (err) return err;
  kvxudfsr_update_vol_last_partial_flush_time(mp);
  return 0;
}

}  // namespace

extern "C" int kvxudfsr_vnop_rmdir(struct vnop_rmdir_args* ap) {
  kvxudfsr_vnop_trace_enter("vnop_rmdir", ap->a_vp, ap->a_context);
  vnode_t vp = ap->a_vp;
  struct vfs_context* ctx = ap->a_context;
  if (!vp) {
    KVX_LOG(kErr, kModFs, "%s\n", "vp");
    return EINVAL;
  }
  if (!vnode_isdir(vp)) {
    KVX_LOG(kErr, kModFs, "%s\n", "vnode_isdir( vp )");
    return ENOTDIR;
  }
  Node* dir = kvxudfsr_cache_get_node(ap->a_dvp, 1);
  if (!dir) {
    KVX_LOG(kErr, kModFs, "%s\n", "parent");
    return ENOENT;
  }
  struct kvxudfsr_mount* mp = dir->kvxudfsrmp;
  Node* n = nullptr;
  bool log_it = false;
  int err = 0;
  // The parent is locked by now, so this chain sets err and falls through to the unlocks instead
  // of returning.
  if (is_inactive(dir)) {
    KVX_LOG(kErr, kModFs, "%s\n", "parent && parent->status != KVXUDFSR_NODE_STATUS_INACTIVE");
    err = ENOENT;
  } else if (!mp) {
    KVX_LOG(kErr, kModFs, "%s\n", "kvxudfsrmp");
    err = EINVAL;
  } else if (kvxudfsr_mount_is_read_only(mp)) {
    KVX_LOG(kNoti, kModFs, "[vnop_rmdir] read only mount mode\n");
    err = EROFS;
  } else if (kvxudfsr_ext_flags_of(mp) & KVXUDFSR_EXT_NOEDIT) {
    KVX_LOG(kInfo, kModFs, "[vnop_rmdir] not operation for noedit mode\n");
    err = EPERM;
  } else {
    n = kvxudfsr_cache_get_node(vp, 1);
    if (!n || is_inactive(n)) {
      KVX_LOG(kErr, kModFs, "%s\n", "kvxudfsrcnp && kvxudfsrcnp->status != KVXUDFSR_NODE_STATUS_INACTIVE");
      err = ENOENT;
    } else if (!kvxudfsr_pass_limited_access_mode(mp, caller_pid(ctx))) {
      KVX_LOG(kInfo, kModFs, "[vnop_rmdir] not operation for limited access mode\n");
      kvxudfsr_vnop_print_errlog(dir, EBUSY, n->vfs_name, "The volume is used exclusively. File:", ctx);
      err = EBUSY;
    } else {
      KVX_LOG(kDebg, kModFs, "[vnop_rmdir] [%s] type:%d\n", name_of(n), n->type);
      // The name is refused directly under the root only; a folder of the same name deeper down
      // passes on to the empty check.
      if (is_root(mp, dir) && is_dollar_name(n->vfs_name)) {
        KVX_LOG(kErr, kModFs, "cant rmdir $ or $$\n");
        err = EOPNOTSUPP;
        // Set here too, so that this refusal is recorded as a failed delete. The non-empty refusal
        // below reports through the error log instead and leaves log_it false.
        log_it = is_udf(n);
      } else if (!kvxudfsr_cache_is_dir_empty(n)) {
        kvxudfsr_vnop_print_errlog(dir, ENOTEMPTY, n->vfs_name,
                                   "Deleting the folder failed because the folder contains file/folder(s). File:", ctx);
        err = ENOTEMPTY;
      } else {
        log_it = is_udf(n);
        err = remove_folder(dir, n, ctx);
        if (err) KVX_LOG(kErr, kModFs, "err=%d\n", err);
      }
    }
  }
  if (err) toggle(dir);
  // Done after a failure as well; a purged name is simply looked up again.
  cache_purge(vp);
  if (n) kvxudfsr_cache_unlock_node(n);
  kvxudfsr_cache_unlock_node(dir);
  if (log_it) kvxudfsr_log_delete(mp, n, err == 0 ? 0 : static_cast<int>(KVXUDFSR_OPLOG_ERR_RMDIR), ctx, 0);
  KVX_LOG(kInfo, kModFs, "err=%d", err);
  return err;
}
