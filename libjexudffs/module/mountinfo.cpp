// Mount information of a volume: status, write-protect reasons and access
// mode, kept in the mount record and handed to the driver, which stores it
// for the administration tools.
#include "kvxudfsr/mountinfo.h"

#include <jexkern/kern_vfs.h>

#include <cstring>

#include "drive_calls.h"
#include "kvxudfsr/mount.h"
#include "kvxudfsr/oplog.h"
#include "log.h"

using namespace kvxudfsr;

namespace {

constexpr uint32_t kUnknown = 0xFFFFFFFFu;

bool status_is_error(uint32_t s) { return s != KVXFS_MOUNT_STATUS_NO_ERROR && s != kUnknown; }

// What a status makes of the volume: the status stored (unknown ones become
// DRIVER_ERROR), the access mode and a reason to add.
struct Class {
  uint32_t stored;
  bool raw;
  bool keep_mode;
  uint32_t reason;
};

Class classify(uint32_t s) {
  switch (s) {
    case KVXFS_MOUNT_STATUS_NO_ERROR:
      return {s, false, false, 0};
    case KVXFS_MOUNT_STATUS_UNSUPPORTED_MEDIA:
      return {s, false, false, KVXFS_WRITE_PROTECT_UNRECORDABLE_MEDIA};
    case KVXFS_MOUNT_STATUS_DRIVER_ERROR:
    case KVXFS_MOUNT_STATUS_DEVICE_ERROR:
    case KVXFS_MOUNT_STATUS_BLANK_MEDIA:
    case KVXFS_MOUNT_STATUS_CORRUPTED_MEDIA:
    case KVXFS_MOUNT_STATUS_UNSUPPORTED_VOLUME:
    case KVXFS_MOUNT_STATUS_UNKNOWN_VOLUME:
    case KVXFS_MOUNT_STATUS_UNSUPPORTED_FILES:
    case KVXFS_MOUNT_STATUS_INCONSISTED_FILES_UNRECOVERABLE:
      return {s, true, false, 0};
    case KVXFS_MOUNT_STATUS_INCONSISTED_VOLUME_UNRECOVERABLE_VERSION:
    case KVXFS_MOUNT_STATUS_INCONSISTED_VOLUME_UNRECOVERABLE:
    case KVXFS_MOUNT_STATUS_INCONSISTED_VOLUME:
    case KVXFS_MOUNT_STATUS_INCONSISTED_FILES_UNRECOVERABLE_VERSION:
    case KVXFS_MOUNT_STATUS_INCONSISTED_FILES:
      return {s, true, false, KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION};
    default:
      KVX_LOG(kErr, kModFs, "unrecognised mount status (%d), defaulting to 'driver error'\n", static_cast<int>(s));
      return {KVXFS_MOUNT_STATUS_DRIVER_ERROR, false, true, 0};
  }
}

uint32_t update_mntinfo(struct kvxudfsr_mount* mp, uint32_t status) {
  const Class c = classify(status);
  if (!c.keep_mode) mp->mount_info.AccessMode = c.raw ? KVXFS_ACCESS_MODE_RAW : 0;
  if (c.reason) {
    uint32_t& r = mp->mount_info.WriteProtectReasonFlags;
    r = r == kUnknown ? c.reason : (r | c.reason);
  }
  return c.stored;
}

int set_mount_info(struct kvxudfsr_mount* mp, struct vfs_context* ctx) {
  if (!driver_present()) return kNoDriver;
  KVXFS_MOUNT_INFORMATION info = mp->mount_info;
  return VNOP_IOCTL(mp->devvp, WQDIOSETMOUNTINFO, &info, 0, ctx);
}

}  // namespace

