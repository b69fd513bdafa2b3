// What the mount information allows: pure functions of their arguments.
#include "DriveCtrl.h"

namespace WqdUtilityLib {

namespace {

bool isRewritable(uint8_t t) { return t == 83 || t == 226 || t == 228 || t == 230; }
bool isWriteOnce(uint8_t t) {
  return t == 210 || t == 225 || t == 227 || t == 229 || t == 231 || t == 241 || t == 242;
}
bool isKnown(uint8_t t) { return isRewritable(t) || isWriteOnce(t); }
bool validVolume(const KVXFS_MOUNT_INFORMATION& i) { return (i.VolumeStatus & 0x80) != 0; }
bool onlyBits(uint32_t value, uint32_t allowed) { return (value & ~allowed) == 0; }

}  // namespace

bool DriveCtrl::formatsAtMount(const KVXFS_MOUNT_INFORMATION& i) {
  // Unrecordable medium and driver restriction are what such a mount
  // records; a reason beyond them (a protected cartridge, a worn-out or
  // unwritable medium) still refuses the format.
  return isRewritable(i.MediumType) && i.AccessMode == 2 &&
         (i.MountStatus == KVXFS_MOUNT_STATUS_BLANK_MEDIA || i.MountStatus == KVXFS_MOUNT_STATUS_UNKNOWN_VOLUME) &&
         onlyBits(i.WriteProtectReasonFlags, 0x200 | 0x80000);
}

bool DriveCtrl::enableAllDelete(const KVXFS_MOUNT_INFORMATION& i) {
  if (formatsAtMount(i)) return true;
  if (isRewritable(i.MediumType)) return onlyBits(i.WriteProtectReasonFlags, 0x800 | 0x80000);
  return isWriteOnce(i.MediumType) && onlyBits(i.WriteProtectReasonFlags, 0x80000) && validVolume(i) &&
         (i.VolumeStatus & 0xF) == 1;
}

bool DriveCtrl::isAllDeleteOnlyBackTrack(const KVXFS_MOUNT_INFORMATION& i) {
  // No volume is mounted to be backtracked: the format's mount formats it.
  return isRewritable(i.MediumType) && !formatsAtMount(i) &&
         ((i.WriteProtectReasonFlags & 0x800) != 0 || !validVolume(i) || (i.VolumeStatus & 0xF) != 1);
}

bool DriveCtrl::enableFinalize(const KVXFS_MOUNT_INFORMATION& i) {
  const uint8_t s = i.VolumeStatus & 0xF;
  return i.MountStatus == 0 && onlyBits(i.WriteProtectReasonFlags, 0x800 | 0x80000) && i.AccessMode <= 1 &&
         isWriteOnce(i.MediumType) && validVolume(i) && s >= 1 && s <= 3;
}

bool DriveCtrl::enableRollback(const KVXFS_MOUNT_INFORMATION& i) {
  return i.MountStatus != KVXFS_MOUNT_STATUS_BLANK_MEDIA && isKnown(i.MediumType);
}

bool DriveCtrl::enableRecoveryFile(const KVXFS_MOUNT_INFORMATION& i) { return i.AccessMode == 0; }
bool DriveCtrl::enableDuplicateMedia(const KVXFS_MOUNT_INFORMATION& i) { return i.AccessMode == 0 && validVolume(i); }
// The check keeps its progress in the cartridge memory, which a finalized
// medium no longer takes.
bool DriveCtrl::enableMediaCheck(const KVXFS_MOUNT_INFORMATION& i) {
  return i.AccessMode == 0 && validVolume(i) && (i.WriteProtectReasonFlags & KVXFS_WRITE_PROTECT_FINALIZED_MEDIA) == 0 &&
         (i.VolumeStatus & 0xF) != 3;
}
bool DriveCtrl::enableSalvage(const KVXFS_MOUNT_INFORMATION& i) { return i.MountStatus == 0; }

std::pair<bool, bool> DriveCtrl::isDisableOrEnableCMWrite(const KVXFS_MOUNT_INFORMATION& i, const uint8_t& current) {
  if (!isKnown(i.MediumType)) return {false, false};
  if ((i.WriteProtectReasonFlags & KVXFS_WRITE_PROTECT_CM_SETTINGS) != 0) return {current != 0, false};
  return {current == 0, current == 0};
}

bool DriveCtrl::isEmptyTrackWriteResourceInformation(const KVXFS_TRACK_WRITE_RESOURCE_INFORMATION& i) {
  return i.RemainingPowReallocationMapEntries <= 256 || i.NumberOfRemainingPowUpdates <= 100 ||
         i.OpcResourceCount <= 4;
}

bool DriveCtrl::isFewTrackWriteResourceInformation(const KVXFS_TRACK_WRITE_RESOURCE_INFORMATION& i) {
  return i.RemainingPowReallocationMapEntries <= 4096 || i.NumberOfRemainingPowUpdates <= 1000 ||
         i.OpcResourceCount <= 8;
}

}  // namespace WqdUtilityLib
