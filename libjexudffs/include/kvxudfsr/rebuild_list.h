// Files whose extent list the mount found to need rebuilding, in ascending
// file index; the allocation rebuild control and the exit from privileged
// mode empty it.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct kvxudfsr_mount;
struct kvxudfsr_cache_node;

// One listed file (32 bytes). The node is found again by its index when it
// is rebuilt, so a file removed meanwhile is never reached through a stale
// pointer.
struct kvxudfsr_rebuild_entry {
  struct kvxudfsr_rebuild_entry* next;
  uint64_t file_index;
  uint64_t unique_id;
  uint64_t reserved;
};

// Lists a file (its object id as the file index) and sets the pending mark.
// 0 or ENOMEM.
int kvxudfsr_rebuild_list_add(struct kvxudfsr_mount* kvxudfsrmp, struct kvxudfsr_cache_node* node);
// Empties the list and clears the mark.
void kvxudfsr_rebuild_list_free(struct kvxudfsr_mount* kvxudfsrmp);

#ifdef __cplusplus
}
static_assert(sizeof(struct kvxudfsr_rebuild_entry) == 32, "rebuild entry is 32 bytes");
#endif
