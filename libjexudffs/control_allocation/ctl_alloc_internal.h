// Shared steps of the manual allocation and parity controls: the checks of a
// manually allocated file, the extent type of a zone and the extent list as
// KVXFS_SPACE_ENTRY records.
#pragma once

#include <cstdint>
#include <vector>

#include "kvxfs_ctl.h"
#include "kvxudfsr/extent.h"
#include "kvxudfsr/mount.h"
#include "kvxudfsr/node.h"

extern "C" {
// Extent type of a zone id: 3 for a continuation, 1 for a disc slot of the
// volume; EINVAL for any other value or a missing result pointer.
int kvxudfsr_get_adtype_from_zoneid(struct kvxudfsr_mount* kvxudfsrmp, uint32_t zone_id, uint32_t* type);
}

namespace kvxudfsr::ctl_alloc {

using Node = struct kvxudfsr_cache_node;

// Longest piece one extent of an added allocation gets.
constexpr uint32_t kMaxPieceBytes = 0x3FFF0000u;

inline Node* master_of(Node* node) { return node->master ? node->master : node; }
inline uint32_t block_size_of(const struct kvxudfsr_mount* mp) {
  return mp->logical_block_size ? mp->logical_block_size : 2048;
}

// A UDF or proxy node; else logs the node type and EINVAL.
int check_file_kind(Node* node, const char* who = __builtin_FUNCTION(), int line = __builtin_LINE());
// A UDF or proxy file with the manual-allocation attribute: 0, EINVAL or
// EISDIR, logged in the caller's name.
int check_manual_file(Node* node, const char* who = __builtin_FUNCTION(), int line = __builtin_LINE());

// The extents of a list as space entries: all counted, the first `capacity`
// built when `build` is set, their lengths added up.
struct SpaceList {
  std::vector<KVXFS_SPACE_ENTRY> entries;
  uint32_t count = 0;
  uint64_t total_length = 0;
};
int build_space_list(struct kvxudfsr_mount* mp, const struct kvxudfsr_extent_list* list, uint32_t capacity,
                     bool build, SpaceList* out);

// Logical blocks recorded of a node's list, rounded up.
void recount_recorded_blocks(struct kvxudfsr_mount* mp, Node* node);
// The entry's attribute time set to now.
void stamp_attribute_time(struct kvxudfsr_mount* mp, Node* node);
// `fresh` takes the place of `list`, which it leaves empty.
void replace_extent_list(struct kvxudfsr_extent_list* list, struct kvxudfsr_extent_list* fresh);

}  // namespace kvxudfsr::ctl_alloc
