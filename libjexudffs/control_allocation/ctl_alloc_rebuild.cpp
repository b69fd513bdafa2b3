// The extent list of a file that the mount found without a valid one,
// rebuilt from the entries the tools found on the disc.
#include <jexkern/kern_vnode.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include "ctl_alloc_internal.h"
#include "ctl_handlers.h"
#include "kvxudfsr/node_cache.h"
#include "kvxudfsr/parity_info.h"
#include "kvxudfsr/rebuild_list.h"
#include "node_internal.h"

using namespace kvxudfsr;
using namespace kvxudfsr::ctl_alloc;

namespace {

constexpr int kMsyncInvalidate = 4;

// The list changes from the file's own controls (a placeholder given) and
// from the rebuild on the control file, each under its own node lock.
std::mutex g_list_mutex;

// Neither drop helper takes g_list_mutex. The caller must hold it, and since a std::mutex is not
// recursive they must not lock it themselves.
void drop_first(struct kvxudfsr_mount* mp) {
  struct kvxudfsr_rebuild_entry* e = mp->rebuild_list;
  if (!e) return;
  mp->rebuild_list = e->next;
  free(e);
}

void drop_index(struct kvxudfsr_mount* mp, uint64_t index) {
  // Walks the links rather than the entries, so removing the head needs no special case. One match
  // is enough, because kvxudfsr_rebuild_list_add keeps a file index from being listed twice.
  for (struct kvxudfsr_rebuild_entry** at = &mp->rebuild_list; *at; at = &(*at)->next) {
    if ((*at)->file_index != index) continue;
    struct kvxudfsr_rebuild_entry* e = *at;
    *at = e->next;
    free(e);
    return;
  }
}

// The file a listed index names: the live node with that object id that is
// neither a parity stream nor a companion.
Node* find_by_objid(Node* start, uint64_t objid) {
  if (!start) return nullptr;
  // A node with the right id that fails another condition does not end the search; if it is a
  // directory, its children are still visited.
  if (start->objid == objid && start->udf_data && !start->parity_owner && start->type != KVXUDFSR_NODE_TYPE_PROXY &&
      start->status != KVXUDFSR_NODE_STATUS_INACTIVE)
    return start;
  if (!(start->file_char & UDF_FILE_CHAR_DIR)) return nullptr;
  for (Node* c = TAILQ_FIRST(&start->name_alist); c; c = TAILQ_NEXT(c, name_alist_link))
    if (Node* hit = find_by_objid(c, objid)) return hit;
  return nullptr;
}

// Lays the entries over `size` bytes of the node, as recorded extents.
int lay_entries(struct kvxudfsr_mount* mp, Node* node, const std::vector<KVXFS_SPACE_ENTRY>& entries, uint64_t size) {
  const uint32_t bs = block_size_of(mp);
  const uint32_t piece_max = kMaxPieceBytes / bs * bs;
  uint64_t left = size;
  int index = 0;
  for (const KVXFS_SPACE_ENTRY& s : entries) {
    KVX_LOG(kInfo, kModFs, "%d: %d/%d/%d\n", index++, static_cast<int>(s.ZoneId), static_cast<int>(s.BlockOffset),
            static_cast<int>(s.NumberOfBlocks));
    if (s.ZoneId >= mp->num_slots) {
      KVX_LOG(kErr, kModFs, "Illegal Zone ID (%d)\n", static_cast<int>(s.ZoneId));
      return EINVAL;
    }
    // The entry is cut to what is left of the file: for 5000 bytes and an entry of 3 blocks of
    // 2048, full is 6144 but the extent gets 5000. Once left is 0, further entries add no extent,
    // though their zone is still checked.
    const uint64_t full = uint64_t{s.NumberOfBlocks} * bs;
    uint64_t bytes = left < full ? left : full;
    uint32_t lbn = s.BlockOffset;
    while (bytes > 0) {
      // piece_max is a whole number of blocks, so lbn advances exactly; only the last piece can
      // end inside a block, and lbn is not used after it. With 2048-byte blocks a full piece is
      // 0x3FFF0000 bytes, or 524256 blocks.
      const uint32_t piece = bytes < piece_max ? static_cast<uint32_t>(bytes) : piece_max;
      struct long_ad ad {};
      ad.len = EXTENT_MAKE_LEN(piece, EXTENT_FLAGS_RECORDED_ALLOCATED);
      ad.loc.lb_num = lbn;
      ad.loc.part_num = static_cast<uint16_t>(s.ZoneId + 1u);
      if (const int err = kvxudfsr_extent_list_add(&node->udf_data->extent_list, &ad, 0)) return err;
      lbn += piece / bs;
      bytes -= piece;
    }
    left = left > full ? left - full : 0;
  }
  return 0;
}

int rebuild_node(struct kvxudfsr_mount* mp, Node* node, const KVXFS_REBUILDING_SPACE_ENTRIES_BUFFER* rec, int pid) {
  struct kvxudfsr_udf_data* u = node->udf_data;
  // lay_entries only appends, so the old extents have to go first. A failure further down
  // therefore leaves the node without its former list.
  int err = kvxudfsr_extent_list_remove_all(&u->extent_list);
  if (err) return err;
  // A negative FileSize keeps the size the node already has.
  if (rec->FileSize >= 0) {
    KVX_LOG(kWarn, kModFs, "FileSize changed from %d to %d.\n", static_cast<int>(u->efe.inf_len),
            static_cast<int>(rec->FileSize));
    u->efe.inf_len = static_cast<uint64_t>(rec->FileSize);
    u->efe.object_size = u->efe.inf_len;
  }
  const uint64_t size = u->efe.inf_len;
  // An empty file needs no extents: the caller's entries are not fetched and the list stays empty.
  if (size != 0) {
    std::vector<KVXFS_SPACE_ENTRY> entries;
    try {
      entries.resize(rec->TotalSpaceCount);
    } catch (const std::bad_alloc&) {
      return ENOMEM;
    }
    // The 0 before pid makes this transfer read from the shared object into entries;
    // get_file_allocation passes 1 there to write its entries out.
    err = kvxudfsr_shm_transfer(rec->shm_name, sizeof rec->shm_name, entries.data(),
                                entries.size() * sizeof(KVXFS_SPACE_ENTRY), 0, pid);
    if (!err) err = lay_entries(mp, node, entries, size);
    if (err) return err;
  }
  stamp_attribute_time(mp, node);
  if (node->vp) {
    // Pages cached before the rebuild may hold data read through the old extents, so they are
    // dropped once the vnode has its new size.
    ubc_setsize(node->vp, static_cast<off_t>(u->efe.inf_len));
    ubc_msync(node->vp, 0, static_cast<off_t>(u->efe.inf_len), nullptr, kMsyncInvalidate);
  }
  recount_recorded_blocks(mp, node);
  node->recorded_length = u->efe.inf_len;
  if (rec->StreamIndex == 0) kvxudfsr_cache_update_zoneid_map(node);
  err = kvxudfsr_cache_set_dirty(node);
  node->last_partition = mp->last_written_slot + 1;
  return err;
}

// A parity node rebuilt on long-track media goes back into its owner's
// parity information.
int fold_parity(struct kvxudfsr_mount* mp, Node* parity) {
  Node* owner = parity->parity_owner;
  // Returns 0 without doing anything for a node that is not a parity stream, for other media, or
  // for a parity node of another type.
  if (!owner || mp->medium_type != KVXUDFSR_PARITY_INFO_MEDIUM || parity->type != KVXUDFSR_NODE_TYPE_UDF) return 0;
  const int err = kvxudfsr_cache_parity_info_creating_from_parity(mp, owner->parent, &owner->parity_node,
                                                                  &owner->parity_info, 0);
  if (err) return err;
  // The node is retired only after its content has been taken into parity_info. Clearing the
  // owner's pointer keeps a later request for this stream from reaching the inactive node; it gets
  // ENOENT instead.
  kvxudfsr_cache_inactivate_node(parity, 0);
  owner->parity_node = nullptr;
  return 0;
}

}  // namespace

