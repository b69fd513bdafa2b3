/*
 * Runs the logger end to end against a private root folder and reads back the files it wrote. A
 * typical test writes settings or old log files first, then sets the category, logs through
 * WriteLog, and compares the lines of today's file with what is expected. That order matters, as
 * the manager comes into being with the first line and the category is fixed from then on.
 * Expected line counts include the header that a new file starts with. The lock tests add a second
 * process that holds the lock file, and the last test covers the format helpers without any file.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <regex>

#include <gtest/gtest.h>
#include "jex/testing/forked_child.h"

#include "LogFileManager.h"
#include "ZORMLogger.h"
#include "log_test_root.h"

using namespace ZORMLogger;

namespace {

// Category and manager belong to the process, not to the fixture, so a test here counts on being
// the first in its process to log. In a shared process setCategory would be refused and the lines
// would go to another family's file.
class ZormLogTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = make_test_root(); }
  void TearDown() override {
    // The error_code overload reports a failed removal here instead of throwing out of the
    // teardown.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::string log_dir() const { return root_ + "/var/log/qorv/jexudf/"; }
  std::string today_file(const std::string& prefix = "JEXLIB_") const { return log_dir() + prefix + today_text() + ".log"; }
  std::string root_;
};

TEST_F(ZormLogTest, NewFileStartsWithHeaderAndLinesHaveTheirLayout) {
  ASSERT_TRUE(setCategory(MODULE_JEXLIB));
  // Must stay on the line directly above ZORM_LOG, since the expected line number is worked out
  // from it.
  int line = __LINE__ + 1;
  ZORM_LOG(LEVEL_I, MODULE_JEXUTILITY, L"value %d %ls %s", 7, L"wide", "narrow");
  WriteLog(1, LEVEL_EVENT3, MODULE_COMMAND, nullptr, nullptr, 0, L"Quitted duplicating the volume.");
  WriteLog(1, LEVEL_EVENT2, MODULE_COMMAND, L"a/b/file.cpp", nullptr, 0, L"event");
  WriteLog(1, LEVEL_E, MODULE_COMMAND, L"plain.cpp", nullptr, 0, L"whole name");
  // Level 9 lies outside 1 to 7, so its letter is '?', but it keeps the PID part because only
  // levels 5 to 7 drop it.
  WriteLog(1, static_cast<LOG_LEVEL>(9), MODULE_COMMAND, nullptr, nullptr, 0, L"odd level");

  auto lines = read_lines(today_file());
  ASSERT_EQ(lines.size(), 6u);
  std::string t = today_text();
  EXPECT_EQ(lines[0], "#Date=" + t.substr(0, 4) + "/" + t.substr(4, 2) + "/" + t.substr(6, 2) +
                          ", Source=JEXLIB, Version=5.53.0d008");
  std::string pid = std::to_string(::getpid());
  const std::string time = R"(\[\d\d:\d\d:\d\d:\d\d\d\.000\] )";
  // The brackets appear twice because the function text passed by the macro already ends in "()"
  // and makePreFixMsg adds its own pair.
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(\[I\] )" + time + "PID:" + pid + " zorm_logger_test.cpp:" +
                                                    std::to_string(line) + R"( virtual void .*TestBody\(\)\(\) value 7 wide narrow)")))
      << lines[1];
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(\[3\] )" + time + "Quitted duplicating the volume\\.")))
      << lines[2];
  EXPECT_TRUE(std::regex_match(lines[3], std::regex(R"(\[2\] )" + time + "file.cpp event"))) << lines[3];
  EXPECT_TRUE(std::regex_match(lines[4], std::regex(R"(\[E\] )" + time + "PID:" + pid + " plain.cpp whole name")))
      << lines[4];
  EXPECT_TRUE(std::regex_match(lines[5], std::regex(R"(\[\?\] )" + time + "PID:" + pid + " odd level"))) << lines[5];

  // The family is frozen by the first line.
  EXPECT_FALSE(setCategory(MODULE_JEXCLI));
  EXPECT_EQ(getCategory(), MODULE_JEXLIB);
}

TEST_F(ZormLogTest, LineBreaksBecomeSpacesTrailingBlanksGoAndLongLinesAreCut) {
  setCategory(MODULE_JEXCLI);
  // CR and LF each become one blank, so two stand between a and b, while the newline, blanks and
  // tab at the end are stripped.
  WriteLog(1, LEVEL_I, MODULE_COMMAND, nullptr, nullptr, 0, L"a\r\nb\n  \t");
  std::wstring big(10000, L'x');
  WriteLog(1, LEVEL_I, MODULE_COMMAND, L"src/x.cpp", "f", 12, L"%ls", big.c_str());
  WriteLog(1, LEVEL_D, MODULE_COMMAND, nullptr, nullptr, 0, L"detail");

  auto lines = read_lines(today_file("JEXCLI_"));
  // The header and two lines: the LEVEL_D line is dropped at the default log level.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(std::regex_search(lines[1], std::regex(R"(\d\] PID:\d+ a  b$)"))) << lines[1];
  // The limit covers prefix and message together, so fewer than 4096 of the 10000 letters survive.
  EXPECT_EQ(lines[2].size(), 4096u);
  EXPECT_EQ(lines[2].back(), 'x');
}

TEST_F(ZormLogTest, DetailLinesNeedLogLevelTwo) {
  write_settings(root_, "LogLevel=2\n");
  setCategory(MODULE_JEXLIB);
  WriteLog(1, LEVEL_D, MODULE_COMMAND, nullptr, nullptr, 0, L"detail");
  auto lines = read_lines(today_file());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("[D] "), std::string::npos);
}

// Zero and a value that is not a number both leave the defaults, 1 and 32, in place. No category
// is set, so the file name shows the initial one.
TEST_F(ZormLogTest, ZeroLogLevelInSettingsKeepsTheDefault) {
  write_settings(root_, "LogLevel=0\nMaxLogFileNum=abc\n");
  WriteLog(1, LEVEL_D, MODULE_COMMAND, nullptr, nullptr, 0, L"detail");
  WriteLog(1, LEVEL_W, MODULE_COMMAND, nullptr, nullptr, 0, L"warn");
  auto m = LogFileManager::getInstance();
  EXPECT_EQ(m->settings().LogLevel, 1u);
  EXPECT_EQ(m->settings().MaxLogFileNum, 32u);
  auto lines = read_lines(today_file("JEXUSERAGENT_"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("Source=JEXUserAgent"), std::string::npos);
}

TEST_F(ZormLogTest, FullFileRotatesToSecondFileWithItsOwnHeader) {
  write_settings(root_, "MaxLogFileSize=300\n");
  std::ofstream(today_file()) << std::string(300, 'o') << "\n";  // 301 bytes: over the limit
  setCategory(MODULE_JEXLIB);
  WriteLog(1, LEVEL_I, MODULE_COMMAND, nullptr, nullptr, 0, L"into two");
  // The second file of a day is numbered 2. There is no _1, as the file without a suffix is the
  // first.
  std::string second = log_dir() + "JEXLIB_" + today_text() + "_2.log";
  auto lines = read_lines(second);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("#Date=", 0), 0u);
  EXPECT_NE(lines[1].find("into two"), std::string::npos);
  // Lines go on into _2 until it passes the limit, then _3.
  for (int i = 0; i < 10; ++i) WriteLog(1, LEVEL_I, MODULE_COMMAND, nullptr, nullptr, 0, L"%040d", i);
  // Each line holds 40 digits and over 20 characters of prefix, so ten lines pass 600 bytes
  // against a limit of 300. at(0) throws if _3 was never made, which fails the test.
  EXPECT_EQ(read_lines(log_dir() + "JEXLIB_" + today_text() + "_3.log").at(0).rfind("#Date=", 0), 0u);
}

TEST_F(ZormLogTest, RestartAppendsWithoutSecondHeader) {
  // Today's file already has content, so the new line goes after it and no header is added: two
  // old lines and one new make three.
  std::ofstream(today_file()) << "#Date=old header\nearlier\n";
  setCategory(MODULE_JEXLIB);
  WriteLog(1, LEVEL_I, MODULE_COMMAND, nullptr, nullptr, 0, L"again");
  auto lines = read_lines(today_file());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "#Date=old header");
}

TEST_F(ZormLogTest, OldestMembersArePrunedAtStartUpOthersAreLeftAlone) {
  write_settings(root_, "MaxLogFileNum=3\nLogFolder=/var/log/qorv/custom\n");
  std::string dir = root_ + "/var/log/qorv/custom/";
  ::mkdir(dir.c_str(), 0755);
  // Four of these names belong to the family and three do not. With a limit of 3, today's file
  // leaves room for 20200102 and 20200103, so both files of 20200101 go, while the three malformed
  // names are neither counted nor removed.
  for (const char* n : {"JEXLIB_20200101.log", "JEXLIB_20200101_2.log", "JEXLIB_20200102.log", "JEXLIB_20200103.log",
                        "JEXLIB_20200101_1.log", "JEXLIB_20200101_02.log", "JEXLIB_2020010.log"})
    std::ofstream(dir + n) << "x\n";
  setCategory(MODULE_JEXLIB);
  WriteLog(1, LEVEL_I, MODULE_COMMAND, nullptr, nullptr, 0, L"line");
  struct stat st {};
  EXPECT_NE(::stat((dir + "JEXLIB_20200101.log").c_str(), &st), 0);
  EXPECT_NE(::stat((dir + "JEXLIB_20200101_2.log").c_str(), &st), 0);  // pruned once today's file came
  EXPECT_EQ(::stat((dir + "JEXLIB_20200103.log").c_str(), &st), 0);
  for (const char* n : {"JEXLIB_20200101_1.log", "JEXLIB_20200101_02.log", "JEXLIB_2020010.log"})
    EXPECT_EQ(::stat((dir + n).c_str(), &st), 0) << n;
  EXPECT_EQ(read_lines(dir + "JEXLIB_" + today_text() + ".log").size(), 2u);
}

TEST_F(ZormLogTest, MissingLogFolderFallsBackToDefault) {
  write_settings(root_, "LogFolder=/var/log/qorv/nowhere\n");
  setCategory(MODULE_JEXLIB);
  WriteLog(1, LEVEL_I, MODULE_COMMAND, nullptr, nullptr, 0, L"line");
  // The settings report the folder really in use, here the default one, not the one that was asked
  // for.
  EXPECT_EQ(LogFileManager::getInstance()->settings().folder, log_dir());
  EXPECT_EQ(read_lines(today_file()).size(), 2u);
}

TEST_F(ZormLogTest, LockFileIsNeverFollowedNorMadeWorldWritable) {
  std::string target = root_ + "/victim";
  std::ofstream(target) << "data";
  ::chmod(target.c_str(), 0600);
  // The link sits where the lock file belongs. If the writer followed it and changed the mode, the
  // target would lose its 0600.
  ASSERT_EQ(::symlink(target.c_str(), (root_ + LockFilePath).c_str()), 0);
  setCategory(MODULE_JEXLIB);
  WriteLog(1, LEVEL_I, MODULE_COMMAND, nullptr, nullptr, 0, L"still logged");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_lines(today_file()).size(), 2u);
}

TEST_F(ZormLogTest, LockFileMadeByTheWriterIsOpenToNobodyElse) {
  WriteLog(1, LEVEL_I, MODULE_COMMAND, nullptr, nullptr, 0, L"line");
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link in this place would fail the regular-file
  // check instead of passing through its target.
  ASSERT_EQ(::lstat((root_ + LockFilePath).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0077, 0u);
  std::string folder = root_ + LockFilePath;
  folder.erase(folder.rfind('/'));
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  // Nobody but the owner may write to the folder, otherwise another user could replace the lock
  // file in it.
  EXPECT_EQ(st.st_mode & 0022, 0u);
}

// Someone holds the lock and never lets go: the writer neither hangs nor loses
// the line. The holder is another user who opens the lock file read-only (the
// file must be closed to them), or a stuck writer of this user.
struct HolderCase {
  const char* name;
  bool other_user;
};

class ZormLockHolderTest : public ZormLogTest, public ::testing::WithParamInterface<HolderCase> {};

TEST_P(ZormLockHolderTest, WriterGoesOnWhileTheLockIsHeld) {
  const bool other = GetParam().other_user;
  if (other && ::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ::chmod(root_.c_str(), 0755);  // the other user may walk to the lock file
  setCategory(MODULE_JEXLIB);
  // The first line creates the lock file, so the holder has something to open.
  WriteLog(1, LEVEL_I, MODULE_COMMAND, nullptr, nullptr, 0, L"before");

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const std::string lock = root_ + LockFilePath;
  pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    ::close(ready[0]);
    // The group ids are changed first, because after giving up the root user id the process may no
    // longer change them.
    if (other && (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)) _exit(2);
    int fd = ::open(lock.c_str(), other ? O_RDONLY : O_RDWR);
    // The byte tells the parent the outcome: H for lock held, R for refused at the open or at the
    // lock.
    char c = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'H' : 'R';
    (void)!::write(ready[1], &c, 1);
    // The child must not return into the test framework. It sleeps with the descriptor open, which
    // keeps the lock until it is killed.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  const ssize_t got = jex::testing::readWithin(ready[0], &c, 1);
  ::close(ready[0]);
  // Done ahead of the assertion, which returns from the test at once and would leave the child
  // running.
  if (got != 1) jex::testing::killChild(holder);
  ASSERT_EQ(got, 1);
  // For the other user both answers are accepted, as the point there is that the writer goes on.
  // The same user's holder has to get the lock, or the case would prove nothing.
  if (!other) {
    EXPECT_EQ(c, 'H');
  }

  // Logged from a second thread so that this one can put a time limit on it.
  auto done = std::async(std::launch::async,
                         [] { WriteLog(1, LEVEL_I, MODULE_COMMAND, nullptr, nullptr, 0, L"while held"); });
  const bool finished = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // The result is noted first, then the holder is killed. Its death frees the lock, so even a
  // writer that was blocked can finish and the wait below ends.
  jex::testing::killChild(holder);
  done.wait();
  EXPECT_TRUE(finished) << "the writer waited on the held lock";
  auto lines = read_lines(today_file());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[2].find("while held"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Holders, ZormLockHolderTest,
                         ::testing::Values(HolderCase{"OtherUserReadOnly", true}, HolderCase{"StuckWriter", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Callers log a failure, then look at errno: a line, even the first one that
// makes the lock's folder and file, leaves it as it was.
TEST_F(ZormLogTest, WritingALineKeepsErrno) {
  setCategory(MODULE_JEXLIB);
  // The first round also creates the files. Zero is included to show that a successful write
  // leaves no stray error code behind.
  for (int value : {EINVAL, ENOENT, 0}) {
    errno = value;
    WriteLog(1, LEVEL_I, MODULE_COMMAND, nullptr, nullptr, 0, L"errno %d", value);
    EXPECT_EQ(errno, value);
  }
  EXPECT_EQ(read_lines(today_file()).size(), 4u);
}

TEST_F(ZormLogTest, NothingIsWrittenAfterFinalize) {
  setCategory(MODULE_JEXLIB);
  WriteLog(1, LEVEL_I, MODULE_COMMAND, nullptr, nullptr, 0, L"one");
  // The header and "one" are already on disk. After this call "two" is dropped without an error,
  // so the count stays at 2.
  LogFileManager::getInstance()->Finalize();
  WriteLog(1, LEVEL_I, MODULE_COMMAND, nullptr, nullptr, 0, L"two");
  EXPECT_EQ(read_lines(today_file()).size(), 2u);
}

TEST(ZormFormat, FormatFunctions) {
  EXPECT_EQ(formatString(L"<%s>", "abc"), L"<abc>");
  EXPECT_EQ(formatString(L"<%ls>", L"abc"), L"<abc>");
  EXPECT_EQ(formatLetter(L"[%c]", 'q'), L"[q]");
  // 4000000000 does not fit a signed 32-bit integer, so this fails if the value is ever passed on
  // as signed.
  EXPECT_EQ(formatUint32(L"%u", 4000000000u), L"4000000000");
  EXPECT_EQ(formatLong(L"%lld", -5), L"-5");
  EXPECT_EQ(formatInt(L"Utility: %d", 42), L"Utility: 42");
  EXPECT_EQ(formatDate(L"%04d/%02d/%02d", 2026, 1, 2), L"2026/01/02");
  EXPECT_EQ(L_TOTAL_NUMBER_OF_BYTES(123), L"123 bytes");
  std::string big(5000, 'y');
  EXPECT_EQ(formatString(L"%s", big.c_str()).size(), 4096u);
  EXPECT_ANY_THROW(formatInt(L"%d %d", 1));
  // Sets process-wide state that later prefixes would carry, so it comes after the other checks.
  setSvcDriveLetter(L'K');
  EXPECT_TRUE(std::regex_match(
      [] {
        // A zero time fixes only the milliseconds. The hour depends on the local time zone, so the
        // pattern accepts any digits there.
        struct timeval tv {};
        std::wstring p = makePreFixMsg(tv, LEVEL_I, nullptr, nullptr, 0);
        return std::string(p.begin(), p.end());
      }(),
      std::regex(R"(\[I\] \[\d\d:\d\d:\d\d:000\.000\] \[K:\d{8}\] )")));
}

}  // namespace
