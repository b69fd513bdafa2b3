// Binding of nodes to the kernel interface's vnodes: lookup by vnode, name,
// unique id and path, re-validation, reclaim, inactivation and clean-up of
// removed nodes, refresh of agent-served attributes, and small node queries.
#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <jexkern/kern_proc.h>
#include <jexkern/kern_vfs.h>
#include <jexkern/kern_vnode.h>

#include "kvxudfsr/lists.h"
#include "kvxudfsr/node_cache.h"
#include "node_internal.h"

using namespace kvxudfsr;

namespace {

using Node = struct kvxudfsr_cache_node;

// The folder bit is tested before the symlink target, so a node that has both is reported as VDIR.
// A node with neither becomes VREG.
int vtype_of(const Node* n) {
  if (n->file_char & UDF_FILE_CHAR_DIR) return VDIR;
  if (n->symlink_target) return VLNK;
  return VREG;
}

// The node's path for the entry tree of the kernel interface ("/" for the
// root); empty when it cannot be built.
std::string path_of(Node* n) {
  const uint32_t len = kvxudfsr_cache_get_full_path_len(n);
  if (len == 0) return {};
  std::string buf(len, '\0');
  if (kvxudfsr_cache_get_path(n, buf.data(), buf.size()) != 0) return {};
  // The buffer was sized from the reported length, so the cut at the first NUL drops the
  // terminator and any unused tail. After it, size() is the plain string length, which
  // create_vnode relies on when it adds 1 for the NUL.
  buf.resize(strlen(buf.c_str()));
  return buf;
}

// Makes a vnode for the node but does not record it: the caller stores it in n->vp and adds the
// file system reference. Returns nullptr when the parent's path cannot be built or vnode_create
// fails, and the node is then unchanged.
vnode_t create_vnode(struct kvxudfsr_mount* mp, Node* n, Node* parent, struct componentname* cnp) {
  struct vnode_create_params params = {};
  params.vnfs_mp = mp->host_mount;
  params.vnfs_vtype = vtype_of(n);
  params.vnfs_str = "jexudf";
  params.vnfs_dvp = (parent && n != mp->root_node) ? parent->vp : nullptr;
  params.vnfs_fsnode = n;
  params.vnfs_vops = kvxudfsr_vnodeop_p;
  params.vnfs_markroot = n == mp->root_node ? 1 : 0;
  params.vnfs_filesize = static_cast<int64_t>(kvxudfsr_cache_get_file_size(n));
  params.vnfs_flags = 3;
  // The entry tree files a new vnode under its parent's path: a record
  // without one gets the parent node's path.
  struct componentname cn = {};
  // Declared outside the branch that fills it because cn_pnbuf points into this string until
  // vnode_create has returned.
  std::string parent_path;
  // The root has no name or parent to be filed under, so its vnfs_cnp stays null from the zeroed
  // params.
  if (n != mp->root_node) {
    // Works on a copy, so replacing the name and path below leaves the caller's record as it was.
    if (cnp) cn = *cnp;
    // The entry carries the node's own name, whatever case the lookup used.
    cn.cn_nameptr = n->vfs_name;
    cn.cn_namelen = static_cast<int32_t>(strlen(n->vfs_name));
    if (!cn.cn_pnbuf) {
      parent_path = path_of(n->parent);
      if (parent_path.empty()) return nullptr;
      cn.cn_pnbuf = parent_path.data();
      // The length counts the terminating NUL: a parent path of "/dir" has size 4 and is passed as
      // 5.
      cn.cn_pnlen = static_cast<int32_t>(parent_path.size() + 1);
    }
    params.vnfs_cnp = &cn;
  }
  vnode_t vp = nullptr;
  const int err = vnode_create(VNCREATE_FLAVOR, sizeof params, &params, &vp);
  if (err) {
    KVX_LOG(kErr, kModFs, "err=%d\n", err);
    return nullptr;
  }
  return vp;
}

// Gives every folder above `dir` a vnode, top down, so that a new vnode can
// be filed under its parent's path. Runs before any node lock is taken (the
// lookups lock parent before child).
void bind_ancestors(struct kvxudfsr_mount* mp, Node* dir, struct vfs_context* ctx) {
  // The recursion ends at a null folder, at one that already has a vnode, or at the root, which
  // gets its vnode here if it lacks one. With only the root bound, a call for folder b in /a/b
  // climbs to the root, then binds a, then b.
  if (!dir || dir->vp || dir == mp->root_node) {
    if (dir == mp->root_node && !dir->vp) {
      if (vnode_t vp = kvxudfsr_cache_get_vnode(mp, nullptr, nullptr, ctx, 1)) vnode_put(vp);
    }
    return;
  }
  bind_ancestors(mp, dir->parent, ctx);
  if (!dir->parent || !dir->vfs_name) return;
  struct componentname cn = {};
  cn.cn_nameptr = dir->vfs_name;
  cn.cn_namelen = static_cast<int32_t>(strlen(dir->vfs_name));
  // Only the binding is wanted, so the reference that comes with the vnode is dropped at once. The
  // nested call to bind_ancestors ends immediately when the parent was bound just above. A folder
  // that the lookup cannot find or finds inactive is left without a vnode, and no error is
  // reported.
  if (vnode_t vp = kvxudfsr_cache_get_vnode(mp, dir->parent, &cn, ctx, 1)) vnode_put(vp);
}

// Whether the reclaim must do without the node lock: the unmount and the
// cache agent's own requests may hold what a lock holder waits for.
bool reclaim_without_lock(struct kvxudfsr_mount* mp, struct vfs_context* ctx) {
  const int pid = vfs_context_pid(ctx);
  char name[128] = {};
  proc_name(pid, name, sizeof name);
  if (strcasecmp(name, "umount") == 0) {
    KVX_LOG(kInfo, kModFs, "<FS>unlock inactive Process=%s pid=%d\n", name, pid);
    return true;
  }
  if (kvxudfsr_current_thread_is_agent(KVXUDFSR_AGENT_CACHE)) {
    KVX_LOG(kInfo, kModFs, "<FS>unlock inactive Process=%s pid=%d\n", name, pid);
    return true;
  }
  if (strcasecmp(name, "JEXFsCacheAgent") == 0) {
    // The process name alone is not enough; the pid must also be the registered owner of the cache
    // agent. A process with the same name and another pid is logged and takes the lock like anyone
    // else.
    if (pid == cache_agent_owner(mp)) {
      KVX_LOG(kInfo, kModFs, "<FS>unlock inactive Process=%s pid=%d\n", name, pid);
      return true;
    }
    KVX_LOG(kErr, kModFs, "<FS>other fscache %d Process=%s pid=%d\n", cache_agent_owner(mp), name, pid);
  }
  return false;
}

// Frees a removed node once nothing refers to it any more.
int free_if_unused(Node* n) {
  // A return of 0 does not mean the node was freed: a node that is still active or still has a
  // vnode is kept, also with 0. After a real free the pointer is dead, so callers must have read
  // any list successor beforehand.
  if (n->vp || !is_inactive(n)) return 0;
  // A set tqe_prev is taken to mean that the node is still on its parent's name list. ENOENT from
  // the detach is tolerated and the rest of the removal goes on; any other error keeps the node
  // allocated.
  if (n->name_alist_link.tqe_prev) {
    const int err = kvxudfsr_cache_detach_node(n->parent, n);
    if (err && err != ENOENT) {
      KVX_LOG(kErr, kModFs, "err=%d\n", err);
      return err;
    }
  }
  // The detach leaves it in the unique-id indexes: out of those too.
  unlink_from_parent(n->parent, n);
  // A master still naming this companion must not keep a freed link.
  if (n->type == KVXUDFSR_NODE_TYPE_PROXY && n->master && n->master != n && n->master->proxy == n)
    n->master->proxy = nullptr;
  kvxudfsr_cache_free_node(n);
  return 0;
}

// The node lets go of its vnode, which is on its way out; the caller holds
// the node's lock where it can.
void cut_tie(Node* n, struct vnode* vp, const char* caller, int line) {
  struct kvxudfsr_mount* mp = n->kvxudfsrmp;
  const bool is_root = mp && n == mp->root_node;
  // The root's vp is set in kvxudfsr_cache_get_vnode under this same mutex, so creating and
  // cutting the root vnode cannot overlap even when the reclaim runs without the node lock.
  if (is_root) pthread_mutex_lock(&mp->root_vnode_mutex);
  // Cleared only if it still names this vnode; a node that has meanwhile been given another vnode
  // keeps the newer one.
  if (n->vp == vp) n->vp = nullptr;
  cache_purge(vp);
  if (cache_trace(3))
    KVX_LOG(kInfo, kModFs, "(tid=%08x) %s:%d cache_purge returned\n\n", current_thread(), caller, line);
  // From here on vnode_fsnode gives null for this vnode, so kvxudfsr_cache_get_node no longer
  // finds the node through it. The next call returns the reference added when the vnode was bound.
  vnode_clearfsnode(vp);
  vnode_removefsref(vp);
  if (is_root) pthread_mutex_unlock(&mp->root_vnode_mutex);
}

// `logs`: the information log is on, asked once per walk over the tree
// instead of twice per node.
int clean_up(Node* node, bool logs) {
  if (logs) KVX_LOG(kInfo, kModFs, "node=%p name=%s", static_cast<void*>(node), name_of(node));
  if (!node) return EINVAL;
  int err = 0;
  // Children are handled before their folder, so a removed folder whose last removed child goes in
  // this walk can be freed in the same walk.
  if (is_dir(node)) {
    // Pushed-out namesakes go once no vnode holds them; the others wait on
    // the list for a later clean-up.
    for (Node* c = TAILQ_FIRST(&node->inactive_list); c;) {
      // The successor is read first because the node may be freed in this pass.
      Node* next = TAILQ_NEXT(c, inactive_link);
      if (is_inactive(c) && !c->vp) {
        unlink_from_parent(node, c);
        kvxudfsr_cache_free_node(c);
      }
      c = next;
    }
    if (!TAILQ_EMPTY(&node->inactive_list)) KVX_LOG(kWarn, kModFs, "not empty for inactive_list\n");
    for (Node* c = TAILQ_FIRST(&node->name_alist); c;) {
      Node* next = TAILQ_NEXT(c, name_alist_link);
      // The child's result is dropped on purpose of the walk: one that cannot be freed does not
      // stop its siblings, and it shows up below as a list that is not empty.
      clean_up(c, logs);
      c = next;
    }
    if (!TAILQ_EMPTY(&node->name_alist)) {
      if (is_inactive(node))
        KVX_LOG(kWarn, kModFs, "Inactive, but not free %s vp=%x\n", name_of(node),
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(node->vp)));
      // A folder with children left is kept even when inactive, since they still point to it as
      // their parent. If removed folder a holds b and b still has a vnode, both stay until a later
      // walk finds b released.
      return 0;
    }
  }
  // A node is freed only when no vnode holds it (also an inactive proxy).
  if (!node->vp && is_inactive(node) && node->parent) err = free_if_unused(node);
  if (logs) KVX_LOG(kInfo, kModFs, "err=%d", err);
  return err;
}

}  // namespace

