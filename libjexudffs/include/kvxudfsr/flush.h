// The metadata flush of a write-once volume: directory data (file
// identifier descriptors), the node-cache flush in a sizing and a writing
// pass, and the engine that then writes the metadata file's entries, the
// descriptor sequence, the integrity descriptor and the cartridge memory.
//
// Results are Linux errno values. The node-cache functions run with the
// whole tree locked by the engine; they take no node locks themselves.
#pragma once

#include <stdint.h>

#include "kvxudfsr/cache.h"
#include "kvxudfsr/metadata.h"

#ifdef __cplusplus
extern "C" {
#endif

struct kvxudfsr_mount;
struct kvxudfsr_cache_node;
struct vfs_context;

// --- Directory data ----------------------------------------------------------

// What changed in a directory since its last flush (node's dir_change_kind).
#define KVXUDFSR_DIR_CHANGE_NONE 0
#define KVXUDFSR_DIR_CHANGE_ADDED 1  // entries were only added
#define KVXUDFSR_DIR_CHANGE_OTHER 2  // anything else: rewrite the whole directory

// Result of kvxudfsr_cache_calc_dir_size when a name cannot be converted.
#define KVXUDFSR_DIR_SIZE_ERROR 0xFFFFFFFFu

// Writes the directory's entries and its extended file entry (nothing is
// written during the sizing pass; blocks are handed out in both passes).
int kvxudfsr_cache_flush_dir_node(struct kvxudfsr_mount* kvxudfsrmp, struct kvxudfsr_cache_node* dir,
                                  struct vfs_context* ctx, int32_t rebuild);
// Bytes of the directory's descriptors; KVXUDFSR_DIR_SIZE_ERROR on a
// conversion error.
uint32_t kvxudfsr_cache_calc_dir_size(struct kvxudfsr_cache_node* dir, int32_t rebuild);
// Write pattern 0-8 of a directory of new size `size`; `room` is the space
// for allocation descriptors inside its entry. *old_size gets the size its
// extents cover now (patterns 2-8).
int kvxudfsr_cache_decide_fid_write_pattern(struct kvxudfsr_mount* kvxudfsrmp, struct kvxudfsr_cache_node* dir,
                                            uint32_t size, uint32_t room, uint32_t* old_size);
// Builds every descriptor of `dir` into `buf` (`size` bytes); the first sits
// at block `first_lbn`. 0 or EINVAL.
int kvxudfsr_cache_write_directory(struct kvxudfsr_mount* kvxudfsrmp, uint8_t* buf, uint32_t size,
                                   struct kvxudfsr_cache_node* dir, uint32_t first_lbn, int32_t rebuild,
                                   uint32_t tail_start);
// kvxudfsr_cache_write_fid: cache.h.

// A file closed after its writing comes back into its folder's data. When
// the folder's last written data left it out and nothing else in the folder
// changed since, the folder has only gained an entry: its next flush may
// keep the units before it. Call before the folder is marked dirty.
void kvxudfsr_cache_entry_returns(struct kvxudfsr_cache_node* node);

// Clears the marks of the changed nodes a flush writes. Only for a tree
// whose every such node is on the disc, written by a flush that kept its
// marks for another one that will not run.
void kvxudfsr_flush_forget_written_marks(struct kvxudfsr_mount* kvxudfsrmp);

// --- Node-cache flush ----------------------------------------------------------

// Partial flush (a full one when flushAllMetadata is set or the metadata
// file's descriptors would overflow). *metadata_grew is 1 when a new extent
// was written; *blocks (may be null) the blocks written, a multiple of 32;
// *retry_possible 1 when another attempt may succeed.
int kvxudfsr_cache_flush(struct kvxudfsr_mount* kvxudfsrmp, struct vfs_context* ctx, int32_t* metadata_grew,
                         uint32_t* blocks, int32_t rebuild, int32_t* retry_possible, int32_t keep_dirty);
// Full flush; 0 at once when flushAllMetadata is not 1.
int kvxudfsr_cache_flush_full(struct kvxudfsr_mount* kvxudfsrmp, struct vfs_context* ctx, uint32_t* blocks,
                              int32_t rebuild, int32_t* retry_possible, int32_t keep_dirty);
// *overflow 1 when the metadata file's allocation descriptors would exceed
// their limits with `extra` more; 0, or EINVAL when the file has no extent.
int kvxudfsr_cache_check_metadata_aed(struct kvxudfsr_mount* kvxudfsrmp, int32_t extra, int32_t* overflow,
                                      int32_t force);
// kvxudfsr_cache_check_metadata_aed_newlist: cache.h.
// One pass over the tree from `root`.
int kvxudfsr_cache_flush_node_sub(struct kvxudfsr_cache_node* root, struct vfs_context* ctx, int32_t rebuild,
                                  int32_t keep_dirty);
// Places (and outside the sizing pass writes) one node's entry.
int kvxudfsr_cache_flush_node(struct kvxudfsr_cache_node* node, struct vfs_context* ctx, int32_t rebuild,
                              int32_t keep_dirty);
// Copies a full flush staged in the FS-management cache file to the disc
// at the new extent.
int kvxudfsr_cache_full_flush_from_cachefile(struct kvxudfsr_mount* kvxudfsrmp, struct vfs_context* ctx,
                                             const struct kvxudfsr_metadata_reserve* extent,
                                             int32_t* retry_possible, uint32_t* blocks, void* unused);

// --- Flush engine ---------------------------------------------------------------

// Flags of kvxudfsr_flush_metadata_and_descriptor.
#define KVXUDFSR_FLUSH_WAIT 0x1u         // wait for the tree lock without limit; fsync waits
#define KVXUDFSR_FLUSH_SKIP_VNODES 0x2u  // no vnode pass

// sync_state of the mount.
#define KVXUDFSR_SYNC_IDLE 0
#define KVXUDFSR_SYNC_FAILED 1
#define KVXUDFSR_SYNC_RUNNING 2

// Flush policies (the mount's flushPolicy); the engine works for 1 and 2.
#define KVXUDFSR_FLUSH_POLICY_POSTPONE 0
#define KVXUDFSR_FLUSH_POLICY_PARTIAL 1
#define KVXUDFSR_FLUSH_POLICY_FULL 2

// Writes everything the node cache changed on a write-once volume, then the
// metadata file's entries, the descriptor sequence when needed, the
// integrity descriptor (closed with `close`) and the cartridge memory. A
// write that fails on every retry makes the mount read-only.
int kvxudfsr_flush_metadata_and_descriptor(struct kvxudfsr_mount* kvxudfsrmp, uint32_t flags, int32_t close,
                                           int32_t flush_mode, struct vfs_context* ctx, int32_t mounting);

#ifdef __cplusplus
}
#endif
