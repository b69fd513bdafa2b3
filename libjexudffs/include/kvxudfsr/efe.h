// Extended file entries (EFE, tag 266): read and check, create, write with
// their allocation descriptors, extended attributes and stream directory,
// and the check whether descriptors are already on the disc.
#pragma once

#include <sys/types.h>

#include "kvxudfsr/extent.h"
#include "udf_ondisc.h"

#ifdef __cplusplus
extern "C" {
#endif

struct kvxudfsr_mount;
struct kvxudfsr_cache_node;
struct kvxudfsr_aed_info;
struct vfs_context;

#define UDF_FILE_TYPE_METADATA_BITMAP 252
// ICB flag of a stream entry.
#define UDF_ICBTAG_FLAG_STREAM 0x2000u
// Extended attribute type of implementation attributes.
#define UDF_EA_TYPE_IMPLEMENTATION 2048u
#define KVXUDFSR_EA_PREVLOC_LEN 56u
#define KVXUDFSR_EA_SPACE_PREVLOC (UDF_EAHD_LEN + KVXUDFSR_EA_PREVLOC_LEN)
#define KVXUDFSR_EA_HASH_FIXED_LEN 56u
// The permission mask every caller passes: the low 16 bits of `perm`.
#define KVXUDFSR_PERM_MASK_ALL 0xFFFFu

int kvxudfsr_read_extended_file_entry(struct kvxudfsr_mount* kvxudfsrmp, const uint8_t* block, uint32_t avail,
                                      uint16_t default_part, struct extended_file_entry* efe,
                                      struct kvxudfsr_extent_list* list, int* not_allocated,
                                      struct vfs_context* ctx, int skip_attr_checks);
int kvxudfsr_init_extended_file_entry(struct kvxudfsr_mount* kvxudfsrmp, mode_t mode, struct extended_file_entry* efe,
                                      int take_unique_id);
int kvxudfsr_flush_extended_file_entry(struct kvxudfsr_mount* kvxudfsrmp, uint16_t part_ref, uint32_t lbn,
                                       uint32_t write_lbn, uint32_t perm_mask, struct extended_file_entry* efe,
                                       struct kvxudfsr_extent_list* list, struct vfs_context* ctx,
                                       struct kvxudfsr_aed_info** aed_info, uint32_t efe_lsn,
                                       struct kvxudfsr_cache_node* node, uint32_t prev_loc, int mirror);
int kvxudfsr_flush_extended_file_entry_in_icb(struct kvxudfsr_mount* kvxudfsrmp, uint16_t part_ref, uint32_t lbn,
                                              uint32_t write_lbn, uint32_t perm_mask,
                                              struct extended_file_entry* efe, const uint8_t* data,
                                              uint32_t data_len, struct vfs_context* ctx);
int kvxudfsr_flush_metadata_EFE(struct kvxudfsr_mount* kvxudfsrmp, uint32_t lbn, uint32_t perm_mask,
                                struct extended_file_entry* efe, const struct short_ad* ad, struct vfs_context* ctx);
// Compares `count` blocks from sector `lsn` of the last written slot with
// `expected`, ignoring checksums, CRCs and recording times.
int kvxudfsr_is_writing_descriptor_exist(struct kvxudfsr_mount* kvxudfsrmp, const uint8_t* expected, uint32_t lsn,
                                         uint32_t count, int* is_exist, struct vfs_context* ctx);
// The comparison itself: 1 when the `count` blocks of `got` hold the
// descriptors of `expected`, ignoring the same fields.
int kvxudfsr_descriptor_blocks_agree(const uint8_t* got, const uint8_t* expected, uint32_t count, uint32_t bs);
void kvxudfsr_extended_file_entry_debug(const struct extended_file_entry* efe);

#ifdef __cplusplus
}
#endif
