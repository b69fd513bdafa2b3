// Shared by the salvage mounts' search and merge. Not exported.
#pragma once

#include <cstdint>

#include "kvxudfsr/mount.h"
#include "kvxudfsr/vds_flush.h"
#include "udf_ondisc.h"

struct kvxudfsr_cache_node;

namespace kvxudfsr::salvage {

// The metadata state that is mounted: the disc slot and the block of the
// metadata file's entry (the word of the cache file's name and of each list
// entry).
inline uint32_t metadata_location_word(const struct kvxudfsr_mount* mp) {
  return kvxudfsr_make_vuvi(mp->current_slot, mp->partition[KVXUDFSR_PART_METADATA].efe_loc);
}

// The unique id of an entry in disc order.
uint64_t efe_unique_id(const uint8_t* block);
// The fixed part of the entry in `block` (disc order) in host order; false
// when its attributes and descriptors do not fit the block.
bool entry_head(const uint8_t* block, uint32_t bs, struct extended_file_entry* efe);
// The node (not a parity node) whose entry carries `unique_id`; pre-order
// from the root.
struct kvxudfsr_cache_node* find_by_unique_id(struct kvxudfsr_mount* mp, uint64_t unique_id);

}  // namespace kvxudfsr::salvage
