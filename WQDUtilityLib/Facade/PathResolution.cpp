/*
 * Finds the mounted volume a path belongs to by reading the mount table afresh on each lookup.
 * walkMounts hands the entries to a visitor, and the lookups from a file name repeat that walk for
 * each parent folder until a mount point matches. The table's path is the only shared state and is
 * guarded by a mutex.
 */
#include "PathResolution.h"

#include <mntent.h>

#include <functional>
#include <mutex>

#include "FacadeLog.h"
#include "UtilResult.h"
#include "jex/platform/paths.h"

namespace WqdUtilityLib {

namespace {

std::mutex g_tableMu;
std::string g_table;

// Returns a copy made under the lock, so the walk itself runs unlocked; an empty setting selects
// the kernel's table.
std::string tablePath() {
  std::lock_guard<std::mutex> g(g_tableMu);
  return g_table.empty() ? "/proc/mounts" : g_table;
}

// Walks the table in file order until `visit` returns true; getmntent undoes
// the kernel's octal escapes of blanks in paths.
void walkMounts(const std::function<bool(const mntent&)>& visit) {
  FILE* fp = ::setmntent(tablePath().c_str(), "r");
  // A table that cannot be opened looks like an empty one: the lookups then report no match, not
  // an error.
  if (fp == nullptr) return;
  mntent entry{};
  char buf[8192];
  while (::getmntent_r(fp, &entry, buf, sizeof buf) != nullptr)
    if (visit(entry)) break;
  ::endmntent(fp);
}

}  // namespace

namespace testing {
void setMountTable(const std::string& path) {
  std::lock_guard<std::mutex> g(g_tableMu);
  g_table = path;
}
}  // namespace testing

std::string DeviceFilePathFromMountPath(const std::string& mountPath, const std::string& type) {
  std::string device;
  walkMounts([&](const mntent& e) {
    UL_LOG(1, L"mount= %-20s device= %s", e.mnt_dir, e.mnt_fsname);
    if (type == e.mnt_type && mountPath == e.mnt_dir) {
      // May come back empty for a device that is not this system's; the walk still stops, and the
      // caller sees no match.
      device = jex::platform::system_device(e.mnt_fsname);
      return true;
    }
    return false;
  });
  return device;
}

std::vector<std::pair<std::string, std::string>> MountedDevices(const std::string& type) {
  std::vector<std::pair<std::string, std::string>> out;
  walkMounts([&](const mntent& e) {
    // Another root's drive (a test's, the demo's) is never this system's.
    if (type == e.mnt_type)
      if (std::string device = jex::platform::system_device(e.mnt_fsname); !device.empty())
        out.emplace_back(std::move(device), e.mnt_dir);
    return false;
  });
  return out;
}

// device must be empty on entry, or the loop is skipped and mountPath stays the file's own path.
// For "/mnt/v/a" it tries "/mnt/v/a", then "/mnt/v", and leaves the matching folder in mountPath.
UTIL_RESULT GetMountPathAndDevicePathFromFilename(const STRING& file, STRING& mountPath, STRING& device) {
  mountPath = file;
  while (device.empty()) {
    device = DeviceFilePathFromMountPath(mountPath, g_DeviceType);
    if (!device.empty()) break;
    size_t slash = mountPath.rfind('/');
    if (slash == std::string::npos) return result::FILE_NOT_IN_VOLUME;
    mountPath.erase(slash);
  }
  return result::OK;
}

bool GetDevicePathFromFilename(const std::string& file, std::string& device, std::string& type) {
  std::string current = file;
  for (;;) {
    bool found = false;
    walkMounts([&](const mntent& e) {
      UL_LOG(1, L"mount= %-20s device= %s type=%s", e.mnt_dir, e.mnt_fsname, e.mnt_type);
      // The rootfs entry is passed over so that the real file system mounted at "/" is the one
      // reported.
      if (current == e.mnt_dir && std::string(e.mnt_type) != "rootfs") {
        device = e.mnt_fsname;
        type = e.mnt_type;
        found = true;
      }
      return found;
    });
    if (found) return true;
    if (current == "/") return false;
    size_t slash = current.rfind('/');
    if (slash == std::string::npos) return false;
    current.erase(slash);
    // Cutting "/mnt" at its slash leaves nothing, so the root is put back and tried last.
    if (current.empty()) current = "/";
  }
}

bool isJEXF(const std::string& productId) {
  return productId == "QRS-K62F" || productId == "QRS-K740F" || productId == "QRS-K850F" || productId == "QLX-K960F";
}

}  // namespace WqdUtilityLib
