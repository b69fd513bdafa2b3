// Filling one node from its extended file entry in the metadata image: the
// entry's checks, its allocation extent descriptor chain and its hash
// extended attributes.
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "kvxudfsr/aed.h"
#include "kvxudfsr/descriptors.h"
#include "kvxudfsr/efe.h"
#include "kvxudfsr/mountinfo.h"
#include "kvxudfsr/node_cache.h"
#include "kvxudfsr/rebuild_list.h"
#include "kvxudfsr/streamdir.h"
#include "kvxudfsr/tree.h"
#include "tree_internal.h"

using namespace kvxudfsr;
using namespace kvxudfsr::tree;

namespace {

using Node = struct kvxudfsr_cache_node;

// Any one of these bits makes kvxudfsr_cache_init_node turn the mount read-only, yet the node is
// still filled; a kFlagsSkip bit ends the fill.
constexpr uint16_t kFlagsReadOnly = 0x3d8;   // sorted, non-relocatable, setuid, setgid, sticky, contiguous
constexpr uint16_t kFlagsSkip = 0x1800;      // transformed, multi-versions
constexpr uint16_t kFlagsKnown = 0x3fff;
// Each class has five permission bits, so the mask is 0x1a taken at shifts 0, 5 and 10: 0x1a |
// 0x340 | 0x6800 = 0x6b5a. kPermExecBits is built the same way from 0x1.
constexpr uint32_t kPermWriteBits = 0x6b5a;  // write, change-attribute and delete of owner, group, other
constexpr uint32_t kPermExecBits = 0x421;
constexpr uint32_t kFileFlagNoWrite = 0x02;
const char kHashIdentifier[] = "*Qorv JEXFS Hash";

using Block = std::unique_ptr<uint8_t, FreeDeleter>;


bool is_file_type(uint8_t t) { return t == UDF_FILE_TYPE_REGULAR || t == UDF_FILE_TYPE_REALTIME; }

// Assembled byte by byte because the descriptors are little-endian and their fields may sit at odd
// addresses in the block.
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24; }

// Whole blocks of `v` bytes, without the overflow of rounding the bytes up.
uint64_t blocks_of(uint64_t v, uint32_t bs) { return v / bs + (v % bs != 0); }
// `v` rounded up to whole blocks; a length whose rounding does not fit
// stays as it is (it is only printed).
uint64_t round_up(uint64_t v, uint32_t bs) {
  // With 2048-byte blocks, 5000 bytes become 3 blocks and 6144 bytes. The division tests for
  // overflow before the multiplication can wrap.
  const uint64_t blocks = blocks_of(v, bs);
  return blocks > UINT64_MAX / bs ? v : blocks * bs;
}

void log_type2(int not_allocated) {
  if (not_allocated) KVX_LOG(kInfo, kModFs, "EFE contains type2 extent(s) - ignored for disk recovery\n");
}

// Marks the mount and not the node: the caller keeps walking the attributes, and the node stays
// usable with whatever hashes were already collected.
void hash_complaint(struct kvxudfsr_mount* mp, const char* text, struct vfs_context* ctx) {
  KVX_LOG(kWarn, kModFs, "%s", text);
  mp->mount_info.MountStatus = KVXFS_MOUNT_STATUS_UNSUPPORTED_VOLUME;
  kvxudfsr_set_mntinfo_wrprot_reason(mp, KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION, 1, ctx);
}

