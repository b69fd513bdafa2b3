// Format (all delete): initialize or backtrack the volume through the
// file system's privileged mode, check the result, hand the drive back.
#include <unistd.h>

#include <chrono>
#include <thread>

#include "DriveCtrl.h"
#include "FacadeLog.h"
#include "Progress.h"
#include "UtilResult.h"
#include "WQDUtilityImpl.h"

namespace WqdUtilityLib {

namespace {

// Empties a volume either by initializing it or, with restore, by backtracking it to its initial
// state. allDelete reads the mount information to decide whether the format is allowed, mounts if
// needed, requests the change between entering and leaving privileged mode, then remounts and
// checks that the volume is writable and empty. Only the restore path goes through
// waitForBacktrack. Most failures leave through FORMAT_STEP or UL_THROW, but a declined restore
// and a failed desktop mount come back as return values.
constexpr UTIL_RESULT kNotAllowed = 0x01000001;
constexpr UTIL_RESULT kBadStateAfter = 0x01000002;
constexpr UTIL_RESULT kNotEmptyAfter = 0x01000003;
constexpr UTIL_RESULT kRestoreDeclined = 0x0100FFFF;
constexpr auto kBacktrackPause = std::chrono::milliseconds(500);
// A backtrack whose state has not moved for this long is taken as failed.
constexpr auto kBacktrackStall = std::chrono::minutes(30);

bool supportedAfterFormat(uint8_t t) {
  switch (t) {
    case 0x53: case 0xE2: case 0xE4: case 0xE6:
    case 0xD2: case 0xE1: case 0xE3: case 0xE5: case 0xE7: case 0xF1: case 0xF2: return true;
    default: return false;
  }
}

void logMountInformation(const wchar_t* format, const KVXFS_MOUNT_INFORMATION& i) {
  UL_LOG(1, format, i.MountStatus, i.WriteProtectReasonFlags, i.AccessMode, i.MediumType, i.VolumeStatus);
}

// Evaluates the call once and throws its result if it is not 0. The do/while (0) makes the macro a
// single statement, so it can follow an if without braces, as allDelete does with unmount and
// mount.
#define FORMAT_STEP(call, text)   \
  do {                            \
    if (UTIL_RESULT r_ = (call)) { \
      UL_LOG(2, text);            \
      UL_THROW(r_);               \
    }                             \
  } while (0)

// Couples the progress shown to the caller with the log. quiet leaves the log out because
// waitForBacktrack calls it about twice a second, and ramp logs only the start of its range.
class FormatProgress {
 public:
  explicit FormatProgress(ProcessCallback* cb) : progress_(cb, ProcessCallback::FORMAT) {}
  void step(const std::string& text) { progress_.setStep(text); }
  void report(uint8_t p) {
    progress_.setProgress(p);
    UL_LOG(1, L"Format progress=%u%%", p);
  }
  void ramp(uint8_t from, uint8_t to) {
    progress_.setProgress(from, to, 1, 10);
    UL_LOG(1, L"Format progress=%u%%", from);
  }
  void quiet(uint8_t p) { progress_.setProgress(p); }

