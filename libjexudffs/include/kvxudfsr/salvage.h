// Readers of entries and allocation extents that never change the mount's
// state (for salvage and searches), and the directory stack for walks of the
// node tree without recursion.
#pragma once

#include "kvxudfsr/extent.h"
#include "kvxudfsr/ondisc.h"

#ifdef __cplusplus
extern "C" {
#endif

struct kvxudfsr_mount;
struct kvxudfsr_cache_node;
struct vfs_context;

int kvxudfsr_read_extended_file_entry_for_salvage(struct kvxudfsr_mount* kvxudfsrmp, const uint8_t* block,
                                                  uint32_t avail, uint16_t default_part,
                                                  struct extended_file_entry* efe, struct kvxudfsr_extent_list* list,
                                                  int* not_allocated, struct vfs_context* ctx, int skip_attr_checks);
int kvxudfsr_read_allocation_extent_descriptor_for_salvage(struct kvxudfsr_mount* kvxudfsrmp, const uint8_t* aed,
                                                           uint32_t max_len_ad, uint32_t avail, uint16_t default_part,
                                                           uint16_t icb_flags, struct kvxudfsr_extent_list* list,
                                                           int* not_allocated, struct vfs_context* ctx);
// `efe` is the entry already read (host order).
int kvxudfsr_read_extent_list_for_salvage(struct kvxudfsr_mount* kvxudfsrmp, const uint8_t* block, uint32_t avail,
                                          uint16_t default_part, const struct extended_file_entry* efe,
                                          struct kvxudfsr_extent_list* list, int* not_allocated,
                                          struct vfs_context* ctx, void* unused);

struct kvxudfsr_dirstack {
  struct kvxudfsr_cache_node** entries;  // bottom first
  uint32_t count;
  uint32_t capacity;
  uint32_t error;  // EINVAL bad node, EMFILE limit reached, ENOMEM no memory
};

// Step by which the stack grows.
#define KVXUDFSR_DIRSTACK_STEP 500u

int kvxudfsr_dirstack_init(struct kvxudfsr_dirstack* stack);
void kvxudfsr_dirstack_exit(struct kvxudfsr_dirstack* stack);
// The new count; the limit + 1 when refused (error set); 1 for a missing
// node or mount (error EINVAL).
uint32_t kvxudfsr_dirstack_insbuf(struct kvxudfsr_dirstack* stack, struct kvxudfsr_cache_node* node, int selector);
struct kvxudfsr_cache_node* kvxudfsr_dirstack_getbuf(struct kvxudfsr_dirstack* stack);
// The volume's object limit: 240000 for a non-zero selector (volume type 1),
// else by medium type: 800000 (242), 480000 (241), 60000.
uint32_t kvxudfsr_dirstack_limit(const struct kvxudfsr_mount* kvxudfsrmp, int selector);

#ifdef __cplusplus
}
#endif
