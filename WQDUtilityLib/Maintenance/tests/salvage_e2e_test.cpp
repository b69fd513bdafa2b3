// Salvage over real mounts of a virtual cartridge: one whose files are all
// still referenced (the search, its summary, the dialogue, what it leaves),
// and one that lost a file to a folder flush that did not reach the disc.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "EFECacheFile.h"
#include "Salvage.h"
#include "Util.h"
#include "jex/platform/paths.h"
#include "loss_rig.h"
#include "percent_log.h"
#include "volume_rig.h"

namespace {

namespace fs = std::filesystem;
using volumecontrol_testing::VolumeRig;
using WqdUtilityLib::DriveCtrl;
using WqdUtilityLib::Salvage;
using WqdUtilityLib::WQDUtilityLibException;
using W = WqdUtilityLib::WQDUtility;
using maintenance_testing::loseFolderFlush;
using maintenance_testing::makeRealTime;
using maintenance_testing::patientUnmount;

class Script : public W::SalvageCallback {
 public:
  explicit Script(std::vector<uint32_t> finish) : finish_(std::move(finish)) {}
  uint32_t notifySalvageStatus(W::SV_Status status, const boost::optional<std::vector<uint32_t>>& ranks,
                               uint32_t& point) override {
    EXPECT_FALSE(ranks.has_value());
    statuses.push_back(status);
    if (status == W::SEARCHING) return W::RESTART;
    point = 0;
    if (next_ < finish_.size()) return finish_[next_++];
    return W::CANCEL;
  }
  void notifySalvageCloseOther(W::SV_Function) override { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }
  void notifySalvagePoint(const W::SalvagePoint& p) override { points.push_back(p); }
  void notifySalvageError(uint32_t code) override { errors.push_back(code); }
  std::vector<W::SV_Status> statuses;
  std::vector<W::SalvagePoint> points;
  std::vector<uint32_t> errors;

 private:
  std::vector<uint32_t> finish_;
  size_t next_ = 0;
};

std::string toolLog(const fs::path& root) {
  std::string all;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file() && e.path().filename().string().rfind("JEX", 0) == 0 && e.path().extension() == ".log") {
      std::ifstream in(e.path());
      all.append(std::istreambuf_iterator<char>(in), {});
    }
  return all;
}

TEST(SalvageE2E, NothingLostSearchesReportsAndLeavesTheCartridgeAsItWas) {
  VOLUME_E2E_OR_SKIP();
  VolumeRig rig;
  {
    DriveCtrl ctrl(rig.device(), false, nullptr);
    ASSERT_EQ(ctrl.mount({}, true), 0u);
    std::ofstream(fs::path(ctrl.mountPath()) / "kept.txt") << "kept";
    WqdUtilityLib::UTIL_RESULT r = ctrl.unmount(false);
    for (int i = 0; i < 300 && r == 0x00210007u; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      r = ctrl.unmount(false);
    }
    ASSERT_EQ(r, 0u);
  }
  std::string cache;
  WqdUtilityLib::EFECacheFile::getCachePath(cache);
  // Preview (choice 2 at the end of the search), the same preview again
  // (choice 2 after it), then cancel.
  Script cb({W::MOUNT, W::MOUNT, W::CANCEL});
  // The cartridge is not mounted: the check's bar moves all the same.
  maintenance_testing::PercentLog bar;
  WqdUtilityLib::UTIL_RESULT r = 0;
  try {
    Salvage s(&bar, &cb, rig.device());
    r = s.doSalvage();
  } catch (const WQDUtilityLibException& e) {
    r = e.getResult();
  }
  EXPECT_EQ(r, 0x0F00FFFFu);
  bar.expectRising(1);
  for (auto k : bar.kinds()) EXPECT_EQ(k, WqdUtilityLib::ProcessCallback::SALVAGE);
  EXPECT_TRUE(cb.points.empty()) << "no file to bring back";
  const auto previews = std::count_if(cb.statuses.begin(), cb.statuses.end(), [](W::SV_Status s) {
    return s == W::MOUNT_ERROR || s == W::MOUNT_READONLY || s == W::MOUNT_WRITABLE;
  });
  EXPECT_EQ(previews, 2);
  ASSERT_GE(cb.statuses.size(), 2u);
  EXPECT_EQ(cb.statuses.front() == W::SEARCHING ? W::SEARCH_FINISH : cb.statuses.front(), W::SEARCH_FINISH);
  const std::string log = toolLog(rig.root.path());
  EXPECT_NE(log.find("[Volume Check]Search Completed. MediaID: "), std::string::npos) << log.substr(0, 2000);
  EXPECT_NE(log.find("Media Type: R 25GB,  SP(SlotNo:0 LSN:"), std::string::npos);
  EXPECT_NE(log.find(", SUCCESS,  RBN(W:0 M:0(Tgt:0/UnRef:0) L:"), std::string::npos);
  // Every EFE cache file it wrote is gone.
  if (fs::exists(cache)) {
    EXPECT_TRUE(fs::is_empty(cache));
  }

  // Nothing was merged, so nothing on the cartridge says it was salvaged.
  DriveCtrl ctrl(rig.device(), false, nullptr);
  ASSERT_EQ(ctrl.mount({}, true), 0u);
  uint32_t svg = 7;
  ASSERT_EQ(ctrl.getCartridgeSvgStatus(svg), 0u);
  EXPECT_EQ(svg, 0u);
  EXPECT_TRUE(fs::exists(fs::path(ctrl.mountPath()) / "kept.txt"));
  WqdUtilityLib::UTIL_RESULT u = ctrl.unmount(false);
  for (int i = 0; i < 300 && u == 0x00210007u; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    u = ctrl.unmount(false);
  }
  EXPECT_EQ(u, 0u);
}

