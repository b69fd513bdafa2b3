// The mount's partition table: the physical partition of the loaded disc's
// track and the metadata file and its mirror inside it, read from their
// extended file entries and allocation extent descriptors; and the same at a
// rollback point that the driver remembers.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kvxudfsr/aed.h"
#include "kvxudfsr/byteorder.h"
#include "kvxudfsr/datapath.h"
#include "kvxudfsr/devsupio.h"
#include "kvxudfsr/efe.h"
#include "kvxudfsr/extent.h"
#include "kvxudfsr/fs_mount.h"
#include "kvxudfsr/metacache.h"
#include "kvxudfsr/mount.h"
#include "kvxudfsr/mountinfo.h"
#include "kvxudfsr/sbmp.h"
#include "kvxudfsr/volume.h"
#include "log.h"
#include "partition_internal.h"

using namespace kvxudfsr;

namespace kvxudfsr::partition {

namespace {

// Sets up the partition records of a mount from volume descriptors that are already in memory. The
// physical partition comes first, because it gives the base sector that later range checks and the
// file set lookup use. The metadata file and its mirror then each go through the same path: read
// the entry's block, collect its extents, follow the continuation chain, then derive start and
// length. Failures are passed on mainly as state: an emptied extent list becomes length 0, and two
// zero lengths refuse the volume. The normal set-up can read or fill a cache file, while the
// rollback set-up reads from the disc and takes its locations from the remembered point.
constexpr uint32_t kClusterBytes = 65536;
// 32 blocks fill the 65536-byte cluster when a logical block is 2048 bytes; the cache position of
// a block is taken modulo this number.
constexpr uint32_t kClusterBlocks = 32;
constexpr uint32_t kRestriction = KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION;

// One metadata entry's block or one of its AEDs.
struct Source {
  bool use_cache = false;      // read the FS-management cache file
  bool fill_cache = false;     // write what the disc gives into it
};

// An initialised tail queue never has a null tqh_last, because it points at the queue's own head
// when empty. Null therefore means the list was never initialised, and any other value means
// entries from an earlier set-up may have to be dropped.
void reset_list(struct kvxudfsr_extent_list* list) {
  // A fresh mount record is zeroed: its lists have no head yet.
  if (list->entries.tqh_last == nullptr)
    kvxudfsr_extent_list_init(list);
  else
    kvxudfsr_extent_list_remove_all(list);
}

// The cache could not take a block: it is given up, the mount goes on from
// the disc.
void give_up_cache(kvxudfsr_mount* mp, vfs_context* ctx, int err, int cache_err) {
  KVX_LOG(kErr, kModFs, "fs management cache write failed err:%d cache_err:%d\n", err, cache_err);
  if (mp->fsmanage_cache_handle != -1) kvxudfsr_metacache_file_close(mp, mp->fsmanage_cache_handle);
  // With the handle at -1, read_block skips the cache write for later blocks, so one failure ends
  // the filling for the rest of the mount.
  mp->fsmanage_cache_handle = -1;
  kvxudfsr_metacache_fsmanage_delete(mp, ctx);
}

// Reads block `lbn` of the physical partition into `out` (one logical block).
int read_block(kvxudfsr_mount* mp, vfs_context* ctx, uint32_t lbn, const Source& src, std::vector<uint8_t>& out) {
  const uint32_t bs = mp->logical_block_size;
  out.assign(bs, 0);
  if (src.use_cache) {
    uint64_t done = 0;
    int cache_err = 0;
    // Only the position inside the cluster selects the place in the cache. With 2048-byte blocks,
    // lbn 35 gives 35 % 32 = 3 and so byte 6144 past the base. The write below uses the offset
    // that the cluster read returned, so the two have to agree for a cached block to be found
    // again.
    const uint64_t at = KVXUDFSR_FSCACHE_EFE_OFFSET + uint64_t{lbn % kClusterBlocks} * bs;
    int err = kvxudfsr_metacache_file_read(mp, mp->fsmanage_cache_handle, at, bs, out.data(), &done, &cache_err);
    // The call reports its own status and the cache's status separately; either one, or a short
    // read, makes the block unusable. There is no fallback to the disc here.
    if (err == 0 && cache_err != 0) err = EINVAL;
    if (err == 0 && done != bs) err = EIO;
    return err;
  }
  uint8_t* cluster = nullptr;
  uint32_t offset = 0;
  int err = kvxudfsr_read_cluster_with_lbn(mp, ctx, &cluster, lbn, KVXUDFSR_PART_PHYSICAL, 0, nullptr, 0, &offset);
  // The block must lie wholly inside the cluster buffer, or the copy would run past its end. With
  // 2048-byte blocks the highest offset accepted is 63488.
  if (err == 0 && (cluster == nullptr || offset > kClusterBytes - bs)) err = EIO;
  if (err != 0) {
    // The buffer belongs to this function once the read returns, so each way out frees it; freeing
    // null is harmless.
    std::free(cluster);
    return err;
  }
  std::memcpy(out.data(), cluster + offset, bs);
  std::free(cluster);
  // Filling the cache is a side effect only: when it fails the cache is given up, but the block is
  // already in `out` and the read still succeeds.
  if (src.fill_cache && mp->fsmanage_cache_handle != -1) {
    uint64_t written = 0;
    int cache_err = 0;
    int werr = kvxudfsr_metacache_file_write(mp, mp->fsmanage_cache_handle, KVXUDFSR_FSCACHE_EFE_OFFSET + offset, bs,
                                             out.data(), &written, &cache_err);
    if (werr == 0 && cache_err != 0) {
      KVX_LOG(kErr, kModFs, "kvxudfsr_metacache_file_write success but cache write err(%d)\n", cache_err);
      werr = EINVAL;
    }
    if (werr == 0 && written != bs) werr = EIO;
    if (werr != 0) give_up_cache(mp, ctx, werr, cache_err);
  }
  return 0;
}

// Gives null for an empty list.
struct kvxudfsr_extent_entry* last_extent(struct kvxudfsr_extent_list* list) {
  return TAILQ_LAST(&list->entries, kvxudfsr_extent_entry_head);
}

// Extents flagged by the readers cost the mount its write access, unless the recovery flag asks to
// ignore them. The entry itself stays usable either way.
void type2_found(kvxudfsr_mount* mp, EntryResult* r) {
  if (kvxudfsr_ext_flags_of(mp) & KVXUDFSR_EXT_IGNORE_ISOLATION) {
    KVX_LOG(kWarn, kModFs, "EFE contains type2 extent(s) - ignored for disk recovery\n");
  } else {
    KVX_LOG(kWarn, kModFs, "EFE contains type2 extent(s) - mount read-only\n");
    r->read_only = true;
  }
}

// Follows the continuation extents of the entry's list (step g).
void read_aed_chain(kvxudfsr_mount* mp, vfs_context* ctx, int which, const Source& src, EntryResult* r) {
  struct kvxudfsr_partition* part = &mp->partition[which];
  const uint32_t bs = mp->logical_block_size;
  std::vector<uint8_t> block;
  // The tail of the list is examined afresh on each pass, so the chain advances only as the
  // descriptor reader changes that tail. The end test comes before the limit test: a chain of
  // exactly KVXUDFSR_MAX_METADATA_AED descriptors is accepted, and the limit applies only if a
  // further continuation remains.
  for (uint32_t n = 1;; ++n) {
    struct kvxudfsr_extent_entry* last = last_extent(&part->extent_list);
    if (last == nullptr || EXTENT_FLAGS(last->extent.len) != EXTENT_FLAGS_NEXT_EXTENT) return;
    if (n > KVXUDFSR_MAX_METADATA_AED) {
      KVX_LOG(kErr, kModFs, "metadata AED is invalid. Num=%d \n", n);
      r->read_only = true;
      // The chain is not followed further: its last entry points nowhere.
      kvxudfsr_extent_list_remove(&part->extent_list, last);
      return;
    }
    int err = read_block(mp, ctx, last->extent.loc.lb_num, src, block);
    if (err != 0) {
      KVX_LOG(kWarn, kModFs, "failed to read metadata AED. Partition=%d Status=%d\n", which + 1, err);
      // A partly read chain is not kept. The empty list makes finish_entry set length 0 and leave
      // `good` unset, which is how this failure reaches the callers, since `err` is not changed.
      kvxudfsr_extent_list_remove_all(&part->extent_list);
      return;
    }
    int not_allocated = 0;
    // The descriptors fill what is left of the block after the fixed header. Their format is given
    // by the flags in the entry's ICB tag, so the entry must have been parsed before its chain is
    // followed.
    err = kvxudfsr_read_allocation_extent_descriptor(mp, block.data(), bs - UDF_AED_FIXED_LEN, bs,
                                                     KVXUDFSR_PART_PHYSICAL, part->efe.icbtag.flags,
                                                     &part->extent_list, &not_allocated, ctx);
    if (not_allocated) type2_found(mp, r);
    // EROFS means the extents were taken but the volume may not be written, so the loop carries
    // on.
    if (err == EROFS) {
      r->read_only = true;
    } else if (err != 0) {
      KVX_LOG(kWarn, kModFs, "metadata AED is invalid. Partition=%d Status=%d\n", which + 1, err);
      kvxudfsr_extent_list_remove_all(&part->extent_list);
      return;
    }
  }
}

// Steps h and i once the list is read.
void finish_entry(kvxudfsr_mount* mp, int which, EntryResult* r) {
  struct kvxudfsr_partition* part = &mp->partition[which];
  struct kvxudfsr_extent_entry* first = TAILQ_FIRST(&part->extent_list.entries);
  // The list can be empty here although the entry parsed, because a failed chain clears it.
  if (first == nullptr) {
    part->start_lsn = 0;
    part->length = 0;
    return;
  }
  const uint32_t bs = mp->logical_block_size;
  part->start_lsn = first->extent.loc.lb_num;
  // The length is in bytes, taken from the entry and not from the sum of the extents.
  part->length = part->efe.inf_len;
  const uint64_t extents = kvxudfsr_extent_list_get_selected_length(&part->extent_list, KVXUDFSR_EXTENT_SELECT_ALL);
  // Both lengths are rounded up to blocks before comparing, so a partly used last block is no
  // mismatch. With 2048-byte blocks, inf_len 5000 and extents of 6144 bytes both give 3; extents
  // of 6145 bytes would give 4.
  const uint64_t inf_blocks = (part->efe.inf_len + bs - 1) / bs;
  const uint64_t ext_blocks = (extents + bs - 1) / bs;
  if (inf_blocks != ext_blocks) {
    KVX_LOG(kErr, kModFs, "AD length is invalid. inf_len=%lu length=%lu\n", static_cast<unsigned long>(part->efe.inf_len),
            static_cast<unsigned long>(extents));
    // The volume is marked, with the new reason added to those already held, but the entry still
    // counts as good and its length stands.
    kvxudfsr_mark_volume_raw(mp, KVXFS_ACCESS_MODE_MOUNTABLE, KVXFS_MOUNT_STATUS_INCONSISTED_VOLUME,
                             reasons_now(mp) | kRestriction);
  }
  const uint8_t want = which == KVXUDFSR_PART_METADATA ? UDF_FILE_TYPE_METADATA : UDF_FILE_TYPE_METADATA_MIRROR;
  // A wrong file type only takes away write access; the extents are still used.
  if (part->efe.icbtag.file_type != want) r->read_only = true;
  r->good = true;
}

}  // namespace

// All bits set is read as no reasons at all. Without this, adding a flag to that value would leave
// it unchanged and report every reason at once.
uint32_t reasons_now(const kvxudfsr_mount* mp) {
  const uint32_t r = mp->mount_info.WriteProtectReasonFlags;
  return r == 0xFFFFFFFFu ? 0 : r;
}

// Reads one metadata entry and fills its partition record. `err` covers only reading and parsing
// the entry itself; an empty extent list or a broken chain returns err 0 with `good` unset and
// length 0, so callers must look at `good` or the length too. Passing INVALID_LSN as `fsd_lsn`
// leaves the file set location alone. The partition's list and `efe_loc` must have been prepared
// by set_up_metadata_entries.
EntryResult read_metadata_entry(kvxudfsr_mount* mp, vfs_context* ctx, int which, bool use_cache, bool fill_cache,
                                uint32_t fsd_lsn) {
  EntryResult r;
  Source src;
  src.use_cache = use_cache;
  // Blocks that come from the cache are not written back to it.
  src.fill_cache = fill_cache && !use_cache;
  struct kvxudfsr_partition* part = &mp->partition[which];
  std::vector<uint8_t> block;
  r.err = read_block(mp, ctx, part->efe_loc, src, block);
  if (r.err != 0) {
    KVX_LOG(kWarn, kModFs, "failed to read metadata EFE. Partition=%d Status=%d\n", which + 1, r.err);
    return r;
  }
  int not_allocated = 0;
  r.err = kvxudfsr_read_extended_file_entry(mp, block.data(), mp->logical_block_size, KVXUDFSR_PART_PHYSICAL,
                                            &part->efe, &part->extent_list, &not_allocated, ctx, 0);
  if (not_allocated) type2_found(mp, &r);
  // EROFS from the parser is turned into the read_only mark, so that a non-zero `err` from here on
  // means the entry could not be used.
  if (r.err == EROFS) {
    r.read_only = true;
    r.err = 0;
  } else if (r.err != 0) {
    KVX_LOG(kWarn, kModFs, "metadata efe is invalid. Partition=%d Status=%d\n", which + 1, r.err);
    kvxudfsr_extent_list_remove_all(&part->extent_list);
    return r;
  }
  // Stored before the extent checks, so the rollback set-up can tell main from mirror even when
  // the entry has no usable extents.
  r.file_type = part->efe.icbtag.file_type;
  if (TAILQ_EMPTY(&part->extent_list.entries)) {
    KVX_LOG(kWarn, kModFs, "matadata partiton ad is invalid. Partition=%d\n", which + 1);
    part->start_lsn = 0;
    part->length = 0;
    return r;
  }
  read_aed_chain(mp, ctx, which, src, &r);
  // This has to follow the chain, because the file set may lie in an extent that only a
  // continuation descriptor lists.
  if (fsd_lsn != INVALID_LSN) locate_fsd(mp, which, fsd_lsn);
  finish_entry(mp, which, &r);
  return r;
}

// Turns the file set's sector on disc into a block number inside the metadata file and stores it
// in the logical volume descriptor. With equal sector and block sizes, a first physical sector of
// 1000 and fsd_lsn 1105, the block is 105. If the file has 32 blocks at 50 and then 32 at 100, the
// result is 32 + 5 = 37. When no extent holds the block, the descriptor keeps its old value.
void locate_fsd(kvxudfsr_mount* mp, int which, uint32_t fsd_lsn) {
  const uint32_t bs = mp->logical_block_size;
  const uint32_t ss = mp->logical_sector_size;
  if (bs == 0 || ss == 0 || fsd_lsn < mp->first_physical_lsn) return;
  // The guard above keeps the subtraction from wrapping, and the product is formed in 64 bits so
  // that a high sector number cannot overflow.
  const uint64_t fsd_block = uint64_t{fsd_lsn - mp->first_physical_lsn} * ss / bs;
  uint64_t file_offset = 0;
  for (auto* e = TAILQ_FIRST(&mp->partition[which].extent_list.entries); e; e = TAILQ_NEXT(e, link)) {
    // The top bits of the length field carry the extent's type and must be masked off before any
    // arithmetic.
    const uint64_t len = EXTENT_LENGTH(e->extent.len);
    const uint64_t blocks = (len + bs - 1) / bs;
    if (fsd_block >= e->extent.loc.lb_num && fsd_block < e->extent.loc.lb_num + blocks) {
      const uint64_t in_file = file_offset / bs + (fsd_block - e->extent.loc.lb_num);
      mp->vds.lvd._lvd_use.fsd_loc.loc.lb_num = static_cast<uint32_t>(in_file);
      mp->vds.lvd._lvd_use.fsd_loc.loc.part_num = 0;
      return;
    }
    file_offset += len;
  }
}

// Needs the partition descriptor in mp->vds to be filled in. It must succeed before metadata is
// read, since the range checks and locate_fsd measure from first_physical_lsn.
int set_up_physical(kvxudfsr_mount* mp) {
  struct kvxudfsr_partition* phys = &mp->partition[KVXUDFSR_PART_PHYSICAL];
  reset_list(&phys->extent_list);
  phys->start_lsn = mp->vds.pd.start_loc;
  phys->length = uint64_t{mp->vds.pd.part_len} * mp->logical_block_size;
  // Block 0 maps to the partition's starting sector; the mapping answers
  // INVALID_LSN for a partition it cannot place.
  mp->first_physical_lsn = phys->start_lsn;
  mp->first_physical_lsn = kvxudfsr_lbn2lsn(mp, KVXUDFSR_PART_PHYSICAL, 0, nullptr);
  if (mp->first_physical_lsn == INVALID_LSN) {
    KVX_LOG(kErr, kModJexc, "%s\n", "kvxudfsrmp->first_physical_lsn != INVALID_LSN");
    return EINVAL;
  }
  return 0;
}

void set_up_metadata_entries(kvxudfsr_mount* mp, uint32_t file_loc, uint32_t mirror_loc) {
  const part_map_metadata& map = mp->vds.pmap.type2_metadata;
  // Indexed by the partition constants themselves, so KVXUDFSR_PART_METADATA must be 0 and the
  // mirror 1; the rollback set-up's result array relies on the same.
  const uint32_t loc[2] = {file_loc, mirror_loc};
  for (int i = KVXUDFSR_PART_METADATA; i <= KVXUDFSR_PART_METADATA_MIRROR; ++i) {
    struct kvxudfsr_partition* part = &mp->partition[i];
    reset_list(&part->extent_list);
    part->efe_loc = loc[i];
    part->alloc_unit_size = map.alloc_unit_size;
    part->align_unit_size = map.align_unit_size;
    // Zero stands for "not read". If the entry's block cannot be read, nothing touches these
    // fields again, and conclude sees the loss from them.
    part->start_lsn = 0;
    part->length = 0;
  }
}

// A failed mirror is tolerated only next to a good main entry. For example, EIO becomes 0 when
// main is good and the mirror is not, but stays EIO when main is not good either.
int forgive_mirror(const EntryResult& main, const EntryResult& mirror, int result) {
  if (result != 0 && main.good && !mirror.good) {
    KVX_LOG(kErr, kModJexc, "Metadata Main FE ok,Mirror FE error.\n");
    return 0;
  }
  return result;
}

}  // namespace kvxudfsr::partition

