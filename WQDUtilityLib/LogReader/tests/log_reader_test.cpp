// The log readers over operation-log records written by the real file-system
// logger, the tools' own log files with their continuations, and their .bz2
// rotations.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <boost/date_time/c_local_time_adjustor.hpp>
#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/iostreams/copy.hpp>
#include <boost/iostreams/filter/bzip2.hpp>
#include <boost/iostreams/filtering_stream.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "LogReader.h"
#include "jex/testing/temp_root.h"
#include "jexlogger.h"

extern "C" int kvxudfsr_format_jexudfslog(char* out, size_t size, const char* serial, int kind,
                                          const struct timespec* now, const char* message);

namespace {

namespace fs = std::filesystem;
namespace pt = boost::posix_time;
namespace gr = boost::gregorian;
using namespace WqdUtilityLib;

struct Entry {
  std::string level;
  pt::ptime time;
  std::string message;
};

class Collect : public WQDUtility::LogHandler {
 public:
  void operator()(const STRING& level, const pt::ptime& time, const STRING& message) override {
    entries.push_back({level, time, message});
  }
  std::vector<Entry> entries;
};

// A fixed time zone for the whole test program: 5 h 30 min east of UTC.
class ZoneEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("TZ", "IST-5:30", 1);
    ::tzset();
  }
};
// googletest takes ownership of the object and runs its SetUp before the first test. In TZ the
// sign is reversed, so "-5:30" lies east of UTC, and without a daylight rule the shift is the same
// all year.
const auto* const kZone = ::testing::AddGlobalTestEnvironment(new ZoneEnv);

class LogRig : public ::testing::Test {
 protected:
  fs::path folder(const std::string& name) {
    const fs::path p = root_.path() / name;
    fs::create_directories(p);
    return p;
  }
  // The temporary stream closes at the end of the statement, so the text is in the file before a
  // reader opens it.
  static void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  static void compress(const fs::path& from, const fs::path& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    // z is declared after out and so is destroyed first, while the file it writes to is still
    // open. The compressor has to come before out, the end of the chain.
    boost::iostreams::filtering_ostream z;
    z.push(boost::iostreams::bzip2_compressor());
    z.push(out);
    boost::iostreams::copy(in, z);
  }
  jex::testing::TempRoot root_;
};

// With no keywords, the reader can match only lines that start with the short "[letter] [time]"
// form.
WQDUtility::LogFile fileSource(const fs::path& folder, const std::string& pattern,
                               std::vector<WQDUtility::Keyword> keywords = {}) {
  WQDUtility::LogFile f;
  f.type = 0;
  f.folder = folder.string();
  f.pattern = pattern;
  f.keywords = std::move(keywords);
  return f;
}

TEST_F(LogRig, OperationLogRecordsOfTheRealLoggerPlainAndCompressed) {
  // Records as the file system writes them, through its logger, to its log folder.
  const struct timespec when = {1704423845, 6007000};  // 2024-01-05 03:04:05.006007 UTC
  char record[512];
  kvxudfsr_format_jexudfslog(record, sizeof record, "SER0001", 1, &when, "Mounting the volume finished.");
  WriteLogA(4, 0, 0, "test", __LINE__, 0, "%s", record);
  const struct timespec late = {1704499199, 0};  // 2024-01-05 23:59:59 UTC: 2024-01-06 local
  kvxudfsr_format_jexudfslog(record, sizeof record, "SER0001", 2, &late, "Unmounting the volume failed.");
  WriteLogA(4, 0, 0, "test", __LINE__, 0, "%s", record);
  const fs::path logs = root_.path() / "var/log/qorv/jexudf";
  ASSERT_TRUE(fs::exists(logs));
  fs::path written;
  for (const auto& e : fs::directory_iterator(logs))
    if (e.path().filename().string().rfind("LogMsg-", 0) == 0) written = e.path();
  ASSERT_FALSE(written.empty());

  // The flag marks the record's time as UTC, so the reader shifts it by 5 h 30 min: 03:04:05
  // becomes 08:34:05.
  const std::vector<WQDUtility::Keyword> kw = {{"{ZEVUVOR_LOG}", true}};
  const auto read = [&](const std::string& pattern) {
    LogReader reader({"1", "2", "3"}, {fileSource(logs, pattern, kw)});
    LogDateSet dates;
    EXPECT_TRUE(reader.getLogDateList(dates));
    // One date, although the two records fall on different local days: a source of this type lists
    // the day in the file's name, and the records keep their own.
    EXPECT_EQ(dates.size(), 1u);
    Collect c;
    if (!dates.empty()) reader.getLogMessage(c, *dates.begin(), "123");
    return c.entries;
  };
  const auto plain = read("LogMsg-*.log");
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(plain[0].level, "1");
  // UTC shown in local time (the sub-second fields are the record's own).
  const pt::time_duration of = plain[0].time.time_of_day();
  EXPECT_EQ(plain[0].time.date(), gr::date(2024, 1, 5));
  EXPECT_EQ(pt::time_duration(of.hours(), of.minutes(), of.seconds()), pt::time_duration(8, 34, 5));
  EXPECT_EQ(plain[0].message.rfind("SER0001:Mounting the volume finished.", 0), 0u) << plain[0].message;
  EXPECT_EQ(plain[1].level, "2");
  EXPECT_EQ(plain[1].time.date(), gr::date(2024, 1, 6));  // the local day of that instant

  // The compressed rotation gives the same entries.
  compress(written, logs / (written.stem().string() + ".bz2"));
  // With both files in the folder, the same day would be read from each and the entry count would
  // double.
  fs::remove(written);
  // The pattern is wider than before because the new name ends in ".bz2" in place of ".log", which
  // "LogMsg-*.log" would not match.
  const auto packed = read("LogMsg-*");
  ASSERT_EQ(packed.size(), plain.size());
  for (size_t i = 0; i < packed.size(); ++i) {
    EXPECT_EQ(packed[i].time, plain[i].time);
    EXPECT_EQ(packed[i].message, plain[i].message);
  }
}

