// Readers of the salvage mounts: an entry and its AED chain read from the
// metadata image and checked as the tree construction checks entries, but
// without a node and without marking the volume (the mounted state is
// looked at, not judged); a node filled from an entry held in memory; and
// the name of the extended-file-entry cache file of the mounted state.
#include <endian.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>

#include "drive_calls.h"
#include "kvxudfsr/aed.h"
#include "kvxudfsr/byteorder.h"
#include "kvxudfsr/cachefile.h"
#include "kvxudfsr/descriptors.h"
#include "kvxudfsr/mount.h"
#include "kvxudfsr/node.h"
#include "kvxudfsr/node_cache.h"
#include "kvxudfsr/salvage.h"
#include "kvxudfsr/unreferenced.h"
#include "kvxudfsr/vds_flush.h"
#include "log.h"
#include "tree_internal.h"
#include "unreferenced_internal.h"

using namespace kvxudfsr;
using namespace kvxudfsr::tree;

namespace {

constexpr uint16_t kFlagsSkip = 0x1800;
constexpr uint16_t kFlagsKnown = 0x3fff;
// Both masks select bits in each of the three five-bit permission groups. The execute mask is bits
// 0, 5 and 10, and the two masks share no bit.
constexpr uint32_t kPermWriteBits = 0x6b5a;
constexpr uint32_t kPermExecBits = 0x421;
constexpr uint32_t kFileFlagNoWrite = 0x02;

using Block = std::unique_ptr<uint8_t, FreeDeleter>;

bool is_file_type(uint8_t t) { return t == UDF_FILE_TYPE_REGULAR || t == UDF_FILE_TYPE_REALTIME; }

// False for an empty list, so the AED walk does not start when there are no extents.
bool ends_with_next_extent(const struct kvxudfsr_extent_list* list) {
  const struct kvxudfsr_extent_entry* last = TAILQ_LAST(&list->entries, kvxudfsr_extent_entry_head);
  return last && EXTENT_FLAGS(last->extent.len) == EXTENT_FLAGS_NEXT_EXTENT;
}

void drop_next_extent(struct kvxudfsr_extent_list* list) {
  struct kvxudfsr_extent_entry* last = TAILQ_LAST(&list->entries, kvxudfsr_extent_entry_head);
  if (last && EXTENT_FLAGS(last->extent.len) == EXTENT_FLAGS_NEXT_EXTENT) kvxudfsr_extent_list_remove(list, last);
}

// Rounds up to whole blocks: with 2048-byte blocks, 2049 becomes 4096, while 0 and 2048 stay as
// they are.
uint64_t round_up(uint64_t v, uint32_t bs) { return (v + bs - 1) / bs * bs; }

// The AED walk of the tree construction on a bare extent list: a chain that
// loops, runs past the entry's length or cannot be read ends with EROFS.
int read_aed_chain(struct kvxudfsr_mount* mp, uint64_t size, const struct extended_file_entry& efe,
                   struct kvxudfsr_extent_list* list, struct vfs_context* ctx, int use_fsmanage) {
  const uint32_t bs = mp->logical_block_size;
  const uint64_t wanted = round_up(efe.inf_len, bs);
  std::set<uint32_t> seen;
  // Each AED read may leave a new continuation at the end of the list, and the walk lasts as long
  // as there is one.
  while (ends_with_next_extent(list)) {
    struct kvxudfsr_extent_entry* last = TAILQ_LAST(&list->entries, kvxudfsr_extent_entry_head);
    const uint32_t lbn = last->extent.loc.lb_num;
    // The continuation's own length is subtracted, because it describes the AED and not file data.
    const uint64_t have =
        kvxudfsr_extent_list_get_selected_length(list, KVXUDFSR_EXTENT_SELECT_ALL) - EXTENT_LENGTH(last->extent.len);
    // A block seen twice means a loop. The length test allows one block beyond the rounded size:
    // for 5000 bytes in 2048-byte blocks `wanted` is 6144, and the walk gives up once 8192 bytes
    // are listed.
    if (!seen.insert(lbn).second || have >= wanted + bs || !block_in_image(mp, lbn, size)) {
      // The continuation that cannot be followed is removed, so the list keeps the extents
      // gathered so far and does not end in a dangling link.
      drop_next_extent(list);
      return EROFS;
    }
    Block block(static_cast<uint8_t*>(malloc(bs)));
    if (!block) {
      KVX_LOG(kErr, kModFs, "failed to allocate memory for AED buffer\n");
      return ENOMEM;
    }
    int cache_err = 0;
    if (read_image(mp, uint64_t{lbn} * bs, block.get(), bs, use_fsmanage, &cache_err)) {
      drop_next_extent(list);
      return EROFS;
    }
    int not_allocated = 0;
    const int err = kvxudfsr_read_allocation_extent_descriptor_for_salvage(
        mp, block.get(), bs - UDF_AED_FIXED_LEN, bs, KVXUDFSR_PART_METADATA, efe.icbtag.flags, list, &not_allocated, ctx);
    if (err) return err == EROFS ? EROFS : err;
  }
  return 0;
}

// The information length against the extents: logged only.
void log_extent_total(struct kvxudfsr_mount* mp, const struct extended_file_entry& efe,
                      struct kvxudfsr_extent_list* list) {
  const uint32_t bs = mp->logical_block_size;
  const uint64_t inf = round_up(efe.inf_len, bs);
  const uint64_t total = round_up(kvxudfsr_extent_list_get_selected_length(list, KVXUDFSR_EXTENT_SELECT_ALL), bs);
  // Both sides are rounded to blocks first, so a partly used last block is no difference. Whatever
  // the messages say, neither branch changes the list or the mount.
  if (total > inf) {
    KVX_LOG(kErr, kModFs, "Total ADs Size are Different, TotalADsSize=%lld, FE.InfLen=%lld. WQD-5539 workaround. \n",
            static_cast<long long>(total), static_cast<long long>(inf));
    KVX_LOG(kWarn, kModFs, "AD truncate length=%lld \n", static_cast<long long>(total));
  } else if (total < inf) {
    KVX_LOG(kErr, kModFs, "Total ADs Size are Different, TotalADsSize=%lld, FE.InfLen=%lld. make READ_ONLY. \n",
            static_cast<long long>(total), static_cast<long long>(inf));
  }
}

}  // namespace