using namespace kvxudfsr::partition;

namespace {

// The end of both set-ups (steps 5 and 6): the loss of both entries refuses
// the volume; `rollback` records it without changing the access mode.
int conclude(kvxudfsr_mount* mp, const EntryResult& main, const EntryResult& mirror, bool rollback) {
  // Only the mirror's error enters the result. A lost main entry with a readable mirror therefore
  // gives 0, and main's failure counts only through the length test below.
  int result = forgive_mirror(main, mirror, mirror.err);
  const uint64_t main_len = mp->partition[KVXUDFSR_PART_METADATA].length;
  const uint64_t mirror_len = mp->partition[KVXUDFSR_PART_METADATA_MIRROR].length;
  if (main_len == 0 && mirror_len == 0) {
    KVX_LOG(kErr, kModFs, "Failed to read main and mirror metadata.\n");
    if (rollback) {
      kvxudfsr_set_mntinfo_wrprot_reason(mp, KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION, 1, nullptr);
      mp->mount_info.MountStatus = KVXFS_MOUNT_STATUS_CORRUPTED_MEDIA;
    } else {
      KVX_LOG(kWarn, kModFs, "Set RawMount.\n");
      kvxudfsr_mark_volume_raw(mp, KVXFS_ACCESS_MODE_RAW, KVXFS_MOUNT_STATUS_CORRUPTED_MEDIA,
                               reasons_now(mp) | KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION);
    }
    return EINVAL;
  }
  // Differing sizes are logged and do not change the result.
  if (main_len != 0 && mirror_len != 0 && main_len != mirror_len)
    KVX_LOG(kWarn, kModFs, "Metadata file size is not identical.Main=%lld Mirror=%lld\n",
            static_cast<long long>(main_len), static_cast<long long>(mirror_len));
  return result;
}

}  // namespace