// The drive unplugged while the search runs: it vanishes at the first
// command after the search's first report.
class UnplugWhileSearching : public Script {
 public:
  explicit UnplugWhileSearching(jex::sim::VirtualDrive& drive) : Script({W::MOUNT}), drive_(drive) {}
  uint32_t notifySalvageStatus(W::SV_Status status, const boost::optional<std::vector<uint32_t>>& r,
                               uint32_t& point) override {
    if (status == W::SEARCHING && !unplugged) {
      drive_.inject_vanish(1);
      unplugged = true;
    }
    return Script::notifySalvageStatus(status, r, point);
  }
  bool unplugged = false;

 private:
  jex::sim::VirtualDrive& drive_;
};

TEST(SalvageE2E, ADriveUnpluggedDuringTheSearchFailsTheCheckWithItsCode) {
  VOLUME_E2E_OR_SKIP();
  VolumeRig rig;
  {
    DriveCtrl ctrl(rig.device(), false, nullptr);
    ASSERT_EQ(ctrl.mount({}, true), 0u);
    std::ofstream(fs::path(ctrl.mountPath()) / "kept.txt") << "kept";
    ASSERT_EQ(patientUnmount(ctrl), 0u);
  }
  UnplugWhileSearching cb(*rig.drive);
  WqdUtilityLib::UTIL_RESULT r = 0;
  try {
    Salvage s(nullptr, &cb, rig.device());
    r = s.doSalvage();
  } catch (const WQDUtilityLibException& e) {
    r = e.getResult();
  }
  ASSERT_TRUE(cb.unplugged) << "the search never reported";
  std::string seen;
  for (auto st : cb.statuses) seen += std::to_string(st) + " ";
  // Not "nothing lost": the search did not finish, and the check says so.
  EXPECT_EQ(std::find(cb.statuses.begin(), cb.statuses.end(), W::SEARCH_FINISH), cb.statuses.end()) << seen;
  EXPECT_NE(r, 0u);
  EXPECT_NE(r, 0x0F00FFFFu) << "a failure, not a cancel";
  const std::string log = toolLog(rig.root.path());
  EXPECT_NE(log.find(", ERROR,  RBN("), std::string::npos);
}

std::string readAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Applies the salvage as soon as its preview allows it, noting what the
// preview showed of `name`.
class ApplyWhenWritable : public Script {
 public:
  ApplyWhenWritable(std::string root, std::string name) : Script({}), root_(std::move(root)), name_(std::move(name)) {}
  uint32_t notifySalvageStatus(W::SV_Status status, const boost::optional<std::vector<uint32_t>>& r,
                               uint32_t& point) override {
    if (status == W::MOUNT_WRITABLE) {
      statuses.push_back(status);
      for (const auto& m : volumecontrol_testing::mountsBelow(root_)) {
        std::error_code ec;
        if (fs::exists(fs::path(m) / name_, ec)) previewSize = fs::file_size(fs::path(m) / name_, ec);
      }
      return W::WRITABLE;
    }
    return Script::notifySalvageStatus(status, r, point);
  }
  uintmax_t previewSize = 0;

