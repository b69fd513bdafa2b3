// Unique-id ordered child lists, the in-place sort and the thread query.
#pragma once

#ifdef __cplusplus
#include <cstdint>
extern "C" {
#else
#include <stdint.h>
#endif

struct kvxudfsr_cache_node;

// Enter `node` into `dir`'s child list after the last child with a smaller
// unique id (so among equal ids the newest comes first). 0 or EINVAL.
int kvxudfsr_insert_list_by_unique_id(struct kvxudfsr_cache_node* dir, struct kvxudfsr_cache_node* node);
// Unlink `node` from the list of its current parent and enter it into `dir`'s.
int kvxudfsr_reinsert_list_by_unique_id(struct kvxudfsr_cache_node* dir, struct kvxudfsr_cache_node* node);
int kvxudfsr_remove_list_by_unique_id(struct kvxudfsr_cache_node* dir, struct kvxudfsr_cache_node* node);

// Sorts `count` elements of `size` bytes in ascending order of `compare`
// (negative when the first sorts before the second). Not stable.
void kvxudfsr_heap_sort(void* base, uint32_t count, uint32_t size, int (*compare)(const void*, const void*));

// Kernel thread id of the caller.
uint32_t get_current_thread(void);

#ifdef __cplusplus
}
#endif
