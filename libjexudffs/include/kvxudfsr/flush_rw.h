// The metadata flush of rewritable media, its defect handling, the flush
// after an all-erase, and the copy of the written descriptors into the
// FS-management cache file. Results are Linux errno values.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct kvxudfsr_mount;
struct vfs_context;

// The flush engine's run on a rewritable volume (flags, close, flush mode
// and mounting as for kvxudfsr_flush_metadata_and_descriptor); `defect_map`
// 1 has the drive rebuild its defect map at the end.
int kvxudfsr_flush_metadata_and_descriptor_re(struct kvxudfsr_mount* kvxudfsrmp, uint32_t flags, int32_t close,
                                              int32_t flush_mode, struct vfs_context* ctx, int32_t defect_map,
                                              int32_t mounting);
// Finishes the track before writing moves on: what it can of the metadata
// (and with `close` the bitmaps), then always the descriptor sequence
// (`finish_disc` marks it finished) and the integrity descriptor or the
// session close. *metadata_failed (may be null) 1 when the metadata part
// failed; the result is 0 then too. `mode_off` 0 gives the node-cache
// flushes mode 1.
int kvxudfsr_flush_metadata_and_descriptor_ex_re(struct kvxudfsr_mount* kvxudfsrmp, uint32_t flags, int32_t close,
                                                 struct vfs_context* ctx, int32_t finish_disc, int32_t mounting,
                                                 int32_t mode_off, int32_t* metadata_failed);
// Starts a new track: all metadata at re_nwa (set by the caller to the new
// track's first block), the integrity descriptor opened with one more
// partition, the track's descriptor and recognition sequences, the cartridge
// memory and the drive's defect map. Failures are soft unless
// `last_attempt`; the caller formats the area again between the attempts.
int kvxudfsr_flush_metadata_and_descriptor_re_for_newtrack(struct kvxudfsr_mount* kvxudfsrmp, uint32_t flags,
                                                          struct vfs_context* ctx, int32_t mounting,
                                                          int32_t last_attempt);
// Moves the mount's re_nwa to the first address from `old_nwa` whose
// `length` sectors (rounded up to 32) hold no defect the drive knows of.
// *changed (may be null) 1 when it moved. EINVAL for a medium that is not
// rewritable (then marked RAW), else the drive's error.
int kvxudfsr_find_defect_and_change_NWA(struct kvxudfsr_mount* kvxudfsrmp, struct vfs_context* ctx,
                                        uint32_t old_nwa, uint32_t length, int* changed);
// Has the drive rebuild its defect map from the loaded disc.
int kvxudfsr_make_defect_map(struct kvxudfsr_mount* kvxudfsrmp, struct vfs_context* ctx, int mounting);
// Rebuilds the tree and writes the bitmaps, the sequence and the integrity
// descriptor after an all-erase of a rewritable volume.
int kvxudfsr_flush_bitmap_and_lvid_for_all_erase(struct kvxudfsr_mount* kvxudfsrmp, struct vfs_context* ctx);
// Copy the staged descriptor images into the FS-management cache file (when
// it is open) and free them; 0 always.
int kvxudfsr_flush_descriptor_to_fscache_file_re(struct kvxudfsr_mount* kvxudfsrmp, struct vfs_context* ctx);
int kvxudfsr_flush_descriptor_to_fscache_file(struct kvxudfsr_mount* kvxudfsrmp, struct vfs_context* ctx);

#ifdef __cplusplus
}
#endif
