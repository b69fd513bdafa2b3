#include "jex/platform/sysfs.h"

#include <dirent.h>

#include <cerrno>
#include <cstring>
#include <vector>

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

std::string block_device_of(std::string_view sg_name) {
  if (sg_name.compare(0, 2, "sg") != 0 || sg_name.find('/') != std::string_view::npos) {
    errno = ENOENT;
    return {};
  }
  DIR* d = opendir(host_path("/sys/block").c_str());
  if (d == nullptr) return {};
  std::vector<std::string> names;
  while (const dirent* e = readdir(d))
    if (e->d_name[0] != '.') names.emplace_back(e->d_name);
  closedir(d);
  // The same look-up as the mount program's, read the other way round.
  for (const auto& name : names)
    if (scsi_generic_of(name) == sg_name) return name;
  errno = ENOENT;
  return {};
}

}  // namespace jex::platform
