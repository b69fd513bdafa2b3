// The log files: naming, continuation past the size limit, pruning past the
// count limit, the directory lock, and sharing between processes.
#include <gtest/gtest.h>
#include "jex/testing/forked_child.h"
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <string>

#include "jexconfig_setting.h"
#include "jexlog_test_env.h"
#include "jexlogger.h"

namespace {

using jex::testenv::Env;
using jex::testenv::FixedClock;
namespace fs = std::filesystem;

constexpr time_t kDay = 1797235750;  // 2026-12-14 08:09:10 UTC

// Drives the whole logger through WriteLogA under a fixed date and judges it by the files in a
// private log directory, by the directory's semaphore and by the captured syslog. Settings and old
// files must be laid down before the first record, because that record triggers the one-time
// settings step and the choice of file. env stands before clock, as Env's constructor would
// otherwise clear the fixed clock.
class LogFileTest : public ::testing::Test {
 protected:
  void settings(const std::string& text) { jex::testenv::write_file(env.global_conf(), text); }
  fs::path file(const std::string& name) const { return env.log_dir() / name; }
  // Level 3 passes the default threshold of 5 for both syslog and file. The text goes through
  // "%s", so a percent sign in it is harmless.
  void log(const char* msg) { WriteLogA(3, 0, 3, "f", 1, 0, "%s", msg); }
  // Only looks the semaphore up: -1 when there is none. The directory must exist for ftok to give
  // the key.
  int sem_id() const { return ::semget(::ftok(env.log_dir().c_str(), 0), 0, 0); }
  // A set, because directory order is unspecified.
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(env.log_dir())) out.insert(e.path().filename().string());
    return out;
  }

  Env env;
  FixedClock clock{kDay};
};

