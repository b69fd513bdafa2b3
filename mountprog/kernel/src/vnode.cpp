// Vnode services over the name tree: creation, identity changes, recycling,
// iteration, paths and accessors.
#include <pthread.h>

#include <cstring>
#include <mutex>

#include "internal.h"
#include "jexkern/kern_vnode.h"
#include "jexkern/name_tree.h"
#include "klog.h"

using namespace jexkern;

// Guards the name tree: the children maps and the names and parents of the entries. It is not
// recursive, so a thread that holds it must not call a function that takes DevrootLock.
pthread_mutex_t devroot_mtx = PTHREAD_MUTEX_INITIALIZER;

namespace {

// Holds devroot_mtx for a scope, so early returns release it.
class DevrootLock {
 public:
  DevrootLock() { pthread_mutex_lock(&devroot_mtx); }
  ~DevrootLock() { pthread_mutex_unlock(&devroot_mtx); }
  DevrootLock(const DevrootLock&) = delete;
  DevrootLock& operator=(const DevrootLock&) = delete;
};

// A name of `len` bytes, or up to its NUL when len is 0 or less; never past
// a NUL.
std::string bounded(const char* s, int len) {
  // A length of 3 takes "abc" from "abc/def", while a length of 10 on "abc" stops at the NUL.
  if (len <= 0) return std::string(s);
  return std::string(s, strnlen(s, static_cast<size_t>(len)));
}

std::string path_of(const vnode* vp) {
  std::string path;
  // A vnode that has no entry gives an empty path.
  if (vp->v_entry != nullptr) create_path(vp->v_entry, path);
  return path;
}

// A shared reference to the entry `e` through its parent's map; null when e
// is no longer (or never was) the entry its parent holds under its name.
std::shared_ptr<Entry> shared_in_parent(const Entry* e) {
  if (e == nullptr) return nullptr;
  // The parent link is weak, so this fails once the parent is gone, and also for an entry that has
  // no parent.
  std::shared_ptr<Entry> parent = e->parent.lock();
  if (!parent) return nullptr;
  auto it = parent->children.find(e->name);
  // The name alone is not proof: another entry may have taken it since, so the pointers are
  // compared.
  if (it == parent->children.end() || it->second.get() != e) return nullptr;
  return it->second;
}

}  // namespace

