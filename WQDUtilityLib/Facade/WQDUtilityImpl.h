// The facade's implementation: the per-object state and the operations.
#pragma once

#include <cstdint>
#include <map>

#include "WQDUtility.h"

namespace WqdUtilityLib {

class Duplicate;
class DriveCtrl;
class Salvage;

// The salvage worker of the doSalvage call running in this process, if any.
extern Salvage* pSalvage;
// Root of a volume and separator of volume-relative paths.
extern const STRING DELIMITER;

class WQDUtilityImpl {
 public:
  WQDUtilityImpl(const STRING& devicePath, ProcessCallback* callback);
  virtual ~WQDUtilityImpl();
  WQDUtilityImpl(const WQDUtilityImpl&) = delete;
  WQDUtilityImpl& operator=(const WQDUtilityImpl&) = delete;

  void initializeRecoveryFile();

  static UTIL_RESULT setUserSetting(const WQDUtility::UserSetting& setting);
  static UTIL_RESULT getUserSetting(WQDUtility::UserSetting& setting);
  static UTIL_RESULT getUserSettingDefault(WQDUtility::UserSetting& setting);
  static UTIL_RESULT getCurrentCachePath(STRING& path);

  // Keys of the utility settings file, each with its "=".
  static const STRING gStrUserSettingValueRecInhibit;
  static const STRING gStrUserSettingValueVerifyOnWrite;
  static const STRING gStrUserSettingValueDefaultVolType;
  static const STRING gStrUserSettingValueDfltFsFlshPlcy;
  static const STRING gStrUserSettingValueMaxRcvryRdRetry;

  const STRING& devicePath() const { return devicePath_; }
  ProcessCallback* callback() const { return callback_; }
  uint64_t recoveryCounter() const { return recoveryCounter_; }

 private:
  STRING devicePath_;
  ProcessCallback* callback_;
  uint64_t recoveryCounter_ = 0;
  Duplicate* duplicate_ = nullptr;       // open volume copy; owned
  DriveCtrl* fileListDrive_ = nullptr;   // drive of the open file list; owned
  std::map<STRING, uint64_t> fileSizes_;  // open file list
};

}  // namespace WqdUtilityLib
