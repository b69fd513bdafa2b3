// Rename and move in the node cache: a node's new name in its folder, or
// its move into another folder, with its parity node carried along and the
// name and unique-id indexes, link counts, dirty marks and vnode identity
// kept in step. A change either happens whole or leaves the cache as it was.
#include "node_rename.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <jexkern/kern_utf8.h>
#include <jexkern/kern_vnode.h>

#include "kvxudfsr/cache.h"
#include "kvxudfsr/lists.h"
#include "kvxudfsr/node_cache.h"
#include "node_internal.h"

using namespace kvxudfsr;

namespace {

using Node = struct kvxudfsr_cache_node;

// Bounds the normalised name that prepare_rename builds on the stack in mode 2.
constexpr size_t kNameBuffer = 976;
// Longest parity name in bytes without its terminator; the buffers below add one byte for it.
constexpr size_t kParityNameMax = 1023;

bool is_udf_or_virtual(const Node* n) {
  return n->type == KVXUDFSR_NODE_TYPE_UDF || n->type == KVXUDFSR_NODE_TYPE_VIRTUAL;
}

// An active node of that name (any letter case) in `dir`, other than the
// ones the change itself frees.
bool name_taken(Node* dir, const char* name, const Node* self, const Node* replaced) {
  NameIndexGuard g(dir->kvxudfsrmp);
  Node* holder = kvxudfsr_name_avl_search(dir->name_avl_root, name, nullptr);
  // Leaving out the node itself lets a rename change only the letter case, such as "Readme" to
  // "README", although the lookup finds the node under its old name. An inactive holder does not
  // block the name either.
  return holder && holder != self && holder != replaced && !is_inactive(holder);
}

// Copies exactly `length` bytes and adds the terminator, so the source need not be terminated. The
// caller owns the result; null means no memory.
char* copy_name(const char* name, size_t length) {
  auto* copy = static_cast<char*>(malloc(length + 1));
  if (!copy) return nullptr;
  memcpy(copy, name, length);
  copy[length] = '\0';
  return copy;
}

// The parity node's name for a file named `name`: name, "#", its stream
// identifier, normalised. 0, -1 without identifier, ENOMEM or the
// normalisation error.
int parity_name_for(Node* parity, const char* name, char** out) {
  *out = nullptr;
  char* suffix = nullptr;
  int err = kvxudfsr_cache_get_parity_suffix_name(parity, &suffix);
  if (err || !suffix) {
    KVX_LOG(kErr, kModFs, "kvxudfsr_cache_get_parity_suffix_name error. err=%d\n", err);
    free(suffix);
    return -1;
  }
  char raw[kParityNameMax + 1];
  const int n = snprintf(raw, sizeof raw, "%s#%s", name, suffix);
  free(suffix);
  // snprintf returns the length the full text would have had, so a larger value reveals a cut. A
  // 1020-byte name with a 4-byte identifier gives 1025 and is refused.
  if (n < 0 || static_cast<size_t>(n) > kParityNameMax) {
    KVX_LOG(kErr, kModFs, "utf8_normalizestr error. err=%d\n", ENAMETOOLONG);
    return ENAMETOOLONG;
  }
  char normal[kParityNameMax + 1];
  size_t len = 0;
  err = utf8_normalizestr(reinterpret_cast<const uint8_t*>(raw), static_cast<size_t>(n),
                          reinterpret_cast<uint8_t*>(normal), &len, sizeof normal, 1);
  if (err) {
    // Brings the normaliser's code 63 to the same ENAMETOOLONG that the length check above
    // returns.
    if (err == 63) err = ENAMETOOLONG;
    KVX_LOG(kErr, kModFs, "utf8_normalizestr error. err=%d\n", err);
    return err;
  }
  *out = copy_name(normal, len);
  if (!*out) {
    KVX_LOG(kErr, kModFs, "can't allocate name \n");
    return ENOMEM;
  }
  return 0;
}

// Takes a node out of a folder's name tree (and its name list).
void name_out(Node* dir, Node* n) {
  // The guard covers reading the root, the deletion and storing the new root. The deletion looks
  // the node up by its current vfs_name, so this must run before set_name. If the tree deletion
  // fails, the node is still taken off the name list.
  NameIndexGuard g(dir->kvxudfsrmp);
  Node* root = dir->name_avl_root;
  if (kvxudfsr_name_avl_delete(dir, root, n, n->vfs_name, &root) == 0)
    dir->name_avl_root = root;
  else
    kvxudfsr_avl_pop_name_alist(dir, n);
}

// Puts a node back into a folder's name index under its current name.
void name_in(Node* dir, Node* n) {
  // Also resets the parent, which commit_move has already pointed at the new folder when it has to
  // undo. The node must carry the name it is to be indexed under.
  NameIndexGuard g(dir->kvxudfsrmp);
  n->parent = dir;
  dir->name_avl_root = kvxudfsr_name_avl_insert(dir, dir->name_avl_root, n, n->vfs_name, 0);
}

// Compares the node itself, not just the id, so another node with an equal id does not count as
// this one.
bool in_uid_tree(Node* dir, Node* n) { return kvxudfsr_avl_search(dir->avl_root, n->unique_id, 0, nullptr) == n; }

void uid_out(Node* dir, Node* n) {
  if (n->type == KVXUDFSR_NODE_TYPE_UDF && n->uid_list_link.tqe_prev) kvxudfsr_remove_list_by_unique_id(dir, n);
  // The deletion goes by id alone. Without the membership test, undoing a move that never reached
  // the tree could remove a different node with the same id.
  if (is_udf_or_virtual(n) && in_uid_tree(dir, n)) dir->avl_root = kvxudfsr_avl_delete(dir, dir->avl_root, n->unique_id);
}

// Enters a node into a folder's unique-id indexes: 0 or the list's error.
int uid_in(Node* dir, Node* n) {
  // The list insertion can fail and therefore comes first, leaving the tree untouched on an error.
  // UDF nodes are keyed by their EFE unique id and virtual nodes by objid; virtual nodes go into
  // the tree only, and other types into neither index.
  if (n->type == KVXUDFSR_NODE_TYPE_UDF) {
    const int err = kvxudfsr_insert_list_by_unique_id(dir, n);
    if (err) return err;
    dir->avl_root = kvxudfsr_avl_insert(dir, dir->avl_root, n, n->udf_data->efe.unique_id, 0);
  } else if (n->type == KVXUDFSR_NODE_TYPE_VIRTUAL) {
    dir->avl_root = kvxudfsr_avl_insert(dir, dir->avl_root, n, n->objid, 0);
  }
  return 0;
}

// Both fields share one buffer, so it must be freed only once. The old buffer is not freed here,
// because the commits keep it for a possible undo.
void set_name(Node* n, char* name) {
  n->vfs_name = name;
  n->name_key = name;
}

void drop_raw_name(Node* n) {
  if (!n->udf_data) return;
  free(n->udf_data->raw_name);
  n->udf_data->raw_name = nullptr;
  n->udf_data->raw_name_len = 0;
}

// Accepts a null node, so callers can pass the parity node without testing whether there is one.
void update_vnode(Node* n, vnode_t dvp, int flags) {
  if (!n || !n->vp) return;
  vnode_update_identity(n->vp, dvp, n->vfs_name, static_cast<int>(strlen(n->vfs_name)), 0, flags);
}

int check_name(const char* name, size_t length, Node* dir, int normalize) {
  const int err = kvxudfsr_cache_is_valid_filename(name, static_cast<int64_t>(length), dir, normalize, 0);
  if (err) KVX_LOG(kErr, kModFs, "err=%d\n", err);
  return err;
}

// Needs plan.new_name to be set, since the parity name is derived from it. Without a parity node,
// new_parity_name stays null.
int prepare_parity(RenamePlan& plan) {
  plan.parity = plan.node->parity_node;
  if (!plan.parity) return 0;
  return parity_name_for(plan.parity, plan.new_name, &plan.new_parity_name);
}

// Takes both nodes out under their old names, renames them and adds them again. The old strings
// live until both additions have succeeded, which is what makes the undo possible without
// allocating.
int commit_same_folder(RenamePlan& plan) {
  Node* d = plan.from;
  Node* n = plan.node;
  Node* r = plan.parity;
  name_out(d, n);
  if (r) name_out(d, r);
  char* old_name = n->vfs_name;
  char* old_parity = r ? r->vfs_name : nullptr;
  set_name(n, plan.new_name);
  if (r) set_name(r, plan.new_parity_name);
  int err = kvxudfsr_cache_add_child(d, n, 0, 0);
  if (!err && r) {
    err = kvxudfsr_cache_add_child(d, r, 0, 0);
    // The node is already indexed under its new name, so it must come out before the old name is
    // restored below.
    if (err) name_out(d, n);
  }
  if (err) {
    KVX_LOG(kErr, kModFs, "err=%d\n", err);
    // Names first, then the index, because name_in files a node under its current name. The new
    // strings still belong to the plan, whose destructor frees them.
    set_name(n, old_name);
    name_in(d, n);
    if (r) {
      set_name(r, old_parity);
      name_in(d, r);
    }
    return err;
  }
  // The nodes own the new strings from here on. Clearing the plan's pointers keeps its destructor
  // from freeing names in use.
  plan.new_name = nullptr;
  plan.new_parity_name = nullptr;
  free(old_name);
  free(old_parity);
  if (r) KVX_LOG(kInfo, kModFs, "new parity name:%s\n", r->vfs_name);
  if (d->type == KVXUDFSR_NODE_TYPE_UDF) kvxudfsr_cache_set_dirty(d);
  if (n->vp) {
    // Drops cached "no such file" answers in the folder, one of which may be for the new name.
    if (d->vp) cache_purge_negatives(d->vp);
    update_vnode(n, nullptr, VNODE_UPDATE_NAME);
  }
  update_vnode(r, nullptr, VNODE_UPDATE_NAME);
  drop_raw_name(n);
  return 0;
}

// Works like the rename in one folder, but also carries the node over in the unique-id indexes and
// updates link counts and the vnodes' parent. The parity node changes only its place in the name
// index.
int commit_move(RenamePlan& plan) {
  Node* d1 = plan.from;
  Node* d2 = plan.to;
  Node* n = plan.node;
  Node* r = plan.parity;
  struct kvxudfsr_mount* mp = n->kvxudfsrmp;
  const uint32_t old_attributes = n->attributes;
  char* old_name = n->vfs_name;
  char* old_parity = r ? r->vfs_name : nullptr;

  // Everything leaves the old folder first, while the nodes still have the names they are indexed
  // under.
  name_out(d1, n);
  uid_out(d1, n);
  if (r) name_out(d1, r);
  // The location bits follow the new folder, as for a node made there.
  n->parent = d2;
  // Only the location bits are replaced; the other attributes stay. The parent has to be set
  // before this call, which receives no folder of its own.
  n->attributes = (n->attributes & ~KVXUDFSR_NODE_ATTR_LOC_MASK) | kvxudfsr_cache_decide_node_location(n);
  set_name(n, plan.new_name);
  int err = kvxudfsr_cache_add_child(d2, n, 0, 0);
  // `named` and `parity_named` record which name entries were made in the new folder, so that the
  // undo removes just those.
  bool named = err == 0;
  if (!err) err = uid_in(d2, n);
  bool parity_named = false;
  if (!err && r) {
    set_name(r, plan.new_parity_name);
    err = kvxudfsr_cache_add_child(d2, r, 0, 0);
    parity_named = err == 0;
  }
  if (err) {
    // Everything back into the old folder under the old names.
    KVX_LOG(kErr, kModFs, "err=%d\n", err);
    if (parity_named) name_out(d2, r);
    // Runs whichever step failed, because uid_out tests for itself whether the node is in the
    // tree.
    uid_out(d2, n);
    if (named) name_out(d2, n);
    n->attributes = old_attributes;
    set_name(n, old_name);
    name_in(d1, n);
    uid_in(d1, n);
    if (r) {
      // The parity node left the old folder before any step that can fail, so it goes back in
      // every case, even if its name was not changed yet.
      set_name(r, old_parity);
      name_in(d1, r);
    }
    return err;
  }
  plan.new_name = nullptr;
  plan.new_parity_name = nullptr;
  free(old_name);
  free(old_parity);
  // Only a moved folder changes link counts, as it counts towards the folder that holds it. With
  // counts of 4 and 2, moving one folder across leaves 3 and 3; moving a file changes neither.
  if (is_dir(n) && n->type == KVXUDFSR_NODE_TYPE_UDF) {
    if (d1->type == KVXUDFSR_NODE_TYPE_UDF && d1->udf_data) atomic_add(&d1->udf_data->link_count, -1);
    if ((d2->type & 1u) && d2->udf_data) atomic_add(&d2->udf_data->link_count, 1);
  }
  if (r) KVX_LOG(kInfo, kModFs, "new parity name:%s\n", r->vfs_name);
  // A UDF directory records its parent in its own data, so a moved folder has to be written again
  // as well as the folders around it.
  if (is_dir(n)) kvxudfsr_cache_set_dirty(n);
  if ((d1->type & 1u) && d1 != d2) {
    kvxudfsr_cache_set_dirty(d1);
    kvxudfsr_cache_set_dirty(d2);
  }
  if (n->vp) {
    char dot[] = ".";
    struct componentname cn = {};
    cn.cn_nameptr = dot;
    cn.cn_namelen = 1;
    vnode_t pvp = kvxudfsr_cache_get_vnode(mp, d2, &cn, plan.ctx, 1);
    // Without a vnode for the new folder, only the names are updated. The vnode obtained above is
    // released after both updates.
    const int flags = pvp ? (VNODE_UPDATE_PARENT | VNODE_UPDATE_NAME) : VNODE_UPDATE_NAME;
    update_vnode(n, pvp, flags);
    update_vnode(r, pvp, flags);
    if (pvp) vnode_put(pvp);
  }
  return 0;
}

}  // namespace

