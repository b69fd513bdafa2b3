// Unique-id ordered child lists, the in-place sort and the thread query.
#include <cerrno>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include "kvxudfsr/lists.h"
#include "kvxudfsr/node.h"
#include "log.h"

using namespace kvxudfsr;

namespace {

uint64_t unique_id_of(const struct kvxudfsr_cache_node* node) {
  return node->udf_data ? node->udf_data->efe.unique_id : 0;
}

// Checks the two nodes; logs the missing one by its name.
int check_args(const char* func, int line, const struct kvxudfsr_cache_node* dir,
               const struct kvxudfsr_cache_node* node) {
  const char* missing = !dir ? "parent" : (!node ? "kvxudfsrcnp" : nullptr);
  if (!missing) return 0;
  WriteLogA(kErr, kModJexc, kMessage, func, line, get_current_thread(), "%s\n", missing);
  return EINVAL;
}

void unlink_node(struct kvxudfsr_uid_list_head* head, struct kvxudfsr_cache_node* node) {
  TAILQ_REMOVE(head, node, uid_list_link);
  // A cleared back link marks the node as not listed.
  node->uid_list_link.tqe_next = nullptr;
  node->uid_list_link.tqe_prev = nullptr;
}

void insert_ordered(struct kvxudfsr_cache_node* dir, struct kvxudfsr_cache_node* node) {
  const uint64_t key = unique_id_of(node);
  struct kvxudfsr_cache_node* elem = TAILQ_LAST(&dir->uid_list, kvxudfsr_uid_list_head);
  while (elem && unique_id_of(elem) >= key) elem = TAILQ_PREV(elem, kvxudfsr_uid_list_head, uid_list_link);
  if (elem)
    TAILQ_INSERT_AFTER(&dir->uid_list, elem, node, uid_list_link);
  else
    TAILQ_INSERT_HEAD(&dir->uid_list, node, uid_list_link);
}

void swap_bytes(uint8_t* a, uint8_t* b, uint32_t size) {
  for (uint32_t i = 0; i < size; ++i) {
    uint8_t t = a[i];
    a[i] = b[i];
    b[i] = t;
  }
}

// Sift element i down within the first n elements of a max-heap. On a tie
// between the children the left one is taken.
void sift_down(uint8_t* base, uint32_t n, uint32_t size, int (*compare)(const void*, const void*), uint32_t i) {
  for (;;) {
    uint64_t left = 2 * uint64_t{i} + 1;
    if (left >= n) return;
    uint64_t child = left;
    if (left + 1 < n && compare(base + left * size, base + (left + 1) * size) < 0) child = left + 1;
    if (compare(base + uint64_t{i} * size, base + child * size) >= 0) return;
    swap_bytes(base + uint64_t{i} * size, base + child * size, size);
    i = static_cast<uint32_t>(child);
  }
}

}  // namespace

extern "C" int kvxudfsr_insert_list_by_unique_id(struct kvxudfsr_cache_node* dir, struct kvxudfsr_cache_node* node) {
  KVX_ENTER();
  if (int err = check_args(__func__, __LINE__, dir, node)) return err;
  insert_ordered(dir, node);
  KVX_LEAVE();
  return 0;
}

extern "C" int kvxudfsr_remove_list_by_unique_id(struct kvxudfsr_cache_node* dir, struct kvxudfsr_cache_node* node) {
  KVX_ENTER();
  if (int err = check_args(__func__, __LINE__, dir, node)) return err;
  if (node->uid_list_link.tqe_prev) unlink_node(&dir->uid_list, node);
  KVX_LEAVE();
  return 0;
}

extern "C" int kvxudfsr_reinsert_list_by_unique_id(struct kvxudfsr_cache_node* dir,
                                                   struct kvxudfsr_cache_node* node) {
  KVX_ENTER();
  if (int err = check_args(__func__, __LINE__, dir, node)) return err;
  // Unlink from the list it is in now: its parent's, or the target's when
  // it has no parent yet.
  if (node->uid_list_link.tqe_prev) {
    struct kvxudfsr_cache_node* owner = node->parent ? node->parent : dir;
    unlink_node(&owner->uid_list, node);
  }
  insert_ordered(dir, node);
  KVX_LEAVE();
  return 0;
}

extern "C" void kvxudfsr_heap_sort(void* base, uint32_t count, uint32_t size,
                                   int (*compare)(const void*, const void*)) {
  if (count < 2 || size == 0 || !base || !compare) return;
  auto* b = static_cast<uint8_t*>(base);
  for (uint32_t i = count / 2; i-- > 0;) sift_down(b, count, size, compare, i);
  for (uint32_t n = count; n > 1; --n) {
    swap_bytes(b, b + uint64_t{n - 1} * size, size);
    sift_down(b, n - 1, size, compare, 0);
  }
}

extern "C" uint32_t get_current_thread(void) {
  // The kernel thread id never changes for a thread; ask once.
  static thread_local __attribute__((tls_model("initial-exec"))) uint32_t tid = 0;
  if (tid == 0) tid = static_cast<uint32_t>(syscall(SYS_gettid));
  return tid;
}
