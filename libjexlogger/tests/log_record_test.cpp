// The record: header layout, routing by the packed level word, operator
// events, wide calls, and the settings the logger takes from the global file.
#include <gtest/gtest.h>
#include <syslog.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "jexconfig_setting.h"
#include "jexlog_test_env.h"
#include "jexlogger.h"

namespace {

using jex::testenv::Env;
using jex::testenv::FixedClock;

// 2026-12-14 08:09:10.123 UTC
constexpr time_t kNoon = 1797235750;

// Sends records through the public calls under a fixed time and compares the resulting lines with
// exact text, with syslog captured beside them. A level word must be written to the global file
// before the first record, since the logger reads its settings once. records() leaves out the
// first line of the day file, so its count is the number of records that reached the file, and
// zero when there is no file.
class LogRecordTest : public ::testing::Test {
 protected:
  std::filesystem::path today_file() const { return env.log_dir() / "LogMsg-20261214.log"; }
  // Record lines of today's file (the first line is the zone/OS line).
  std::vector<std::string> records() {
    auto lines = jex::testenv::read_lines(today_file());
    if (!lines.empty()) lines.erase(lines.begin());
    return lines;
  }
  void use_level_word(const char* word) {
    jex::testenv::write_file(env.global_conf(), std::string("LogLevel=") + word + "\n");
  }

  Env env;
  // The nanoseconds show up as milliseconds: 123456789 ns prints as 123.
  FixedClock clock{kNoon, 123456789};
};

TEST_F(LogRecordTest, RecordLineHasExactLayout) {
  WriteLogA(3, LogFunc::MOD_DRV, LogFunc::CMT_MESSAGE, "errno_t client_if::MountStart()", 42, 0xabcd,
            "value=%d", 7);
  WriteLogANoMessage(5, LogFunc::MOD_FS, LogFunc::CMT_ENTRY, "kvxudfsr_mount", 9, 0x12345678u);
  auto lines = jex::testenv::read_lines(today_file());
  ASSERT_EQ(lines.size(), 3u);
  // Compared with the function's own result, so the test holds on a host with a release file and
  // on one without.
  EXPECT_EQ(lines[0], std::string("UTC+0:00, ") + getOSVersion());
  EXPECT_EQ(lines[1],
            "08:09:10:123 [UNKNOWN] DRV_{ERR_} TID[0000abcd] ****[errno_t client_if::MountStart():42] value=7");
  // A record without a message still ends in the space after the header.
  EXPECT_EQ(lines[2], "08:09:10:123 [UNKNOWN] FS__{NOTI} TID[12345678] ++++[kvxudfsr_mount:9] ");
}

// Callers log between a failing call and their look at errno; with no
// syslog socket to reach, the record still lands and errno stays as it was.
TEST_F(LogRecordTest, LoggingWithoutASyslogSocketLeavesErrnoAlone) {
  // With a sink set, nothing would try the socket path below.
  jex::logger::testing::set_syslog_sink(nullptr);
  jex::logger::testing::set_syslog_socket_path((env.root.path() / "no-syslog-here").string());
  // Creating the folder and file may itself change errno, so only the second record is measured.
  WriteLogA(3, LogFunc::MOD_FS, LogFunc::CMT_MESSAGE, "f", 1, 0, "first");  // makes folder and file
  errno = 1234;
  WriteLogA(3, LogFunc::MOD_FS, LogFunc::CMT_MESSAGE, "f", 2, 0, "second");
  // Saved at once, before the calls below can change errno.
  const int after = errno;
  // The path belongs to the whole process and Env does not restore it, so it is put back here.
  jex::logger::testing::set_syslog_socket_path("");
  EXPECT_EQ(after, 1234);
  auto lines = records();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("second"), std::string::npos);
}

TEST_F(LogRecordTest, SerialOperatorEventNullFunctionAndLineBreaks) {
  // 0x8003 is mark 3, shown as "****", plus the operator-event flag, which puts "<FA>" and the
  // serial before the message. The serial is still the default here; the one set next affects
  // later records only.
  WriteLogA(3, LogFunc::MOD_FS, 0x8003, "f", 1, 0, "unmount done");
  Logger_SetProductSerialNo("QV123");
  WriteLogA(3, 99, 77, nullptr, 2, 0, "a\r\nb");
  auto rec = records();
  ASSERT_EQ(rec.size(), 2u);
  EXPECT_EQ(rec[0], "08:09:10:123 [UNKNOWN] FS__{ERR_} TID[00000000] ****[f:1] <FA>[UNKNOWN]unmount done");
  EXPECT_EQ(rec[1], "08:09:10:123 [QV123] ????{ERR_} TID[00000000] ????[No Set(NULL):2] a  b");
  // Syslog gets header and message untouched.
  EXPECT_TRUE(env.syslog_has("????[No Set(NULL):2] a\r\nb"));
}