// Returns 0 for a writable set-up, EROFS when the partitions are usable but one of the entries
// asks for read-only, and another error otherwise. A non-zero `use_cache` takes the metadata
// blocks from the cache file; `cache_created` has blocks read from the disc copied into it.
extern "C" int kvxudfsr_init_partitions(struct kvxudfsr_mount* mp, struct vfs_context* ctx, int use_cache,
                                        int cache_created) {
  KVX_ENTER();
  int err = set_up_physical(mp);
  if (err != 0) {
    KVX_LEAVE();
    return err;
  }
  const bool disc_loaded = mp->current_slot != KVXUDFSR_SLOT_LAST_WRITTEN;
  if (mp->rewritable_media && disc_loaded) kvxudfsr_read_usb(mp, ctx);
  const part_map_metadata& map = mp->vds.pmap.type2_metadata;
  set_up_metadata_entries(mp, map.file_loc, map.mirror_file_loc);

  const EntryResult main =
      read_metadata_entry(mp, ctx, KVXUDFSR_PART_METADATA, use_cache != 0, cache_created != 0, INVALID_LSN);
  // The mirror is read even when main is good, because its read-only mark and its length count as
  // well.
  const EntryResult mirror =
      read_metadata_entry(mp, ctx, KVXUDFSR_PART_METADATA_MIRROR, use_cache != 0, cache_created != 0, INVALID_LSN);
  int result = conclude(mp, main, mirror, false);
  // EINVAL can also be the mirror's own error, so the lengths are checked again to recognise the
  // case where both entries are lost.
  if (result == EINVAL && mp->partition[KVXUDFSR_PART_METADATA].length == 0 &&
      mp->partition[KVXUDFSR_PART_METADATA_MIRROR].length == 0) {
    KVX_LEAVE();
    return EINVAL;
  }
  // On this path a remaining mirror error is cleared, so only the read-only marks can still change
  // the result.
  if (mp->rewritable_media && disc_loaded) {
    kvxudfsr_read_metadata_bmp(mp, ctx);
    result = 0;
  }
  // A real error takes precedence over EROFS.
  if (result == 0 && (main.read_only || mirror.read_only)) result = EROFS;
  KVX_LEAVE();
  return result;
}

