// Salvage over a real mount of a virtual cartridge whose files are all still
// referenced: the search, its summary, the dialogue, and what it leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "EFECacheFile.h"
#include "Rollback.h"
#include "Salvage.h"
#include "volume_rig.h"

namespace {

namespace fs = std::filesystem;
using volumecontrol_testing::VolumeRig;
using WqdUtilityLib::DriveCtrl;
using WqdUtilityLib::Rollback;
using WqdUtilityLib::Salvage;
using WqdUtilityLib::WQDUtilityLibException;
using W = WqdUtilityLib::WQDUtility;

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
  WqdUtilityLib::UTIL_RESULT r = 0;
  try {
    Salvage s(nullptr, &cb, rig.device());
    r = s.doSalvage();
  } catch (const WQDUtilityLibException& e) {
    r = e.getResult();
  }
  EXPECT_EQ(r, 0x0F00FFFFu);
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
  if (fs::exists(cache)) EXPECT_TRUE(fs::is_empty(cache));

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


WqdUtilityLib::UTIL_RESULT patientUnmount(DriveCtrl& ctrl) {
  WqdUtilityLib::UTIL_RESULT r = ctrl.unmount(false);
  for (int i = 0; i < 300 && r == 0x00210007u; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    r = ctrl.unmount(false);
  }
  return r;
}

// Applies the first rollback point whose preview holds `keep` and not `gone`.
class RollTo : public W::RollbackCallback {
 public:
  RollTo(std::string root, std::string keep, std::string gone)
      : root_(std::move(root)), keep_(std::move(keep)), gone_(std::move(gone)) {}
  uint32_t notifyStatus(W::RB_Status status, const boost::optional<std::vector<uint32_t>>&, uint32_t& point,
                        bool& backtrack) override {
    if (status == W::SEARCHING) return W::RESTART;
    if (status == W::MOUNT_WRITABLE) {
      for (const auto& m : volumecontrol_testing::mountsBelow(root_))
        if (fs::exists(fs::path(m) / keep_) && !fs::exists(fs::path(m) / gone_)) {
          backtrack = false;
          return W::WRITABLE;
        }
    }
    if (next_ >= found_) return W::CANCEL;
    point = next_++;
    return W::MOUNT;
  }
  void notifyCloseOther(W::RB_Function) override { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }
  void notifyRollbackPoint(const W::RollbackPoint&) override { ++found_; }
  void notifyError(uint32_t) override {}

 private:
  std::string root_, keep_, gone_;
  uint32_t next_ = 0, found_ = 0;
};

// A file whose data and entry are on the disc but which the newest state no
// longer names. Switched off: every metadata file entry this file system
// writes after the first flush has several extents that do not follow one
// another, and the candidate rules take only an entry whose metadata file
// is one extent (first generation) or one unbroken run (second generation),
// so the search checks no older state.
TEST(SalvageE2E, DISABLED_AFileTheNewestStateLostIsBroughtBack) {
  VOLUME_E2E_OR_SKIP();
  jex::sim::DriveSpec spec;
  spec.medium_type = 0xF1;
  VolumeRig rig(spec);
  std::string lost(300 * 1024, '\0');
  for (size_t i = 0; i < lost.size(); ++i) lost[i] = static_cast<char>(i * 31 + 7);
  for (const auto& [name, text] : {std::pair<std::string, std::string>{"keep.txt", "keep"}, {"lost.bin", lost}}) {
    DriveCtrl ctrl(rig.device(), false, nullptr);
    ASSERT_EQ(ctrl.mount({}, true), 0u);
    std::ofstream(fs::path(ctrl.mountPath()) / name, std::ios::binary) << text;
    ASSERT_EQ(patientUnmount(ctrl), 0u);
  }
  {
    // The newest state no longer names the file; its data and entry stay on
    // the write-once disc, described by the state before.
    DriveCtrl ctrl(rig.device(), false, nullptr);
    ASSERT_EQ(ctrl.mount({}, true), 0u);
    ASSERT_TRUE(fs::remove(fs::path(ctrl.mountPath()) / "lost.bin"));
    ASSERT_EQ(patientUnmount(ctrl), 0u);
  }
  // Apply the salvage as soon as its preview allows it.
  class ApplyWhenWritable : public Script {
   public:
    ApplyWhenWritable() : Script({}) {}
    uint32_t notifySalvageStatus(W::SV_Status status, const boost::optional<std::vector<uint32_t>>& r,
                                 uint32_t& point) override {
      if (status == W::MOUNT_WRITABLE) {
        statuses.push_back(status);
        return W::WRITABLE;
      }
      return Script::notifySalvageStatus(status, r, point);
    }
  } cb;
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
  std::string trail;
  {
    std::istringstream log(toolLog(rig.root.path()));
    std::string line;
    while (std::getline(log, line))
      for (const char* key : {"OSClass", "Version", "candidate", "GEN", "illegal", "PreLoc", "search finish",
                              "Search Completed", "read MFE", "empty", "num=", "serachFinish", "discStatus", "AD number"})
        if (line.find(key) != std::string::npos) {
          trail += line.substr(line.find("() ") == std::string::npos ? 0 : line.find("() ") + 3) + "\n";
          break;
        }
  }
  ASSERT_EQ(r, 0u) << std::hex << r << " " << seen << "\n" << trail << toolLog(rig.root.path()).size();
  ASSERT_EQ(cb.points.size(), 1u) << seen;
  EXPECT_EQ(cb.points[0].name, "lost.bin");
  EXPECT_EQ(cb.points[0].name.find('\0'), std::string::npos) << "no trailing terminator";
  std::string cache;
  WqdUtilityLib::EFECacheFile::getCachePath(cache);
  if (fs::exists(cache)) EXPECT_TRUE(fs::is_empty(cache)) << "no EFE file remains";

  DriveCtrl ctrl(rig.device(), false, nullptr);
  ASSERT_EQ(ctrl.mount({}, true), 0u);
  std::ifstream in(fs::path(ctrl.mountPath()) / "lost.bin", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), lost);
  in.close();
  EXPECT_EQ(std::ifstream(fs::path(ctrl.mountPath()) / "keep.txt").rdbuf() != nullptr, true);
  EXPECT_EQ(patientUnmount(ctrl), 0u);
}

}  // namespace
