// Device information, vendor mode pages, the error report to the drive and
// the maintenance commands.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "drive_fixture.h"

using namespace jex::driver::testing;

namespace {

TEST(DeviceInformation, RecordLayout) {
  auto spec = spec_of("QRS-K740F", 0xE1);
  spec.serial = "SN0042";
  spec.cartridge_serial = "CART77";
  DriveRig rig(spec);
  ASSERT_EQ(rig.dev->init(), 0);
  wqd_get_devinfo info{};
  ASSERT_EQ(rig.dev->get_devinfo(&info), 0);
  EXPECT_EQ(std::string(info.vendor, 6), "QORV  ");
  EXPECT_EQ(std::string(info.product, 9), "QRS-K740F");
  EXPECT_EQ(std::string(info.revision, 4), "1800");
  EXPECT_STREQ(info.serial, "SN0042");
  // The six-character serial is filled up with underscores to ten characters and followed by
  // "0000", which makes the fourteen compared here.
  EXPECT_EQ(std::string(info.medium_id, 14), "CART77____0000");
  wqd_scsi_identify id{};
  ASSERT_EQ(rig.dev->scsi_identify(&id), 0);
  EXPECT_EQ(id.words[0], 1u);
}

TEST(ModePages, ReallocationControlIsSentThriceAndWritingWithdrawnAgain) {
  DriveRig rig(spec_of("QRS-K740U", 0xE2));
  ASSERT_EQ(rig.dev->init(), 0);
  const wqd_realloc_control rc{4096, 100, 0, 0, 1, 1, {}};
  ASSERT_EQ(rig.dev->set_realloc_control(&rc), 0);
  EXPECT_EQ(rig.commands(0x55).size(), 3u);
  EXPECT_FALSE(rig.drive().write_enabled());
  std::uint8_t page[28] = {};
  ASSERT_EQ(rig.dev->wqd_mode_sense10(0x20, page, sizeof page), 0);
  // The MODE SENSE(10) header takes eight bytes, so the page code sits at offset 8 and bytes 2 and
  // 3 of the page at 10 and 11.
  EXPECT_EQ(page[8], 0x20);
  EXPECT_EQ(page[10], 1);
  EXPECT_EQ(page[11], 1);
  EXPECT_EQ(be32(page + 12), 4096u);
  // The page carries the last address of the range, not its length: 4096 + 100 - 1 = 4195.
  EXPECT_EQ(be32(page + 16), 4195u);
  EXPECT_EQ(be32(page + 24), 0u);  // no second range
}

TEST(ModePages, RecoveryValueOnlyOnLaterModels) {
  DriveRig rig(spec_of("QRS-K850U", 0xE1));
  rig.drive().set("recovery", "0x123456");
  ASSERT_EQ(rig.dev->init(), 0);
  wqd_read_write_error_recovery_parameters_mode_page rec{};
  ASSERT_EQ(rig.dev->getReadWriteErrorRecoveryParametersModeSense(&rec), 0);
  EXPECT_EQ(rec.recovery_value, 0x123456u);
  DriveRig old(spec_of("QRS-K62F", 0xE1));
  old.drive().set("recovery", "0x123456");
  ASSERT_EQ(old.dev->init(), 0);
  // rec still holds 0x123456 from the first drive, so the zero below shows that the call
  // overwrites the value on the older model too.
  ASSERT_EQ(old.dev->getReadWriteErrorRecoveryParametersModeSense(&rec), 0);
  EXPECT_EQ(rec.recovery_value, 0u);
}

TEST(ErrorReport, AlarmIsSetOnceWhenTheSettingAllowsIt) {
  auto spec = spec_of("QRS-K740U", 0xE1);  // revision 1800: reports by condition
  spec.serial = "ABCDEFGHIJ12";
  DriveRig rig(spec);
  ASSERT_EQ(rig.dev->init(), 0);
  ASSERT_EQ(rig.dev->state().error_report_mode, 2);
  const wqd_report_error e{1};
  EXPECT_EQ(rig.dev->report_error(&e), 0);
  EXPECT_EQ(rig.drive().command_count(0xE6), 0u);  // disabled by default

  // The file is written after init, and the same drive object obeys it at the next report, so the
  // setting must not be fixed at init.
  std::ofstream(rig.root() / "/etc/qorv/jexudf/jexudf-utility.conf") << "Sensitive Alarm Mode=1\n";
  EXPECT_EQ(rig.dev->report_error(&e), 0);
  auto sent = rig.commands(0xE6);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0][3], 1);
  // The drive's serial has twelve characters, and the command carries the last eight: ABCDEFGHIJ12
  // becomes EFGHIJ12.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&sent[0][4]), 8), "EFGHIJ12");
  wqd_mainte_read_error_info info{};
  ASSERT_EQ(rig.dev->mainte_read_error_info(&info), 0);
  EXPECT_EQ(info.info[0], 1);
  EXPECT_EQ(rig.dev->report_error(&e), 0);
  EXPECT_EQ(rig.drive().command_count(0xE6), 1u);  // already set
  const wqd_report_error bad{3};
  EXPECT_EQ(rig.dev->report_error(&bad), 22);
}

TEST(ErrorReport, OlderDrivesAreNotAsked) {
  DriveRig rig(spec_of("WQD-K310", 0xE1));
  ASSERT_EQ(rig.dev->init(), 0);
  const wqd_report_error e{0};
  // The call still returns 0, so a caller cannot tell from the result that nothing was sent.
  EXPECT_EQ(rig.dev->report_error(&e), 0);
  EXPECT_EQ(rig.drive().command_count(0xE6), 0u);
  EXPECT_EQ(rig.drive().command_count(0xDC), 0u);
}

TEST(Maintenance, DefectListUpdateCount) {
  DriveRig rig(spec_of("QRS-K740U", 0xE2));
  ASSERT_EQ(rig.dev->init(), 0);
  ASSERT_EQ(rig.dev->increment_dfl_count(), 0);
  std::uint8_t rec[kDdsRecordSize] = {0xE2};
  // The cache is emptied so that the record read next cannot be a copy from before the update.
  rig.dev->scsi_cache_clear();
  ASSERT_EQ(rig.dev->get_dds(rec), 0);
  std::uint32_t updates;
  // The count is at offset 8 in host byte order; memcpy avoids a misaligned read from the byte
  // array.
  std::memcpy(&updates, rec + 8, 4);
  EXPECT_EQ(updates, 1u);
}

}  // namespace
