// The write session: opened before the first change to a mounted volume,
// closed by the flush that wrote the metadata. The integrity descriptor, the
// session bit of the volume status and the drive's access indicator follow it.
#include <jexkern/kern_vfs.h>

#include <cerrno>

#include "drive_calls.h"
#include "kvxudfsr/datapath.h"
#include "kvxudfsr/drive_services.h"
#include "kvxudfsr/mount.h"
#include "kvxudfsr/mountinfo.h"
#include "kvxudfsr/volume.h"
#include "log.h"

using namespace kvxudfsr;

namespace {

constexpr uint8_t kSessionBit = KVXUDFSR_VOLUME_STATUS_SESSION_OPEN;

void access_indicator(kvxudfsr_mount* mp, uint32_t on, struct vfs_context* ctx) {
  VNOP_IOCTL(mp->devvp, WQDIOBLINKACCESSLED, &on, 0, ctx);
}

// The integrity type step: an error ends the update only under the system
// guard; otherwise it is the pending result.
bool mark_integrity(kvxudfsr_mount* mp, bool open, struct vfs_context* ctx, int* pending) {
  const int err = open ? kvxudfsr_set_lvid_integrity_type(mp, UDF_LVID_INTEGRITY_OPEN, UDF_LVID_INTEGRITY_CLOSE, ctx)
                       : kvxudfsr_set_lvid_integrity_type(mp, UDF_LVID_INTEGRITY_CLOSE, 0, ctx);
  if (err == 0) return true;
  if (open)
    KVX_LOG(kErr, kModFs, "set lvid integrity type failed, opening (error:%d)\n", err);
  else
    KVX_LOG(kErr, kModFs, "set lvid integrity type failed, closing (error:%d)\n", err);
  *pending = err;
  return mp->disc_change_guard == 0;
}

int update(kvxudfsr_mount* mp, struct vfs_context* ctx, uint32_t flags, bool ex) {
  if (mp == nullptr) {
    KVX_COND_FAILED("kvxudfsrmp");
    return EINVAL;
  }
  if (kvxudfsr_mount_is_read_only(mp) && (kvxudfsr_ext_flags_of(mp) & KVXUDFSR_EXT_RECOVER) == 0 &&
      mp->mount_phase != KVXUDFSR_MOUNT_PHASE_BACKTRACK_INITIAL) {
    KVX_LOG(kInfo, kModFs, "attempt to update readonly session\n");
    return EROFS;
  }
  if (!driver_present()) return kNoDriver;
  const uint8_t before = kvxudfsr_mntinfo_copy(mp).VolumeStatus;
  int pending = 0;
  bool closing = false;
  if (flags & KVXUDFSR_SESSION_OPEN) {
    if (!mark_integrity(mp, true, ctx, &pending)) return pending;
    // Changes follow an open session even when its integrity descriptor
    // was open already (a volume mounted after a crash or a failed flush):
    // the timed flush and the unmount must still write them.
    if (pending == 0) mp->volume_dirty = 1;
    kvxudfsr_mntinfo_change_volume_status(mp, 0, kSessionBit);
    mp->written = 1;
    access_indicator(mp, 1, ctx);
  } else if (flags & KVXUDFSR_SESSION_CLOSE) {
    closing = true;
    if (!mark_integrity(mp, false, ctx, &pending)) return pending;
    kvxudfsr_mntinfo_change_volume_status(mp, kSessionBit, 0);
    access_indicator(mp, 0, ctx);
    int enough = 1;
    const int err = kvxudfsr_check_media_resources(mp, 0, ctx, &enough);
    if (err != 0) {
      KVX_LOG(kErr, kModFs, "media resources check failed. (error:%d)\n", err);
      return err;
    }
    if (!enough && mp->num_slots != 0 && mp->last_written_slot >= mp->num_slots - 1) {
      KVX_LOG(kWarn, kModFs, "LastWrittenSlot is Over slot:[%d] \n", mp->last_written_slot);
      KVX_LOG(kWarn, kModFs, "do read only mount\n");
      kvxudfsr_set_readonly_mount(mp, KVXFS_MOUNT_STATUS_NO_ERROR, KVXFS_WRITE_PROTECT_WORN_OUT_MEDIA, ctx);
    }
  } else {
    return 0;
  }
  const uint8_t session = kvxudfsr_mntinfo_copy(mp).VolumeStatus & kSessionBit;
  if (((session ^ before) & kSessionBit) == 0) return pending;

  // Only the session bit is this code's: the driver's record keeps every
  // other bit of its volume status, and so does the mount's own byte.
  KVXFS_MOUNT_INFORMATION info{};
  const int err = kvxudfsr_kvxfsctrl_get_volume_mount_information(mp, &info, ctx);
  if (err != 0) return err;
  info.VolumeStatus = static_cast<uint8_t>((info.VolumeStatus & ~kSessionBit) | session);
  const int serr = VNOP_IOCTL(mp->devvp, WQDIOSETMOUNTINFO, &info, 0, ctx);
  // A close whose integrity descriptor could not be written is answered
  // with that error: the flush that closes the session must not report a
  // volume it left open on the disc.
  if (ex || (closing && pending != 0)) return pending;
  return serr;
}

}  // namespace

extern "C" {

// Whatever moves the session may move the writable address: the cached
// volume size is worked out again when next asked.
int kvxudfsr_update_session(struct kvxudfsr_mount* mp, struct vfs_context* ctx, uint32_t flags) {
  if (mp) __atomic_store_n(&mp->vol_size_changed, 1, __ATOMIC_RELEASE);
  return update(mp, ctx, flags, false);
}

int kvxudfsr_update_session_Ex(struct kvxudfsr_mount* mp, struct vfs_context* ctx, uint32_t flags) {
  if (mp) __atomic_store_n(&mp->vol_size_changed, 1, __ATOMIC_RELEASE);
  return update(mp, ctx, flags, true);
}

int kvxudfsr_kvxfsctrl_get_volume_mount_information(struct kvxudfsr_mount* mp, KVXFS_MOUNT_INFORMATION* info,
                                                    struct vfs_context* ctx) {
  if (mp == nullptr || info == nullptr) return EINVAL;
  if (!driver_present()) return kNoDriver;
  return VNOP_IOCTL(mp->devvp, WQDIOGETMOUNTINFO, info, 0, ctx);
}

}  // extern "C"