// Collects the hash attributes of a file entry's extended-attribute area.
// False when the area's header is refused.
bool read_hash_attributes(struct kvxudfsr_mount* mp, Node* node, const uint8_t* block, struct vfs_context* ctx) {
  // The area directly follows the fixed part of the entry in the same block, so everything read
  // here has to stay within the bytes left after that part.
  const uint32_t bs = mp->logical_block_size;
  const uint32_t l_ea = node->udf_data->efe.l_ea;
  const uint8_t* ea = block + UDF_EFE_FIXED_LEN;
  const uint32_t room = bs - UDF_EFE_FIXED_LEN;
  // The length tests come first, so an area that is too short or runs past the block is refused
  // before its header is looked at.
  if (l_ea > room || l_ea < UDF_EAHD_LEN ||
      kvxudfsr_check_udf_tag_and_checksum(mp, ea, UDF_TAG_ID_EAHD, room) != 0) {
    KVX_LOG(kWarn, kModFs, "Extended attribute header is invalid.\n");
    mp->mount_info.MountStatus = KVXFS_MOUNT_STATUS_UNSUPPORTED_VOLUME;
    kvxudfsr_set_mntinfo_wrprot_reason(mp, KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION, 1, ctx);
    return false;
  }
  uint32_t at = UDF_EAHD_LEN;
  int found = 0;
  // Twelve bytes cover the type, the subtype and the attribute length, the fields needed to step
  // on. Since l_ea has been held to the room in the block, the sum cannot wrap.
  while (at + 12 <= l_ea) {
    const uint8_t* a = ea + at;
    const uint32_t type = le32(a);
    const uint8_t subtype = a[4];
    const uint32_t attr_len = le32(a + 8);
    // A zero length would keep the loop on the same attribute forever, and one longer than the
    // remainder would read past the area. Either ends the walk without a complaint, and hashes
    // found so far are kept.
    if (attr_len == 0 || attr_len > l_ea - at) break;
    if (type == UDF_EA_TYPE_IMPLEMENTATION && subtype == 1 && attr_len >= KVXUDFSR_EA_HASH_FIXED_LEN) {
      // One byte more than is copied, and zeroed, so strcmp finds a terminator even when the 23
      // bytes from the disc have none.
      char ident[24] = {};
      memcpy(ident, a + 17, 23);
      const uint32_t iu_len = le32(a + 12);
      const uint16_t hash_len = le16(a + 52);
      // The second comparison takes in the terminating zero of the identifier, so a longer name
      // with the same beginning does not match.
      if (strcmp(ident, kHashIdentifier) != 0 || memcmp(a + 17, kHashIdentifier, sizeof kHashIdentifier) != 0) {
        hash_complaint(mp, "Invalid EA is exist.\n", ctx);
      } else if (iu_len != uint32_t{hash_len} + 8 || attr_len != ((uint32_t{hash_len} + 59) & ~3u) ||
                 KVXUDFSR_EA_HASH_FIXED_LEN + uint32_t{hash_len} > attr_len) {
        hash_complaint(mp, "Extended attribute is invalid.\n", ctx);
      } else {
        // Both buffers are allocated before anything is linked. A hash of length 0 is allowed and
        // leaves bytes null, which is why the null test below also looks at hash_len.
        auto* h = static_cast<struct kvxudfsr_hash_record*>(calloc(1, sizeof(struct kvxudfsr_hash_record)));
        uint8_t* bytes = hash_len ? static_cast<uint8_t*>(malloc(hash_len)) : nullptr;
        if (!h || (hash_len && !bytes)) {
          free(h);
          free(bytes);
          KVX_COND_FAILED("hash");
          // Running out of memory counts as an accepted area: the fill goes on, with the records
          // linked earlier and without this one.
          return true;
        }
        h->hash_id = le16(a + 50);
        h->hash_len = hash_len;
        if (hash_len) memcpy(bytes, a + KVXUDFSR_EA_HASH_FIXED_LEN, hash_len);
        h->hash = bytes;
        // From here the node's hash_list holds the record and its bytes; nothing in this function
        // releases them again.
        TAILQ_INSERT_TAIL(&node->hash_list, h, link);
        ++found;
      }
    } else {
      // Reached by other attribute types as well as by a hash attribute too short for its fixed
      // part. The volume is marked, but the loop steps over the attribute and continues.
      hash_complaint(mp, "JEXFS Hash EA is invalid.\n", ctx);
    }
    at += attr_len;
  }
  // Duplicates are reported but not removed, so all of them remain on hash_list in disc order.
  if (found > 1) hash_complaint(mp, "Multiple JEXFS Hash EAs are included.\n", ctx);
  return true;
}

