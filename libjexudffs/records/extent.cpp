// Extent lists: byte offsets of a file to extents on the disc, with an index
// node every twenty entries so that lookups walk at most about twenty
// entries; and the mapping of a partition's logical blocks to sectors.
#include "kvxudfsr/extent.h"

#include <cerrno>
#include <cstdlib>

#include "kvxudfsr/byteorder.h"
#include "kvxudfsr/mount.h"
#include "log.h"

using namespace kvxudfsr;

// Keeps a file's extents as an ordered list and turns byte offsets into logical blocks and disc
// sectors. An entry does not store its own offset: it is the sum of the lengths before it, and the
// index nodes hold that sum for some entries to shorten the walk. Appending merges with the last
// entry where possible and extends the index, while removing or reshaping entries inside the list
// rebuilds it. kvxudfsr_offset2lsn runs the whole chain: index, entry, logical block, then
// partition to sector.
extern "C" const int extent_is_a_member_of[3][4] = {
    {1, 1, 1, 1},  // the whole described length
    {1, 1, 0, 1},  // the allocated length
    {1, 0, 0, 0},  // the recorded length
};

namespace {

constexpr uint32_t kIndexStride = 20;
// A partial merge only moves whole units of this many blocks.
constexpr uint32_t kMergeUnitBlocks = 32;

using Entry = struct kvxudfsr_extent_entry;
using Index = struct kvxudfsr_extent_index;

uint32_t length_of(const struct long_ad* ad) { return EXTENT_LENGTH(ad->len); }
uint32_t type_of(const struct long_ad* ad) { return EXTENT_FLAGS(ad->len); }
// Length and type share the one `len` field, so each setter puts the other part back unchanged.
void set_length(struct long_ad* ad, uint32_t len) { ad->len = EXTENT_MAKE_LEN(len, EXTENT_FLAGS(ad->len)); }
void set_type(struct long_ad* ad, uint32_t type) { ad->len = EXTENT_MAKE_LEN(EXTENT_LENGTH(ad->len), type); }

// Largest multiple of the block size below 2^30.
uint32_t max_entry_length(uint32_t block_size) { return (EXTENT_LENGTH_MASK / block_size) * block_size; }

Entry* first_entry(const struct kvxudfsr_extent_list* list) { return TAILQ_FIRST(&list->entries); }
Entry* next_entry(const Entry* e) { return TAILQ_NEXT(e, link); }
Entry* prev_entry(const Entry* e) { return TAILQ_PREV(e, kvxudfsr_extent_entry_head, link); }
Entry* last_entry(const struct kvxudfsr_extent_list* list) {
  return TAILQ_LAST(&list->entries, kvxudfsr_extent_entry_head);
}

// Frees the index nodes only; the entries they point to belong to the entry list.
void drop_index(struct kvxudfsr_extent_list* list) {
  while (Index* idx = TAILQ_FIRST(&list->index)) {
    TAILQ_REMOVE(&list->index, idx, link);
    std::free(idx);
  }
}

// Copies the whole descriptor, so a part split off keeps partition, type and the other fields; the
// caller adjusts block and length. The entry is not linked yet, and null means out of memory.
Entry* new_entry_like(const struct long_ad* ad, const char* what) {
  auto* e = static_cast<Entry*>(std::calloc(1, sizeof(Entry)));
  if (!e) {
    KVX_COND_FAILED(what);
    return nullptr;
  }
  e->extent = *ad;
  return e;
}

void unlink_and_free(struct kvxudfsr_extent_list* list, Entry* e) {
  TAILQ_REMOVE(&list->entries, e, link);
  std::free(e);
}

void log_list(const struct kvxudfsr_extent_list* list) {
  if (!CheckLogLevel_syslog_jexlog(kDebg)) return;
  KVX_LOG(kDebg, kModFs, "=========Extent List=======\n");
  for (Entry* e = first_entry(list); e; e = next_entry(e))
    KVX_LOG(kDebg, kModFs, "partnum:%d lbn:%d len:%d flags:%d\n", e->extent.loc.part_num, e->extent.loc.lb_num,
            length_of(&e->extent), type_of(&e->extent));
}

}  // namespace

