// Paths of nodes, the folder listing in unique-id order, the pre-order walk
// over a subtree and the depth-first search by EFE unique id.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <jexkern/kern_support.h>
#include <jexkern/kern_uio.h>
#include <jexkern/kern_vfs.h>

#include "kvxudfsr/node_cache.h"
#include "node_internal.h"

using namespace kvxudfsr;

namespace {

using Node = struct kvxudfsr_cache_node;

// The three type values are what write_entry stores in byte 6 of a record: folder, symbolic link,
// and one value for all other nodes.
constexpr uint8_t kEntryDir = 4;
constexpr uint8_t kEntryLink = 10;
constexpr uint8_t kEntryOther = 8;
// Bytes before the name: number at 0 to 3, record length at 4 and 5, type at 6, a zero byte at 7,
// name length at 8 and 9.
constexpr int kEntryHeader = 10;

// The walk up ends at the volume root (or at a node without parent).
bool stops_path(const Node* n) { return !n->parent || n == n->kvxudfsrmp->root_node; }

// Builds one zero-filled record and hands it over whole or not at all. The length formula leaves 2
// to 5 zero bytes after the name, so the name is terminated: a 5-byte name gives 15 + 4 = 19
// bytes, of which 10 are header, 5 name and 4 zeros.
int write_entry(uint32_t fileno, uint8_t type, const char* name, struct uio* uio) {
  const size_t len = strlen(name);
  const int reclen = static_cast<int>(15 + (len & ~size_t{3}));
  std::vector<uint8_t> rec(static_cast<size_t>(reclen), 0);
  memcpy(rec.data(), &fileno, 4);
  const uint16_t rl = static_cast<uint16_t>(reclen), nl = static_cast<uint16_t>(len);
  memcpy(rec.data() + 4, &rl, 2);
  rec[6] = type;
  memcpy(rec.data() + 8, &nl, 2);
  memcpy(rec.data() + kEntryHeader, name, len);
  return kvxudfsr_uiomove_atomic(rec.data(), reclen, uio);
}

}  // namespace

