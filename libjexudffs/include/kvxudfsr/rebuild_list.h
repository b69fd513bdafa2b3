// Files whose extent list needs rebuilding, in ascending file index: those
// the mount found with a placeholder extent, and those given one since. The
// allocation rebuild control empties it; the exit from privileged mode drops
// the entries found at mount.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct kvxudfsr_mount;
struct kvxudfsr_cache_node;

// One listed file (32 bytes). The node is found again by its object id when
// it is rebuilt (its unique id may change meanwhile), so a file removed
// meanwhile is never reached through a stale pointer.
struct kvxudfsr_rebuild_entry {
  struct kvxudfsr_rebuild_entry* next;
  uint64_t file_index;
  uint64_t unique_id;
  uint64_t flags;  // KVXUDFSR_REBUILD_FOUND_AT_MOUNT
};

#define KVXUDFSR_REBUILD_FOUND_AT_MOUNT 1u

// Lists a file (its object id as the file index; a parity stream lists its
// owner) and sets the pending mark. A file already listed stays listed once;
// listed again after the mount it no longer counts as found at mount.
// 0, EINVAL or ENOMEM.
int kvxudfsr_rebuild_list_add(struct kvxudfsr_mount* kvxudfsrmp, struct kvxudfsr_cache_node* node, int at_mount);
// Whether a file's extent list holds a placeholder (an extent with no place
// on the disc yet: one added for the continuation zone, or read back from the
// disc as neither allocated nor recorded).
int kvxudfsr_rebuild_has_placeholder(struct kvxudfsr_cache_node* node);
// Empties the list and clears the mark.
void kvxudfsr_rebuild_list_free(struct kvxudfsr_mount* kvxudfsrmp);
// Drops the entries found at mount; the mark follows what is left.
void kvxudfsr_rebuild_list_drop_found_at_mount(struct kvxudfsr_mount* kvxudfsrmp);

#ifdef __cplusplus
}
static_assert(sizeof(struct kvxudfsr_rebuild_entry) == 32, "rebuild entry is 32 bytes");
#endif