// Must run before any other call on the list: the queue macros need valid heads even when it is
// empty.
extern "C" int kvxudfsr_extent_list_init(struct kvxudfsr_extent_list* list) {
  TAILQ_INIT(&list->entries);
  TAILQ_INIT(&list->index);
  return 0;
}

extern "C" uint32_t kvxudfsr_extent_list_get_count(const struct kvxudfsr_extent_list* list) {
  uint32_t n = 0;
  for (Entry* e = first_entry(list); e; e = next_entry(e)) ++n;
  return n;
}

// The selector picks a row of extent_is_a_member_of and the extent's type the column. With 4096
// bytes of type 0, 2048 of type 1 and 8192 of type 2, selectors 0, 1 and 2 give 14336, 6144 and
// 4096. Any other selector gives 0.
extern "C" uint64_t kvxudfsr_extent_list_get_selected_length(const struct kvxudfsr_extent_list* list, int selector) {
  if (selector < 0 || selector > 2) return 0;
  uint64_t sum = 0;
  for (Entry* e = first_entry(list); e; e = next_entry(e))
    if (extent_is_a_member_of[selector][type_of(&e->extent)]) sum += length_of(&e->extent);
  return sum;
}

// Rounds the last extent up to whole blocks and returns the bytes added: 5000 bytes in 2048-byte
// blocks become 6144, and 1144 is returned. An empty list, no mount or a zero block size changes
// nothing.
extern "C" uint32_t kvxudfsr_extent_list_fill_unused(struct kvxudfsr_extent_list* list,
                                                     const struct kvxudfsr_mount* kvxudfsrmp) {
  Entry* last = last_entry(list);
  uint32_t block = kvxudfsrmp ? kvxudfsrmp->logical_block_size : 0;
  if (!last || block == 0) return 0;
  uint64_t len = length_of(&last->extent);
  uint64_t rounded = (len + block - 1) / block * block;
  if (rounded > EXTENT_LENGTH_MASK) return 0;  // would not fit the 30-bit length
  set_length(&last->extent, static_cast<uint32_t>(rounded));
  return static_cast<uint32_t>(rounded - len);
}

// Nodes go to the tail, so they must be added in rising offset order;
// kvxudfsr_find_extent_using_index stops at the first node beyond its offset.
extern "C" int kvxudfsr_extent_list_add_index(struct kvxudfsr_extent_list* list, uint64_t offset, Entry* entry) {
  auto* idx = static_cast<Index*>(std::calloc(1, sizeof(Index)));
  if (!idx) {
    KVX_COND_FAILED("iep");
    return ENOMEM;
  }
  idx->offset = offset;
  idx->entry = entry;
  TAILQ_INSERT_TAIL(&list->index, idx, link);
  return 0;
}

