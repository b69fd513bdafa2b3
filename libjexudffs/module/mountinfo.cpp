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

// Keeps a volume's mount status, write-protect reasons and access mode, and decides how each new
// status or errno value changes them. A status is classified first and then stored under the
// record's mutex, where an earlier error can hold it off. Added reasons are compared with the last
// logged state and may cause a log record once mounting is over. Changing the record does not tell
// the driver: kvxudfsr_set_readonly_mount and kvxudfsr_send_mntinfo pass it on with an ioctl. The
// public functions lock for themselves, so they must not be called with the lock held.
constexpr uint32_t kUnknown = 0xFFFFFFFFu;

// An unknown status does not count as an error, so any later status may replace it.
bool status_is_error(uint32_t s) { return s != KVXFS_MOUNT_STATUS_NO_ERROR && s != kUnknown; }

// Holds the mount information mutex for a scope, so early returns release it too. End the scope
// before calling anything that locks again, such as kvxudfsr_mntinfo_copy.
class InfoLock {
 public:
  explicit InfoLock(kvxudfsr_mount* mp) : mp_(mp) { pthread_mutex_lock(&mp_->mount_info_mutex); }
  ~InfoLock() { pthread_mutex_unlock(&mp_->mount_info_mutex); }
  // A copy would unlock the same mutex a second time.
  InfoLock(const InfoLock&) = delete;
  InfoLock& operator=(const InfoLock&) = delete;

 private:
  kvxudfsr_mount* mp_;
};

// The reasons are also read without the lock (the disc-change count of a
// reader), so they change atomically even under it.
uint32_t reasons_of(const KVXFS_MOUNT_INFORMATION& mi) {
  return __atomic_load_n(&mi.WriteProtectReasonFlags, __ATOMIC_ACQUIRE);
}

void store_reasons(KVXFS_MOUNT_INFORMATION& mi, uint32_t reasons) {
  // Pairs with the acquire load in reasons_of.
  __atomic_store_n(&mi.WriteProtectReasonFlags, reasons, __ATOMIC_RELEASE);
}

// Adds reasons to the record's, which may still be unknown.
void add_reasons(KVXFS_MOUNT_INFORMATION& mi, uint32_t reasons) {
  // The load and the store are separate steps, so the caller must hold the lock or a reason added
  // in between would be lost.
  const uint32_t r = reasons_of(mi);
  // Unknown is all ones, and OR-ing into it would change nothing: 0xFFFFFFFF | 0x4 stays
  // 0xFFFFFFFF. Replacing it gives 0x4.
  store_reasons(mi, r == kUnknown ? reasons : (r | reasons));
}

// What a status makes of the volume: the status stored (unknown ones become
// DRIVER_ERROR), the access mode and a reason to add.
struct Class {
  uint32_t stored;
  bool raw;
  // Leaves the access mode as it is; raw is then ignored.
  bool keep_mode;
  // Zero adds nothing.
  uint32_t reason;
};

Class classify(uint32_t s) {
  switch (s) {
    case KVXFS_MOUNT_STATUS_NO_ERROR:
      return {s, false, false, 0};
    case KVXFS_MOUNT_STATUS_UNSUPPORTED_MEDIA:
      // Stays accessible: the medium can be read, and the reason alone stops writing.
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
    // Differs from an explicit DRIVER_ERROR, which makes the volume raw: a value not known here
    // says nothing about access, so the mode is kept.
    default:
      KVX_LOG(kErr, kModFs, "unrecognised mount status (%d), defaulting to 'driver error'\n", static_cast<int>(s));
      return {KVXFS_MOUNT_STATUS_DRIVER_ERROR, false, true, 0};
  }
}

// Under the record's lock.
uint32_t update_mntinfo(struct kvxudfsr_mount* mp, const Class& c) {
  // The new mode replaces the old one, while a reason is added to those present. The status itself
  // is returned for the caller to store.
  if (!c.keep_mode) mp->mount_info.AccessMode = c.raw ? KVXFS_ACCESS_MODE_RAW : 0;
  if (c.reason) add_reasons(mp->mount_info, c.reason);
  return c.stored;
}

int set_mount_info(struct kvxudfsr_mount* mp, struct vfs_context* ctx) {
  if (!driver_present()) return kNoDriver;
  // A copy is sent, so the lock is not held during the driver call.
  KVXFS_MOUNT_INFORMATION info = kvxudfsr_mntinfo_copy(mp);
  return VNOP_IOCTL(mp->devvp, WQDIOSETMOUNTINFO, &info, 0, ctx);
}

}  // namespace

