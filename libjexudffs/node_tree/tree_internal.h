// Helpers shared by the tree construction and the node filling: reads of the
// metadata image through the cache agent and the marks they put into the
// mount information.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

#include "kvxudfsr/mount.h"
#include "kvxudfsr/node.h"
#include "log.h"

struct vfs_context;

namespace kvxudfsr::tree {

// Owns a buffer from malloc.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// A block-sized buffer for reading one descriptor: one per thread, kept
// from use to use. A walk reads a few per entry, and a fresh block of this
// size each time (too large for the allocator's per-thread cache) cost more
// than the rest of the walk. A nested use on the same thread gets a block of
// its own.
class ScratchBlock {
 public:
  explicit ScratchBlock(uint32_t size) {
    Spare& s = spare();
    if (!s.busy) {
      if (s.size < size) {
        s.data.reset(new (std::nothrow) uint8_t[size]);
        s.size = s.data ? size : 0;
      }
      if (s.data) {
        s.busy = true;
        at_ = s.data.get();
        return;
      }
    }
    own_.reset(static_cast<uint8_t*>(std::malloc(size)));
    at_ = own_.get();
  }
  ~ScratchBlock() {
    if (at_ != nullptr && !own_) spare().busy = false;
  }
  ScratchBlock(const ScratchBlock&) = delete;
  ScratchBlock& operator=(const ScratchBlock&) = delete;
  uint8_t* get() const { return at_; }
  explicit operator bool() const { return at_ != nullptr; }

 private:
  struct Spare {
    std::unique_ptr<uint8_t[]> data;
    uint32_t size = 0;
    bool busy = false;
  };
  static Spare& spare() {
    static thread_local Spare s;
    return s;
  }
  uint8_t* at_ = nullptr;
  std::unique_ptr<uint8_t, FreeDeleter> own_;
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
// While a walk runs, small reads of the image are served from windows of
// it, each loaded by one request.
void image_windows(bool on);
// While windows are on: bytes [from, to) of the metadata file are loaded
// into one window by one request, when they fit one and none holds them.
void image_read_ahead(struct kvxudfsr_mount* mp, uint64_t from, uint64_t to, int use_fsmanage);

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
