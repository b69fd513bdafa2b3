// Rename: a file or folder gets a new name in its folder or moves to another
// folder, replacing an existing target. Every refusal is found before
// anything changes, and the steps that change something run in an order
// that can be undone: the user agent's rename (undone by renaming back),
// the target's removal, then the node cache's change, which cannot fail
// once prepared. A failed rename leaves both names as they were.
#include <strings.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "kvxudfsr/oplog.h"
#include "kvxudfsr/process.h"
#include "kvxudfsr/vfsops.h"
#include "node_rename.h"
#include "vnop_attr_internal.h"

using namespace kvxudfsr;
using namespace kvxudfsr::vnops;

namespace {

// Gives a node a new name or a new parent in stages that share one Rename record. The entry point
// locks the source folder and the node, converts the name and calls rename_locked, which makes the
// checks, prepares a plan, opens the session, lets the agent act, removes an existing target and
// commits the plan. Locks taken on the way are noted in the record, so a stage may return at once
// on an error and the entry point releases what is held. If a later stage fails, the agent's step
// is taken back by a reverse request.
constexpr uint32_t kPathBuffer = 4096;
constexpr const char* kProxyPrefix = "@@proxy";

// Compares seven characters, the whole prefix, without regard to case: "@@PROXY1" matches, while
// "@@prox" fails at its terminating zero.
bool proxy_name(const char* name) { return name && strncasecmp(name, kProxyPrefix, 7) == 0; }

// An empty result means that no path could be built; rename_locked refuses to go on without the
// old path. The buffer has one byte more than the reported length for the terminator and is then
// cut to the text really written.
std::string node_path(Node* n) {
  const uint32_t len = kvxudfsr_cache_get_full_path_len(n);
  if (len == 0) return {};
  std::string buf(len + 1, '\0');
  if (kvxudfsr_cache_get_path(n, buf.data(), buf.size()) != 0) return {};
  buf.resize(strlen(buf.c_str()));
  return buf;
}

// State of one request. The destructor frees the converted name but releases no locks: to, node,
// from and whole_tree are unlocked by kvxudfsr_vnop_rename, so a stage must set them as soon as it
// holds the lock.
struct Rename {
  struct vnop_rename_args* ap;
  struct kvxudfsr_mount* mp = nullptr;
  struct vfs_context* ctx = nullptr;
  Node* from = nullptr;  // locked
  Node* node = nullptr;  // locked
  Node* to = nullptr;    // locked (a second level for a rename in one folder)
  Node* target = nullptr;
  bool same = false;
  bool whole_tree = false;
  // Set when a refusal has been reported with its own message; the general rename log entry at the
  // end is then left out.
  bool errlog_written = false;
  // True only after the agent has carried out its step; undo_agent_step does nothing while it is
  // false.
  bool agent_done = false;
  char* new_name = nullptr;
  size_t new_len = 0;
  std::string old_path;
  std::string new_path;

  ~Rename() { kvxudfsr_free_filename(new_name, new_len); }

