// Forwards to the maintenance workers: rollback, the recovery-required files
// and their rebuild from parity, and the media check.
#include "DriveChecks.h"
#include "DriveCtrl.h"
#include "FacadeLog.h"
#include "FileOperationCallbackImpl.h"
#include "MediaCheck.h"
#include "ParityFile.h"
#include "Rollback.h"
#include "UtilResult.h"
#include "WQDUtilityImpl.h"

namespace WqdUtilityLib {

namespace {

void logMountInformation(const KVXFS_MOUNT_INFORMATION& i, const wchar_t* prefix) {
  UL_LOG(1, L"%lsMountStatus=0x%08X,WriteProtectReasonFlags=0x%08X,AccessMode=0x%08X,MediumType=0x%02X,VolumeStatus=0x%02X",
         prefix, i.MountStatus, i.WriteProtectReasonFlags, i.AccessMode, i.MediumType, i.VolumeStatus);
}

// A volume path that climbs out of the volume ("..") is no file of it.
bool insideVolume(const std::string& path) {
  // Compares whole components between slashes: "/a/../b" is refused, while "/a/..b" and "/a/..."
  // pass.
  size_t start = 0;
  // The bound includes path.size(), so the empty component after a trailing slash is still a valid
  // position for compare and the loop then ends.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (path.compare(start, end - start, "..") == 0 && end - start == 2) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

UTIL_RESULT WQDUtilityImpl::doRollback(W::RollbackCallback* callback) {
  Rollback worker(callback_, callback, devicePath_);
  return worker.doRollback();
}

// Asks for the number of entries and then fetches them by index. The list is emptied before the
// device is opened, so a failure leaves no entries of an earlier call.
UTIL_RESULT WQDUtilityImpl::getRecoveryRequiredFile(W::VecRecoveryRequiredFile& files) {
  files.clear();
  DriveCtrl drive(devicePath_, false, nullptr);
  if (UTIL_RESULT r = drive.openReadOnly()) {
    UL_LOG(2, L"openReadOnly error");
    UL_THROW(r);
  }
  uint32_t count = 0;
  if (UTIL_RESULT r = drive.getRecoveryRequiredFileInformationNumber(count)) {
    UL_LOG(2, L"getRecoveryRequiredFileInformationNumber error");
    UL_THROW(r);
  }
  for (uint32_t i = 0; i < count; ++i) {
    DriveCtrl::RecoveryRequiredFile entry;
    if (drive.getRecoveryRequiredFileInformation(i, entry) != 0) {
      UL_LOG(2, L"getRecoveryRequiredFileInformation(%u) error", i);
      // One unreadable entry does not spoil the listing; the result can therefore hold fewer files
      // than count and still return 0.
      continue;
    }
    W::RecoveryRequiredFile file;
    file.entryId = entry.first;
    file.path = entry.second;
    files.push_back(file);
  }
  return 0;
}

// Checks the mount, the path, the drive and the medium before the parity worker touches the file.
// entryId may be null, in which case no entry of the recovery-required list is cleared.
UTIL_RESULT WQDUtilityImpl::doRecoveryFile(const STRING& path, const uint64_t* entryId, const STRING& outputFolder,
                                           W::RecoveryFileCallback* callback, STRING& outputPath,
                                           W::FileOperationCallback* fileOp) {
  DriveCtrl drive(devicePath_, false, nullptr);
  // Stands in when the caller gives no fileOp. It is declared outside the worker's block because
  // the worker holds a pointer to it.
  FileOperationCallbackImpl local;
  if (drive.mountPath().empty()) {
    UL_LOG(2, L"%hs not found", devicePath_.c_str());
    UL_THROW(result::NOT_FOUND);
  }
  // An empty path (a listed file the volume no longer has) would name the
  // volume's root folder.
  if (path.empty() || !insideVolume(path)) {
    UL_LOG(2, L"%hs is not a file of the volume", path.c_str());
    UL_THROW(result::NOT_FOUND);
  }
  openSupported(drive);
  requireMedium(drive);
  KVXFS_MOUNT_INFORMATION info{};
  if (UTIL_RESULT r = drive.getMountInformation(info)) {
    UL_LOG(2, L"getMountInformation error");
    UL_THROW(r);
  }
  logMountInformation(info, L"getMountInformation ");
  // Joined without a separator, so path brings its own leading slash: "/mnt/v" and "/a/b" give
  // "/mnt/v/a/b".
  const std::string full = drive.mountPath() + path;
  UTIL_RESULT r = 0;
  {
    ParityFile worker(callback_, callback, full, fileOp != nullptr ? fileOp : &local, outputFolder, recoveryCounter_,
                      outputPath, drive);
    r = worker.doRecovery(true);
  }
  // Only now is the damaged file closed: its close, after the read errors the
  // recovery met, lists it again, so the entry is cleared after it.
  if (r == 0 && entryId != nullptr && drive.clearRecoveryRequiredFileInformation(*entryId) != 0)
    UL_LOG(2, L"clearRecoveryRequiredFileInformation error");
  // The worker's result goes back unchanged; a failure to clear the entry is only logged, since
  // the file itself has been recovered by then.
  return r;
}

// Opens the drive twice: first with open() to make sure a medium is there, then read-only for the
// check itself. The volume is protected from change before its mount information is read, so the
// state that is judged is the state that gets checked.
UTIL_RESULT WQDUtilityImpl::doMediaCheck(bool resume, W::MediaCheckResult& verdict, W::MediaCheckCallback* callback) {
  DriveCtrl drive(devicePath_, false, callback_);
  if (UTIL_RESULT r = drive.open()) {
    UL_LOG(2, L"open error");
    UL_THROW(r);
  }
  requireMedium(drive);
  // A failed close is not fatal here, because the read-only open that follows decides whether the
  // work can go on.
  if (drive.close() != 0) UL_LOG(2, L"close error");
  if (UTIL_RESULT r = drive.openReadOnly()) {
    UL_LOG(2, L"open error");
    UL_THROW(r);
  }
  if (UTIL_RESULT r = drive.protectVolumeFromChange()) {
    UL_LOG(2, L"protectVolumeFromChange error");
    UL_THROW(r);
  }
  KVXFS_MOUNT_INFORMATION info{};
  if (UTIL_RESULT r = drive.getMountInformation(info)) {
    UL_LOG(2, L"getMountInformation error");
    UL_THROW(r);
  }
  logMountInformation(info, L"getMountInformation ");
  // The mount state has to allow a check before the worker is built; the refused state is logged
  // in full, as the result code alone does not tell which field was the cause.
  if (!DriveCtrl::enableMediaCheck(info)) {
    logMountInformation(info, L"mount status cannot media check ");
    UL_THROW(0x07000001);
  }
  // The flag is true when nothing is set above the low four bits of InformationVersion: 0x0F gives
  // true, 0x10 gives false.
  MediaCheck worker(drive, (info.InformationVersion >> 4) == 0, callback_);
  const UTIL_RESULT r = worker.doMediaCheck(resume, verdict, callback);
  if (r != 0) {
    UL_LOG(2, L"doMediaCheck error 0x%08X", r);
    return r;
  }
  // Protection is lifted while the drive is still open. If that fails, the caller gets an error
  // although the check itself succeeded.
  if (UTIL_RESULT u = drive.unprotectVolumeFromChange()) {
    UL_LOG(2, L"unprotectVolumeFromChange error");
    UL_THROW(u);
  }
  if (drive.close() != 0) UL_LOG(2, L"close error");
  return 0;
}

}  // namespace WqdUtilityLib
