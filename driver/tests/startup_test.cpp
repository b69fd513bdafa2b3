// Start-up of the drive object against the virtual drive: identification of
// each model, transfer units, the not-ready loop, the state file it creates.
#include <gtest/gtest.h>

#include <fstream>

#include "drive_fixture.h"

using namespace jex::driver::testing;

namespace {

struct ModelCase {
  const char* product;
  std::uint32_t unit;          // expected read and write transfer unit
  std::uint8_t report_mode;    // error-report mode
  std::size_t attribute_cdb;   // length of the READ ATTRIBUTE CDB it sends
};

// GoogleTest finds this by argument-dependent lookup and prints the product name for a failing
// case; without it the struct would be shown as raw bytes.
void PrintTo(const ModelCase& c, std::ostream* os) { *os << c.product; }

class Startup : public ::testing::TestWithParam<ModelCase> {};

TEST_P(Startup, IdentifiesModelAndSizesTransfers) {
  const ModelCase& c = GetParam();
  DriveRig rig(spec_of(c.product, 0xE1));
  ASSERT_EQ(rig.dev->init(), 0);
  EXPECT_EQ(rig.dev->state().product_supported, 1);
  EXPECT_EQ(rig.dev->state().read_block_units, c.unit);
  EXPECT_EQ(rig.dev->state().write_block_units, c.unit);
  EXPECT_EQ(rig.dev->state().error_report_mode, c.report_mode);
  EXPECT_EQ(rig.dev->medium_type(), 0xE1);
  EXPECT_EQ(rig.dev->state().write_once, 1);
  EXPECT_EQ(rig.dev->state().current_slot, 0xFF);

  // The drive's clock was set to seconds since 2003.
  auto clocks = rig.commands(0xCF);
  ASSERT_EQ(clocks.size(), 1u);

  // The attribute commands take the model's form.
  rig.drive().clear_command_log();
  // The log was cleared just above so that the count below covers this one query and nothing that
  // init() sent.
  std::uint8_t on = 0;
  ASSERT_EQ(rig.dev->isCMWriteProtect(&on), 0);
  // The 12-byte form uses opcode 0xDA with the attribute number at byte 4; the 16-byte form uses
  // 0x8C with it at byte 8. The number itself, 0x0D03, is the same in both.
  const bool vendor = c.attribute_cdb == 12;
  auto reads = rig.commands(vendor ? 0xDA : 0x8C);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].size(), c.attribute_cdb);
  EXPECT_EQ(be16(&reads[0][vendor ? 4 : 8]), 0x0D03);

  // The state file exists with the drive's state.
  EXPECT_EQ(rig.state_value("Scsi Device"), "sg" + std::to_string(rig.drive().sg_number()));
  // The file holds decimal text: slot 0xFF appears as 255 and medium type 0xE1 as 225.
  EXPECT_EQ(rig.state_value("Current Slot"), "255");
  EXPECT_EQ(rig.state_value("Medium Type"), "225");
}

// The virtual drive reports a kernel limit of 512 KiB and a page 22h value of 8.
INSTANTIATE_TEST_SUITE_P(
    Models, Startup,
    ::testing::Values(ModelCase{"WQD-K310", 8, 0, 16}, ModelCase{"QRS-K61U", 1, 0, 16},
                      ModelCase{"QRS-K62U", 1, 2, 16}, ModelCase{"QRS-K62F", 8, 2, 16},
                      ModelCase{"QRS-K740U", 8, 2, 16}, ModelCase{"QRS-K740F", 8, 2, 16},
                      ModelCase{"QRS-K850U", 8, 2, 12}, ModelCase{"QRS-K850F", 8, 2, 12},
                      ModelCase{"QLX-K960F", 8, 2, 12}),
    [](const auto& info) {
      std::string n = info.param.product;
      // Parameterized test names may hold only letters, digits and underscores, so WQD-K310
      // becomes WQD_K310.
      for (char& ch : n)
        if (ch == '-') ch = '_';
      return n;
    });

// Pairs of neighbouring revisions pin the thresholds: QRS-K62U changes from mode 0 to 2 at 1652,
// QRS-K740F at 0795. QRS-K61U stays at 0 even with 9999, and QLX-K960F has 2 already at 0001.
TEST(StartupReportMode, FirmwareRevisionDecidesHowErrorsAreReported) {
  struct Case {
    const char* product;
    const char* revision;
    std::uint8_t mode;
  } cases[] = {{"QRS-K62U", "1651", 0}, {"QRS-K62U", "1652", 2}, {"QRS-K740F", "0794", 0},
               {"QRS-K740F", "0795", 2}, {"QRS-K61U", "9999", 0}, {"QLX-K960F", "0001", 2}};
  for (const auto& c : cases) {
    auto spec = spec_of(c.product, 0xE1);
    spec.revision = c.revision;
    DriveRig rig(spec);
    ASSERT_EQ(rig.dev->init(), 0);
    EXPECT_EQ(rig.dev->state().error_report_mode, c.mode) << c.product << " " << c.revision;
  }
}

