// Information over a real mount, reached by each way of naming the drive,
// and the label change read back through the volume.
#include <gtest/gtest.h>

#include "e2e_rig.h"

using namespace facade_e2e;
using WqdUtilityLib::WQDUtility;

namespace {
// Keeps trailing blanks, so the vendor attribute is stored with its full eight characters while
// the information is expected to return it trimmed.
std::vector<uint8_t> bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }
}  // namespace

TEST(InformationE2E, AMountedVolumeByBlockDeviceGenericNodeSerialAndMountPath) {
  VOLUME_E2E_OR_SKIP();
  jex::sim::DriveSpec spec;
  // Set explicitly because the serial number is itself one of the names the drive is looked up by.
  spec.serial = "VDINFO0000000001";
  VolumeRig rig(spec);
  rig.drive->set_attribute(0x0400, bytes("QORV    "));
  // This attribute and the next supply the generation and capacity codes behind the expected
  // product name and identifiers, so they have to be set before the information is read.
  rig.drive->set_attribute(0x1101, {1});
  rig.drive->set_attribute(0x1102, {12});
  WqdUtilityLib::DriveCtrl mounter(rig.device(), false, nullptr);
  ASSERT_EQ(mounter.mount({}, true), 0u);
  const std::string mnt = mounter.mountPath();
  ASSERT_EQ(::mkdir((mnt + "/docs").c_str(), 0755), 0);
  writeFile(mnt + "/docs/a.txt", std::string(5000, 'a'));

  WQDUtility::GetInformationSelect all;
  all.driveInformation = all.hoursMeter = all.alarmCode = all.mountInformation = all.mediaInformation = true;
  // All five names must lead to the same drive and the same mount path. The last one adds a
  // trailing slash, which must not come back in the reported path.
  for (const std::string& name : {rig.device(), rig.drive->sg_node(), std::string("VDINFO0000000001"), mnt, mnt + "/"}) {
    SCOPED_TRACE(name);
    WQDUtility utility(name, nullptr);
    WQDUtility::Information info;
    // An ASSERT because the checks below read info; a failed call ends the test and skips the
    // remaining names.
    ASSERT_EQ(utility.getInformation(all, info, nullptr), 0u);
    EXPECT_EQ(info.serialNumber.value_or(""), "VDINFO0000000001");
    EXPECT_EQ(info.mountPath.value_or(""), mnt);
    ASSERT_TRUE(info.mountInfo);
    // The fallback is 1, so a status that is missing fails instead of passing as the expected 0.
    EXPECT_EQ(info.mountInfo->mountStatus.value_or(1), 0u);
    EXPECT_TRUE(info.mountInfo->enableAllDelete);
    EXPECT_TRUE(info.mountInfo->enableFinalize);
    EXPECT_EQ(info.numberOfFiles.value_or(0), 1u);
    // One directory was made, and the root counts as the second.
    EXPECT_EQ(info.numberOfDirectories.value_or(0), 2u);
    EXPECT_GT(info.mediaCapacity.value_or(0), 0u);
    EXPECT_GE(info.mediaCapacity.value_or(0), info.freeSpace.value_or(0));
    // The fallback is the opposite value, Empty, so an unset field cannot match.
    EXPECT_EQ(info.writeResources.value_or(WQDUtility::Empty), WQDUtility::Full);
    EXPECT_EQ(info.vendor.value_or(""), "QORV");
    EXPECT_EQ(info.productName.value_or(""), "QCR101R");
    EXPECT_EQ(info.umpid_short.value_or(""), "QCR1-WO-300");
    EXPECT_EQ(info.umpid_long.value_or(""), "Lumivault 1 Write-Once 300GB");
    EXPECT_TRUE(info.mediumSerialNumber);
    EXPECT_FALSE(info.mediaCheck || info.dateLastWritten);
  }
}

TEST(InformationE2E, TheLabelChangeIsReadBackFromTheVolume) {
  VOLUME_E2E_OR_SKIP();
  VolumeRig rig;
  WQDUtility utility(rig.device(), nullptr);
  ASSERT_EQ(utility.cheangeLabel("Archive 2026"), 0u) << (dumpLogs(rig.root.path()), "");
  // The label is changed on a volume that the caller had not mounted, and no mount may be left
  // behind. The test therefore mounts it again to read the label.
  EXPECT_TRUE(mountsBelow(rig.root.path().string()).empty());
  WqdUtilityLib::DriveCtrl mounter(rig.device(), false, nullptr);
  ASSERT_EQ(mounter.mount({}, true), 0u);
  WQDUtility::GetInformationSelect media;
  media.mediaInformation = true;
  WQDUtility::Information info;
  // A new utility, named by the mount path, does the reading, so the label cannot come from
  // anything the first one remembered.
  ASSERT_EQ(WQDUtility(mounter.mountPath(), nullptr).getInformation(media, info, nullptr), 0u);
  EXPECT_EQ(info.volumeLabel.value_or(""), "Archive 2026");
}
