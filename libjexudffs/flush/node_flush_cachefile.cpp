// A full flush staged in the FS-management cache file: the new metadata
// image lies there from 1 MiB on in block order and is copied to the disc in
// 64 KiB units, synced and verified once per 32 MiB group.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "disc_access.h"
#include "drive_calls.h"
#include "internal.h"
#include "kvxudfsr/devsupio.h"
#include "kvxudfsr/flush.h"
#include "kvxudfsr/metacache.h"
#include "kvxudfsr/mount.h"
#include "log.h"

using namespace kvxudfsr;

namespace {

constexpr uint32_t kUnit = 64 * 1024;
constexpr uint32_t kGroupUnits = 512;
// Counted in sectors, not bytes. With 2048-byte sectors a full group is 512 * 32 = 16384 sectors,
// exactly one piece; smaller sectors take several verify calls per group.
constexpr uint32_t kVerifyPiece = 0x4000;
constexpr uint32_t kMediumType229 = 229;

// On these media the drive's write position is compared with the expected one and the range is
// reserved before each group. On others the group is written at the computed address without
// either step.
bool checks_nwa(const kvxudfsr_mount* mp) {
  return mp->medium_type == kMediumType241 || mp->medium_type == kMediumType242 || mp->medium_type == kMediumType229;
}

int remaining_sectors(kvxudfsr_mount* mp, vfs_context* ctx, uint32_t* nwa, uint32_t* remaining) {
  if (mp->rewritable_media) return kvxudfsr_read_track_information_re(mp, 1, nwa, remaining, nullptr, ctx);
  return kvxudfsr_read_track_information(mp, 1, nwa, remaining, nullptr, ctx, 0);
}

}  // namespace

