// Helpers shared by the tree construction and the node filling: reads of the
// metadata image through the cache agent and the marks they put into the
// mount information.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "kvxudfsr/mount.h"
#include "kvxudfsr/node.h"
#include "log.h"

struct vfs_context;

namespace kvxudfsr::tree {

// Owns a buffer from malloc.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// Reads `length` bytes at byte `offset` of the metadata file from the image.
// 0, the call's errno, or EIO when only the agent reported an error (its
// word in *cache_err) or the answer came short.
int read_image(struct kvxudfsr_mount* mp, uint64_t offset, void* buf, uint64_t length, int use_fsmanage,
               int* cache_err);

// True when block b lies inside an image of `size` bytes (one sector of it
// at least).
inline bool block_in_image(const struct kvxudfsr_mount* mp, uint64_t b, uint64_t size) {
  return b * mp->logical_block_size + mp->logical_sector_size <= size;
}

// While a walk runs, the directory block read last is kept: the entries of
// one directory block then cost one request, not two per entry.
void dir_block_cache(bool on);

// RAW mark: access mode, status and the driver-restriction reason replace
// what the mount information held.
void raw_mark(struct kvxudfsr_mount* mp, uint32_t access_mode, uint32_t status);
// Read-only mark: the status, the driver-restriction reason added; the
// access mode stays.
void mark_read_only(struct kvxudfsr_mount* mp, uint32_t status, struct vfs_context* ctx);

inline const char* name_or_empty(const struct kvxudfsr_cache_node* n) {
  return n && n->vfs_name ? n->vfs_name : "";
}

// The WQD4666 check of a file and its parity node.
void wqd4666_check(struct kvxudfsr_mount* mp, struct kvxudfsr_cache_node* file, struct kvxudfsr_cache_node* parity);

// Placement fields of a file from its extent list (last partition, zone-id
// map, multi-partition flag).
void set_placement(struct kvxudfsr_cache_node* node);

}  // namespace kvxudfsr::tree
