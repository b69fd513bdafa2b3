// Log dates and messages through the facade: the reader kept between the
// calls, folders as the system names them, and the failures.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "WQDUtility.h"
#include "jex/testing/temp_root.h"

using namespace WqdUtilityLib;
namespace fs = std::filesystem;

namespace {
WQDUtility::VecLogFile toolLogs() {
  WQDUtility::LogFile f;
  f.type = 0;
  f.folder = WQDUtility::getLogFolder(WQDUtility::LOG_LIBRARY);
  f.pattern = "JEXLIB_*.log";
  return {f};
}
}  // namespace

// One process: messages before any date listing fail first.
TEST(LogReading, DatesThenMessagesAndAFailedListingKeepsThePreviousReader) {
  jex::testing::TempRoot root;
  WQDUtility::LogDate day(2024, 1, 5);
  std::vector<WQDUtility::LogMessage> messages{WQDUtility::LogMessage{}};
  EXPECT_EQ(WQDUtility::getLogMessage(day, "123", messages), 0x0B000101u);
  const fs::path dir = root / "/var/log/qorv/jexudf";
  fs::create_directories(dir);
  std::ofstream(dir / "JEXLIB_20240105.log") << "#Date=2024/01/05, Source=JEXLIB, Version=5.53.0d008\n"
                                             << "[1] [10:00:00:000.000] started\n"
                                             << "[I] [10:00:01:000.000] detail\n"
                                             << "[3] [10:00:02:000.000] failed\n";
  std::ofstream(dir / "JEXLIB_20240107.log") << "#Date=2024/01/07, Source=JEXLIB, Version=5.53.0d008\n"
                                             << "[2] [09:00:00:000.000] quit\n";
  WQDUtility::LogDateSet dates;
  ASSERT_EQ(WQDUtility::getLogDateList({"1", "2", "3"}, toolLogs(), dates), 0u);
  ASSERT_EQ(dates.size(), 2u);
  EXPECT_EQ(*dates.begin(), WQDUtility::LogDate(2024, 1, 7));  // newest first
  ASSERT_EQ(WQDUtility::getLogMessage(day, "123", messages), 0u);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].level, "1");
  EXPECT_EQ(messages[1].message.find("failed") != std::string::npos, true);
  // A bad source description: refused, and the previous sources stay.
  WQDUtility::LogFile bad;
  bad.type = 1;
  bad.folder = "/var/log";
  bad.pattern = "messages*";
  EXPECT_EQ(WQDUtility::getLogDateList({"1"}, {bad}, dates), 0x0B000102u);
  ASSERT_EQ(WQDUtility::getLogMessage(day, "3", messages), 0u);
  EXPECT_EQ(messages.size(), 1u);
  // No matching file: no dates, no failure.
  WQDUtility::VecLogFile none = toolLogs();
  none[0].pattern = "NONE_*.log";
  EXPECT_EQ(WQDUtility::getLogDateList({"1"}, none, dates), 0u);
  EXPECT_TRUE(dates.empty());
}
