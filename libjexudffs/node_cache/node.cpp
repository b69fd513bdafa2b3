// Node records: allocation, freeing, detaching, location bits, depth, dirty
// marks, extent helpers, file size, debug output and the tear-down at
// unmount.
#include <pthread.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <jexkern/kern_vnode.h>

#include "kvxudfsr/aed.h"
#include "kvxudfsr/cache.h"
#include "kvxudfsr/lists.h"
#include "kvxudfsr/node_cache.h"
#include "kvxudfsr/timestamp.h"
#include "node_internal.h"

using namespace kvxudfsr;

// Builds and tears down the tree of cache nodes that stands for a mounted volume. A node comes
// zeroed from a pool, gets its udf_data, locks and list heads in kvxudfsr_cache_alloc_node, and
// goes back through kvxudfsr_cache_free_node, which takes a folder's children with it. A folder
// links its children in several ways at once, by name, by unique id and by inactive state, so a
// node must leave the links of a surviving parent before it is freed. kvxudfsr_cache_setup has to
// run before the mount's mutexes are used, and kvxudfsr_cache_term destroys them only after the
// last node is gone.
struct kvxudfsr_parity_info;
extern "C" void kvxudfsr_cache_free_parity_info(struct kvxudfsr_parity_info* info);

namespace kvxudfsr {

// Runs once per node, before the first lock. kvxudfsr_cache_free_node destroys these same four
// objects, so a node that never came through here must not be passed to it.
void init_node_locks(struct kvxudfsr_cache_node* node) {
  pthread_mutex_init(&node->lock_mutex, nullptr);
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  // Timed waits on both conditions take their deadline as an absolute CLOCK_REALTIME time.
  pthread_condattr_setclock(&attr, CLOCK_REALTIME);
  pthread_cond_init(&node->lock_cond, &attr);
  pthread_cond_init(&node->zorm_cond, &attr);
  pthread_condattr_destroy(&attr);
  pthread_mutex_init(&node->zorm_mutex, nullptr);
}

namespace {

// Nodes and their UDF records are many and all alike (a mount builds one per
// entry of the volume): they come from slabs of a pool of their kind and go
// back to it when freed, instead of an allocation each. Under the address
// sanitizer each stays an allocation of its own, so that its checks see it.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPooled = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kPooled = false;
#else
constexpr bool kPooled = true;
#endif
#else
constexpr bool kPooled = true;
#endif

class Pool {
 public:
  // Rounds the record size up to the strictest alignment, so that records laid end to end in a
  // slab all start aligned. With an alignment of 16, a size of 100 becomes (100 + 15) / 16 * 16 =
  // 112.
  explicit Pool(size_t size) : size_((size + kAlign - 1) / kAlign * kAlign) {}
  // Zeroed, as from calloc; null when no memory is left. A slab comes from
  // the kernel already zeroed and its pages populated in one go, so only a
  // node given back is cleared: clearing fresh nodes cost a mount of many
  // entries a page fault per page and a third of its time.
  void* take() {
    if (!kPooled) return calloc(1, size_);
    void* p = nullptr;
    bool used = false;
    pthread_mutex_lock(&mutex_);
    // Returned records are used up before the slab is cut further; the one given back last goes
    // out first.
    if (free_ != nullptr) {
      p = free_;
      free_ = free_->next;
      used = true;
    } else {
      if (left_ == 0) {
        void* slab = mmap(nullptr, size_ * kPerSlab, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
        // mmap reports failure as MAP_FAILED, not as null. On failure left_ stays 0, so this call
        // returns null and the next one tries mmap again.
        next_ = slab != MAP_FAILED ? static_cast<uint8_t*>(slab) : nullptr;
        left_ = next_ != nullptr ? kPerSlab : 0;
      }
      if (left_ != 0) {
        p = next_;
        next_ += size_;
        --left_;
      }
    }
    pthread_mutex_unlock(&mutex_);
    // Clearing can wait until the mutex is released: the record is off the free list, so no other
    // thread can reach it.
    if (used) memset(p, 0, size_);
    return p;
  }
  // The record must come from this same pool, and whatever it owns must already be released, since
  // its first bytes are overwritten by the free link. Slabs are not handed back to the system;
  // their records only wait for the next take().
  void give(void* p) {
    if (p == nullptr) return;
    if (!kPooled) {
      free(p);
      return;
    }
    auto* f = static_cast<Free*>(p);
    pthread_mutex_lock(&mutex_);
    f->next = free_;
    free_ = f;
    pthread_mutex_unlock(&mutex_);
  }

 private:
  // Laid over the start of a free record, so the free list needs no memory of its own.
  struct Free {
    Free* next;
  };
  static constexpr size_t kAlign = alignof(std::max_align_t);
  // Records per mmap call: with a rounded size of 112 a slab takes 256 * 112 = 28672 bytes.
  static constexpr size_t kPerSlab = 256;
  const size_t size_;
  pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
  Free* free_ = nullptr;
  // Start of the uncut rest of the newest slab; it means something only while left_ is not 0.
  uint8_t* next_ = nullptr;
  size_t left_ = 0;
};

// Never destroyed: nodes may still be freed while the process ends.
Pool& node_pool() {
  // Initialisation of a local static is thread-safe in C++, so the first two callers cannot make
  // two pools.
  static Pool* pool = new Pool(sizeof(struct kvxudfsr_cache_node));
  return *pool;
}
Pool& udf_data_pool() {
  static Pool* pool = new Pool(sizeof(struct kvxudfsr_udf_data));
  return *pool;
}

// An empty TAILQ head points at itself, so zeroed memory is not yet a list that can be appended
// to. The tree roots need no such step: null is an empty tree.
void init_child_lists(struct kvxudfsr_cache_node* node) {
  TAILQ_INIT(&node->avl_all_list);
  TAILQ_INIT(&node->name_alist);
  TAILQ_INIT(&node->uid_list);
  TAILQ_INIT(&node->inactive_list);
}

}  // namespace

// Hands out a bare zeroed record. The udf_data, locks and list heads are still to be set up, as
// kvxudfsr_cache_alloc_node does.
struct kvxudfsr_cache_node* take_node() { return static_cast<struct kvxudfsr_cache_node*>(node_pool().take()); }

// Takes a node off every index of its parent that it is on, without freeing it or clearing
// node->parent. The name and unique id must still be those it was filed under, because both trees
// are searched by them. Without a parent there is nothing to do.
int unlink_from_parent(struct kvxudfsr_cache_node* parent, struct kvxudfsr_cache_node* node) {
  if (!parent) return 0;
  struct kvxudfsr_mount* mp = parent->kvxudfsrmp;
  // A cleared back link marks a node that is not on a list.
  if (node->name_alist_link.tqe_prev) {
    NameIndexGuard g(mp);
    // Deleting may rebalance the tree and change its root, so the new root is gathered in a local
    // and stored only when the delete succeeded.
    struct kvxudfsr_cache_node* root = parent->name_avl_root;
    if (kvxudfsr_name_avl_delete(parent, root, node, node->vfs_name, &root) == 0)
      parent->name_avl_root = root;
    else  // only on the list: a namesake holds the tree's place
      kvxudfsr_avl_pop_name_alist(parent, node);
  }
  if (node->inactive_link.tqe_prev) {
    TAILQ_REMOVE(&parent->inactive_list, node, inactive_link);
    // Clearing the link by hand marks the node as off the list, so a second call skips this step.
    node->inactive_link.tqe_prev = nullptr;
  }
  // The unique-id tree holds one node per key; a duplicate stands on the
  // all-list only.
  if (node->alist.tqe_prev) {
    // The search tells whether this very node holds the key. If A and B both have id 42 and A is
    // in the tree, unlinking B finds A, leaves the tree alone and takes B off the all-list only.
    if (kvxudfsr_avl_search(parent->avl_root, node->unique_id, 0, nullptr) == node)
      parent->avl_root = kvxudfsr_avl_delete(parent, parent->avl_root, node->unique_id);
    else
      kvxudfsr_avl_pop_alllist(parent, node, node->unique_id);
  }
  if (node->uid_list_link.tqe_prev) kvxudfsr_remove_list_by_unique_id(parent, node);
  return 0;
}

}  // namespace kvxudfsr

extern "C" {

// Children of the root get the root bit; deeper nodes copy the inheritable bits of their parent,
// which must therefore have its own attributes set first. A node without a parent gets 0.
uint32_t kvxudfsr_cache_decide_node_location(struct kvxudfsr_cache_node* node) {
  if (!node || !node->parent) return 0;
  if (node->kvxudfsrmp && node->parent == node->kvxudfsrmp->root_node) return KVXUDFSR_NODE_ATTR_LOC_ROOT;
  return node->parent->attributes & KVXUDFSR_NODE_ATTR_LOC_INHERIT;
}

// Puts a new record in node->udf_data without looking at the old pointer, so the node must not own
// one yet.
int kvxudfsr_cache_alloc_udf_data(struct kvxudfsr_cache_node* node) {
  auto* d = static_cast<struct kvxudfsr_udf_data*>(udf_data_pool().take());
  if (!d) {
    KVX_LOG(kErr, kModFs, "can't allocate udf_data\n");
    return ENOMEM;
  }
  kvxudfsr_extent_list_init(&d->extent_list);
  pthread_mutex_init(&d->share_mutex, nullptr);
  node->udf_data = d;
  return 0;
}

// Releases only the raw name, the mutex and the record itself. The extents, aed_info and
// fid_imp_use must be freed before, while the record can still be read; kvxudfsr_cache_free_node
// does it in that order.
int kvxudfsr_cache_free_udf_data(struct kvxudfsr_cache_node* node) {
  if (!node || !node->udf_data) return 0;
  free(node->udf_data->raw_name);
  pthread_mutex_destroy(&node->udf_data->share_mutex);
  udf_data_pool().give(node->udf_data);
  node->udf_data = nullptr;
  return 0;
}

// With keep_name set the node takes over the name, which must be from malloc because it ends in
// free(); otherwise it keeps a copy. When null is returned the caller still owns the name. The
// parent is only noted here: the node is not yet entered in any of its lists.
struct kvxudfsr_cache_node* kvxudfsr_cache_alloc_node(struct kvxudfsr_mount* mp, struct kvxudfsr_cache_node* parent,
                                                      char* name, int keep_name, uint8_t file_char,
                                                      uint32_t attributes, uint32_t type) {
  auto* node = take_node();
  if (!node) return nullptr;
  const int err = kvxudfsr_cache_alloc_udf_data(node);
  if (err) {
    KVX_LOG(kErr, kModFs, "can't allocate udf_data err:%d\n", err);
    // The locks are not initialised yet, so the record goes straight back to the pool instead of
    // through kvxudfsr_cache_free_node, which would destroy them.
    node_pool().give(node);
    return nullptr;
  }
  node->kvxudfsrmp = mp;
  node->parent = parent;
  node->file_char = file_char;
  node->type = type;
  // The location is worked out from node->parent and node->kvxudfsrmp, so both must be set by now.
  node->attributes = attributes | kvxudfsr_cache_decide_node_location(node);
  init_node_locks(node);
  TAILQ_INIT(&node->hash_list);
  if (file_char & UDF_FILE_CHAR_DIR) init_child_lists(node);
  else TAILQ_INIT(&node->uid_list);
  if (keep_name) {
    node->vfs_name = name;
  } else if (name) {
    node->vfs_name = strdup(name);
    if (!node->vfs_name) {
      KVX_LOG(kErr, kModFs, "can't allocate name.name_len=%d\n", static_cast<int>(strlen(name)));
      // From here on the locks and lists exist, so the ordinary free path can undo everything.
      kvxudfsr_cache_free_node(node);
      return nullptr;
    }
  }
  // Borrows the vfs_name string and does not own it: code that replaces vfs_name must reset this
  // pointer too.
  node->name_key = node->vfs_name;
  return node;
}

int kvxudfsr_cache_alloc_zorm_data(struct kvxudfsr_mount* mp, struct kvxudfsr_cache_node* node) {
  if (!mp || !node) {
    KVX_LOG(kErr, kModFs, "%s\n", !mp ? "kvxudfsrmp" : "kvxudfsrcnp");
    return EINVAL;
  }
  // A second call keeps the record already there, with its contents, and reports success.
  if (node->zorm_data) return 0;
  auto* z = static_cast<struct kvxudfsr_zorm_data*>(calloc(1, sizeof(struct kvxudfsr_zorm_data)));
  if (!z) {
    KVX_LOG(kErr, kModFs, "can't allocate udf_data\n");
    return ENOMEM;
  }
  pthread_mutex_init(&z->mutex, nullptr);
  pthread_cond_init(&z->cond, nullptr);
  node->zorm_data = z;
  return 0;
}

// No thread may hold the mutex or wait on the condition by now: POSIX leaves destroying them in
// use undefined.
int kvxudfsr_cache_free_zorm_data(struct kvxudfsr_cache_node* node) {
  if (!node || !node->zorm_data) return 0;
  pthread_mutex_destroy(&node->zorm_data->mutex);
  pthread_cond_destroy(&node->zorm_data->cond);
  free(node->zorm_data);
  node->zorm_data = nullptr;
  return 0;
}

// Frees a node and, for a folder, everything below it by recursion. It does not unlink the node
// from its own parent, so the caller does that first. The mount must still exist, as its counter
// and name index are used on the way.
int kvxudfsr_cache_free_node(struct kvxudfsr_cache_node* node) {
  if (!node) return 0;
  // Only the count itself must be exact; relaxed order is enough because no other data is
  // published through it.
  if (node->status == KVXUDFSR_NODE_STATUS_INACTIVE && node->kvxudfsrmp)
    __atomic_sub_fetch(&node->kvxudfsrmp->inactive_nodes, 1u, __ATOMIC_RELAXED);
  pthread_mutex_destroy(&node->lock_mutex);
  pthread_cond_destroy(&node->lock_cond);
  pthread_mutex_destroy(&node->zorm_mutex);
  pthread_cond_destroy(&node->zorm_cond);
  free(node->vfs_name);
  node->vfs_name = nullptr;
  free(node->symlink_target);
  if (node->parity_info) kvxudfsr_cache_free_parity_info(node->parity_info);
  // A proxy is treated as borrowing its udf_data; freeing it here would leave the owner with a
  // dead pointer.
  const bool owns_udf = node->type != KVXUDFSR_NODE_TYPE_PROXY;
  if (node->udf_data && owns_udf) {
    free(node->udf_data->fid_imp_use);
    kvxudfsr_aed_info_free(node->udf_data->aed_info);
    kvxudfsr_extent_list_destory(&node->udf_data->extent_list);
    kvxudfsr_cache_free_udf_data(node);
  }
  kvxudfsr_cache_free_zorm_data(node);
  while (auto* h = TAILQ_FIRST(&node->hash_list)) {
    TAILQ_REMOVE(&node->hash_list, h, link);
    free(h->hash);
    free(h);
  }
  if (node->file_char & UDF_FILE_CHAR_DIR) {
    // This list and the next only link the children and do not own them, so both are emptied
    // before any child is freed.
    while (auto* c = TAILQ_FIRST(&node->uid_list)) {
      TAILQ_REMOVE(&node->uid_list, c, uid_list_link);
      c->uid_list_link.tqe_prev = nullptr;
    }
    while (auto* c = TAILQ_FIRST(&node->avl_all_list)) {
      // The back link of the first entry must point at the list head. TAILQ_REMOVE writes through
      // that link, so on a mismatch the loop stops rather than write to a stray address.
      if (c->alist.tqe_prev != &node->avl_all_list.tqh_first) {
        KVX_LOG(kErr, kModFs,
                "[TAILQ_REMOVE] detect invalid pointer. &kvxudfsrcnp->avl_all_list=%p "
                "child_unique_id->alist.tqe_prev=%p\n",
                static_cast<void*>(&node->avl_all_list), static_cast<void*>(c->alist.tqe_prev));
        break;
      }
      TAILQ_REMOVE(&node->avl_all_list, c, alist);
    }
    // Inactive children pushed out of the name tree are on no other list
    // that frees: they go with the folder.
    while (auto* c = TAILQ_FIRST(&node->inactive_list)) {
      TAILQ_REMOVE(&node->inactive_list, c, inactive_link);
      kvxudfsr_cache_free_node(c);
    }
    while (auto* c = TAILQ_LAST(&node->name_alist, kvxudfsr_node_list_head)) {
      if (node->kvxudfsrmp) {
        // The guard covers just the removal. It ends with this block, before the child is freed,
        // because that recursion takes the guard again for the child's own children.
        NameIndexGuard g(node->kvxudfsrmp);
        struct kvxudfsr_cache_node* root = node->name_avl_root;
        if (kvxudfsr_name_avl_delete(node, root, c, c->vfs_name, &root) == 0)
          node->name_avl_root = root;
        else
          kvxudfsr_avl_pop_name_alist(node, c);
      } else {
        // Without a mount there is no guard to take. Only the list is popped, as the tree's root
        // goes away with the folder.
        kvxudfsr_avl_pop_name_alist(node, c);
      }
      kvxudfsr_cache_free_node(c);
    }
  }
  node_pool().give(node);
  return 0;
}

// Takes an inactive node out of the parent's name index and nothing else: the other lists keep it
// and it is not freed. A node still active gives EBUSY, a folder with children ENOTEMPTY, and a
// null parent counts as done. If the delete fails, its error is passed on and the root stays as it
// was.
int kvxudfsr_cache_detach_node(struct kvxudfsr_cache_node* parent, struct kvxudfsr_cache_node* node) {
  if (!is_inactive(node)) return EBUSY;
  if (is_dir(node) && !TAILQ_EMPTY(&node->name_alist)) return ENOTEMPTY;
  if (!parent) return 0;
  struct kvxudfsr_mount* mp = parent->kvxudfsrmp;
  NameIndexGuard g(mp);
  struct kvxudfsr_cache_node* root = parent->name_avl_root;
  const int err = kvxudfsr_name_avl_delete(parent, root, node, node->vfs_name, &root);
  if (err == 0) parent->name_avl_root = root;
  return err;
}

// Counts levels including the node itself: a file or an empty folder is 1, a folder holding one
// file is 2, and a folder/subfolder/file chain is 3. The name list must not change during the
// walk.
int kvxudfsr_cache_get_dir_depth(struct kvxudfsr_cache_node* node) {
  if (!node || !is_dir(node) || TAILQ_EMPTY(&node->name_alist)) return 1;
  int deepest = 0;
  for (auto* c = TAILQ_FIRST(&node->name_alist); c; c = TAILQ_NEXT(c, name_alist_link)) {
    const int d = kvxudfsr_cache_get_dir_depth(c);
    if (d > deepest) deepest = d;
  }
  return 1 + deepest;
}

// Gives the level of a node: 0 for the root (and for null), 1 for its children.
int kvxudfsr_cache_count_ancestors(struct kvxudfsr_cache_node* node) {
  int n = 0;
  for (auto* p = node ? node->parent : nullptr; p; p = p->parent) ++n;
  return n;
}

int kvxudfsr_cache_check_new_object_level(struct kvxudfsr_cache_node* parent) {
  if (!parent) return EINVAL;
  // The new object lies one level below its folder; the root is level 0.
  const int level = kvxudfsr_cache_count_ancestors(parent) + 1;
  // The limit itself is still allowed. A folder at level KVXUDFSR_MAX_DIR_LEVEL - 1 can take a new
  // object, while one at KVXUDFSR_MAX_DIR_LEVEL cannot.
  return level > KVXUDFSR_MAX_DIR_LEVEL ? ENAMETOOLONG : 0;
}

int kvxudfsr_cache_set_dirty(struct kvxudfsr_cache_node* node) {
  if (!node) return EINVAL;
  kvxudfsr_cache_lock_node(node, KVXUDFSR_NO_TIME_LIMIT);
  node->cache_dirty = 1;
  kvxudfsr_cache_unlock_node(node);
  return 0;
}

// Goes one level up and no further; a node without a parent marks just itself.
int kvxudfsr_cache_set_parent_dirty(struct kvxudfsr_cache_node* node) {
  if (!node) return EINVAL;
  kvxudfsr_cache_lock_node(node, KVXUDFSR_NO_TIME_LIMIT);
  node->cache_dirty = 1;
  if (node->parent) node->parent->cache_dirty = 1;
  kvxudfsr_cache_unlock_node(node);
  return 0;
}

int kvxudfsr_cache_set_dirty_to_root(struct kvxudfsr_cache_node* node) {
  if (!node) return EINVAL;
  // Each step locks and unlocks one node, so no two node locks are held together. For root/a/b it
  // marks b, then a, then the root.
  for (auto* n = node; n; n = n->parent) kvxudfsr_cache_set_dirty(n);
  return 0;
}

// Walks the whole subtree, since a child may have a partial write when its folder has none.
void kvxudfsr_cache_dirty_node_for_defect(struct kvxudfsr_cache_node* node) {
  if (!node) return;
  if (node->partial_write) {
    node->cache_dirty = 1;
    // A node due for a new place forgets its old block numbers, for the file entry as well as for
    // the stream directory.
    if (node->new_location) {
      if (node->udf_data) node->udf_data->efe_loc = INVALID_LBN;
      node->stream_dir_loc = INVALID_LBN;
    }
  }
  if (is_dir(node))
    for (auto* c = TAILQ_FIRST(&node->name_alist); c; c = TAILQ_NEXT(c, name_alist_link))
      kvxudfsr_cache_dirty_node_for_defect(c);
}

uint32_t kvxudfsr_cache_count_cache_dirty(struct kvxudfsr_cache_node* node) {
  if (!node) return 0;
  // A node with a parity_owner is not counted itself, but the nodes below it still are.
  uint32_t n = (node->cache_dirty && !node->parity_owner) ? 1 : 0;
  if (is_dir(node))
    for (auto* c = TAILQ_FIRST(&node->name_alist); c; c = TAILQ_NEXT(c, name_alist_link))
      n += kvxudfsr_cache_count_cache_dirty(c);
  return n;
}

// Byte offset in the file at which the entry starts: with extents of 4096, 2048 and 8192 bytes the
// third gives 6144. Entries are compared by address, so an equal extent from elsewhere gives -1,
// as does null.
int64_t EXTENT_ENTRY_TOTAL_OFFSET(struct kvxudfsr_cache_node* node, struct kvxudfsr_extent_entry* entry) {
  if (!node || !node->udf_data) return -1;
  int64_t offset = 0;
  for (auto* e = TAILQ_FIRST(&node->udf_data->extent_list.entries); e; e = TAILQ_NEXT(e, link)) {
    if (e == entry) return offset;
    offset += EXTENT_LENGTH(e->extent.len);
  }
  return -1;
}

uint32_t EXTENT_ENTRY_NUM(struct kvxudfsr_cache_node* node) {
  if (!node || !node->udf_data) return 0;
  return kvxudfsr_extent_list_get_count(&node->udf_data->extent_list);
}

// Counts back from the tail, with 0 as the last entry. In a list of three, 2 gives the first entry
// and 3 gives null.
struct kvxudfsr_extent_entry* EXTENT_ENTRY_FROM_LAST(struct kvxudfsr_cache_node* node, uint32_t n) {
  if (!node || !node->udf_data) return nullptr;
  auto* e = TAILQ_LAST(&node->udf_data->extent_list.entries, kvxudfsr_extent_entry_head);
  for (uint32_t i = 0; e && i < n; ++i) e = TAILQ_PREV(e, kvxudfsr_extent_entry_head, link);
  return e;
}

// Here bytes is the amount to cut off the end, not the size to keep. Cutting 3000 from extents of
// 4096 and 2048 removes the last one, leaving 952 to cut, and shortens the first to 3144. Asking
// for more than the list holds empties it and still returns 0.
int kvxudfsr_cache_trunc_extent(struct kvxudfsr_extent_list* list, uint64_t bytes) {
  KVX_LOG(kInfo, kModFs, "truncate size=%llu", static_cast<unsigned long long>(bytes));
  while (bytes > 0 && !TAILQ_EMPTY(&list->entries)) {
    auto* e = TAILQ_LAST(&list->entries, kvxudfsr_extent_entry_head);
    const uint32_t len = EXTENT_LENGTH(e->extent.len);
    if (len >= bytes) {
      // The length word also carries flags, so they are taken out and joined to the new length.
      // The cast loses nothing, because bytes is at most len here.
      e->extent.len = EXTENT_MAKE_LEN(len - static_cast<uint32_t>(bytes), EXTENT_FLAGS(e->extent.len));
      if (len == bytes) kvxudfsr_extent_list_remove(list, e);
      break;
    }
    kvxudfsr_extent_list_remove(list, e);
    bytes -= len;
  }
  // Lengths were edited in place, behind the back of the list's index, so it is built anew before
  // anyone looks up an offset.
  kvxudfsr_extent_list_rebuild_index(list);
  return 0;
}

uint64_t kvxudfsr_cache_get_file_size(struct kvxudfsr_cache_node* node) {
  if (!node) return 0;
  if (is_dir(node)) return 0;
  // Tested before the type, so a link has the length of its target whatever kind of node it is:
  // "../a" gives 4.
  if (node->symlink_target) return strlen(node->symlink_target);
  switch (node->type) {
    case KVXUDFSR_NODE_TYPE_UDF:
    case KVXUDFSR_NODE_TYPE_PROXY:
      return node->udf_data ? shared_length(node->udf_data) : 0;
    case KVXUDFSR_NODE_TYPE_VIRTUAL:
      return node->zorm_data ? node->zorm_data->file_size : 0;
    case KVXUDFSR_NODE_TYPE_MASTER:
      // A master node's zorm_data wins even when its size is 0; the udf_data counts only when
      // there is none.
      if (node->zorm_data) return node->zorm_data->file_size;
      return node->udf_data ? shared_length(node->udf_data) : 0;
    default:
      return 0;
  }
}

// Sets a new size within the space already allocated; it does not add extents. The caller must
// hold the node's lock, which is let go and taken again near the end when there is a vnode, so
// anything read from the node before the call may be out of date after it.
int kvxudfsr_cache_set_file_size(struct kvxudfsr_cache_node* node, uint64_t size) {
  struct kvxudfsr_mount* mp = node ? node->kvxudfsrmp : nullptr;
  if (!mp) return EINVAL;
  if (is_dir(node)) {
    KVX_COND_FAILED("!( kvxudfsrcnp->file_char & UDF_FILE_CHAR_DIR )");
    return EISDIR;
  }
  kvxudfsr_cache_node_debug(node);
  // Such a file may shrink or keep its size, but not grow.
  if ((node->attributes & KVXUDFSR_NODE_ATTR_MANUAL_ALLOCATION) && kvxudfsr_cache_get_file_size(node) < size) {
    KVX_LOG(kErr, kModFs, "this file is manual allocation file.\n");
    return EINVAL;
  }
  if (node->type == KVXUDFSR_NODE_TYPE_UDF || node->type == KVXUDFSR_NODE_TYPE_PROXY) {
    struct kvxudfsr_udf_data* d = node->udf_data;
    if (!d) return EINVAL;
    {
      // The record may be shared with other nodes, so the extents, block count and sizes change
      // together under its guard.
      SharedUdfDataGuard hold(d);
      const uint64_t allocated =
          kvxudfsr_extent_list_get_selected_length(&d->extent_list, KVXUDFSR_EXTENT_SELECT_ALLOCATED);
      if (size > allocated) {
        KVX_LOG(kErr, kModFs, "can not expand file size without tqfsctrl.\n");
        return EINVAL;
      }
      if (size < allocated) {
        // With 8192 bytes allocated and a new size of 5000, 3192 bytes are cut from the tail.
        const int err = kvxudfsr_cache_trunc_extent(&d->extent_list, allocated - size);
        if (err) return err;
      }
      const uint64_t recorded =
          kvxudfsr_extent_list_get_selected_length(&d->extent_list, KVXUDFSR_EXTENT_SELECT_RECORDED);
      const uint32_t bs = mp->logical_block_size ? mp->logical_block_size : 2048;
      // Measured after the cut and rounded up to whole blocks: 5000 recorded bytes in blocks of
      // 2048 make 3. The fallback above keeps a mount without a block size from dividing by zero.
      d->efe.logblks_rec = (recorded + bs - 1) / bs;
      if (cache_trace(3))
        KVX_LOG(kInfo, kModFs, "[%s](tid=%08x) %s:%d num_recorded_blks=%d\n", serial_of(mp), current_thread(),
                __func__, __LINE__, static_cast<int>(d->efe.logblks_rec));
      d->efe.inf_len = size;
      d->efe.object_size = size;
    }
    struct timespec now = {};
    nanotime(&now);
    kvxudfsr_timespec2timestamp(mp, &now, &d->efe.attrtime);
  } else if (node->type == KVXUDFSR_NODE_TYPE_VIRTUAL || node->type == KVXUDFSR_NODE_TYPE_MASTER) {
    if (node->zorm_data) node->zorm_data->file_size = size;
    // These cases end here, so the size known to the vnode is not touched.
    if (!node->zorm_data || (kvxudfsr_ext_flags_of(mp) & 0x8u)) {
      node->recorded_length = size;
      return 0;
    }
  } else {
    node->recorded_length = size;
    return 0;
  }
  if (node->vp) {
    // ubc_setsize runs without the node's lock. Other threads can get in meanwhile, so
    // recorded_length is written only once the lock is back.
    kvxudfsr_cache_unlock_node(node);
    ubc_setsize(node->vp, static_cast<off_t>(size));
    kvxudfsr_cache_lock_node(node, KVXUDFSR_NO_TIME_LIMIT);
  }
  node->recorded_length = size;
  kvxudfsr_cache_node_debug(node);
  return 0;
}

void kvxudfsr_cache_node_debug(struct kvxudfsr_cache_node* node) {
  // Checked first, so that the extent list is not walked when nothing would be printed.
  if (!CheckLogLevel_syslog_jexlog(kInfo)) return;
  if (!node) {
    KVX_LOG(kInfo, kModFs, "Cache Node Debug: null ptr\n");
    return;
  }
  KVX_LOG(kInfo, kModFs, "recorded_length=%llu (bytes)\n", static_cast<unsigned long long>(node->recorded_length));
  if (node->type == KVXUDFSR_NODE_TYPE_UDF && node->udf_data) kvxudfsr_extent_list_debug(&node->udf_data->extent_list);
}

namespace {

void dump_node(struct kvxudfsr_cache_node* n, int depth) {
  static const char kGuide[] =
      "   |  |  |  |  |  |  |  |  |  |  |  |  |  |  |  |  |  |  |  |  |  |  |  |  |  |  |  |  |  |  |  |  |  |  |"
      "  |  |  |  |  |  |  |  |  |  |  |  |  |  |  |  |  |  |  |  |  |  |  |  |  |  |  |  |  |  |  |  |  |  |  |";
  int indent = 3 * depth;
  // The guide text ends here, less its closing null; nodes nested deeper are all printed at this
  // widest indent.
  if (indent > static_cast<int>(sizeof kGuide) - 1) indent = sizeof kGuide - 1;
  KVX_LOG(kDebg, kModFs, "%.*s+--o %s [addr=%p]\n", indent, kGuide, name_of(n), static_cast<void*>(n));
  // For a folder the bar runs on down to its children, which are printed after its own block.
  const char mark = is_dir(n) ? '|' : ' ';
  KVX_LOG(kDebg, kModFs, "%.*s %c {\n", indent, kGuide, mark);
  KVX_LOG(kDebg, kModFs, "kvxudfsrmp=%p", static_cast<void*>(n->kvxudfsrmp));
  KVX_LOG(kDebg, kModFs, "vp=%p", static_cast<void*>(n->vp));
  KVX_LOG(kDebg, kModFs, "objid=%08x", static_cast<unsigned>(n->objid));
  KVX_LOG(kDebg, kModFs, "parent=%p", static_cast<void*>(n->parent));
  KVX_LOG(kDebg, kModFs, "file_char=%02x", n->file_char);
  KVX_LOG(kDebg, kModFs, "file_flags=%08x", n->file_flags);
  KVX_LOG(kDebg, kModFs, "attributes=%08x", n->attributes);
  KVX_LOG(kDebg, kModFs, "status=%08x", n->status);
  KVX_LOG(kDebg, kModFs, "cache_flags=%08x cache_dirty=%02x", n->cache_flags, n->cache_dirty);
  if ((n->type == KVXUDFSR_NODE_TYPE_UDF || n->type == KVXUDFSR_NODE_TYPE_PROXY) && n->udf_data) {
    KVX_LOG(kDebg, kModFs, "udf_data");
    KVX_LOG(kDebg, kModFs, "{");
    KVX_LOG(kDebg, kModFs, "efe_loc=%08x", n->udf_data->efe_loc);
    KVX_LOG(kDebg, kModFs, "aed_info=%p", static_cast<void*>(n->udf_data->aed_info));
    KVX_LOG(kDebg, kModFs, "}");
  }
  if (n->type == KVXUDFSR_NODE_TYPE_MASTER && n->zorm_data) {
    KVX_LOG(kDebg, kModFs, "zorm_data(Virtual)");
    KVX_LOG(kDebg, kModFs, "{");
    KVX_LOG(kDebg, kModFs, "perm=%08x", n->zorm_data->perm);
    KVX_LOG(kDebg, kModFs, "uid=%08x", n->zorm_data->uid);
    KVX_LOG(kDebg, kModFs, "gid=%08x", n->zorm_data->gid);
    KVX_LOG(kDebg, kModFs, "file_size=%lld", static_cast<long long>(n->zorm_data->file_size));
    KVX_LOG(kDebg, kModFs, "}");
  }
  KVX_LOG(kDebg, kModFs, " }");
  if (is_dir(n))
    for (auto* c = TAILQ_FIRST(&n->name_alist); c; c = TAILQ_NEXT(c, name_alist_link)) dump_node(c, depth + 1);
}

// Frees every child of a folder (its indexes emptied), keeping the folder.
void free_children(struct kvxudfsr_cache_node* dir) {
  // A mount may lack one of the two folders passed in, so null is accepted.
  if (!dir) return;
  // The unique-id lists only link the children: emptied before any child
  // is freed, they never point at freed memory.
  while (auto* c = TAILQ_FIRST(&dir->uid_list)) TAILQ_REMOVE(&dir->uid_list, c, uid_list_link);
  while (auto* c = TAILQ_FIRST(&dir->avl_all_list)) TAILQ_REMOVE(&dir->avl_all_list, c, alist);
  // The unique-id tree is made of the children themselves, so it is dropped whole before the first
  // of them is freed.
  dir->avl_root = nullptr;
  while (auto* c = TAILQ_FIRST(&dir->inactive_list)) {
    TAILQ_REMOVE(&dir->inactive_list, c, inactive_link);
    kvxudfsr_cache_free_node(c);
  }
  while (auto* c = TAILQ_LAST(&dir->name_alist, kvxudfsr_node_list_head)) {
    {
      // Released at the end of the inner block, since freeing the child takes the guard again for
      // the folders below it.
      NameIndexGuard g(dir->kvxudfsrmp);
      struct kvxudfsr_cache_node* root = dir->name_avl_root;
      if (kvxudfsr_name_avl_delete(dir, root, c, c->vfs_name, &root) == 0)
        dir->name_avl_root = root;
      else
        kvxudfsr_avl_pop_name_alist(dir, c);
    }
    kvxudfsr_cache_free_node(c);
  }
  dir->name_avl_root = nullptr;
}

}  // namespace

int kvxudfsr_cache_dump(struct kvxudfsr_mount* mp, struct kvxudfsr_cache_node* node, int depth) {
  if (!CheckLogLevel_syslog_jexlog(kDebg)) return 0;
  // No node means the whole cache from the mount's root, under a heading; depth is then the
  // starting indent.
  if (!node) {
    node = mp ? mp->root_node : nullptr;
    KVX_LOG(kDebg, kModFs, "----------------dump cache------------------\n");
  }
  if (node) dump_node(node, depth);
  return 0;
}

int kvxudfsr_cache_setup(struct kvxudfsr_mount* mp) {
  if (!mp) return EINVAL;
  pthread_mutex_init(&mp->name_index_mutex, nullptr);
  pthread_mutex_init(&mp->root_vnode_mutex, nullptr);
  pthread_mutex_init(&mp->obj_creation_mutex, nullptr);
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  // Timed waits for obj_creation_cond therefore use absolute wall clock deadlines, like those on
  // the nodes.
  pthread_condattr_setclock(&attr, CLOCK_REALTIME);
  pthread_cond_init(&mp->obj_creation_cond, &attr);
  pthread_condattr_destroy(&attr);
  mp->obj_creation_busy = 0;
  mp->num_files = 0;
  mp->num_dirs = 0;
  mp->reserved_files = 0;
  mp->reserved_dirs = 0;
  return 0;
}

int kvxudfsr_cache_term(struct kvxudfsr_mount* mp) {
  if (!mp) return EINVAL;
  // The nodes go first: freeing them still takes the name index guard and lowers the mount's
  // inactive count. The mutexes are destroyed only after both trees are gone.
  kvxudfsr_cache_free_node(mp->root_node);
  mp->root_node = nullptr;
  kvxudfsr_cache_free_node(mp->shadow_node);
  mp->shadow_node = nullptr;
  pthread_mutex_destroy(&mp->obj_creation_mutex);
  pthread_cond_destroy(&mp->obj_creation_cond);
  pthread_mutex_destroy(&mp->root_vnode_mutex);
  pthread_mutex_destroy(&mp->name_index_mutex);
  return 0;
}

// Empties both trees but keeps their top nodes and the mount's locks, so kvxudfsr_cache_term can
// follow and finds folders without children.
int kvxudfsr_cache_term_sub(struct kvxudfsr_mount* mp) {
  if (!mp) return EINVAL;
  free_children(mp->root_node);
  free_children(mp->shadow_node);
  return 0;
}

}  // extern "C"