// The permission and execute-bit rules of a filled entry.
void apply_permissions(Node* node) {
  // The changes below are made to the node's copy of the entry, not to the block it was read from.
  struct extended_file_entry* efe = &node->udf_data->efe;
  const uint8_t type = efe->icbtag.file_type;
  // All nine bits have to be set; a single missing one, such as delete for others, marks the node
  // as not writable.
  if ((efe->perm & kPermWriteBits) != kPermWriteBits) node->file_flags |= kFileFlagNoWrite;
  if (type == UDF_FILE_TYPE_DIRECTORY || type == UDF_FILE_TYPE_STREAMDIR) {
    efe->perm |= kPermExecBits;
  } else if (is_file_type(type) && (efe->perm & kPermExecBits) != kPermExecBits) {
    // Files keep the execute bits just when all three are set. A perm of 0x401 is logged and loses
    // both of its bits, while one with none of them passes through silently.
    if (efe->perm & kPermExecBits)
      KVX_LOG(kInfo, kModFs, "[%s]all execute permission is turned off \n", name_or_empty(node));
    efe->perm &= ~kPermExecBits;
  }
}

// Step 13: the extents against the information length, both in whole blocks.
void check_extent_total(struct kvxudfsr_mount* mp, Node* node) {
  // Run after the descriptor chain has been followed, because the sum has to cover the extents of
  // the whole chain. Equal block counts pass: 6144 bytes of extents fit an information length of
  // 5000 with 2048-byte blocks.
  const uint32_t bs = mp->logical_block_size;
  struct kvxudfsr_udf_data* d = node->udf_data;
  // Compared in blocks: an information length near 2^64 must not wrap to a
  // small one and cut the extents to it.
  const uint64_t inf_blocks = blocks_of(d->efe.inf_len, bs);
  const uint64_t total_bytes = kvxudfsr_extent_list_get_selected_length(&d->extent_list, KVXUDFSR_EXTENT_SELECT_ALL);
  const uint64_t total_blocks = blocks_of(total_bytes, bs);
  const uint64_t inf = round_up(d->efe.inf_len, bs);
  const uint64_t total = round_up(total_bytes, bs);
  const bool named = node->vfs_name != nullptr;
  if (total_blocks > inf_blocks) {
    if (named)
      KVX_LOG(kErr, kModFs, "%s:Total ADs Size are Different, TotalADsSize=%lld, FE.InfLen=%lld. WQD-5539 workaround. \n",
              node->vfs_name, static_cast<long long>(total), static_cast<long long>(inf));
    else
      KVX_LOG(kErr, kModFs, "Total ADs Size are Different, TotalADsSize=%lld, FE.InfLen=%lld. WQD-5539 workaround. \n",
              static_cast<long long>(total), static_cast<long long>(inf));
    // Both values are rounded to blocks, so whole blocks are cut. With 2048-byte blocks, 8192
    // bytes of extents and an information length of 5000, this removes 8192 - 6144 = 2048 bytes.
    int err = kvxudfsr_cache_trunc_extent(&d->extent_list, total - inf);
    if (err) {
      KVX_LOG(kErr, kModFs, "AD truncate fail %d \n", err);
      // A failed cut does not fail the fill; the mount is marked and the extents stay as the
      // truncation left them.
      raw_mark(mp, KVXFS_ACCESS_MODE_MOUNTABLE, KVXFS_MOUNT_STATUS_INCONSISTED_VOLUME);
    }
    // Measured again after the cut, so the log shows what the list really holds, also when the
    // truncation failed.
    const long long now = static_cast<long long>(
        kvxudfsr_extent_list_get_selected_length(&d->extent_list, KVXUDFSR_EXTENT_SELECT_ALL));
    if (named)
      KVX_LOG(kWarn, kModFs, "[%s] AD truncate length=%lld \n", node->vfs_name, now);
    else
      KVX_LOG(kWarn, kModFs, "AD truncate length=%lld \n", now);
  } else if (total_blocks < inf_blocks) {
    if (named)
      KVX_LOG(kErr, kModFs, "%s:Total ADs Size are Different, TotalADsSize=%lld, FE.InfLen=%lld. make READ_ONLY. \n",
              node->vfs_name, static_cast<long long>(total), static_cast<long long>(inf));
    else
      KVX_LOG(kErr, kModFs, "Total ADs Size are Different, TotalADsSize=%lld, FE.InfLen=%lld. make READ_ONLY. \n",
              static_cast<long long>(total), static_cast<long long>(inf));
    // Too few extents cannot be repaired by cutting, so the mount is marked and a file is given
    // size 0, which keeps reads away from the part that has no extents.
    raw_mark(mp, KVXFS_ACCESS_MODE_MOUNTABLE, KVXFS_MOUNT_STATUS_INCONSISTED_VOLUME);
    // A directory has no file size to cut; its short data shows as a short
    // listing.
    if (!(node->file_char & UDF_FILE_CHAR_DIR)) kvxudfsr_cache_set_file_size(node, 0);
  }
}

