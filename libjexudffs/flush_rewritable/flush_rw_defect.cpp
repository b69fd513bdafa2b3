// The filesystem's own next writable address on rewritable media: the drive
// names the first address past its known defects, and rebuilds the defect
// map it answers from.
#include <cerrno>

#include "disc_access.h"
#include "drive_calls.h"
#include "flush_rw_steps.h"
#include "kvxfs_mount_info.h"
#include "kvxudfsr/devsupio.h"
#include "kvxudfsr/mount.h"
#include "kvxudfsr/mountinfo.h"
#include "kvxudfsr/vds_flush.h"
#include "log.h"
#include "wqd_records.h"

using namespace kvxudfsr;

namespace kvxudfsr::rw {

// Asks the drive for a usable address and keeps the answer in re_nwa, with the small helpers the
// flush loops share for room, retries and address conversion. Both drive entry points check the
// mount, the medium and the driver in that order before any ioctl. The medium check is not a pure
// query: on a medium that is not rewritable it also marks the volume raw and write-protected.
bool medium_is_rewritable(struct kvxudfsr_mount* mp) {
  if (kvxfs_medium_type_is_rewritable(mp->medium_type)) return true;
  kvxudfsr_mark_volume_raw(mp, KVXFS_ACCESS_MODE_RAW, KVXFS_MOUNT_STATUS_UNKNOWN_VOLUME,
                           KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION);
  return false;
}

// Status and counter are both dropped, so a failure here cannot replace the write error the caller
// is handling.
void refresh_defects(struct kvxudfsr_mount* mp, struct vfs_context* ctx) {
  uint32_t counter = 0;
  (void)kvxudfsr_kvxfsctrl_get_defect_report_counter(mp, ctx, &counter, 1);
}

// Starts from 0, so a query that fills nothing in reads as a full track and ends the caller's
// retries.
uint32_t remaining_sectors(struct kvxudfsr_mount* mp, struct vfs_context* ctx) {
  uint32_t remaining = 0;
  (void)kvxudfsr_read_track_information_re(mp, 1, nullptr, &remaining, nullptr, ctx);
  return remaining;
}

// Signed, so that callers can test for a negative limit before their first pass.
int32_t retries() { return static_cast<int32_t>(g_kvxudfsr_max_write_meta_retry); }

void advance_nwa(struct kvxudfsr_mount* mp, uint32_t sectors) { mp->re_nwa += sectors; }

uint32_t nwa(const struct kvxudfsr_mount* mp) { return mp->re_nwa; }

void log_no_room() { KVX_LOG(kErr, kModFs, "remain_sector_size = 0 \n"); }

// A given per_failure is itself the format string and must take exactly one int, the error.
void log_failed_attempt(const char* per_failure, int err, int counter, bool write_error,
                        const struct kvxudfsr_mount* mp) {
  if (per_failure) {
    KVX_LOG(kWarn, kModFs, per_failure, err);
    return;
  }
  if (!write_error)
    KVX_LOG(kNoti, kModFs, "failed to metadata extent with status %d. retry:%d\n", err, counter);
  else
    KVX_LOG(kWarn, kModFs, "failed to metadata extent with status %d. retry:%d New NWA is 0x%x\n", err, counter,
            mp->re_nwa);
}

// Converts an absolute sector to a block of the partition. With 2048-byte sectors and 4096-byte
// blocks, a sector 100 past first_physical_lsn is block 50. A sector before the partition gives
// INVALID_LBN, as the unsigned subtraction would wrap.
uint32_t physical_block(const struct kvxudfsr_mount* mp, uint32_t lsn) {
  const uint32_t ss = mp->logical_sector_size ? mp->logical_sector_size : 1;
  const uint32_t per_block = mp->logical_block_size / ss ? mp->logical_block_size / ss : 1;
  if (lsn < mp->first_physical_lsn) return INVALID_LBN;
  return (lsn - mp->first_physical_lsn) / per_block;
}

}  // namespace kvxudfsr::rw

extern "C" int kvxudfsr_find_defect_and_change_NWA(struct kvxudfsr_mount* mp, struct vfs_context* ctx,
                                                   uint32_t old_nwa, uint32_t length, int* changed) {
  if (!mp) return EINVAL;
  if (!rw::medium_is_rewritable(mp)) return EINVAL;
  if (!driver_present()) return kNoDriver;
  // The drive keeps its map in whole clusters.
  const uint32_t unit = rw::kUnitSectors;
  // Rounds up to whole units, at least one: if the unit were 32 sectors, 1 would become 32 and 33
  // would become 64.
  const uint32_t len = length < unit ? unit : (length + unit - 1) / unit * unit;
  wqd_search_nwa rq{};
  rq.nwa = old_nwa;
  rq.length = len;
  const int err = drive_ioctl(mp, WQDIOSEARCHNEXTNWA, &rq, ctx);
  if (err) {
    KVX_LOG(kErr, kModFs, "ioctl:WQDIOSEARCHNEXTNWA error. err = %d\n", err);
    return err;
  }
  // re_nwa changes only when the drive names a replacement, even if old_nwa was some other
  // address.
  if (rq.replaced) {
    KVX_LOG(kWarn, kModFs, "Update NWA Old:0x%x->New:0x%x\n", old_nwa, rq.new_nwa);
    mp->re_nwa = rq.new_nwa;
  }
  // Not reached on an error, so callers set their flag to 0 beforehand.
  if (changed) *changed = rq.replaced ? 1 : 0;
  return 0;
}

extern "C" int kvxudfsr_make_defect_map(struct kvxudfsr_mount* mp, struct vfs_context* ctx, int mounting) {
  if (!mp) return EINVAL;
  if (!rw::medium_is_rewritable(mp)) return EINVAL;
  if (!driver_present()) return kNoDriver;
  // Slot 153 leaves the loaded disc where it is; the command needs the
  // disc mutex all the same.
  SlotLock slot(mp, KVXUDFSR_SLOT_KEEP, 0, ctx, mounting);
  if (slot.error()) return slot.error();
  const int err = drive_ioctl(mp, WQDIOREBUILDDFLMAP, nullptr, ctx);
  if (err) KVX_LOG(kErr, kModFs, "ioctl:WQDIOREBUILDDFLMAP failed. err=%d\n", err);
  return err;
}