// Moves length from `latter` to the end of `former` and returns 0 if anything moved. `latter` can
// be left with length 0; removing it is up to the caller, since this function knows only the
// descriptors and not the list.
extern "C" int kvxudfsr_extent_list_merge_entries_if_possible(struct long_ad* former, struct long_ad* latter,
                                                              uint32_t block_size, int caller_is_append) {
  if (block_size == 0) return KVXUDFSR_EXTENT_UNCHANGED;
  const uint32_t former_len = length_of(former);
  if (former_len % block_size) {
    // Only whole blocks can be followed directly by the next extent's data.
    if (!caller_is_append) KVX_COND_FAILED("!( former_len % logical_block_size )");
    return KVXUDFSR_EXTENT_UNCHANGED;
  }
  // The two must share partition and type and touch on the disc: 8192 bytes at block 100 with
  // 2048-byte blocks can only be followed by block 104. The sum is 64 bits wide so that it cannot
  // wrap round to a low block.
  if (former->loc.part_num != latter->loc.part_num || type_of(former) != type_of(latter) ||
      uint64_t{former->loc.lb_num} + former_len / block_size != latter->loc.lb_num)
    return KVXUDFSR_EXTENT_UNCHANGED;
  const uint32_t latter_len = length_of(latter);
  KVX_LOG(kInfo, kModFs, "merge extent. eep1->lbn=%d eep1->len=%d eep2->lbn=%d eep2->len=%d\n", former->loc.lb_num,
          former_len, latter->loc.lb_num, latter_len);
  // With 2048-byte blocks an entry holds at most 524287 blocks, or 1073739776 bytes, which keeps
  // the length in its 30 bits and a multiple of the block size.
  const uint32_t max_len = max_entry_length(block_size);
  const uint32_t room = former_len < max_len ? max_len - former_len : 0;
  const uint32_t move = room < latter_len ? room : latter_len;
  if (move == 0) return KVXUDFSR_EXTENT_UNCHANGED;
  // When `latter` does not fit whole, the part moved must be a multiple of 32 blocks, 65536 bytes
  // for 2048-byte blocks; otherwise both stay as they were.
  if (room < latter_len && move % (kMergeUnitBlocks * block_size)) return KVXUDFSR_EXTENT_UNCHANGED;
  set_length(former, former_len + move);
  set_length(latter, latter_len - move);
  // What remains of `latter` starts later on the disc by the blocks handed over.
  latter->loc.lb_num += move / block_size;
  KVX_LOG(kInfo, kModFs, "extent is merged. eep1->lbn=%d eep1->len=%d eep2->lbn=%d eep2->len=%d\n",
          former->loc.lb_num, length_of(former), latter->loc.lb_num, length_of(latter));
  return 0;
}

// Appends a copy of `entry`, so the caller keeps its own. A block size of 0 turns merging off.
extern "C" int kvxudfsr_extent_list_add(struct kvxudfsr_extent_list* list, const struct long_ad* entry,
                                        uint32_t block_size) {
  Entry* e = new_entry_like(entry, "new_entry");
  if (!e) return ENOMEM;
  Entry* last = last_entry(list);
  if (block_size != 0 && last)
    kvxudfsr_extent_list_merge_entries_if_possible(&last->extent, &e->extent, block_size, 1);
  // Either the last entry took in everything or the extent was empty from the start. The last
  // entry still begins at the same offset, so the index needs no change.
  if (length_of(&e->extent) == 0) {
    std::free(e);
    return 0;
  }
  TAILQ_INSERT_TAIL(&list->entries, e, link);

  // Extend the index from its last node (or the first entry) to the new tail.
  Index* idx = TAILQ_LAST(&list->index, kvxudfsr_extent_index_head);
  Entry* walk;
  uint64_t offset;
  // Without a usable last node the index is started afresh from the first entry, whose offset is
  // 0.
  if (idx && idx->entry && idx->offset != 0) {
    walk = idx->entry;
    offset = idx->offset;
  } else {
    drop_index(list);
    walk = first_entry(list);
    offset = 0;
  }
  // Each step adds the length of the entry being left, so `offset` is the start of `walk`. When
  // the 21st entry is appended to a list without nodes, the 20th step lands on it and gives it the
  // first node; the next one comes 20 entries later.
  for (uint32_t steps = 1; walk != e; ++steps) {
    offset += length_of(&walk->extent);
    walk = next_entry(walk);
    // A missing index node only makes lookups walk further.
    if (steps % kIndexStride == 0) (void)kvxudfsr_extent_list_add_index(list, offset, walk);
  }
  return 0;
}

extern "C" int kvxudfsr_extent_list_rebuild_index(struct kvxudfsr_extent_list* list) {
  drop_index(list);
  uint64_t offset = 0;
  uint32_t n = 0;
  for (Entry* e = first_entry(list); e; e = next_entry(e), ++n) {
    // Entry 0 gets no node, as lookups without a match start there anyway. A failed allocation is
    // ignored for the same reason as when appending.
    if (n != 0 && n % kIndexStride == 0) (void)kvxudfsr_extent_list_add_index(list, offset, e);
    offset += length_of(&e->extent);
  }
  return 0;
}

