// Readers of entries and allocation extents that never change the mount's
// state (for salvage and searches).
#pragma once

#include "kvxudfsr/extent.h"
#include "udf_ondisc.h"

#ifdef __cplusplus
extern "C" {
#endif

struct kvxudfsr_mount;
struct kvxudfsr_cache_node;
struct vfs_context;

// Results go to the caller's `efe` and `list`, not to a node. In the raw block the allocation
// descriptors follow the 216-byte fixed part and the extended attributes, so with 100 attribute
// bytes they start at byte 316.
int kvxudfsr_read_extended_file_entry_for_salvage(struct kvxudfsr_mount* kvxudfsrmp, const uint8_t* block,
                                                  uint32_t avail, uint16_t default_part,
                                                  struct extended_file_entry* efe, struct kvxudfsr_extent_list* list,
                                                  int* not_allocated, struct vfs_context* ctx, int skip_attr_checks);
// An allocation extent descriptor does not record which form its descriptors take, so `icb_flags`
// must come from the entry that owns the chain. A short_ad names no partition, hence
// `default_part`. After the 24-byte head, a 2048-byte block has room for 253 short_ad or 126
// long_ad.
int kvxudfsr_read_allocation_extent_descriptor_for_salvage(struct kvxudfsr_mount* kvxudfsrmp, const uint8_t* aed,
                                                           uint32_t max_len_ad, uint32_t avail, uint16_t default_part,
                                                           uint16_t icb_flags, struct kvxudfsr_extent_list* list,
                                                           int* not_allocated, struct vfs_context* ctx);
// `efe` is the entry already read (host order).
int kvxudfsr_read_extent_list_for_salvage(struct kvxudfsr_mount* kvxudfsrmp, const uint8_t* block, uint32_t avail,
                                          uint16_t default_part, const struct extended_file_entry* efe,
                                          struct kvxudfsr_extent_list* list, int* not_allocated,
                                          struct vfs_context* ctx, void* unused);

#ifdef __cplusplus
}
#endif
