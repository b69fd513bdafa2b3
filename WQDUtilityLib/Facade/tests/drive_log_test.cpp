// Drive log over the virtual drive: version rule, appending, reset, file
// name and the keep-8 rule.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>

#include "UtilResult.h"
#include "facade_rig.h"

using namespace WqdUtilityLib;
using facade_testing::Rig;
namespace fs = std::filesystem;

namespace {
// Checks the drive log calls against a virtual drive whose model, firmware revision and cartridge
// are chosen per test. A test sets properties such as the number of log blocks before the call,
// then looks at the result code, the file under the private root and the drive's count of reset
// commands. This helper adds up the two opcodes counted as a reset; tests compare it before and
// after, so commands sent earlier do not matter. The keep-8 test needs no drive, only a root with
// files.
uint64_t resets(Rig& rig) { return rig.drive.command_count(0xE6) + rig.drive.command_count(0xDC); }
}  // namespace

// The rows sit on both sides of each rule: K61U is supported from 1198 but not at 1197, and K850F
// needs both the permission for Fibre Channel and a single LUN.
TEST(DriveLog, VersionRuleAndTheSingleConnectionOfFibreChannelDrives) {
  struct Case {
    const char* product;
    const char* revision;
    bool allowFibre;
    const char* luns;
    bool supported;
  } cases[] = {
      {"QRS-K61U", "1197", false, "1", false}, {"QRS-K61U", "1198", false, "1", true},
      {"QRS-K850F", "1800", false, "1", false}, {"QRS-K850F", "1800", true, "2", false},
      {"QRS-K850F", "1800", true, "1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.product) + " " + c.revision + " luns " + c.luns);
    Rig rig(c.product, c.revision, false);
    rig.drive.set("luns", c.luns);
    // Starts as the opposite of the expected value, so a call that leaves it unset fails the test.
    // Unsupported is an answer and not an error: the result is 0 either way.
    bool supported = !c.supported;
    EXPECT_EQ(rig.utility.isDriveLogVersion(supported, c.allowFibre), 0u);
    EXPECT_EQ(supported, c.supported);
  }
}

TEST(DriveLog, AppendsEveryBlockAndResetsTheDrive) {
  Rig rig("QRS-K740U", "1800", false);
  rig.drive.set("log-blocks", "2");
  fs::create_directories(rig.host("/var/log/qorv/jexudf"));
  const std::string file = "/var/log/qorv/jexudf/drive.log";
  const uint64_t before = resets(rig);
  ASSERT_EQ(rig.utility.outputDriveLog(file, false), 0u);
  EXPECT_EQ(fs::file_size(rig.host(file)), 2u * 65536);
  ASSERT_EQ(rig.utility.outputDriveLog(file, false), 0u);
  // Two blocks of 65536 bytes a call: 131072 after the first and 262144 after the second, so the
  // file is appended to and not replaced.
  EXPECT_EQ(fs::file_size(rig.host(file)), 4u * 65536);
  // One reset for each of the two calls, not one for each block.
  EXPECT_EQ(resets(rig) - before, 2u);
  rig.drive.set("log-blocks", "0");
  ASSERT_EQ(rig.utility.outputDriveLog(file, false), 0u);
  // A drive without log blocks is still a success and adds nothing to the file.
  EXPECT_EQ(fs::file_size(rig.host(file)), 4u * 65536);
  // A link in the file's place is not followed.
  const std::string linked = "/var/log/qorv/jexudf/linked.log";
  fs::create_symlink(rig.host(file), rig.host(linked));
  rig.drive.set("log-blocks", "1");
  EXPECT_EQ(rig.utility.outputDriveLog(linked, false), 0x0B000202u);
  // The size behind the link is unchanged, so the refusal came before anything was written.
  EXPECT_EQ(fs::file_size(rig.host(file)), 4u * 65536);
}

TEST(DriveLog, ACartridgeBlocksTheLogUnlessTheDriveIsInASeriousErrorState) {
  Rig rig("QRS-K740U", "1800", true);
  rig.drive.set("log-blocks", "1");
  fs::create_directories(rig.host("/var/log/qorv/jexudf"));
  const std::string file = "/var/log/qorv/jexudf/drive.log";
  EXPECT_EQ(rig.utility.outputDriveLog(file, false), result::MEDIA_EXIST);
  // The refusal comes before the file is created, so no empty log is left behind.
  EXPECT_FALSE(fs::exists(rig.host(file)));
  // The cartridge is still loaded; only the alarm level changes, and it alone lets the log
  // through.
  rig.drive.set("alarm-level", "5");
  EXPECT_EQ(rig.utility.outputDriveLog(file, false), 0u);
  EXPECT_EQ(fs::file_size(rig.host(file)), 65536u);
}

TEST(DriveLog, UnsupportedFirmwareIsRefusedWithoutAReset) {
  Rig rig("QRS-K61U", "1197", false);
  const uint64_t before = resets(rig);
  EXPECT_EQ(rig.utility.outputDriveLog("/var/log/qorv/jexudf/x.log", false), 0x0B000201u);
  // The version is checked before anything that resets the drive.
  EXPECT_EQ(resets(rig), before);
}

TEST(DriveLog, FileNameCarriesModelSerialAndLocalTime) {
  Rig rig("QRS-K850U", "1800", false);
  std::string path;
  ASSERT_EQ(rig.utility.makeDriveLogFileName("/var/log/qorv/jexudf", 0xA00000, path), 0u);
  // Date and time depend on the clock, so only their digits are matched, while model and serial
  // must be exactly those of the rig.
  EXPECT_TRUE(std::regex_match(path, std::regex(R"(/var/log/qorv/jexudf/QRS-K850U_VD0000SERIAL0001_\d{8}_\d{6}\.log)")))
      << path;
  ASSERT_EQ(rig.utility.makeDriveLogFileName("/var/log/qorv/jexudf/", 0, path), 0u);
  // A folder given with a trailing slash must not get a second one.
  EXPECT_EQ(path.find("//"), std::string::npos);
}

TEST(DriveLog, KeepsTheEightNewestAndLeavesOtherFilesAlone) {
  jex::testing::TempRoot root;
  const fs::path folder = root / "/var/log/qorv/jexudf";
  fs::create_directories(folder);
  std::set<std::string> names;
  for (int day = 10; day < 20; ++day) {
    const std::string name = "QRS-K740U_SER_202612" + std::to_string(day) + "_120000.log";
    std::ofstream(folder / name) << "x";
    names.insert(name);
  }
  // Each name misses the pattern in one way: a letter in the date, no time, no date and time at
  // all, or another ending. None may be deleted or counted.
  const char* others[] = {"QRS-K740U_SER_2026121X_120000.log", "JEXUTILITY_20261201.log", "QRS-K740U_SER.log",
                          "QRS-K740U_OTHER_20261201_000000.txt"};
  for (const char* o : others) std::ofstream(folder / o) << "x";
  // Same date and time as the newest: counts once.
  std::ofstream(folder / "QRS-K740U_SER2_20261219_120000.log") << "x";
  ASSERT_EQ(WQDUtility::driveLogDelete("/var/log/qorv/jexudf"), 0u);
  for (const char* o : others) EXPECT_TRUE(fs::exists(folder / o)) << o;
  // Days 10 to 19 give ten different times, so the two oldest go and 12 to 19 stay. Had the second
  // file of day 19 counted separately, day 12 would have gone too.
  for (int day = 10; day < 12; ++day)
    EXPECT_FALSE(fs::exists(folder / ("QRS-K740U_SER_202612" + std::to_string(day) + "_120000.log"))) << day;
  for (int day = 12; day < 20; ++day)
    EXPECT_TRUE(fs::exists(folder / ("QRS-K740U_SER_202612" + std::to_string(day) + "_120000.log"))) << day;
  // A folder that does not exist has nothing to delete and counts as success.
  EXPECT_EQ(WQDUtility::driveLogDelete("/var/log/qorv/no-such-folder"), 0u);
}