TEST_F(LogRig, ToolLogsWithContinuationsLevelsAndBadLines) {
  const fs::path dir = folder("tools");
  const std::string head = "#Date=2024/01/05, Source=JEXLIB, Version=5.53.0d008\n";
  // The info line is the only one with letter I; it must not be delivered, as the call below asks
  // for 1, 2 and 3.
  write(dir / "JEXLIB_20240105.log", head + "[I] [10:00:00:001.000] PID:1 a.cpp:1 f() info line\n"
                                            "[1] [23:59:59:999.000] Quitted duplicating the volume.\n"
                                            "not a log line\n");
  // These lines go through the prefixes that messageOnly strips: none at all, file and function, a
  // bare "()", a process number with template arguments and a "DRV[" mark, and a bracketed number.
  write(dir / "JEXLIB_20240105_02.log", head + "[2] [11:00:00:000.000] second file\n"
                                               "[1] [11:00:01:000.000] main.cpp:38 int main(int, char**)() Utility started.\n"
                                               "[2] [11:00:02:000.000] () Cartridge ejected (slot 2).\n"
                                               "[3] [11:00:03:000.000] PID:7 Sub.cpp:9 void A::f() [with T = int]() DRV[b:] Write failed()\n"
                                               "[1] [11:00:04:000.000] [c:00000042] x.cpp:1 g()() Label set.\n");
  // A continuation number counts from 2 on, so the names with "_1" and "_x" give no date and
  // neither file is opened.
  write(dir / "JEXLIB_20240105_1.log", head + "[1] [12:00:00:000.000] never read\n");
  write(dir / "JEXLIB_20240105_x.log", head + "[1] [12:00:00:000.000] never read\n");
  write(dir / "JEXLIB_20240104.log", head + "[3] [09:00:00:000.000] another day\n"
                                            "[1] {ZEVUVOR_LOG} [1] {2024:13:05} [03:04:05:006.007] bad month\n"
                                            "[3] [09:30:00:000.000] after the bad record\n");
  write(dir / "OTHER_20240105.log", "[1] [01:00:00:000.000] other family\n");
  // If folders were not skipped, this one would add 2024-01-07 as a third date.
  fs::create_directories(dir / "JEXLIB_20240107.log");  // a folder is no file

  LogReader reader({"I"}, {fileSource(dir, "JEXLIB_*.log", {{"{ZEVUVOR_LOG}", false}})});
  LogDateSet dates;
  ASSERT_TRUE(reader.getLogDateList(dates));
  ASSERT_EQ(dates.size(), 2u);
  EXPECT_EQ(*dates.begin(), gr::date(2024, 1, 5));  // newest first

  Collect c;
  reader.getLogMessage(c, gr::date(2024, 1, 5), "123");  // the letters of the call decide
  std::vector<std::string> messages;
  for (const auto& e : c.entries) messages.push_back(e.message);
  // Two files share this day and are found in no fixed order, so the messages are sorted before
  // they are compared. Capitals sort before small letters, which puts "second file" last.
  std::sort(messages.begin(), messages.end());
  // Where the program wrote a line stays in the file; the message comes alone.
  EXPECT_EQ(messages, (std::vector<std::string>{"Cartridge ejected (slot 2).", "Label set.", "Quitted duplicating the volume.",
                                                "Utility started.", "Write failed()", "second file"}));
  // The line holds only a time; the day comes from the name JEXLIB_20240105.log.
  for (const auto& e : c.entries)
    if (e.message == "Quitted duplicating the volume.")
      EXPECT_EQ(e.time, pt::ptime(gr::date(2024, 1, 5), pt::time_duration(23, 59, 59) + pt::milliseconds(999)));

  // A record with month 13 ends that file; what came before it stays delivered.
  Collect d;
  reader.getLogMessage(d, gr::date(2024, 1, 4), "123");
  // The date error leaves LogMessageParse and is caught in parseLogFile outside its line loop, so
  // the 09:30 line is never reached.
  ASSERT_EQ(d.entries.size(), 1u);
  EXPECT_EQ(d.entries[0].message, "another day");
}