// Unlinks and frees `entry`, which must belong to this list; null is accepted and does nothing.
extern "C" int kvxudfsr_extent_list_remove(struct kvxudfsr_extent_list* list, Entry* entry) {
  if (!entry) return 0;
  if (entry == last_entry(list)) {
    TAILQ_REMOVE(&list->entries, entry, link);
    // Removing the last entry shifts no other offset, so at most the last index node, if it points
    // to this entry, has to go.
    Index* idx = TAILQ_LAST(&list->index, kvxudfsr_extent_index_head);
    if (idx && idx->entry == entry) {
      TAILQ_REMOVE(&list->index, idx, link);
      std::free(idx);
    }
  } else {
    TAILQ_REMOVE(&list->entries, entry, link);
    // Later entries now start earlier and a node might point to the removed one, so the index is
    // rebuilt before the entry is freed.
    kvxudfsr_extent_list_rebuild_index(list);
  }
  std::free(entry);
  return 0;
}

// Leaves an empty list that can be filled again without another init.
extern "C" int kvxudfsr_extent_list_remove_all(struct kvxudfsr_extent_list* list) {
  while (Entry* e = first_entry(list)) {
    __kvxudfsr_dump_long_ad(kDebg, 0, &e->extent, "&eep->extent", 0);
    TAILQ_REMOVE(&list->entries, e, link);
    std::free(e);
  }
  drop_index(list);
  return 0;
}

extern "C" int kvxudfsr_extent_list_destory(struct kvxudfsr_extent_list* list) {
  return kvxudfsr_extent_list_remove_all(list);
}

// Returns an entry that starts at or before `offset`, not necessarily the one that contains it;
// `start` receives its offset for the caller to walk on from. It returns null only if the list is
// empty or starts the search with no entry.
extern "C" Entry* kvxudfsr_find_extent_using_index(const struct kvxudfsr_extent_list* list, uint64_t offset,
                                                   uint64_t* start) {
  const Index* best = nullptr;
  for (const Index* idx = TAILQ_FIRST(&list->index); idx && idx->offset <= offset; idx = TAILQ_NEXT(idx, link))
    best = idx;
  if (best && best->entry) {
    if (start) *start = best->offset;
    return best->entry;
  }
  if (start) *start = 0;
  return first_entry(list);
}

// `hint` is an entry to start from and counts only together with its own offset in `*start`. With
// extents of 4096 and 8192 bytes, offset 5000 passes the first entry and gives the second, with
// `*start` 4096 and `*within` 904. Beyond the end the result is null and `*within` is not set.
extern "C" Entry* kvxudfsr_offset_in_extent(const struct kvxudfsr_extent_list* list, uint64_t offset, Entry* hint,
                                            uint64_t* start, uint64_t* within) {
  Entry* e;
  uint64_t s;
  if (hint && start && *start <= offset) {
    e = hint;
    s = *start;
  } else {
    // A hint after the offset cannot be walked back from.
    e = kvxudfsr_find_extent_using_index(list, offset, &s);
    if (start) *start = s;
  }
  // An offset equal to an entry's end belongs to the next entry, hence <=; entries of length 0 are
  // passed over too.
  while (e && s + length_of(&e->extent) <= offset) {
    s += length_of(&e->extent);
    e = next_entry(e);
    if (start) *start = s;
  }
  if (!e) return nullptr;
  if (within) *within = offset - s;
  return e;
}

extern "C" Entry* kvxudfsr_offset2extent(const struct kvxudfsr_extent_list* list, uint64_t offset,
                                         uint64_t* within) {
  uint64_t start = 0;
  Entry* e = kvxudfsr_offset_in_extent(list, offset, nullptr, &start, within);
  if (!e) KVX_LOG(kInfo, kModFs, "can't convert offset to lbn. offset=%lld\n", static_cast<long long>(offset));
  return e;
}