extern "C" {

// Counts bytes including the terminator, so the result can be used directly as an allocation size.
// 0 means a missing node or mount, not an empty path.
uint32_t kvxudfsr_cache_get_full_path_len(Node* node) {
  if (!node) {
    KVX_COND_FAILED("kvxudfsrcnp");
    return 0;
  }
  if (!node->kvxudfsrmp) {
    KVX_COND_FAILED("kvxudfsrmp");
    return 0;
  }
  // The root's path "/" needs two bytes with its terminator.
  if (stops_path(node)) return 2;
  // Starts at 1 for the terminator; each level then adds its name and one slash. For /a/bc that is
  // 1 + 3 + 2 = 6.
  uint32_t len = 1;
  for (Node* n = node; !stops_path(n); n = n->parent) len += static_cast<uint32_t>(strlen(n->vfs_name)) + 1;
  return len;
}

// Builds the path in a buffer of its own and copies it out at the end. When `size` is too small
// the caller gets ENAMETOOLONG, and buf may then hold a truncated path.
int kvxudfsr_cache_get_path(Node* node, char* buf, size_t size) {
  KVX_LOG(kInfo, kModFs, "name=%s", name_of(node));
  struct kvxudfsr_mount* mp = node ? node->kvxudfsrmp : nullptr;
  if (!mp || !buf) {
    KVX_COND_FAILED("kvxudfsrmp");
    return EINVAL;
  }
  if (stops_path(node)) {
    if (strlcpy(buf, "/", size) >= size) {
      KVX_LOG(kErr, kModFs, "err=%d\n", ENAMETOOLONG);
      return ENAMETOOLONG;
    }
    return 0;
  }
  const uint32_t len = kvxudfsr_cache_get_full_path_len(node);
  char* path = static_cast<char*>(calloc(1, len));
  if (!path) {
    KVX_COND_FAILED("mnt_path");
    return ENOMEM;
  }
  // The walk goes from the node upwards, so the path is filled from its end. For /a/bc, `at`
  // starts at 5, "bc" lands at 3, its slash at 2, "a" at 1 and the first slash at 0. calloc has
  // already supplied the terminator.
  size_t at = len - 1;
  for (Node* n = node; !stops_path(n); n = n->parent) {
    const size_t l = strlen(n->vfs_name);
    at -= l;
    memcpy(path + at, n->vfs_name, l);
    path[--at] = '/';
  }
  if (cache_trace(3))
    KVX_LOG(kInfo, kModFs, "[%s](tid=%08x) %s:%d path=%s\n", serial_of(mp), current_thread(), __func__, __LINE__,
            path);
  const int err = strlcpy(buf, path, size) >= size ? ENAMETOOLONG : 0;
  free(path);
  return err;
}

// Checks the room first, because uiomove by itself would copy a part of the record. ENOBUFS
// therefore means that nothing was written, and the listing can resume at the same entry.
int kvxudfsr_uiomove_atomic(const void* record, int length, struct uio* uio) {
  if (uio_resid(uio) < length) return ENOBUFS;
  return uiomove(const_cast<void*>(record), length, uio);
}

// The uio offset is the resume point: 0 stands for ".", 1 for "..", and from 2 on it is a child's
// unique id. A full buffer returns EINPROGRESS with the offset on the entry that did not fit,
// while 0 means the listing reached its end. `count` receives the entries written by this call
// only.
int kvxudfsr_cache_enumerate_children(Node* dir, struct uio* uio, int* count, struct vfs_context* ctx) {
  struct kvxudfsr_mount* mp = dir ? dir->kvxudfsrmp : nullptr;
  if (!mp) {
    KVX_COND_FAILED("kvxudfsrmp");
    return EINVAL;
  }
  int n = 0;
  if (count) *count = 0;
  int64_t o = uio_offset(uio);
  int err = 0;
  if (o == 0) {
    err = write_entry(static_cast<uint32_t>(dir->objid), kEntryDir, ".", uio);
    if (err) {
      uio_setoffset(uio, 0);
      return err == ENOBUFS ? EINPROGRESS : err;
    }
    ++n;
  }
  if (o <= 1) {
    // A folder without a parent lists itself as "..".
    const Node* up = dir->parent ? dir->parent : dir;
    err = write_entry(static_cast<uint32_t>(up->objid), kEntryDir, "..", uio);
    if (err) {
      uio_setoffset(uio, 1);
      if (count) *count = n;
      return err == ENOBUFS ? EINPROGRESS : err;
    }
    ++n;
    // Moves on from the fixed entries to the id of the first child. An empty folder gets 2, the
    // lowest offset outside the two fixed ones.
    Node* first = TAILQ_FIRST(&dir->avl_all_list);
    o = first ? static_cast<int64_t>(first->unique_id) : 2;
  }
  if (o < 2) {
    KVX_LOG(kErr, kModFs, "Unknown error. uio_off < 2. uio_off=%d\n", static_cast<int>(o));
    uio_setoffset(uio, o);
    if (count) *count = n;
    return EINVAL;
  }
  if (cache_trace(3))
    KVX_LOG(kInfo, kModFs, "[%s](tid=%08x) %s:%d numdirent=%d (expected 2)\n", serial_of(mp), current_thread(),
            __func__, __LINE__, n);
  // The offset need not be the id of an existing node, since a finished listing stores the last id
  // plus 1. No result here means there is nothing left to list.
  Node* c = kvxudfsr_avl_search(dir->avl_root, static_cast<uint64_t>(o), 1, nullptr);
  if (!c) {
    uio_setoffset(uio, o);
    if (count) *count = n;
    return 0;
  }
  const int pid = vfs_context_pid(ctx);
  const bool privileged = kvxudfsr_is_privileged_process(mp, pid) != 0;
  Node* last = nullptr;
  for (; c; c = TAILQ_NEXT(c, alist)) {
    // Recorded before the skips below, so that inactive or hidden nodes at the end still move the
    // final offset past themselves.
    last = c;
    if (is_inactive(c)) continue;
    if ((c->attributes & KVXUDFSR_NODE_ATTR_HIDDEN) && !privileged) continue;
    if (!c->vfs_name || !*c->vfs_name) {
      KVX_LOG(kErr, kModFs, "uninitialised vfs_name (parent=%s child=%p)\n", name_of(dir), static_cast<void*>(c));
      uio_setoffset(uio, static_cast<int64_t>(c->unique_id));
      if (count) *count = n;
      return EINVAL;
    }
    const uint8_t type = is_dir(c) ? kEntryDir : (c->symlink_target ? kEntryLink : kEntryOther);
    err = write_entry(static_cast<uint32_t>(c->objid), type, c->vfs_name, uio);
    if (err) {
      if (err != ENOBUFS) KVX_LOG(kErr, kModFs, "err=%d\n", err);
      // The next call starts again with this node. With ids 20, 21 and 25 and no room for 21, the
      // offset becomes 21 and 20 is not repeated.
      uio_setoffset(uio, static_cast<int64_t>(c->unique_id));
      if (count) *count = n;
      return err == ENOBUFS ? EINPROGRESS : err;
    }
    ++n;
  }
  uio_setoffset(uio, last ? static_cast<int64_t>(last->unique_id) + 1 : o);
  if (count) *count = n;
  KVX_LOG(kInfo, kModFs, "err=%d numdirent=%d", 0, n);
  return 0;
}

// Returns the node after x in pre-order, or null at the end. If S holds A and C, and A holds B,
// the walk from S gives A, B, C. With `descend` 0 the children of x are passed over.
Node* kvxudfsr_cache_get_next_node(struct kvxudfsr_mount*, Node* x, Node* start, int descend) {
  if (!start || !x) {
    KVX_LOG(kErr, kModFs, "kvxudfsr_cache_get_next_node error. Value is %p\n", static_cast<void*>(start));
    return nullptr;
  }
  if (descend && is_dir(x) && !TAILQ_EMPTY(&x->uid_list)) return TAILQ_FIRST(&x->uid_list);
  // Climbs until an ancestor has a next sibling. Stopping at `start` keeps the walk from running
  // on into the siblings of the subtree's root.
  while (x != start && x->parent) {
    Node* sibling = TAILQ_NEXT(x, uid_list_link);
    if (sibling) return sibling == start ? nullptr : sibling;
    x = x->parent;
  }
  return nullptr;
}

Node* kvxudfsr_cache_get_rec_req_file_node(Node* start, uint64_t unique_id) {
  if (!start) return nullptr;
  // A node with parity_owner set is not returned even when its id matches; the search goes on past
  // it.
  if (start->udf_data && start->udf_data->efe.unique_id == unique_id && !start->parity_owner) return start;
  if (!is_dir(start)) return nullptr;
  for (Node* c = TAILQ_FIRST(&start->name_alist); c; c = TAILQ_NEXT(c, name_alist_link))
    if (Node* hit = kvxudfsr_cache_get_rec_req_file_node(c, unique_id)) return hit;
  return nullptr;
}

}  // extern "C"
