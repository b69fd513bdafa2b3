// Anchors and volume descriptor sequences of write-once media: read from the
// disc or the FS-management cache file, a damaged copy rebuilt from its good
// twin, raw when both are bad.
#include <algorithm>
#include <cerrno>

#include "kvxudfsr/byteorder.h"
#include "kvxudfsr/descriptors.h"
#include "kvxudfsr/devsupio.h"
#include "kvxudfsr/volume.h"
#include "readers_internal.h"
#include "soundness.h"
#include "wqd_ioctl.h"

using namespace kvxudfsr;
using namespace kvxudfsr::readers;

// Finds a sound anchor among the two copies, then validates the main and reserve descriptor
// sequences it points to, repairing one bad copy from the other. kvxudfsr_read_avdp must run
// first, because it fills mp->avdp, from which kvxudfsr_read_vds takes both sequence locations.
// Input comes from the disc or the cache file, and disc reads also refill the cache while
// *cache_valid is set. Repairs drop that cache, clear *cache_valid and go through write_unit. When
// both copies are bad the volume is marked raw.
extern "C" uint32_t g_kvxudfsr_max_write_meta_retry;

namespace {

// Byte offsets in the cache file. The reserve slot lies 0x8000 bytes after the main one, which is
// 16 sectors of 2048 bytes, so a cached main cluster of 64 KiB also covers the reserve slot.
constexpr uint64_t kCacheAvdp1 = 0x10000, kCacheAvdp2 = 0x20000, kCacheMain = 0x30000, kCacheReserve = 0x38000;

struct AnchorCopy {
  // Stays 0 only when a copy passes each check in kvxudfsr_read_avdp; a failed check sets it and
  // moves on to the next copy.
  int status = 0;  // 0 good, ENOENT unreadable, EINVAL invalid
  anchor_vdp a{};
};

// Compares the extents only: each copy is built for its own sector, so whole anchors may differ
// while describing the same sequences.
bool same_extents(const anchor_vdp& x, const anchor_vdp& y) {
  return x.main_vds_ex.len == y.main_vds_ex.len && x.main_vds_ex.loc == y.main_vds_ex.loc &&
         x.reserve_vds_ex.len == y.reserve_vds_ex.len && x.reserve_vds_ex.loc == y.reserve_vds_ex.loc;
}

// Writes `unit` at `lsn` under the disc mutex with the descriptor writers'
// retries; 0 or the last error. The repair goes to the disc that was read
// (no slot change), never to another one.
int write_unit(kvxudfsr_mount* mp, uint32_t lsn, const std::vector<uint8_t>& unit, struct vfs_context* ctx,
               const char* write_msg) {
  // Held across all attempts, so the disc cannot be changed between a failed try and its repeat.
  SlotLock slot(mp, KVXUDFSR_SLOT_KEEP, 0, ctx, 1);
  if (slot.error() != 0) return slot.error();
  int err = 0;
  const uint32_t ss = mp->logical_sector_size;
  // The setting counts retries, not tries: 0 still writes once, 3 gives up to four attempts.
  const uint32_t attempts = g_kvxudfsr_max_write_meta_retry + 1;
  for (uint32_t attempt = 0; attempt < attempts; ++attempt) {
    if (mp->medium_type == kMediumType242) {
      // Done anew in each attempt, since every retry starts from the top of the loop. The count is
      // in sectors: a 262144-byte unit with 2048-byte sectors reserves 128.
      err = reserve_range(mp, lsn, static_cast<uint32_t>(unit.size() / ss), ctx);
      if (err != 0) {
        KVX_LOG(kErr, kModFs, "reserve write failed. status=%d\n", err);
        kvxudfsr_sync_drive_cache(mp, ctx);
        continue;
      }
    }
    err = write_disc(mp, lsn, unit.data(), static_cast<uint32_t>(unit.size()));
    drive_ioctl(mp, WQDIOSCSICACHECLEAR, nullptr, ctx);
    if (err != 0) {
      // write_msg is used as the format string, so callers must pass one that takes exactly one
      // int.
      KVX_LOG(kErr, kModFs, write_msg, err);
      continue;
    }
    // An attempt counts as done only once the drive cache is synced; a failed sync repeats the
    // whole write.
    err = kvxudfsr_sync_drive_cache(mp, ctx);
    if (err == 0) break;
    KVX_LOG(kErr, kModFs, "Failed to sync drive cache with status %d. \n", err);
  }
  return err;
}

// Rebuilds anchor `which` (0 first, 1 last) from `good`.
int rebuild_anchor(kvxudfsr_mount* mp, int which, const anchor_vdp& good, int use_cache, int* cache_valid,
                   struct vfs_context* ctx) {
  // A bad copy in the cache file is not repaired there: the error goes back to the caller and the
  // disc is left untouched.
  if (use_cache) return EINVAL;
  // Dropped before the checks below, so the cache goes even when the repair is then skipped.
  // Clearing *cache_valid also keeps a later sequence read that is given the same flag from
  // writing to the cache.
  drop_fsmanage_cache(mp, ctx);
  if (cache_valid != nullptr) *cache_valid = 0;
  const uint32_t n = mp->num_logical_sectors;
  const anchor_vdp a = anchor_image(good, which == 0 ? 256 : n - 1);
  // Nothing is written for such a view, and 0 lets the mount go on with the good twin already in
  // mp->avdp.
  if (rollback_view(mp, false)) return 0;
  if (!repair_allowed(mp)) {
    KVX_LOG(kWarn, kModFs, "skip rebuild of AVDP%d on a write-protected medium\n", which + 1);
    return 0;
  }
  const bool big = mp->medium_type == kMediumType242;
  // A whole unit is written, zero-filled around the anchor: with 64 KiB clusters, 256 KiB on this
  // medium type and 64 KiB on others.
  const uint32_t size = big ? 4 * kCluster : kCluster;
  const uint32_t ss = mp->logical_sector_size;
  std::vector<uint8_t> unit(size, 0);
  uint32_t lsn;
  if (which == 0) {
    std::memcpy(unit.data(), &a, sizeof a);
    lsn = 256;
  } else {
    // The last anchor must end up in sector n - 1, so it fills the final sector of a unit that
    // ends with the medium. With 128 sectors per unit, the write starts at n - 128 and the anchor
    // lands at n - 128 + 127.
    std::memcpy(unit.data() + size - ss, &a, sizeof a);
    lsn = n - size / ss;
  }
  const int err = write_unit(mp, lsn, unit, ctx, "Failed to write failed. status=%d\n");
  // The copy in memory comes from the good twin, so the mount can go on; but
  // the disc keeps its damage, so it goes on read-only rather than as if the
  // repair had been made.
  if (err != 0) {
    KVX_LOG(kErr, kModFs, "Rebuild AVDP%d not written. status=%d\n", which + 1, err);
    mark_read_only(mp, KVXFS_MOUNT_STATUS_CORRUPTED_MEDIA, KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION);
    return EROFS;
  }
  return 0;
}

}  // namespace