// Gives the logical block at a block-aligned offset, or INVALID_LBN. For an extent at block 100
// that starts at offset 4096 and is 8192 long, offset 6144 gives block 101 and 6144 bytes left
// with 2048-byte blocks. `left` is set only on success.
extern "C" uint32_t kvxudfsr_offset2lbn(const struct kvxudfsr_mount* kvxudfsrmp,
                                       const struct kvxudfsr_extent_list* list, uint64_t offset, uint64_t* left) {
  const uint32_t block = kvxudfsrmp->logical_block_size;
  if (block == 0 || offset % block) {
    KVX_LOG(kErr, kModFs, "( offset %% kvxudfsrmp->logical_block_size ) is not 0. offset=%lld block_size=%d\n",
            static_cast<long long>(offset), block);
    return INVALID_LBN;
  }
  uint64_t within = 0;
  Entry* e = kvxudfsr_offset2extent(list, offset, &within);
  if (!e) {
    KVX_LOG(kErr, kModFs, "offset2extent error(result eep is null) offset %lld\n", static_cast<long long>(offset));
    return INVALID_LBN;
  }
  // Such an extent only takes up room in the file; its block number leads to no data.
  if (type_of(&e->extent) == EXTENT_FLAGS_NOT_ALLOCATED_NOT_ROCORDED) {
    KVX_LOG(kErr, kModFs, "extent is no allcated. offset=%lld lbn=%d len=%d\n", static_cast<long long>(offset),
            e->extent.loc.lb_num, length_of(&e->extent));
    return INVALID_LBN;
  }
  if (left) *left = length_of(&e->extent) - within;
  return e->extent.loc.lb_num + static_cast<uint32_t>(within / block);
}

// Chains the lookup in the file's list with the mapping of the partition. The partition number
// comes from the first entry and is used for every offset, so the extents of a list must lie in
// one partition.
extern "C" uint32_t kvxudfsr_offset2lsn(const struct kvxudfsr_mount* kvxudfsrmp,
                                       const struct kvxudfsr_extent_list* list, uint64_t offset, uint64_t* usable) {
  Entry* first = first_entry(list);
  if (!first) return INVALID_LSN;
  uint64_t left = 0;
  uint32_t lbn = kvxudfsr_offset2lbn(kvxudfsrmp, list, offset, &left);
  if (lbn == INVALID_LBN) return INVALID_LSN;
  uint64_t avail = 0;
  uint32_t lsn = kvxudfsr_lbn2lsn(kvxudfsrmp, first->extent.loc.part_num, lbn, &avail);
  if (lsn == INVALID_LSN) return INVALID_LSN;
  // A transfer must stop at the end of the extent or of the mapped run, whichever comes first:
  // 8192 bytes left in one and 4096 in the other make 4096 usable.
  if (usable) *usable = left < avail ? left : avail;
  return lsn;
}