extern "C" {

// Picks the node from the component (none means the root, then "..", ".", "$" in the root, or a
// name), then takes a reference on its vnode or creates one. The caller owes a vnode_put for a
// non-null result. With `lock` set the node is locked only inside this call and comes back
// unlocked.
struct vnode* kvxudfsr_cache_get_vnode(struct kvxudfsr_mount* mp, Node* parent, struct componentname* cnp,
                                       struct vfs_context* ctx, int lock) {
  KVX_LOG(kInfo, kModFs, "name=%*s", cnp ? cnp->cn_namelen : 6, cnp ? cnp->cn_nameptr : "(NULL)");
  if (!mp) return nullptr;
  if (parent && !is_dir(parent)) {
    KVX_COND_FAILED("!parent || parent->file_char & UDF_FILE_CHAR_DIR");
    return nullptr;
  }
  Node* n = nullptr;
  if (!cnp) {
    n = mp->root_node;
  } else if (cnp->cn_flags & ISDOTDOT) {
    // At the root, ".." stays at the root instead of following a parent pointer.
    if (parent) n = (parent->vp && vnode_isvroot(parent->vp)) || parent == mp->root_node ? parent : parent->parent;
  } else if (cnp->cn_namelen == 1 && cnp->cn_nameptr[0] == '.') {
    n = parent;
  } else if (cnp->cn_namelen == 1 && cnp->cn_nameptr[0] == '$' && parent && parent == mp->root_node) {
    // The shadow node is made on the first lookup of "$" and reused afterwards.
    if (!mp->shadow_node) {
      const int err = kvxudfsr_cache_create_shadow_node(mp, 0);
      if (err) {
        KVX_LOG(kErr, kModFs, " faile to make shadow node err:%d\n", err);
        return nullptr;
      }
    }
    n = mp->shadow_node;
  } else if (parent) {
    if (cache_trace(3))
      KVX_LOG(kInfo, kModFs, "[%s](tid=%08x) %s:%d looking for kvxudfsrcnp in parent=%s\n", serial_of(mp),
              current_thread(), __func__, __LINE__, parent->vfs_name ? parent->vfs_name : "ROOT!");
    // The component need not end in a NUL, so exactly cn_namelen bytes are copied: "dir/file" with
    // length 3 searches for "dir".
    std::string name(cnp->cn_nameptr ? cnp->cn_nameptr : "", cnp->cn_nameptr ? cnp->cn_namelen : 0);
    {
      // The index mutex covers the search alone and is released before any node lock is requested,
      // so the two are not nested here.
      NameIndexGuard g(mp);
      n = kvxudfsr_name_avl_search(parent->name_avl_root, name.c_str(), nullptr);
    }
    if (!n || is_inactive(n)) return nullptr;
    if (cache_trace(3))
      KVX_LOG(kInfo, kModFs, "[%s](tid=%08x) %s:%d found node=%s\n\n", serial_of(mp), current_thread(), __func__,
              __LINE__, name_of(n));
  }
  if (!n) return nullptr;
  if (!n->vp && n != mp->root_node) bind_ancestors(mp, n->parent, ctx);
  if (lock) kvxudfsr_cache_lock_node(n, KVXUDFSR_NO_TIME_LIMIT);
  vnode_t vp = nullptr;
  if (n->vp) {
    if (lock) n->vget = 1;
    const int err = vnode_getwithvid(n->vp, vnode_vid(n->vp));
    if (lock) n->vget = 0;
    // A name cache entry is filed under the parent's vnode, so it needs both the caller's
    // MAKEENTRY flag and a parent that has one.
    const bool cache = cnp && (cnp->cn_flags & MAKEENTRY) && parent && parent->vp;
    if (err == 0) {
      vp = n->vp;
      if (cache) {
        cache_enter(parent->vp, vp, cnp);
        if (cache_trace(3))
          KVX_LOG(kInfo, kModFs, "[%s](tid=%08x) %s:%d cache_enter name=%s vp=%p\n\n", serial_of(mp),
                  current_thread(), __func__, __LINE__, name_of(n), static_cast<void*>(vp));
      }
    } else {
      KVX_LOG(kErr, kModFs, "vnode_getwithvid is failed.err = %d\n", err);
      if (cache) cache_enter(parent->vp, nullptr, cnp);
    }
  } else {
    // The root vnode is cut from its node under the root-vnode mutex.
    const bool is_root = n == mp->root_node;
    if (is_root) pthread_mutex_lock(&mp->root_vnode_mutex);
    vp = create_vnode(mp, n, parent ? parent : n->parent, cnp);
    if (vp) {
      n->vp = vp;
      const int err = vnode_addfsref(vp);
      // A failure here is only logged; the vnode stays bound to the node and is still returned.
      if (err) KVX_LOG(kErr, kModFs, " failed to add fsref err=%d\n", err);
    }
    if (is_root) pthread_mutex_unlock(&mp->root_vnode_mutex);
  }
  if (lock) kvxudfsr_cache_unlock_node(n);
  if (cache_trace(3))
    KVX_LOG(kInfo, kModFs, "[%s](tid=%08x) %s:%d vp=%p\n", serial_of(mp), current_thread(), __func__, __LINE__,
            static_cast<void*>(vp));
  return vp;
}

// Gives null for a vnode that has already been cut from its node. With `lock` set, a non-null
// result is locked and the caller must unlock it.
Node* kvxudfsr_cache_get_node(struct vnode* vp, int lock) {
  if (!vp) return nullptr;
  auto* n = static_cast<Node*>(vnode_fsnode(vp));
  if (n && lock) kvxudfsr_cache_lock_node(n, KVXUDFSR_NO_TIME_LIMIT);
  return n;
}

Node* kvxudfsr_cache_get_real_parent(struct vnode* dvp, struct vnode*) { return kvxudfsr_cache_get_node(dvp, 1); }

Node* kvxudfsr_cache_get_node_by_id(struct kvxudfsr_mount*, Node* dir, uint32_t unique_id) {
  if (!dir) return nullptr;
  // The 0 asks for an exact match; with 1 the search could return a node with a different key.
  Node* n = kvxudfsr_avl_search(dir->avl_root, unique_id, 0, nullptr);
  if (!n) return nullptr;
  // An inactive child is handed out unlocked; callers test its status.
  if (!is_inactive(n)) kvxudfsr_cache_lock_node(n, KVXUDFSR_NO_TIME_LIMIT);
  return n;
}

Node* kvxudfsr_cache_get_node_by_name(struct kvxudfsr_mount* mp, Node* dir, const char* name) {
  if (!mp || !dir || !name) return nullptr;
  Node* n;
  {
    NameIndexGuard g(mp);
    n = kvxudfsr_name_avl_search(dir->name_avl_root, name, nullptr);
  }
  // Unlike the lookup by id, an inactive node counts as not found here, so a non-null result is
  // locked in every case and the caller must unlock it.
  if (!n || is_inactive(n)) return nullptr;
  kvxudfsr_cache_lock_node(n, KVXUDFSR_NO_TIME_LIMIT);
  return n;
}

// Walks from the root one component at a time, holding the current node's lock and a reference on
// its vnode at the top of each round. "/a/b" visits the root, a and b; "/" gives the root and
// "/a/" gives a. The result is locked, but its vnode reference has been dropped.
Node* kvxudfsr_cache_get_node_by_path(struct kvxudfsr_mount* mp, const char* path, struct vfs_context* ctx) {
  KVX_LOG(kInfo, kModFs, "path=%s", path ? path : "");
  if (!mp || !path || !*path) return nullptr;
  vnode_t vp = kvxudfsr_cache_get_vnode(mp, nullptr, nullptr, ctx, 1);
  if (!vp) return nullptr;
  Node* cur = kvxudfsr_cache_get_node(vp, 1);
  const char* p = path;
  while (*p) {
    if (*p == '/') ++p;
    if (!*p) break;
    const char* end = strchr(p, '/');
    const size_t len = end ? static_cast<size_t>(end - p) : strlen(p);
    std::string comp(p, len);
    struct componentname cn = {};
    cn.cn_nameptr = comp.data();
    cn.cn_namelen = static_cast<int32_t>(len);
    // The child is looked up while its parent is still locked, which keeps the order of parent
    // before child. An empty component, as in "a//b", ends the walk with null.
    vnode_t next = len ? kvxudfsr_cache_get_vnode(mp, cur, &cn, ctx, 1) : nullptr;
    // Both holds on the parent are released before the result is tested, so a failed lookup leaves
    // nothing locked or referenced.
    vnode_put(vp);
    kvxudfsr_cache_unlock_node(cur);
    if (!next) return nullptr;
    vp = next;
    cur = kvxudfsr_cache_get_node(vp, 1);
    p += len;
  }
  vnode_put(vp);
  return cur;
}

// Success with a null *vpp means the node has no vnode. A vnode handed back carries no reference,
// because the one taken for the test is put back at once; a caller that wants to keep it must take
// its own.
int kvxudfsr_cache_check_vnode(Node* node, int lock, struct vnode** vpp) {
  if (vpp) *vpp = nullptr;
  if (!node) return EINVAL;
  if (lock) kvxudfsr_cache_lock_node(node, KVXUDFSR_NO_TIME_LIMIT);
  int err = 0;
  struct kvxudfsr_mount* mp = node->kvxudfsrmp;
  if (!node->vp) {
    err = 0;
  } else if (!mp) {
    KVX_LOG(kErr, kModFs, "kvxudfsrmp is null\n");
    err = EINVAL;
  } else if (vfs_isforce(mp->host_mount)) {
    KVX_LOG(kWarn, kModFs, "progress is unmount. skip vnode check\n");
    // During a forced unmount the vnode is reported without being tested.
    if (vpp) *vpp = node->vp;
  } else {
    if (lock) node->vget = 1;
    err = vnode_getwithvid(node->vp, vnode_vid(node->vp));
    if (lock) node->vget = 0;
    if (err) {
      KVX_LOG(kErr, kModFs, "vnode_getwithvid has failed (err=%d)\n", err);
    } else {
      vnode_put(node->vp);
      if (vpp) *vpp = node->vp;
    }
  }
  if (lock) kvxudfsr_cache_unlock_node(node);
  return err;
}

int kvxudfsr_cache_reclaim_vnode(struct vnode* vp, struct vfs_context* ctx) {
  KVX_LOG(kInfo, kModFs, "vnode=%p", static_cast<void*>(vp));
  // Read before the timed lock attempt, so that the node is still known if that attempt gives up
  // and returns null.
  auto* owner = vp ? static_cast<Node*>(vnode_fsnode(vp)) : nullptr;
  if (!owner) {
    KVX_LOG(kErr, kModFs, "can't get node vp=%p\n", static_cast<void*>(vp));
    return EINVAL;
  }
  struct kvxudfsr_mount* mp = owner->kvxudfsrmp;
  const int lock = (mp && reclaim_without_lock(mp, ctx)) ? 0 : 1;
  KVX_LOG(kInfo, kModFs, "vp=0x%x vid=%d\n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(vp)), vnode_vid(vp));
  int locked = 0;
  Node* n = kvxudfsr_cache_get_node_ex(vp, lock, &locked, 60, 1000, -1);
  if (!n) {
    // The lock was given up (the cache agent stopped answering): the vnode
    // goes all the same, and the node must not keep pointing at it.
    n = owner;
    KVX_LOG(kWarn, kModFs, "reclaim without node lock: node=%p name=%s\n", static_cast<void*>(n), name_of(n));
  }
  KVX_LOG(kInfo, kModFs, "node=0x%x name=%s status=%d node_vp=0x%x vp=0x%x vid=%d\n",
          static_cast<unsigned>(reinterpret_cast<uintptr_t>(n)), name_of(n), n->status,
          static_cast<unsigned>(reinterpret_cast<uintptr_t>(n->vp)),
          static_cast<unsigned>(reinterpret_cast<uintptr_t>(vp)), vnode_vid(vp));
  cut_tie(n, vp, __func__, __LINE__);
  // `locked` records whether the lock was really obtained, so neither the lock-free path nor the
  // fallback unlocks a node it does not hold.
  if (locked) kvxudfsr_cache_unlock_node(n);
  return 0;
}

// Only marks the node and purges its vnode from the name cache; the memory goes later, in the
// clean-up walk. Call it once per node, because the link and volume counters drop at each call
// while the marking ignores a repeat. With `count` 0 the volume's file and folder totals stay as
// they are.
int kvxudfsr_cache_inactivate_node(Node* node, int count) {
  KVX_LOG(kInfo, kModFs, "node=%p name=%s", static_cast<void*>(node), name_of(node));
  struct kvxudfsr_mount* mp = node ? node->kvxudfsrmp : nullptr;
  if (!mp) return EINVAL;
  if (is_dir(node) && node->parent && node->parent->udf_data &&
      (node->type == KVXUDFSR_NODE_TYPE_UDF || node->type == KVXUDFSR_NODE_TYPE_PROXY))
    atomic_add(&node->parent->udf_data->link_count, -1);
  kvxudfsr_cache_mark_inactive(node);
  if (count && node->type == KVXUDFSR_NODE_TYPE_UDF) atomic_add(is_dir(node) ? &mp->num_dirs : &mp->num_files, -1);
  if (node->vp) {
    cache_purge(node->vp);
    if (cache_trace(3))
      KVX_LOG(kInfo, kModFs, "[%s](tid=%08x) %s:%d cache_purge vnode=%p node=%p name=%s\n", serial_of(mp),
              current_thread(), __func__, __LINE__, static_cast<void*>(node->vp), static_cast<void*>(node),
              name_of(node));
  }
  return 0;
}

int kvxudfsr_cache_clean_up_inactive_node(Node* node) {
  return clean_up(node, CheckLogLevel_syslog_jexlog(kInfo) != 0);
}

void kvxudfsr_cache_mark_inactive(Node* node) {
  // The early return for a node already inactive makes each node raise the mount's counter once,
  // however often it is marked.
  if (!node || is_inactive(node)) return;
  node->status = KVXUDFSR_NODE_STATUS_INACTIVE;
  if (node->kvxudfsrmp) __atomic_add_fetch(&node->kvxudfsrmp->inactive_nodes, 1u, __ATOMIC_RELAXED);
}

int kvxudfsr_cache_release_inactive_vnode(struct vnode* vp) {
  Node* n = vp ? static_cast<Node*>(vnode_fsnode(vp)) : nullptr;
  if (!n || !is_inactive(n)) return 0;
  // Never waits: the caller holds the entry-tree mutex, which a holder of a
  // node lock may be waiting for. A node held now is tried at the next walk.
  if (kvxudfsr_cache_lock_node(n, 0) != 0) return 0;
  // The status was first read without the lock, so it is tested again now, together with the
  // binding to this vnode. The result is 1 only if the tie was cut here.
  const int released = is_inactive(n) && n->vp == vp;
  if (released) cut_tie(n, vp, __func__, __LINE__);
  kvxudfsr_cache_unlock_node(n);
  return released;
}

int kvxudfsr_cache_has_inactive(const struct kvxudfsr_mount* mp) {
  return mp && __atomic_load_n(&mp->inactive_nodes, __ATOMIC_RELAXED) != 0;
}

void kvxudfsr_cache_clean_up_inactive_tree(struct kvxudfsr_mount* mp) {
  if (!mp || !mp->root_node) return;
  // Every walk over a tree without inactive nodes would free nothing.
  if (!kvxudfsr_cache_has_inactive(mp)) return;
  kvxudfsr_cache_clean_up_inactive_node(mp->root_node);
  // The shadow node is the top of a walk of its own, after the one from the root.
  if (mp->shadow_node) kvxudfsr_cache_clean_up_inactive_node(mp->shadow_node);
}

// Enter with the node locked; it is locked again on every return. The lock is dropped in between,
// so callers must read the node's fields afresh afterwards. A 0 may also mean that nothing was
// fetched or that the node has become inactive.
int kvxudfsr_cache_refresh_virtual_node(Node* node, struct vfs_context* ctx) {
  KVX_LOG(kInfo, kModFs, "node=%p name=%s", static_cast<void*>(node), name_of(node));
  if (!node || !node->zorm_data) {
    KVX_COND_FAILED("kvxudfsrcnp->zorm_data");
    return EINVAL;
  }
  struct kvxudfsr_mount* mp = node->kvxudfsrmp;
  if (!mp) {
    KVX_COND_FAILED("kvxudfsrmp");
    return EINVAL;
  }
  if (!user_agent_open(mp)) {
    KVX_COND_FAILED("kvxudfsr_zormdev_is_opened( kvxudfsrmp->zormdev )");
    return ENXIO;
  }
  const int pid = vfs_context_pid(ctx);
  // These callers get 0 without a fetch. Among them is the agent's own process, which would
  // otherwise have to answer a request it is itself waiting on.
  if (pid == -1 || pid == user_agent_owner(mp) || kvxudfsr_user_layer_block(nullptr, pid) ||
      kvxudfsr_process_can_read_udf(mp, pid))
    return 0;
  // The node lock is released first because the order here is zorm_mutex, then node lock. Waiting
  // with it held would block the thread that has the mutex and wants the node, and
  // pthread_cond_wait gives up only the mutex.
  kvxudfsr_cache_unlock_node(node);
  pthread_mutex_lock(&node->zorm_mutex);
  while (node->zorm_busy) pthread_cond_wait(&node->zorm_cond, &node->zorm_mutex);
  kvxudfsr_cache_lock_node(node, KVXUDFSR_NO_TIME_LIMIT);
  node->zorm_busy = 1;
  int err = 0;
  struct kvxudfsr_zorm_data* z = node->zorm_data;
  // While either of these two use counts is not zero, the attributes are left alone and the call
  // returns 0.
  if (z->ref_count[1] == 0 && z->ref_count[2] == 0) {
    struct kvxudfsr_zorm_stat st = {};
    int tries = 0;
    do {
      err = kvxudfsr_cache_fetch_agent_attr(node, &st);
    } while (err == EAGAIN && ++tries < 10);
    if (err == 0 || err == EINPROGRESS) {
      // Only the folder bit is replaced, from bit 0x4 of the mode; the other characteristics stay.
      // A mode of 0x5 sets it and 0x3 clears it.
      node->file_char = static_cast<uint8_t>((node->file_char & ~UDF_FILE_CHAR_DIR) | ((st.mode & 0x4u) ? UDF_FILE_CHAR_DIR : 0));
      node->recorded_length = st.size;
      node->file_flags = st.flags;
      node->objid = st.objid;
      z->perm = st.perm;
      z->uid = st.uid;
      z->gid = st.gid;
      z->file_size = st.size;
      for (int i = 0; i < 4; ++i) z->times[i] = st.times[i];
      if (cache_trace(1))
        KVX_LOG(kInfo, kModFs, "[%s](tid=%08x) %s:%d objid=%llu perm=0x%x stat.mode=0x%x\n", serial_of(mp),
                current_thread(), __func__, __LINE__, static_cast<unsigned long long>(st.objid), st.perm, st.mode);
      // After EINPROGRESS the values are taken over, but both flags stay as they were, so a node
      // marked stale remains marked. Only a complete answer clears them.
      if (err == 0) node->cache_flags &= ~(KVXUDFSR_CACHE_FLAG_ATTR | KVXUDFSR_CACHE_FLAG_DATA);
      err = 0;
    } else if (err == ENOENT) {
      // The agent no longer knows the object, so the node is retired and the call still succeeds;
      // callers must test the status to notice. The 0 leaves the volume totals untouched.
      kvxudfsr_cache_inactivate_node(node, 0);
      err = 0;
    } else {
      KVX_LOG(kErr, kModFs, "err=%d\n", err);
    }
  }
  node->zorm_busy = 0;
  pthread_cond_broadcast(&node->zorm_cond);
  pthread_mutex_unlock(&node->zorm_mutex);
  if (cache_trace(1))
    KVX_LOG(kInfo, kModFs, "[%s](tid=%08x) %s:%d @exit: err=%d\n", serial_of(mp), current_thread(), __func__,
            __LINE__, err);
  KVX_LOG(kInfo, kModFs, "err=%d", err);
  return err;
}

// The caller holds the node's lock and still holds it on return, though it may have been released
// in between. A node without the virtual attribute is left unchanged and gives 0.
int kvxudfsr_cache_invalidate_cache(Node* node, int recursive) {
  KVX_LOG(kInfo, kModFs, "node=%p[%s]", static_cast<void*>(node), name_of(node));
  if (!node) return EINVAL;
  if (!(node->attributes & KVXUDFSR_NODE_ATTR_HAS_VIRTUAL)) {
    KVX_COND_FAILED("kvxudfsrcnp->attributes & ( KVXUDFSR_NODE_ATTR_HAS_VIRTUAL )");
    return 0;
  }
  struct kvxudfsr_mount* mp = node->kvxudfsrmp;
  if (!mp) return EINVAL;
  // A folder invalidated without recursion is marked for its attributes only; a file, or a folder
  // with recursion, is marked for its data as well.
  node->cache_flags |= (is_dir(node) && !recursive) ? KVXUDFSR_CACHE_FLAG_ATTR
                                                    : (KVXUDFSR_CACHE_FLAG_ATTR | KVXUDFSR_CACHE_FLAG_DATA);
  if (node->vp && !(kvxudfsr_ext_flags_of(mp) & 0x8u)) {
    if (cache_trace(0))
      KVX_LOG(kInfo, kModFs,
              "[%s](tid=%08x) %s:%d unexpected use_cluster_io, expected direct io for zorm (mount_ext_flags=0x%08x)\n",
              serial_of(mp), current_thread(), __func__, __LINE__, kvxudfsr_ext_flags_of(mp));
    // The node lock is not held across ubc_msync, since paging can call back into the file system
    // and need that lock.
    kvxudfsr_cache_unlock_node(node);
    ubc_msync(node->vp, 0, static_cast<off_t>(kvxudfsr_cache_get_file_size(node)), nullptr, 4);
    kvxudfsr_cache_lock_node(node, KVXUDFSR_NO_TIME_LIMIT);
  }
  if (recursive && is_dir(node)) {
    for (Node* c = TAILQ_FIRST(&node->name_alist); c; c = TAILQ_NEXT(c, name_alist_link)) {
      // Each child is locked while the parent is held, the same order as in the lookups. A child
      // without the virtual attribute is skipped together with everything below it.
      kvxudfsr_cache_lock_node(c, KVXUDFSR_NO_TIME_LIMIT);
      if (c->attributes & KVXUDFSR_NODE_ATTR_HAS_VIRTUAL) kvxudfsr_cache_invalidate_cache(c, 1);
      kvxudfsr_cache_unlock_node(c);
    }
  }
  KVX_LOG(kInfo, kModFs, "err=%d", 0);
  return 0;
}

int kvxudfsr_cache_is_authorized(Node* node, uint32_t access, struct vfs_context* ctx) {
  struct kvxudfsr_mount* mp = node ? node->kvxudfsrmp : nullptr;
  if (!mp) return EINVAL;
  // Only requests with bit 0x02 or 0x40 are checked further; an access of 0x01 is granted here.
  if (!(access & 0x42u)) return 0;
  // Comes before the privilege checks, so a privileged process also gets EROFS on a read-only
  // mount.
  if (mp->host_mount && (vfs_flags(mp->host_mount) & 0x1u)) return EROFS;
  const int pid = vfs_context_pid(ctx);
  if (kvxudfsr_ext_flags_of(mp) & 0x1u) return 0;
  if (kvxudfsr_check_privileged_access(mp, pid)) return 0;
  KVX_LOG(kDebg, kModFs, "kvxudfsrcnp->vfs_name=%s\n", name_of(node));
  KVX_LOG(kDebg, kModFs, "kvxudfsrcnp->attributes=%08x\n", node->attributes);
  return EPERM;
}

// Inactive children do not count, so a folder that holds only removed nodes is empty. A null node
// or one that is not a folder gives 0, the same answer as a folder in use.
int kvxudfsr_cache_is_dir_empty(Node* node) {
  if (!node || !is_dir(node)) {
    KVX_COND_FAILED("kvxudfsrcnp->file_char & UDF_FILE_CHAR_DIR");
    return 0;
  }
  for (Node* c = TAILQ_FIRST(&node->name_alist); c; c = TAILQ_NEXT(c, name_alist_link)) {
    if (!is_inactive(c)) {
      KVX_LOG(kInfo, kModFs, "%s stil exsits\n", name_of(c));
      return 0;
    }
  }
  return 1;
}

// Counted by walking the name list at each call, so the cost grows with the folder. Inactive
// children and those with a parity owner are left out.
uint64_t kvxudfsr_cache_nchildren(Node* dir) {
  uint64_t n = 0;
  if (dir && is_dir(dir))
    for (Node* c = TAILQ_FIRST(&dir->name_alist); c; c = TAILQ_NEXT(c, name_alist_link))
      if (!is_inactive(c) && !c->parity_owner) ++n;
  KVX_LOG(kInfo, kModFs, "nchildren=%llu", static_cast<unsigned long long>(n));
  return n;
}

// Walks the unique-id list and does not filter by parity owner, so its result can differ from
// kvxudfsr_cache_nchildren for the same folder.
uint64_t kvxudfsr_cache_nchildren_uniqueid(Node* dir) {
  uint64_t n = 0;
  if (dir && is_dir(dir))
    for (Node* c = TAILQ_FIRST(&dir->uid_list); c; c = TAILQ_NEXT(c, uid_list_link))
      if (!is_inactive(c)) ++n;
  KVX_LOG(kInfo, kModFs, "nchildren=%llu", static_cast<unsigned long long>(n));
  return n;
}

}  // extern "C"
