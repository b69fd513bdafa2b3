// Files an interrupted flush left unreferenced: the checkEFE mount finds the
// first metadata block no entry of the tree led to and, when it holds a lost
// file's entry, the directory block on the disc that still names it; the
// mergeEFE mount reads the list the tools saved as an extended-file-entry
// cache file and links each listed file into its directory again.
//
// Both keep the salvage file information list in the mount record
// (salvage_file_info_list): u32 entries, u32 total length (8 + entries), then
// the entries, each a 24-byte head (KVXFS_SALVAGE_FILE_INFO) and whole
// sectors: the parent's entry, the block with the file's FID, the file's
// entry, A AED blocks, and with a stream directory its entry, the parity
// stream's entry and B AED blocks.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "kvxudfsr/extent.h"
#include "udf_ondisc.h"

#ifdef __cplusplus
extern "C" {
#endif

struct kvxudfsr_mount;
struct kvxudfsr_cache_node;
struct vfs_context;

// checkEFE: `block` is the lowest metadata block the tree did not reach.
// 0 (list set), EBADF (no lost file there), EINVAL (no FID found), ENOMEM,
// or a reader's error.
int kvxudfsr_unreferenced_file_search(struct kvxudfsr_mount* kvxudfsrmp, uint64_t size, uint32_t block,
                                      struct vfs_context* ctx, int use_fsmanage);
// mergeEFE: 0 also without an EFE cache file; EINVAL for a bad CRC; ENOMEM;
// a reader's error.
int kvxudfsr_unreferenced_file_determination(struct kvxudfsr_mount* kvxudfsrmp, struct vfs_context* ctx, int flag);
// "<serial>_#%08x" of the mounted metadata state; one path component.
int kvxudfsr_cache_create_EFE_cache_name(struct kvxudfsr_mount* kvxudfsrmp, char* out, size_t size,
                                         struct vfs_context* ctx);
// The entry at metadata block `block` of the image into `out_block` (one
// logical block) and `efe`/`list`, with its AED chain, checked as the tree
// construction checks an entry but without marking the volume: 0; EBADF
// (skip); EINVAL; EROFS; ENOMEM.
int kvxudfsr_cache_read_efe_and_aed_for_salvage(struct kvxudfsr_mount* kvxudfsrmp, uint64_t size, uint8_t* out_block,
                                                struct extended_file_entry* efe, struct kvxudfsr_extent_list* list,
                                                uint32_t block, struct vfs_context* ctx, int use_fsmanage);
// Fills `node` from the entry held in memory (`block`, one logical block)
// at metadata block `efe_lbn`.
int kvxudfsr_cache_init_node_for_salvage(struct kvxudfsr_mount* kvxudfsrmp, struct kvxudfsr_cache_node* node,
                                         uint32_t efe_lbn, struct vfs_context* ctx, const uint8_t* block);

// Layout of a list entry's head (the rest of KVXFS_SALVAGE_FILE_INFO).
#define KVXUDFSR_SALVAGE_HEAD_SIZE 24u
#define KVXUDFSR_SALVAGE_LOC_WORD 0u
#define KVXUDFSR_SALVAGE_FIRST_SECTOR 4u
#define KVXUDFSR_SALVAGE_FID_SECTOR 8u
#define KVXUDFSR_SALVAGE_FID_OFFSET 12u
#define KVXUDFSR_SALVAGE_HAS_STREAM 14u
#define KVXUDFSR_SALVAGE_NAME_UNUSABLE 15u
#define KVXUDFSR_SALVAGE_EFE_SECTOR 16u
#define KVXUDFSR_SALVAGE_AED_COUNT 20u
#define KVXUDFSR_SALVAGE_STREAM_AED_COUNT 22u
// Head of the list and of the extended-file-entry cache file.
#define KVXUDFSR_SALVAGE_LIST_HEAD 8u
#define KVXUDFSR_EFE_CACHE_HEAD 24u

#ifdef __cplusplus
}
#endif
