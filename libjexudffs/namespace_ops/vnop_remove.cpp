// Remove: a file deleted from the node cache (inactivated, out of its
// folder's unique-id index, its extents released) and through the user
// agent for the files it serves. The folder is rewritten by the next flush.
#include <cerrno>
#include <cstdlib>

#include "kvxudfsr/drive_services.h"
#include "kvxudfsr/lists.h"
#include "kvxudfsr/oplog.h"
#include "kvxudfsr/process.h"
#include "kvxudfsr/vfsops.h"
#include "vnop_attr_internal.h"
#include "vnop_b_internal.h"

using namespace kvxudfsr;
using namespace kvxudfsr::vnops;

namespace {

// Deletes one file: the entry point at the end locks the parent folder and the file, refuses the
// request on a read-only, no-edit or exclusively used volume, and hands the node to a routine
// chosen by its type. UDF and proxy nodes are taken apart in the node cache, while master and
// virtual nodes are first removed through the agent and leave the cache once it has agreed. The
// routines run with both nodes locked and return 0 or an errno value. Unlocking, the flush request
// and the operation log stay with the entry point.
constexpr uint32_t kNoStreamDir = 0xFFFFFFFFu;

// Clears the unique-id list, where a non-null tqe_prev marks membership, and then the AVL tree.
// The tree deletes by key, so the search must first show that this very node holds the key; when
// two children share an id, the delete would otherwise take out the other one.
int unindex(Node* dir, Node* n) {
  if (n->uid_list_link.tqe_prev) {
    const int err = kvxudfsr_remove_list_by_unique_id(dir, n);
    if (err) return err;
  }
  if (kvxudfsr_avl_search(dir->avl_root, n->unique_id, 0, nullptr) == n)
    dir->avl_root = kvxudfsr_avl_delete(dir, dir->avl_root, n->unique_id);
  return 0;
}

// A parity node gives up its place in its owner's entry.
void detach_parity_from_owner(Node* n) {
  Node* owner = n->parity_owner;
  // Marked through the owner, because the owner's entry is what changes below.
  kvxudfsr_cache_set_parent_dirty(owner);
  kvxudfsr_cache_inactivate_node(n, 0);
  if (owner->udf_data) {
    struct extended_file_entry& e = owner->udf_data->efe;
    e.stream_directory_icb.len = 0;
    e.stream_directory_icb.loc = {};
    // With the stream directory gone the object consists of its main data alone: an entry with
    // inf_len 1000 and object_size 1200 goes back to 1000.
    e.object_size = e.inf_len;
    e.link_cnt = 1;
  }
  owner->stream_dir_loc = kNoStreamDir;
}

// UDF and proxy files (parity nodes included).
int remove_udf(Node* dir, Node* n, vnode_t vp, struct vfs_context* ctx) {
  struct kvxudfsr_mount* mp = n->kvxudfsrmp;
  const bool dollar = kvxudfsr_cache_is_dollar_proxyfile(n) != 0;
  int err = 0;
  if (n->parity_owner) {
    detach_parity_from_owner(n);
  } else {
    kvxudfsr_cache_set_parent_dirty(n);
    if (dollar) {
      kvxudfsr_cache_inactivate_node(n, 0);
    } else {
      kvxudfsr_cache_inactivate_node(n, 1);
      if (is_udf(n)) {
        err = unindex(dir, n);
        if (err) return err;
      }
    }
  }
  Node* parity = n->parity_node;
  if (parity) kvxudfsr_cache_inactivate_node(parity, 0);
  if (n->parity_owner) {
    // Without this the owner would keep pointing at the removed node, and a later removal of the
    // owner would inactivate and truncate it a second time.
    n->parity_owner->parity_node = nullptr;
  }
  if (is_udf(n)) kvxudfsr_cache_set_file_size(n, 0);
  if (parity) {
    // The caller locked the folder and the file but not the parity node, so it is locked here
    // before its size changes and stays locked until the cleanup is over.
    kvxudfsr_cache_lock_node(parity, KVXUDFSR_NO_TIME_LIMIT);
    kvxudfsr_cache_set_file_size(parity, 0);
  }
  // The same id serves the recovery record and the agent's cache further down; a node without
  // udf_data uses 0.
  const uint64_t unique_id = n->udf_data ? n->udf_data->efe.unique_id : 0;
  if (!dollar) {
    kvxudfsr_kvxfsctrl_clear_recovery_required_file(mp, &unique_id, ctx);
    stamp_folder(dir);
    kvxudfsr_update_vol_last_modification_time(mp);
  }
  dir->dir_change_kind = 2;
  kvxudfsr::vnop::drop_write_open_entry(mp, n);
  // A failure here does not stop the steps that follow. The node is already out of the cache, so
  // the purge and the parity unlock must still run, and the error is returned at the end.
  err = kvxudfsr_update_session(mp, ctx, kSessionOpen);
  kvxudfsr_update_vol_last_partial_flush_time(mp);
  if (vp) cache_purge(vp);
  if (parity) kvxudfsr_cache_unlock_node(parity);
  if (is_udf(n) && !dollar) {
    int cache_err = 0;
    kvxudfsr_zorm_cache_delete(dir, n, unique_id, &cache_err);
  }
  return err;
}

// A master node: a file opened through the user agent. One that another
// process writes through the agent stays.
int remove_master(Node* dir, Node* n, struct vfs_context* ctx) {
  if (n->write_open && n->zorm_data) return EPERM;
  if (kvxudfsr_user_layer_block(nullptr, caller_pid(ctx))) return EINVAL;
  // The agent goes first: if it refuses, nothing in the node cache has changed yet.
  int err = kvxudfsr_zorm_remove(dir, n);
  if (err) return err;
  kvxudfsr_cache_inactivate_node(n, 0);
  kvxudfsr_cache_set_file_size(n, 0);
  if (n->uid_list_link.tqe_prev) {
    err = kvxudfsr_remove_list_by_unique_id(dir, n);
    // Logged but not returned, since the agent has already deleted the file and the removal has to
    // be completed.
    if (err) KVX_LOG(kErr, kModFs, "failed remove Unique ID list err=%d\n", err);
  }
  if (kvxudfsr_avl_search(dir->avl_root, n->unique_id, 0, nullptr) == n)
    dir->avl_root = kvxudfsr_avl_delete(dir, dir->avl_root, n->unique_id);
  else
    KVX_LOG(kErr, kModFs, "failed AVL list unique id=%lld\n", static_cast<long long>(n->unique_id));
  const uint64_t unique_id = n->udf_data ? n->udf_data->efe.unique_id : 0;
  kvxudfsr_kvxfsctrl_clear_recovery_required_file(n->kvxudfsrmp, &unique_id, ctx);
  return 0;
}

// Keeps the order of remove_master, agent before cache, but needs zorm_data to ask the agent at
// all and has no unique-id list, size or recovery step.
int remove_virtual(Node* dir, Node* n) {
  if (!n->zorm_data) {
    KVX_LOG(kErr, kModFs, "[vnop_remove] no zorm_data\n");
    return EPERM;
  }
  const int err = kvxudfsr_zorm_remove(dir, n);
  if (err) return err;
  kvxudfsr_cache_inactivate_node(n, 0);
  if (kvxudfsr_avl_search(dir->avl_root, n->unique_id, 0, nullptr) == n)
    dir->avl_root = kvxudfsr_avl_delete(dir, dir->avl_root, n->unique_id);
  return 0;
}

}  // namespace