namespace kvxudfsr::salvage {

uint64_t efe_unique_id(const uint8_t* block) {
  uint64_t v = 0;
  // The id is copied out because `block` may not be aligned for a 64-bit read.
  std::memcpy(&v, block + offsetof(struct extended_file_entry, unique_id), sizeof v);
  return le64toh(v);
}

bool entry_head(const uint8_t* block, uint32_t bs, struct extended_file_entry* efe) {
  if (bs < UDF_EFE_FIXED_LEN) return false;
  std::memcpy(efe, block, sizeof *efe);
  kvxudfsr_swap_le2host_extended_file_entry(efe);
  // The sum is done in 64 bits, as two large lengths could wrap in 32 and seem to fit. `efe` is
  // filled even when the result is false, so the caller must test it before using the lengths.
  return uint64_t{UDF_EFE_FIXED_LEN} + efe->l_ea + efe->l_ad <= bs;
}

struct kvxudfsr_cache_node* find_by_unique_id(struct kvxudfsr_mount* mp, uint64_t unique_id) {
  // The whole tree may be walked on each call, and the merge calls this up to twice per entry.
  // Nodes without UDF data are skipped.
  for (struct kvxudfsr_cache_node* n = mp->root_node; n; n = kvxudfsr_cache_get_next_node(mp, n, mp->root_node, 1))
    if (n->udf_data && !n->parity_owner && n->udf_data->efe.unique_id == unique_id) return n;
  return nullptr;
}

}  // namespace kvxudfsr::salvage

