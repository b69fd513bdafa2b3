// The facade over a real mount of a virtual cartridge: the volume rig of
// drive control, and a desktop stand-in that mounts the volume when the
// library asks for the desktop's mount.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "DriveCtrl.h"
#include "WQDUtility.h"
#include "volume_rig.h"

namespace facade_e2e {

using namespace volumecontrol_testing;

class Desktop : public WqdUtilityLib::ProcessCallback {
 public:
  explicit Desktop(std::string device) : device_(std::move(device)) {}
  void nortifyProgress(uint8_t percent, FunctionKind) override {
    std::lock_guard<std::mutex> g(m_);
    percents_.push_back(percent);
  }
  bool nortifyUserModeCommand(const WqdUtilityLib::STRING& command) override {
    std::lock_guard<std::mutex> g(m_);
    commands_.push_back(command);
    if (command == "/usr/bin/udisksctl mount -b " + device_) {
      WqdUtilityLib::DriveCtrl ctrl(device_, false, nullptr);
      return ctrl.mount({}, true) == 0;
    }
    return true;
  }
  std::vector<int> progress() {
    std::lock_guard<std::mutex> g(m_);
    return percents_;
  }
  std::vector<std::string> commands() {
    std::lock_guard<std::mutex> g(m_);
    return commands_;
  }

 private:
  std::string device_;
  std::mutex m_;
  std::vector<int> percents_;
  std::vector<std::string> commands_;
};

inline void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Mounts the volume writable, lets `fill` write into it and unmounts it.
template <typename F>
void withWritableMount(const std::string& device, F&& fill) {
  WqdUtilityLib::DriveCtrl ctrl(device, false, nullptr);
  ASSERT_EQ(ctrl.mount({}, true), 0u);
  fill(ctrl.mountPath());
  ASSERT_EQ(ctrl.unmount(false), 0u);
}

inline std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    out.push_back(it->path().filename().string());
  return out;
}

// Every mount below the rig's root ends; the drive keeps running.
inline void unmountAll(VolumeRig& rig) {
  const std::string prefix = rig.root.path().string();
  for (const auto& m : mountsBelow(prefix))
    if (::umount2(m.c_str(), 0) != 0) ::umount2(m.c_str(), MNT_DETACH);
  waitUntil([&] { return mountProgramsBelow(prefix).empty(); }, std::chrono::seconds(60));
}

// The tail of each log file of the root, for a failed test's output.
inline void dumpLogs(const fs::path& root, size_t tail = 60) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root / "var/log", ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path());
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    std::printf("==== %s\n", it->path().c_str());
    for (size_t i = lines.size() > tail ? lines.size() - tail : 0; i < lines.size(); ++i)
      std::printf("%s\n", lines[i].c_str());
  }
}

}  // namespace facade_e2e
