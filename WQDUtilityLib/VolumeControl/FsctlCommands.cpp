// The control file of the mounted volume and its fixed-record commands.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>

#include "DeviceLookup.h"
#include "DriveControlLog.h"
#include "DriveCtrl.h"
#include "PathResolution.h"

namespace WqdUtilityLib {

namespace {

// Callers read errno after this returns, some of them to choose their result, so the logging in
// between must leave it as it is. A positive return is logged here too, but the callers treat only
// -1 as a failure.
int logIoctl(int fd, unsigned long code, void* argument) {
  const int r = ::ioctl(fd, code, argument);
  if (r != 0) DC_LOG(LEVEL_I, L"ioctl(request=%lu) <errno=%d>", code, errno);
  return r;
}

}  // namespace

// Resetting to -1 makes a second call harmless and makes the next fsctl() look up the mount path
// and open the file again. An open descriptor keeps a file system busy, so it must be closed
// before an unmount can succeed.
void DriveCtrl::closeControlFile() {
  if (m_fsctlFd != -1) {
    ::close(m_fsctlFd);
    m_fsctlFd = -1;
  }
}

// Opens the control file on first use and keeps it for later commands. m_mountPath is refreshed
// only at that moment, so after a mount elsewhere closeControlFile() has to come first. Gives -1
// with errno set, both when the open fails and when the command does.
int DriveCtrl::fsctl(unsigned long code, void* argument) {
  if (m_fsctlFd == -1) {
    m_mountPath = DriveLookup::GetMountPathFromDevicePath(m_devicePath, g_DeviceType);
    const std::string path = m_mountPath + "/$$";
    // An empty mount path would name "/$$" of the root file system.
    m_fsctlFd = m_mountPath.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (m_fsctlFd == -1) {
      // open was not called in this case, so errno would be left over from something else.
      if (m_mountPath.empty()) errno = ENOENT;
      DC_LOG(LEVEL_I, L"open(path=%hs, O_RDONLY) <errno=%d>", path.c_str(), errno);
      return -1;
    }
  }
  return logIoctl(m_fsctlFd, code, argument);
}

// Works on a descriptor of its own for the given path and leaves m_fsctlFd alone. Read-write is
// tried first; the read-only open serves paths that refuse it, such as directories or files on a
// read-only mount. The logged errno is that of the last open.
int DriveCtrl::fsctl(const std::string& path, unsigned long code, void* argument, bool readOnly) {
  int fd = readOnly ? -1 : ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd == -1) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd == -1) {
    DC_LOG(LEVEL_I, L"open(path=%hs, O_RDONLY) <errno=%d>", path.c_str(), errno);
    return -1;
  }
  const int r = logIoctl(fd, code, argument);
  // close may change errno, and the caller needs the value from the ioctl.
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return r;
}

// The descriptor stays the caller's: it is neither opened nor closed here.
int DriveCtrl::fsctl(int fd, unsigned long code, void* argument) { return logIoctl(fd, code, argument); }

// The commands in this file share one pattern: -1 from fsctl() becomes a result code that no other
// command here uses, so the code alone tells which one failed.
UTIL_RESULT DriveCtrl::doEnterPrivilegedMode() {
  if (fsctl(KVXFSCTL_ENTER_PRIVILEGED_MODE, nullptr) == -1) {
    m_privilegedMode = false;
    DC_LOG(LEVEL_I, L"fsctl:%hs KVXFSCTL_ENTER_PRIVILEGED_MODE <errno=%d>", m_mountPath.c_str(), errno);
    return 0x00120100;
  }
  m_privilegedMode = true;
  return 0;
}

UTIL_RESULT DriveCtrl::doExitPrivilegedMode() {
  if (fsctl(KVXFSCTL_EXIT_PRIVILEGED_MODE, nullptr) == -1) {
    // A failed exit leaves the mode recorded as on, whatever it was before, while a failed entry
    // records it as off.
    m_privilegedMode = true;
    DC_LOG(LEVEL_I, L"fsctl:%hs KVXFSCTL_EXIT_PRIVILEGED_MODE <errno=%d>", m_mountPath.c_str(), errno);
    return 0x00120200;
  }
  m_privilegedMode = false;
  return 0;
}

