// The metadata bitmap's own file entry on rewritable media: written at the
// filesystem's next writable address after the bitmap, verified, and moved
// one unit on at each failed pass.
#include <cerrno>

#include "disc_access.h"
#include "flush_rw_steps.h"
#include "kvxudfsr/datapath.h"
#include "kvxudfsr/devsupio.h"
#include "kvxudfsr/efe.h"
#include "kvxudfsr/mount.h"
#include "log.h"

using namespace kvxudfsr;

namespace kvxudfsr::rw {

namespace {

// Builds one extended file entry per pass in memory, has it staged as cluster data at re_nwa, then
// writes that cluster out and reads it back before anything in the mount points to it. The caller
// must already have written the bitmap itself, since its extent is what the entry describes. The
// mount's re_nwa is the shared cursor: the defect search, a failed pass and a success can each
// move it.
constexpr uint32_t kClusterBytes = 64 * 1024;
constexpr mode_t kBitmapMode = 0x1FF;
// The low 30 bits of a short_ad length are the byte count and the top two the extent type, so
// 0x40010000 gives 0x10000 bytes.
constexpr uint32_t kLengthMask = 0x3FFFFFFFu;

// The slot lock is held until return, so the write, the cache sync and the verify all run under
// one lock.
int write_and_verify(kvxudfsr_mount* mp, vfs_context* ctx, uint32_t lsn, int32_t mounting) {
  SlotLock slot(mp, KVXUDFSR_SLOT_LAST_WRITTEN, 0, ctx, mounting);
  if (slot.error()) return slot.error();
  int err = kvxudfsr_flush_cluster_buffer(mp, lsn, 1, ctx);
  if (err) {
    KVX_LOG(kWarn, kModFs, "failed to write metadata bitmap efe with status %d. \n", err);
    return err;
  }
  err = kvxudfsr_sync_drive_cache(mp, ctx);
  if (err) {
    KVX_LOG(kWarn, kModFs, "failed to sync cache with status %d. \n", err);
    return err;
  }
  const uint32_t ss = mp->logical_sector_size ? mp->logical_sector_size : 1;
  // Rounds up to whole sectors: with 2048-byte sectors the 65536 bytes make 32.
  const uint32_t sectors = (kClusterBytes + ss - 1) / ss;
  err = kvxudfsr_verify_range(mp->devvp, lsn, sectors, ctx, mp);
  if (err) KVX_LOG(kWarn, kModFs, "failed to verify range with status %d. Lsn=%d,LenSects=%d\n", err, lsn, sectors);
  return err;
}

}  // namespace

int write_bitmap_entry(struct kvxudfsr_mount* mp, struct vfs_context* ctx, const struct short_ad& extent,
                       int32_t mounting, bool* defect_soft) {
  *defect_soft = false;
  const uint32_t bs = mp->logical_block_size;
  const uint64_t bytes = extent.len & kLengthMask;
  for (int32_t pass = 0;; ++pass) {
    if (retries() < 0) return EINVAL;
    int moved = 0;
    // Only EINVAL ends the run; after another error the pass still tries the current re_nwa, and
    // the verify decides.
    const int serr = kvxudfsr_find_defect_and_change_NWA(mp, ctx, mp->re_nwa, kUnitSectors, &moved);
    if (serr == EINVAL) {
      KVX_LOG(kErr, kModFs, "Failed to find defect or change NWA. \n");
      *defect_soft = true;
      return EINVAL;
    }
    if (serr == 0 && moved)
      KVX_LOG(kWarn, kModFs, "Hit defect and change NWA for Metadata Bitmap EFE New NWA is 0x%x\n", mp->re_nwa);

    struct extended_file_entry efe;
    kvxudfsr_init_extended_file_entry(mp, kBitmapMode, &efe, 0);
    efe.icbtag.file_type = UDF_FILE_TYPE_METADATA_BITMAP;
    efe.link_cnt = 0;
    efe.inf_len = efe.object_size = bytes;
    efe.logblks_rec = bs ? (bytes + bs - 1) / bs : 0;
    // Taken after the defect search, which may have moved re_nwa; the staging, the write and the
    // recorded location must all use this one address.
    const uint32_t lsn = mp->re_nwa;
    const uint32_t loc = physical_block(mp, lsn);
    int err = kvxudfsr_flush_metadata_EFE(mp, loc, KVXUDFSR_PERM_MASK_ALL, &efe, &extent, ctx);
    if (err) {
      KVX_LOG(kErr, kModFs, "failed metadata bitmap efe for cluster buffer data. err=%d\n", err);
      return err;
    }
    err = write_and_verify(mp, ctx, lsn, mounting);
    if (err == 0) {
      mp->re_nwa += kUnitSectors;
      // Recorded only after the verify, so a failed pass leaves the previous location in place. It
      // is a partition block, not a sector number.
      mp->vds.pmap.type2_metadata.bitmap_file_loc = loc;
      if (remaining_sectors(mp, ctx) == 0) {
        log_no_room();
        return EIO;
      }
      return 0;
    }
    refresh_defects(mp, ctx);
    // A retry limit of 2 allows three passes, 0 to 2; the last one returns here without moving
    // re_nwa.
    if (pass + 1 > retries()) {
      KVX_LOG(kErr, kModFs, "failed metadata bitmap efe flush err=%d\n", err);
      return err;
    }
    mp->re_nwa += kUnitSectors;
    if (remaining_sectors(mp, ctx) == 0) {
      log_no_room();
      KVX_LOG(kErr, kModFs, "failed metadata bitmap efe flush err=%d\n", err);
      return err;
    }
    KVX_LOG(kWarn, kModFs, "metadata bitmap efe flush failed. retry:%d\n", pass);
  }
}

}  // namespace kvxudfsr::rw
