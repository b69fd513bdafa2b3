// The 64 KiB anchor blocks of rewritable media: the main block (anchor at
// sector 0, main sequence from sector 16) at sector 256 and the reserve block
// (reserve sequence from sector 0, anchor at sector 31) at N-32. A broken
// main block is rebuilt from the reserve block.
#include <algorithm>
#include <cerrno>

#include "kvxudfsr/byteorder.h"
#include "kvxudfsr/descriptors.h"
#include "kvxudfsr/devsupio.h"
#include "kvxudfsr/volume.h"
#include "readers_internal.h"
#include "soundness.h"

using namespace kvxudfsr;
using namespace kvxudfsr::readers;

namespace {

constexpr uint64_t kCacheMainBlock = 0x10000, kCacheReserveBlock = 0x20000;
// Sequence bytes a block holds for its sequence (16 sectors).
constexpr uint32_t kSequenceBytes = 16 * 2048;

bool check_type(kvxudfsr_mount* mp) {
  if (kvxfs_medium_type_is_rewritable(mp->medium_type)) return true;
  mark_raw(mp, KVXFS_MOUNT_STATUS_UNKNOWN_VOLUME, KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION);
  return false;
}

bool all_zero(const uint8_t* p, size_t n) {
  return std::all_of(p, p + n, [](uint8_t c) { return c == 0; });
}

}  // namespace

