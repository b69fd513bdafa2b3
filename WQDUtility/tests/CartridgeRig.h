// A virtual cartridge that the real mount program mounts, served by the real
// daemon and operations program, with the desktop's mount command recorded
// and carried out as the desktop session would.
// The rig first: the drive simulator's records use names Qt takes as keywords.
#pragma once

#include "volume_rig.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "DaemonRig.h"
#include "OperatorHarness.h"

namespace jexutility_testing {

class CartridgeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    VOLUME_E2E_OR_SKIP();
    // A serial number of this test's own: drives are found by it.
    jex::sim::DriveSpec spec = driveSpec();
    spec.serial = serial();
    rig = std::make_unique<volumecontrol_testing::VolumeRig>(spec);
    link(JEX_TOOL_PATH, "/usr/sbin/jexutility-tools");
    link(JEX_DRIVE_ALL_PATH, "/usr/bin/jex-drive.all");
    // The desktop's mount command, as the program runs it for the tool.
    std::filesystem::create_directories(jex::platform::jex_root() + "/usr/bin");
    const std::string stub = jex::platform::jex_root() + "/usr/bin/udisksctl";
    std::ofstream(stub) << "#!/bin/sh\necho \"$@\" >> '" << jex::platform::host_path("/tmp/udisksctl.args")
                        << "'\nexec '" << JEXUTILITY_DESKTOP_MOUNT << "' \"$3\"\n";
    std::filesystem::permissions(stub, std::filesystem::perms::owner_all);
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
  // The drive a test asks for; the serial number is set by the fixture.
  virtual jex::sim::DriveSpec driveSpec() const { return {}; }
  std::string device() const { return rig->device(); }
  std::string serial() const { return "GU" + std::to_string(::getpid() % 1000000); }
  // How the operators name the drive to the tool here: its block device (the
  // tool takes either; its search by serial number also meets the loop-backed
  // drives of other test roots on this host).
  std::string driveName() const { return device(); }
  // What the desktop's mount command was asked, one line a call.
  std::string desktopMountCalls() const {
    std::ifstream in(jex::platform::host_path("/tmp/udisksctl.args"));
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  // Takes back the mount the desktop made when the tool asked for it.
  void desktopUnmount() const {
    WqdUtilityLib::DriveCtrl ctrl(device(), false, nullptr);
    ctrl.unmount(false);
  }
  void runBridge(OperatorRun& run, JEXSpecificOperationBridge* b) {
    run.start(b);
    ASSERT_TRUE(run.waitGone(300));
  }

  std::unique_ptr<volumecontrol_testing::VolumeRig> rig;
  Daemon daemon;
};

}  // namespace jexutility_testing