extern "C" {

// Checks both copies before deciding anything, so one bad copy never ends the search. Lock and
// cache-write errors return at once, without a raw mark.
__attribute__((visibility("default"))) int kvxudfsr_read_avdp(kvxudfsr_mount* mp, struct vfs_context* ctx,
                                                              int mounting, int use_cache, int* cache_valid) {
  READER_TRACE();
  const uint32_t ss = mp->logical_sector_size;
  AnchorCopy copy[2];
  for (int i = 0; i < 2; ++i) {
    const uint32_t lsn = i == 0 ? 256 : mp->num_logical_sectors - 1;
    std::vector<uint8_t> sector;
    int err;
    if (use_cache) {
      sector.assign(ss, 0);
      err = cache_read(mp, i == 0 ? kCacheAvdp1 : kCacheAvdp2, sector.data(), ss);
    } else {
      SlotLock slot(mp, KVXUDFSR_SLOT_KEEP, 0, ctx, mounting);
      if (slot.error() != 0) return slot.error();
      err = read_disc(mp, lsn, ss, sector);
      // The disc lock covers the read alone; the cache write below runs without it.
      slot.unlock();
      // The sector is cached as read, before its checks. If a copy proves bad, the rebuild drops
      // the cache again.
      if (err == 0 && cache_valid != nullptr && *cache_valid) {
        const int werr = cache_write(mp, i == 0 ? kCacheAvdp1 : kCacheAvdp2, sector.data(), ss);
        if (werr != 0) return werr;
      }
    }
    if (err != 0) {
      KVX_LOG(kErr, kModFs, "AVDP_%d can't be read.(%d)\n", i + 1, err);
      copy[i].status = ENOENT;
      continue;
    }
    if (!tag_ok(sector.data(), UDF_TAG_ID_AVDP)) {
      KVX_LOG(kErr, kModFs, "AVDP_%d TagID is invalid\n", i + 1);
      copy[i].status = EINVAL;
      continue;
    }
    if (!tag_crc_ok(sector.data(), ss)) {
      KVX_LOG(kErr, kModFs, "AVDP_%d CRC is invalid\n", i + 1);
      copy[i].status = EINVAL;
      continue;
    }
    std::memcpy(&copy[i].a, sector.data(), sizeof copy[i].a);
    // The tag and CRC checks above work on the bytes as stored; the extent check below needs host
    // byte order, so the swap sits between them.
    kvxudfsr_swap_le2host_anchor_vdp(&copy[i].a);
    // A good tag over extents no writer of this system lays out is damage
    // too: taken, it would be copied over its twin and the sequences rebuilt
    // wherever it points.
    if (!anchor_sound(mp, copy[i].a, i + 1)) {
      copy[i].status = EINVAL;
      continue;
    }
    KVX_LOG(kInfo, kModFs, "Find enable AVDP%d. status(%d)\n", i + 1, 0);
  }

  const bool good1 = copy[0].status == 0, good2 = copy[1].status == 0;
  if (good1 && good2 && same_extents(copy[0].a, copy[1].a)) {
    mp->avdp = copy[0].a;
    return 0;
  }
  // Also reached when both copies are good but their extents differ: the first then wins and the
  // second is overwritten.
  if (good1) {
    KVX_LOG(kWarn, kModFs, "Rebuild AVDP2\n");
    mp->avdp = copy[0].a;
    return rebuild_anchor(mp, 1, copy[0].a, use_cache, cache_valid, ctx);
  }
  if (good2) {
    KVX_LOG(kWarn, kModFs, "Rebuild AVDP1\n");
    mp->avdp = copy[1].a;
    return rebuild_anchor(mp, 0, copy[1].a, use_cache, cache_valid, ctx);
  }
  // Only two unreadable copies count as corrupted media. One unreadable and one invalid copy give
  // an unknown volume, and the returned code is still that of the first copy.
  if (copy[0].status == ENOENT && copy[1].status == ENOENT) {
    KVX_LOG(kErr, kModFs, "cannot read All AVDP . \n");
    mark_raw(mp, KVXFS_MOUNT_STATUS_CORRUPTED_MEDIA, KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION);
  } else {
    KVX_LOG(kErr, kModFs, "All AVDP is invalid. \n");
    mark_raw(mp, KVXFS_MOUNT_STATUS_UNKNOWN_VOLUME, KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION);
  }
  return copy[0].status;
}

// Returns 0 when both sequences will do or the bad one was rewritten or deliberately left alone.
// Needs mp->avdp to be filled.
__attribute__((visibility("default"))) int kvxudfsr_read_vds(kvxudfsr_mount* mp, struct vfs_context* ctx,
                                                             int invalidate, int mounting, int use_cache,
                                                             int* cache_valid) {
  READER_TRACE();
  const anchor_vdp& av = mp->avdp;
  warn_short_sequences(av);
  std::vector<uint8_t> buf[2];
  // Comes before both reads, so that they do not get blocks buffered earlier.
  if (invalidate) buf_invalidateblks(mp->devvp, 0, 0, 0);
  bool broken[2] = {false, false};
  bool checksum_broken[2] = {false, false};
  bool complete = false;
  for (int pass = 0; pass < 2; ++pass) {
    const uint32_t loc = pass == 0 ? av.main_vds_ex.loc : av.reserve_vds_ex.loc;
    int err;
    if (use_cache) {
      buf[pass].assign(kCluster, 0);
      err = pass == 0 ? cache_read(mp, kCacheMain, buf[pass].data(), kCluster)
                      : cache_read(mp, kCacheReserve, buf[pass].data(), kCluster / 2);
    } else {
      SlotLock slot(mp, KVXUDFSR_SLOT_KEEP, 0, ctx, mounting);
      if (slot.error() != 0) return slot.error();
      err = read_disc(mp, loc, kCluster, buf[pass]);
      slot.unlock();
      if (err == 0 && cache_valid != nullptr && *cache_valid) {
        int werr = 0;
        // On other media the reserve sequence sits 16 sectors after the main one, inside the
        // cluster cached in the first pass. On this type it is 128 sectors away and needs its own
        // write, which must follow the main one because the two areas overlap.
        if (pass == 0)
          werr = cache_write(mp, kCacheMain, buf[pass].data(), kCluster);
        else if (mp->medium_type == kMediumType242)
          werr = cache_write(mp, kCacheReserve, buf[pass].data(), kCluster / 2);
        if (werr != 0) return werr;
      }
    }
    if (err != 0) {
      KVX_LOG(kErr, kModFs, "%s is not read. %s offset=%d\n", pass == 0 ? "MVDS" : "RVDS", pass == 0 ? "MVDS" : "RVDS",
              static_cast<int>(loc));
      broken[pass] = true;
      continue;
    }
    if (pass == 1 && complete) continue;  // read only to prove it can be read
    const SequenceResult r =
        parse_sequence(mp, buf[pass].data(), av, pass, kCluster, SequenceKind::kWriteOnce);
    // An error here ends the mount attempt, whereas a broken sequence is only noted, as its twin
    // may still serve.
    if (r.err != 0) return r.err;
    if (r.broken) {
      broken[pass] = true;
      checksum_broken[pass] = true;
    }
    complete = r.complete;
  }

  if (!broken[0] && !broken[1]) return 0;
  if (broken[0] && broken[1]) {
    // The reserve sequence decides the status: read but found broken means unsupported, unreadable
    // means corrupted media, whatever was wrong with the main one.
    if (checksum_broken[1]) {
      KVX_LOG(kErr, kModFs, "MVDS & RVDS checksum invalid, RAW mount.\n");
      mark_raw(mp, KVXFS_MOUNT_STATUS_UNSUPPORTED_VOLUME, KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION);
    } else {
      KVX_LOG(kErr, kModFs, "MVDS & RVDS invalid, RAW mount.\n");
      mark_raw(mp, KVXFS_MOUNT_STATUS_CORRUPTED_MEDIA, KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION);
    }
    return EINVAL;
  }
  const int bad = broken[0] ? 0 : 1;
  KVX_LOG(kWarn, kModFs, bad == 0 ? "Rebuild MVDS\n" : "Rebuild RVDS\n");
  if (use_cache) return EINVAL;
  drop_fsmanage_cache(mp, ctx);
  if (cache_valid != nullptr) *cache_valid = 0;
  if (rollback_view(mp, false)) return 0;
  if (!repair_allowed(mp)) {
    KVX_LOG(kWarn, kModFs, "skip rebuild of the sequence on a write-protected medium\n");
    return 0;
  }
  // The good twin serves the mount; a unit that would land on other
  // structures is not written, and the disc keeps its damage.
  if (!sequence_unit_sound(mp, av)) {
    mark_read_only(mp, KVXFS_MOUNT_STATUS_CORRUPTED_MEDIA, KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION);
    return EROFS;
  }
  const uint32_t ss = mp->logical_sector_size;
  const bool big = mp->medium_type == kMediumType242;
  // One write covers both sequences. With 2048-byte sectors and 64 KiB clusters the unit is 512
  // KiB with the reserve at byte 262144 on this type, otherwise 64 KiB with the reserve at 32768.
  const uint32_t unit_size = big ? 8 * kCluster : kCluster;
  const uint32_t reserve_sector = big ? 128 : 16;
  const std::vector<uint8_t>& good = buf[1 - bad];
  std::vector<uint8_t> unit(unit_size, 0);
  // The good sequence in its own place, the copy over the broken one.
  const uint32_t good_at = (1 - bad) == 0 ? 0 : reserve_sector * ss;
  const uint32_t bad_at = bad == 0 ? 0 : reserve_sector * ss;
  const uint32_t seq_bytes = std::min<uint32_t>(16 * ss, kCluster);
  std::memcpy(unit.data() + good_at, good.data(), seq_bytes);
  // Keeps the copy inside the unit: a reserve sequence at 32768 in a 65536-byte unit gets at most
  // 32768 bytes. The further limit of kCluster below is the size of the source buffer.
  const uint32_t bad_len = std::min<uint32_t>(bad == 0 ? av.main_vds_ex.len : av.reserve_vds_ex.len,
                                              unit_size - bad_at);
  std::memcpy(unit.data() + bad_at, good.data(), std::min<uint32_t>(bad_len, kCluster));
  // The copied descriptors still carry the tags of the good sequence's place, so they are retagged
  // for the location they are written to.
  retag_sequence(mp, unit.data() + bad_at, bad == 0 ? av.main_vds_ex.loc : av.reserve_vds_ex.loc);
  // The unit starts at the main sequence even when only the reserve is bad, because its offsets
  // are counted from there.
  const int err = write_unit(mp, av.main_vds_ex.loc, unit, ctx, "Failed to write with status %d. \n");
  return err;
}

}  // extern "C"