// Gives the range the extent type `type`, splitting entries at its ends and merging the results
// with their neighbours. Returns 0 if something changed, KVXUDFSR_EXTENT_UNCHANGED if nothing did,
// EINVAL for a range not made of whole blocks, or ENOMEM. Entries may be freed on the way, so a
// caller must not go on using `hint` after a change.
extern "C" int kvxudfsr_extent_list_set_flags(struct kvxudfsr_extent_list* list, Entry* hint, uint64_t hint_start,
                                              uint64_t offset, uint64_t length, uint32_t block_size,
                                              uint32_t type) {
  if (block_size == 0 || offset % block_size) {
    KVX_COND_FAILED("!( offset % logical_block_size )");
    return EINVAL;
  }
  if (length % block_size) {
    KVX_COND_FAILED("!( length % logical_block_size )");
    return EINVAL;
  }
  uint64_t start = hint_start;
  Entry* e = kvxudfsr_offset_in_extent(list, offset, hint, &start, nullptr);
  // An offset past the end or an empty range leaves the list alone. A range that runs past the end
  // is applied up to the last entry.
  if (!e || length == 0) return KVXUDFSR_EXTENT_UNCHANGED;

  const uint64_t end = offset + length;
  uint64_t cur = offset;
  bool changed = false;
  bool reshaped = false;
  int err = 0;
  // At the top of each round `start` is the file offset of `e` and `cur` the first byte still to
  // be handled. They differ only in the first round, when the range begins inside an entry.
  while (e && cur < end) {
    uint64_t e_len = length_of(&e->extent);
    if (type_of(&e->extent) == type) {
      start += e_len;
      cur = start;
      e = next_entry(e);
      continue;
    }
    const uint64_t e_end = start + e_len;
    const uint64_t cover_end = end < e_end ? end : e_end;
    const uint64_t head = cur - start;  // bytes before the range, kept
    const uint64_t tail = e_end - cover_end;  // bytes after the range, kept
    Entry* head_entry = nullptr;
    Entry* tail_entry = nullptr;
    // Both copies are made before the list is touched, so running out of memory leaves this entry
    // whole.
    if (head) {
      head_entry = new_entry_like(&e->extent, "new_entry1");
      if (!head_entry) {
        err = ENOMEM;
        break;
      }
    }
    if (tail) {
      tail_entry = new_entry_like(&e->extent, "new_entry2");
      if (!tail_entry) {
        std::free(head_entry);
        err = ENOMEM;
        break;
      }
    }
    if (head_entry) {
      set_length(&head_entry->extent, static_cast<uint32_t>(head));
      TAILQ_INSERT_BEFORE(e, head_entry, link);
      // `e` becomes the middle part. For 10 blocks at block 100 and a range of blocks 3 to 5, the
      // head keeps 100 to 102, `e` moves to 103 and the tail starts at 103 + 3 = 106 with 4
      // blocks.
      e->extent.loc.lb_num += static_cast<uint32_t>(head / block_size);
      start += head;
    }
    if (tail_entry) {
      // Relies on `start` and the block of `e` having been moved past the head already.
      tail_entry->extent.loc.lb_num = e->extent.loc.lb_num + static_cast<uint32_t>((cover_end - start) / block_size);
      set_length(&tail_entry->extent, static_cast<uint32_t>(tail));
      TAILQ_INSERT_AFTER(&list->entries, e, tail_entry, link);
    }
    set_length(&e->extent, static_cast<uint32_t>(cover_end - start));
    set_type(&e->extent, type);
    changed = true;
    reshaped = reshaped || head_entry || tail_entry;

    // A changed part at the start of its entry joins the entry before it.
    Entry* prev = prev_entry(e);
    // With a head split off, the entry before has the old type and cannot be merged.
    if (!head_entry && prev) {
      const uint32_t before = length_of(&e->extent);
      const uint64_t prev_start = start - length_of(&prev->extent);
      if (kvxudfsr_extent_list_merge_entries_if_possible(&prev->extent, &e->extent, block_size, 0) == 0) {
        reshaped = true;
        // `e` was taken in whole, so the walk goes on from the entry before it, with that entry's
        // start.
        if (length_of(&e->extent) == 0) {
          unlink_and_free(list, e);
          e = prev;
          start = prev_start;
        } else {
          // Only part of `e` moved, so it now begins later by the amount its length shrank.
          start += before - length_of(&e->extent);
        }
      }
    }
    // A changed part at the end of its entry takes in the entry after it.
    Entry* next = next_entry(e);
    if (!tail_entry && next && kvxudfsr_extent_list_merge_entries_if_possible(&e->extent, &next->extent,
                                                                             block_size, 0) == 0) {
      reshaped = true;
      // `next` is freed only when nothing of it is left; after a partial merge it stays, with a
      // later block and a smaller length.
      if (length_of(&next->extent) == 0) unlink_and_free(list, next);
    }
    // The range ends where it was asked to end, whatever the merges took in.
    start += length_of(&e->extent);
    cur = start;
    e = next_entry(e);
  }
  // Splits and merges change where entries start, and a node may still point to a freed one. A
  // change of type alone keeps the index valid. This also runs after a failed allocation, because
  // earlier rounds may have reshaped the list.
  if (reshaped) kvxudfsr_extent_list_rebuild_index(list);
  log_list(list);
  // Changes made before the failure stay in the list.
  if (err) return err;
  return changed ? 0 : KVXUDFSR_EXTENT_UNCHANGED;
}

