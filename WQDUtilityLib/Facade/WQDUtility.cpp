#include "WQDUtility.h"

#include "ConvertException.h"
#include "FacadeLog.h"
#include "WQDUtilityImpl.h"

namespace WqdUtilityLib {

// A program that links the library logs to the utility family unless its
// main chooses another before the first line.
class LogInitilizer {
 public:
  LogInitilizer() { ::ZORMLogger::setCategory(::ZORMLogger::MODULE_JEXUTILITY); }
};
static LogInitilizer logInit;

Salvage* pSalvage = nullptr;
const STRING DELIMITER = "/";

WQDUtility::WQDUtility(const STRING& devicePath, ProcessCallback* callback)
    : impl_(std::make_unique<WQDUtilityImpl>(devicePath, callback)) {}

WQDUtility::~WQDUtility() = default;

void WQDUtility::initializeRecoveryFile() { impl_->initializeRecoveryFile(); }

UTIL_RESULT WQDUtility::setUserSetting(const UserSetting& setting) {
  return UL_CONVERT([&] { return WQDUtilityImpl::setUserSetting(setting); });
}

UTIL_RESULT WQDUtility::getUserSetting(UserSetting& setting) {
  return UL_CONVERT([&] { return WQDUtilityImpl::getUserSetting(setting); });
}

UTIL_RESULT WQDUtility::getUserSettingDefault(UserSetting& setting) {
  return WQDUtilityImpl::getUserSettingDefault(setting);
}

UTIL_RESULT WQDUtility::getCurrentCachePath(STRING& path) {
  return UL_CONVERT([&] { return WQDUtilityImpl::getCurrentCachePath(path); });
}

WQDUtilityImpl::WQDUtilityImpl(const STRING& devicePath, ProcessCallback* callback)
    : devicePath_(devicePath), callback_(callback) {}

// The copy and file-list workers arrive with their operations; until then
// nothing opens them and both pointers stay null.
WQDUtilityImpl::~WQDUtilityImpl() { fileSizes_.clear(); }

void WQDUtilityImpl::initializeRecoveryFile() {
  UL_LOG(1, L"initializeRecoveryFile called");
  recoveryCounter_ = 0;
}

}  // namespace WqdUtilityLib
