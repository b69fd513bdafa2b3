// Operations whose lower layers are not in the tree yet: each logs and
// answers an unknown-exception result until its worker arrives.
#include "FacadeLog.h"
#include "UtilResult.h"
#include "WQDUtilityImpl.h"

namespace WqdUtilityLib {

namespace {
UTIL_RESULT pending(const char* name) {
  UL_LOG(2, L"%hs is not available in this build", name);
  return result::UNKNOWN_EXCEPTION;
}
}  // namespace

using W = WQDUtility;

UTIL_RESULT WQDUtilityImpl::doSalvage(W::SalvageCallback*) { return pending("doSalvage"); }
UTIL_RESULT WQDUtilityImpl::getSalvageRequiredFile(W::VecRecoveryRequiredFile&) {
  UL_LOG(2, L"doSalvage not doing");
  return result::SALVAGE_NOT_RUNNING;
}
UTIL_RESULT WQDUtilityImpl::createFileList() { return pending("createFileList"); }
UTIL_RESULT WQDUtilityImpl::getFileSize(const STRING&, uint64_t&) { return pending("getFileSize"); }
UTIL_RESULT WQDUtilityImpl::deleteFileList() { return pending("deleteFileList"); }
UTIL_RESULT WQDUtilityImpl::checkReadonly(const STRING&, W::FileOperationCallback*) { return pending("checkReadonly"); }
UTIL_RESULT WQDUtilityImpl::getFilesDuplicateMedia(const STRING&, bool, W::FilesInfo&, bool) {
  return pending("getFilesDuplicateMedia");
}
UTIL_RESULT WQDUtilityImpl::checkDuplicateMedia(W::DriveKind, const STRING&, bool, bool&, W::CheckResult&,
                                                W::FileOperationCallback*) {
  return pending("checkDuplicateMedia");
}
UTIL_RESULT WQDUtilityImpl::doDuplicateMedia(W::WriteErrorPolicy, W::DuplicateType, W::DriveKind, const STRING&,
                                             W::DuplicateResult&, std::vector<W::FileResult>&, bool,
                                             W::DuplicateMediaCallback*, W::FileOperationCallback*) {
  return pending("doDuplicateMedia");
}
UTIL_RESULT WQDUtilityImpl::isSameMedia(bool&) { return pending("isSameMedia"); }
UTIL_RESULT WQDUtilityImpl::isMounted(bool&) { return pending("isMounted"); }
UTIL_RESULT WQDUtilityImpl::closeDuplicateMedia(bool, W::FileOperationCallback*) {
  return pending("closeDuplicateMedia");
}
UTIL_RESULT WQDUtilityImpl::getLogDateList(const std::vector<STRING>&, const W::VecLogFile&, W::LogDateSet&) {
  return pending("getLogDateList");
}
UTIL_RESULT WQDUtilityImpl::getLogMessage(const W::LogDate&, const STRING&, W::LogHandler&) {
  return pending("getLogMessage");
}
UTIL_RESULT WQDUtilityImpl::getLogMessage(const W::LogDate&, const STRING&, std::vector<W::LogMessage>& messages) {
  messages.clear();
  return pending("getLogMessage");
}
UTIL_RESULT WQDUtilityImpl::systemCheck(uint32_t, uint32_t, const std::vector<STRING>&, const std::vector<uint32_t>&,
                                        const STRING&, bool, STRING&, STRING&, uint32_t& checkResult) {
  checkResult = 0;
  return pending("systemCheck");
}
UTIL_RESULT WQDUtilityImpl::checkUSB() { return 0; }
UTIL_RESULT WQDUtilityImpl::doChangeCachePath(const STRING&, W::ChangeCacheCallback*) {
  return pending("doChangeCachePath");
}
uint64_t WQDUtilityImpl::removeAllIfNotEmpty(const STRING&) { return 0; }
}  // namespace WqdUtilityLib