extern "C" {

// EBADF is returned for a block that cannot be read or is no candidate. EROFS can come with `efe`
// and `list` filled, for an entry that was read but is damaged.
int kvxudfsr_cache_read_efe_and_aed_for_salvage(struct kvxudfsr_mount* mp, uint64_t size, uint8_t* out_block,
                                                struct extended_file_entry* efe, struct kvxudfsr_extent_list* list,
                                                uint32_t b, struct vfs_context* ctx, int use_fsmanage) {
  const uint32_t bs = mp->logical_block_size;
  // The list is emptied before the first check, so an early return cannot leave the extents of a
  // previous block in it.
  kvxudfsr_extent_list_remove_all(list);
  if (!block_in_image(mp, b, size)) {
    KVX_LOG(kErr, kModFs, "FE location over metadata buff range. FE_LBN = %d, offset=%d, size=%d\n", b,
            static_cast<int>(uint64_t{b} * bs), static_cast<int>(size));
    return EINVAL;
  }
  int cache_err = 0;
  if (read_image(mp, uint64_t{b} * bs, out_block, bs, use_fsmanage, &cache_err)) {
    KVX_LOG(kErr, kModFs, "Read EFE data failed from Fs Local Cache. err = %d cache_err = %d\n", EIO, cache_err);
    return EBADF;
  }
  // Only an extended file entry can be a lost file; the file set
  // descriptor, a plain file entry or free space are passed over.
  if (le16toh(*reinterpret_cast<const uint16_t*>(out_block)) != UDF_TAG_ID_EFE) return EBADF;
  uint32_t l_ad = 0;
  std::memcpy(&l_ad, out_block + offsetof(struct extended_file_entry, l_ad), sizeof l_ad);
  // The length is tested on the raw block, in disc order, before the parser is given the block.
  if (le32toh(l_ad) > bs) {
    KVX_LOG(kErr, kModFs, "efe.l_ad is unexpected value.%d\n", le32toh(l_ad));
    return EBADF;
  }
  int not_allocated = 0;
  int result = kvxudfsr_read_extended_file_entry_for_salvage(mp, out_block, bs, KVXUDFSR_PART_METADATA, efe, list,
                                                              &not_allocated, ctx, 0);
  // EROFS is remembered in `result` and the checks go on. The parser's EINVAL becomes EBADF, so
  // here it reads as a block to pass over.
  if (result && result != EROFS) return result == EINVAL ? EBADF : result;
  const uint8_t type = efe->icbtag.file_type;
  const uint16_t flags = efe->icbtag.flags;
  const uint16_t ad_type = flags & UDF_ICBTAG_AD_MASK;
  KVX_LOG(kInfo, kModFs, " file_type=%d, flags=%d\n", type, flags);
  switch (type) {
    case UDF_FILE_TYPE_DIRECTORY:
    case UDF_FILE_TYPE_REGULAR:
    case UDF_FILE_TYPE_SYMLINK:
    case UDF_FILE_TYPE_STREAMDIR:
    case UDF_FILE_TYPE_REALTIME:
    case 9:
    case 10:
    case 11:
      break;
    case 6:
    case 7:
      return EBADF;
    case 8:
      return EROFS;
    default:
      return EINVAL;
  }
  if (efe->icbtag.strat_type != 4) return EINVAL;
  const bool symlink = type == UDF_FILE_TYPE_SYMLINK;
  const bool dir = type == UDF_FILE_TYPE_DIRECTORY || type == UDF_FILE_TYPE_STREAMDIR;
  // File data must be described by extents, and a symbolic link must have its target embedded in
  // the entry. Directories and stream directories may use either form.
  if ((!dir && !symlink && ad_type == UDF_ICBTAG_AD_IN_ICB) || (symlink && ad_type != UDF_ICBTAG_AD_IN_ICB)) {
    KVX_LOG(kWarn, kModFs, "icbtag->flags is unexpected value.%d\n", flags);
    return EBADF;
  }
  if (ad_type == 2 || (flags & ~kFlagsKnown)) {
    KVX_LOG(kErr, kModFs, "icbtag->flags is unexpected value.%d\n", flags);
    return EINVAL;
  }
  // These bits are part of kFlagsKnown, so they pass the test above and get EBADF here, while bits
  // outside the known set have already returned EINVAL.
  if (flags & kFlagsSkip) {
    KVX_LOG(kErr, kModFs, "icbtag->flags is unexpected value.%d\n", flags);
    return EBADF;
  }
  const int chain = read_aed_chain(mp, size, *efe, list, ctx, use_fsmanage);
  if (chain == ENOMEM) return chain;
  // Apart from lack of memory, a broken chain only lowers the result to EROFS. An intact chain
  // does not clear an EROFS the parser gave earlier.
  if (chain) result = EROFS;
  if (ad_type != UDF_ICBTAG_AD_IN_ICB) log_extent_total(mp, *efe, list);
  return result;
}

// Fills the node from an entry held in memory. For a parity stream, parity_owner must already be
// set, since the object id depends on it.
int kvxudfsr_cache_init_node_for_salvage(struct kvxudfsr_mount* mp, struct kvxudfsr_cache_node* node,
                                         uint32_t efe_lbn, struct vfs_context* ctx, const uint8_t* block) {
  struct kvxudfsr_udf_data* d = node->udf_data;
  const uint32_t bs = mp->logical_block_size;
  node->type = KVXUDFSR_NODE_TYPE_UDF;
  node->status = 0;
  node->cache_flags = 0;
  d->efe_loc = efe_lbn;
  d->ad_chain_intact = 1;
  d->link_count = 1;
  // The old AED list is freed and cleared, because the caller collects the chain again from its
  // own blocks.
  kvxudfsr_aed_info_free(d->aed_info);
  d->aed_info = nullptr;
  node->stream_dir_loc = INVALID_LBN;
  if (!salvage::entry_head(block, bs, &d->efe)) {
    KVX_LOG(kErr, kModFs, "node cache init error\n");
    return EINVAL;
  }
  int not_allocated = 0;
  const int err = kvxudfsr_read_extent_list_for_salvage(mp, block, bs, KVXUDFSR_PART_METADATA, &d->efe,
                                                        &d->extent_list, &not_allocated, ctx, nullptr);
  if (err) {
    KVX_LOG(kErr, kModFs, "node cache init error\n");
    return err;
  }
  struct extended_file_entry* efe = &d->efe;
  const uint8_t type = efe->icbtag.file_type;
  // One missing write bit is enough to set the flag: 0x6b58 lacks only bit 1 and still counts as
  // not writable.
  if ((efe->perm & kPermWriteBits) != kPermWriteBits) node->file_flags |= kFileFlagNoWrite;
  if (type == UDF_FILE_TYPE_DIRECTORY || type == UDF_FILE_TYPE_STREAMDIR) {
    efe->perm |= kPermExecBits;
  } else if (is_file_type(type) && (efe->perm & kPermExecBits) != kPermExecBits) {
    // Execute permission is all or nothing for files. A value with only some of the bits, such as
    // 0x401, loses them all. This changes the node's copy, not the block.
    if (efe->perm & kPermExecBits)
      KVX_LOG(kInfo, kModFs, "[%s]all execute permission is turned off \n", name_or_empty(node));
    efe->perm &= ~kPermExecBits;
  }
  node->recorded_length = efe->inf_len;
  // A stream takes its object id from the mount's counter above a base, while other nodes use
  // their unique id.
  node->objid = node->parity_owner ? KVXUDFSR_STREAM_OBJID_BASE + mp->stream_node_counter++ : efe->unique_id;
  // The maximums only rise: an id of 320 leaves a maximum of 500 alone. The second one follows
  // regular files only.
  if (efe->unique_id > mp->max_unique_id) mp->max_unique_id = efe->unique_id;
  if (type == UDF_FILE_TYPE_REGULAR && efe->unique_id > mp->max_file_unique_id) mp->max_file_unique_id = efe->unique_id;
  return 0;
}

int kvxudfsr_cache_create_EFE_cache_name(struct kvxudfsr_mount* mp, char* out, size_t size, struct vfs_context* ctx) {
  if (!out || size == 0) return EINVAL;
  out[0] = '\0';
  wqd_medium_serial serial{};
  // A failure here is only logged. The serial starts zeroed and is still passed to the name
  // builder, which may refuse it.
  int err = driver_present() ? VNOP_IOCTL(mp->devvp, WQDIOGETMEDIUMSERIALNUM, &serial, 0, ctx) : kNoDriver;
  if (err) KVX_LOG(kWarn, kModFs, "failed to read attribute[ID:0401H].\n");
  const uint32_t word = salvage::metadata_location_word(mp);
  // The serial comes from the cartridge: it names one file of the cache
  // folder and nothing else, or no file at all.
  if (kvxudfsr_efe_cache_name(reinterpret_cast<const uint8_t*>(serial.serial), sizeof serial.serial, word, out,
                              size) == 0 ||
      !kvxudfsr_cache_name_is_component(out, size)) {
    // The name is wiped so that no partial or rejected text is left in `out`. The result is 0 here
    // too, so callers must look at the first character to know whether there is a name.
    out[0] = '\0';
    return 0;
  }
  return 0;
}

}  // extern "C"
