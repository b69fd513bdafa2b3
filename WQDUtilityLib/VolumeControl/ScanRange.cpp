// The scan of one piece of a file's data.
#include "DriveControlLog.h"
#include "DriveCtrl.h"

namespace WqdUtilityLib {

UTIL_RESULT DriveCtrl::scanRange(const KVXFS_SPACE_ENTRY& piece, Result_KVXFSCTL_SCAN_RANGE& result) {
  (void)piece;
  result = {};
  return 0xFFFFFFFF;
}

}  // namespace WqdUtilityLib
