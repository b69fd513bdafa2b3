// Salvage over a real mount of a virtual cartridge whose files are all still
// referenced: the search, its summary, the dialogue, and what it leaves.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "EFECacheFile.h"
#include "Salvage.h"
#include "volume_rig.h"

namespace {

namespace fs = std::filesystem;
using volumecontrol_testing::VolumeRig;
using WqdUtilityLib::DriveCtrl;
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
  // Preview once (choice 2), then cancel.
  Script cb({W::MOUNT, W::CANCEL});
  WqdUtilityLib::UTIL_RESULT r = 0;
  try {
    Salvage s(nullptr, &cb, rig.device());
    r = s.doSalvage();
  } catch (const WQDUtilityLibException& e) {
    r = e.getResult();
  }
  EXPECT_EQ(r, 0x0F00FFFFu);
  EXPECT_TRUE(cb.points.empty()) << "no file to bring back";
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

}  // namespace
