// Writing moves on to the next disc of the cartridge: the flushes that
// finish the full disc and start the new one, and the three ways there
// (the privileged process's create or commit, the flush engine's write
// next, the mount's mount next). Results are Linux errno values.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct kvxudfsr_mount;
struct vfs_context;

// First block of the UDF track of a new disc.
#define KVXUDFSR_NEW_TRACK_FIRST_BLOCK 4352u

// Finishes the disc being written: what it can of the metadata, then always
// the descriptor sequence (marked finished with `finish_disc`) and the
// integrity descriptor, or the session close with `close`. *metadata_failed
// (may be null) 1 when the metadata part failed; the result is 0 then too.
int kvxudfsr_flush_metadata_and_descriptor_ex(struct kvxudfsr_mount* kvxudfsrmp, uint32_t flags, int32_t close,
                                              struct vfs_context* ctx, int32_t finish_disc, int32_t mounting,
                                              int32_t mode_off, int32_t* metadata_failed);
// Starts the new disc: all metadata, its descriptor sequence, the integrity
// descriptor opened with one more partition, the cartridge memory. Failures
// are soft (the volume stays writable) unless `last_attempt`.
int kvxudfsr_flush_metadata_and_descriptor_for_newtrack(struct kvxudfsr_mount* kvxudfsrmp, uint32_t flags,
                                                        int32_t flush_mode, struct vfs_context* ctx,
                                                        int32_t last_attempt, int32_t unused);

// CREATE_NEW_TRACK (commit 0) and COMMIT_NEW_TRACK (commit 1).
int kvxudfsr_create_new_track(struct kvxudfsr_mount* kvxudfsrmp, struct vfs_context* ctx, int pid, int commit);
// Called by the flush engine when the disc is full; most failures leave the
// volume read-only.
int kvxudfsr_kvxfsctrl_write_next_track(struct kvxudfsr_mount* kvxudfsrmp, struct vfs_context* ctx);
// Called by the mount when the last written disc has no room; *loaded (may
// be null) 1 when the next disc became the last written one.
int kvxudfsr_kvxfsctrl_mount_next_track(struct kvxudfsr_mount* kvxudfsrmp, struct vfs_context* ctx, int* loaded);

#ifdef __cplusplus
}
#endif
