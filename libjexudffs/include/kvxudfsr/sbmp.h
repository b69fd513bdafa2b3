// Space bitmaps of rewritable media: the unallocated-space bitmap of each
// disc's partition and the metadata bitmap file, rebuilt from the node tree
// at each flush and written at the next writable address.
#pragma once

#include "kvxudfsr/extent.h"
#include "udf_ondisc.h"

#ifdef __cplusplus
extern "C" {
#endif

struct kvxudfsr_mount;
struct kvxudfsr_cache_node;
struct vfs_context;

// A bitmap while it is built: bit i of byte i / 8 (LSB first) is block i,
// 1 free. `free_count` drops by one for every bit cleared.
struct kvxudfsr_bitmap_image {
  uint32_t num_of_bits;
  uint32_t free_count;
  uint32_t num_of_bytes;
  uint8_t* bitmap;
};

int kvxudfsr_sbmp_read_sbd(struct kvxudfsr_mount* kvxudfsrmp, struct kvxudfsr_extent_list* list,
                           struct vfs_context* ctx, struct space_bitmap_desc* out);
int kvxudfsr_read_usb(struct kvxudfsr_mount* kvxudfsrmp, struct vfs_context* ctx);
int kvxudfsr_read_metadata_bmp(struct kvxudfsr_mount* kvxudfsrmp, struct vfs_context* ctx);
int kvxudfsr_update_usb(struct kvxudfsr_mount* kvxudfsrmp, const struct short_ad* extra, void* unused,
                        struct vfs_context* ctx, uint32_t* reserved, int skip_master);
int kvxudfsr_update_metadata_bitmap(struct kvxudfsr_mount* kvxudfsrmp, struct short_ad* out, struct vfs_context* ctx,
                                    uint32_t* reserved, int skip_master);
int kvxudfsr_update_metadata_bitmap_for_read_cache(struct kvxudfsr_mount* kvxudfsrmp,
                                                   struct kvxudfsr_bitmap_image* image, uint64_t offset,
                                                   uint64_t length);

#ifdef __cplusplus
}
#endif
