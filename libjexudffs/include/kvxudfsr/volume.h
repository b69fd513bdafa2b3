// The volume structure of one disc: the zero area and the volume recognition
// sequence, the anchors and the volume descriptor sequences (write-once and
// the 64 KiB anchor blocks of rewritable media), the checks of the sequence,
// and the logical volume integrity descriptor.
//
// Results are errno values: 0; EROFS the mount goes on read-only (the reason
// is in the mount information); EINVAL the volume is marked raw (access mode
// 2) or the damage needs a repair that cannot be made here.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct kvxudfsr_mount;
struct vfs_context;
struct anchor_vdp;

// --- Zero area and volume recognition sequence -------------------------------

int kvxudfsr_check_zerofillarea(struct kvxudfsr_mount* kvxudfsrmp, struct vfs_context* ctx);
int kvxudfsr_check_vrs(struct kvxudfsr_mount* kvxudfsrmp, struct vfs_context* ctx);
// Also 9 when the three sectors are all zero (an unformatted disc).
int kvxudfsr_check_vrs_RE(struct kvxudfsr_mount* kvxudfsrmp, struct vfs_context* ctx);
int kvxudfsr_repair_vrs(struct kvxudfsr_mount* kvxudfsrmp, struct vfs_context* ctx);
int kvxudfsr_flush_vrs_RE(struct kvxudfsr_mount* kvxudfsrmp, struct vfs_context* ctx);

// --- Anchors and descriptor sequences ----------------------------------------

// `use_cache`: read the FS-management cache file instead of the disc.
// `cache_valid` (in/out): a disc read is also written into the cache file; 0
// after a rebuild, which deletes the cache file.
int kvxudfsr_read_avdp(struct kvxudfsr_mount* kvxudfsrmp, struct vfs_context* ctx, int mounting, int use_cache,
                       int* cache_valid);
int kvxudfsr_read_vds(struct kvxudfsr_mount* kvxudfsrmp, struct vfs_context* ctx, int invalidate, int mounting,
                      int use_cache, int* cache_valid);

// Rewritable media: both readers in one, over the 64 KiB anchor blocks.
int kvxudfsr_read_avdp_RE(struct kvxudfsr_mount* kvxudfsrmp, struct vfs_context* ctx, int mounting, int use_cache,
                          int* cache_valid);
// `which` 0 main, 1 reserve (log texts); `broken` 1 when a checksum or CRC failed.
int kvxudfsr_check_vds_RE(struct kvxudfsr_mount* kvxudfsrmp, const uint8_t* sequence, const struct anchor_vdp* anchor,
                          int which, struct vfs_context* ctx, int* broken);
void kvxudfsr_restore_advp_vds_buffer(struct kvxudfsr_mount* kvxudfsrmp, const uint8_t* source, uint8_t* target,
                                      int to_reserve, int write, struct vfs_context* ctx,
                                      const struct anchor_vdp* anchor, int mounting);
void kvxudfsr_set_nwa_from_vds(struct kvxudfsr_mount* kvxudfsrmp, struct vfs_context* ctx);

// --- Sequence structure --------------------------------------------------------

// `soft_wp` (out, may be null): 1 when the soft write protect of a disc that
// is not the cartridge's last one is set.
int kvxudfsr_check_vds_structure(struct kvxudfsr_mount* kvxudfsrmp, int* soft_wp, struct vfs_context* ctx);
// `unlinked` (out): 1 when the metadata file location came from the cartridge memory.
int kvxudfsr_check_vds_structure_for_mount(struct kvxudfsr_mount* kvxudfsrmp, int* soft_wp, int* unlinked,
                                           struct vfs_context* ctx);
// Builds a default sequence for the last written slot in memory.
int kvxudfsr_repair_vds(struct kvxudfsr_mount* kvxudfsrmp, int* serial_missing, struct vfs_context* ctx);

// --- Logical volume integrity ------------------------------------------------

int kvxudfsr_read_lvid(struct kvxudfsr_mount* kvxudfsrmp, struct vfs_context* ctx, int invalidate, int mounting,
                       int use_cache, int cache_valid);
int kvxudfsr_check_lvid_structure(struct kvxudfsr_mount* kvxudfsrmp, struct vfs_context* ctx);
uint8_t kvxudfsr_get_lvid_integrity_type(struct kvxudfsr_mount* kvxudfsrmp);
uint64_t kvxudfsr_get_lvid_unique_id(struct kvxudfsr_mount* kvxudfsrmp);
int kvxudfsr_flush_lvid(struct kvxudfsr_mount* kvxudfsrmp, int no_write, struct vfs_context* ctx, int verify);
int kvxudfsr_set_lvid_integrity_type(struct kvxudfsr_mount* kvxudfsrmp, uint32_t set_bits, uint32_t clear_bits,
                                     struct vfs_context* ctx);

// This implementation's format and repair versions, recorded in the
// integrity descriptor's implementation identifier.
#define KVXUDFSR_FORMAT_VERSION 0x0Cu
#define KVXUDFSR_REPAIR_VERSION 0x02u

#ifdef __cplusplus
}
#endif