TEST_F(LogRecordTest, TagsOfEveryCode) {
  const char* levels[] = {"EMGN", "ALET", "CRIT", "ERR_", "WARN", "NOTI", "INFO", "DEBG", "????"};
  const char* modules[] = {"FS__", "DRV_", "CORE", "PROT", "USER", "WRIT", "SDKC",
                           "LIBW", "LOGG", "CONF", "JEXC", "FUSE", "_MNT", "RMNT", "????"};
  const char* marks[] = {"++++", "----", "++--", "****", "    ", "????"};
  for (int i = 0; i < 9; ++i) EXPECT_STREQ(LogFunc::logLevelToStr(i), levels[i]) << i;
  for (int i = 0; i < 15; ++i) EXPECT_STREQ(LogFunc::logModuleNameToStr(i), modules[i]) << i;
  for (int i = 0; i < 6; ++i) EXPECT_STREQ(LogFunc::logCommentToStr(i), marks[i]) << i;
  EXPECT_STREQ(LogFunc::logLevelToStr(-1), "????");
  // With the flag still in it the code has no mark, so the writer has to strip the flag before the
  // lookup.
  EXPECT_STREQ(LogFunc::logCommentToStr(0x8003), "????");
}

TEST_F(LogRecordTest, MessageIsCutTo1023Characters) {
  std::string big(3000, 'x');
  std::wstring wide(3000, L'y');
  WriteLogA(3, 0, 3, "f", 1, 0, "%s", big.c_str());
  // Code 4 of this call is ERR_, the same as level 3 above, so one expected header serves both
  // records.
  LogFunc::WriteLogUA(4, LogFunc::MOD_FS, LogFunc::CMT_MESSAGE, "f", 1, 0, L"%ls", wide.c_str());
  auto rec = records();
  ASSERT_EQ(rec.size(), 2u);
  std::string header = "08:09:10:123 [UNKNOWN] FS__{ERR_} TID[00000000] ****[f:1] ";
  EXPECT_EQ(rec[0], header + std::string(1023, 'x'));
  EXPECT_EQ(rec[1], header + std::string(1023, 'y'));
}

// The cases show the word as four bytes from the top: syslog switch, syslog threshold, file
// switch, file threshold. 0x00000107 has syslog off and the file on up to level 7. A level passes
// when it is not negative and not above the threshold of a switch that is on.
struct RoutingCase {
  const char* word;
  int level;
  bool to_syslog;
  bool to_file;
};

void PrintTo(const RoutingCase& c, std::ostream* os) { *os << c.word << " level " << c.level; }

class RoutingTest : public LogRecordTest, public ::testing::WithParamInterface<RoutingCase> {};

TEST_P(RoutingTest, LevelWordPicksDestinations) {
  const RoutingCase& c = GetParam();
  use_level_word(c.word);
  WriteLogA(c.level, 0, 3, "f", 1, 0, "routed");
  EXPECT_EQ(env.syslog_has("routed"), c.to_syslog);
  EXPECT_EQ(records().size(), c.to_file ? 1u : 0u);
  // True if at least one destination takes the level.
  EXPECT_EQ(CheckLogLevel_syslog_jexlog(c.level), c.to_syslog || c.to_file);
}

