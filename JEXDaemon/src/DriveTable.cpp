// The daemon's drive table: the drives the report programs told of, with
// whether a volume of each is mounted.
#include <exception>
#include <fstream>

#include "CommonLog.h"
#include "TextConvert.h"
#include "jex/platform/paths.h"
#include "jexdaemon/DaemonMessages.h"

namespace JEXDaemon {

// The table is built on the first call. Its methods take no lock, so callers must not use it from
// two threads at once.
DeviceInfo& DeviceInfo::instance() {
  static DeviceInfo table;
  return table;
}

// Removing first keeps one entry per block device: with sdb and sdc in the table, a new report of
// sdb leaves sdc, sdb. The mount status is also written to the caller's record, which can then be
// passed on with it.
void DeviceInfo::insert_info(Info& info) {
  remove_info(info);
  update_mount_status(info);
  infos_.push_back(info);
}

void DeviceInfo::remove_info(Info& info) {
  for (auto it = infos_.begin(); it != infos_.end(); ++it) {
    // Only the block device is compared, because a removal carries no character device. The erase
    // invalidates the iterator, hence the immediate return.
    if (it->blockDevice == info.blockDevice) {
      infos_.erase(it);
      return;
    }
  }
}

void DeviceInfo::replace_all(std::vector<Info> infos) {
  infos_ = std::move(infos);
  update_mount_status_all();
}

void DeviceInfo::update_mount_status(const std::vector<std::wstring>& lines, Info& info) {
  const std::wstring dev = JEXUtility::c2w(info.blockDevice);
  // An empty device path would match every line as a prefix, so it is excluded and counts as not
  // mounted. For "/dev/sdb", the line "/dev/sdb1 /media/disc udf" matches on its first 8
  // characters.
  bool mounted = false;
  for (const auto& line : lines) {
    // A partition's path continues the disk's, so its line counts too.
    if (!dev.empty() && line.compare(0, dev.size(), dev) == 0) {
      mounted = true;
      break;
    }
  }
  // Both tests compare with the old flag, so they must precede the assignment; only a change is
  // logged.
  if (mounted && !info.isMediaInsert) JEXU_LOG(LEVEL_D, L"mount status changed to inject. %hs", info.blockDevice.c_str());
  if (!mounted && info.isMediaInsert) JEXU_LOG(LEVEL_D, L"mount status changed to eject. %hs", info.blockDevice.c_str());
  info.isMediaInsert = mounted;
}

void DeviceInfo::update_mount_status(Info& info) {
  std::vector<std::wstring> lines;
  // When the read reports failure, the record keeps the flag it came with.
  if (read_of_mounts_file(lines)) update_mount_status(lines, info);
}

void DeviceInfo::update_mount_status_all() {
  // One reading serves all drives, so they are judged by the same state of the mounts.
  std::vector<std::wstring> lines;
  if (!read_of_mounts_file(lines)) return;
  for (auto& info : infos_) update_mount_status(lines, info);
}

bool DeviceInfo::read_of_mounts_file(std::vector<std::wstring>& lines) {
  try {
    std::ifstream in(jex::platform::host_path("/proc/mounts"));
    // Lines are appended, not replaced; callers pass an empty vector.
    for (std::string line; std::getline(in, line);) lines.push_back(JEXUtility::c2w(line));
    return true;
  } catch (const std::exception& e) {
    JEXU_LOG(LEVEL_E, L"update_mount_status() std::exception:%hs", e.what());
    return false;
  }
}

void DeviceInfo::dump() const {
  for (const auto& i : infos_)
    JEXU_LOG(LEVEL_D, L"sd_device_path=%hs, sg_device_path=%hs, is_media_insert=%hs", i.blockDevice.c_str(),
             i.characterDevice.c_str(), i.isMediaInsert ? "true" : "false");
}

}  // namespace JEXDaemon
