// The drive's write protection lifted for a direct write to the medium and
// put back on every path, also when the operation fails on the way.
#pragma once

#include "DriveCtrl.h"
#include "FacadeLog.h"

namespace WqdUtilityLib {

class WriteEnable {
 public:
  explicit WriteEnable(DriveCtrl& drive) : drive_(drive) {}
  ~WriteEnable() {
    if (lifted_ && drive_.enableWriteProtect() != 0) UL_LOG(2, L"enableWriteProtect error (clean-up)");
  }
  WriteEnable(const WriteEnable&) = delete;
  WriteEnable& operator=(const WriteEnable&) = delete;

  UTIL_RESULT lift() {
    const UTIL_RESULT r = drive_.disableWriteProtect();
    if (r == 0) lifted_ = true;
    return r;
  }
  // Puts the protection back now; the destructor then has nothing to do.
  UTIL_RESULT restore() {
    lifted_ = false;
    return drive_.enableWriteProtect();
  }

 private:
  DriveCtrl& drive_;
  bool lifted_ = false;
};

}  // namespace WqdUtilityLib
