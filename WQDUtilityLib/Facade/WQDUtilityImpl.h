// The facade's implementation: the per-object state and the operations.
#pragma once

#include <cstdint>
#include <map>

#include "WQDUtility.h"

namespace WqdUtilityLib {

// Declares the operations on one drive together with the state they share. The device path and a
// callback are given at construction; work that needs them is in instance methods, while settings,
// log handling and system checks are largely static and need no object. Operations report a
// UTIL_RESULT, where 0 is success, and hand data back through reference parameters. Some calls
// form sequences through the members at the end: createFileList opens what getFileSize reads and
// deleteFileList closes, and a volume copy stays open in duplicate_ until it is closed.
class Duplicate;
// Only pointers to these types appear below, so a declaration is enough here. Code that deletes or
// calls through one needs the full definition.
class DriveCtrl;
class Salvage;

// The salvage worker of the doSalvage call running in this process, if any.
extern Salvage* pSalvage;
// Root of a volume and separator of volume-relative paths.
extern const STRING DELIMITER;

// Why the last operation of this thread failed, for the person who asked;
// each operation that keeps one clears it when it starts.
std::string& failureCause();

class WQDUtilityImpl {
 public:
  WQDUtilityImpl(const STRING& devicePath, ProcessCallback* callback);
  virtual ~WQDUtilityImpl();
  // Copying is deleted because duplicate_ and fileListDrive_ are owned raw pointers: a copy would
  // leave two objects owning the same one.
  WQDUtilityImpl(const WQDUtilityImpl&) = delete;
  WQDUtilityImpl& operator=(const WQDUtilityImpl&) = delete;

  void initializeRecoveryFile();

  static UTIL_RESULT setUserSetting(const WQDUtility::UserSetting& setting);
  static UTIL_RESULT getUserSetting(WQDUtility::UserSetting& setting);
  static UTIL_RESULT getUserSettingDefault(WQDUtility::UserSetting& setting);
  static UTIL_RESULT getCurrentCachePath(STRING& path);