// Sets up the partitions as they were at the remembered rollback point. The point holds one
// metadata entry location without saying which of the two it is: a non-zero `guess` takes it as
// the main entry, 0 as the mirror. Each call resets the lists and both locations, so a second call
// with the other guess starts afresh.
extern "C" int kvxudfsr_init_partitions_rollback(struct kvxudfsr_mount* mp, struct vfs_context* ctx, int guess) {
  KVX_ENTER();
  // Copied before the disc change, so that all later steps work from one set of values.
  const wqd_rollback_point point = {mp->rollback_slot, mp->rollback_mfe_lsn, mp->rollback_fsd_lsn};
  if (point.slot != mp->current_slot) {
    const int err = kvxudfsr_disc_change(mp, point.slot, 0, ctx, 1);
    if (err != 0) {
      KVX_LOG(kErr, kModFs, "disc change fail %d \n", err);
      KVX_LEAVE();
      return err;
    }
  }
  int err = set_up_physical(mp);
  // Both remembered sectors must lie at or after the partition's start, or they could not be
  // turned into blocks inside it.
  if (err == 0 && point.metadata_fe_lsn < mp->first_physical_lsn) {
    KVX_LOG(kErr, kModJexc, "rollback Metadata FE NG, 0x%x < 0x%x \n", point.metadata_fe_lsn, mp->first_physical_lsn);
    err = EINVAL;
  }
  if (err == 0 && point.fsd_lsn < mp->first_physical_lsn) {
    KVX_LOG(kErr, kModJexc, "rollback FSD_LSN NG, 0x%x < 0x%x \n", point.fsd_lsn, mp->first_physical_lsn);
    err = EINVAL;
  }
  if (err != 0) {
    KVX_LEAVE();
    return err;
  }
  // Locations relative to the physical partition's start.
  const uint32_t s = mp->vds.pd.start_loc;
  const uint32_t at = point.metadata_fe_lsn >= s ? point.metadata_fe_lsn - s : INVALID_LBN;
  uint32_t file_loc, mirror_loc;
  // The two entries are taken to lie 16 blocks apart, main first. With s = 1000 and a remembered
  // sector of 1016, `at` is 16: a guess gives main 16 and mirror 32, no guess gives mirror 16 and
  // main 0. If `at` is below 16 without a guess, main has no valid place and becomes INVALID_LBN.
  if (guess) {
    file_loc = at;
    mirror_loc = at == INVALID_LBN ? INVALID_LBN : at + 16;
  } else {
    mirror_loc = at;
    file_loc = at == INVALID_LBN || at < 16 ? INVALID_LBN : at - 16;
  }
  // A reference, so the mount's own partition map takes on the rollback locations.
  part_map_metadata& map = mp->vds.pmap.type2_metadata;
  map.file_loc = file_loc;
  map.mirror_file_loc = mirror_loc;
  set_up_metadata_entries(mp, file_loc, mirror_loc);

  // The first entry read is the one the rollback point names.
  const int named = guess ? KVXUDFSR_PART_METADATA : KVXUDFSR_PART_METADATA_MIRROR;
  EntryResult r[2];
  // Only the entry that the point names is used to place the file set; the other gets INVALID_LSN
  // and leaves the descriptor untouched.
  r[KVXUDFSR_PART_METADATA] = read_metadata_entry(mp, ctx, KVXUDFSR_PART_METADATA, false, false,
                                                  named == KVXUDFSR_PART_METADATA ? point.fsd_lsn : INVALID_LSN);
  if (guess && r[KVXUDFSR_PART_METADATA].file_type == UDF_FILE_TYPE_METADATA_MIRROR) {
    // The point names the mirror: the mount tries again with guess 0.
    KVX_LEAVE();
    return EINVAL;
  }
  r[KVXUDFSR_PART_METADATA_MIRROR] = read_metadata_entry(mp, ctx, KVXUDFSR_PART_METADATA_MIRROR, false, false,
                                                         named == KVXUDFSR_PART_METADATA_MIRROR ? point.fsd_lsn
                                                                                                : INVALID_LSN);
  {
    // The writers put the named entry's versions back when they close the volume.
    const uint8_t type = mp->partition[named].efe.icbtag.file_type;
    const bool metadata_type = type == UDF_FILE_TYPE_METADATA || type == UDF_FILE_TYPE_METADATA_MIRROR;
    // Requires a good entry, so the bytes saved come from one that was fully read. They are the
    // same two suffix bytes that are compared below as format and repair version.
    if (r[named].good && (kvxudfsr_ext_flags_of(mp) & KVXUDFSR_EXT_EXEC_RB) && metadata_type) {
      mp->rollback_imp_suffix[0] = mp->partition[named].efe.imp_id.id_suffix[2];
      mp->rollback_imp_suffix[1] = mp->partition[named].efe.imp_id.id_suffix[3];
    }
  }
  int result = conclude(mp, r[0], r[1], true);
  // As in the normal set-up, the lengths separate the loss of both entries from a mirror error
  // that happens to be EINVAL.
  if (result == EINVAL && mp->partition[KVXUDFSR_PART_METADATA].length == 0 &&
      mp->partition[KVXUDFSR_PART_METADATA_MIRROR].length == 0) {
    KVX_LEAVE();
    return EINVAL;
  }
  if ((kvxudfsr_ext_flags_of(mp) & (KVXUDFSR_EXT_NOZORM | KVXUDFSR_EXT_NOEDIT)) == 0) {
    KVXFS_MOUNT_INFORMATION stored{};
    // Reasons stored for the volume are carried over only if they can be read; the rollback
    // reasons are set in either case.
    if (kvxudfsr_kvxfsctrl_get_volume_mount_information(mp, &stored, ctx) == 0)
      kvxudfsr_set_mntinfo_wrprot_reason(mp, stored.WriteProtectReasonFlags, 1, ctx);
    kvxudfsr_set_mntinfo_wrprot_reason(
        mp, KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION | KVXFS_WRITE_PROTECT_ROLLBACKED_VOLUME, 1, ctx);
    const struct kvxudfsr_partition& main = mp->partition[KVXUDFSR_PART_METADATA];
    if (r[KVXUDFSR_PART_METADATA].good) {
      const uint8_t format_version = main.efe.imp_id.id_suffix[2];
      const uint8_t repair_version = main.efe.imp_id.id_suffix[3];
      const bool open = mp->lvid.integrity_type == UDF_LVID_INTEGRITY_OPEN;
      // A newer format version always marks the volume unsupported, while a newer repair version
      // does so only if the volume was left open. With an equal format version and a higher repair
      // version, a closed volume is not marked.
      if (format_version > KVXUDFSR_FORMAT_VERSION || (open && repair_version > KVXUDFSR_REPAIR_VERSION))
        mp->mount_info.MountStatus |= KVXFS_MOUNT_STATUS_UNSUPPORTED_VOLUME;
    }
  }
  if (result == 0 && (r[0].read_only || r[1].read_only)) result = EROFS;
  KVX_LEAVE();
  return result;
}
