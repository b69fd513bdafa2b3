// Writing the volume descriptor sequences of the last written slot, and
// their link and unlink across the discs of a cartridge through the VUVI
// word of the cartridge memory.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct kvxudfsr_mount;
struct vfs_context;

// Retries of a descriptor write group (attempts = retries + 1).
extern uint32_t g_kvxudfsr_max_write_meta_retry;

// VUVI word: (slot << 26) | ((metadata file location + 4096) / 32).
uint32_t kvxudfsr_make_vuvi(uint32_t last_written_slot, uint32_t metadata_file_loc);

int kvxudfsr_flush_vds(struct kvxudfsr_mount* kvxudfsrmp, int* skipped, struct vfs_context* ctx, int soft_wp);
int kvxudfsr_flush_vds_re(struct kvxudfsr_mount* kvxudfsrmp, int* skipped, struct vfs_context* ctx, int soft_wp);
int kvxudfsr_update_vds_link(struct kvxudfsr_mount* kvxudfsrmp, struct vfs_context* ctx, int link);
int kvxudfsr_vds_link(struct kvxudfsr_mount* kvxudfsrmp, struct vfs_context* ctx);
int kvxudfsr_vds_unlink(struct kvxudfsr_mount* kvxudfsrmp, struct vfs_context* ctx);
int kvxudfsr_is_vds_link(const struct kvxudfsr_mount* kvxudfsrmp);
void kvxudfsr_print_vds_link_status(const struct kvxudfsr_mount* kvxudfsrmp);

#ifdef __cplusplus
}
#endif
