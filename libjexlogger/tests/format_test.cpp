// Process helpers and the wide formatting functions.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/format.hpp>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "jexlog_test_env.h"
#include "jexlogger.h"

namespace {

// TZ strings count hours west of UTC, so the sign flips: "JST-9" gives UTC+9:00. For "NPT-5:45"
// the offset is 20700 s: 20700 / 3600 = 5, and the remaining 2700 / 60 = 45. None of the zones has
// a summer-time rule, so the date does not matter.
TEST(TimezoneTest, OffsetText) {
  jex::testenv::FixedClock clock{1797235750};
  const std::pair<const char*, const char*> cases[] = {
      {"UTC", "UTC+0:00"}, {"JST-9", "UTC+9:00"}, {"EST5", "UTC-5:00"}, {"IST-5:30", "UTC+5:30"},
      {"NPT-5:45", "UTC+5:45"}};
  for (const auto& [tz, want] : cases) {
    ::setenv("TZ", tz, 1);
    ::tzset();
    char buf[16];
    int n = getTimezone(buf, sizeof buf);
    EXPECT_STREQ(buf, want) << tz;
    // snprintf's count leaves out the final NUL, hence strlen.
    EXPECT_EQ(n, static_cast<int>(std::strlen(want)));
  }
  ::setenv("TZ", "UTC", 1);
  ::tzset();
}

TEST(ProcNameTest, OwnProgramPathAndMissingProcess) {
  char buf[128] = "junk";
  getProcName(::getpid(), buf, sizeof buf);
  EXPECT_NE(std::string(buf).find("jexlogger_tests"), std::string::npos) << buf;
  char small[4];
  getProcName(::getpid(), small, sizeof small);
  // One byte of the four is kept for the NUL, so three characters of the path fit.
  EXPECT_EQ(std::strlen(small), 3u);
  // No /proc entry exists for -5; the buffer is emptied before the open, so the earlier path
  // cannot remain.
  getProcName(-5, buf, sizeof buf);
  EXPECT_STREQ(buf, "");
}

TEST(ZormFormatTest, FormatsEachKind) {
  EXPECT_EQ(ZORMLogger::formatLong(L"0x%08X", 0xabcL), L"0x00000ABC");
  // Boost takes the width from the long itself, so a plain %d is enough.
  EXPECT_EQ(ZORMLogger::formatLong(L"n=%d", -5L), L"n=-5");
  EXPECT_EQ(ZORMLogger::formatInt(L"%03d", 7), L"007");
  EXPECT_EQ(ZORMLogger::formatUint32(L"%u", 4000000000u), L"4000000000");
  EXPECT_EQ(ZORMLogger::formatString(L"[%s]", L"wide"), L"[wide]");
  EXPECT_EQ(ZORMLogger::formatString(L"[%s]", "narrow"), L"[narrow]");
  EXPECT_EQ(ZORMLogger::formatLetter(L"%c!", 'a'), L"a!");
  EXPECT_EQ(ZORMLogger::formatLetter(L"%c!", L'b'), L"b!");
  EXPECT_EQ(ZORMLogger::formatDate(L"%04d/%02d/%02d", 2026, 1, 9), L"2026/01/09");
}

TEST(ZormFormatTest, MismatchedFormatRaises) {
  // One value for two directives fails in str(); the next line's surplus value fails while being
  // fed.
  EXPECT_THROW(ZORMLogger::formatInt(L"%d %d", 1), boost::io::format_error);
  EXPECT_THROW(ZORMLogger::formatInt(L"none", 1), boost::io::format_error);
}

}  // namespace