extern "C" {

int kvxudfsr_rebuild_has_placeholder(struct kvxudfsr_cache_node* node) {
  if (!node || !node->udf_data) return 0;
  const struct kvxudfsr_extent_entry* e = nullptr;
  // Wider than the placeholder test in build_space_list: an unallocated extent counts here
  // whatever its partition number.
  TAILQ_FOREACH(e, &node->udf_data->extent_list.entries, link) {
    const uint32_t type = EXTENT_FLAGS(e->extent.len);
    if (type == EXTENT_FLAGS_NOT_ALLOCATED_NOT_ROCORDED || type == EXTENT_FLAGS_NEXT_EXTENT) return 1;
  }
  return 0;
}

int kvxudfsr_rebuild_list_add(struct kvxudfsr_mount* mp, struct kvxudfsr_cache_node* node, int at_mount) {
  if (!mp || !node) return EINVAL;
  // Companion and parity nodes are traced back to the file they belong to, so all of them share
  // one entry under that file's objid.
  Node* file = node->master ? node->master : node;
  if (file->parity_owner) file = file->parity_owner;
  if (!file->udf_data) return EINVAL;
  std::lock_guard<std::mutex> hold(g_list_mutex);
  // Keeps the list ascending by file_index: with 10 and 30 listed, 20 goes between them.
  // rebuild_file_allocation relies on this order when it discards entries from the front.
  struct kvxudfsr_rebuild_entry** at = &mp->rebuild_list;
  while (*at && (*at)->file_index < file->objid) at = &(*at)->next;
  if (*at && (*at)->file_index == file->objid) {
    // An add made after the mount takes the entry out of reach of
    // kvxudfsr_rebuild_list_drop_found_at_mount. The reverse does not happen: an add at mount
    // leaves the flags of a listed file alone.
    if (!at_mount) (*at)->flags &= ~uint64_t{KVXUDFSR_REBUILD_FOUND_AT_MOUNT};
    mp->rebuild_pending = 1;
    return 0;
  }
  auto* e = static_cast<struct kvxudfsr_rebuild_entry*>(calloc(1, sizeof(struct kvxudfsr_rebuild_entry)));
  if (!e) return ENOMEM;
  e->file_index = file->objid;
  e->unique_id = file->udf_data->efe.unique_id;
  e->flags = at_mount ? KVXUDFSR_REBUILD_FOUND_AT_MOUNT : 0;
  e->next = *at;
  *at = e;
  mp->rebuild_pending = 1;
  return 0;
}

void kvxudfsr_rebuild_list_free(struct kvxudfsr_mount* mp) {
  if (!mp) return;
  std::lock_guard<std::mutex> hold(g_list_mutex);
  while (mp->rebuild_list) drop_first(mp);
  mp->rebuild_pending = 0;
}

void kvxudfsr_rebuild_list_drop_found_at_mount(struct kvxudfsr_mount* mp) {
  if (!mp) return;
  std::lock_guard<std::mutex> hold(g_list_mutex);
  // The link advances only past entries that are kept; after a removal it already points at the
  // next one.
  for (struct kvxudfsr_rebuild_entry** at = &mp->rebuild_list; *at;) {
    struct kvxudfsr_rebuild_entry* e = *at;
    if (e->flags & KVXUDFSR_REBUILD_FOUND_AT_MOUNT) {
      *at = e->next;
      free(e);
    } else {
      at = &e->next;
    }
  }
  mp->rebuild_pending = mp->rebuild_list ? 1 : 0;
}

}  // extern "C"