UTIL_RESULT DriveCtrl::doPrivilegedModeProcess() {
  if (fsctl(KVXFSCTL_REGISTER_PRIVILEGED_PROCESS, nullptr) == -1) {
    DC_LOG(LEVEL_I, L"fsctl:%hs, KVXFSCTL_REGISTER_PRIVILEGED_PROCESS <errno=%d>", m_mountPath.c_str(), errno);
    return 0x00120500;
  }
  return 0;
}

UTIL_RESULT DriveCtrl::markVolumeDirty(uint8_t policy, uint8_t volumeType) {
  // Zeroed first, so fields not set here reach the driver as 0.
  KVXFS_FLUSH_POLICY record{};
  record.FsFlushPolicy = policy;
  record.VolumeType = volumeType;
  if (fsctl(KVXFSCTL_MARK_VOLUME_DIRTY, &record) == -1) {
    DC_LOG(LEVEL_I, L"fsctl(%hs, KVXFSCTL_MARK_VOLUME_DIRTY) error errno=%d", m_mountPath.c_str(), errno);
    return 0x00120600;
  }
  return 0;
}

// The caller's record goes straight to the driver, so whatever the caller left in it is passed
// along.
UTIL_RESULT DriveCtrl::getFileCount(KVXFS_RESERVE_FILE_CREATION& count) {
  if (fsctl(KVXFSCTL_GET_FILE_COUNT, &count) == -1) {
    DC_LOG(LEVEL_I, L"fsctl(%hs, KVXFSCTL_GET_FILE_COUNT) error errno=%d", m_mountPath.c_str(), errno);
    return 0x00120700;
  }
  return 0;
}

// A mounted volume is asked through the control file, an unmounted one is answered from the
// driver's stored record. Both ways keep the medium type in m_mediumType.
UTIL_RESULT DriveCtrl::getMountInformation(KVXFS_MOUNT_INFORMATION& info) {
  if (m_unmounted) {
    // Not mounted: the driver's record of the last mount.
    MountInfo mi;
    if (!getMountInformationFromIO(mi)) {
      DC_LOG(LEVEL_I, L"MountInformation error state file not read");
      return 0x00120800;
    }
    // The six values are taken together or not at all. If one is missing, info keeps what the
    // caller put there, the missing names are logged and the result is still 0, so the caller has
    // to initialise info.
    if (mi.hasMountStatus && mi.hasWriteProtectReason && mi.hasAccessMode && mi.hasMediumType && mi.hasVolumeStatus &&
        mi.hasVolumeType) {
      info.MountStatus = mi.mountStatus;
      info.WriteProtectReasonFlags = mi.writeProtectReason;
      info.AccessMode = mi.accessMode;
      info.MediumType = mi.mediumType;
      info.VolumeStatus = mi.volumeStatus;
      // The volume type goes into the upper four bits and the lower four become 0: type 2 gives
      // 0x20. Types above 15 would lose their high bits in the cast.
      info.InformationVersion = static_cast<uint8_t>(mi.volumeType * 16);
    } else {
      std::string missing;
      if (!mi.hasMountStatus) missing += "Mount Status,";
      if (!mi.hasWriteProtectReason) missing += "Write Protect Reason,";
      if (!mi.hasAccessMode) missing += "Access Mode,";
      if (!mi.hasMediumType) missing += "Medium Type,";
      if (!mi.hasVolumeStatus) missing += "Volume Status,";
      if (!mi.hasVolumeType) missing += "Volume Type,";
      DC_LOG(LEVEL_I, L"MountInformation error %hs not found", missing.c_str());
    }
    m_mediumType = info.MediumType;
    return 0;
  }
  if (fsctl(KVXFSCTL_GET_VOLUME_MOUNT_INFORMATION, &info) == -1) {
    DC_LOG(LEVEL_I, L"fsctl:%hs, KVXFSCTL_GET_VOLUME_MOUNT_INFORMATION <errno=%d>", m_mountPath.c_str(), errno);
    return 0x00120800;
  }
  m_mediumType = info.MediumType;
  return 0;
}

