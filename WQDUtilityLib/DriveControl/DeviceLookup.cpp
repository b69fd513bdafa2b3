/*
 * Answers lookups from system tables: mounts come from MountedDevices, generic nodes from the
 * platform layer and product drives from the sg driver's list.
 */
#include "DeviceLookup.h"

#include <dirent.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "DriveControlLog.h"
#include "ProductID.h"
#include "jex/platform/paths.h"
#include "jex/platform/sysfs.h"

namespace WqdUtilityLib::DriveLookup {

std::vector<std::pair<std::string, std::string>> GetMountPathFromDevicePath(const std::string& type) {
  return MountedDevices(type);
}

std::string GetMountPathFromDevicePath(const std::string& device, const std::string& type) {
  // The match is on the exact name, so /dev/sdb does not find /dev/sdb1.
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
  // The index advances on lines that do not match too, because a line's position is its sg number:
  // matches on the first and third lines give sg0 and sg2. An unreadable list gives an empty
  // result.
  for (std::string line; std::getline(in, line); ++index)
    if (line.find(csProductIDHead) != std::string::npos || line.find(csProductID_QLX_Head) != std::string::npos)
      out.push_back("sg" + std::to_string(index));
  return out;
}

}  // namespace WqdUtilityLib::DriveLookup
