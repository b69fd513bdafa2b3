// Calls of the flush engine into the track and cache-file code around it:
// moving writing to the next track or disc, and the copy of the descriptors
// into the FS-management cache file. Not exported.
#pragma once

#include <stdint.h>

struct kvxudfsr_mount;
struct vfs_context;

extern "C" {
// Moves writing to a new track; 0 or an error (most leave the volume read-only).
int kvxudfsr_kvxfsctrl_write_next_track(struct kvxudfsr_mount* kvxudfsrmp, struct vfs_context* ctx);
// Mounts the next track; *loaded (may be null) 1 when the next disc became
// the last written disc.
int kvxudfsr_kvxfsctrl_mount_next_track(struct kvxudfsr_mount* kvxudfsrmp, struct vfs_context* ctx, int* loaded);
// Copies the written descriptors into the FS-management cache file.
int kvxudfsr_flush_descriptor_to_fscache_file(struct kvxudfsr_mount* kvxudfsrmp, struct vfs_context* ctx);
}

namespace kvxudfsr::flush {

// While one lives on the flushing thread, the writing pass takes a folder's
// size and FID lengths from the sizing pass of the same flush instead of
// making every child's identifier again. The flush holds every node's lock
// and the agent's changes from before its sizing pass until after its
// writing pass, so no child comes, goes, opens or is renamed in between.
// A second sizing pass (the full form after a partial one) counts the same
// children again and only replaces what it finds.
class DirSizesKept {
 public:
  DirSizesKept();
  ~DirSizesKept();
  DirSizesKept(const DirSizesKept&) = delete;
  DirSizesKept& operator=(const DirSizesKept&) = delete;
};

}  // namespace kvxudfsr::flush