extern "C" {

// Resets status, reasons and access mode, but not the medium type or volume status.
void kvxudfsr_init_mntinfo(struct kvxudfsr_mount* mp) {
  InfoLock lock(mp);
  mp->mount_info.MountStatus = KVXFS_MOUNT_STATUS_NO_ERROR;
  store_reasons(mp->mount_info, 0);
  mp->mount_info.AccessMode = 0;
  mp->status_overwrite = 1;
  // Baseline and record start out equal, so a later comparison finds real changes.
  mp->mount_info_logged = mp->mount_info;
}

KVXFS_MOUNT_INFORMATION kvxudfsr_mntinfo_copy(const struct kvxudfsr_mount* mp) {
  // Locking changes the mutex, hence the cast on a mount that is otherwise just read.
  InfoLock lock(const_cast<kvxudfsr_mount*>(mp));
  return mp->mount_info;
}

uint8_t kvxudfsr_mntinfo_change_volume_status(struct kvxudfsr_mount* mp, uint8_t clear_bits, uint8_t set_bits) {
  InfoLock lock(mp);
  const uint8_t before = mp->mount_info.VolumeStatus;
  // Clearing comes first, so a bit in both masks ends up set. From 0x05, clearing 0x01 and setting
  // 0x02 gives 0x06. The old value is returned, so a caller can tell whether its bit was already
  // there.
  mp->mount_info.VolumeStatus = static_cast<uint8_t>((before & ~clear_bits) | set_bits);
  return before;
}

void kvxudfsr_mntinfo_set_medium(struct kvxudfsr_mount* mp, uint8_t medium_type) {
  InfoLock lock(mp);
  mp->mount_info.MediumType = medium_type;
  // The volume status belongs to the session with the previous medium and starts again from zero.
  mp->mount_info.VolumeStatus = 0;
}

void kvxudfsr_clear_mntinfo_wrprot_reason(struct kvxudfsr_mount* mp, uint32_t reasons) {
  InfoLock lock(mp);
  store_reasons(mp->mount_info, reasons_of(mp->mount_info) & ~reasons);
}

uint32_t kvxudfsr_update_mntinfo_mntstatus(struct kvxudfsr_mount* mp, uint32_t status, int32_t permission,
                                           struct vfs_context*) {
  // Done before locking, since an unrecognised status is logged on the way.
  const Class c = classify(status);
  InfoLock lock(mp);
  KVXFS_MOUNT_INFORMATION& mi = mp->mount_info;
  // With an error in force, a new error replaces it if the last stored status came with a nonzero
  // permission. A refused status changes neither mode nor reasons, and the caller gets back the
  // one in force.
  if (status_is_error(mi.MountStatus)) {
    // An error in force is sticky against NO_ERROR.
    if (status == KVXFS_MOUNT_STATUS_NO_ERROR || mp->status_overwrite == 0) return mi.MountStatus;
  }
  mi.MountStatus = update_mntinfo(mp, c);
  // Governs the next call: an error stored with permission 0 stays until something other than this
  // function changes it.
  mp->status_overwrite = permission;
  return mi.MountStatus;
}

void kvxudfsr_set_mntinfo_wrprot_reason(struct kvxudfsr_mount* mp, uint32_t reasons, int add,
                                        struct vfs_context* ctx) {
  KVXFS_MOUNT_INFORMATION& mi = mp->mount_info;
  bool changed = false;
  {
    InfoLock lock(mp);
    // A reason alone never makes a volume raw.
    if (!status_is_error(mi.MountStatus)) mi.AccessMode = 0;
    // Replacing the reasons leaves changed false, so this path writes no log record.
    if (add == 0 || reasons_of(mi) == kUnknown) {
      store_reasons(mi, reasons);
    } else {
      add_reasons(mi, reasons);
      // Compared with the last logged state, not with the moment before: a reason cleared and
      // added again makes no new record.
      const KVXFS_MOUNT_INFORMATION& last = mp->mount_info_logged;
      changed = mi.MountStatus != last.MountStatus || reasons_of(mi) != last.WriteProtectReasonFlags ||
                mi.AccessMode != last.AccessMode;
    }
  }
  // The log record reads the record itself: outside the lock.
  if (mp->mounting == 0 && changed) kvxudfsr_log_write(mp, ctx);
  // Only the fields compared above: the rest of the record, such as the
  // session's volume status, changes under other callers meanwhile.
  InfoLock lock(mp);
  // The baseline moves on even when nothing was logged, so changes made while mounting are not
  // reported later.
  KVXFS_MOUNT_INFORMATION& logged = mp->mount_info_logged;
  logged.MountStatus = mi.MountStatus;
  logged.WriteProtectReasonFlags = reasons_of(mi);
  logged.AccessMode = mi.AccessMode;
}

void kvxudfsr_update_mntinfo_with_error(struct kvxudfsr_mount* mp, int error, struct vfs_context* ctx) {
  // Permission 1 lets a later error replace this one.
  auto status = [&](uint32_t s) { kvxudfsr_update_mntinfo_mntstatus(mp, s, 1, ctx); };
  // Called after the status, because it may log the record, which would otherwise still show the
  // old status.
  auto reason = [&](uint32_t r) { kvxudfsr_set_mntinfo_wrprot_reason(mp, r, 1, ctx); };
  switch (error) {
    case 0:
      // Does not lift an error already in force; the status update refuses that.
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
    // Says nothing about the volume, so the record stays as it is.
    case EFBIG:
      break;
    // Adds a reason without a status: with no error in force the volume remains accessible, but
    // not for writing.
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

// Stores the values directly, past the classification and the hold of an earlier error. The
// reasons replace the old ones instead of adding to them.
void kvxudfsr_mark_volume_raw_no_error_report(struct kvxudfsr_mount* mp, uint32_t access_mode, uint32_t status,
                                              uint32_t reasons) {
  InfoLock lock(mp);
  mp->mount_info.AccessMode = access_mode;
  mp->mount_info.MountStatus = status;
  store_reasons(mp->mount_info, reasons);
}

int kvxudfsr_set_readonly_mount(struct kvxudfsr_mount* mp, uint32_t status, uint32_t reasons,
                                struct vfs_context* ctx) {
  if (mp == nullptr) {
    KVX_LOG(kErr, kModJexc, "%s\n", "kvxudfsrmp");
    return EINVAL;
  }
  // The drive's alarm is read on the change to read-only; calls on a volume already read-only skip
  // it.
  if (!kvxudfsr_mount_is_read_only(mp)) kvxudfsr_print_alarmcode(mp->devvp, ctx);
  {
    InfoLock lock(mp);
    add_reasons(mp->mount_info, reasons);
    // Written directly, so it also replaces an error that refuses overwriting. The access mode is
    // left alone.
    mp->mount_info.MountStatus = status;
  }
  if (mp->host_mount != nullptr) vfs_setflags(mp->host_mount, MNT_RDONLY);
  // Marked by one request while others, and the mount program's read-only
  // follower, ask.
  __atomic_store_n(&mp->read_only, 1, __ATOMIC_RELEASE);
  // The mount is read-only by now whatever the driver answers; the result tells just whether the
  // record was delivered.
  return set_mount_info(mp, ctx);
}

int kvxudfsr_send_mntinfo(struct kvxudfsr_mount* mp, struct vfs_context* ctx) {
  const bool agent_side_done = (kvxudfsr_ext_flags_of(mp) & KVXUDFSR_EXT_NOZORM) != 0 || mp->ua_mounted != 0;
  // Compares the whole mask: worn-out together with another reason does not count.
  const bool worn_out_only = reasons_of(mp->mount_info) == KVXFS_WRITE_PROTECT_WORN_OUT_MEDIA;
  // Once the volume is mounted and the agent side is done, the record is not sent again, except
  // when wear is the sole reason.
  if (mp->mounted == 1 && agent_side_done && !worn_out_only) return 0;
  return set_mount_info(mp, ctx);
}

int kvxudfsr_mount_is_read_only(const struct kvxudfsr_mount* mp) {
  // Either source suffices: the host mount's flag, or the mount's own mark, which also works
  // without a host mount.
  if (mp->host_mount != nullptr && (vfs_flags(mp->host_mount) & MNT_RDONLY) != 0) return 1;
  return __atomic_load_n(&mp->read_only, __ATOMIC_ACQUIRE) != 0 ? 1 : 0;
}

int kvxudfsr_mntinfo_is_readonly(struct kvxudfsr_mount* mp) {
  // Unknown reasons answer 0 even if the mount is read-only.
  if (reasons_of(mp->mount_info) == kUnknown) return 0;
  return kvxudfsr_mount_is_read_only(mp) ? 1 : 0;
}

int kvxudfsr_mntinfo_is_mountable(struct kvxudfsr_mount* mp) {
  // Depends on the access mode alone, so a write-protected volume is still mountable.
  return kvxudfsr_mntinfo_copy(mp).AccessMode == 0 ? 1 : 0;
}

int kvxudfsr_report_error(struct kvxudfsr_mount* mp, int error_class, struct vfs_context* ctx) {
  // Checked first, so a bad class gives EINVAL even without a driver, and the narrowing to one
  // byte below loses nothing.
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
  // The alarm is extra information for the log, so a failed query is passed over and the caller
  // carries on.
  if (VNOP_IOCTL(devvp, WQDIOMAINTEREADERRORINFO, rec, 0, ctx) != 0) return;
  // Four zero bytes mean there is no alarm to report.
  if (rec[0] == 0 && rec[1] == 0 && rec[2] == 0 && rec[3] == 0) return;
  uint32_t when = 0;
  // Copied because a byte array gives no alignment for a 32-bit read; the value is taken in the
  // host's byte order.
  std::memcpy(&when, rec + 8, sizeof when);
  KVX_LOG(kErr, kModJexc, "Detect Drive Alarm:%02x-%x%x%x, ErrorLevel=%d, TimeOccurred=%08x\n", rec[0], rec[1],
          rec[2], rec[3], rec[4], when);
}

}  // extern "C"
