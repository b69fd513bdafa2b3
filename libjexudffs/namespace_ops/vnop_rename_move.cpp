// Move of a node, given by the node, into a folder given by its path (the
// move control of the privileged mode). Like rename, every refusal is found
// before anything changes and the node cache changes last.
#include <cerrno>
#include <cstring>
#include <string>

#include "kvxudfsr/vfsops.h"
#include "kvxudfsr/vnops_a.h"
#include "node_rename.h"
#include "vnop_attr_internal.h"

using namespace kvxudfsr;
using namespace kvxudfsr::vnops;

namespace {

// Moves a locked node into the folder named by a path. Since the request carries no vnodes, the
// code first binds them for the node, its parent, the target folder and a node to be replaced, and
// builds the component names that the shared remove and rmdir operations expect. The work then
// follows the rename: look up, prepare, open the session, remove the target, commit, update the
// name cache and stamp the folders. Locks and the converted name are held by small guard objects,
// so an early return releases what has been taken.
constexpr size_t kPathMax = 12483;

// The walk starts at n itself, so a node counts as below itself; that is how a move of a folder
// into itself is caught along with one into its subtree.
bool below(const Node* n, const Node* ancestor) {
  for (const Node* p = n; p; p = p->parent)
    if (p == ancestor) return true;
  return false;
}

// A node's vnode, bound when it has none yet.
vnode_t vnode_of(struct kvxudfsr_mount* mp, Node* n, struct vfs_context* ctx) {
  // An existing vnode is returned only if the check accepts it; otherwise the result is null, as
  // when binding fails.
  if (n->vp) return kvxudfsr_cache_check_vnode(n, 0, nullptr) == 0 ? n->vp : nullptr;
  if (n == mp->root_node) {
    vnode_t vp = kvxudfsr_cache_get_vnode(mp, nullptr, nullptr, ctx, 1);
    // The reference obtained by the lookup is dropped at once. Callers get a plain pointer and
    // must not put it again.
    if (vp) vnode_put(vp);
    return vp;
  }
  // Apart from the root, a node is bound through its parent and its name, so both are required.
  if (!n->parent || !n->vfs_name) return nullptr;
  struct componentname cn = {};
  cn.cn_nameptr = n->vfs_name;
  cn.cn_namelen = static_cast<int32_t>(strlen(n->vfs_name));
  vnode_t vp = kvxudfsr_cache_get_vnode(mp, n->parent, &cn, ctx, 1);
  if (vp) vnode_put(vp);
  return vp;
}

int remove_target(Node* target, vnode_t tdvp, vnode_t tvp, char* name, size_t length,
                  struct vfs_context* ctx) {
  // There is no lookup behind this request, so the component name is made up here, with DELETE as
  // the operation.
  struct componentname cn = {};
  cn.cn_nameiop = DELETE;
  cn.cn_nameptr = name;
  cn.cn_namelen = static_cast<int32_t>(length);
  if (is_dir(target)) {
    struct vnop_rmdir_args a = {nullptr, tdvp, tvp, &cn, 0, ctx};
    return kvxudfsr_vnop_rmdir(&a);
  }
  struct vnop_remove_args a = {nullptr, tdvp, tvp, &cn, 0, ctx};
  return kvxudfsr_vnop_remove(&a);
}

// A field is set only after its lock is held, so the destructor unlocks exactly what was reached.
// The node's lock covers its subtree and must be released with the tree call.
struct Locks {
  Node* from = nullptr;
  Node* node = nullptr;  // with its subtree
  Node* to = nullptr;
  ~Locks() {
    if (node) kvxudfsr_cache_unlock_tree(node);
    if (from) kvxudfsr_cache_unlock_node(from);
    if (to) kvxudfsr_cache_unlock_node(to);
  }
};

int move(struct kvxudfsr_mount* mp, Node* n, const char* path, const char* name, struct vfs_context* ctx) {
  Locks locks;
  // Read while the caller's lock on n still holds; that lock is given up two steps later.
  Node* from = n->parent;
  const bool bound = vnode_of(mp, n, ctx) != nullptr;
  // Released before from is locked, so that the parent is locked ahead of its child; the node is
  // then locked again with its subtree.
  kvxudfsr_cache_unlock_node(n);
  if (!bound) return ENOENT;
  vnode_t fdvp = vnode_of(mp, from, ctx);
  kvxudfsr_cache_lock_node(from, KVXUDFSR_NO_TIME_LIMIT);
  locks.from = from;
  kvxudfsr_cache_lock_tree(n, KVXUDFSR_NO_TIME_LIMIT);
  locks.node = n;
  if (!fdvp) {
    KVX_LOG(kErr, kModFs, "%s\n", "fdvp");
    return ENOENT;
  }
  if (strlen(path) >= kPathMax) {
    KVX_LOG(kErr, kModFs, "%s\n", "((long)raw_len>=cnp->cn_namelen)");
    return ENAMETOOLONG;
  }
  Node* to = kvxudfsr_cache_get_node_by_path(mp, path, ctx);
  if (!to) {
    KVX_LOG(kErr, kModFs, "%s\n", "parent_to");
    return ENOENT;
  }
  locks.to = to;
  vnode_t tdvp = vnode_of(mp, to, ctx);
  if (!tdvp) {
    KVX_LOG(kErr, kModFs, "%s\n", "tdvp");
    return ENOENT;
  }
  // A folder cannot go into itself or below itself.
  if (below(to, n)) return EINVAL;
  struct componentname cn = {};
  // The component name needs a writable buffer, and it is used again for the name cache at the
  // end, so the copy has to live as long as this function.
  std::string copy(name);
  cn.cn_nameptr = copy.data();
  cn.cn_namelen = static_cast<int32_t>(copy.size());
  char* new_name = nullptr;
  size_t new_len = 0;
  int err = kvxudfsr_convert_filename(&cn, &new_name, &new_len);
  if (err) return err;
  // Frees the converted name on the returns that follow.
  struct NameGuard {
    char* p;
    size_t l;
    ~NameGuard() { kvxudfsr_free_filename(p, l); }
  } guard{new_name, new_len};
  // Path, slash and name may come to 12481 characters at most: a path of 12000 with a name of 480
  // passes, with one of 481 it is refused.
  if (strlen(path) + 1 + new_len >= kPathMax - 1) return ENAMETOOLONG;
  Node* target = nullptr;
  {
    Node* t = kvxudfsr_cache_get_node_by_name(mp, to, new_name);
    if (t) {
      // The lookup returns the node locked. Only its address is kept, since the remove operation
      // locks the target itself.
      kvxudfsr_cache_unlock_node(t);
      target = t;
    }
  }
  // The name leads back to the moved node. In the same folder there is nothing to do; otherwise it
  // must not be treated as a target, or the move would delete its own source.
  if (target == n) {
    if (from == to) {
      KVX_LOG(kInfo, kModFs, "%s\n", "(fdvp != tdvp) || (fvp != tvp)");
      return 0;
    }
    target = nullptr;
  }
  RenamePlan plan;
  plan.ctx = ctx;
  err = prepare_move(plan, from, to, n, new_name, new_len, target);
  if (err) return err;
  if (is_udf(n)) {
    err = kvxudfsr_update_session(mp, ctx, kSessionOpen);
    if (err) return err;
  }
  if (target) {
    vnode_t tvp = vnode_of(mp, target, ctx);
    if (!tvp) {
      KVX_LOG(kErr, kModFs, "%s\n", "tvp");
      return ENOENT;
    }
    // Removed after the plan and the session are ready, so their refusals leave the target in
    // place.
    err = remove_target(target, tdvp, tvp, new_name, new_len, ctx);
    if (err) return err;
  }
  err = commit_rename(plan);
  if (err) return err;
  cache_purge(n->vp);
  if (n->vp) cache_enter(tdvp, n->vp, &cn);
  if (kvxudfsr_trace_me(KVXUDFSR_TRACE_WARNING, 3, KVXUDFSR_TRC_VNOPS))
    KVX_LOG(kWarn, kModFs, "[%s](tid=%08x) %s:%d cache_enter new name=%s vp=%p\n",
            mp->product_serial[0] ? mp->product_serial : "UNKNOWN", get_current_thread(), __func__, __LINE__,
            new_name, static_cast<void*>(n->vp));
  stamp_folder(from, true);
  // A move within one folder stamps it once.
  if (to != from) stamp_folder(to, true);
  if (is_udf(n)) kvxudfsr_update_vol_last_modification_time(mp);
  kvxudfsr_update_vol_last_partial_flush_time(mp);
  return 0;
}

}  // namespace

extern "C" int kvxudfsr_vnop_move(struct kvxudfsr_mount* mp, Node* n, const char* path, const char* name,
                                  struct vfs_context* ctx) {
  KVX_LOG(kInfo, kModFs, "to: %s/%s", path ? path : "", name ? name : "");
  if (!mp) return EINVAL;
  if (!n || is_inactive(n) || !n->parent || !path || !name) {
    KVX_LOG(kErr, kModFs, "%s\n",
            "kvxudfsrcnp && kvxudfsrcnp->status != KVXUDFSR_NODE_STATUS_INACTIVE && kvxudfsrcnp->parent");
    if (n) kvxudfsr_cache_unlock_node(n);
    return ENOENT;
  }
  if (!kvxudfsr_pass_limited_access_mode(mp, caller_pid(ctx))) {
    kvxudfsr_vnop_print_errlog(n->parent, EBUSY, n->vfs_name, "The volume is used exclusively. File:", ctx);
    kvxudfsr_cache_unlock_node(n);
    return EBUSY;
  }
  // The function move releases the caller's lock on n itself, so no unlock follows here, unlike in
  // the refusals above.
  const int err = move(mp, n, path, name, ctx);
  KVX_LOG(kInfo, kModFs, "err=%d", err);
  return err;
}
