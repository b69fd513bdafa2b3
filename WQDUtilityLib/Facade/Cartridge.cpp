// Cartridge write protection, eject, alarm clearing and the volume label.
#include "DriveChecks.h"
#include "DriveCtrl.h"
#include "FacadeLog.h"
#include "UtilResult.h"
#include "WQDUtilityImpl.h"
#include "WriteEnable.h"

namespace WqdUtilityLib {

namespace {

constexpr UTIL_RESULT kProtectNotAllowed = 0x0C000001;
constexpr UTIL_RESULT kProtectNotChanged = 0x0C000002;

}  // namespace

// Switches the cartridge's write protection and reads it back to confirm. A request the cartridge
// state does not allow, or one that had no effect, comes back as a code; failed drive steps after
// the first state read are thrown. A mounted volume is unmounted before the drive is opened.
UTIL_RESULT WQDUtilityImpl::doCMWriteProtect(bool protect, bool keepLoaded) {
  DriveCtrl drive(devicePath_, true, callback_);
  if (drive.mountCheck()) {
    if (UTIL_RESULT r = drive.unmount(false)) {
      UL_LOG(2, L"unmount error");
      UL_THROW(r);
    }
  }
  openSupported(drive);
  requireMedium(drive);
  KVXFS_MOUNT_INFORMATION info{};
  if (UTIL_RESULT r = drive.getMountInformation(info)) {
    UL_LOG(2, L"getMountInformation error");
    UL_THROW(r);
  }
  UL_LOG(1,
         L"getMountInformation MountStatus=0x%08X,WriteProtectReasonFlags=0x%08X,AccessMode=0x%08X,MediumType=0x%02X,"
         L"VolumeStatus=0x%02X",
         info.MountStatus, info.WriteProtectReasonFlags, info.AccessMode, info.MediumType, info.VolumeStatus);
  uint8_t state = 0;
  if (drive.getWriteProtect(state) != 0) return kProtectNotAllowed;
  UL_LOG(1, L"getWriteProtect before %u", state);
  const auto [allowed, direction] = DriveCtrl::isDisableOrEnableCMWrite(info, state);
  // The current state permits at most one direction, and the request must be that one:
  // protect=true passes only with direction true.
  if (!allowed || direction != protect) return kProtectNotAllowed;
  // The drive takes an attribute write only while writing is enabled.
  WriteEnable writable(drive);
  if (UTIL_RESULT r = writable.lift()) {
    UL_LOG(2, L"disableWriteProtect error");
    UL_THROW(r);
  }
  if (protect) {
    if (UTIL_RESULT r = drive.disableMediaWrite()) {
      UL_LOG(2, L"disableMediaWrite error");
      UL_THROW(r);
    }
  } else if (UTIL_RESULT r = drive.enableMediaWrite()) {
    UL_LOG(2, L"enableMediaWrite error");
    UL_THROW(r);
  }
  // Overwrites the earlier state, so the test further down judges what the drive reports now and
  // not what was asked for.
  if (UTIL_RESULT r = drive.getWriteProtect(state)) {
    UL_LOG(2, L"getWriteProtect error");
    UL_THROW(r);
  }
  UL_LOG(1, L"getWriteProtect after %u", state);
  // Done while the drive is still open. A failure here or in close is only logged, because the
  // outcome rests on the state just read.
  if (writable.restore() != 0) UL_LOG(2, L"enableWriteProtect error");
  if (drive.close() != 0) UL_LOG(2, L"close error");
  // Zero means writable: protecting must end with a nonzero state, and unprotecting with zero.
  if ((protect && state == 0) || (!protect && state != 0)) return kProtectNotChanged;
  if (!keepLoaded) {
    if (UTIL_RESULT r = drive.eject(100)) {
      UL_LOG(2, L"eject error");
      UL_THROW(r);
    }
  }
  return 0;
}

UTIL_RESULT WQDUtilityImpl::doEject() {
  DriveCtrl drive(devicePath_, false, nullptr);
  openSupported(drive);
  requireMedium(drive);
  // The drive is closed before the eject, and a failed close does not stop it.
  if (drive.close() != 0) UL_LOG(2, L"close error");
  if (UTIL_RESULT r = drive.eject(5)) {
    UL_LOG(2, L"eject error");
    UL_THROW(r);
  }
  return 0;
}

// Opens the drive without asking for a medium, so an alarm can be cleared with no cartridge
// loaded. A failed open is thrown, while the result of the control call is returned.
UTIL_RESULT WQDUtilityImpl::doClearAlarm() {
  DriveCtrl drive(devicePath_, false, nullptr);
  if (UTIL_RESULT r = drive.open()) {
    UL_LOG(2, L"open error");
    UL_THROW(r);
  }
  const UTIL_RESULT r = drive.driveControl(drive.serialNumber(), 2, 0);
  if (r != 0) UL_LOG(2, L"driveControl(2,0) error result=0x%08X", r);
  return r;
}

// Hands the drive's result straight back, so a refused label reaches the caller as a code after
// being logged.
UTIL_RESULT WQDUtilityImpl::cheangeLabel(const STRING& label) {
  DriveCtrl drive(devicePath_, true, callback_);
  const UTIL_RESULT r = drive.setVolumeLabel(label);
  if (r != 0) UL_LOG(2, L"setVolumeLabel(%hs) result=0x%08X", label.c_str(), r);
  return r;
}

}  // namespace WqdUtilityLib