extern "C" void kvxudfsr_extent_entry_debug(const Entry* entry) {
  if (!entry) {
    KVX_LOG(kInfo, kModFs, "Extent Entry Debug: NULL extent ptr\n");
    return;
  }
  const struct long_ad* ad = &entry->extent;
  KVX_LOG(kInfo, kModFs, "len=%d (0x%08x) flags=0x%08x loc=(%d, %d) ad_flags=%d ad_id=%d)\n", length_of(ad),
          length_of(ad), type_of(ad), ad->loc.part_num, ad->loc.lb_num, ad->ad_flags, ad->ad_id);
}

extern "C" void kvxudfsr_extent_list_debug(const struct kvxudfsr_extent_list* list) {
  KVX_LOG(kInfo, kModFs, "Extent List Entry\n");
  // Tested once here, so that a long list is not walked when nothing would be printed.
  if (!CheckLogLevel_syslog_jexlog(kInfo)) return;
  for (Entry* e = first_entry(list); e; e = next_entry(e)) kvxudfsr_extent_entry_debug(e);
  KVX_LOG(kInfo, kModFs, "Extent List Index\n");
  for (const Index* idx = TAILQ_FIRST(&list->index); idx; idx = TAILQ_NEXT(idx, link))
    KVX_LOG(kInfo, kModFs, "offset=%llu (0x%08x) entry->0x%08x\n", static_cast<unsigned long long>(idx->offset),
            static_cast<unsigned>(idx->offset), static_cast<unsigned>(reinterpret_cast<uintptr_t>(idx->entry)));
}

// Maps a block of a partition to a disc sector and sets `avail` to the bytes usable from there on.
// `avail` is 0 after any failure, which is reported as INVALID_LSN.
extern "C" uint32_t kvxudfsr_lbn2lsn(const struct kvxudfsr_mount* kvxudfsrmp, uint16_t part_index, uint32_t lbn,
                                    uint64_t* avail) {
  KVX_ENTER();
  if (avail) *avail = 0;
  if (part_index >= KVXUDFSR_PART_COUNT || kvxudfsrmp->partition[part_index].length == 0) {
    KVX_LOG(kErr, kModFs, "parition is invalid. part_rnum=%d\n", part_index);
    return INVALID_LSN;
  }
  const struct kvxudfsr_partition* part = &kvxudfsrmp->partition[part_index];
  const uint32_t block = kvxudfsrmp->logical_block_size;
  if (kvxudfsrmp->logical_sector_size == 0) return INVALID_LSN;
  uint64_t byte_offset = uint64_t{lbn} * block;
  uint64_t usable = 0;
  // The physical partition is one run, so its blocks need no lookup and stay usable up to its end.
  if (part_index == KVXUDFSR_PART_PHYSICAL) {
    usable = part->length > byte_offset ? part->length - byte_offset : 0;
  } else {
    // Any other partition is described by an extent list of its own, whose blocks are blocks of
    // the physical partition; the offset found there replaces the one in the partition.
    uint32_t physical = kvxudfsr_offset2lbn(kvxudfsrmp, &part->extent_list, byte_offset, &usable);
    if (physical == INVALID_LBN) return INVALID_LSN;
    byte_offset = uint64_t{physical} * block;
  }
  // Every partition lies in the physical one: a block outside it, the
  // invalid marker included, has no sector, and what is usable ends with it.
  const uint64_t physical_length = kvxudfsrmp->partition[KVXUDFSR_PART_PHYSICAL].length;
  if (byte_offset >= physical_length) return INVALID_LSN;
  if (usable > physical_length - byte_offset) usable = physical_length - byte_offset;
  // With 2048-byte blocks and sectors and a partition that starts at sector 1000, block 10 is
  // sector 1010.
  const uint64_t lsn = byte_offset / kvxudfsrmp->logical_sector_size + kvxudfsrmp->first_physical_lsn;
  // Keeps a computed sector from being mistaken for the marker or cut off by the cast to 32 bits.
  if (lsn >= INVALID_LSN) return INVALID_LSN;
  if (avail) *avail = usable;
  return static_cast<uint32_t>(lsn);
}