namespace {

// The restore with its write's outcome: 0, or the error of the disc change
// or of the write (also EROFS when the medium may not be written).
int restore_block(kvxudfsr_mount* mp, const uint8_t* source, uint8_t* target, int to_reserve, int write,
                  struct vfs_context* ctx, const anchor_vdp* anchor, int mounting) {
  if (target == nullptr || source == nullptr || anchor == nullptr) {
    KVX_LOG(kErr, kModFs, "restore buffer is null.\n");
    return EINVAL;
  }
  const uint32_t ss = mp->logical_sector_size;
  const uint32_t n = mp->num_logical_sectors;
  std::memset(target, 0, kCluster);
  const anchor_vdp a = anchor_image(*anchor, to_reserve ? n - 1 : 256);
  const uint32_t len = std::min<uint32_t>(anchor->main_vds_ex.len, kSequenceBytes);
  uint32_t loc;
  if (to_reserve) {
    std::memcpy(target + 31 * ss, &a, sizeof a);
    std::memcpy(target, source + 16 * ss, len);
    retag_sequence(mp, target, loc = anchor->reserve_vds_ex.loc);
  } else {
    std::memcpy(target, &a, sizeof a);
    std::memcpy(target + 16 * ss, source, len);
    retag_sequence(mp, target + 16 * ss, loc = anchor->main_vds_ex.loc);
  }
  if (!write) return 0;
  if (!repair_allowed(mp)) {
    KVX_LOG(kWarn, kModFs, "skip restore of the anchor block on a write-protected medium\n");
    return EROFS;
  }
  const uint32_t lsn = to_reserve ? n - 32 : 256;
  // The block goes back to the disc it was read from.
  SlotLock slot(mp, KVXUDFSR_SLOT_KEEP, 0, ctx, mounting);
  if (slot.error() != 0) return slot.error();
  int err = write_disc(mp, lsn, target, kCluster);
  if (err == EIO) KVX_LOG(kErr, kModJexc, "%s\n", "wbp");
  if (err != 0) KVX_LOG(kErr, kModFs, "buf_bwrite is failed err=%d\n", err);
  const int serr = kvxudfsr_sync_drive_cache(mp, ctx);
  if (err == 0) err = serr;
  return err;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void kvxudfsr_restore_advp_vds_buffer(
    kvxudfsr_mount* mp, const uint8_t* source, uint8_t* target, int to_reserve, int write, struct vfs_context* ctx,
    const anchor_vdp* anchor, int mounting) {
  READER_TRACE();
  restore_block(mp, source, target, to_reserve, write, ctx, anchor, mounting);
}

extern "C" {

__attribute__((visibility("default"))) int kvxudfsr_check_vds_RE(kvxudfsr_mount* mp, const uint8_t* sequence,
                                                                 const anchor_vdp* anchor, int which,
                                                                 struct vfs_context* ctx, int* broken) {
  READER_TRACE();
  if (broken != nullptr) *broken = 0;
  if (!check_type(mp)) return EINVAL;
  warn_short_sequences(*anchor);
  // The walk stays inside the block: a sequence has 16 sectors here, and the
  // main sequence starts half-way into its 64 KiB block.
  const SequenceResult r = parse_sequence(mp, sequence, *anchor, which, kSequenceBytes, SequenceKind::kRewritable);
  if (r.broken && broken != nullptr) *broken = 1;
  return r.err;
}

__attribute__((visibility("default"))) void kvxudfsr_set_nwa_from_vds(kvxudfsr_mount* mp, struct vfs_context*) {
  READER_TRACE();
  const part_map_metadata& map = mp->vds.pmap.type2_metadata;
  const uint32_t m = map.file_loc, r = map.mirror_file_loc, b = map.bitmap_file_loc;
  const uint32_t s = mp->vds.pd.start_loc, p = mp->vds.pd.part_len;
  if (std::max(m, r) >= p) {
    KVX_LOG(kErr, kModFs, "Metadata location is out of range. main=0x%x mirror=0x%x\n", m, r);
    return;
  }
  const short_ad& bm = mp->vds.pd.contents_use.phd.unalloc_space_bitmap;
  const uint32_t ss = mp->logical_sector_size;
  const uint32_t bitmap_sectors = (EXTENT_LENGTH(bm.len) / ss + 31) / 32 * 32;
  uint32_t a = s + bm.pos + bitmap_sectors;
  if (a < s + m) a = s + m + 32;
  if (a < s + r) a = s + r + 32;
  if (b != 0 && b != 0xFFFFFFFFu && a < s + b) a = s + b + 32;
  mp->re_nwa = a;
  KVX_LOG(kInfo, kModFs, "set NWA:0x%x\n", a);
}

__attribute__((visibility("default"))) int kvxudfsr_read_avdp_RE(kvxudfsr_mount* mp, struct vfs_context* ctx,
                                                                 int mounting, int use_cache, int* cache_valid) {
  READER_TRACE();
  if (!check_type(mp)) return EINVAL;
  const uint32_t ss = mp->logical_sector_size;
  const uint32_t n = mp->num_logical_sectors;
  std::vector<uint8_t> block[2] = {std::vector<uint8_t>(kCluster, 0), std::vector<uint8_t>(kCluster, 0)};
  int status[2] = {-1, -1};
  anchor_vdp anchor[2] = {};
  for (int b = 0; b < 2; ++b) {
    int err;
    std::vector<uint8_t> data;
    if (use_cache) {
      data.assign(kCluster, 0);
      err = cache_read(mp, b == 0 ? kCacheMainBlock : kCacheReserveBlock, data.data(), kCluster);
    } else {
      SlotLock slot(mp, KVXUDFSR_SLOT_KEEP, 0, ctx, mounting);
      if (slot.error() != 0) return slot.error();
      err = read_disc(mp, b == 0 ? 256 : n - 32, kCluster, data);
      slot.unlock();
    }
    if (err != 0) {
      KVX_LOG(kErr, kModFs, "AVDP_%d can't be read.(%d)\n", b + 1, err);
      status[b] = EFAULT;
      continue;
    }
    block[b] = data;
    if (all_zero(block[b].data(), 32)) {
      KVX_LOG(kErr, kModFs, "AVDP_%d is filled with 0\n", b + 1);
      mark_raw(mp, KVXFS_MOUNT_STATUS_BLANK_MEDIA, KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION);
      return EINVAL;
    }
    const uint8_t* a = block[b].data() + (b == 0 ? 0 : 31 * ss);
    if (!tag_ok(a, UDF_TAG_ID_AVDP)) {
      KVX_LOG(kErr, kModFs, "AVDP_%d TagID is invalid\n", b + 1);
      status[b] = EINVAL;
      continue;
    }
    if (!tag_crc_ok(a, ss)) {
      KVX_LOG(kErr, kModFs, "AVDP_%d CRC is invalid\n", b + 1);
      status[b] = EINVAL;
      continue;
    }
    std::memcpy(&anchor[b], a, sizeof anchor[b]);
    kvxudfsr_swap_le2host_anchor_vdp(&anchor[b]);
    // Its extents go into the restored block and every later sequence
    // write: an anchor that points elsewhere than its blocks is damage.
    if (!anchor_sound(mp, anchor[b], b + 1)) {
      status[b] = EINVAL;
      continue;
    }
    // Both blocks at hand for the cache file.
    kvxudfsr_restore_advp_vds_buffer(mp, block[b].data(), block[1 - b].data(), b == 0, 0, ctx, &anchor[b],
                                     mounting);
    int broken = 0;
    const uint8_t* seq = block[b].data() + (b == 0 ? 16 * ss : 0);
    const int serr = kvxudfsr_check_vds_RE(mp, seq, &anchor[b], b, ctx, &broken);
    if (serr == 0) {
      status[b] = 0;
      mp->avdp = anchor[b];
      kvxudfsr_set_nwa_from_vds(mp, ctx);
      break;
    }
    if (!broken) return serr;
    status[b] = serr;
    if (b == 0) {
      // The reserve block may still be good: take the main block's raw mark back.
      mp->mount_info.WriteProtectReasonFlags &= ~KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION;
      mp->mount_info.MountStatus = 0;
      mp->mount_info.AccessMode = 0;
    }
  }
  if (status[0] != 0 && status[1] != 0) {
    if (mp->mount_info.AccessMode == KVXFS_ACCESS_MODE_RAW) return EINVAL;
    mark_raw(mp, status[0] == EFAULT && status[1] == EFAULT ? KVXFS_MOUNT_STATUS_CORRUPTED_MEDIA
                                                    : KVXFS_MOUNT_STATUS_UNKNOWN_VOLUME,
             KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION);
    return EINVAL;
  }
  if (!use_cache && cache_valid != nullptr && *cache_valid) {
    int err = cache_write(mp, kCacheMainBlock, block[0].data(), kCluster);
    if (err == 0) err = cache_write(mp, kCacheReserveBlock, block[1].data(), kCluster);
    if (err != 0) return err;
  }
  if (status[0] == 0) {
    mp->avdp = anchor[0];
    return 0;
  }
  mp->avdp = anchor[1];
  if (exec_view(mp)) {
    KVX_LOG(kInfo, kModFs, "skip restore MVDS/AVDP\n");
    return 0;
  }
  if (use_cache) return EINVAL;
  const int werr = restore_block(mp, block[1].data(), block[0].data(), 0, 1, ctx, &anchor[1], mounting);
  drop_fsmanage_cache(mp, ctx);
  if (cache_valid != nullptr) *cache_valid = 0;
  if (werr != 0 && werr != EROFS) {
    // The reserve block serves the mount; the main block stays damaged.
    mark_read_only(mp, KVXFS_MOUNT_STATUS_CORRUPTED_MEDIA, KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION);
    return EROFS;
  }
  return 0;
}

}  // extern "C"