UTIL_RESULT DriveCtrl::getVolumeTrackInformation(KVXFS_TRACK_INFORMATION_BUFFER& info) {
  if (fsctl(KVXFSCTL_GET_VOLUME_TRACK_INFORMATION, &info) == -1) {
    DC_LOG(LEVEL_I, L"fsctl(%hs, KVXFSCTL_GET_VOLUME_TRACK_INFORMATION) error errno=%d", m_mountPath.c_str(), errno);
    return 0x00120900;
  }
  return 0;
}

UTIL_RESULT DriveCtrl::createNewTrack() {
  if (fsctl(KVXFSCTL_CREATE_NEW_TRACK, nullptr) == -1) {
    DC_LOG(LEVEL_I, L"fsctl(%hs, KVXFSCTL_CREATE_NEW_TRACK) error errno=%d", m_mountPath.c_str(), errno);
    return 0x00120A00;
  }
  return 0;
}

UTIL_RESULT DriveCtrl::getVolumeTrackWriteResourceInformation(KVXFS_TRACK_WRITE_RESOURCE_INFORMATION& info) {
  if (fsctl(KVXFSCTL_GET_VOLUME_TRACK_WRITE_RESOURCE_INFORMATION, &info) == -1) {
    DC_LOG(LEVEL_I, L"fsctl(%hs, KVXFSCTL_GET_VOLUME_TRACK_WRITE_RESOURCE_INFORMATION) error errno=%d",
           m_mountPath.c_str(), errno);
    return 0x00120B00;
  }
  return 0;
}

UTIL_RESULT DriveCtrl::getVolumeIdentityInformation(KVXFS_VOLUME_IDENTITY_INFORMATION& info) {
  if (fsctl(KVXFSCTL_GET_VOLUME_IDENTITY_INFORMATION, &info) == -1) {
    DC_LOG(LEVEL_I, L"fsctl(%hs, KVXFSCTL_GET_VOLUME_IDENTITY_INFORMATION) error errno=%d", m_mountPath.c_str(), errno);
    return 0x00121000;
  }
  return 0;
}

UTIL_RESULT DriveCtrl::getVolumeBacktrackInformation(KVXFS_BACKTRACK_INFORMATION& info) {
  if (fsctl(KVXFSCTL_GET_VOLUME_BACKTRACK_INFORMATION, &info) == -1) {
    DC_LOG(LEVEL_I, L"fsctl(%hs, KVXFSCTL_GET_VOLUME_BACKTRACK_INFORMATION) error errno=%d", m_mountPath.c_str(),
           errno);
    return 0x00121100;
  }
  return 0;
}

// The driver takes a record, not a bare number, so the id is wrapped.
// registerRecoveryRequiredFile() does the same for the opposite command.
UTIL_RESULT DriveCtrl::clearRecoveryRequiredFileInformation(uint64_t uniqueId) {
  KVXFS_UNIQUE_ID record{uniqueId};
  if (fsctl(KVXFSCTL_CLEAR_RECOVERY_REQUIRED_FILE, &record) == -1) {
    DC_LOG(LEVEL_I, L"fsctl:%hs, KVXFSCTL_CLEAR_RECOVERY_REQUIRED_FILE <errno=%d>", m_mountPath.c_str(), errno);
    return 0x00121400;
  }
  return 0;
}

UTIL_RESULT DriveCtrl::registerRecoveryRequiredFile(uint64_t uniqueId) {
  KVXFS_UNIQUE_ID record{uniqueId};
  if (fsctl(KVXFSCTL_REGISTER_RECOVERY_REQUIRED_FILE, &record) == -1) {
    DC_LOG(LEVEL_I, L"fsctl:%hs, KVXFSCTL_REGISTER_RECOVERY_REQUIRED_FILE <errno=%d>", m_mountPath.c_str(), errno);
    return 0x00121500;
  }
  return 0;
}

UTIL_RESULT DriveCtrl::protectVolumeFromChange() {
  if (fsctl(KVXFSCTL_PROTECT_VOLUME_FROM_CHANGE, nullptr) == -1) {
    // Kept before the log call, because it also decides the result: EPERM has a code of its own.
    const int err = errno;
    DC_LOG(LEVEL_I, L"fsctl(%hs, KVXFSCTL_PROTECT_VOLUME_FROM_CHANGE) error errno=%d", m_mountPath.c_str(), err);
    return err == EPERM ? 0x00121601 : 0x00121600;
  }
  // Set only once the driver has accepted the command; a failure leaves the flag unchanged.
  m_protected = true;
  return 0;
}

