// The scan of a piece over a disc written by the mount program, with read
// errors injected on the virtual drive.
#include <fstream>

#include "UDFReader.h"
#include "volume_rig.h"

namespace {

using namespace volumecontrol_testing;
using namespace WqdUtilityLib;

// The partition start of the loaded disc, as the UDF reader finds it.
uint32_t partitionStart(DriveCtrl& ctrl) {
  UDFReader reader(ctrl, false, 0);
  std::unique_ptr<KWD_EXTENT_ADR> main, reserve;
  uint16_t serial = 0;
  EXPECT_TRUE(reader.readAVDP1(main, reserve, serial));
  if (!main) return 0;
  DataArray vds(0);
  EXPECT_EQ(ctrl.readSector(main->Location, main->Length / 2048, vds), 0u);
  std::unique_ptr<PVDDescriptor> pvd;
  std::unique_ptr<LVDDescriptor> lvd;
  std::unique_ptr<PDDescriptor> pd;
  EXPECT_TRUE(reader.checkVDS(vds, 0, main->Length / 2048, pvd, lvd, &pd));
  return pd ? pd->getPartitionStartingLocation() : 0;
}

TEST(VolumeScanRange, CountsRetriedAndUnreadableRubsAndComesBackToTheDisc) {
  VOLUME_E2E_OR_SKIP();
  VolumeRig rig;
  {
    DriveCtrl ctrl(rig.device(), false, nullptr);
    ASSERT_EQ(ctrl.mount({}, true), 0u);
    std::ofstream(ctrl.mountPath() + "/data.bin") << std::string(400000, 'd');
    ASSERT_EQ(ctrl.unmount(false), 0u);
  }
  DriveCtrl ctrl(rig.device(), false, nullptr);
  ASSERT_EQ(ctrl.loadSlot(0), 0u);
  const uint32_t start = partitionStart(ctrl);
  ASSERT_GT(start, 0u);
  const uint32_t rub = ctrl.getRUBSectorNum();

  DriveCtrl::Result_KVXFSCTL_SCAN_RANGE result;
  const KVXFS_SPACE_ENTRY piece{0, 0, 10 * rub};
  ASSERT_EQ(ctrl.scanRange(piece, result), 0u);
  EXPECT_TRUE(result.firstValid && result.secondValid && result.peakValid);
  EXPECT_EQ(result.first, 0u);
  EXPECT_EQ(result.second, 0u);
  EXPECT_EQ(result.peak, 0u);

  // One RUB reads on its third try, another never does.
  rig.drive->inject_read_error(start + 2 * rub + 5, 1, 2);
  rig.drive->inject_read_error(start + 6 * rub, 1, -1);
  EXPECT_EQ(ctrl.scanRange(piece, result), 0x00121E01u);
  EXPECT_EQ(result.first, 2u);   // both needed retries
  EXPECT_EQ(result.second, 1u);  // one stayed unreadable
  EXPECT_EQ(result.peak, 3u);
  rig.drive->clear_faults();

  // A piece of another disc: that disc is loaded for the scan (a blank disc
  // has no partition) and the first one comes back.
  EXPECT_EQ(ctrl.scanRange(KVXFS_SPACE_ENTRY{1, 0, rub}, result), 0x00121E00u);
  EXPECT_FALSE(result.firstValid);
  EXPECT_EQ(rig.drive->loaded_slot(), 0);
  ASSERT_EQ(ctrl.scanRange(piece, result), 0u);
  EXPECT_EQ(result.second, 0u);
}

}  // namespace