TEST_F(LogFileTest, FirstRecordOpensDayFileWithZoneLine) {
  log("hello");
  EXPECT_EQ(names(), (std::set<std::string>{"LogMsg-20261214.log"}));
  auto lines = jex::testenv::read_lines(file("LogMsg-20261214.log"));
  ASSERT_EQ(lines.size(), 2u);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(lines[0].rfind("UTC+0:00, ", 0), 0u);
  EXPECT_NE(lines[1].find("hello"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(file("LogMsg-20261214.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// A record here is 58 characters of header, 100 of message and a newline: 159 bytes. With a short
// release text in the zone line, one record leaves the file under 200 bytes and the second takes
// it past. Seven records thus fill three files with two each and put the last in the fourth.
TEST_F(LogFileTest, ContinuesInNumberedFilesPastSizeLimit) {
  settings("MaxLogSize=200\n");
  std::string msg(100, 'a');
  for (int i = 0; i < 7; ++i) log(msg.c_str());
  // Each file takes records until it has grown past 200 bytes; the next moves on.
  EXPECT_EQ(names(), (std::set<std::string>{"LogMsg-20261214.log", "LogMsg-20261214_2.log",
                                            "LogMsg-20261214_3.log", "LogMsg-20261214_4.log"}));
  for (const char* n : {"LogMsg-20261214.log", "LogMsg-20261214_2.log", "LogMsg-20261214_3.log"}) {
    auto lines = jex::testenv::read_lines(file(n));
    ASSERT_EQ(lines.size(), 3u) << n;  // zone line and two records
    EXPECT_EQ(lines[0].rfind("UTC+0:00, ", 0), 0u) << n;
  }
  // The zone line and the seventh record.
  EXPECT_EQ(jex::testenv::read_lines(file("LogMsg-20261214_4.log")).size(), 2u);
}

// Files present before the logger starts, and the file in which its first record must land.
struct StartCase {
  std::vector<std::pair<std::string, size_t>> existing;  // name, size
  std::string expected;
};

// Found by gtest through the argument's namespace; without it a failure would show the raw bytes
// of the struct.
void PrintTo(const StartCase& c, std::ostream* os) { *os << "expect " << c.expected; }

class StartFileTest : public LogFileTest, public ::testing::WithParamInterface<StartCase> {};

// The limit is 1000, so a file of 2000 bytes is full and one of 10 has room. The highest number of
// the day decides and gaps are not filled: with _2 and _5 both full, the record goes to _6, not
// _3.
TEST_P(StartFileTest, NewProcessPicksHighestFileOfTheDay) {
  settings("MaxLogSize=1000\n");
  for (const auto& [name, size] : GetParam().existing)
    jex::testenv::write_file(file(name), std::string(size, 'z'));
  log("record");
  std::string text = jex::testenv::read_file(file(GetParam().expected));
  EXPECT_NE(text.find("record"), std::string::npos) << GetParam().expected;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartFileTest,
    ::testing::Values(
        StartCase{{{"LogMsg-20261214.log", 10}, {"LogMsg-20261214_2.log", 2000}, {"LogMsg-20261214_3.log", 2000},
                   {"LogMsg-20261214_4.log", 2000}, {"LogMsg-20261214_5.log", 10}},
                  "LogMsg-20261214_5.log"},
        StartCase{{{"LogMsg-20261214_2.log", 2000}, {"LogMsg-20261214_5.log", 2000}}, "LogMsg-20261214_6.log"},
        StartCase{{{"LogMsg-20261214_1.log", 2000}}, "LogMsg-20261214.log"},  // number 1 is the first file
        StartCase{{{"LogMsg-20261214.log", 2000}}, "LogMsg-20261214_2.log"},
        StartCase{{{"LogMsg-20261213_9.log", 10}}, "LogMsg-20261214.log"}),  // other days do not count
    [](const auto& info) { return "case" + std::to_string(info.index); });

// The logger is not reset in between: the date has to be checked again for a record even though a
// file is already open.
TEST_F(LogFileTest, MidnightStartsNewDayFile) {
  log("before");
  clock.now.tv_sec += 16 * 3600;  // 2026-12-15 00:09
  log("after");
  EXPECT_NE(jex::testenv::read_file(file("LogMsg-20261214.log")).find("before"), std::string::npos);
  EXPECT_NE(jex::testenv::read_file(file("LogMsg-20261215.log")).find("after"), std::string::npos);
}

TEST_F(LogFileTest, PrunesOldestFilePastCountLimit) {
  settings("MaxLogFiles=5\n");
  fs::create_directories(env.log_dir());
  // Five old files, oldest first; the fifth is newest.
  for (int i = 0; i < 5; ++i) {
    // Names run from 20261101 to 20261105, and the times set below rise in the same order, so name
    // and age agree on which file is oldest.
    fs::path p = file("LogMsg-2026110" + std::to_string(i + 1) + ".log");
    jex::testenv::write_file(p, "old\n");
    // Explicit times, since files written in one burst could otherwise carry equal ones.
    struct timespec times[2] = {{1000 + i, 0}, {1000 + i, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), times, 0);
  }
  jex::testenv::write_file(file("unrelated.txt"), "keep\n");
  log("new");  // six "LogMsg-" files: exactly one goes
  auto n = names();
  // Five log files, which is the limit, plus the unrelated one, which neither counts nor gets
  // pruned.
  EXPECT_EQ(n.size(), 6u);
  EXPECT_EQ(n.count("LogMsg-20261101.log"), 0u);
  EXPECT_EQ(n.count("LogMsg-20261102.log"), 1u);
  EXPECT_EQ(n.count("LogMsg-20261214.log"), 1u);
  EXPECT_EQ(n.count("unrelated.txt"), 1u);
}

// The file stays open between records; whatever happened to the name in
// between, the next record goes where a fresh open would put it.
TEST_F(LogFileTest, NextRecordFollowsTheNameNotTheOpenFile) {
  enum class Change { removed, replaced, symlinked };
  for (Change change : {Change::removed, Change::replaced, Change::symlinked}) {
    SCOPED_TRACE(static_cast<int>(change));
    // Each round starts with no directory and a fresh logger, so no descriptor from the round
    // before is carried over.
    fs::remove_all(env.log_dir());
    jex::logger::testing::reset();
    log("one");
    fs::path cur = file("LogMsg-20261214.log");
    fs::path aside = env.root.path() / "aside.log";
    fs::path victim = env.root.path() / "victim";
    switch (change) {
      case Change::removed: fs::remove(cur); break;
      case Change::replaced:
        // A rename keeps the inode, so the logger's open descriptor now leads to aside. A record
        // written through it without checking the name would turn up there.
        fs::rename(cur, aside);
        jex::testenv::write_file(cur, "other\n");
        break;
      case Change::symlinked:
        fs::rename(cur, aside);
        jex::testenv::write_file(victim, "precious\n");
        fs::create_symlink(victim, cur);
        break;
    }
    log("two");
    switch (change) {
      case Change::removed: {
        auto lines = jex::testenv::read_lines(cur);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].rfind("UTC+0:00, ", 0), 0u);  // a new file starts with the zone line
        EXPECT_NE(lines[1].find("two"), std::string::npos);
        break;
      }
      case Change::replaced: {
        auto lines = jex::testenv::read_lines(cur);
        ASSERT_EQ(lines.size(), 2u);
        // The replacement already had content, so no zone line is added: just its old line and the
        // new record.
        EXPECT_EQ(lines[0], "other");
        EXPECT_NE(lines[1].find("two"), std::string::npos);
        EXPECT_EQ(jex::testenv::read_file(aside).find("two"), std::string::npos);
        break;
      }
      // The link is refused, so the record reaches neither its target nor the renamed file, and
      // the failed open is reported to syslog.
      case Change::symlinked:
        EXPECT_EQ(jex::testenv::read_file(victim), "precious\n");
        EXPECT_EQ(jex::testenv::read_file(aside).find("two"), std::string::npos);
        EXPECT_TRUE(env.syslog_has("openLogFile(NG)"));
        break;
    }
  }
}

// The count of log files is remembered while the directory stays unchanged;
// files that others add, even behind a directory time set back, still count.
TEST_F(LogFileTest, FilesAddedBetweenRecordsCountForPruning) {
  settings("MaxLogFiles=2\n");
  log("one");
  // A directory time far in the past, so that the directory looks long unchanged when it is
  // counted.
  const struct timespec past[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, env.log_dir().c_str(), past, 0), 0);
  log("two");  // counted once with a settled directory
  log("three");
  auto add_old = [&](const std::string& name, time_t t) {
    jex::testenv::write_file(file(name), "old\n");
    struct timespec times[2] = {{t, 0}, {t, 0}};
    ::utimensat(AT_FDCWD, file(name).c_str(), times, 0);
  };
  add_old("LogMsg-20261101.log", 1001);
  add_old("LogMsg-20261102.log", 1002);
  // Two old files and today's make three against a limit of two.
  log("four");  // three files: the oldest goes
  EXPECT_EQ(names(), (std::set<std::string>{"LogMsg-20261102.log", "LogMsg-20261214.log"}));

  ASSERT_EQ(::utimensat(AT_FDCWD, env.log_dir().c_str(), past, 0), 0);
  log("five");
  add_old("LogMsg-20261103.log", 1003);
  add_old("LogMsg-20261104.log", 1004);
  // This restores the modification time, but the call itself moves the change time on. A
  // remembered count is found stale only if the change time is compared as well.
  ASSERT_EQ(::utimensat(AT_FDCWD, env.log_dir().c_str(), past, 0), 0);  // same time as when counted
  // Four files are present now and one record prunes one file, so 20261102 goes and three remain,
  // still above the limit.
  log("six");
  EXPECT_EQ(names(), (std::set<std::string>{"LogMsg-20261103.log", "LogMsg-20261104.log",
                                            "LogMsg-20261214.log"}));
}

TEST_F(LogFileTest, NumberOfAName) {
  using jex::logger::QRSLogFile;
  // The cases fit one rule: the number is what stands between the last underscore and the last
  // dot, if it is all digits. In "a_5.b.c" that is "5.b", so the result is 0. Zero also stands for
  // the day's first file, which has no number.
  const std::pair<const char*, unsigned long> cases[] = {
      {"LogMsg-20261214.log", 0},   {"LogMsg-20261214_2.log", 2}, {"LogMsg-20261214_17.log", 17},
      {"LogMsg-20261214_x.log", 0}, {"LogMsg-20261214_.log", 0},  {"LogMsg_3", 0},
      {"a_5.b_c", 0},               {"a_5.b.c", 0},               {"x.y_7.log", 7}};
  for (const auto& [name, num] : cases) EXPECT_EQ(QRSLogFile::getLogNum(name), num) << name;
}

// Here the link stands before the first record, so the very first open has to refuse it; the test
// above swaps the name under an open file.
TEST_F(LogFileTest, SymlinkedLogFileIsNotFollowed) {
  fs::create_directories(env.log_dir());
  fs::path target = env.root.path() / "victim";
  jex::testenv::write_file(target, "precious\n");
  fs::create_symlink(target, file("LogMsg-20261214.log"));
  log("attack");
  EXPECT_EQ(jex::testenv::read_file(target), "precious\n");
  EXPECT_TRUE(env.syslog_has("openLogFile(NG)"));
}

TEST_F(LogFileTest, DirectoryLockIsPrivateAndLeftFree) {
  log("x");
  int id = sem_id();
  ASSERT_GE(id, 0);
  struct semid_ds ds {};
  ASSERT_EQ(::semctl(id, 0, IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.sem_perm.mode & 0777, 0600u);
  // 1 is the free value; 0 would mean that the record left the lock taken.
  EXPECT_EQ(::semctl(id, 0, GETVAL), 1);
  // Its trace lines reach syslog with the value the semaphore had.
  EXPECT_TRUE(env.syslog_has("Lock[Start] semval[1] sid[" + std::to_string(id) + "]"));
  EXPECT_TRUE(env.syslog_has("Unlock[OK] semval[1] sid[" + std::to_string(id) + "]"));
}

TEST_F(LogFileTest, TooOpenLockOfOursIsNarrowed) {
  fs::create_directories(env.log_dir());
  // Made under the key the logger will compute, so the logger finds this semaphore instead of
  // making its own. semget does not apply the umask, so the mode really is 0666. The value is then
  // set to 1, as a new semaphore at 0 would look held.
  int id = ::semget(::ftok(env.log_dir().c_str(), 0), 1, IPC_CREAT | 0666);
  ASSERT_GE(id, 0);
  ::semctl(id, 0, SETVAL, 1);
  log("x");
  struct semid_ds ds {};
  ASSERT_EQ(::semctl(id, 0, IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.sem_perm.mode & 0777, 0600u);
}

TEST_F(LogFileTest, HeldLockDelaysOnlyUpToBoundThenRecordsStillLand) {
  // Set before the first record, so that a wait on the held lock ends after 20 ms and not after 3
  // seconds.
  jex::logger::testing::set_lock_bound(std::chrono::milliseconds(20));
  log("one");
  int id = sem_id();
  // Another process takes the lock and keeps it.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t holder = ::fork();
  if (holder == 0) {
    // Takes the value from 1 to 0. With SEM_UNDO the kernel gives it back when the child ends,
    // even if it is killed.
    struct sembuf op {0, -1, SEM_UNDO};
    ::semop(id, &op, 1);
    // Sent after the semop, so the parent logs "two" only once the lock is really held.
    char c = 1;
    (void)!::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  char c;
  const ssize_t got = jex::testing::readWithin(ready[0], &c, 1);
  // Ends the child before the assertion can leave the test, as it would otherwise sleep in pause
  // for good.
  if (got != 1) jex::testing::killChild(holder);
  ASSERT_EQ(got, 1);
  // This record waits out the bound and is written without the lock; the next one meets the same
  // held lock.
  log("two");
  log("three");
  jex::testing::killChild(holder);  // SEM_UNDO frees the lock
  log("four");
  std::string text = jex::testenv::read_file(file("LogMsg-20261214.log"));
  for (const char* m : {"one", "two", "three", "four"}) EXPECT_NE(text.find(m), std::string::npos) << m;
  EXPECT_TRUE(env.syslog_has("Lock[TIMEOUT]"));
  // A record that timed out must not release the lock: an extra release would push the value above
  // 1 and let two processes in at once.
  EXPECT_EQ(::semctl(id, 0, GETVAL), 1);
}

TEST_F(LogFileTest, LockRemovedWhileRunningIsMadeAgain) {
  log("one");
  // The logger still holds the old id, which is now invalid. It has to make a semaphore again
  // under the same key, and the second record must not be lost.
  ASSERT_EQ(::semctl(sem_id(), 0, IPC_RMID), 0);
  log("two");
  std::string text = jex::testenv::read_file(file("LogMsg-20261214.log"));
  EXPECT_NE(text.find("two"), std::string::npos);
  EXPECT_GE(sem_id(), 0);
}

TEST_F(LogFileTest, TwoProcessesShareFilesWithoutLosingOrMixingLines) {
  settings("MaxLogSize=20000\n");
  jex::logger::testing::set_clock(nullptr);  // real time: the processes must really overlap
  ::setenv("TZ", "UTC", 1);
  // Configures the logger before the fork, so both children inherit its state, including an open
  // file. From then on each must notice when the other has moved to the next file.
  log("start");
  constexpr int kPerProcess = 300;
  std::string pad(150, '.');
  pid_t kids[2];
  for (int k = 0; k < 2; ++k) {
    kids[k] = ::fork();
    if (kids[k] == 0) {
      // The child's number goes in twice, as the line number and in the text, so a mixed line
      // shows. _exit skips the destructors; Env's would remove the semaphore the other child still
      // uses.
      for (int i = 0; i < kPerProcess; ++i) WriteLogA(3, 0, 3, "proc", k, 0, "p%d-%04d %s", k, i, pad.c_str());
      ::_exit(0);
    }
  }
  for (pid_t kid : kids) EXPECT_EQ(jex::testing::reapChild(kid), 0);
  // regex_match needs the whole line to fit, so a torn or joined line fails.
  std::regex record(R"(\d\d:\d\d:\d\d:\d\d\d \[UNKNOWN\] FS__\{ERR_\} TID\[00000000\] \*\*\*\*\[proc:(\d)\] p(\d)-(\d{4}) \.{150})");
  std::set<std::string> seen;
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(env.log_dir())) {
    ++files;
    auto lines = jex::testenv::read_lines(e.path());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind("UTC", 0), 0u);
    for (size_t i = 1; i < lines.size(); ++i) {
      if (lines[i].rfind("UTC", 0) == 0 || lines[i].find("start") != std::string::npos) continue;
      std::smatch m;
      ASSERT_TRUE(std::regex_match(lines[i], m, record)) << e.path() << ": " << lines[i];
      EXPECT_EQ(m[1], m[2]);
      // insert reports false for a pair already seen. With no duplicates, the count of 600 below
      // proves that nothing was lost.
      EXPECT_TRUE(seen.insert(m[2].str() + "-" + m[3].str()).second) << "duplicate " << lines[i];
    }
  }
  EXPECT_EQ(seen.size(), 2u * kPerProcess);
  // A record is 61 characters of header, 158 of message and a newline: 220 bytes. 600 of them make
  // 132000 bytes, enough for more than six files of 20000.
  EXPECT_GT(files, 3u);  // they rotated together
}

}  // namespace