extern "C" {

void kvxudfsr_init_mntinfo(struct kvxudfsr_mount* mp) {
  mp->mount_info.MountStatus = KVXFS_MOUNT_STATUS_NO_ERROR;
  mp->mount_info.WriteProtectReasonFlags = 0;
  mp->mount_info.AccessMode = 0;
  mp->status_overwrite = 1;
  mp->mount_info_logged = mp->mount_info;
}

uint32_t kvxudfsr_update_mntinfo_mntstatus(struct kvxudfsr_mount* mp, uint32_t status, int32_t permission,
                                           struct vfs_context*) {
  KVXFS_MOUNT_INFORMATION& mi = mp->mount_info;
  if (status_is_error(mi.MountStatus)) {
    // An error in force is sticky against NO_ERROR.
    if (status == KVXFS_MOUNT_STATUS_NO_ERROR || mp->status_overwrite == 0) return mi.MountStatus;
  }
  mi.MountStatus = update_mntinfo(mp, status);
  mp->status_overwrite = permission;
  return mi.MountStatus;
}

void kvxudfsr_set_mntinfo_wrprot_reason(struct kvxudfsr_mount* mp, uint32_t reasons, int add,
                                        struct vfs_context* ctx) {
  KVXFS_MOUNT_INFORMATION& mi = mp->mount_info;
  // A reason alone never makes a volume raw.
  if (!status_is_error(mi.MountStatus)) mi.AccessMode = 0;
  // The reasons are read without a lock by the disc-change count of a
  // reader, while the agent's start reports its own.
  if (add == 0 || __atomic_load_n(&mi.WriteProtectReasonFlags, __ATOMIC_ACQUIRE) == kUnknown) {
    __atomic_store_n(&mi.WriteProtectReasonFlags, reasons, __ATOMIC_RELEASE);
  } else {
    __atomic_fetch_or(&mi.WriteProtectReasonFlags, reasons, __ATOMIC_ACQ_REL);
    const KVXFS_MOUNT_INFORMATION& last = mp->mount_info_logged;
    const bool changed = mi.MountStatus != last.MountStatus ||
                         mi.WriteProtectReasonFlags != last.WriteProtectReasonFlags ||
                         mi.AccessMode != last.AccessMode;
    if (mp->mounting == 0 && changed) kvxudfsr_log_write(mp, ctx);
  }
  // Only the fields compared above: the rest of the record, such as the
  // session's volume status, changes under other callers meanwhile.
  KVXFS_MOUNT_INFORMATION& logged = mp->mount_info_logged;
  logged.MountStatus = mi.MountStatus;
  logged.WriteProtectReasonFlags = __atomic_load_n(&mi.WriteProtectReasonFlags, __ATOMIC_ACQUIRE);
  logged.AccessMode = mi.AccessMode;
}

void kvxudfsr_update_mntinfo_with_error(struct kvxudfsr_mount* mp, int error, struct vfs_context* ctx) {
  auto status = [&](uint32_t s) { kvxudfsr_update_mntinfo_mntstatus(mp, s, 1, ctx); };
  auto reason = [&](uint32_t r) { kvxudfsr_set_mntinfo_wrprot_reason(mp, r, 1, ctx); };
  switch (error) {
    case 0:
      status(KVXFS_MOUNT_STATUS_NO_ERROR);
      break;
    case ENOENT:
    case EINVAL:
      status(KVXFS_MOUNT_STATUS_UNKNOWN_VOLUME);
      reason(KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION);
      break;
    case EIO:
      status(KVXFS_MOUNT_STATUS_DEVICE_ERROR);
      reason(KVXFS_WRITE_PROTECT_DEVICE_CONDITIONS);
      break;
    case ENOMEM:
    case EOPNOTSUPP:
      status(KVXFS_MOUNT_STATUS_DRIVER_ERROR);
      reason(KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION);
      break;
    case EFBIG:
      break;
    case EROFS:
      reason(KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION);
      break;
    default:
      KVX_LOG(kErr, kModFs, "unrecognised error (%d), defaulting to 'unknown volume'\n", error);
      status(KVXFS_MOUNT_STATUS_UNKNOWN_VOLUME);
      break;
  }
}

void kvxudfsr_mark_volume_raw(struct kvxudfsr_mount* mp, uint32_t access_mode, uint32_t status, uint32_t reasons) {
  kvxudfsr_mark_volume_raw_no_error_report(mp, access_mode, status, reasons);
  mp->error_report = 1;
}

void kvxudfsr_mark_volume_raw_no_error_report(struct kvxudfsr_mount* mp, uint32_t access_mode, uint32_t status,
                                              uint32_t reasons) {
  mp->mount_info.AccessMode = access_mode;
  mp->mount_info.MountStatus = status;
  mp->mount_info.WriteProtectReasonFlags = reasons;
}

int kvxudfsr_set_readonly_mount(struct kvxudfsr_mount* mp, uint32_t status, uint32_t reasons,
                                struct vfs_context* ctx) {
  if (mp == nullptr) {
    KVX_LOG(kErr, kModJexc, "%s\n", "kvxudfsrmp");
    return EINVAL;
  }
  if (!kvxudfsr_mount_is_read_only(mp)) kvxudfsr_print_alarmcode(mp->devvp, ctx);
  uint32_t& r = mp->mount_info.WriteProtectReasonFlags;
  r = r == kUnknown ? reasons : (r | reasons);
  mp->mount_info.MountStatus = status;
  if (mp->host_mount != nullptr) vfs_setflags(mp->host_mount, MNT_RDONLY);
  mp->read_only = 1;
  return set_mount_info(mp, ctx);
}

int kvxudfsr_send_mntinfo(struct kvxudfsr_mount* mp, struct vfs_context* ctx) {
  const bool agent_side_done = (kvxudfsr_ext_flags_of(mp) & KVXUDFSR_EXT_NOZORM) != 0 || mp->ua_mounted != 0;
  const bool worn_out_only = mp->mount_info.WriteProtectReasonFlags == KVXFS_WRITE_PROTECT_WORN_OUT_MEDIA;
  if (mp->mounted == 1 && agent_side_done && !worn_out_only) return 0;
  return set_mount_info(mp, ctx);
}

int kvxudfsr_mount_is_read_only(const struct kvxudfsr_mount* mp) {
  if (mp->host_mount != nullptr && (vfs_flags(mp->host_mount) & MNT_RDONLY) != 0) return 1;
  return mp->read_only != 0 ? 1 : 0;
}

int kvxudfsr_mntinfo_is_readonly(struct kvxudfsr_mount* mp) {
  if (mp->mount_info.WriteProtectReasonFlags == kUnknown) return 0;
  return kvxudfsr_mount_is_read_only(mp) ? 1 : 0;
}

int kvxudfsr_mntinfo_is_mountable(struct kvxudfsr_mount* mp) { return mp->mount_info.AccessMode == 0 ? 1 : 0; }

int kvxudfsr_report_error(struct kvxudfsr_mount* mp, int error_class, struct vfs_context* ctx) {
  if (error_class < 0 || error_class > 2) {
    KVX_LOG(kErr, kModFs, "Unknown error info [0x%02x]", static_cast<unsigned>(error_class));
    return EINVAL;
  }
  if (!driver_present()) return kNoDriver;
  wqd_report_error rec{static_cast<uint8_t>(error_class)};
  return VNOP_IOCTL(mp->devvp, WQDIOREPORTERROR, &rec, 0, ctx);
}

void kvxudfsr_print_alarmcode(struct vnode* devvp, struct vfs_context* ctx) {
  if (!driver_present()) return;
  uint8_t rec[12] = {};
  if (VNOP_IOCTL(devvp, WQDIOMAINTEREADERRORINFO, rec, 0, ctx) != 0) return;
  if (rec[0] == 0 && rec[1] == 0 && rec[2] == 0 && rec[3] == 0) return;
  uint32_t when = 0;
  std::memcpy(&when, rec + 8, sizeof when);
  KVX_LOG(kErr, kModJexc, "Detect Drive Alarm:%02x-%x%x%x, ErrorLevel=%d, TimeOccurred=%08x\n", rec[0], rec[1],
          rec[2], rec[3], rec[4], when);
}

}  // extern "C"
