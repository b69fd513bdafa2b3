// Allocation extent descriptors (AED, tag 258): reading one, writing a chain,
// and the record of a node's AED blocks.
#pragma once

#include "kvxudfsr/extent.h"

#ifdef __cplusplus
extern "C" {
#endif

struct kvxudfsr_mount;
struct kvxudfsr_cache_node;
struct vfs_context;

// Block numbers of a node's AEDs in chain order. `capacity` is the size of
// the record in bytes (64 when created, grown by 64).
struct kvxudfsr_aed_info {
  uint32_t capacity;
  uint32_t count;
  uint32_t lbn[];
};

struct kvxudfsr_aed_info* kvxudfsr_aed_info_alloc(void);
// The record, possibly moved; null when it could not grow (the old one then
// stays valid).
struct kvxudfsr_aed_info* kvxudfsr_aed_info_add(struct kvxudfsr_aed_info* info, uint32_t lbn);
int kvxudfsr_aed_info_free(struct kvxudfsr_aed_info* info);

// Reads the AED the list's last (next-extent) entry points to. `aed` is the
// block as read (null when it could not be read). 0; 22; 30 (volume marked
// inconsistent); the descriptor reader's error.
int kvxudfsr_read_allocation_extent_descriptor(struct kvxudfsr_mount* kvxudfsrmp, const uint8_t* aed,
                                               uint32_t max_len_ad, uint32_t avail, uint16_t default_part,
                                               uint16_t icb_flags, struct kvxudfsr_extent_list* list,
                                               int* not_allocated, struct vfs_context* ctx);

// Writes the entries from `first` to the end of the list as a chain of AEDs
// in partition `part_ref`, the first at logical block `lbn` written to block
// `write_lbn`. `efe_lsn` is the sector of the metadata file's entry on
// rewritable media (its AEDs follow it). 0; ENOMEM; EINVAL; ENOSPC; the write error.
int kvxudfsr_flush_allocation_extent_descriptor(struct kvxudfsr_mount* kvxudfsrmp, uint16_t part_ref, uint32_t lbn,
                                                uint32_t write_lbn, struct kvxudfsr_extent_entry* first,
                                                struct vfs_context* ctx, struct kvxudfsr_aed_info** aed_info,
                                                struct kvxudfsr_cache_node* node, uint32_t efe_lsn, int mirror);

#ifdef __cplusplus
}
#endif
