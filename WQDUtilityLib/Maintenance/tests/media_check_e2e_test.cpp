// The media check over a real mount of a virtual cartridge, with read errors
// injected under one file: the scan finds them, the file is registered for
// recovery, and the cartridge record keeps the verdict and where to resume.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "MediaCheck.h"
#include "MetadataEntry.h"
#include "ParityFile.h"
#include "percent_log.h"
#include "volume_rig.h"

namespace {

namespace fs = std::filesystem;
using volumecontrol_testing::VolumeRig;
using WqdUtilityLib::DriveCtrl;
using WqdUtilityLib::DriveParityVolume;
using WqdUtilityLib::MediaCheck;
using W = WqdUtilityLib::WQDUtility;

WqdUtilityLib::UTIL_RESULT patientUnmount(DriveCtrl& ctrl) {
  WqdUtilityLib::UTIL_RESULT r = ctrl.unmount(false);
  for (int i = 0; i < 300 && r == 0x00210007u; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    r = ctrl.unmount(false);
  }
  return r;
}

uint32_t be32(const std::vector<uint8_t>& r, size_t at) {
  return (uint32_t{r[at]} << 24) | (r[at + 1] << 16) | (r[at + 2] << 8) | r[at + 3];
}

TEST(MediaCheckE2E, ReadErrorsAreFoundAndTheRecordKeepsVerdictAndPosition) {
  VOLUME_E2E_OR_SKIP();
  VolumeRig rig;
  DriveCtrl ctrl(rig.device(), false, nullptr);
  ASSERT_EQ(ctrl.mount({}, true), 0u);
  std::mt19937 rng(3);
  for (const char* name : {"one.bin", "two.bin"}) {
    std::vector<char> data(8 * 65536);
    for (auto& c : data) c = static_cast<char>(rng());
    std::ofstream(fs::path(ctrl.mountPath()) / name, std::ios::binary).write(data.data(), data.size());
  }
  ASSERT_EQ(patientUnmount(ctrl), 0u);
  ASSERT_EQ(ctrl.mount({}, true), 0u);

  // Unit 3 of two.bin becomes unreadable.
  const std::string two = ctrl.mountPath() + "/two.bin";
  std::vector<KVXFS_SPACE_ENTRY> extents;
  uint32_t count = 0;
  ASSERT_EQ(DriveParityVolume(ctrl).getFileAlloc(true, count, two, extents), 0u);
  ASSERT_EQ(ctrl.openReadOnly(), 0u);
  WqdUtilityLib::Anchor anchor;
  ASSERT_TRUE(WqdUtilityLib::readAnchor(ctrl, 256, anchor));
  uint32_t mfe = 0, start = 0, length = 0;
  ASSERT_TRUE(WqdUtilityLib::metadataEntryFromVDS(ctrl, anchor.main, mfe, start, length));
  rig.drive->inject_read_error(start + extents[0].BlockOffset + 3 * 32, 1);

  // As the facade runs it: open, protected from change, mount information read.
  ASSERT_EQ(ctrl.protectVolumeFromChange(), 0u);
  KVXFS_MOUNT_INFORMATION mi{};
  ASSERT_EQ(ctrl.getMountInformation(mi), 0u);
  ctrl.setMediumType(mi.MediumType);
  W::MediaCheckResult verdict = W::MC_MIGRATE_IMMEDIATELY;
  maintenance_testing::PercentLog bar;
  {
    MediaCheck check(ctrl, false, &bar);
    ASSERT_EQ(check.doMediaCheck(false, verdict, nullptr), 0u);
  }
  // Two files of one piece each: the bar stops half way.
  bar.expectRising(1);
  EXPECT_EQ(verdict, W::MC_OK) << "one unreadable RUB of sixteen does not reach the migration limits";
  uint32_t required = 0;
  ASSERT_EQ(ctrl.getRecoveryRequiredFileInformationNumber(required), 0u);
  EXPECT_GE(required, 1u) << "the file with the unreadable unit is registered";

  uint8_t format = 0;
  std::vector<uint8_t> record;
  ASSERT_EQ(ctrl.readCMAttribute(0x1505, format, record), 0u);
  ASSERT_GE(record.size(), 68u);
  EXPECT_EQ(record[45], 1) << "zone 0 + 1";
  EXPECT_GT(be32(record, 46), 0u) << "where a resumed check goes on";
  EXPECT_GE((record[40] << 8) | record[41], 2024);

  // Resumed: nothing lies after the stored position, so nothing changes.
  W::MediaCheckResult again = W::MC_MIGRATE_IMMEDIATELY;
  {
    MediaCheck check(ctrl, false);
    ASSERT_EQ(check.doMediaCheck(true, again, nullptr), 0u);
  }
  EXPECT_EQ(again, verdict);
  std::vector<uint8_t> after;
  ASSERT_EQ(ctrl.readCMAttribute(0x1505, format, after), 0u);
  EXPECT_EQ(std::vector<uint8_t>(after.begin(), after.begin() + 68),
            std::vector<uint8_t>(record.begin(), record.begin() + 68));
  ctrl.close();
  EXPECT_EQ(ctrl.unprotectVolumeFromChange(), 0u);
  EXPECT_EQ(patientUnmount(ctrl), 0u);
}

}  // namespace