namespace kvxudfsr {

// Frees what no node has taken over: after a failed preparation, an abandoned plan, an unchanged
// name or an undone commit. After a successful change both pointers are null.
RenamePlan::~RenamePlan() {
  free(new_name);
  free(new_parity_name);
}

// Changes only the plan, so a caller can give up at any point. On an error the strings made so far
// stay with the plan until it is destroyed.
int prepare_rename(RenamePlan& plan, Node* dir, Node* node, const char* name, size_t length, int mode,
                   Node* replaced) {
  if (!dir || !node || !name || !dir->kvxudfsrmp) return EINVAL;
  KVX_LOG(kInfo, kModFs, "old=%s, new=%s (status=0x%08x)", name_of(node), name, node->status);
  plan.from = plan.to = dir;
  plan.node = node;
  plan.replaced = replaced;
  plan.move = false;
  int err = check_name(name, length, dir, mode);
  if (err) return err;
  if (mode == 2) {
    char normal[kNameBuffer];
    size_t len = 0;
    err = utf8_normalizestr(reinterpret_cast<const uint8_t*>(name), length, reinterpret_cast<uint8_t*>(normal), &len,
                            sizeof normal, 1);
    if (err) {
      if (err == 63) err = ENAMETOOLONG;
      KVX_LOG(kErr, kModFs, "err=%d\n", err);
      return err;
    }
    plan.new_name = copy_name(normal, len);
    plan.new_name_len = len;
  } else {
    plan.new_name = copy_name(name, length);
    plan.new_name_len = length;
  }
  if (!plan.new_name) {
    KVX_LOG(kErr, kModFs, "%s\n", "new_vfs_name");
    return ENOMEM;
  }
  // The comparison is by bytes on the form to be stored, so a change of letter case still counts
  // as a rename. An equal name skips the uniqueness check and the parity name.
  if (node->vfs_name && strcmp(node->vfs_name, plan.new_name) == 0) {
    plan.unchanged = true;
    return 0;
  }
  // Tests the stored form, which in mode 2 can differ from the name passed in.
  if (name_taken(dir, plan.new_name, node, replaced)) {
    KVX_LOG(kErr, kModFs, "Non-unique filename(%s) for new node, cannot move\n", plan.new_name);
    return EEXIST;
  }
  return prepare_parity(plan);
}

int prepare_move(RenamePlan& plan, Node* from, Node* to, Node* node, const char* name, size_t length,
                 Node* replaced) {
  if (!from || !to || !node || !name || !to->kvxudfsrmp) return EINVAL;
  plan.from = from;
  plan.to = to;
  plan.node = node;
  plan.replaced = replaced;
  plan.move = true;
  // A folder brings its whole subtree along, so its depth is added to the position of the target.
  // A sum equal to the limit is still accepted. Other nodes add no levels and skip the test.
  if (is_dir(node) &&
      kvxudfsr_cache_count_ancestors(to) + kvxudfsr_cache_get_dir_depth(node) > KVXUDFSR_MAX_DIR_LEVEL)
    return ENAMETOOLONG;
  // Mode 1 checks the normalised form, while the name is stored as given, hence the plain copy
  // below.
  int err = check_name(name, length, to, 1);
  if (err) return err;
  plan.new_name = copy_name(name, length);
  plan.new_name_len = length;
  if (!plan.new_name) {
    KVX_LOG(kErr, kModFs, "%s\n", "new_name");
    return ENOMEM;
  }
  if (name_taken(to, plan.new_name, node, replaced)) {
    KVX_LOG(kErr, kModFs, "non-unique filename(%s) for new node, cannot move\n", plan.new_name);
    return EEXIST;
  }
  return prepare_parity(plan);
}

// Call it only after a preparation that returned 0: a failed one can leave plan.node set with the
// names incomplete. An unchanged name touches no index and only drops the stored raw name.
int commit_rename(RenamePlan& plan) {
  if (!plan.node) return EINVAL;
  if (plan.unchanged) {
    drop_raw_name(plan.node);
    return 0;
  }
  return plan.move ? commit_move(plan) : commit_same_folder(plan);
}

}  // namespace kvxudfsr

extern "C" {

// Prepares and commits in one call. With no node to be replaced, any other active holder of the
// name gives EEXIST.
int kvxudfsr_cache_rename_node(Node* dir, Node* node, const char* name, size_t length, int mode) {
  RenamePlan plan;
  const int err = prepare_rename(plan, dir, node, name, length, mode, nullptr);
  return err ? err : commit_rename(plan);
}

// plan.ctx stays null on this path, and commit_move passes it on as it is when it asks for the new
// folder's vnode.
int kvxudfsr_cache_move_node(Node* from, Node* to, Node* node, const char* name, size_t length) {
  RenamePlan plan;
  const int err = prepare_move(plan, from, to, node, name, length, nullptr);
  return err ? err : commit_rename(plan);
}

}  // extern "C"