// Returns 0 only when every unit has been written, synced and verified. *retry_possible is not
// cleared on entry and some error returns leave it alone, so the caller sets it to 0 first, as
// both flush functions do.
extern "C" int kvxudfsr_cache_full_flush_from_cachefile(struct kvxudfsr_mount* mp, struct vfs_context* ctx,
                                                        const struct kvxudfsr_metadata_reserve* extent,
                                                        int32_t* retry_possible, uint32_t* blocks, void*) {
  KVX_ENTER();
  int32_t retry_local = 0;
  uint32_t blocks_local = 0;
  int32_t* retry = retry_possible ? retry_possible : &retry_local;
  uint32_t* written_blocks = blocks ? blocks : &blocks_local;
  *written_blocks = 0;
  if (!mp || !extent || !driver_present()) return EINVAL;
  const uint32_t ss = mp->logical_sector_size;
  const uint32_t bs = mp->logical_block_size;
  const uint32_t unit_sectors = kUnit / ss;
  const uint64_t size = mp->partition[KVXUDFSR_PART_METADATA].length;
  // Rounded up to whole units: a length of 100000 bytes gives 2 units. A length of 0 gives none,
  // and the function then returns 0 without writing.
  const uint32_t units = static_cast<uint32_t>((size + kUnit - 1) / kUnit);
  uint32_t nwa = 0, remaining = 0;
  int err = remaining_sectors(mp, ctx, &nwa, &remaining);
  if (err) {
    KVX_LOG(kErr, kModFs, "read_track_information fail %d \n", err);
    *retry = 1;
    return err;
  }
  const uint64_t needed = uint64_t{units} * (kUnit / bs);
  if (remaining < needed) {
    KVX_LOG(kErr, kModFs, "total_write_sector=0x%08X > remain_sector_size=0x%08X", static_cast<uint32_t>(needed),
            remaining);
    *retry = 0;
    return ENOSPC;
  }
  std::vector<uint8_t> unit;
  // The allocation failure is turned into ENOMEM here, so that no exception leaves a function with
  // C linkage.
  try {
    unit.resize(kUnit);
  } catch (...) {
    KVX_LOG(kErr, kModFs, "Failed to allocate memory for write buffer.\n");
    *retry = 1;
    return ENOMEM;
  }
  const uint32_t fsd_lsn = kvxudfsr_lbn2lsn(mp, KVXUDFSR_PART_METADATA, mp->vds.lvd._lvd_use.fsd_loc.loc.lb_num,
                                            nullptr);
  // The image starts where the file set descriptor lies, or at the extent's own start if that
  // address does not resolve, rounded down to a unit boundary. With 32 sectors per unit, sector
  // 1000 becomes 992.
  const uint32_t first = (fsd_lsn == INVALID_LSN ? extent->nwa : fsd_lsn) / unit_sectors * unit_sectors;
  uint32_t done_units = 0;
  while (done_units < units) {
    // The last group may be short: 1300 units go out as 512, 512 and 276.
    const uint32_t group = std::min(kGroupUnits, units - done_units);
    const uint32_t group_lsn = first + done_units * unit_sectors;
    const uint32_t group_sectors = group * unit_sectors;
    {
      SlotLock slot(mp, KVXUDFSR_SLOT_LAST_WRITTEN, 0, ctx, 0);
      if (slot.error()) {
        KVX_LOG(kErr, kModFs, "Failed to load last written slot with status %d. \n", slot.error());
        return slot.error();
      }
      if (checks_nwa(mp)) {
        uint32_t now = 0;
        err = kvxudfsr_read_track_information(mp, 1, &now, nullptr, nullptr, ctx, 0);
        if (err) {
          KVX_LOG(kErr, kModFs, "read_track_information fail %d \n", err);
          *retry = 1;
          return err;
        }
        // The drive must stand exactly where the finished groups end. With 32 sectors per unit
        // that is 16384 sectors past the extent's start after one group. The writes below use
        // computed addresses, so a mismatch must stop the group before anything is reserved or
        // written.
        if (now != extent->nwa + done_units * unit_sectors) {
          KVX_LOG(kErr, kModFs, "NWA(%x) is invalid. Expected is %x.\n", now, extent->nwa + done_units * unit_sectors);
          *retry = 1;
          return EFAULT;
        }
        err = reserve_range(mp, now, group_sectors, ctx);
        if (err) {
          KVX_LOG(kErr, kModFs, "reserve write failed. status=%d\n", err);
          *retry = 1;
          kvxudfsr_sync_drive_cache(mp, ctx);
          return err;
        }
      }
      for (uint32_t i = 0; i < group; ++i) {
        const uint32_t lsn = group_lsn + i * unit_sectors;
        // From here the buffer has to be given back on every path: buf_brelse when the cache read
        // fails, otherwise buf_bwrite, after which it must not be touched.
        buf_t bp = buf_getblk(mp->devvp, lsn, static_cast<int>(kUnit), 0, 0, kBufWrite);
        if (!bp) {
          KVX_LOG(kWarn, kModFs, "Failed to buf_getblk.\n");
          *retry = 1;
          return EIO;
        }
        uint64_t got = 0;
        int cache_err = 0;
        // The offset counts from the start of the image, not of the group: with 512 units done and
        // i = 2, the read begins 514 * 65536 = 33685504 bytes past the metadata offset.
        const uint64_t at = KVXUDFSR_FSCACHE_METADATA_OFFSET + uint64_t{done_units + i} * kUnit;
        // Cleared for each unit, so that if the read fills only part of it, the rest reaches the
        // disc as zeros and not as bytes of the previous unit.
        std::fill(unit.begin(), unit.end(), 0);
        err = kvxudfsr_metacache_file_read(mp, mp->fsmanage_cache_handle, at, kUnit, unit.data(), &got, &cache_err);
        if (err || cache_err) {
          KVX_LOG(kErr, kModFs, "FsCacheFile read failed. err = %d cache_err = %d\n", err, cache_err);
          buf_brelse(bp);
          *retry = 1;
          return err ? err : EIO;
        }
        std::memcpy(buf_bytes(bp), unit.data(), kUnit);
        err = buf_bwrite(bp);
        // Issued after a failed write too. Its result is dropped, so err still holds the outcome
        // of the write when it is tested below.
        drive_ioctl(mp, kWqdioScsiCacheClear, nullptr, ctx);
        // The refused unit counts as used: the next attempt starts past it.
        *written_blocks += kUnit / bs;
        if (err) {
          KVX_LOG(kErr, kModFs, "Failed to buf_bwrite.\n");
          kvxudfsr_sync_drive_cache(mp, ctx);
          *retry = 1;
          return err;
        }
      }
      err = kvxudfsr_sync_drive_cache(mp, ctx);
      if (err) {
        KVX_LOG(kWarn, kModFs, "Failed to sync cache with status %d. \n", err);
        *retry = 1;
        return err;
      }
    }
    {
      SlotLock slot(mp, KVXUDFSR_SLOT_LAST_WRITTEN, 0, ctx, 0);
      if (slot.error()) {
        KVX_LOG(kErr, kModFs, "Failed to load last written slot with status %d. \n", slot.error());
        return slot.error();
      }
      for (uint32_t v = 0; v < group_sectors; v += kVerifyPiece) {
        // A failure here leaves the whole group counted in *written_blocks. In the second full
        // group, with 2048-byte blocks, the caller sees 1024 * 32 = 32768 blocks used.
        err = kvxudfsr_verify_range(mp->devvp, group_lsn + v, std::min(kVerifyPiece, group_sectors - v), ctx, mp);
        if (err) {
          KVX_LOG(kWarn, kModFs, "Failed to verify range with status %d. \n", err);
          *retry = 1;
          return err;
        }
      }
    }
    done_units += group;
  }
  KVX_LEAVE();
  return 0;
}