TEST_F(LogRig, KeywordSourcesAndBadDescriptions) {
  const fs::path dir = folder("sys");
  // The first record has no blanks between its parts and still fits, as a blank in the scan format
  // also matches nothing. Level 4 is not among the reader's letters, so its record is dropped
  // while listing.
  write(dir / "messages", "Jan 5 host x: {ZEVUVOR_LOG}[1]{2024:01:05}[03:04:05:006.007]first\n"
                          "Jan 5 host x: {ZEVUVOR_LOG}[4]{2024:01:05}[03:04:06:000.000]level four\n"
                          "Jan 6 host x: {ZEVUVOR_LOG} [2] {2024:01:06} [01:00:00:000.000] second\n"
                          "plain line\n");
  WQDUtility::LogFile sys;
  sys.type = 1;
  sys.folder = dir.string();
  sys.pattern = "messages*";
  sys.keywords = {{"{ZEVUVOR_LOG}", false}};
  LogReader reader({"1", "2"}, {sys});
  LogDateSet dates;
  reader.getLogDateList(dates);
  // The dates come from the records; the file name "messages" has none.
  EXPECT_EQ(dates, (LogDateSet{gr::date(2024, 1, 6), gr::date(2024, 1, 5)}));
  Collect c;
  reader.getLogMessage(c, gr::date(2024, 1, 5), "12");
  ASSERT_EQ(c.entries.size(), 1u);
  EXPECT_EQ(c.entries[0].message, "first");
  EXPECT_EQ(c.entries[0].time, pt::ptime(gr::date(2024, 1, 5), pt::time_duration(3, 4, 5) + pt::microseconds(6007)));
  Collect none;
  reader.getLogMessage(none, gr::date(2024, 1, 5), "");
  EXPECT_TRUE(none.entries.empty());

  // Descriptions the reader refuses.
  WQDUtility::LogFile noKeywords = sys;
  noKeywords.keywords.clear();
  WQDUtility::LogFile badType = sys;
  badType.type = 7;
  for (const auto& bad : {noKeywords, badType}) {
    try {
      LogReader r({"1"}, {fileSource(dir, "*"), bad});
      FAIL() << "accepted";
    } catch (const WQDUtilityLibException& e) {
      EXPECT_EQ(e.getResult(), 0x0B000102u);
    }
  }
  // No sources, a missing folder: nothing.
  LogReader empty({"1"}, {});
  // dates still holds two days from above, so an empty result shows that the list is cleared even
  // when there is no source.
  empty.getLogDateList(dates);
  EXPECT_TRUE(dates.empty());
  LogReader missing({"1"}, {fileSource(root_.path() / "absent", "*")});
  missing.getLogDateList(dates);
  EXPECT_TRUE(dates.empty());
  // A file name with an impossible date raises the date library's error.
  write(dir / "JEXLIB_20241305.log", "");
  // The month here is 13. The name has the right length, so only the date conversion refuses it.
  // Listing catches nothing, unlike the parsing of records, so the error reaches the caller. The
  // file can be empty since its name alone is enough to raise it.
  LogReader impossible({"1"}, {fileSource(dir, "JEXLIB_*.log")});
  EXPECT_THROW(impossible.getLogDateList(dates), std::out_of_range);
}

}  // namespace
