// The mount information after the rollback mounts of the core, with the
// volume's present metadata as the rollback point.
#include <fstream>

#include "UDFReader.h"
#include "volume_rig.h"

namespace {

using namespace volumecontrol_testing;
using namespace WqdUtilityLib;

// The present metadata of slot 0 as a rollback point: the metadata file's
// entry and the file set descriptor, as sectors of the disc.
bool presentPoint(DriveCtrl& ctrl, wqd_rollback_point& point) {
  UDFReader reader(ctrl, false, 0);
  std::unique_ptr<KWD_EXTENT_ADR> main, reserve;
  uint16_t serial = 0;
  if (!reader.readAVDP1(main, reserve, serial)) return false;
  DataArray vds(0);
  if (ctrl.readSector(main->Location, main->Length / 2048, vds) != 0) return false;
  std::unique_ptr<PVDDescriptor> pvd;
  std::unique_ptr<LVDDescriptor> lvd;
  std::unique_ptr<PDDescriptor> pd;
  if (!reader.checkVDS(vds, 0, main->Length / 2048, pvd, lvd, &pd)) return false;
  uint32_t mfLocation = 0;
  if (!lvd->getMFLocation(mfLocation)) return false;
  const uint32_t start = pd->getPartitionStartingLocation();
  // The file set descriptor: a long_ad in the logical volume contents use,
  // its block counted in the metadata partition.
  uint32_t fsdBlock = 0;
  std::memcpy(&fsdBlock, vds.getArray(lvd->offset() + 248 + 4, 4), 4);
  DataArray mfe(0);
  if (ctrl.readSector(start + mfLocation, 1, mfe) != 0) return false;
  EXFEDescriptor efe(mfe);
  if (!efe.checkTagId() || (efe.getFlags() & 7) != 0) return false;
  uint32_t metadataStart = 0;
  std::memcpy(&metadataStart, efe.getShortAD(0) + 4, 4);
  point.slot = 0;
  point.metadata_fe_lsn = start + mfLocation;
  point.fsd_lsn = start + metadataStart + fsdBlock;
  return true;
}

TEST(VolumeMount, RollbackModesReportTheirVolumeState) {
  VOLUME_E2E_OR_SKIP();
  VolumeRig rig;
  {
    DriveCtrl ctrl(rig.device(), false, nullptr);
    ASSERT_EQ(ctrl.mount({}, true), 0u);
    std::ofstream(ctrl.mountPath() + "/file.txt") << "data";
    ASSERT_EQ(ctrl.unmount(false), 0u);
  }
  wqd_rollback_point point{};
  {
    DriveCtrl ctrl(rig.device(), false, nullptr);
    ASSERT_EQ(ctrl.loadSlot(0), 0u);
    ASSERT_TRUE(presentPoint(ctrl, point));
    ctrl.setRollbackPointIO(point, false);
  }
  struct Case {
    std::vector<std::string> options;
    uint8_t state;
    bool rolledBack;  // the rolled-back reason: not on a preview without edits
  };
  const std::vector<Case> cases = {
      {{"execRB"}, 4, true},
      {{"noedit", "execRB"}, 4, false},
      {{"noedit", "execRB", "checkEFE"}, 5, false},
      {{"execRB", "mergeEFE"}, 6, true},
  };
  for (const Case& c : cases) {
    DriveCtrl ctrl(rig.device(), false, nullptr);
    ASSERT_EQ(ctrl.mount(c.options, true), 0u) << c.options.back();
    SCOPED_TRACE(c.options.size());
    KVXFS_MOUNT_INFORMATION info{};
    ASSERT_EQ(ctrl.getMountInformation(info), 0u);
    EXPECT_EQ(info.VolumeStatus & 0x8F, 0x80 | c.state) << c.options.back();
    EXPECT_EQ((info.WriteProtectReasonFlags & KVXFS_WRITE_PROTECT_ROLLBACKED_VOLUME) != 0, c.rolledBack)
        << c.options.back();
    EXPECT_TRUE(DriveCtrl::enableRollback(info));
    // The salvage lists of the volume, read through shared memory.
    uint32_t names = 99;
    EXPECT_EQ(ctrl.getSalvageRequiredFileInformationNumber(names), 0u);
    DriveCtrl::FileInfoList list;
    EXPECT_EQ(ctrl.getSalvageFileInforList(list), 0u);
    EXPECT_EQ(names, 0u);
    EXPECT_TRUE(list.entries.empty());
    uint32_t svg = 7;
    EXPECT_EQ(ctrl.getCartridgeSvgStatus(svg), 0u);
    EXPECT_EQ(svg, 0u);  // no salvage applied
    KVXFS_TRACK_WRITE_RESOURCE_INFORMATION res{};
    EXPECT_EQ(ctrl.getVolumeTrackWriteResourceInformation(res), 0u);
    EXPECT_FALSE(DriveCtrl::isFewTrackWriteResourceInformation(res));  // a fresh disc
    ASSERT_EQ(ctrl.unmount(false), 0u);
  }
}

}  // namespace
