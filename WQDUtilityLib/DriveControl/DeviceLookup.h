// Where a drive is: its generic node, its mounts, the product drives present.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace WqdUtilityLib::DriveLookup {

// Mount path of the first /proc/mounts entry of that device and type; empty when none.
std::string GetMountPathFromDevicePath(const std::string& device, const std::string& type);
// (device, mount path) of every entry of that type, in table order.
std::vector<std::pair<std::string, std::string>> GetMountPathFromDevicePath(const std::string& type);
// The generic node ("sg3") of a block device's kernel name ("sdb"); empty when none.
std::string get_generic_device(const std::string& kernelName);
// Generic node names of the lines of /proc/scsi/sg/device_strs that name a product drive.
std::vector<std::string> GetDeviceSgName();

}  // namespace WqdUtilityLib::DriveLookup
