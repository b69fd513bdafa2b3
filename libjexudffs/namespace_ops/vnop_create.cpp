// Create: a new regular file. In a UDF folder the user agent is told first
// (it writes the data later), then the node is made in the node cache; in
// the "$" folder only the privileged process makes the agent's proxies.
#include <cerrno>

#include "kvxudfsr/process.h"
#include "kvxudfsr/vfsops.h"
#include "kvxudfsr/vnops_a.h"
#include "vnop_attr_internal.h"

using namespace kvxudfsr;
using namespace kvxudfsr::vnops;

namespace {

// Makes a regular file in a folder and hands back its vnode. The entry point clears the result and
// calls create, which checks the mount, the folder and the name, then lets the folder's type
// choose between two makers that run under the creation locks. The request structure carries the
// converted name and the mode to them. Once the name is converted, errors are collected in err
// rather than returned, so that the name is freed at one place. The vnode is fetched by name only
// after the maker has finished and its node is unlocked.
struct CreateRequest {
  struct kvxudfsr_mount* mp;
  Node* dir;
  struct vnode_attr* vap;
  struct vfs_context* ctx;
  char* name;
  size_t length;
  uint32_t mode;
};

// The node of a new file in a UDF folder; the folder is locked.
int create_in_udf_folder(CreateRequest& r, struct componentname* cnp, Node** out) {
  const int pid = caller_pid(r.ctx);
  const bool privileged = kvxudfsr_check_privileged_access(r.mp, pid) != 0;
  int err = check_new_depth(r.dir, r.name, kCreateFile, r.ctx);
  // Privileged callers skip the count check altogether, which is why the argument can be a plain
  // false. The depth check applies to everyone.
  if (!err && !privileged) err = check_new_count(r.dir, r.name, false, kCreateFile, r.ctx);
  if (err) return err;
  kvx_stat_t st = {};
  err = kvxudfsr_vnodeattr2zormstat(r.vap, &st);
  if (err) return err;
  if (kvxudfsr_user_layer_block(nullptr, pid)) return EINVAL;
  // The agent is told only after the depth, count and attribute steps have passed, and before the
  // cache is touched. A refusal here therefore leaves no node behind.
  err = kvxudfsr_zorm_create(r.dir, cnp, &st);
  if (err) {
    KVX_LOG(kErr, kModFs, " ZORM_CRETE is failed err:%d \n", err);
    return err;
  }
  int discarded = 0;
  err = kvxudfsr_cache_create_udf_node(r.dir, r.name, r.length, 0, 0, r.mode, out, 0, &discarded);
  if (err) return err;
  // Success without a node counts as out of memory, because the lines below dereference it.
  if (!*out) return ENOMEM;
  folder_gained_entry(r.dir);
  struct extended_file_entry& e = (*out)->udf_data->efe;
  // The active bits decide, not the values: r.mode is always filled in by the caller, even when no
  // mode was given. Without the bit the permissions set by the node cache stand.
  if (r.vap->va_active & VNODE_ATTR_va_mode) e.perm = kvxudfsr_perm_unix2udf(static_cast<mode_t>(r.mode));
  if (r.vap->va_active & VNODE_ATTR_va_create_time) kvxudfsr_timespec2timestamp(r.mp, &r.vap->va_create_time, &e.ctime);
  return 0;
}

// Makes a proxy node without the depth and count checks, the agent call or the folder stamp of the
// UDF path. The caller has already checked the privilege and the proxy name.
int create_in_shadow(CreateRequest& r, Node** out) {
  int discarded = 0;
  const int err = kvxudfsr_cache_create_dollar_proxy_node(r.dir, r.name, r.length, 0, 0, r.mode, out, &discarded);
  if (err) return err;
  return *out ? 0 : ENOMEM;
}

int create(struct vnop_create_args* ap) {
  // The folder is fetched without its lock (second argument 0), so no exit from this function has
  // to unlock it.
  Node* dir = kvxudfsr_cache_get_node(ap->a_dvp, 0);
  struct kvxudfsr_mount* mp = dir ? dir->kvxudfsrmp : nullptr;
  if (!mp) {
    KVX_LOG(kErr, kModFs, "%s\n", "kvxudfsrmp");
    return EINVAL;
  }
  struct vfs_context* ctx = ap->a_context;
  if (kvxudfsr_mount_is_read_only(mp)) {
    KVX_LOG(kNoti, kModFs, "[vnop_create] read only mount mode\n");
    return EROFS;
  }
  if (kvxudfsr_ext_flags_of(mp) & KVXUDFSR_EXT_NOEDIT) {
    KVX_LOG(kInfo, kModFs, "[vnop_create] not operation for noedit mode\n");
    return EPERM;
  }
  // This may wait, so the folder's status is tested after it; tested earlier, a folder that went
  // inactive during the wait would be missed.
  int err = kvxudfsr_wait_zorm_mounted(mp, nullptr, ctx);
  if (err) return err;
  if (is_inactive(dir)) {
    KVX_LOG(kErr, kModFs, "%s\n", "parent && parent->status != KVXUDFSR_NODE_STATUS_INACTIVE");
    return ENOENT;
  }
  CreateRequest r{mp, dir, ap->a_vap, ctx, nullptr, 0, 0};
  // From here on r.name is owned by this function and must reach the free at the end. The direct
  // returns above are possible because nothing is allocated yet.
  err = kvxudfsr_convert_filename(ap->a_cnp, &r.name, &r.length);
  if (err) return err;
  const int pid = caller_pid(ctx);
  const bool in_root = is_root(mp, dir);
  if (!kvxudfsr_pass_limited_access_mode(mp, pid)) {
    kvxudfsr_vnop_print_errlog(dir, EBUSY, r.name, "The volume is used exclusively. File:", ctx);
    err = EBUSY;
  }
  if (!err) {
    KVX_LOG(kDebg, kModFs, "[vnop_create] [%s] parent:%s parent type:%d\n", r.name, name_of(dir), dir->type);
    if (in_root && is_dollar_name(r.name)) {
      KVX_LOG(kErr, kModFs, "cant make $ or $$ file\n");
      err = EOPNOTSUPP;
    }
  }
  if (!err) err = check_new_name(dir, r.name, r.length, kCreateFile, ctx);
  if (!err) {
    // A missing attribute list is treated as mode 0, and new_file_mode derives the mode from that.
    r.mode = new_file_mode(ap->a_vap ? ap->a_vap->va_mode : 0);
    if (in_root && is_trash_name(r.name)) err = EOPNOTSUPP;
  }
  Node* node = nullptr;
  if (!err) {
    if (dir->type == KVXUDFSR_NODE_TYPE_UDF || dir->type == KVXUDFSR_NODE_TYPE_SHADOW) {
      const bool shadow = dir->type == KVXUDFSR_NODE_TYPE_SHADOW;
      // Both conditions must hold in this folder: a privileged caller with an ordinary name is
      // refused just like an unprivileged caller with a valid proxy name.
      if (shadow && !(kvxudfsr_check_privileged_access(mp, pid) &&
                      kvxudfsr_cache_is_valid_dollar_proxyname(r.name, dir))) {
        KVX_LOG(kErr, kModFs, " [%s] parent:[%s] unsupport type:%d\n", r.name, name_of(dir), dir->type);
        err = EOPNOTSUPP;
      } else {
        err = under_creation_locks(mp, dir, [&] {
          const int made = shadow ? create_in_shadow(r, &node) : create_in_udf_folder(r, ap->a_cnp, &node);
          // The test is on the node and not on the result, so a node handed out by a maker that
          // then failed is unlocked as well.
          if (node) kvxudfsr_cache_unlock_node(node);
          return made;
        });
      }
    } else {
      KVX_LOG(kErr, kModFs, " [%s] parent:[%s] unsupport type:%d\n", r.name, name_of(dir), dir->type);
      err = EOPNOTSUPP;
    }
  }
  if (!err) {
    *ap->a_vpp = new_object_vnode(mp, dir, ap->a_cnp, r.name, r.length, ctx);
    if (!*ap->a_vpp) {
      KVX_LOG(kErr, kModFs, "Can't create vnode \n");
      err = ENOENT;
    }
  }
  kvxudfsr_free_filename(r.name, r.length);
  return err;
}

}  // namespace

extern "C" int kvxudfsr_vnop_create(struct vnop_create_args* ap) {
  kvxudfsr_vnop_trace_enter("vnop_create", ap->a_dvp, ap->a_context);
  // Clearing the result first means that a refusal at any later step leaves the caller with a null
  // vnode.
  if (ap->a_vpp) *ap->a_vpp = nullptr;
  const int err = create(ap);
  if (err)
    WriteLogA(kErr, kModFs, JEXLOG_OPERATOR_EVENT | kMessage, __func__, __LINE__, get_current_thread(),
              "kvxudfsr_vnop_create err=%d\n", err);
  KVX_LOG(kInfo, kModFs, "err=%d", err);
  return err;
}
