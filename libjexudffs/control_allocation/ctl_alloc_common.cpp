// Shared steps of the manual allocation and parity controls.
#include <cerrno>

#include "ctl_alloc_internal.h"
#include <jexkern/kern_support.h>

#include "kvxudfsr/node_cache.h"
#include "kvxudfsr/timestamp.h"
#include "node_internal.h"

using namespace kvxudfsr;

extern "C" int kvxudfsr_get_adtype_from_zoneid(struct kvxudfsr_mount* mp, uint32_t zone_id, uint32_t* type) {
  if (!mp || !type) {
    KVX_LOG(kErr, kModFs, "pointer is null\n");
    return EINVAL;
  }
  // Tested before the slot range, so a continuation is never compared with num_slots. When the id
  // is refused, *type keeps the value it had.
  if (zone_id == KVXFS_ZONE_CONTINUATION) {
    *type = EXTENT_FLAGS_NEXT_EXTENT;
    return 0;
  }
  // Zone ids count from 0: with num_slots 2, ids 0 and 1 pass and 2 is refused.
  if (zone_id < mp->num_slots) {
    *type = EXTENT_FLAGS_ALLOCATED_NOT_RECORDED;
    return 0;
  }
  KVX_LOG(kErr, kModFs, "Illegal Zone ID (%d)\n", static_cast<int>(zone_id));
  return EINVAL;
}

namespace kvxudfsr::ctl_alloc {

int check_file_kind(Node* node, const char* who, int line) {
  if (node->type == KVXUDFSR_NODE_TYPE_UDF || node->type == KVXUDFSR_NODE_TYPE_PROXY) return 0;
  KVX_LOG_AS(who, line, kErr, kModFs, " invalid node type:%d[%s]\n", static_cast<int>(node->type), name_of(node));
  return EINVAL;
}

// The first failing check decides the code: a directory without the attribute gets EINVAL, one
// with it EISDIR. After a 0, callers dereference udf_data without a test of their own.
int check_manual_file(Node* node, const char* who, int line) {
  if (const int err = check_file_kind(node, who, line)) return err;
  if (!(node->attributes & KVXUDFSR_NODE_ATTR_MANUAL_ALLOCATION)) {
    KVX_LOG_AS(who, line, kErr, kModFs, "%s\n", "kvxudfsrcnp->attributes & KVXUDFSR_NODE_ATTR_MANUAL_ALLOCATION");
    return EINVAL;
  }
  if (is_dir(node)) {
    KVX_LOG_AS(who, line, kErr, kModFs, "%s\n", "!( kvxudfsrcnp->file_char & UDF_FILE_CHAR_DIR )");
    return EISDIR;
  }
  if (!node->udf_data) {
    KVX_LOG_AS(who, line, kErr, kModFs, "%s\n", "kvxudfsrcnp->udf_data");
    return EINVAL;
  }
  return 0;
}

int build_space_list(struct kvxudfsr_mount* mp, const struct kvxudfsr_extent_list* list, uint32_t capacity,
                     bool build, SpaceList* out) {
  const uint32_t bs = block_size_of(mp);
  const struct kvxudfsr_extent_entry* e = nullptr;
  TAILQ_FOREACH(e, &list->entries, link) {
    const uint32_t len = EXTENT_LENGTH(e->extent.len);
    out->total_length += len;
    const uint32_t index = out->count++;
    // Counting goes on past the capacity, so a caller can see that its room was too small: 5
    // extents with capacity 3 give count 5 and 3 entries. Extents skipped here are not checked
    // either.
    if (!build || index >= capacity) continue;
    // Only the last extent may end inside a block.
    if (TAILQ_NEXT(e, link) && len % bs) {
      KVX_LOG(kDebg, kModFs, "EXTENT_LENGTH( eep->extent.len )=%u\n", len);
      return EINVAL;
    }
    // A placeholder has no place on the disc yet: it reads back as the
    // continuation zone it was given with.
    const uint32_t type = EXTENT_FLAGS(e->extent.len);
    // An unallocated extent counts as a placeholder only with partition 0. With any other
    // partition number it is treated as a placed extent, and its block must translate to a sector.
    const bool placeholder = type == EXTENT_FLAGS_NEXT_EXTENT ||
                             (type == EXTENT_FLAGS_NOT_ALLOCATED_NOT_ROCORDED && e->extent.loc.part_num == 0);
    if (!placeholder && kvxudfsr_lbn2lsn(mp, KVXUDFSR_PART_PHYSICAL, e->extent.loc.lb_num, nullptr) == INVALID_LSN) {
      KVX_LOG(kErr, kModFs, "lbn to lsn NG lbn %u\n", e->extent.loc.lb_num);
      return EINVAL;
    }
    KVXFS_SPACE_ENTRY s{};
    // Extents store the zone id plus one, so partition 1 reads back as zone 0.
    s.ZoneId = placeholder ? KVXFS_ZONE_CONTINUATION : static_cast<uint32_t>(e->extent.loc.part_num) - 1u;
    s.BlockOffset = placeholder ? 0 : e->extent.loc.lb_num;
    // Rounds up so that a partial last block is counted: 5000 bytes in blocks of 2048 give 3.
    s.NumberOfBlocks = (len + bs - 1) / bs;
    KVX_LOG(kInfo, kModFs, "ZoneId=%d BlockOffset=%d NumberOfBlocks=%d\n", static_cast<int>(s.ZoneId),
            static_cast<int>(s.BlockOffset), static_cast<int>(s.NumberOfBlocks));
    out->entries.push_back(s);
  }
  return 0;
}

void recount_recorded_blocks(struct kvxudfsr_mount* mp, Node* node) {
  const uint32_t bs = block_size_of(mp);
  // Summed afresh from the whole list rather than adjusted, so call this after the extents have
  // changed, not before.
  const uint64_t recorded =
      kvxudfsr_extent_list_get_selected_length(&node->udf_data->extent_list, KVXUDFSR_EXTENT_SELECT_RECORDED);
  node->udf_data->efe.logblks_rec = (recorded + bs - 1) / bs;
}

void stamp_attribute_time(struct kvxudfsr_mount* mp, Node* node) {
  struct timespec now {};
  nanotime(&now);
  kvxudfsr_timespec2timestamp(mp, &now, &node->udf_data->efe.attrtime);
}

void replace_extent_list(struct kvxudfsr_extent_list* list, struct kvxudfsr_extent_list* fresh) {
  // The old extents are released first. The entries of fresh are then relinked, not copied, so
  // nothing is allocated here and the swap has no failure to report.
  kvxudfsr_extent_list_destory(list);
  kvxudfsr_extent_list_init(list);
  TAILQ_CONCAT(&list->entries, &fresh->entries, link);
  // Only fresh's index nodes are left to free.
  kvxudfsr_extent_list_destory(fresh);
  kvxudfsr_extent_list_init(fresh);
  // The concatenation links entries without going through kvxudfsr_extent_list_add, so the index
  // of list must be built anew to cover them.
  kvxudfsr_extent_list_rebuild_index(list);
}

}  // namespace kvxudfsr::ctl_alloc
