// A virtual cartridge that the mount program mounts for real, as the
// programs' end-to-end cases use it. A case is skipped where no volume can
// be mounted; the rig goes however the case ends.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "volume_rig.h"

namespace jexshell_testing {

class OverVolume : public ::testing::Test {
 protected:
  void SetUp() override {
    VOLUME_E2E_OR_SKIP();
    rig = std::make_unique<volumecontrol_testing::VolumeRig>(driveSpec());
  }
  void TearDown() override {
    if (rig) rig->cleanUp();
  }
  // The drive the rig starts with.
  virtual jex::sim::DriveSpec driveSpec() const { return {}; }
  std::string device() const { return rig->device(); }

  // One writable session: mount, `body`, unmount (the flush), tried again
  // while a file just closed still counts as open. Without a body it is the
  // first mount that prepares a blank cartridge and leaves the drive's
  // state file.
  void session(const std::function<void(const std::filesystem::path&)>& body = nullptr) {
    WqdUtilityLib::DriveCtrl ctrl(device(), false, nullptr);
    ASSERT_EQ(ctrl.mount({}, true), 0u);
    if (body) {
      ASSERT_NO_FATAL_FAILURE(body(ctrl.mountPath()));
    }
    WqdUtilityLib::UTIL_RESULT r = ctrl.unmount(false);
    for (int i = 0; i < 300 && r == 0x00210007u; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      r = ctrl.unmount(false);
    }
    ASSERT_EQ(r, 0u);
  }

  std::unique_ptr<volumecontrol_testing::VolumeRig> rig;
};

}  // namespace jexshell_testing