  using W = WQDUtility;
  UTIL_RESULT doAllDelete(bool restore, uint8_t volumeType, W::FormatCallback* callback);
  UTIL_RESULT doAllDelete_SDK(bool restore, uint8_t volumeType, W::FormatCallback* callback);
  UTIL_RESULT doRollback(W::RollbackCallback* callback);
  UTIL_RESULT doSalvage(W::SalvageCallback* callback);
  static UTIL_RESULT getSalvageRequiredFile(W::VecRecoveryRequiredFile& files);
  // Ends with the volume mounted again through the callback's desktop mount, now read-only. Called
  // on such a finalized mount it is refused with 0x03000001.
  UTIL_RESULT doFinalize();
  // Works with a null callback and leaves the volume unmounted, unlike doFinalize.
  UTIL_RESULT doFinalize_SDK();
  UTIL_RESULT getRecoveryRequiredFile(W::VecRecoveryRequiredFile& files);
  UTIL_RESULT doRecoveryFile(const STRING& path, const uint64_t* entryId, const STRING& outputFolder,
                             W::RecoveryFileCallback* callback, STRING& outputPath, W::FileOperationCallback* fileOp);
  // While the list is open the mounted volume takes no new files, which keeps the collected sizes
  // true. It can be refused with 0x00121601 while the volume's writer is still finishing a file;
  // the caller may try again.
  UTIL_RESULT createFileList();
  // The path must match a listed file exactly: "/a/b.txt" is found, but "a/b.txt", "/a//b.txt",
  // "/A/B.TXT" and folders give 0x04000002. Without an open list the result is 0x04000301.
  UTIL_RESULT getFileSize(const STRING& path, uint64_t& size);
  UTIL_RESULT deleteFileList();
  static UTIL_RESULT checkReadonly(const STRING& folder, W::FileOperationCallback* fileOp);
  UTIL_RESULT getFilesDuplicateMedia(const STRING& sourcePath, bool withVolumeAttributes, W::FilesInfo& info,
                                     bool protectVolume);
  UTIL_RESULT checkDuplicateMedia(W::DriveKind kind, const STRING& destination, bool examineMedium, bool& ok,
                                  W::CheckResult& result, W::FileOperationCallback* fileOp);
  UTIL_RESULT doDuplicateMedia(W::WriteErrorPolicy policy, W::DuplicateType type, W::DriveKind kind,
                               const STRING& destination, W::DuplicateResult& result,
                               std::vector<W::FileResult>& files, bool restrictDiscSpanning,
                               W::DuplicateMediaCallback* callback, W::FileOperationCallback* fileOp);
  UTIL_RESULT isSameMedia(bool& same);
  UTIL_RESULT isMounted(bool& mounted);
  UTIL_RESULT closeDuplicateMedia(bool deleteTemporary, W::FileOperationCallback* fileOp);
  UTIL_RESULT doMediaCheck(bool resume, W::MediaCheckResult& result, W::MediaCheckCallback* callback);
  UTIL_RESULT doUpdateFirmware(const uint8_t* image, size_t length, bool* reseted);
  static UTIL_RESULT isOKVersion(const STRING& productId, const STRING& revision, bool& ok, bool allowFibreChannel);
  UTIL_RESULT doCMWriteProtect(bool protect, bool keepLoaded);
  UTIL_RESULT getInformation(const W::GetInformationSelect& select, W::Information& information,
                             const char* productId);
  UTIL_RESULT getCartridgeType(uint8_t& type);
  // Decided from the mount information alone, so no object is needed; a finalized volume gives
  // false.
  static bool enableAllDelete(const W::MOUNT_INFORMATION& info);
  static bool isAllDeleteOnlyBackTrack(const W::MOUNT_INFORMATION& info);
  static bool enableFinalize(const W::MOUNT_INFORMATION& info);
  static UTIL_RESULT getLogDateList(const std::vector<STRING>& levels, const W::VecLogFile& sources,
                                    W::LogDateSet& dates);
  static UTIL_RESULT getLogMessage(const W::LogDate& date, const STRING& levels, W::LogHandler& handler);
  static UTIL_RESULT getLogMessage(const W::LogDate& date, const STRING& levels,
                                   std::vector<W::LogMessage>& messages);
  UTIL_RESULT outputDriveLog(const STRING& path, bool allowFibreChannel);
  UTIL_RESULT isDriveLogVersion(bool& supported, bool allowFibreChannel);
  UTIL_RESULT makeDriveLogFileName(const STRING& folder, uint32_t unused, STRING& path, STRING& serial);
  static UTIL_RESULT driveLogDelete(const STRING& folder);
  static STRING getLogFolder(W::LogKind kind);
  static bool getSystemLog(const STRING& folder, std::vector<STRING>& files, bool privateParts);
  static bool logExportImpl(const STRING& destination, const std::vector<STRING>& files, uint32_t owner,
                            uint32_t group);
  static UTIL_RESULT GetDriverLog(int mode, const STRING& destination);
  static UTIL_RESULT systemCheck(uint32_t drives, uint32_t generation, const std::vector<STRING>& fcDrives,
                                 const std::vector<uint32_t>& fcValues, const STRING& user, bool skipBenchmark,
                                 STRING& causedDevice, STRING& causedDeviceG3, uint32_t& checkResult);
  static UTIL_RESULT checkUSB();
  UTIL_RESULT cheangeLabel(const STRING& label);
  UTIL_RESULT doEject();
  // A null callback is refused with 0x0E000101. A failure after folders were created removes those
  // folders again and leaves the stored setting as it was.
  static UTIL_RESULT doChangeCachePath(const STRING& path, W::ChangeCacheCallback* callback);
  static uint64_t removeAllIfNotEmpty(const STRING& path);
  UTIL_RESULT doClearAlarm();

  // Keys of the utility settings file, each with its "=".
  static const STRING gStrUserSettingValueRecInhibit;
  static const STRING gStrUserSettingValueVerifyOnWrite;
  static const STRING gStrUserSettingValueDefaultVolType;
  static const STRING gStrUserSettingValueDfltFsFlshPlcy;
  static const STRING gStrUserSettingValueMaxRcvryRdRetry;

  // Refers to the member itself, so it must not be kept longer than this object.
  const STRING& devicePath() const { return devicePath_; }
  ProcessCallback* callback() const { return callback_; }
  uint64_t recoveryCounter() const { return recoveryCounter_; }

 private:
  STRING devicePath_;
  // Not owned: callers pass the address of an object of their own, which must outlive this one.
  ProcessCallback* callback_;
  uint64_t recoveryCounter_ = 0;
  Duplicate* duplicate_ = nullptr;       // open volume copy; owned
  DriveCtrl* fileListDrive_ = nullptr;   // drive of the open file list; owned
  // Size by volume path, starting with the separator. Links are listed with size 0 and folders are
  // left out.
  std::map<STRING, uint64_t> fileSizes_;  // open file list
};

}  // namespace WqdUtilityLib