 private:
  std::string root_, name_;
};

TEST(SalvageE2E, AFileWhoseFolderFlushDidNotReachTheDiscIsBroughtBack) {
  VOLUME_E2E_OR_SKIP();
  jex::sim::DriveSpec spec;
  spec.medium_type = 0xF1;
  VolumeRig rig(spec);
  std::string lost(300 * 1024, '\0');
  for (size_t i = 0; i < lost.size(); ++i) lost[i] = static_cast<char>(i * 31 + 7);
  for (const auto& [name, text] : {std::pair<std::string, std::string>{"keep.txt", "keep"}, {"lost.bin", lost}}) {
    DriveCtrl ctrl(rig.device(), false, nullptr);
    ASSERT_EQ(ctrl.mount({}, true), 0u);
    const fs::path file = fs::path(ctrl.mountPath()) / name;
    std::ofstream(file, std::ios::binary) << text;
    makeRealTime(ctrl, file);
    // The close left the file's entry and its folder on the disc; a folder
    // changed after it makes the unmount's flush write the folder again, the
    // flush whose folder is then lost.
    maintenance_testing::touchFolder(ctrl.mountPath());
    ASSERT_EQ(patientUnmount(ctrl), 0u);
  }
  loseFolderFlush(*rig.drive, "lost.bin");
  // The state as another computer sees it: no cached metadata of this
  // cartridge from the sessions before.
  fs::remove_all(jex::platform::host_path("/opt/qorv/jexudf/FsCacheFile/Caches/FsCache"));
  {
    DriveCtrl ctrl(rig.device(), false, nullptr);
    ASSERT_EQ(ctrl.mount({}, true), 0u);
    EXPECT_TRUE(fs::exists(fs::path(ctrl.mountPath()) / "keep.txt"));
    EXPECT_FALSE(fs::exists(fs::path(ctrl.mountPath()) / "lost.bin")) << "the newest folder must not name it";
    ASSERT_EQ(patientUnmount(ctrl), 0u);
  }

  ApplyWhenWritable cb(rig.root.path().string(), "lost.bin");
  WqdUtilityLib::UTIL_RESULT r = 0xDEAD;
  try {
    Salvage s(nullptr, &cb, rig.device());
    r = s.doSalvage();
  } catch (const WQDUtilityLibException& e) {
    r = e.getResult();
  }
  std::string seen;
  for (auto s : cb.statuses) seen += std::to_string(s) + " ";
  for (const auto& p : cb.points) seen += "[" + p.path + "|" + p.name + "] ";
  ASSERT_EQ(r, 0u) << std::hex << r << " " << seen;
  EXPECT_NE(std::find(cb.statuses.begin(), cb.statuses.end(), W::MOUNT_WRITABLE), cb.statuses.end()) << seen;
  EXPECT_EQ(cb.previewSize, lost.size()) << "the read-only preview shows the file";
  ASSERT_EQ(cb.points.size(), 1u) << seen;
  EXPECT_EQ(cb.points[0].name, "lost.bin");
  EXPECT_EQ(cb.points[0].name.find('\0'), std::string::npos) << "no trailing terminator";
  std::string cache;
  WqdUtilityLib::EFECacheFile::getCachePath(cache);
  if (fs::exists(cache)) {
    EXPECT_TRUE(fs::is_empty(cache)) << "no EFE file remains";
  }

  // The merged state is the volume now, on every later mount.
  DriveCtrl ctrl(rig.device(), false, nullptr);
  ASSERT_EQ(ctrl.mount({}, true), 0u);
  EXPECT_EQ(readAll(fs::path(ctrl.mountPath()) / "lost.bin"), lost);
  EXPECT_EQ(readAll(fs::path(ctrl.mountPath()) / "keep.txt"), "keep");
  ASSERT_EQ(patientUnmount(ctrl), 0u);

  // Another reader of the disc counts both files.
  const fs::path image = rig.root.path() / "slot0.img";
  rig.drive->export_slot(0, image);
  std::vector<std::string> lines;
  EXPECT_EQ(WqdUtilityLib::runProgram({"/usr/bin/udfinfo", image.string()}, &lines), 0);
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  EXPECT_NE(text.find("numfiles=2"), std::string::npos) << text;
}

}  // namespace