extern "C" int kvxudfsr_vnop_remove(struct vnop_remove_args* ap) {
  kvxudfsr_vnop_trace_enter("vnop_remove", ap->a_vp, ap->a_context);
  vnode_t vp = ap->a_vp;
  struct vfs_context* ctx = ap->a_context;
  if (!vp) {
    KVX_LOG(kErr, kModFs, "%s\n", "vp");
    return EINVAL;
  }
  if (vnode_isdir(vp)) {
    KVX_LOG(kErr, kModFs, "%s\n", "!vnode_isdir( vp )");
    return EISDIR;
  }
  // The parent is looked up from the file as well as from a_dvp. It is held locked until the
  // common exit, so from here on failures are collected in err instead of returned directly.
  Node* dir = kvxudfsr_cache_get_real_parent(ap->a_dvp, vp);
  if (!dir) {
    KVX_LOG(kErr, kModFs, "%s\n", "parent");
    return ENOENT;
  }
  struct kvxudfsr_mount* mp = dir->kvxudfsrmp;
  Node* n = nullptr;
  bool log_it = false;
  int err = 0;
  if (!mp) {
    KVX_LOG(kErr, kModFs, "%s\n", "kvxudfsrmp");
    err = EINVAL;
  } else if (kvxudfsr_mount_is_read_only(mp)) {
    KVX_LOG(kNoti, kModFs, "[vnop_remove] read only mount mode\n");
    err = EROFS;
  } else if (kvxudfsr_ext_flags_of(mp) & KVXUDFSR_EXT_NOEDIT) {
    KVX_LOG(kInfo, kModFs, "[vnop_remove] not operation for noedit mode\n");
    err = EPERM;
  } else {
    err = kvxudfsr_wait_zorm_mounted(mp, dir, ctx);
  }
  if (!err) {
    n = kvxudfsr_cache_get_node(vp, 1);
    if (!n || is_inactive(n)) {
      KVX_LOG(kErr, kModFs, "%s\n", "kvxudfsrcnp && kvxudfsrcnp->status != KVXUDFSR_NODE_STATUS_INACTIVE");
      err = ENOENT;
    } else if (!kvxudfsr_pass_limited_access_mode(mp, caller_pid(ctx))) {
      KVX_LOG(kInfo, kModFs, "[vnop_remove] not operation for limited access mode\n");
      kvxudfsr_vnop_print_errlog(dir, EBUSY, n->vfs_name, "The volume is used exclusively. File:", ctx);
      err = EBUSY;
    } else {
      // Set once the checks have passed, so the refusals above do not reach the operation log.
      log_it = is_udf(n);
    }
  }
  bool had_data = false;
  if (!err) {
    KVX_LOG(kDebg, kModFs, "[vnop_remove] [%s] type:%d\n", name_of(n), n->type);
    // Read now, because the removal sets the size to 0 and the flush decision below needs the old
    // value.
    had_data = kvxudfsr_cache_get_file_size(n) != 0;
    // An open file is refused when the caller sets this bit. Rename passes flags 0 and so can
    // replace a target that is in use.
    if ((ap->a_flags & 0x1) && vnode_isinuse(vp, 0)) {
      KVX_LOG(kErr, kModFs, "%s\n", "!( flags & VNODE_REMOVE_NODELETEBUSY ) || !vnode_isinuse( vp, 0 )");
      err = EBUSY;
    } else {
      switch (n->type) {
        case KVXUDFSR_NODE_TYPE_UDF:
        case KVXUDFSR_NODE_TYPE_PROXY:
          err = remove_udf(dir, n, vp, ctx);
          break;
        case KVXUDFSR_NODE_TYPE_MASTER:
          err = remove_master(dir, n, ctx);
          break;
        case KVXUDFSR_NODE_TYPE_VIRTUAL:
          err = remove_virtual(dir, n);
          break;
        default:
          break;
      }
      if (err) KVX_LOG(kErr, kModFs, "err=%d\n", err);
    }
  }
  if (err) toggle(dir);
  if (n) kvxudfsr_cache_unlock_node(n);
  kvxudfsr_cache_unlock_node(dir);
  // A flush is requested when the delete released data; removing an empty file leaves it to the
  // normal schedule.
  if (!err && had_data) {
    KVX_LOG(kInfo, kModFs, "##### kvxudfsr_vnop_remove force_sync true\n");
    mp->flush_requested = 1;
  }
  if (log_it) kvxudfsr_log_delete(mp, n, err == 0 ? 0 : static_cast<int>(KVXUDFSR_OPLOG_ERR_DELETE), ctx, 1);
  KVX_LOG(kInfo, kModFs, "err=%d", err);
  return err;
}
