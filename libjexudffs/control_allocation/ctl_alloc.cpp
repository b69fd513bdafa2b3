// Manual allocation of a file's extents: the user agent writes the data
// itself and then tells the core where it went. Read the extents back, add
// them, replace one, lay a new run over a range of blocks, truncate.
#include <jexkern/kern_vnode.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "ctl_alloc_internal.h"
#include "ctl_handlers.h"
#include "kvxudfsr/node_cache.h"
#include "kvxudfsr/rebuild_list.h"
#include "kvxudfsr/volume.h"
#include "node_internal.h"
#include "vnop_b_internal.h"

using namespace kvxudfsr;
using namespace kvxudfsr::ctl_alloc;

namespace {

// Invalidation flag of ubc_msync: drop the cached pages.
constexpr int kMsyncInvalidate = 4;
constexpr off_t kInvalidateSpan = 0x10000;

uint64_t round_up(uint64_t v, uint32_t bs) { return (v + bs - 1) / bs * bs; }

struct long_ad make_ad(uint32_t length, uint32_t type, uint32_t lbn, uint32_t part_ref) {
  struct long_ad ad {};
  ad.len = EXTENT_MAKE_LEN(length, type);
  ad.loc.lb_num = lbn;
  ad.loc.part_num = static_cast<uint16_t>(part_ref);
  return ad;
}

int mark_master_dirty(Node* node) {
  const int err = kvxudfsr_cache_set_dirty(master_of(node));
  if (err) KVX_LOG(kErr, kModFs, "err=%d\n", err);
  return err;
}

// Whether a new extent makes this file one with a new unique id: it holds
// no data yet, is not one of the "$" folder's own files, and other objects
// were created since it took its id.
bool takes_new_unique_id(struct kvxudfsr_mount* mp, Node* node) {
  if (node->udf_data->efe.inf_len != 0) return false;
  if (node->type != KVXUDFSR_NODE_TYPE_PROXY && kvxudfsr_cache_is_dollar_proxyfile(node)) return false;
  pthread_mutex_lock(&mp->lvid_mutex);
  const uint64_t next = mp->lvid._lvid_use.unique_id;
  pthread_mutex_unlock(&mp->lvid_mutex);
  return next != node->udf_data->efe.unique_id + 1;
}

// One entry in pieces of at most kMaxPieceBytes.
int add_entry(struct kvxudfsr_mount* mp, Node* node, const KVXFS_SPACE_ENTRY& s) {
  const uint32_t bs = block_size_of(mp);
  KVX_LOG(kInfo, kModFs, "ZoneId=%d BlockOffset=%d NumberOfBlocks=%d\n", static_cast<int>(s.ZoneId),
          static_cast<int>(s.BlockOffset), static_cast<int>(s.NumberOfBlocks));
  uint32_t type = 0;
  int err = kvxudfsr_get_adtype_from_zoneid(mp, s.ZoneId, &type);
  if (err) return err;
  const uint32_t piece_max = kMaxPieceBytes / bs * bs;
  uint64_t left = uint64_t{s.NumberOfBlocks} * bs;
  uint32_t lbn = s.BlockOffset;
  struct kvxudfsr_udf_data* u = node->udf_data;
  SharedUdfDataGuard hold(u);
  while (left > 0) {
    const uint32_t piece = left < piece_max ? static_cast<uint32_t>(left) : piece_max;
    const struct long_ad ad = make_ad(piece, type, lbn, s.ZoneId + 1u);
    if ((err = kvxudfsr_extent_list_add(&u->extent_list, &ad, 0)) != 0) return err;
    lbn += piece / bs;
    left -= piece;
  }
  u->efe.inf_len = round_up(u->efe.inf_len + uint64_t{s.NumberOfBlocks} * bs, bs);
  u->efe.object_size = u->efe.inf_len;
  return 0;
}

void give_new_unique_id(struct kvxudfsr_mount* mp, Node* node) {
  Node* master = master_of(node);
  Node* parent = master->parent;
  vnop::unindex_unique_id(parent, master);
  master->udf_data->efe.unique_id = kvxudfsr_get_lvid_unique_id(mp);
  vnop::index_unique_id(parent, master);
  if (const int err = kvxudfsr_cache_set_parent_dirty(master)) KVX_LOG(kErr, kModFs, "err=%d\n", err);
}

// The vnode learns the new size with the node lock given up meanwhile.
void set_vnode_size(Node* node, uint64_t size) {
  if (!node->vp) return;
  const uint32_t levels = vnop::release_node_lock(node);
  ubc_setsize(node->vp, static_cast<off_t>(size));
  vnop::retake_node_lock(node, levels);
}

}  // namespace

