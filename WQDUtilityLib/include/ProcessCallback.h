// Progress and desktop requests of a running operation, implemented by the
// caller of the facade.
#pragma once

#include <cstdint>
#include <string>

namespace WqdUtilityLib {

using STRING = std::string;

class ProcessCallback {
 public:
  enum FunctionKind : uint32_t {
    FORMAT = 0,
    ROLLBACK = 1,
    FINALIZE = 2,
    FIRMWARE_UPDATE = 3,
    FILE_RECOVERY = 4,
    SALVAGE = 5,
    MEDIA_CHECK = 6,
  };

  virtual ~ProcessCallback() = default;
  // Only changed values arrive, from the operation's thread or a Progress thread.
  virtual void nortifyProgress(uint8_t percent, FunctionKind kind) = 0;
  // The step the running operation has entered, a few English words such as
  // "waiting 10 s for the drive to settle", from the operation's thread; an
  // empty text when it left it. Only a person watching needs it.
  virtual void nortifyStep(const STRING& step) { (void)step; }
  // Asks the caller to run a command line as the desktop user; true when it ran.
  virtual bool nortifyUserModeCommand(const STRING& command) {
    (void)command;
    return false;
  }
};

}  // namespace WqdUtilityLib