INSTANTIATE_TEST_SUITE_P(
    Words, RoutingTest,
    ::testing::Values(RoutingCase{"0x01050105", 6, false, false},  // default: INFO nowhere
                      RoutingCase{"0x01050105", 5, true, true},    //          NOTI both
                      RoutingCase{"0x01050105", 3, true, true},
                      RoutingCase{"0x01050105", -1, false, false},  // negative never passes
                      RoutingCase{"0x00000107", 7, false, true},    // syslog off, file to DEBG
                      RoutingCase{"0x00000107", 0, false, true},
                      RoutingCase{"0x01ff0000", 5, true, false},    // threshold 8+ reads as 5
                      RoutingCase{"0x01ff0000", 6, false, false},
                      RoutingCase{"0x00000907", 7, false, true},    // file switch 2+ reads as on
                      RoutingCase{"0x00000000", 0, false, false}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST_F(LogRecordTest, LevelWordBeforeFirstCallIsReplacedBySetting) {
  use_level_word("0x00000107");
  SetLogLevel(0x01070000);  // before the first record: the stored setting wins
  // Until the settings step runs, the caller's word is simply kept and returned.
  EXPECT_EQ(GetLogLevel(), 0x01070000);
  // The word set above has the file switched off, so finding this record in the file proves that
  // the stored setting was in force for the first record already.
  WriteLogA(7, 0, 3, "f", 1, 0, "first");
  EXPECT_EQ(GetLogLevel(), 0x00000107);
  SetLogLevel(0);  // after it: stays
  // Word 0 turns both destinations off, so even level 0 is dropped and one record remains.
  WriteLogA(0, 0, 3, "f", 1, 0, "second");
  EXPECT_EQ(GetLogLevel(), 0);
  auto rec = records();
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_NE(rec[0].find("first"), std::string::npos);
}

TEST_F(LogRecordTest, SettingsComeFromGlobalFileWhichIsCreatedWhenMissing) {
  WriteLogA(3, 0, 3, "f", 1, 0, "x");
  EXPECT_TRUE(std::filesystem::exists(env.global_conf()));
  // A custom log directory from the file.
  jex::logger::testing::reset();
  jex::config::testing::reset();
  // Written after both resets and before the next record, which runs the settings step again.
  jex::testenv::write_file(env.global_conf(), "LOG_PATH=/var/log/qorv/other\n");
  WriteLogA(3, 0, 3, "f", 1, 0, "elsewhere");
  auto other = env.root / "/var/log/qorv/other/LogMsg-20261214.log";
  // Env removes the semaphore of the usual log directory by itself; this directory has another
  // one.
  env.track_sem(env.root / "/var/log/qorv/other");
  auto lines = jex::testenv::read_lines(other);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("elsewhere"), std::string::npos);
}

struct UaCase {
  int code;
  const char* tag;
};

TEST_F(LogRecordTest, WideCallsMapLevelCodesAndConvertText) {
  // INFO is level 6 and DEBG level 7, so the default file threshold of 5 would drop most of these
  // records.
  use_level_word("0x00000107");
  // These codes have their own numbering: 3 is WARN here but ERR_ for WriteLogA. An unknown code
  // such as 9 falls back to INFO.
  const UaCase cases[] = {{0, "INFO"}, {1, "DEBG"}, {2, "INFO"}, {3, "WARN"}, {4, "ERR_"}, {9, "INFO"}};
  for (const auto& c : cases)
    LogFunc::WriteLogUA(c.code, LogFunc::MOD_JEXC, LogFunc::CMT_MESSAGE, "ua", c.code, 0, L"code %d %ls", c.code,
                        L"\u65e5\u672c");
  LogFunc::WriteLogW(LogFunc::LV_WARN, LogFunc::MOD_SDKC, LogFunc::CMT_OPERATOR_EVENT, L"wfunc", 5, 0, L"w%ls",
                     L"ide");
  auto rec = records();
  ASSERT_EQ(rec.size(), 7u);
  for (size_t i = 0; i < 6; ++i) {
    std::string want = std::string("JEXC{") + cases[i].tag + "} TID[00000000] ****[ua:" +
                       std::to_string(cases[i].code) + "] code " + std::to_string(cases[i].code) +
                       " \xe6\x97\xa5\xe6\x9c\xac";
    // A search and not a comparison, as the time and serial in front are tested elsewhere.
    EXPECT_NE(rec[i].find(want), std::string::npos) << rec[i];
  }
  // Operator flag alone: mark of comment 0, the "<FA>" prefix.
  EXPECT_NE(rec[6].find("SDKC{WARN} TID[00000000] ++++[wfunc:5] <FA>[UNKNOWN]wide"), std::string::npos) << rec[6];
}

// The result has room for 2n bytes for n wide characters. Three characters of three bytes each
// would need 9, but only 6 are allowed, so two whole ones are kept and the third is dropped, not
// split.
TEST_F(LogRecordTest, WideToNarrowStopsAtUnconvertibleCharacter) {
  (void)jex::logger::instance();  // sets LC_CTYPE
  EXPECT_EQ(LogFunc::logwcs2mbs(L""), "");
  EXPECT_EQ(LogFunc::logwcs2mbs(L"abc"), "abc");
  // 0xD800 is half of a surrogate pair and has no encoding of its own; the text before it is kept,
  // and the 'x' after it is lost.
  const wchar_t bad[] = {L'o', L'k', static_cast<wchar_t>(0xD800), L'x', 0};
  EXPECT_EQ(LogFunc::logwcs2mbs(bad), "ok");
  // Three-byte characters: only whole ones within 2n bytes are kept.
  EXPECT_EQ(LogFunc::logwcs2mbs(L"\u65e5\u672c\u8a9e"), "\xe6\x97\xa5\xe6\x9c\xac");
}

TEST_F(LogRecordTest, FirstRecordsFromManyThreadsConfigureOnce) {
  // The settings table is held while the threads start, so that the first one
  // waits inside the settings step and the others queue up behind it.
  ConfigInitial(nullptr);
  ConfigLock();
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t, &started] {
      ++started;
      for (int i = 0; i < 20; ++i) WriteLogA(3, 0, 3, "thr", i, static_cast<unsigned>(t), "t%d i%d", t, i);
    });
  while (started.load() < 8) std::this_thread::yield();
  // The counter rises before a thread's first record, so the pause gives the threads time to reach
  // the settings step. If it were too short, the test would still pass but prove less.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ConfigUnlock();
  for (auto& th : threads) th.join();
  // 8 threads with 20 records each; none may be lost while the settings are being read.
  EXPECT_EQ(records().size(), 160u);
  EXPECT_EQ(jex::logger::testing::settings_steps(), 1);
}

}  // namespace