 private:
  Progress progress_;
};

// Follows the backtrack the file system runs after privileged mode ends,
// one read at a time with a pause, and gives up when it stops moving.
void waitForBacktrack(DriveCtrl& drive, FormatProgress& progress) {
  KVXFS_BACKTRACK_INFORMATION last{};
  bool first = true;
  auto moved = std::chrono::steady_clock::now();
  for (;;) {
    KVXFS_BACKTRACK_INFORMATION bt{};
    FORMAT_STEP(drive.getVolumeBacktrackInformation(bt), L"getVolumeBacktrackInformation error");
    // The first read always counts as a change, because last holds only zeros then and could equal
    // the real state. Comparing the positions as well as Progress means a slow backtrack still
    // counts as moving while its percentage stands still.
    const bool changed = first || bt.Status != last.Status || bt.Progress != last.Progress ||
                         bt.Current != last.Current || bt.Start != last.Start || bt.End != last.End;
    if (changed) {
      UL_LOG(1, L"BACKTRACK_INFORMATION Status=%u Progress=%u Current=%hu Start=%hu End=%hu", bt.Status,
             bt.Progress, bt.Current, bt.Start, bt.End);
      moved = std::chrono::steady_clock::now();
    }
    first = false;
    last = bt;
    // Status 2 ends the wait as done and 3 as failed; with any other value the polling goes on.
    if (bt.Status == 2) return;
    if (bt.Status == 3) {
      UL_LOG(2, L"BACKTRACK_INFORMATION Status=UTIL_RESULT_BACKTRACK_STATUS_FAIL");
      UL_THROW(result::BACKTRACK_FAILED);
    }
    // Measured from the last change and not from the start, so a long backtrack may take hours as
    // long as it moves.
    if (std::chrono::steady_clock::now() - moved > kBacktrackStall) {
      UL_LOG(2, L"BACKTRACK_INFORMATION no change for %d minutes", 30);
      UL_THROW(result::BACKTRACK_FAILED);
    }
    // Maps the backtrack onto the 40 to 80 part of the whole format: a Progress of 50 gives 40 +
    // 20 = 60, and 100 gives 80, where allDelete's next ramp begins.
    progress.quiet(static_cast<uint8_t>(40 + bt.Progress * 40 / 100));
    std::this_thread::sleep_for(kBacktrackPause);
  }
}

}  // namespace

// `sdk`: no desktop hand-back, and the checks read the mounted volume.
static UTIL_RESULT allDelete(const STRING& device, ProcessCallback* callback, bool sdk, bool restore,
                             uint8_t volumeType, WQDUtility::FormatCallback* formatCallback) {
  FormatProgress progress(callback);
  // A restore starts its percentage with the ramp from 0 to 40 further down, after notifyDiscNum
  // has been answered, so a declined one gets no figure from here.
  if (!restore) progress.report(0);
  progress.step("checking the cartridge");
  DriveCtrl drive(device, true, callback);
  if (sdk) drive.m_userMountEnabled = false;
  // Must be read before the unmount below. The end of the function needs it to tell whether a
  // volume the desktop did not mount is an error.
  const bool wasMounted = drive.mountCheck();
  if (wasMounted) FORMAT_STEP(drive.unmount(false), L"unmount error");
  FORMAT_STEP(drive.open(), L"open error");
  std::string product;
  FORMAT_STEP(drive.getProductID(product), L"getProductID error");
  if (!isJEX(product)) {
    UL_LOG(2, L"invalid ProductID=%hs", product.c_str());
    UL_THROW(result::INVALID_PRODUCT);
  }
  bool present = false;
  FORMAT_STEP(drive.checkMediaExist(present), L"checkMediaExist error");
  if (!present) {
    UL_LOG(2, L"media is not exist");
    UL_THROW(result::MEDIA_NOT_EXIST);
  }
  // The SDK path mounts at once, while the desktop path mounts only when there is no recorded
  // information or just before privileged mode.
  if (sdk) FORMAT_STEP(drive.mount({"noedit"}, true), L"mount error");
  KVXFS_MOUNT_INFORMATION info{};
  UTIL_RESULT known = drive.getMountInformation(info);
  if (known != 0 && drive.unmounted()) {
    // A cartridge never mounted on this host has no state file yet: its
    // first mount prepares it and tells the same values. A mount that
    // failed recorded them too (a disc with no volume it could read).
    UL_LOG(1, L"no recorded mount information: mounting to read it");
    // The mount result is kept, not thrown at once: a failed mount is accepted if it left
    // information for which formatsAtMount holds, since the later execFormat mount deals with such
    // a disc.
    const UTIL_RESULT mounted = drive.mount({"noedit"}, true);
    known = drive.getMountInformation(info);
    if (mounted != 0 && (known != 0 || !DriveCtrl::formatsAtMount(info))) {
      UL_LOG(2, L"mount error");
      UL_THROW(mounted);
    }
  }
  if (known != 0) {
    UL_LOG(2, L"getMountInformation error");
    UL_THROW(known);
  }
  logMountInformation(
      L"getMountInformation MountStatus=0x%08X,WriteProtectReasonFlags=0x%08X,AccessMode=0x%08X,MediumType=0x%02X,"
      L"VolumeStatus=0x%02X",
      info);
  if (!DriveCtrl::enableAllDelete(info)) {
    logMountInformation(
        L"mount status cannot all delete MountStatus=0x%08X,WriteProtectReasonFlags=0x%08X,AccessMode=0x%08X,"
        L"MediumType=0x%02X,VolumeStatus=0x%02X",
        info);
    UL_THROW(kNotAllowed);
  }
  // Such a volume passes enableAllDelete but cannot be initialized, so without restore it is
  // refused here, before anything on it is changed.
  const bool onlyBacktrack = DriveCtrl::isAllDeleteOnlyBackTrack(info);
  if (onlyBacktrack && !restore) {
    UL_LOG(2, L"WORN_OUT_MEDIA but backtrack is not specified. WriteProtectReasonFlags=0x%08X",
           info.WriteProtectReasonFlags);
    UL_THROW(kNotAllowed);
  }
  if (!onlyBacktrack && !restore) progress.ramp(25, 40);
  progress.step(restore ? "restoring the capacity of the volume" : "initializing the volume");
  // The desktop path can still be unmounted here, either because the information was already on
  // record or because the mount that was to read it failed.
  if (!sdk && drive.unmounted()) {
    // A disc that holds data no mount could read is formatted by this mount
    // only: the administrator asked for it.
    if (DriveCtrl::formatsAtMount(info)) {
      UL_LOG(1, L"no volume could be mounted: the format's mount formats the disc");
      FORMAT_STEP(drive.mount({"noedit", "execFormat"}, true), L"mount error");
    } else {
      FORMAT_STEP(drive.mount({"noedit"}, true), L"mount error");
    }
  }
  FORMAT_STEP(drive.doPrivilegedModeProcess(), L"doPrivilegedModeProcess error");
  // markVolumeDirty is called between this and doExitPrivilegedMode. The declined restore has to
  // leave the mode too before it returns.
  FORMAT_STEP(drive.doEnterPrivilegedMode(), L"doEnterPrivilegedMode error");
  if (restore) {
    if (formatCallback != nullptr) {
      KVXFS_TRACK_INFORMATION_BUFFER track{};
      FORMAT_STEP(drive.getVolumeTrackInformation(track), L"getVolumeTrackInformation error");
      // Passes one more than the TrackId: 4 is announced as 5.
      if (!formatCallback->notifyDiscNum(track.TrackId + 1)) {
        // Nothing was asked of the file system: the volume stays as it was,
        // and the caller learns that the format did not happen.
        FORMAT_STEP(drive.doExitPrivilegedMode(), L"doExitPrivilegedMode error");
        UL_LOG(1, L"capacity restore declined");
        return kRestoreDeclined;
      }
    }
    progress.ramp(0, 40);
    // volumeType matters only for a restore; the initialize below passes 0 in its place.
    if (UTIL_RESULT r = drive.markVolumeDirty(5, volumeType)) {
      UL_LOG(2, L"markVolumeDirty(BACKTRACK_TO_INITIAL, 0x%02X) error", volumeType);
      UL_THROW(r);
    }
    progress.report(40);
    FORMAT_STEP(drive.doExitPrivilegedMode(), L"doExitPrivilegedMode error");
    waitForBacktrack(drive, progress);
  } else {
    FORMAT_STEP(drive.markVolumeDirty(3, 0), L"markVolumeDirty(INITIALIZE) error");
    progress.report(40);
    FORMAT_STEP(drive.doExitPrivilegedMode(), L"doExitPrivilegedMode error");
  }
  // Unmounting and mounting again makes the checks below judge what a new mount finds, not the
  // mount on which the format ran.
  FORMAT_STEP(drive.unmount(false), L"unmount 2nd error");
  progress.ramp(80, 98);
  progress.step("mounting the formatted volume");
  FORMAT_STEP(drive.mount({"noedit"}, true), L"mount 2nd error");
  progress.report(98);
  progress.step("checking the formatted volume");
  FORMAT_STEP(drive.getMountInformation(info), L"getMountInformation 2nd error");
  logMountInformation(
      L"getMountInformation MountStatus=0x%08X,WriteProtectReasonFlags=0x%08X,AccessMode=0x%08X,MediumType=0x%02X,"
      L"VolumeStatus=0x%02X",
      info);
  if (!supportedAfterFormat(info.MediumType)) {
    UL_LOG(2, L"unsupported disc 0x%08X", static_cast<unsigned>(info.MediumType));
    UL_THROW(kBadStateAfter);
  }
  // Bit 7 of VolumeStatus must be set and its low four bits must be 1, while bits 4 to 6 are
  // ignored: 0x81 and 0x91 pass, 0x01 and 0x82 do not.
  if ((info.VolumeStatus & 0x80) == 0 || (info.VolumeStatus & 0x0F) != 1 || info.MountStatus != 0 ||
      info.AccessMode != 0) {
    logMountInformation(
        L"illegal mount status after all delete MountStatus=0x%08X,WriteProtectReasonFlags=0x%08X,AccessMode=0x%08X,"
        L"MediumType=0x%02X,VolumeStatus=0x%02X",
        info);
    UL_THROW(kBadStateAfter);
  }
  KVXFS_RESERVE_FILE_CREATION count{};
  const UTIL_RESULT counted = drive.getFileCount(count);
  if (counted != 0) UL_LOG(2, L"getFileCount error");
  // A count that could not be read fails the format just like a volume with files in it. One
  // directory is still accepted as empty.
  if (counted != 0 || count.NumberOfFiles != 0 || count.NumberOfDirectories > 1) {
    if (counted == 0) UL_LOG(2, L"NumberOfFiles=%u NumberOfDirectories=%u", count.NumberOfFiles,
                             count.NumberOfDirectories);
    UL_LOG(2, L"root directory not empty after allDelete");
    UL_THROW(kNotEmptyAfter);
  }
  progress.report(99);
  if (drive.close() != 0) UL_LOG(2, L"close 2nd error");
  FORMAT_STEP(drive.unmount(false), L"unmount 3rd error");
  progress.step("waiting 10 s for the drive to settle");
  std::this_thread::sleep_for(std::chrono::seconds(10));
  progress.step("");
  // Changed only after all checks have passed; on the earlier exits, thrown or declined, allDelete
  // leaves this flag alone.
  drive.m_giveBack = false;
  // userMount is tried only if userPoll gives a non-zero result, and its own outcome is judged by
  // mountCheck. If the volume was mounted before and is not now, the error is returned and 100
  // percent is never reported.
  if (!sdk && drive.userPoll(callback) != 0) {
    drive.userMount(callback);
    // A cartridge nobody had mounted stays unmounted, as after a label change.
    if (!drive.mountCheck()) {
      if (!wasMounted) {
        UL_LOG(1, L"the desktop did not mount the volume, which was not mounted before");
      } else {
        UL_LOG(2, L"mount 2nd error");
        return drive.desktopMountFailed();
      }
    }
  }
  progress.report(100);
  return 0;
}

UTIL_RESULT WQDUtilityImpl::doAllDelete(bool restore, uint8_t volumeType, W::FormatCallback* callback) {
  return allDelete(devicePath_, callback_, false, restore, volumeType, callback);
}

UTIL_RESULT WQDUtilityImpl::doAllDelete_SDK(bool restore, uint8_t volumeType, W::FormatCallback* callback) {
  return allDelete(devicePath_, callback_, true, restore, volumeType, callback);
}

}  // namespace WqdUtilityLib
