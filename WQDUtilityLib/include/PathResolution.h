// From a mount path or a file to the device and volume that hold it.
// (Device to mount path and the generic nodes: DriveControl/DeviceLookup.h.)
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "WQDUtilityLibException.h"

namespace WqdUtilityLib {

using STRING = std::string;

// File-system type of an archive volume in the mount table.
constexpr const char* g_DeviceType = "fuseblk";

// Device of the mount table entry with this mount path and type, by its
// system name ("/dev/sdb"); empty when none or when that device is none of
// the system's own (jex::platform::system_device).
std::string DeviceFilePathFromMountPath(const std::string& mountPath, const std::string& type);

// (device, mount path) of every entry of that type whose device is one of the
// system's own, by its system name, in table order.
std::vector<std::pair<std::string, std::string>> MountedDevices(const std::string& type);

// Mount point and device of the archive volume that holds `file`; 0x00210001 when none.
UTIL_RESULT GetMountPathAndDevicePathFromFilename(const STRING& file, STRING& mountPath, STRING& device);

// Innermost mounted file system of any type that holds `file`.
bool GetDevicePathFromFilename(const std::string& file, std::string& device, std::string& type);

// True for the Fibre Channel models.
bool isJEXF(const std::string& productId);

namespace testing {
// Reads the mount table from `path` instead of /proc/mounts ("" restores it).
void setMountTable(const std::string& path);
}  // namespace testing

}  // namespace WqdUtilityLib
