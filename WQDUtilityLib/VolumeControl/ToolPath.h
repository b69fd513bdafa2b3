// Where the host programs that drive control runs are found. With a system
// root set (tests, the demo) a program placed under that root is preferred,
// so a stand-in can take the place of one that cannot run on a virtual drive.
#pragma once

#include <unistd.h>

#include <string>

#include "jex/platform/paths.h"

namespace WqdUtilityLib::volume {

inline std::string toolPath(const std::string& program) {
  const std::string root = jex::platform::jex_root();
  if (!root.empty()) {
    const std::string placed = root + program;
    if (::access(placed.c_str(), X_OK) == 0) return placed;
  }
  return jex::platform::host_path(program);
}

}  // namespace WqdUtilityLib::volume