UTIL_RESULT DriveCtrl::getDiscUsageInformation(KVXFS_DISC_USAGE_INFORMATION& info) {
  if (fsctl(KVXFSCTL_GET_DISC_USAGE_INFORMATION, &info) == -1) {
    DC_LOG(LEVEL_I, L"fsctl(%hs, KVXFSCTL_GET_DISC_USAGE_INFORMATION) error errno=%d", m_mountPath.c_str(), errno);
    return 0x00121900;
  }
  return 0;
}

// Goes to the caller's open file instead of the control file, so no mount path is looked up, and
// the log names the descriptor.
UTIL_RESULT DriveCtrl::setFileControlOption(int fd, uint32_t option) {
  if (fsctl(fd, KVXFSCTL_SET_FILE_CONTROL_OPTION, &option) == -1) {
    DC_LOG(LEVEL_I, L"fsctl:(fd = %d), KVXFSCTL_SET_FILE_CONTROL_OPTION <errno=%d>", fd, errno);
    return 0x00121A00;
  }
  return 0;
}

UTIL_RESULT DriveCtrl::setCartridgeSvgStatusApplied() {
  uint32_t status = 1;
  DC_LOG(LEVEL_I, L"KVXFSCTL_SET_CARTRIDGE_SVG_STATUS set 1");
  if (fsctl(KVXFSCTL_SET_CARTRIDGE_SVG_STATUS, &status) == -1) {
    DC_LOG(LEVEL_I, L"fsctl: KVXFSCTL_SET_CARTRIDGE_SVG_STATUS <errno=%d>", errno);
    return 0x00122201;
  }
  return 0;
}

UTIL_RESULT DriveCtrl::getCartridgeSvgStatus(uint32_t& status) {
  if (fsctl(KVXFSCTL_GET_CARTRIDGE_SVG_STATUS, &status) == -1) {
    DC_LOG(LEVEL_I, L"fsctl(%hs, KVXFSCTL_GET_CARTRIDGE_SVG_STATUS) error errno=%d", m_mountPath.c_str(), errno);
    return 0x00122300;
  }
  return 0;
}

UTIL_RESULT DriveCtrl::commitNewTrack() {
  // Logged before the command, so the log shows the attempt even if the ioctl does not return.
  DC_LOG(LEVEL_I, L"Drive(%hs) [####]DeviceIoControl(KVXFSCTL_COMMIT_NEW_TRACK) exec", m_serialNumber.c_str());
  if (fsctl(KVXFSCTL_COMMIT_NEW_TRACK, nullptr) == -1) {
    DC_LOG(LEVEL_I, L"fsctl(%hs, KVXFSCTL_COMMIT_NEW_TRACK) error errno=%d", m_mountPath.c_str(), errno);
    return 0x00122400;
  }
  return 0;
}

// Answers true for success, unlike the UTIL_RESULT commands, where 0 is success.
bool DriveCtrl::flushVolumeBuffers() {
  uint32_t value = 1;
  if (fsctl(KVXFSCTL_FLUSH_VOLUME_BUFFERS, &value) == -1) {
    DC_LOG(LEVEL_I, L"fsctl(%hs, KVXFSCTL_FLUSH_VOLUME_BUFFERS) error errno=%d", m_mountPath.c_str(), errno);
    return false;
  }
  return true;
}

// Uses m_mountPath as it stands and does not look it up, so an earlier call must have set it; with
// an empty path statfs fails. Both outputs are written only on success.
bool DriveCtrl::getDiskFreeSpace(uint64_t& total, uint64_t& free) {
  struct statfs st {};
  if (::statfs(m_mountPath.c_str(), &st) != 0) {
    DC_LOG(LEVEL_I, L"statfs error errno=%u", static_cast<unsigned>(errno));
    return false;
  }
  // Widened before multiplying: 2048-byte blocks times 2097152 is already 2^32, which 32 bits
  // cannot hold. The free figure comes from f_bfree, which also includes blocks reserved for
  // privileged users.
  total = static_cast<uint64_t>(st.f_bsize) * st.f_blocks;
  free = static_cast<uint64_t>(st.f_bsize) * st.f_bfree;
  return true;
}

}  // namespace WqdUtilityLib
