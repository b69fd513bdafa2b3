// Operators that change a cartridge, over the real daemon and operations
// program, on a virtual cartridge that the real mount program mounts; the
// change is checked on the cartridge afterwards.
// The rig first: the drive simulator's records use names Qt takes as keywords.
#include "CartridgeRig.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Operators.h"

namespace {

namespace fs = std::filesystem;
using jexutility_testing::OperatorRun;

// Each test runs one operator through runBridge, then mounts the cartridge with its own DriveCtrl,
// so the checks rest on the volume as well as on the result the operator reports.
class OverRealCartridge : public jexutility_testing::CartridgeFixture {
 protected:
  // The desktop's mount is released first so that this one can take the drive. A failed mount
  // comes back as a marker text, which makes the caller's comparison fail with a readable reason.
  std::string mountedLabel() const {
    desktopUnmount();
    WqdUtilityLib::DriveCtrl ctrl(device(), false, nullptr);
    if (ctrl.mount({"noedit"}, true) != 0) return "<not mounted>";
    std::string label = "<unreadable>";
    ctrl.getVolumeLabel(label);
    ctrl.unmount(false);
    return label;
  }
};

TEST_F(OverRealCartridge, LabelChangeAsksTheDesktopToMountAndTheVolumeShowsTheLabel) {
  OperatorRun run;
  auto* b = new JEXSpecificOperationBridge();
  b->initializeForSetLabel(driveName(), "GUI,LABEL");
  runBridge(run, b);
  // Exactly one notice is required, and stopping here also protects the index below.
  ASSERT_EQ(run.notices.size(), 1u);
  EXPECT_EQ(run.notices[0].value("result").toUInt(), 0u) << (run.errors.empty() ? "" : run.errors[0]);
  // Comparing the whole text also proves that the desktop was asked once, for this device only.
  EXPECT_EQ(desktopMountCalls(), "mount -b " + device() + "\n");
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
  // No mount options are passed, so a read-only volume is not something the test itself asked for.
  ASSERT_EQ(ctrl.mount({}, true), 0u);
  EXPECT_NE(::mkdir((ctrl.mountPath() + "/newdir").c_str(), 0755), 0);
  // EROFS tells a read-only file system apart from other mkdir failures, such as a name that
  // exists.
  EXPECT_EQ(errno, EROFS);
  ctrl.unmount(false);
}

TEST_F(OverRealCartridge, FormatRemovesTheFilesOfTheVolume) {
  {
    WqdUtilityLib::DriveCtrl ctrl(device(), false, nullptr);
    ASSERT_EQ(ctrl.mount({}, true), 0u);
    // The temporary stream closes at the end of this statement, so the file is written out before
    // the unmount.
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
  // This must stop the test on failure, since without a mount the old file would seem to be gone.
  ASSERT_EQ(ctrl.mount({"noedit"}, true), 0u);
  EXPECT_FALSE(fs::exists(ctrl.mountPath() + "/old.txt"));
  ctrl.unmount(false);
}

}  // namespace
