// Ranges of the disc for the user agent's writes: the reservation at the
// next writable address, the (empty) scan, the drive's defect report
// counter and the write rotation counter.
#include <cerrno>

#include "ctl_alloc_internal.h"
#include "ctl_handlers.h"
#include "disc_access.h"
#include "kvxudfsr/tqfsctrl.h"
#include "log.h"
#include "wqd_ioctl.h"

using namespace kvxudfsr;

extern "C" {
// Services of the rewritable flush.
int kvxudfsr_find_defect_and_change_NWA(struct kvxudfsr_mount* kvxudfsrmp, struct vfs_context* ctx, uint32_t lsn,
                                        uint32_t count, int* moved);
int kvxudfsr_make_defect_map(struct kvxudfsr_mount* kvxudfsrmp, struct vfs_context* ctx, int mounting);
}

namespace {

constexpr uint32_t kRubBlocks = 32;
// Block 0 of a rewritable disc's partition lies this many sectors in.
constexpr uint32_t kRePartitionStart = 4096;
constexpr uint8_t kScanStatusDone = 0xF0;

bool rewritable(const struct kvxudfsr_mount* mp) { return mp->rewritable_media != 0; }

// On rewritable media the core keeps the writable address itself: a
// reservation must start there and moves it on by whole RUBs.
int check_re_nwa(struct kvxudfsr_mount* mp, const KVXFS_SPACE_ENTRY& r) {
  if (uint64_t{r.BlockOffset} + kRePartitionStart == mp->re_nwa) return 0;
  // Taking the range anyway would let a later write land on data.
  KVX_LOG(kErr, kModFs, "Reserve Write Range Offset is not equal Offset:[0x%X] NWA:[0x%08X]\n", r.BlockOffset,
          mp->re_nwa);
  return EINVAL;
}

void advance_re_nwa(struct kvxudfsr_mount* mp, const KVXFS_SPACE_ENTRY& r) {
  if (r.NumberOfBlocks % kRubBlocks)
    KVX_LOG(kWarn, kModFs, "Reserve Write Range Blocks is not RUB Blks=%d\n", static_cast<int>(r.NumberOfBlocks));
  const uint32_t rounded = (r.NumberOfBlocks + kRubBlocks - 1) / kRubBlocks * kRubBlocks;
  mp->re_nwa = r.BlockOffset + kRePartitionStart + rounded;
}

}  // namespace

KVXUDFSR_CTL_HANDLER(reserve_write_range, KVXFS_SPACE_ENTRY) {
  struct kvxudfsr_mount* mp = kvxudfsrmp;
  if (!mp || !rec) return EINVAL;
  const KVXFS_SPACE_ENTRY r = *rec;
  if (r.ZoneId >= mp->num_slots) {
    KVX_LOG(kErr, kModFs, "Illegal Zone Id (%d)\n", static_cast<int>(r.ZoneId));
    return EINVAL;
  }
  const uint32_t lsn = kvxudfsr_lbn2lsn(mp, KVXUDFSR_PART_PHYSICAL, r.BlockOffset, nullptr);
  if (lsn == INVALID_LSN) {
    KVX_COND_FAILED("kvxudfsr_lbn2lsn( kvxudfsrmp, 2, BlockOffset ) != INVALID_LSN");
    return EINVAL;
  }
  if (rewritable(mp)) {
    int moved = 0;
    const int err = kvxudfsr_find_defect_and_change_NWA(mp, ctx, lsn, r.NumberOfBlocks, &moved);
    if (err) {
      KVX_LOG(kErr, kModFs, "Failed to find defect or change NWA. \n");
      return err;
    }
    if (moved) {
      // The agent reads the track information again and retries there.
      KVX_LOG(kWarn, kModFs, "Hit defect and change NWA for Reserve Write Range New NWA is 0x%x \n", mp->re_nwa);
      return EINVAL;
    }
    if (const int mismatch = check_re_nwa(mp, r)) return mismatch;
  }
  {
    SlotLock slot(mp, r.ZoneId, 0, ctx, 0);
    if (slot.error()) return slot.error();
    const int err = reserve_range(mp, lsn, r.NumberOfBlocks, ctx);
    if (err) {
      KVX_LOG(kErr, kModFs, "err=%d\n", err);
      return err;
    }
  }
  if (rewritable(mp)) advance_re_nwa(mp, r);
  __atomic_store_n(&mp->vol_size_changed, 1, __ATOMIC_RELEASE);
  return 0;
}

KVXUDFSR_CTL_HANDLER(scan_range, kvxfs_scan_range) {
  if (!kvxudfsrmp || !rec) return EINVAL;
  if (rec->Range.ZoneId >= kvxudfsrmp->num_slots) {
    KVX_LOG(kErr, kModFs, "Illegal Zone Id (%d)\n", static_cast<int>(rec->Range.ZoneId));
    return EINVAL;
  }
  rec->Status = kScanStatusDone;
  rec->Result64 = 0;
  rec->Result32 = 0;
  return 0;
}

extern "C" {

int kvxudfsr_kvxfsctrl_get_defect_report_counter(struct kvxudfsr_mount* mp, struct vfs_context* ctx,
                                                 uint32_t* counter, int force) {
  if (!mp || !counter) return EINVAL;
  uint32_t c = 0;
  int err = drive_ioctl(mp, WQDIOGETWRITEFAILCOUNT, &c, ctx);
  if (err) {
    KVX_LOG(kErr, kModFs, "err=%d\n", err);
    return err;
  }
  *counter = c;
  if (!rewritable(mp) || (!force && c == mp->last_defect_report_counter)) return 0;
  if ((err = kvxudfsr_make_defect_map(mp, ctx, 0)) != 0) {
    KVX_LOG(kErr, kModFs, "can't make defect map. err = %d\n", err);
    return err;
  }
  mp->last_defect_report_counter = c;
  return 0;
}

int kvxudfsr_kvxfsctrl_set_defected_space(void) { return 0; }

int kvxudfsr_kvxfsctrl_increment_write_rotation_counter(struct kvxudfsr_mount* mp, struct vfs_context* ctx) {
  if (!mp) return EINVAL;
  const int err = drive_ioctl(mp, WQDIOINCREMENTDFLCOUNT, nullptr, ctx);
  if (err) KVX_LOG(kErr, kModFs, "err=%d\n", err);
  return err;
}

}  // extern "C"
