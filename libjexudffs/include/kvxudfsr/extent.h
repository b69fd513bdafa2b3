// Extent lists: the in-memory map from byte offsets of a file to extents on
// the disc, with an offset index every twenty entries.
#pragma once

#include <sys/queue.h>

#include "udf_ondisc.h"

#ifdef __cplusplus
extern "C" {
#endif

struct kvxudfsr_mount;

// One extent; `extent` is a long_ad in host order.
struct kvxudfsr_extent_entry {
  TAILQ_ENTRY(kvxudfsr_extent_entry) link;
  struct long_ad extent;
};

// One index node: the entry that begins at byte `offset` of the file.
struct kvxudfsr_extent_index {
  TAILQ_ENTRY(kvxudfsr_extent_index) link;
  uint64_t offset;
  struct kvxudfsr_extent_entry* entry;
};

TAILQ_HEAD(kvxudfsr_extent_entry_head, kvxudfsr_extent_entry);
TAILQ_HEAD(kvxudfsr_extent_index_head, kvxudfsr_extent_index);

// The list head. It owns its entries and index nodes; nothing locks it.
struct kvxudfsr_extent_list {
  struct kvxudfsr_extent_entry_head entries;
  struct kvxudfsr_extent_index_head index;
};

// Selectors of kvxudfsr_extent_list_get_selected_length.
#define KVXUDFSR_EXTENT_SELECT_ALL 0
#define KVXUDFSR_EXTENT_SELECT_ALLOCATED 1
#define KVXUDFSR_EXTENT_SELECT_RECORDED 2

// Which extent types (0-3) each selector counts.
extern const int extent_is_a_member_of[3][4];

// The "nothing changed" result of the merge and the type change.
#define KVXUDFSR_EXTENT_UNCHANGED (-2)

int kvxudfsr_extent_list_init(struct kvxudfsr_extent_list* list);
uint32_t kvxudfsr_extent_list_get_count(const struct kvxudfsr_extent_list* list);
uint64_t kvxudfsr_extent_list_get_selected_length(const struct kvxudfsr_extent_list* list, int selector);
// Rounds the last entry up to a whole logical block; returns the bytes added.
uint32_t kvxudfsr_extent_list_fill_unused(struct kvxudfsr_extent_list* list, const struct kvxudfsr_mount* kvxudfsrmp);
// Appends a copy of `entry`; with a non-zero block size it merges with a
// contiguous last entry. 0, or ENOMEM when out of memory.
int kvxudfsr_extent_list_add(struct kvxudfsr_extent_list* list, const struct long_ad* entry, uint32_t block_size);
int kvxudfsr_extent_list_add_index(struct kvxudfsr_extent_list* list, uint64_t offset,
                                   struct kvxudfsr_extent_entry* entry);
// Moves length from `latter` to `former` when they are contiguous; 0 when
// something moved, -2 otherwise.
int kvxudfsr_extent_list_merge_entries_if_possible(struct long_ad* former, struct long_ad* latter,
                                                   uint32_t block_size, int caller_is_append);
int kvxudfsr_extent_list_rebuild_index(struct kvxudfsr_extent_list* list);
int kvxudfsr_extent_list_remove(struct kvxudfsr_extent_list* list, struct kvxudfsr_extent_entry* entry);
int kvxudfsr_extent_list_remove_all(struct kvxudfsr_extent_list* list);
int kvxudfsr_extent_list_destory(struct kvxudfsr_extent_list* list);

struct kvxudfsr_extent_entry* kvxudfsr_find_extent_using_index(const struct kvxudfsr_extent_list* list,
                                                               uint64_t offset, uint64_t* start);
struct kvxudfsr_extent_entry* kvxudfsr_offset_in_extent(const struct kvxudfsr_extent_list* list, uint64_t offset,
                                                        struct kvxudfsr_extent_entry* hint, uint64_t* start,
                                                        uint64_t* within);
struct kvxudfsr_extent_entry* kvxudfsr_offset2extent(const struct kvxudfsr_extent_list* list, uint64_t offset,
                                                     uint64_t* within);
// Logical block holding a block-aligned offset, or INVALID_LBN.
uint32_t kvxudfsr_offset2lbn(const struct kvxudfsr_mount* kvxudfsrmp, const struct kvxudfsr_extent_list* list,
                             uint64_t offset, uint64_t* left);
// Device sector holding an offset, or INVALID_LSN.
uint32_t kvxudfsr_offset2lsn(const struct kvxudfsr_mount* kvxudfsrmp, const struct kvxudfsr_extent_list* list,
                             uint64_t offset, uint64_t* usable);
// Gives [offset, offset + length) extent type `type` (0-3), splitting and
// merging entries. 0 when something changed, -2 when nothing did, ENOMEM, EINVAL.
int kvxudfsr_extent_list_set_flags(struct kvxudfsr_extent_list* list, struct kvxudfsr_extent_entry* hint,
                                   uint64_t hint_start, uint64_t offset, uint64_t length, uint32_t block_size,
                                   uint32_t type);

void kvxudfsr_extent_entry_debug(const struct kvxudfsr_extent_entry* entry);
void kvxudfsr_extent_list_debug(const struct kvxudfsr_extent_list* list);

// Device sector of logical block `lbn` of partition index 0 (metadata file),
// 1 (metadata mirror) or 2 (physical partition); INVALID_LSN when the
// partition is not set up or the block is not mapped: past the end of its
// partition or of its extents, outside the physical partition, or
// INVALID_LBN itself. `avail` (optional) receives the bytes usable
// contiguously from the block, up to the physical partition's end at most.
uint32_t kvxudfsr_lbn2lsn(const struct kvxudfsr_mount* kvxudfsrmp, uint16_t part_index, uint32_t lbn,
                          uint64_t* avail);

#ifdef __cplusplus
}
#endif