// The file is found through rec->FileIndex, not through the node the control came in on. The list
// mutex is held only around list accesses, not during the tree search, the node lock or the
// rebuild itself.
KVXUDFSR_CTL_HANDLER(rebuild_file_allocation, KVXFS_REBUILDING_SPACE_ENTRIES_BUFFER) {
  (void)node;
  (void)ctx;
  struct kvxudfsr_mount* mp = kvxudfsrmp;
  if (!mp || !rec) return EINVAL;
  KVX_LOG(kInfo, kModFs, "index=%llx stream=%x size=%lld count=%d\n", static_cast<unsigned long long>(rec->FileIndex),
          rec->StreamIndex, static_cast<long long>(rec->FileSize), static_cast<int>(rec->TotalSpaceCount));
  {
    std::lock_guard<std::mutex> hold(g_list_mutex);
    struct kvxudfsr_rebuild_entry* e = mp->rebuild_list;
    // Requests are expected in ascending file index, so smaller entries count as passed over and
    // are freed. With 10, 20 and 30 listed, a request for 20 drops 10 and goes on; one for 25
    // drops 10 and 20, then finds 30 and returns ENOENT.
    while (e && e->file_index < rec->FileIndex) {
      drop_first(mp);
      e = mp->rebuild_list;
    }
    // With nothing left to rebuild the request counts as done, not as an error.
    if (!e) {
      mp->rebuild_pending = 0;
      return 0;
    }
    if (e->file_index > rec->FileIndex) return ENOENT;
  }
  Node* file = find_by_objid(mp->root_node, rec->FileIndex);
  // Any non-zero StreamIndex selects the file's parity node; a file without one ends in ENOENT
  // below.
  Node* target = file && rec->StreamIndex != 0 ? file->parity_node : file;
  if (!target || !target->udf_data) {
    KVX_LOG(kErr, kModFs, "err=%d\n", ENOENT);
    return ENOENT;
  }
  kvxudfsr_cache_lock_node(target, KVXUDFSR_NO_TIME_LIMIT);
  int err = rebuild_node(mp, target, rec, pid);
  if (!err) {
    // A file with a parity node stays listed after its main stream is rebuilt, so that the request
    // for the parity stream still finds the entry. Rebuilding a target without a parity node of
    // its own removes it. After an error the entry stays, and the request can be repeated.
    const bool parity_follows = target->parity_node != nullptr;
    if (target->parity_owner) err = fold_parity(mp, target);
    if (!err && !parity_follows) {
      std::lock_guard<std::mutex> hold(g_list_mutex);
      drop_index(mp, rec->FileIndex);
    }
  }
  kvxudfsr_cache_unlock_node(target);
  if (err) KVX_LOG(kErr, kModFs, "err=%d\n", err);
  std::lock_guard<std::mutex> hold(g_list_mutex);
  if (!mp->rebuild_list) mp->rebuild_pending = 0;
  return err;
}