  void errlog(int err, const char* message) {
    // Before the target folder is known the source folder stands in for it, so the message can be
    // written at an early stage too.
    kvxudfsr_vnop_print_rename_errlog(from, to ? to : from, err, name_of(node), new_name, message, ctx);
    errlog_written = true;
  }
};

int check_new_name(Rename& r, Node* dir) {
  const int err = kvxudfsr_cache_is_valid_filename(r.new_name, static_cast<int64_t>(r.new_len), dir, 1, 0);
  if (err == ENAMETOOLONG)
    r.errlog(err, "Changing the filename failed because the length of file names are over the limitation. File:");
  else if (err)
    r.errlog(err, "Changing the filename failed because the name violate the naming rules.");
  return err;
}

// Checks of a move into another folder; takes the whole-tree lock and the
// target folder's lock.
int check_move(Rename& r) {
  // A range test, so it relies on the numeric order of the node types: a type added between UDF
  // and MASTER would take the whole-tree lock as well.
  if (r.node->type >= KVXUDFSR_NODE_TYPE_UDF && r.node->type <= KVXUDFSR_NODE_TYPE_MASTER) {
    kvxudfsr_cache_lock_all_nodes(r.mp, KVXUDFSR_NO_TIME_LIMIT);
    // Noted before the checks that can return, since the entry point looks at this flag to release
    // the tree.
    r.whole_tree = true;
  }
  if (!r.ap->a_tdvp) return EINVAL;
  Node* to = kvxudfsr_cache_get_node(r.ap->a_tdvp, 0);
  if (!to || is_inactive(to)) {
    KVX_LOG(kErr, kModFs, "%s\n", "cnbt && cnbt->status != KVXUDFSR_NODE_STATUS_INACTIVE");
    return ENOENT;
  }
  char mount_point[kPathBuffer];
  int len = sizeof mount_point;
  int err = vn_getpath(r.mp->root_node ? r.mp->root_node->vp : nullptr, mount_point, &len);
  if (err) return err;
  uint32_t relation = KVXUDFSR_REL_UNRELATED;
  err = kvxudfsr_relationship(r.ap->a_fvp, r.ap->a_tdvp, &relation, kPathBuffer, kPathBuffer);
  // A folder into itself is refused as into its own subfolder.
  if (err || relation == KVXUDFSR_REL_A_ANCESTOR_OF_B || relation == KVXUDFSR_REL_EQUAL) {
    KVX_LOG(kErr, kModFs, "%s\n", "(err == 0) && (relationship != Parent)");
    return err ? EOPNOTSUPP : EINVAL;
  }
  kvxudfsr_cache_lock_node(to, KVXUDFSR_NO_TIME_LIMIT);
  // Recorded right after locking, so that the returns below leave the unlock to the entry point.
  r.to = to;
  // Tested again because the folder may have been removed while this thread waited for its lock.
  if (is_inactive(to)) {
    KVX_LOG(kErr, kModFs, "%s\n", "parent_to && parent_to->status != KVXUDFSR_NODE_STATUS_INACTIVE");
    return ENOENT;
  }
  KVX_LOG(kDebg, kModFs, "[vnop_rename for move] from:[%s] to:[%s] form_file[%s] to_file:[%s]\n", name_of(r.from),
          name_of(to), name_of(r.node), r.new_name);
  // A shadow folder takes in nothing but proxy names; the entry point has the matching check for a
  // rename inside such a folder.
  if (to->type == KVXUDFSR_NODE_TYPE_SHADOW && !proxy_name(r.new_name)) return EOPNOTSUPP;
  // A folder brings its whole subtree along, a file counts as one level. With 5 counted for the
  // target and a folder 3 levels deep, 8 is compared with the limit, and a sum equal to the limit
  // still passes.
  const int depth = is_dir(r.node) ? kvxudfsr_cache_get_dir_depth(r.node) : 1;
  if (kvxudfsr_cache_count_ancestors(to) + depth > KVXUDFSR_MAX_DIR_LEVEL) {
    r.errlog(EOPNOTSUPP, "Moving the file failed because the depth of folder hierarchy exceeds the limit.");
    return EOPNOTSUPP;
  }
  return check_new_name(r, to);
}

// The refusals of the target's removal, found before anything changes: the
// removal operation itself answers them without removing anything.
int target_refusal(Rename& r) {
  // These conditions repeat those of the remove and rmdir operations and must be kept in step with
  // them. A refusal missed here would show up after the agent has already acted and would have to
  // be undone.
  Node* t = r.target;
  bool refused = false;
  if (is_dir(t))
    refused = !kvxudfsr_cache_is_dir_empty(t);
  else if (t->type == KVXUDFSR_NODE_TYPE_MASTER)
    refused = t->write_open && t->zorm_data;
  else if (t->type == KVXUDFSR_NODE_TYPE_VIRTUAL)
    refused = !t->zorm_data;
  if (!refused) return 0;
  int err;
  if (is_dir(t)) {
    struct vnop_rmdir_args a = {nullptr, r.ap->a_tdvp, r.ap->a_tvp, r.ap->a_tcnp, 0, r.ctx};
    err = kvxudfsr_vnop_rmdir(&a);
  } else {
    struct vnop_remove_args a = {nullptr, r.ap->a_tdvp, r.ap->a_tvp, r.ap->a_tcnp, 0, r.ctx};
    err = kvxudfsr_vnop_remove(&a);
  }
  return err ? err : EBUSY;
}

// Tells whether the agent has a part in this request: for a virtual node with zorm_data in both
// kinds of rename, for other nodes only when a folder changes its parent.
bool agent_moves(const Rename& r) {
  const Node* n = r.node;
  if (n->type == KVXUDFSR_NODE_TYPE_VIRTUAL) return n->zorm_data != nullptr;
  return !r.same && is_dir(n);
}

int agent_step(Rename& r) {
  if (!agent_moves(r)) return 0;
  int err;
  // Within one folder agent_moves lets only virtual nodes through, so this branch is the plain
  // rename of a virtual node.
  if (r.same) {
    KVX_LOG(kDebg, kModFs, "[vnop_rename for rename virtual] from:[%s] form_file[%s] to_file:[%s]\n", name_of(r.from),
            name_of(r.node), r.new_name);
    if (kvxudfsr_user_layer_block(nullptr, caller_pid(r.ctx))) return EINVAL;
    err = kvxudfsr_zorm_rename(r.from, r.node, r.new_name, r.new_len);
  } else {
    // The whole-tree level is given up while the agent works and taken again afterwards; the
    // separate locks on from, to and node stay held throughout.
    if (r.whole_tree) kvxudfsr_cache_unlock_all_nodes(r.mp);
    err = kvxudfsr_zorm_move(r.from, r.to, r.node, r.new_name, r.new_len);
    if (r.whole_tree) kvxudfsr_cache_lock_all_nodes(r.mp, KVXUDFSR_NO_TIME_LIMIT);
  }
  if (err) KVX_LOG(kErr, kModFs, "err=%d\n", err);
  r.agent_done = err == 0;
  return err;
}

// Asks the agent to put the node back under its old name. The agent's
// paths come from the node, which for this request stands under its new
// name and folder, as the agent sees it now.
void undo_agent_step(Rename& r) {
  if (!r.agent_done) return;
  Node* n = r.node;
  char* old_name = n->vfs_name;
  Node* old_parent = n->parent;
  // Pointers are exchanged, nothing is copied. For a rename from a to b the node reads b during
  // the request, and the agent is asked to turn b into a.
  n->vfs_name = r.new_name;
  n->parent = r.to;
  int err;
  if (r.same) {
    err = kvxudfsr_zorm_rename(r.from, n, old_name, strlen(old_name));
  } else {
    if (r.whole_tree) kvxudfsr_cache_unlock_all_nodes(r.mp);
    err = kvxudfsr_zorm_move(r.to, r.from, n, old_name, strlen(old_name));
    if (r.whole_tree) kvxudfsr_cache_lock_all_nodes(r.mp, KVXUDFSR_NO_TIME_LIMIT);
  }
  // Both fields must be put back before returning: new_name belongs to the Rename record and is
  // freed with it, so the node must not keep it.
  n->vfs_name = old_name;
  n->parent = old_parent;
  if (err) KVX_LOG(kErr, kModFs, "the agent could not take back the rename of %s err=%d\n", old_name, err);
  r.agent_done = false;
}

// Runs the ordinary rmdir or remove on the target with the caller's own arguments, so replacing a
// file does the same cleanup as deleting it.
int remove_target(Rename& r) {
  if (!r.target) return 0;
  int err;
  if (is_dir(r.target)) {
    struct vnop_rmdir_args a = {nullptr, r.ap->a_tdvp, r.ap->a_tvp, r.ap->a_tcnp, 0, r.ctx};
    err = kvxudfsr_vnop_rmdir(&a);
  } else {
    // For a file the separate locks are dropped before the remove operation, which locks the
    // folder and the file itself. In a rename within one folder, from and to are the same node, so
    // both of its levels come off.
    kvxudfsr_cache_unlock_node(r.node);
    kvxudfsr_cache_unlock_node(r.from);
    kvxudfsr_cache_unlock_node(r.to);
    // Flags 0 leave out the in-use test of the remove operation, so an open target can be
    // replaced.
    struct vnop_remove_args a = {nullptr, r.ap->a_tdvp, r.ap->a_tvp, r.ap->a_tcnp, 0, r.ctx};
    err = kvxudfsr_vnop_remove(&a);
    // Taken again in the reverse order of the release and also after a failure, because the entry
    // point will unlock all three.
    kvxudfsr_cache_lock_node(r.to, KVXUDFSR_NO_TIME_LIMIT);
    kvxudfsr_cache_lock_node(r.from, KVXUDFSR_NO_TIME_LIMIT);
    kvxudfsr_cache_lock_node(r.node, KVXUDFSR_NO_TIME_LIMIT);
  }
  // The whole-tree level of the removed node: it leaves the folder's name
  // list when its name is taken, so the tree's release would miss it.
  if (!err && r.whole_tree) kvxudfsr_cache_unlock_node(r.target);
  return err;
}

// Runs after the change has been made and cannot fail. The old name is purged before the new one
// is entered, so lookups stop finding the node under its former name.
void bookkeeping(Rename& r) {
  vnode_t fvp = r.ap->a_fvp;
  cache_purge(fvp);
  cache_enter(r.ap->a_tdvp, fvp, r.ap->a_tcnp);
  stamp_folder(r.from);
  // In a rename within one folder, from and to are the same node, which has just been stamped.
  if (!r.same) stamp_folder(r.to);
  if (is_udf(r.node)) {
    kvxudfsr_update_vol_last_modification_time(r.mp);
    kvxudfsr_update_vol_last_partial_flush_time(r.mp);
  }
  r.from->dir_change_kind = 2;
  r.to->dir_change_kind = 2;
}

// Everything after the nodes are locked and the new name copied.
int rename_locked(Rename& r) {
  Node* n = r.node;
  if (n->parity_owner) {
    KVX_LOG(kErr, kModFs, "[%s]parity file rename or move is not support \n", name_of(n));
    return EOPNOTSUPP;
  }
  if (n->type == KVXUDFSR_NODE_TYPE_MASTER && n->write_open) {
    KVX_LOG(kErr, kModFs, "File is busy. kvxudfsrcnp->write_open is %d.\n", n->write_open);
    return EBUSY;
  }
  // Taken before anything changes, because the log entry written at the end needs the path that is
  // gone by then.
  r.old_path = node_path(n);
  if (r.old_path.empty()) {
    KVX_LOG(kErr, kModFs, "%s\n", "oldname");
    return ENOMEM;
  }
  if (Node* to = kvxudfsr_cache_get_node(r.ap->a_tdvp, 0)) {
    // The dollar names are refused directly under the root only; in other folders they are
    // ordinary names.
    const bool to_root = is_root(r.mp, to);
    if (to_root && is_dollar_name(r.new_name)) {
      KVX_LOG(kErr, kModFs, "cant rename to $ or $$\n");
      return EOPNOTSUPP;
    }
    // The root adds just a slash, giving "/b.txt", while a folder "/docs" gives "/docs/b.txt".
    r.new_path = (to_root ? std::string("/") : node_path(to) + "/") + r.new_name;
  }
  int err;
  if (r.same) {
    r.to = r.from;
    // A second level on the same folder, so that the exit can unlock to and from separately in
    // both kinds of rename.
    kvxudfsr_cache_lock_node(r.to, KVXUDFSR_NO_TIME_LIMIT);
    err = check_new_name(r, r.from);
  } else {
    err = check_move(r);
  }
  if (err) return err;
  // The target can be the source itself, for example when only the case of the name changes. It
  // must not count as something to replace, or the file being renamed would be deleted.
  if (r.ap->a_tvp && r.ap->a_tvp != r.ap->a_fvp) {
    r.target = kvxudfsr_cache_get_node(r.ap->a_tvp, 0);
    if (r.target && is_inactive(r.target)) r.target = nullptr;
  }
  if (n->type == KVXUDFSR_NODE_TYPE_VIRTUAL && !n->zorm_data) {
    // Nothing of it can be renamed; the rename answers as done.
    bookkeeping(r);
    return 0;
  }
  // The plan is prepared before the agent or the target is touched, so a failure up to the agent
  // step needs no undo.
  RenamePlan plan;
  plan.ctx = r.ctx;
  err = r.same ? prepare_rename(plan, r.from, n, r.new_name, r.new_len, 1, r.target)
               : prepare_move(plan, r.from, r.to, n, r.new_name, r.new_len, r.target);
  if (err) return err;
  if (r.target) {
    err = target_refusal(r);
    if (err) return err;
  }
  if (is_udf(n)) {
    // Opened before the first change, so that its refusal changes nothing.
    err = kvxudfsr_update_session(r.mp, r.ctx, kSessionOpen);
    if (err) return err;
  }
  if (!r.same || agent_moves(r)) {
    if (!r.same)
      KVX_LOG(kDebg, kModFs, "[vnop_rename for move] from:[%s] to:[%s] form_file[%s] to_file:[%s]\n",
              name_of(r.from), name_of(r.to), name_of(n), r.new_name);
  } else {
    KVX_LOG(kDebg, kModFs, "[vnop_rename for rename] from:[%s] form_file[%s] to_file:[%s]\n", name_of(r.from),
            name_of(n), r.new_name);
  }
  // The agent comes before the target's removal because its step can be reversed by a second
  // request, while a removed target cannot be brought back.
  err = agent_step(r);
  if (err) return err;
  err = remove_target(r);
  if (err) {
    // The target was refused or could not be removed, so the agent is asked to restore the old
    // name to match the unchanged cache.
    undo_agent_step(r);
    return err;
  }
  err = commit_rename(plan);
  if (err) {
    KVX_LOG(kErr, kModFs, "err=%d\n", err);
    undo_agent_step(r);
    return err;
  }
  bookkeeping(r);
  return 0;
}

}  // namespace

