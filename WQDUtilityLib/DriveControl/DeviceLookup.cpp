#include "DeviceLookup.h"

#include <dirent.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "DriveControlLog.h"
#include "ProductID.h"
#include "jex/platform/paths.h"
#include "jex/platform/sysfs.h"

namespace WqdUtilityLib::DriveLookup {

namespace {

// /proc/mounts escapes blanks and the like as \ooo.
std::string unescapeMountField(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto octal = [&](size_t k) { return s[k] >= '0' && s[k] <= '7'; };
    if (s[i] == '\\' && s.size() - i >= 4 && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out += static_cast<char>(((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> GetMountPathFromDevicePath(const std::string& type) {
  std::vector<std::pair<std::string, std::string>> out;
  std::ifstream in(jex::platform::host_path("/proc/mounts"));
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string device, mountPath, fsType;
    if (!(words >> device >> mountPath >> fsType)) continue;
    // A device under the system's root (tests, the demo) is named as the system names it.
    if (fsType == type)
      out.emplace_back(jex::platform::system_path(unescapeMountField(device)), unescapeMountField(mountPath));
  }
  return out;
}

std::string GetMountPathFromDevicePath(const std::string& device, const std::string& type) {
  for (const auto& [dev, path] : GetMountPathFromDevicePath(type))
    if (dev == device) return path;
  return {};
}

std::string get_generic_device(const std::string& kernelName) {
  const std::string found = jex::platform::scsi_generic_of(kernelName);
  if (found.empty())
    DC_LOG(LEVEL_I, L"Can't open directory %hs : %hs", ("/sys/block/" + kernelName + "/device/scsi_generic/").c_str(),
           std::strerror(errno));
  return found;
}

std::vector<std::string> GetDeviceSgName() {
  std::vector<std::string> out;
  std::ifstream in(jex::platform::host_path("/proc/scsi/sg/device_strs"));
  int index = 0;
  for (std::string line; std::getline(in, line); ++index)
    if (line.find(csProductIDHead) != std::string::npos || line.find(csProductID_QLX_Head) != std::string::npos)
      out.push_back("sg" + std::to_string(index));
  return out;
}

}  // namespace WqdUtilityLib::DriveLookup
