// Operators that change a cartridge, over the real daemon and operations
// program, on a virtual cartridge that the real mount program mounts; the
// change is checked on the cartridge afterwards.
// The rig first: the drive simulator's records use names Qt takes as keywords.
#include "volume_rig.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "DaemonRig.h"
#include "OperatorHarness.h"
#include "Operators.h"

namespace {

namespace fs = std::filesystem;
using jexutility_testing::Daemon;
using jexutility_testing::link;
using jexutility_testing::OperatorRun;
using jexutility_testing::waitUntil;

class OverRealCartridge : public ::testing::Test {
 protected:
  void SetUp() override {
    VOLUME_E2E_OR_SKIP();
    // A serial number of this test's own: drives are found by it.
    jex::sim::DriveSpec spec;
    spec.serial = serial();
    rig = std::make_unique<volumecontrol_testing::VolumeRig>(spec);
    link(JEX_TOOL_PATH, "/usr/sbin/jexutility-tools");
    link(JEX_DRIVE_ALL_PATH, "/usr/bin/jex-drive.all");
    // The desktop's mount command, as the program runs it for the tool.
    fs::create_directories(jex::platform::jex_root() + "/usr/bin");
    const std::string stub = jex::platform::jex_root() + "/usr/bin/udisksctl";
    std::ofstream(stub) << "#!/bin/sh\necho \"$@\" >> '" << jex::platform::host_path("/tmp/udisksctl.args")
                        << "'\nexec '" << JEXUTILITY_DESKTOP_MOUNT << "' \"$3\"\n";
    fs::permissions(stub, fs::perms::owner_all);
    {
      // The mount program prepares the blank cartridge.
      WqdUtilityLib::DriveCtrl ctrl(device(), false, nullptr);
      ASSERT_EQ(ctrl.mount({}, true), 0u);
      ASSERT_EQ(ctrl.unmount(false), 0u);
    }
    daemon.start();
  }
  void TearDown() override {
    daemon.stop();
    if (rig) rig->cleanUp();
  }
  std::string device() const { return rig->device(); }
  std::string serial() const { return "GU" + std::to_string(::getpid() % 1000000); }
  // How the operators name the drive to the tool here: its block device (the
  // tool takes either; its search by serial number also meets the loop-backed
  // drives of other test roots on this host).
  std::string driveName() const { return device(); }
  // Takes back the mount the desktop made when the tool asked for it.
  void desktopUnmount() const {
    WqdUtilityLib::DriveCtrl ctrl(device(), false, nullptr);
    ctrl.unmount(false);
  }
  std::string mountedLabel() const {
    desktopUnmount();
    WqdUtilityLib::DriveCtrl ctrl(device(), false, nullptr);
    if (ctrl.mount({"noedit"}, true) != 0) return "<not mounted>";
    std::string label = "<unreadable>";
    ctrl.getVolumeLabel(label);
    ctrl.unmount(false);
    return label;
  }
  void runBridge(OperatorRun& run, JEXSpecificOperationBridge* b) {
    run.start(b);
    ASSERT_TRUE(run.waitGone(300));
  }

  std::unique_ptr<volumecontrol_testing::VolumeRig> rig;
  Daemon daemon;
};

TEST_F(OverRealCartridge, LabelChangeAsksTheDesktopToMountAndTheVolumeShowsTheLabel) {
  OperatorRun run;
  auto* b = new JEXSpecificOperationBridge();
  b->initializeForSetLabel(driveName(), "GUI,LABEL");
  runBridge(run, b);
  ASSERT_EQ(run.notices.size(), 1u);
  EXPECT_EQ(run.notices[0].value("result").toUInt(), 0u) << (run.errors.empty() ? "" : run.errors[0]);
  std::ifstream in(jex::platform::host_path("/tmp/udisksctl.args"));
  std::string args((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(args, "mount -b " + device() + "\n");
  EXPECT_EQ(mountedLabel(), "GUI,LABEL");
}

TEST_F(OverRealCartridge, FinalizeLeavesTheCartridgeReadOnly) {
  OperatorRun run;
  auto* b = new JEXSpecificDriveOperationBridge(QString::fromStdString(driveName()));
  b->initializeForFinalize();
  runBridge(run, b);
  ASSERT_FALSE(run.notices.empty());
  const uint result = run.notices.back().value("result").toUInt();
  EXPECT_EQ(result, 0u) << (run.errors.empty() ? "" : run.errors[0]);
  desktopUnmount();
  WqdUtilityLib::DriveCtrl ctrl(device(), false, nullptr);
  ASSERT_EQ(ctrl.mount({}, true), 0u);
  EXPECT_NE(::mkdir((ctrl.mountPath() + "/newdir").c_str(), 0755), 0);
  EXPECT_EQ(errno, EROFS);
  ctrl.unmount(false);
}

TEST_F(OverRealCartridge, FormatRemovesTheFilesOfTheVolume) {
  {
    WqdUtilityLib::DriveCtrl ctrl(device(), false, nullptr);
    ASSERT_EQ(ctrl.mount({}, true), 0u);
    std::ofstream(ctrl.mountPath() + "/old.txt") << "old";
    ASSERT_EQ(ctrl.unmount(false), 0u);
  }
  OperatorRun run;
  auto* b = new JEXSpecificDriveOperationBridge(QString::fromStdString(driveName()));
  b->initializeForFormatter(false, 0);
  runBridge(run, b);
  ASSERT_FALSE(run.notices.empty());
  const uint result = run.notices.back().value("result").toUInt();
  EXPECT_EQ(result, 0u) << (run.errors.empty() ? "" : run.errors[0]);
  desktopUnmount();
  WqdUtilityLib::DriveCtrl ctrl(device(), false, nullptr);
  ASSERT_EQ(ctrl.mount({"noedit"}, true), 0u);
  EXPECT_FALSE(fs::exists(ctrl.mountPath() + "/old.txt"));
  ctrl.unmount(false);
}

}  // namespace