// An allocated extent of file data (partition reference: the disc's slot
// + 1) must lie inside the physical partition, which is the same on every
// disc of a cartridge: one outside it has no sector, so reading it fails and
// no write near it can be placed. Such an entry is damaged like one whose
// extents disagree with its length.
void check_extents_inside_partition(struct kvxudfsr_mount* mp, Node* node) {
  const uint32_t bs = mp->logical_block_size;
  const uint64_t partition_bytes = mp->partition[KVXUDFSR_PART_PHYSICAL].length;
  // Without a block size or a known partition length there is nothing to compare against, so the
  // check is left out.
  if (bs == 0 || partition_bytes == 0) return;
  const struct kvxudfsr_extent_entry* e = nullptr;
  TAILQ_FOREACH(e, &node->udf_data->extent_list.entries, link) {
    const uint32_t kind = EXTENT_FLAGS(e->extent.len);
    const uint32_t bytes = EXTENT_LENGTH(e->extent.len);
    // Extents with no space allocated, empty ones and those with partition reference 0 name no
    // place on a disc, so they are passed over.
    if ((kind != EXTENT_FLAGS_RECORDED_ALLOCATED && kind != EXTENT_FLAGS_ALLOCATED_NOT_RECORDED) || bytes == 0 ||
        e->extent.loc.part_num == 0)
      continue;
    const uint32_t lbn = e->extent.loc.lb_num;
    // The end is computed in 64 bits, since a 32-bit block number times the block size can exceed
    // 32 bits. With 2048-byte blocks, block 10 and 3000 bytes end at 20480 + 4096 = 24576; ending
    // exactly at the partition's end is accepted.
    if (uint64_t{lbn} * bs + blocks_of(bytes, bs) * bs <= partition_bytes) continue;
    KVX_LOG(kErr, kModFs, "[%s] extent is outside the partition. part=%u lbn=0x%x length=%u. make READ_ONLY. \n",
            name_or_empty(node), e->extent.loc.part_num, lbn, bytes);
    raw_mark(mp, KVXFS_ACCESS_MODE_MOUNTABLE, KVXFS_MOUNT_STATUS_INCONSISTED_VOLUME);
    // One bad extent is enough to mark the mount, so later ones are neither checked nor logged.
    return;
  }
}

// Tells whether the chain goes on: the pointer to the next descriptor block is the last entry of
// the list. An empty list ends the chain.
bool ends_with_next_extent(const struct kvxudfsr_extent_list* list) {
  const struct kvxudfsr_extent_entry* last = TAILQ_LAST(&list->entries, kvxudfsr_extent_entry_head);
  return last && EXTENT_FLAGS(last->extent.len) == EXTENT_FLAGS_NEXT_EXTENT;
}

// Drops the trailing next-extent pointer of a chain that is not followed.
void drop_next_extent(struct kvxudfsr_extent_list* list) {
  // Does nothing when the list is empty or ends in an ordinary extent, so it can be called on
  // every path that abandons a chain.
  struct kvxudfsr_extent_entry* last = TAILQ_LAST(&list->entries, kvxudfsr_extent_entry_head);
  if (last && EXTENT_FLAGS(last->extent.len) == EXTENT_FLAGS_NEXT_EXTENT) kvxudfsr_extent_list_remove(list, last);
}

}  // namespace

