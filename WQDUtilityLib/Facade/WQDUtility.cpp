/*
 * Forwards the public WQDUtility interface to WQDUtilityImpl, which does the work and keeps the
 * state between calls. Most calls pass through UL_CONVERT, since the implementation reports
 * failures with UL_THROW while callers expect a UTIL_RESULT. Calls that need the device go to the
 * object behind impl_; the others use static functions of the implementation. The end of the code
 * holds the implementation's constructor, destructor and recovery counter reset.
 */
#include "WQDUtility.h"

#include "ConvertException.h"
#include "DriveCtrl.h"
#include "Duplicate.h"
#include "FacadeLog.h"
#include "WQDUtilityImpl.h"

namespace WqdUtilityLib {

// A program that links the library logs to the utility family unless its
// main chooses another before the first line.
class LogInitilizer {
 public:
  LogInitilizer() { ::ZORMLogger::setCategory(::ZORMLogger::MODULE_JEXUTILITY); }
};
// Constructed during static initialisation, normally before main starts, so a category that main
// sets later replaces this one. Its order relative to static objects in other source files is not
// fixed.
static LogInitilizer logInit;

// The implementation object is created with the facade and lives exactly as long, so what it keeps
// between calls belongs to this one WQDUtility.
WQDUtility::WQDUtility(const STRING& devicePath, ProcessCallback* callback)
    : impl_(std::make_unique<WQDUtilityImpl>(devicePath, callback)) {}

// Defaulted here and not in the class, because unique_ptr can destroy WQDUtilityImpl only where
// its full definition is visible.
WQDUtility::~WQDUtility() = default;

// Returns nothing and is not wrapped, as it merely logs and resets a counter.
void WQDUtility::initializeRecoveryFile() { impl_->initializeRecoveryFile(); }

// Needs no impl_: the settings belong to the settings file, not to a device, so they can be
// changed without opening one.
UTIL_RESULT WQDUtility::setUserSetting(const UserSetting& setting) {
  return UL_CONVERT([&] { return WQDUtilityImpl::setUserSetting(setting); });
}

UTIL_RESULT WQDUtility::getUserSetting(UserSetting& setting) {
  return UL_CONVERT([&] { return WQDUtilityImpl::getUserSetting(setting); });
}

// Not wrapped, because the implementation just assigns the defaults and returns OK.
UTIL_RESULT WQDUtility::getUserSettingDefault(UserSetting& setting) {
  return WQDUtilityImpl::getUserSettingDefault(setting);
}

UTIL_RESULT WQDUtility::getCurrentCachePath(STRING& path) {
  return UL_CONVERT([&] { return WQDUtilityImpl::getCurrentCachePath(path); });
}

// For functions that work on this object's device or state. The lambda captures by reference, so
// output parameters are filled directly in the caller's variables.
#define UL_MEMBER(call) UL_CONVERT([&] { return impl_->call; })
// For static functions of the implementation, which can use neither devicePath_ nor other state of
// the object.
#define UL_STATIC(call) UL_CONVERT([&] { return WQDUtilityImpl::call; })

UTIL_RESULT WQDUtility::doAllDelete(bool restore, uint8_t volumeType, FormatCallback* callback) {
  return UL_MEMBER(doAllDelete(restore, volumeType, callback));
}
// Has the same parameters as doAllDelete but its own implementation, so a change to one does not
// reach the other; doFinalize and doFinalize_SDK are paired in the same way.
UTIL_RESULT WQDUtility::doAllDelete_SDK(bool restore, uint8_t volumeType, FormatCallback* callback) {
  return UL_MEMBER(doAllDelete_SDK(restore, volumeType, callback));
}
UTIL_RESULT WQDUtility::doRollback(RollbackCallback* callback) { return UL_MEMBER(doRollback(callback)); }
UTIL_RESULT WQDUtility::doSalvage(SalvageCallback* callback) { return UL_MEMBER(doSalvage(callback)); }
// Static in the implementation, unlike getRecoveryRequiredFile below, which depends on the object.
UTIL_RESULT WQDUtility::getSalvageRequiredFile(VecRecoveryRequiredFile& files) {
  return UL_STATIC(getSalvageRequiredFile(files));
}
UTIL_RESULT WQDUtility::doFinalize() { return UL_MEMBER(doFinalize()); }
UTIL_RESULT WQDUtility::doFinalize_SDK() { return UL_MEMBER(doFinalize_SDK()); }
UTIL_RESULT WQDUtility::getRecoveryRequiredFile(VecRecoveryRequiredFile& files) {
  return UL_MEMBER(getRecoveryRequiredFile(files));
}
UTIL_RESULT WQDUtility::doRecoveryFile(const RecoveryRequiredFile& file, const STRING& outputFolder,
                                       RecoveryFileCallback* callback, STRING& outputPath,
                                       FileOperationCallback* fileOp) {
  // A local copy whose address stays valid for the whole call. The pointer also tells the
  // implementation that an entry id is given; the overload that takes just a path passes nullptr
  // instead.
  const uint64_t id = file.entryId;
  return UL_MEMBER(doRecoveryFile(file.path, &id, outputFolder, callback, outputPath, fileOp));
}
UTIL_RESULT WQDUtility::doRecoveryFile(const STRING& path, const STRING& outputFolder, RecoveryFileCallback* callback,
                                       STRING& outputPath, FileOperationCallback* fileOp) {
  return UL_MEMBER(doRecoveryFile(path, nullptr, outputFolder, callback, outputPath, fileOp));
}
UTIL_RESULT WQDUtility::createFileList() { return UL_MEMBER(createFileList()); }
UTIL_RESULT WQDUtility::getFileSize(const STRING& path, uint64_t& size) { return UL_MEMBER(getFileSize(path, size)); }
UTIL_RESULT WQDUtility::deleteFileList() { return UL_MEMBER(deleteFileList()); }
UTIL_RESULT WQDUtility::checkReadonly(const STRING& folder, FileOperationCallback* fileOp) {
  return UL_STATIC(checkReadonly(folder, fileOp));
}
UTIL_RESULT WQDUtility::getFilesDuplicateMedia(const STRING& sourcePath, bool withVolumeAttributes, FilesInfo& info,
                                               bool protectVolume) {
  return UL_MEMBER(getFilesDuplicateMedia(sourcePath, withVolumeAttributes, info, protectVolume));
}
// The returned code, ok and result are separate outputs, so an OK code alone does not mean that ok
// is true.
UTIL_RESULT WQDUtility::checkDuplicateMedia(DriveKind kind, const STRING& destination, bool examineMedium, bool& ok,
                                            CheckResult& result, FileOperationCallback* fileOp) {
  return UL_MEMBER(checkDuplicateMedia(kind, destination, examineMedium, ok, result, fileOp));
}
UTIL_RESULT WQDUtility::doDuplicateMedia(WriteErrorPolicy policy, DuplicateType type, DriveKind kind,
                                         const STRING& destination, DuplicateResult& result,
                                         std::vector<FileResult>& files, bool restrictDiscSpanning,
                                         DuplicateMediaCallback* callback, FileOperationCallback* fileOp) {
  // Logged before the call, so the choice is on record even if the duplication fails.
  UL_LOG(1, L"[####]bRstrctDiscSpanning=%d", restrictDiscSpanning ? 1 : 0);
  return UL_MEMBER(
      doDuplicateMedia(policy, type, kind, destination, result, files, restrictDiscSpanning, callback, fileOp));
}
// The answer comes back through the reference because the return value is taken by the result
// code; isMounted and isDriveLogVersion do the same.
UTIL_RESULT WQDUtility::isSameMedia(bool& same) { return UL_MEMBER(isSameMedia(same)); }
UTIL_RESULT WQDUtility::isMounted(bool& mounted) { return UL_MEMBER(isMounted(mounted)); }
UTIL_RESULT WQDUtility::closeDuplicateMedia(bool deleteTemporary, FileOperationCallback* fileOp) {
  return UL_MEMBER(closeDuplicateMedia(deleteTemporary, fileOp));
}
UTIL_RESULT WQDUtility::doMediaCheck(bool resume, MediaCheckResult& result, MediaCheckCallback* callback) {
  return UL_MEMBER(doMediaCheck(resume, result, callback));
}
// The image is passed on as a bare pointer without a copy, so the buffer must hold length bytes
// until the call returns.
UTIL_RESULT WQDUtility::doUpdateFirmware(const uint8_t* image, size_t length, bool* reseted) {
  return UL_MEMBER(doUpdateFirmware(image, length, reseted));
}
UTIL_RESULT WQDUtility::doCMWriteProtect(bool protect, bool keepLoaded) {
  return UL_MEMBER(doCMWriteProtect(protect, keepLoaded));
}
UTIL_RESULT WQDUtility::getInformation(const GetInformationSelect& select, Information& information,
                                       const char* productId) {
  return UL_MEMBER(getInformation(select, information, productId));
}
// Decides from the given info alone and needs no device access through impl_. The answer is a
// plain bool, so there is no result code to convert; the next one and enableFinalize work alike.
bool WQDUtility::enableAllDelete(const MOUNT_INFORMATION& info) { return WQDUtilityImpl::enableAllDelete(info); }
bool WQDUtility::isAllDeleteOnlyBackTrack(const MOUNT_INFORMATION& info) {
  return WQDUtilityImpl::isAllDeleteOnlyBackTrack(info);
}
bool WQDUtility::enableFinalize(const MOUNT_INFORMATION& info) { return WQDUtilityImpl::enableFinalize(info); }
// Comes from DriveCtrl and not from impl_, so the text is not tied to the object it is asked
// through.
STRING WQDUtility::getMountFailureCause() { return DriveCtrl::lastMountFailure(); }
STRING WQDUtility::getFailureCause() { return failureCause(); }
UTIL_RESULT WQDUtility::getLogDateList(const std::vector<STRING>& levels, const VecLogFile& sources,
                                       LogDateSet& dates) {
  return UL_STATIC(getLogDateList(levels, sources, dates));
}
// Passes the messages to a handler, while the overload below collects them in a vector; the type
// of the third argument selects between them.
UTIL_RESULT WQDUtility::getLogMessage(const LogDate& date, const STRING& levels, LogHandler& handler) {
  return UL_STATIC(getLogMessage(date, levels, handler));
}
UTIL_RESULT WQDUtility::getLogMessage(const LogDate& date, const STRING& levels, std::vector<LogMessage>& messages) {
  return UL_STATIC(getLogMessage(date, levels, messages));
}
UTIL_RESULT WQDUtility::outputDriveLog(const STRING& path, bool allowFibreChannel) {
  return UL_MEMBER(outputDriveLog(path, allowFibreChannel));
}
UTIL_RESULT WQDUtility::isDriveLogVersion(bool& supported, bool allowFibreChannel) {
  return UL_MEMBER(isDriveLogVersion(supported, allowFibreChannel));
}
UTIL_RESULT WQDUtility::makeDriveLogFileName(const STRING& folder, uint32_t unused, STRING& path) {
  // The implementation also hands back a serial, which this interface does not offer; it is
  // dropped here and the caller gets just the path.
  STRING serial;
  return UL_MEMBER(makeDriveLogFileName(folder, unused, path, serial));
}
UTIL_RESULT WQDUtility::driveLogDelete(const STRING& folder) { return UL_STATIC(driveLogDelete(folder)); }
STRING WQDUtility::getLogFolder(LogKind kind) { return WQDUtilityImpl::getLogFolder(kind); }
// Reports success as a bool and goes straight to the implementation, without UL_CONVERT;
// logExportImpl is forwarded in the same way.
bool WQDUtility::getSystemLog(const STRING& folder, std::vector<STRING>& files, bool privateParts) {
  return WQDUtilityImpl::getSystemLog(folder, files, privateParts);
}
bool WQDUtility::logExportImpl(const STRING& destination, const std::vector<STRING>& files, uint32_t owner,
                               uint32_t group) {
  return WQDUtilityImpl::logExportImpl(destination, files, owner, group);
}
// The code is returned just as the implementation gives it. This call, systemCheck and checkUSB
// are not wrapped in UL_CONVERT, so their implementations have to report failures by return value.
UTIL_RESULT WQDUtility::GetDriverLog(int mode, const STRING& destination) {
  return WQDUtilityImpl::GetDriverLog(mode, destination);
}
UTIL_RESULT WQDUtility::systemCheck(uint32_t drives, uint32_t generation, const std::vector<STRING>& fcDrives,
                                    const std::vector<uint32_t>& fcValues, const STRING& user, bool skipBenchmark,
                                    STRING& causedDevice, STRING& causedDeviceG3, uint32_t& checkResult) {
  return WQDUtilityImpl::systemCheck(drives, generation, fcDrives, fcValues, user, skipBenchmark, causedDevice,
                                     causedDeviceG3, checkResult);
}
UTIL_RESULT WQDUtility::checkUSB() { return WQDUtilityImpl::checkUSB(); }
UTIL_RESULT WQDUtility::cheangeLabel(const STRING& label) { return UL_MEMBER(cheangeLabel(label)); }
UTIL_RESULT WQDUtility::doEject() { return UL_MEMBER(doEject()); }
UTIL_RESULT WQDUtility::getCartridgeType(uint8_t& type) { return UL_MEMBER(getCartridgeType(type)); }
// Static like getCurrentCachePath: the cache path is a setting of the installation, not of one
// device.
UTIL_RESULT WQDUtility::doChangeCachePath(const STRING& path, ChangeCacheCallback* callback) {
  return UL_STATIC(doChangeCachePath(path, callback));
}
UTIL_RESULT WQDUtility::doClearAlarm() { return UL_MEMBER(doClearAlarm()); }

// Stores its arguments without touching the device. The destructor does not delete callback_, so
// the caller keeps ownership and must keep the callback alive while operations can use it.
WQDUtilityImpl::WQDUtilityImpl(const STRING& devicePath, ProcessCallback* callback)
    : devicePath_(devicePath), callback_(callback) {}

// Releases what earlier calls left open, so an object may be destroyed without closing everything
// first. Deleting a null pointer does nothing, which covers objects that never used these members.
// The full class definitions must be included here, or delete would not run the destructors.
WQDUtilityImpl::~WQDUtilityImpl() {
  fileSizes_.clear();
  delete fileListDrive_;  // its destructor lifts the volume's protection
  delete duplicate_;
}

void WQDUtilityImpl::initializeRecoveryFile() {
  UL_LOG(1, L"initializeRecoveryFile called");
  // Only the counter goes back to 0; file sizes, the file list and a duplication in progress are
  // left as they are.
  recoveryCounter_ = 0;
}

}  // namespace WqdUtilityLib