extern "C" {

// Builds a vnode from the parameters and enters it into the name tree. The tree owns it through
// its entry; *vpp is a plain pointer that holds no reference and is valid only while the entry
// lives. On an error after the first check *vpp is set to null.
errno_t vnode_create(uint32_t flavor, uint32_t size, void* data, vnode_t* vpp) {
  if (data == nullptr || vpp == nullptr) {
    KLOG_INVALID();
    return 22;
  }
  KLOG(kDebg, "enter vnode_create %lx, %lx\n", static_cast<unsigned long>(flavor),
       static_cast<unsigned long>(size));
  // data is read as vnode_create_params whatever flavor and size say; those two are only logged.
  const auto* params = static_cast<const vnode_create_params*>(data);
  const componentname* cnp = params->vnfs_cnp;
  // A missing component name is allowed and means the root, but one that is present must carry
  // both strings.
  if (cnp != nullptr && (cnp->cn_pnbuf == nullptr || cnp->cn_nameptr == nullptr)) {
    KLOG_INVALID();
    *vpp = nullptr;
    return 22;
  }

  auto vn = std::make_shared<::vnode>();
  vn->v_mount = params->vnfs_mp;
  vn->v_fsnode = params->vnfs_fsnode;
  vn->v_type = params->vnfs_vtype;
  vn->v_isvroot = params->vnfs_markroot;

  std::string parent_path;
  std::string name;
  if (cnp != nullptr) {
    // Copied into own strings, so the tree does not depend on the caller's name buffers after the
    // call.
    parent_path = bounded(cnp->cn_pnbuf, cnp->cn_pnlen);
    name = bounded(cnp->cn_nameptr, cnp->cn_namelen);
  }

  int err;
  {
    // The lock covers the lookup of the parent and the insertion, so no other holder of the lock
    // sees or changes the tree between them.
    DevrootLock lock;
    PathParser parser;
    if (cnp != nullptr) {
      KLOG(kDebg, "vnode_create path=%s/%s\n", parent_path.c_str(), name.c_str());
      parser.init(parent_path.c_str());
    } else {
      KLOG(kDebg, "vnode_create root\n");
      parser.init("");
    }
    std::shared_ptr<Entry> entry;
    err = insert_entry(fuse_get_devroot(), parser, name, vn, &entry);
  }
  // Without an entry nothing would own the vnode: refuse rather than hand
  // the core a pointer to freed memory.
  if (err != 0) {
    KLOG(kErr, "vnode_create cannot enter %s/%s err=%d", parent_path.c_str(), name.c_str(), err);
    *vpp = nullptr;
    return err;
  }
  *vpp = vn.get();
  return 0;
}

// Renames or moves the entry of vp: it is taken out of its parent's map, given the new name and
// parent that flags ask for, and put back. If the target name is taken, the old place is restored.
// A name must be passed even when only the parent changes, and name_hashval is only logged.
void vnode_update_identity(vnode_t vp, vnode_t dvp, const char* name, int name_len,
                           uint32_t name_hashval, int flags) {
  if (vp == nullptr || name == nullptr) {
    KLOG_INVALID();
    return;
  }
  KLOG(kNoti, "vnode_update_identity vp:%p, dvp:%p, name:%s, %d, %d, flags:%d\n",
       static_cast<void*>(vp), static_cast<void*>(dvp), name, name_len, name_hashval, flags);
  DevrootLock lock;
  Entry* self = vp->v_entry;
  if (self == nullptr) return;
  std::shared_ptr<Entry> old_parent = self->parent.lock();
  if (!old_parent) return;
  auto found = old_parent->children.find(self->name);
  if (found == old_parent->children.end()) return;
  if (found->second.get() != self) {
    // The name now belongs to another entry; taking it out would destroy a
    // vnode the core may still hold.
    KLOG(kErr, "Oops! %s->parent->children node doesn't match itself!!", self->name.c_str());
    return;
  }

  // This reference must be taken before the erase: the map's reference goes with it, and the entry
  // and its vnode could be destroyed while being moved.
  std::shared_ptr<Entry> entry = found->second;
  old_parent->children.erase(found);
  std::string old_name = entry->name;
  // The maps are keyed by name, so the name changes only while the entry is in no map; otherwise
  // its key and name would disagree.
  if (flags & VNODE_UPDATE_NAME) entry->name = bounded(name, name_len);

  std::shared_ptr<Entry> new_parent = old_parent;
  if ((flags & VNODE_UPDATE_PARENT) && dvp != nullptr) {
    // The map needs a shared reference, but the vnode holds only a plain entry pointer, so it is
    // fetched through the map that holds the directory. If that fails, the entry stays under its
    // old parent and a new name still applies.
    std::shared_ptr<Entry> p = shared_in_parent(dvp->v_entry);
    if (!p) {
      KLOG(kErr, "Oops! %s->parent->parent->children doesn't include parent!!",
           entry->name.c_str());
    } else {
      new_parent = std::move(p);
    }
  }

  // Tested before emplace, which does nothing on a duplicate key and would leave the entry with no
  // owner.
  if (new_parent->children.count(entry->name) != 0) {
    // Placing it would drop the entry and its vnode; keep it where it was.
    KLOG(kErr, "Oops! %s exists!", entry->name.c_str());
    entry->name = old_name;
    // The old slot is still free, since the lock has been held from the erase on.
    old_parent->children.emplace(entry->name, entry);
    return;
  }
  // The parent link and the map must change together: shared_in_parent and vnode_recycle find an
  // entry by following its parent and then its name.
  entry->parent = new_parent;
  new_parent->children.emplace(entry->name, entry);
}

// Drops the tree's hold on vp by erasing its entry from the parent's map. An entry already removed
// or replaced is no error and also returns 0. After a removal the caller must treat vp as gone.
int vnode_recycle(vnode_t vp) {
  if (vp == nullptr) {
    KLOG_INVALID();
    return 22;
  }
  // Taken first, as the messages below need the path and it cannot be built once the entry is
  // gone.
  std::string path = path_of(vp);
  KLOG(kDebg, "vnode_recycle :%s", path.c_str());
  Entry* self = vp->v_entry;
  std::shared_ptr<Entry> parent = self ? self->parent.lock() : nullptr;
  if (!parent) {
    KLOG(kInfo, "vnode_recycle : %s's node is already removed", path.c_str());
    return 0;
  }
  auto it = parent->children.find(self->name);
  if (it == parent->children.end()) {
    KLOG(kInfo, "vnode_recycle : %s's node is already removed", path.c_str());
    return 0;
  }
  // The name may belong to a newer vnode by now; erasing by name alone would destroy that one.
  if (it->second->vnode.get() != vp) {
    KLOG(kInfo, "vnode_recycle : %s's node is already replaced", path.c_str());
    return 0;
  }
  KLOG(kDebg, "vnode_recycle : remove %s's node", path.c_str());
  // Keeps the entry alive across the erase, so its destruction happens at the reset and not inside
  // the map operation.
  std::shared_ptr<Entry> removed = it->second;
  parent->children.erase(it);
  removed.reset();  // the entry, its subtree and vp go here unless held elsewhere
  return 0;
}

// Walks the tree below the root with callout and arg. A null arg is refused as well, so callers
// with nothing to pass still need a pointer. A missing root counts as an empty walk and returns 0.
int vnode_iterate(mount_t mp, int, int (*callout)(vnode_t, void*), void* arg) {
  if (mp == nullptr || callout == nullptr || arg == nullptr) {
    KLOG_INVALID();
    return 22;
  }
  // Held during the walk, so callout must not call vnode_create, vnode_update_identity, vn_getpath
  // or vnode_ref, which take the same lock.
  DevrootLock lock;
  std::shared_ptr<Entry> root = fuse_get_devroot();
  if (root) walk_child_nodes(root, callout, arg);
  return 0;
}

// *len holds the buffer size on entry and the path length with its NUL on success.
int vn_getpath(vnode_t vp, char* pathbuf, int* len) {
  if (vp == nullptr || pathbuf == nullptr || len == nullptr) {
    KLOG_INVALID();
    return 22;
  }
  std::string path;
  {
    DevrootLock lock;
    path = path_of(vp);
  }
  // The NUL needs a byte too: a 5-byte path fits when *len is 6, but with 5 the call returns 12
  // and leaves the buffer and *len unchanged.
  if (*len <= 0 || path.size() >= static_cast<size_t>(*len)) return 12;
  // Clearing the whole buffer also supplies the terminator, as the copy below leaves it out.
  std::memset(pathbuf, 0, static_cast<size_t>(*len));
  std::memcpy(pathbuf, path.data(), path.size());
  *len = static_cast<int>(path.size()) + 1;
  KLOG(kInfo, "vn_getpath :%s", path.c_str());
  return 0;
}

// Takes no count: it checks vp and logs its path. A vnode lives as long as its entry, so a call
// here does not protect it from vnode_recycle, and vnode_rele has nothing to undo.
int vnode_ref(vnode_t vp) {
  if (vp == nullptr) {
    KLOG_INVALID();
    return 22;
  }
  std::string path;
  {
    DevrootLock lock;
    path = path_of(vp);
  }
  KLOG(kDebg, "vnode_ref :%s", path.c_str());
  return 0;
}

void vnode_rele(vnode_t) {}

// Null gives 0, as in the other type tests, so a 0 does not prove that vp is a vnode of another
// type.
int vnode_isreg(vnode_t vp) {
  if (vp == nullptr) {
    KLOG_INVALID();
    return 0;
  }
  return vp->v_type == VREG;
}

int vnode_isdir(vnode_t vp) {
  if (vp == nullptr) {
    KLOG_INVALID();
    return 0;
  }
  return vp->v_type == VDIR;
}

int vnode_islnk(vnode_t vp) {
  if (vp == nullptr) {
    KLOG_INVALID();
    return 0;
  }
  return vp->v_type == VLNK;
}

int vnode_isvroot(vnode_t vp) {
  if (vp == nullptr) {
    KLOG_INVALID();
    return 0;
  }
  // Set from vnfs_markroot at creation, not worked out from the place in the tree.
  return vp->v_isvroot;
}

mount_t vnode_mount(vnode_t vp) {
  if (vp == nullptr) {
    KLOG_INVALID();
    return nullptr;
  }
  return vp->v_mount;
}

void* vnode_fsnode(vnode_t vp) {
  if (vp == nullptr) {
    KLOG_INVALID();
    return nullptr;
  }
  // The pointer given to vnode_create, handed back as it is; the vnode does not own what it points
  // to.
  return vp->v_fsnode;
}

uint32_t vnode_specrdev(vnode_t) { return 0; }

}  // extern "C"
