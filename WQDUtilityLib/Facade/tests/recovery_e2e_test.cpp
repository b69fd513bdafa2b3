// Recovery-required files, their rebuild into a folder and the media check
// through the facade over a real mount.
#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <thread>

#include "e2e_rig.h"
#include "loss_rig.h"

using namespace facade_e2e;
using WqdUtilityLib::DriveCtrl;
using WqdUtilityLib::WQDUtility;

namespace {

// The written file: its name in the output folder, or a full path.
std::vector<char> readAll(const fs::path& folder, const std::string& written) {
  const fs::path p = fs::path(written).is_absolute() ? fs::path(written) : folder / written;
  std::ifstream in(p, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

WqdUtilityLib::UTIL_RESULT patientUnmount(DriveCtrl& ctrl) {
  WqdUtilityLib::UTIL_RESULT r = ctrl.unmount(false);
  for (int i = 0; i < 300 && r == 0x00210007u; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    r = ctrl.unmount(false);
  }
  return r;
}

class Never : public WQDUtility::RecoveryFileCallback, public WQDUtility::MediaCheckCallback {
 public:
  bool isCanceled() override { return false; }
};

}  // namespace

TEST(RecoveryE2E, ListedFileIsRebuiltIntoAFolderAndLeavesTheList) {
  VOLUME_E2E_OR_SKIP();
  VolumeRig rig;
  auto ctrl = std::make_unique<DriveCtrl>(rig.device(), false, nullptr);
  std::vector<char> data(5 * 65536 + 77);
  std::mt19937 rng(3);
  for (auto& c : data) c = static_cast<char>(rng());
  ASSERT_EQ(ctrl->mount({}, true), 0u);
  ASSERT_EQ(::mkdir((ctrl->mountPath() + "/docs").c_str(), 0755), 0);
  {
    std::ofstream out(ctrl->mountPath() + "/docs/data.bin", std::ios::binary);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  ASSERT_EQ(patientUnmount(*ctrl), 0u);
  ASSERT_EQ(ctrl->mount({}, true), 0u);
  ctrl.reset();  // the mount stays; no control file is held

  WQDUtility utility(rig.device(), nullptr);
  WQDUtility::VecRecoveryRequiredFile list;
  ASSERT_EQ(utility.getRecoveryRequiredFile(list), 0u);
  EXPECT_TRUE(list.empty());
  {
    // Its own controller: the control file is closed again before the facade
    // needs the volume unused.
    DriveCtrl marker(rig.device(), false, nullptr);
    uint32_t count = 0;
    ASSERT_EQ(marker.getFileNodeListNum("/", count), 0u);
    std::vector<KVXFS_FILE_NODE_INFO> nodes(count + 4);
    count = static_cast<uint32_t>(nodes.size());
    ASSERT_EQ(marker.getFileNodeList("/", nodes.data(), count), 0u);
    uint64_t id = 0;
    for (uint32_t i = 0; i < count; ++i)
      if (std::string(nodes[i].Name) == "data.bin") id = nodes[i].UniqueId;
    ASSERT_NE(id, 0u);
    ASSERT_EQ(marker.registerRecoveryRequiredFile(id), 0u);
  }
  ASSERT_EQ(utility.getRecoveryRequiredFile(list), 0u);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].path, "/docs/data.bin");

  const fs::path out = rig.root.path() / "out";
  fs::create_directories(out);
  Never never;
  std::string written;
  ASSERT_EQ(utility.doRecoveryFile(list[0], out.string(), &never, written, nullptr), 0u)
      << (dumpLogs(rig.root.path()), "");
  EXPECT_EQ(readAll(out, written).size(), data.size()) << written;
  EXPECT_TRUE(readAll(out, written) == data) << written;
  ASSERT_EQ(utility.getRecoveryRequiredFile(list), 0u);
  EXPECT_TRUE(list.empty());
  // By path: the file again, under another name; a path out of the volume is refused.
  std::string second;
  ASSERT_EQ(utility.doRecoveryFile("/docs/data.bin", out.string(), &never, second, nullptr), 0u);
  EXPECT_NE(second, written);
  EXPECT_TRUE(readAll(out, second) == data) << second;
  EXPECT_EQ(utility.doRecoveryFile("/../etc/passwd", out.string(), &never, second, nullptr), 0x00220001u);
  // The empty path of a listed file that the volume no longer has names no
  // file: nothing is rebuilt (not the volume's root folder either).
  EXPECT_EQ(utility.doRecoveryFile("", out.string(), &never, second, nullptr), 0x00220001u);

  WQDUtility::MediaCheckResult verdict = WQDUtility::MC_MIGRATE_IMMEDIATELY;
  ASSERT_EQ(utility.doMediaCheck(false, verdict, &never), 0u) << (dumpLogs(rig.root.path()), "");
  EXPECT_EQ(verdict, WQDUtility::MC_OK);
  unmountAll(rig);
}

// A file listed because units of it answer read errors: the recovery meets
// the errors, rebuilds the file from its parity, and the file leaves the list
// (the close of the damaged file, which lists it again, comes before the
// entry is cleared).
TEST(RecoveryE2E, AFileWithReadErrorsIsRebuiltAndLeavesTheList) {
  VOLUME_E2E_OR_SKIP();
  VolumeRig rig;
  constexpr uint32_t kUnit = 65536;
  std::vector<char> data(24 * kUnit + 99);
  std::mt19937 rng(9);
  for (auto& c : data) c = static_cast<char>(rng());
  uint64_t id = 0;
  {
    DriveCtrl ctrl(rig.device(), false, nullptr);
    ASSERT_EQ(ctrl.mount({}, true), 0u);
    {
      std::ofstream out(ctrl.mountPath() + "/bad.bin", std::ios::binary);
      out.write(data.data(), static_cast<std::streamsize>(data.size()));
    }
    ASSERT_EQ(patientUnmount(ctrl), 0u);
    ASSERT_EQ(ctrl.mount({}, true), 0u);
    const std::string file = ctrl.mountPath() + "/bad.bin";
    std::string stream;
    ASSERT_EQ(WqdUtilityLib::DriveParityVolume(ctrl).getParityName(file, stream), 0u) << "no parity stream";
    rig.drive->inject_read_error(maintenance_testing::lsnOfUnit(ctrl, file, 3, kUnit), 1);
    uint32_t count = 0;
    ASSERT_EQ(ctrl.getFileNodeListNum("/", count), 0u);
    std::vector<KVXFS_FILE_NODE_INFO> nodes(count + 4);
    count = static_cast<uint32_t>(nodes.size());
    ASSERT_EQ(ctrl.getFileNodeList("/", nodes.data(), count), 0u);
    for (uint32_t i = 0; i < count; ++i)
      if (std::string(nodes[i].Name) == "bad.bin") id = nodes[i].UniqueId;
    ASSERT_NE(id, 0u);
    ASSERT_EQ(ctrl.registerRecoveryRequiredFile(id), 0u);
  }
  WQDUtility utility(rig.device(), nullptr);
  WQDUtility::VecRecoveryRequiredFile list;
  ASSERT_EQ(utility.getRecoveryRequiredFile(list), 0u);
  ASSERT_EQ(list.size(), 1u);
  const fs::path out = rig.root.path() / "out";
  fs::create_directories(out);
  Never never;
  std::string written;
  ASSERT_EQ(utility.doRecoveryFile(list[0], out.string(), &never, written, nullptr), 0u)
      << (dumpLogs(rig.root.path()), "");
  EXPECT_TRUE(readAll(out, written) == data) << written;
  ASSERT_EQ(utility.getRecoveryRequiredFile(list), 0u);
  EXPECT_TRUE(list.empty()) << "still listed: " << (list.empty() ? "" : list[0].path);
  unmountAll(rig);
}
