// The metadata partition file: block allocation, growth at the next writable
// address, remapping of replaced blocks, zero fill of the unused tail, and
// the copy of the whole file into a cache file at mount.
#pragma once

#include "kvxudfsr/extent.h"

#ifdef __cplusplus
extern "C" {
#endif

struct kvxudfsr_mount;
struct kvxudfsr_cache_node;
struct vfs_context;

// Growth unit of the metadata file, in blocks.
#define KVXUDFSR_METADATA_GROW_UNIT 32u

// Where kvxudfsr_relocate_metadata_file put the new space.
struct kvxudfsr_metadata_reserve {
  uint32_t reserved0;
  uint32_t nwa;
  uint32_t blocks;
};

// Hands out `count` blocks from the write pointer; returns the first.
uint32_t kvxudfsr_allocate_metadata_blocks(struct kvxudfsr_mount* kvxudfsrmp, uint32_t count,
                                           struct vfs_context* ctx);
int kvxudfsr_relocate_metadata_file(struct kvxudfsr_mount* kvxudfsrmp, uint32_t blocks, int whole,
                                    struct kvxudfsr_metadata_reserve* out, struct vfs_context* ctx);
int kvxudfsr_rebuild_metadata_extent_list_ex(struct kvxudfsr_mount* kvxudfsrmp, struct kvxudfsr_cache_node* root,
                                             int stride, int* size_over);
int kvxudfsr_rebuild_metadata_extent_list_for_fsd(struct kvxudfsr_mount* kvxudfsrmp, int* size_over);
int kvxudfsr_zero_fill_free_metadata_blocks(struct kvxudfsr_mount* kvxudfsrmp, struct vfs_context* ctx);
// target 0: the FS local cache file, otherwise the FS-management cache file.
int kvxudfsr_read_metadata_file(struct kvxudfsr_mount* kvxudfsrmp, void* unused, struct vfs_context* ctx,
                                int target);

#ifdef __cplusplus
}
#endif
