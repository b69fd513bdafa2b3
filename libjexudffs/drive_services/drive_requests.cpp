// Single drive requests of the core: verify, drive-cache sync, START STOP
// UNIT, close track session and READ FORMAT CAPACITIES.
#include <algorithm>
#include <cerrno>

#include "cm_internal.h"
#include "kvxudfsr/drive_services.h"
#include "kvxudfsr/mountinfo.h"
#include "log.h"
#include "wqd_ioctl.h"

using namespace kvxudfsr;

namespace {
// The all-ones address stands for no block; kvxudfsr_verify_range refuses it before anything
// reaches the drive.
constexpr uint32_t kInvalidLsn = 0xFFFFFFFFu;
// Blocks one VERIFY request carries.
constexpr uint32_t kMaxVerifyBlocks = 0xFFFF;
}  // namespace

extern "C" {

// Splits the range into requests of at most 0xFFFF blocks and sends them in ascending order. With
// lsn 0x1000 and count 100000, the first request covers 65535 blocks at 0x1000 and the second the
// remaining 34465 at 0x10FFF. The end is summed in 64 bits: lsn 0xFFFFFFF0 plus 0x20 would wrap to
// 0x10 in 32 bits, and the loop would not run at all.
int kvxudfsr_verify_range(struct vnode* devvp, uint32_t lsn, uint32_t count, struct vfs_context* ctx,
                          struct kvxudfsr_mount* mp) {
  if (lsn == kInvalidLsn) {
    KVX_LOG(kErr, kModFs, "Invalid LSN(%d)", lsn);
    return EINVAL;
  }
  // Checked ahead of the write-verify shortcut, so an empty range is an error in either mode.
  if (count == 0) {
    KVX_LOG(kErr, kModFs, "Invalid Block Length (%d).\n", count);
    return EINVAL;
  }
  KVX_LOG(kDebg, kModFs, "Drive verify type\n");
  // The drive verifies each write by itself.
  if (mp != nullptr && mp->write_verify_mode) return 0;
  KVX_LOG(kInfo, kModFs, "verify start lsn:0x%x len:%d verify mode:%d\n", lsn, count, 0);
  // A range longer than one request goes out in pieces, so that no block of
  // it is left unverified.
  for (uint64_t at = lsn, end = uint64_t{lsn} + count; at < end;) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(end - at, kMaxVerifyBlocks));
    // The cast to 16 bits loses nothing, because n is capped at 0xFFFF.
    wqd_verify_range rq{static_cast<uint32_t>(at), static_cast<uint16_t>(n), 0};
    const int err = drive_command(devvp, WQDIOVERIFYRANGE, &rq, ctx);
    // The first failing piece ends the run; the later ones are not sent, and the caller learns the
    // error but not the address.
    if (err != 0) {
      KVX_LOG(kErr, kModJexc, "err=%d\n", err);
      return err;
    }
    at += n;
  }
  return 0;
}

int kvxudfsr_sync_drive_cache(struct kvxudfsr_mount* mp, struct vfs_context* ctx) {
  if (mp == nullptr) {
    KVX_COND_FAILED("kvxudfsrmp");
    return EINVAL;
  }
  const int err = drive_command(mp->devvp, DKIOCSYNCHRONIZECACHE, nullptr, ctx);
  if (err != 0) KVX_LOG(kErr, kModJexc, "err=%d\n", err);
  return err;
}

int kvxudfsr_start_stop_unit(struct vnode* devvp, uint8_t start_stop, struct vfs_context* ctx) {
  uint8_t value = start_stop;
  const int err = drive_command(devvp, WQDIOCSTARTSTOPUNIT, &value, ctx);
  if (err != 0) KVX_LOG(kErr, kModFs, "WQDIOCSTARTSTOPUNIT failed/%lu\n", static_cast<unsigned long>(err));
  return err;
}

int kvxudfsr_close_track_session(struct vnode* devvp, struct vfs_context* ctx) {
  const int err = drive_command(devvp, WQDIOCCLOSETRACKSESSION, nullptr, ctx);
  if (err != 0) KVX_LOG(kErr, kModFs, "WQDIOCREADDISCINFO failed/%lu\n", static_cast<unsigned long>(err));
  return err;
}

// Unlike the other requests here, a failure also marks the mount with a device error.
int kvxudfsr_read_format_capacity(struct kvxudfsr_mount* mp, uint8_t* record12, struct vfs_context* ctx) {
  if (mp == nullptr || record12 == nullptr) return EINVAL;
  // The reply lands in a local record first, so record12 stays untouched when the command fails.
  wqd_raw12 rec{};
  const int err = drive_command(mp->devvp, WQDIOCREADFORMATCAPACITY, &rec, ctx);
  if (err != 0) {
    kvxudfsr_update_mntinfo_mntstatus(mp, KVXFS_MOUNT_STATUS_DEVICE_ERROR, 1, ctx);
    KVX_LOG(kErr, kModFs, "Read Format Capacity failed. err = %d\n", err);
    return err;
  }
  // No length comes from the caller: record12 must have room for the whole of rec.bytes.
  std::copy(rec.bytes, rec.bytes + sizeof rec.bytes, record12);
  return 0;
}

}  // extern "C"