extern "C" {

KVXUDFSR_CTL_HANDLER(get_file_allocation, kvxfs_space_entries_buf) {
  struct kvxudfsr_mount* mp = kvxudfsrmp;
  if (!mp || !node || !rec) return EINVAL;
  if (check_file_kind(node) || !node->udf_data) {
    KVX_LOG(kErr, kModFs, "TotalSpaceCount=%d\n", static_cast<int>(rec->TotalSpaceCount));
    return EINVAL;
  }
  const bool copy = rec->SpaceEntries != 0;
  SpaceList list;
  int err = 0;
  try {
    err = build_space_list(mp, &node->udf_data->extent_list, rec->TotalSpaceCount, copy, &list);
  } catch (const std::bad_alloc&) {
    err = ENOMEM;
  }
  if (err) {
    KVX_LOG(kErr, kModFs, "err=%d\n", err);
    return err;
  }
  if (!copy) {
    rec->TotalSpaceCount = list.count;
    KVX_LOG(kInfo, kModFs, "TotalSpaceCount=%d\n", static_cast<int>(rec->TotalSpaceCount));
    return 0;
  }
  // The caller sized the object for the capacity it gave; an extent list
  // shorter than that copies what there is.
  const size_t bytes = list.entries.size() * sizeof(KVXFS_SPACE_ENTRY);
  err = kvxudfsr_shm_transfer(rec->shm_name, sizeof rec->shm_name, list.entries.data(), bytes, 1, pid);
  if (err) {
    KVX_LOG(kErr, kModFs, "err=%d\n", err);
    return err;
  }
  KVX_LOG(kInfo, kModFs, "TotalSpaceCount=%d\n", static_cast<int>(rec->TotalSpaceCount));
  return list.count > rec->TotalSpaceCount ? ENOBUFS : 0;
}

KVXUDFSR_CTL_HANDLER(add_file_allocation, kvxfs_space_entries_buf) {
  struct kvxudfsr_mount* mp = kvxudfsrmp;
  if (!mp || !node || !rec) return EINVAL;
  if (const int err = check_manual_file(node)) return err;
  const uint32_t count = rec->TotalSpaceCount;
  if (count == 0 || rec->SpaceEntries == 0) {
    KVX_LOG(kErr, kModFs, "TotalSpaceCount=%d\n", static_cast<int>(count));
    return EINVAL;
  }
  // The entries lie in the caller's memory: only a caller inside this
  // process can hand them over.
  if (pid > 0 && pid != getpid()) {
    KVX_LOG(kErr, kModFs, "%s\n", "space entries of another process");
    return EINVAL;
  }
  std::vector<KVXFS_SPACE_ENTRY> entries;
  try {
    entries.resize(count);
  } catch (const std::bad_alloc&) {
    KVX_LOG(kErr, kModFs, "%s\n", "space_entries");
    return ENOMEM;
  }
  memcpy(entries.data(), reinterpret_cast<const void*>(static_cast<uintptr_t>(rec->SpaceEntries)),
         entries.size() * sizeof(KVXFS_SPACE_ENTRY));

  Node* master = master_of(node);
  const bool new_id = takes_new_unique_id(mp, node);
  struct kvxudfsr_udf_data* u = node->udf_data;
  if (auto* first = TAILQ_FIRST(&u->extent_list.entries);
      first && first->extent.loc.part_num != mp->last_written_slot + 1)
    master->multi_partition = 1;
  int err = 0;
  for (const KVXFS_SPACE_ENTRY& s : entries) {
    if ((err = add_entry(mp, node, s)) != 0) {
      KVX_LOG(kErr, kModFs, "err=%d\n", err);
      break;
    }
  }
  // The read-ahead reads such a file beyond the extent it is in (its later
  // extents may lie on another disc).
  node->added_allocation = 1;
  master->added_allocation = 1;
  if (new_id && !err && !node->parity_owner && !master->parity_owner) give_new_unique_id(mp, node);
  // A placeholder is given its blocks later by the allocation rebuild, which
  // serves only listed files.
  if (!err && std::any_of(entries.begin(), entries.end(),
                          [](const KVXFS_SPACE_ENTRY& s) { return s.ZoneId == KVXFS_ZONE_CONTINUATION; }))
    err = kvxudfsr_rebuild_list_add(mp, node, 0);
  stamp_attribute_time(mp, node);
  set_vnode_size(node, u->efe.inf_len);
  const int dirty = mark_master_dirty(node);
  master->last_partition = mp->last_written_slot + 1;
  return err ? err : dirty;
}

KVXUDFSR_CTL_HANDLER(replace_file_allocation, KVXFS_REPLACE_SPACE) {
  struct kvxudfsr_mount* mp = kvxudfsrmp;
  if (!mp || !node || !rec) return EINVAL;
  int err = check_manual_file(node);
  uint32_t type = 0;
  if (!err) err = kvxudfsr_get_adtype_from_zoneid(mp, rec->NewSpace.ZoneId, &type);
  if (!err && rec->NewSpace.ZoneId == KVXFS_ZONE_CONTINUATION) err = EINVAL;
  if (!err) {
    const uint32_t bs = block_size_of(mp);
    const uint64_t new_len = uint64_t{rec->NewSpace.NumberOfBlocks} * bs;
    struct kvxudfsr_extent_list fresh;
    kvxudfsr_extent_list_init(&fresh);
    uint32_t index = 0;
    bool found = false;
    struct kvxudfsr_extent_entry* e = nullptr;
    TAILQ_FOREACH(e, &node->udf_data->extent_list.entries, link) {
      struct long_ad ad = e->extent;
      if (index++ == rec->Index) {
        found = true;
        if (new_len != EXTENT_LENGTH(e->extent.len)) {
          KVX_COND_FAILED("NumberOfBlocks * logical_block_size == EXTENT_LENGTH( eep->extent.len )");
          err = EINVAL;
          break;
        }
        // The new place holds data the agent writes again: allocated, as an
        // added extent is, never a hole.
        ad = make_ad(static_cast<uint32_t>(new_len), type, rec->NewSpace.BlockOffset, rec->NewSpace.ZoneId + 1u);
      }
      if ((err = kvxudfsr_extent_list_add(&fresh, &ad, 0)) != 0) break;
    }
    if (!err && !found) {
      KVX_LOG(kErr, kModFs, "invalid extent index:%u[%s]\n", rec->Index, name_of(node));
      err = EINVAL;
    }
    if (err) {
      kvxudfsr_extent_list_destory(&fresh);
    } else {
      {
        SharedUdfDataGuard hold(node->udf_data);
        replace_extent_list(&node->udf_data->extent_list, &fresh);
        recount_recorded_blocks(mp, node);
      }
      stamp_attribute_time(mp, node);
    }
  }
  const int dirty = mark_master_dirty(node);
  return err ? err : dirty;
}

KVXUDFSR_CTL_HANDLER(reallocate_file_range, KVXFS_REPLACE_SPACE) {
  struct kvxudfsr_mount* mp = kvxudfsrmp;
  if (!mp || !node || !rec) return EINVAL;
  uint32_t type = 0;
  int err = kvxudfsr_get_adtype_from_zoneid(mp, rec->NewSpace.ZoneId, &type);
  if (!err && rec->NewSpace.ZoneId == KVXFS_ZONE_CONTINUATION) err = EINVAL;
  if (err) {
    KVX_LOG(kErr, kModFs, "err=%d\n", err);
    return err;
  }
  if ((err = check_manual_file(node)) != 0) return err;
  const uint32_t bs = block_size_of(mp);
  const uint64_t first = rec->Index, count = rec->NewSpace.NumberOfBlocks, end = first + count;
  if (count == 0) {
    KVX_COND_FAILED("NumberOfBlocks");
    return EINVAL;
  }
  struct kvxudfsr_udf_data* u = node->udf_data;
  Node* master = master_of(node);
  struct kvxudfsr_extent_list fresh;
  kvxudfsr_extent_list_init(&fresh);
  bool placed = false;
  uint64_t new_size = u->efe.inf_len;
  uint64_t s = 0;
  struct kvxudfsr_extent_entry* e = nullptr;
  TAILQ_FOREACH(e, &u->extent_list.entries, link) {
    const uint32_t len = EXTENT_LENGTH(e->extent.len);
    const uint32_t etype = EXTENT_FLAGS(e->extent.len);
    const uint64_t g = s + (len + bs - 1) / bs;
    if (g <= first || s >= end) {
      err = kvxudfsr_extent_list_add(&fresh, &e->extent, 0);
    } else {
      if (s < first) {
        const struct long_ad head = make_ad(static_cast<uint32_t>((first - s) * bs), etype, e->extent.loc.lb_num,
                                            e->extent.loc.part_num);
        err = kvxudfsr_extent_list_add(&fresh, &head, 0);
      }
      if (!err && first >= s && first < g) {
        if (master->vp) {
          const off_t from = static_cast<off_t>(first * bs);
          const int merr = ubc_msync(master->vp, from, from + kInvalidateSpan, nullptr, kMsyncInvalidate);
          if (merr) KVX_LOG(kErr, kModFs, "ubc_msync err=%d replace_offset=%lld\n", merr, static_cast<long long>(from));
        }
        const struct long_ad run = make_ad(static_cast<uint32_t>(count * bs), type, rec->NewSpace.BlockOffset,
                                           rec->NewSpace.ZoneId + 1u);
        err = kvxudfsr_extent_list_add(&fresh, &run, 0);
        placed = true;
        if (end * bs > new_size) new_size = round_up(end * bs, bs);
      }
      if (!err && end < g) {
        // The tail keeps a partial last block as it was.
        const uint64_t skip = (end - s) * bs;
        const struct long_ad tail = make_ad(static_cast<uint32_t>(len - skip), etype,
                                            e->extent.loc.lb_num + static_cast<uint32_t>(end - s),
                                            e->extent.loc.part_num);
        err = kvxudfsr_extent_list_add(&fresh, &tail, 0);
      }
    }
    if (err) break;
    s = g;
  }
  // A range that starts beyond the file's extents would be dropped silently.
  if (!err && !placed) {
    KVX_LOG(kErr, kModFs, "replace offset is out of the file. first=%llu blocks=%llu\n",
            static_cast<unsigned long long>(first), static_cast<unsigned long long>(s));
    err = EINVAL;
  }
  if (err) {
    kvxudfsr_extent_list_destory(&fresh);
    KVX_LOG(kErr, kModFs, "err=%d\n", err);
    return err;
  }
  {
    SharedUdfDataGuard hold(u);
    replace_extent_list(&u->extent_list, &fresh);
    u->efe.inf_len = new_size;
    u->efe.object_size = new_size;
    recount_recorded_blocks(mp, node);
  }
  stamp_attribute_time(mp, node);
  err = mark_master_dirty(node);
  return err;
}

KVXUDFSR_CTL_HANDLER(delete_file_allocation, uint32_t) {
  struct kvxudfsr_mount* mp = kvxudfsrmp;
  if (!mp || !node || !rec) return EINVAL;
  // The count is in logical blocks, as every other count of these controls.
  const uint64_t size = uint64_t{*rec} * block_size_of(mp);
  const int err = kvxudfsr_cache_set_file_size(node, size);
  if (err) KVX_LOG(kErr, kModFs, "err=%d\n", err);
  return err;
}

}  // extern "C"
