#include "jex/platform/sysfs.h"

#include <dirent.h>

#include <cerrno>
#include <cstring>

#include "jex/platform/paths.h"

namespace jex::platform {

std::string scsi_generic_of(std::string_view kernel_name) {
  // The name becomes a component of a /sys path: one plain name only.
  if (kernel_name.empty() || kernel_name.find('/') != std::string_view::npos || kernel_name == "." ||
      kernel_name == "..") {
    errno = ENOENT;
    return {};
  }
  const std::string dir = host_path("/sys/block/" + std::string(kernel_name) + "/device/scsi_generic/");
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return {};
  std::string found;
  while (const dirent* e = readdir(d)) {
    if (std::strncmp(e->d_name, "sg", 2) == 0) {
      found = e->d_name;
      break;
    }
  }
  closedir(d);
  if (found.empty()) errno = ENOENT;
  return found;
}

}  // namespace jex::platform