// Checks the mount before anything is locked, so these refusals return directly. Once the source
// folder is held, the outcome is collected in err and the function runs through to the unlocks.
extern "C" int kvxudfsr_vnop_rename(struct vnop_rename_args* ap) {
  kvxudfsr_vnop_trace_enter("vnop_rename", ap->a_fvp, ap->a_context);
  if (!ap->a_fdvp) {
    KVX_LOG(kErr, kModFs, "%s\n", "fdvp");
    return EINVAL;
  }
  Rename r;
  r.ap = ap;
  r.ctx = ap->a_context;
  Node* fdir = kvxudfsr_cache_get_node(ap->a_fdvp, 0);
  r.mp = fdir ? fdir->kvxudfsrmp : nullptr;
  if (!r.mp) {
    KVX_LOG(kErr, kModFs, "%s\n", "kvxudfsrmp");
    return EINVAL;
  }
  if (kvxudfsr_mount_is_read_only(r.mp)) {
    KVX_LOG(kNoti, kModFs, "[vnop_rename] read only mount mode\n");
    return EROFS;
  }
  if (kvxudfsr_ext_flags_of(r.mp) & KVXUDFSR_EXT_NOEDIT) {
    KVX_LOG(kInfo, kModFs, "[vnop_rename] not operation for noedit mode\n");
    return EPERM;
  }
  int err = kvxudfsr_wait_zorm_mounted(r.mp, nullptr, r.ctx);
  if (err) return err;
  r.same = ap->a_fdvp == ap->a_tdvp;
  r.from = kvxudfsr_cache_get_real_parent(ap->a_fdvp, ap->a_fvp);
  if (!r.from) {
    KVX_LOG(kErr, kModFs, "%s\n", "parent_from");
    return ENOENT;
  }
  r.node = kvxudfsr_cache_get_node(ap->a_fvp, 1);
  if (!r.node || is_inactive(r.node)) {
    KVX_LOG(kErr, kModFs, "%s\n", "kvxudfsrcnp && kvxudfsrcnp->status != KVXUDFSR_NODE_STATUS_INACTIVE");
    err = ENOENT;
  } else if (r.same && r.from->type == KVXUDFSR_NODE_TYPE_SHADOW && !proxy_name(r.node->vfs_name)) {
    KVX_LOG(kErr, kModFs, "invalid parent target for shadow node \n");
    err = EINVAL;
  } else {
    err = kvxudfsr_convert_filename(ap->a_tcnp, &r.new_name, &r.new_len);
    if (!err && !kvxudfsr_pass_limited_access_mode(r.mp, caller_pid(r.ctx))) {
      kvxudfsr_vnop_print_errlog(r.from, EBUSY, r.node->vfs_name, "The volume is used exclusively. File:", r.ctx);
      r.errlog_written = true;
      err = EBUSY;
    }
    if (!err) err = rename_locked(r);
  }
  // Read while the node is still locked; the log decision below comes after the unlock.
  const bool udf_source = r.node && is_udf(r.node);
  if (r.to) kvxudfsr_cache_unlock_node(r.to);
  if (r.node) kvxudfsr_cache_unlock_node(r.node);
  kvxudfsr_cache_unlock_node(r.from);
  // The whole-tree level goes last, after the separate locks taken under it or before it.
  if (r.whole_tree) kvxudfsr_cache_unlock_all_nodes(r.mp);
  // Written for success and failure alike, but only when both paths are known and no specific
  // message has been issued.
  if (udf_source && !r.old_path.empty() && !r.new_path.empty() && !r.errlog_written)
    kvxudfsr_log_rename(r.mp, r.same ? 1 : 0, r.old_path.c_str(), r.new_path.c_str(),
                        err == 0 ? 0 : static_cast<int>(KVXUDFSR_OPLOG_ERR_RENAME));
  KVX_LOG(kInfo, kModFs, "err=%d", err);
  return err;
}