extern "C" {

// Follows the chain by looking at the tail of the extent list again after each block. EROFS means
// the list is usable but the chain was damaged or cut short; ENOMEM, EINVAL and other reader
// errors stop at once and may leave the pointer at the tail, so the caller has to treat them as a
// failed fill.
int kvxudfsr_cache_read_all_allocation_extent_descriptors(struct kvxudfsr_mount* mp, Node* node, uint64_t size,
                                                          struct vfs_context* ctx, int use_fsmanage) {
  struct kvxudfsr_udf_data* d = node->udf_data;
  const uint32_t bs = mp->logical_block_size;
  // A sound chain names each block once and never runs on past the length
  // its entry records; anything else is a damaged entry, never followed.
  const uint64_t wanted = blocks_of(d->efe.inf_len, bs);
  // Besides catching loops on the disc, this bounds the while loop: if a block left the same
  // pointer at the tail, the second insert would fail and end it.
  std::set<uint32_t> seen;
  int remembered = 0;
  while (ends_with_next_extent(&d->extent_list)) {
    struct kvxudfsr_extent_entry* last = TAILQ_LAST(&d->extent_list.entries, kvxudfsr_extent_entry_head);
    const uint32_t lbn = last->extent.loc.lb_num;
    // The pointer's own length is taken off because it describes the descriptor block and not data
    // of the entry.
    const uint64_t have = kvxudfsr_extent_list_get_selected_length(&d->extent_list, KVXUDFSR_EXTENT_SELECT_ALL) -
                          EXTENT_LENGTH(last->extent.len);
    // With 2048-byte blocks and an information length of 5000, wanted is 3: 6144 bytes already
    // collected may still be followed by another block, 8192 bytes may not.
    if (!seen.insert(lbn).second || have / bs > wanted) {
      KVX_LOG(kErr, kModFs, "[%s] AED chain is invalid. AED_LBN = %d count=%d\n", name_or_empty(node), lbn,
              static_cast<int>(seen.size()));
      // The pointer has to go before the list is used as the entry's data, or its descriptor block
      // would count as an extent.
      drop_next_extent(&d->extent_list);
      raw_mark(mp, KVXFS_ACCESS_MODE_MOUNTABLE, KVXFS_MOUNT_STATUS_INCONSISTED_VOLUME);
      remembered = EROFS;
      break;
    }
    // Allocated at the first descriptor block, so an entry without a chain keeps a null aed_info.
    if (!d->aed_info) {
      d->aed_info = kvxudfsr_aed_info_alloc();
      if (!d->aed_info) {
        KVX_LOG(kErr, kModFs, "%s\n", "kvxudfsrcnp->udf_data->aed_info");
        return ENOMEM;
      }
    }
    // The add may hand back a different pointer, so it is held in its own variable until it is
    // known not to be null; on failure d->aed_info still refers to the old record.
    struct kvxudfsr_aed_info* grown = kvxudfsr_aed_info_add(d->aed_info, lbn);
    if (!grown) {
      KVX_LOG(kErr, kModFs, "%s\n", "kvxudfsraip");
      return ENOMEM;
    }
    d->aed_info = grown;
    // Tested before the read, as the block number comes straight from the disc and the metadata
    // image has only size bytes.
    if (!block_in_image(mp, lbn, size)) {
      KVX_LOG(kErr, kModFs, "AED location over metadata buff range. AED_LBN = %d, offset=%d, size=%d\n", lbn,
              static_cast<int>(uint64_t{lbn} * bs), static_cast<int>(size));
      return EINVAL;
    }
    Block block(static_cast<uint8_t*>(malloc(bs)));
    if (!block) {
      KVX_LOG(kErr, kModFs, "failed to allocate memory for AED buffer\n");
      return ENOMEM;
    }
    int cache_err = 0;
    int err = read_image(mp, uint64_t{lbn} * bs, block.get(), bs, use_fsmanage, &cache_err);
    if (err) {
      KVX_LOG(kErr, kModFs, "Read AED data failed from Fs Local Cache. err = %d cache_err = %d\n", err, cache_err);
      // An unreadable block ends the chain where it is. The extents collected before it stay, and
      // the caller treats the entry as damaged instead of failing it.
      drop_next_extent(&d->extent_list);
      return EROFS;
    }
    int not_allocated = 0;
    // Adds the descriptors of this block to the same list, so a further next-extent pointer
    // becomes the new tail and drives the next round.
    err = kvxudfsr_read_allocation_extent_descriptor(mp, block.get(), bs - UDF_AED_FIXED_LEN, bs,
                                                     KVXUDFSR_PART_METADATA, d->efe.icbtag.flags, &d->extent_list,
                                                     &not_allocated, ctx);
    log_type2(not_allocated);
    if (err == EROFS) {
      // Kept rather than returned, so that the rest of the chain is still read and the caller
      // learns of the damage at the end.
      remembered = EROFS;
    } else if (err) {
      KVX_LOG(kErr, kModFs, "err=%d\n", err);
      return err;
    }
  }
  return remembered;
}

// Resets the node, reads its entry, checks type and flags, and then follows the chain, checks the
// extents and collects the attributes. EROFS from the entry reader does not stop this: it is
// carried in result and returned once the node is filled. node->file_char, vfs_name and
// parity_owner are read here and must be set before the call.
int kvxudfsr_cache_init_node(struct kvxudfsr_mount* mp, uint64_t size, Node* node, uint32_t b,
                             struct vfs_context* ctx, int* has_stream_dir, int use_fsmanage) {
  // Cleared before any check, so an early error return never leaves an old value with the caller.
  if (has_stream_dir) *has_stream_dir = 0;
  struct kvxudfsr_udf_data* d = node->udf_data;
  const uint32_t bs = mp->logical_block_size;
  node->type = KVXUDFSR_NODE_TYPE_UDF;
  node->status = 0;
  node->cache_flags = 0;
  d->efe_loc = b;
  d->ad_chain_intact = 1;
  d->link_count = 1;
  // A node may be filled again, so the old chain record is released and the pointer cleared; the
  // chain reader allocates a new one when it finds it null.
  kvxudfsr_aed_info_free(d->aed_info);
  d->aed_info = nullptr;
  node->stream_dir_loc = INVALID_LBN;
  // The readers add to this list, so extents from an earlier fill have to be gone first.
  kvxudfsr_extent_list_remove_all(&d->extent_list);

  if (!block_in_image(mp, b, size)) {
    KVX_LOG(kErr, kModFs, "FE location over metadata buff range. FE_LBN = %d, offset=%d, size=%d\n", b,
            static_cast<int>(uint64_t{b} * bs), static_cast<int>(size));
    return EINVAL;
  }
  // Kept until the end of the function, because the hash attributes and the symlink path are taken
  // from the raw block after the entry has been decoded.
  ScratchBlock block(bs);
  if (!block) {
    KVX_LOG(kErr, kModFs, "failed to allocate memory for EFE buffer\n");
    return ENOMEM;
  }
  int cache_err = 0;
  int err = read_image(mp, uint64_t{b} * bs, block.get(), bs, use_fsmanage, &cache_err);
  if (err) {
    KVX_LOG(kErr, kModFs, "Read EFE data failed from Fs Local Cache. err = %d cache_err = %d\n", err, cache_err);
    return EBADF;
  }
  // Descriptors longer than a block are this entry's own damage (skipped,
  // read-only); the entry reader would take them for a broken volume.
  const uint8_t* raw_l_ad = block.get() + offsetof(struct extended_file_entry, l_ad);
  const uint32_t l_ad = uint32_t{raw_l_ad[0]} | uint32_t{raw_l_ad[1]} << 8 | uint32_t{raw_l_ad[2]} << 16 |
                        uint32_t{raw_l_ad[3]} << 24;
  // The tag is tested as well, because in a block of another kind the bytes at this offset are not
  // a descriptor length; such a block is left to the entry reader.
  if (le16(block.get()) == UDF_TAG_ID_EFE && l_ad > bs) {
    KVX_LOG(kErr, kModFs, "[%s]kvxudfsrcnp->udf_data->efe.l_ad is unexpected value.%d\n", name_or_empty(node), l_ad);
    mark_read_only(mp, KVXFS_MOUNT_STATUS_INCONSISTED_VOLUME, ctx);
    return EBADF;
  }
  int not_allocated = 0;
  int result = kvxudfsr_read_extended_file_entry(mp, block.get(), bs, KVXUDFSR_PART_METADATA, &d->efe,
                                                 &d->extent_list, &not_allocated, ctx, 0);
  log_type2(not_allocated);
  if (result == EROFS) {
    KVX_LOG(kInfo, kModFs, "be read only with status=%d\n", 0);
  } else if (result) {
    return result;
  }

  const uint8_t type = d->efe.icbtag.file_type;
  // Unsupported types differ in how far the damage reaches: 6 and 7 lose this entry, 8 returns
  // early with EROFS, 9 to 11 are still filled on a read-only mount, and an unknown type gives up
  // the volume.
  switch (type) {
    case UDF_FILE_TYPE_DIRECTORY:
    case UDF_FILE_TYPE_REGULAR:
    case UDF_FILE_TYPE_SYMLINK:
    case UDF_FILE_TYPE_STREAMDIR:
    case UDF_FILE_TYPE_REALTIME:
      break;
    case 6:
    case 7:
      KVX_LOG(kErr, kModFs, "ICB Tag File Type(%d) is not Suported.\n", type);
      mark_read_only(mp, KVXFS_MOUNT_STATUS_UNSUPPORTED_VOLUME, ctx);
      return EBADF;
    case 8:
      KVX_LOG(kErr, kModFs, "ICB Tag File Type(%d) is not Suported.\n", type);
      mark_read_only(mp, KVXFS_MOUNT_STATUS_UNSUPPORTED_VOLUME, ctx);
      // Unlike an EROFS carried in result, this one leaves before the object id is set and the
      // descriptor chain is followed.
      return EROFS;
    case 9:
    case 10:
    case 11:
      KVX_LOG(kErr, kModFs, "ICB Tag File Type(%d) is not Suported.\n", type);
      mark_read_only(mp, KVXFS_MOUNT_STATUS_UNSUPPORTED_VOLUME, ctx);
      break;
    default:
      KVX_LOG(kErr, kModFs, "ICB Tag File Type(%d) is not Suported.\n", type);
      raw_mark(mp, KVXFS_ACCESS_MODE_RAW, KVXFS_MOUNT_STATUS_UNSUPPORTED_VOLUME);
      return EINVAL;
  }
  if (d->efe.icbtag.strat_type != 4) {
    KVX_LOG(kErr, kModFs, "ICB Tag Strategy Type(%d) is not valid.\n", d->efe.icbtag.strat_type);
    raw_mark(mp, KVXFS_ACCESS_MODE_RAW, KVXFS_MOUNT_STATUS_UNSUPPORTED_VOLUME);
    return EINVAL;
  }

  const uint16_t flags = d->efe.icbtag.flags;
  const uint16_t ad_type = flags & UDF_ICBTAG_AD_MASK;
  KVX_LOG(kInfo, kModFs, "file_char=%d, file_type=%d, flags=%d\n", node->file_char, type, flags);
  const bool dir_by_fid = node->file_char & UDF_FILE_CHAR_DIR;
  const bool symlink = type == UDF_FILE_TYPE_SYMLINK;
  // A symlink must keep its data inside the entry and a file must keep it in extents; a directory
  // may do either. Directory here means the flag in node->file_char, not the type in the entry.
  if ((!dir_by_fid && !symlink && ad_type == UDF_ICBTAG_AD_IN_ICB) || (symlink && ad_type != UDF_ICBTAG_AD_IN_ICB)) {
    KVX_LOG(kWarn, kModFs, "[%s]icbtag->flags is unexpected value.%d\n", name_or_empty(node), flags);
    mark_read_only(mp, KVXFS_MOUNT_STATUS_INCONSISTED_VOLUME, ctx);
    d->ad_chain_intact = 0;
    return EBADF;
  }
  if (ad_type == 2) {
    KVX_LOG(kErr, kModFs, "[%s]icbtag->flags is unexpected value.%d\n", name_or_empty(node), flags);
    raw_mark(mp, KVXFS_ACCESS_MODE_RAW, KVXFS_MOUNT_STATUS_UNSUPPORTED_VOLUME);
    return EINVAL;
  }
  if (flags & kFlagsReadOnly) {
    KVX_LOG(kErr, kModFs, "[%s]icbtag->flags is unexpected value.%d\n", name_or_empty(node), flags);
    mark_read_only(mp, KVXFS_MOUNT_STATUS_UNSUPPORTED_VOLUME, ctx);
  }
  if (flags & kFlagsSkip) {
    KVX_LOG(kErr, kModFs, "[%s]icbtag->flags is unexpected value.%d\n", name_or_empty(node), flags);
    mark_read_only(mp, KVXFS_MOUNT_STATUS_UNSUPPORTED_VOLUME, ctx);
    return EBADF;
  }
  // Reached with bits 14 or 15, for example flags 0x4000. These have no known meaning, so the
  // whole volume is refused and not just the entry.
  if (flags & ~kFlagsKnown) {
    KVX_LOG(kErr, kModFs, "[%s]icbtag->flags is unexpected value.%d\n", name_or_empty(node), flags);
    raw_mark(mp, KVXFS_ACCESS_MODE_RAW, KVXFS_MOUNT_STATUS_UNSUPPORTED_VOLUME);
    return EINVAL;
  }
  if (d->efe.l_ad > bs) {
    KVX_LOG(kErr, kModFs, "[%s]kvxudfsrcnp->udf_data->efe.l_ad is unexpected value.%d\n", name_or_empty(node),
            d->efe.l_ad);
    mark_read_only(mp, KVXFS_MOUNT_STATUS_INCONSISTED_VOLUME, ctx);
    return EBADF;
  }

  apply_permissions(node);
  // Taken before check_extent_total, which may set the file size to 0, so the length stated on the
  // disc remains available.
  node->recorded_length = d->efe.inf_len;
  // The root has a fixed id. Nodes with a parity_owner are numbered from a counter on the mount,
  // so their ids follow the order of filling; other nodes use the unique id from the disc.
  if (node == mp->root_node)
    node->objid = KVXUDFSR_ROOT_OBJID;
  else if (node->parity_owner)
    node->objid = KVXUDFSR_STREAM_OBJID_BASE + mp->stream_node_counter++;
  else
    node->objid = d->efe.unique_id;
  // Running maxima over the entries filled so far; the second one counts regular files alone.
  if (d->efe.unique_id > mp->max_unique_id) mp->max_unique_id = d->efe.unique_id;
  if (type == UDF_FILE_TYPE_REGULAR && d->efe.unique_id && d->efe.unique_id > mp->max_file_unique_id)
    mp->max_file_unique_id = d->efe.unique_id;

  // Has to come before the extent checks, which would otherwise measure just the descriptors held
  // in the entry itself.
  int chain = kvxudfsr_cache_read_all_allocation_extent_descriptors(mp, node, size, ctx, use_fsmanage);
  // A damaged chain is remembered in ad_chain_intact and otherwise forgiven, so the node is still
  // filled. Other errors stay in chain and are returned further down.
  if (chain == EROFS) {
    d->ad_chain_intact = 0;
    chain = 0;
  }
  // Data held inside the entry has no extents to compare.
  if (ad_type != UDF_ICBTAG_AD_IN_ICB) {
    check_extent_total(mp, node);
    check_extents_inside_partition(mp, node);
  }
  // A file whose data had not been given its blocks when it was flushed
  // waits for the allocation rebuild.
  if (type == UDF_FILE_TYPE_REGULAR && ad_type != UDF_ICBTAG_AD_IN_ICB && kvxudfsr_rebuild_has_placeholder(node)) {
    // A failure to list the file is logged and does not fail the fill.
    if (const int listed = kvxudfsr_rebuild_list_add(mp, node, 1)) KVX_LOG(kErr, kModFs, "err=%d\n", listed);
  }
  if (EXTENT_LENGTH(d->efe.stream_directory_icb.len) != 0 && has_stream_dir) *has_stream_dir = 1;
  if (is_file_type(type) && d->efe.l_ea != 0) {
    // A refused attribute header has already marked the mount, so the node is returned as if it
    // had no hashes, with the same code it would have had otherwise.
    if (!read_hash_attributes(mp, node, block.get(), ctx)) return chain ? chain : result;
  }
  if (chain) {
    KVX_LOG(kErr, kModFs, "err=%d\n", chain);
    return chain;
  }
  if (symlink) {
    // The path components are decoded from the raw block, which is possible because a symlink with
    // its data outside the entry was refused above.
    err = kvxudfsr_reverse_lookup_path_component(node, block.get());
    if (err) {
      KVX_LOG(kErr, kModFs, "err=%d\n", err);
      return err;
    }
  }
  return result;
}

}  // extern "C"
