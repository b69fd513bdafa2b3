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
}  // namespace WqdUtilityLib
