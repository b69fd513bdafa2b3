// Helpers of open and close: the unique-id index of a node's parent, the
// mount's write-open list, the active node of a vnode, the open counts of a
// file and the full release of a node lock.
#include <cerrno>
#include <cstdlib>

#include "kvxudfsr/lists.h"
#include "log.h"
#include "vnop_b_internal.h"

namespace kvxudfsr::vnop {

void unindex_unique_id(Node* parent, Node* node) {
  if (parent == nullptr) return;
  if (node->alist.tqe_prev) {
    if (kvxudfsr_avl_search(parent->avl_root, node->unique_id, 0, nullptr) == node)
      parent->avl_root = kvxudfsr_avl_delete(parent, parent->avl_root, node->unique_id);
    else
      kvxudfsr_avl_pop_alllist(parent, node, node->unique_id);
    node->alist.tqe_prev = nullptr;
  }
  if (node->uid_list_link.tqe_prev) {
    kvxudfsr_remove_list_by_unique_id(parent, node);
    node->uid_list_link.tqe_prev = nullptr;
  }
}

void index_unique_id(Node* parent, Node* node) {
  if (parent == nullptr || node->udf_data == nullptr) return;
  const uint64_t key = node->udf_data->efe.unique_id;
  if (kvxudfsr_insert_list_by_unique_id(parent, node) != 0) KVX_LOG(kErr, kModFs, "faile insert unique id list\n");
  parent->avl_root = kvxudfsr_avl_insert(parent, parent->avl_root, node, key, 1);
}

int add_write_open_entry(struct kvxudfsr_mount* mp, Node* master) {
  auto* e = static_cast<kvxudfsr_write_open_entry*>(calloc(1, sizeof(kvxudfsr_write_open_entry)));
  if (e == nullptr) return ENOMEM;
  e->objid = master->objid;
  e->master = master;
  pthread_mutex_lock(&mp->write_open_mutex);
  if (master->open_entry != nullptr) {
    pthread_mutex_unlock(&mp->write_open_mutex);
    free(e);
    return 0;
  }
  // Appended at the tail.
  kvxudfsr_write_open_entry** at = &mp->write_open_head;
  while (*at) at = &(*at)->next;
  e->prev = at;
  *at = e;
  __atomic_store_n(&mp->write_open_added, 1, __ATOMIC_RELEASE);
  // Under the mutex: the agent opens the proxy without the master's lock,
  // and a flush holds the mutex across its passes.
  master->open_entry = e;
  pthread_mutex_unlock(&mp->write_open_mutex);
  return 0;
}

// The entry goes at the writer's last close (or when the file is removed):
// until then the flush leaves the file alone and a sync only asks the agent
// to push its buffers, so an entry left behind would keep the file off the
// disc and the volume busy for good.
void drop_write_open_entry(struct kvxudfsr_mount* mp, Node* node) {
  pthread_mutex_lock(&mp->write_open_mutex);
  auto* e = static_cast<kvxudfsr_write_open_entry*>(node->open_entry);
  if (e == nullptr) {
    pthread_mutex_unlock(&mp->write_open_mutex);
    return;
  }
  if (e->prev) *e->prev = e->next;
  if (e->next) e->next->prev = e->prev;
  if (mp->write_open_head == nullptr) __atomic_store_n(&mp->write_open_added, 0, __ATOMIC_RELEASE);
  node->open_entry = nullptr;
  pthread_mutex_unlock(&mp->write_open_mutex);
  free(e);
}

Node* active_node(struct vnode* vp, const char* who, int line) {
  Node* node = kvxudfsr_cache_get_node(vp, 1);
  if (node != nullptr && node->status != KVXUDFSR_NODE_STATUS_INACTIVE) return node;
  KVX_LOG_AS(who, line, kErr, kModJexc, "%s\n", kInactiveText);
  if (node) kvxudfsr_cache_unlock_node(node);
  return nullptr;
}

Node* locked_node(struct vnode* vp, int* err) {
  Node* node = kvxudfsr_cache_get_node(vp, 1);
  if (node == nullptr) {
    KVX_LOG(kErr, kModJexc, "%s\n", "kvxudfsrcnp");
    *err = ENOENT;
  }
  return node;
}

int count_read_open(struct kvxudfsr_mount* mp, Node* node, const char* who, int line) {
  if (node->write_open) {
    KVX_LOG_AS(who, line, kErr, kModFs, "Already write open\n");
    return EPERM;
  }
  count_up(&node->read_open_count);
  count_up(&mp->open_read_count);
  return 0;
}

int take_write_open(struct kvxudfsr_mount* mp, Node* node, int mode, const char* who, int line) {
  if (__atomic_load_n(&node->read_open_count, __ATOMIC_SEQ_CST) != 0) {
    KVX_LOG_AS(who, line, kErr, kModFs, " already read open \n");
    return EPERM;
  }
  if (node->write_open) {
    KVX_LOG_AS(who, line, kErr, kModFs, " already write open \n");
    return EPERM;
  }
  if (mode & kFRead) count_up(&mp->open_read_count);
  node->write_open = 1;
  return 0;
}

uint32_t release_node_lock(Node* node) {
  uint32_t levels = 0;
  const uint32_t me = current_thread();
  while (__atomic_load_n(&node->lock_owner, __ATOMIC_SEQ_CST) == me) {
    kvxudfsr_cache_unlock_node(node);
    ++levels;
  }
  return levels;
}

void retake_node_lock(Node* node, uint32_t levels) {
  for (; levels > 0; --levels) kvxudfsr_cache_lock_node(node, KVXUDFSR_NO_TIME_LIMIT);
}

}  // namespace kvxudfsr::vnop