TEST(StartupRefusal, UnknownProductIsRefusedWithItsMessage) {
  // This name differs from a supported model in its last character alone, so all nine characters
  // of a QRS-K740 name count.
  DriveRig rig(spec_of("QRS-K740X", 0xE1));
  EXPECT_EQ(rig.dev->init(), 1);
  EXPECT_EQ(rig.dev->state().product_supported, 0);
  const std::string log = rig.log_text();
  EXPECT_NE(log.find("check_product_name failed. Prod.ID=QRS-K740X"), std::string::npos);
  EXPECT_NE(log.find("Product ID is not supported"), std::string::npos);
}

// QRS-K62FX is accepted because its first eight characters match QRS-K62F. The same trailing X on
// a nine-character model is refused in the test above.
TEST(StartupRefusal, EightCharacterModelsIgnoreWhatFollows) {
  DriveRig rig(spec_of("QRS-K62FX", 0xE1));
  EXPECT_EQ(rig.dev->init(), 0);
}

TEST(StartupNotReady, DriveThatStaysNotReadyGivesTimeoutAfterSixtyTries) {
  DriveRig rig(spec_of("QRS-K740U", 0xE1));
  rig.drive().inject_not_ready(1000, 0x00);  // longer than the driver waits
  ::testing::internal::CaptureStderr();
  const int res = rig.dev->init();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(res, 110);
  EXPECT_EQ(rig.drive().command_count(0x00), 60u);
  // The rig's clock adds up the requested sleeps, so the test can check a minute of waiting: 60
  // tries and 60 seconds in all, which means the last try is followed by a sleep too.
  EXPECT_EQ(rig.clock->slept_us.load(), 60u * 1000000u);
  EXPECT_NE(err.find("Checking for media ...\n"), std::string::npos);
  EXPECT_NE(err.find("Checking for media ... Please wait.\n"), std::string::npos);
}

TEST(StartupNotReady, DriveThatBecomesReadyStartsNormally) {
  DriveRig rig(spec_of("QRS-K740U", 0xE1));
  rig.drive().inject_not_ready(3, 0x00);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(rig.dev->init(), 0);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Three not-ready answers and the ready one make four commands. The empty stderr shows that such
  // a short wait prints no notice.
  EXPECT_EQ(rig.drive().command_count(0x00), 4u);
  EXPECT_TRUE(err.empty());
}

TEST(StartupClock, ClockBefore2003IsRefusedAndStartupGoesOn) {
  DriveRig rig(spec_of("QRS-K740U", 0xE1));
  rig.clock->wall = timeval{1000000000, 0};  // 2001
  EXPECT_EQ(rig.dev->setCurrentTime(), 22);
  EXPECT_EQ(rig.dev->init(), 0);
  // The count is taken after both the direct call and init(), so neither may have sent the clock
  // command; init() still returns 0 without it.
  EXPECT_EQ(rig.drive().command_count(0xCF), 0u);
}

TEST(StartupTransferUnit, KernelLimitLowersTheUnitOrModelDefaultApplies) {
  DriveRig rig(spec_of("QRS-K850F", 0xE1));
  const auto limit = rig.root() / ("/sys/block/" + rig.drive().block_name() + "/queue/max_sectors_kb");
  {
    // The stream is a temporary that closes at the end of the statement, so the new limit is on
    // disk before init() reads it.
    std::ofstream(limit, std::ios::trunc) << "128\n";
  }
  ASSERT_EQ(rig.dev->init(), 0);
  // The unit is the kernel limit counted in 64 KiB clusters: 128 / 64 = 2, just as the usual 512
  // KiB gives 8.
  EXPECT_EQ(rig.dev->state().read_block_units, 2u);
  {
    std::ofstream(limit, std::ios::trunc) << "garbage\n";
  }
  // A new drive object is attached after the limit becomes unreadable. The expected 8 differs from
  // the earlier 2, so a value left over from the first start would be noticed.
  rig.attach();
  ASSERT_EQ(rig.dev->init(), 0);
  EXPECT_EQ(rig.dev->state().read_block_units, 8u);  // the F models fall back to 8
}

TEST(StartupDeviceName, PathOutsideOneComponentIsNotUsed) {
  DriveRig rig(spec_of("QRS-K740U", 0xE1));
  // More than one path component follows /dev/, so the call leaves the name as it was; /dev/sdc
  // has just one and is taken as sdc.
  rig.dev->set_device_name("/dev/../../etc");
  char name[64];
  ASSERT_TRUE(rig.dev->get_device_name(name));
  EXPECT_STREQ(name, rig.drive().block_name().c_str());  // unchanged
  rig.dev->set_device_name("/dev/sdc");
  ASSERT_TRUE(rig.dev->get_device_name(name));
  EXPECT_STREQ(name, "sdc");
  rig.dev->set_device_number("sg12");
  EXPECT_EQ(rig.dev->get_device_number(), 12);
}

TEST(StartupSerial, VpdSerialDropsTheDrivesPadding) {
  auto spec = spec_of("QRS-K740U", 0xE1);
  spec.serial = "AB12Q3";  // the drive pads it with blanks to 16 bytes
  DriveRig rig(spec);
  ASSERT_EQ(rig.dev->init(), 0);
  // Sixteen serial bytes plus the terminator need 17. Here the six characters are followed by ten
  // blanks, which must be gone from both the returned string and the state file.
  char serial[17];
  ASSERT_TRUE(rig.dev->get_product_id(serial));
  EXPECT_STREQ(serial, "AB12Q3");
  EXPECT_EQ(rig.state_value("Product Serial Number"), "AB12Q3");
}

}  // namespace
