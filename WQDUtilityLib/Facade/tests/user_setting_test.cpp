/*
 * Checks how utility settings are read from and written to a text file of "Key=value" lines. The
 * fixture works out the file's path under a root made in SetUp; a test then puts text there, calls
 * the library and compares the returned code and the text left behind. Later tests cover what may
 * stand in the file's place, values that must be refused, and rewrites made at the same time by
 * threads and by processes.
 */
#include <gtest/gtest.h>
#include "jex/testing/forked_child.h"
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "Util.h"
#include "UtilResult.h"
#include "UtilitySettings.h"
#include "WQDUtility.h"
#include "facade_test_root.h"

using namespace WqdUtilityLib;
using UserSetting = WQDUtility::UserSetting;

class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = makeFacadeTestRoot();
    file_ = root_ + "/etc/qorv/jexudf/jexudf-utility.conf";
  }
  UserSetting read() {
    UserSetting s;
    EXPECT_EQ(WQDUtility::getUserSetting(s), 0u);
    return s;
  }
  std::string root_;
  std::string file_;
};

TEST_F(SettingsFile, WithoutAFileTheDefaultsHoldAndTheFirstWriteMakesFourLines) {
  UserSetting s = read();
  EXPECT_FALSE(s.recInhibit);
  EXPECT_TRUE(s.verifyOnWrite);
  EXPECT_EQ(s.defaultVolType, 0);
  EXPECT_EQ(s.dfltFsFlshPlcy, 1u);
  std::string cache;
  EXPECT_EQ(WQDUtility::getCurrentCachePath(cache), 0u);
  EXPECT_EQ(cache, "/tmp");

  // Two of the four settings change; the other two are written back with the values read() gave. A
  // defaultVolType of 1 shows up in the file as Generate Parity.
  s.recInhibit = true;
  s.defaultVolType = 1;
  EXPECT_EQ(WQDUtility::setUserSetting(s), 0u);
  EXPECT_EQ(readFile(file_),
            "Rec Inhibit=0x00000001\nVerify On Write=0x00000001\nGenerate Parity=0x00000001\n"
            "Default Fs Flush Policy=0x00000001\n");
  EXPECT_NE(::access((file_ + ".back").c_str(), F_OK), 0);
}

TEST_F(SettingsFile, ValuesReadInAnyBaseAndAreNarrowedAsStored) {
  // A key that a row leaves out must give its default: true, 0 and 1. A flush policy of 5 comes
  // back as 1, and parity 0x101 (257) as 1, its low byte. The unreadable "yes" leaves the earlier
  // 0 in force, and a blank before the key stops the line from counting.
  struct Case {
    const char* text;
    bool verify;
    uint8_t volType;
    uint32_t flush;
  } cases[] = {
      {"Verify On Write=1\n", true, 0, 1},
      {"Verify On Write=0x1\n", true, 0, 1},
      {"Verify On Write=01\n", true, 0, 1},
      {"Verify On Write=0\n", false, 0, 1},
      {"Verify On Write=0\nVerify On Write=yes\n", false, 0, 1},
      {"Verify On Write=yes\n", true, 0, 1},
      {"Default Fs Flush Policy=0x00000005\n", true, 0, 1},
      {"Default Fs Flush Policy=0\n", true, 0, 0},
      {"Generate Parity=0x00000101\n", true, 1, 1},
      {" Verify On Write=0\n", true, 0, 1},
      {"Verify On Write=0", false, 0, 1},
  };
  for (const auto& c : cases) {
    writeFile(file_, c.text);
    UserSetting s = read();
    EXPECT_EQ(s.verifyOnWrite, c.verify) << c.text;
    EXPECT_EQ(s.defaultVolType, c.volType) << c.text;
    EXPECT_EQ(s.dfltFsFlshPlcy, c.flush) << c.text;
  }
}

TEST_F(SettingsFile, RewriteKeepsOtherLinesAndTheFirstPositionOfAKey) {
  writeFile(file_,
            "LogFolder=/var/log/x\nRec Inhibit=0x00000000\n Rec Inhibit=1\nRec Inhibit=0x00000001\n"
            "LogExportDestination=/home/a b\nlast line without feed");
  EXPECT_TRUE(read().recInhibit);  // the later readable line wins
  // A fresh object, not the one just read, so Verify On Write=1 and Generate Parity=0 below are
  // the type's own defaults.
  UserSetting s;
  s.recInhibit = false;
  s.dfltFsFlshPlcy = 0;
  EXPECT_EQ(WQDUtility::setUserSetting(s), 0u);
  // The first Rec Inhibit line takes the new value in place and the later duplicate goes. The
  // indented one is no match and stays, the last line gains its line feed, and absent keys are
  // appended.
  EXPECT_EQ(readFile(file_),
            "LogFolder=/var/log/x\nRec Inhibit=0x00000000\n Rec Inhibit=1\nLogExportDestination=/home/a b\n"
            "last line without feed\nVerify On Write=0x00000001\nGenerate Parity=0x00000000\n"
            "Default Fs Flush Policy=0x00000000\n");
  EXPECT_EQ(readFile(file_ + ".back").substr(0, 20), "LogFolder=/var/log/x");
}

TEST_F(SettingsFile, CachePathIsTheFirstLineVerbatim) {
  // The trailing blank stays part of the path, and the first line wins, unlike the numeric
  // settings, where a later readable line does.
  writeFile(file_, "Local Cache Path=/data/cache \nLocal Cache Path=/other\n");
  std::string path;
  EXPECT_EQ(WQDUtility::getCurrentCachePath(path), 0u);
  EXPECT_EQ(path, "/data/cache ");
}

TEST_F(SettingsFile, AnUnreadableFileIsAnErrorNotTheDefaults) {
  ASSERT_EQ(::mkdir(file_.c_str(), 0700), 0);  // exists, cannot be read as a file
  UserSetting s;
  EXPECT_EQ(WQDUtility::getUserSetting(s), result::GET_USER_SETTING);
  std::string path;
  EXPECT_EQ(WQDUtility::getCurrentCachePath(path), result::CACHE_SETTING_FILE);
  EXPECT_EQ(path, "/tmp");
  EXPECT_EQ(WQDUtility::setUserSetting(s), result::SET_USER_SETTING);
}

TEST_F(SettingsFile, ALinkInPlaceOfTheFileIsNeitherFollowedNorReplaced) {
  const std::string target = root_ + "/tmp/elsewhere.conf";
  writeFile(target, "LogFolder=/a\n");
  ASSERT_EQ(::symlink(target.c_str(), file_.c_str()), 0);
  UserSetting s;
  EXPECT_EQ(WQDUtility::setUserSetting(s), result::SET_USER_SETTING);
  EXPECT_EQ(readFile(target), "LogFolder=/a\n");
  char buf[256] = {};
  // readlink succeeds only on a symbolic link, so a positive length shows that the link itself is
  // still there.
  EXPECT_GT(::readlink(file_.c_str(), buf, sizeof buf - 1), 0);
}

TEST_F(SettingsFile, AValueWithALineBreakIsRefusedAndNothingChanges) {
  writeFile(file_, "LogFolder=/a\n");
  // Written as it stands, the first value would add a second setting line of its own.
  for (const char* bad : {"/x\nRec Inhibit=0x00000001", "/x\r", "\n"}) {
    EXPECT_EQ(rewriteUtilitySettings({{"LogExportDestination=", bad}}), RewriteResult::BAD_VALUE);
    EXPECT_EQ(readFile(file_), "LogFolder=/a\n");
  }
  // The length is given because a plain C string would end at the NUL and pass as "a".
  EXPECT_EQ(rewriteUtilitySettings({{"LogExportDestination=", std::string("a\0b", 3)}}), RewriteResult::BAD_VALUE);
  EXPECT_EQ(rewriteUtilitySettings({{"LogExportDestination=", "/ok path"}}), RewriteResult::OK);
  EXPECT_EQ(readFile(file_), "LogFolder=/a\nLogExportDestination=/ok path\n");
  std::vector<SettingFile> items = {{"LogFolder="}};
  EXPECT_TRUE(getSetting(items));
  EXPECT_FALSE(items[0].found);  // a path is not a number
}

TEST_F(SettingsFile, ConcurrentRewritesLoseNoKeyAndTheFileIsNeverMissing) {
  writeFile(file_, "LogFolder=/a\n");
  std::atomic<bool> stop{false};
  std::atomic<int> missing{0};
  std::thread watcher([&] {
    // stop is set only after the writers are joined, so the watcher keeps looking until the last
    // rewrite is done. An empty or cut text counts as missing too, since LogFolder must stand at
    // position 0.
    while (!stop) {
      std::string text = readFile(file_);
      if (::access(file_.c_str(), F_OK) != 0 || text.find("LogFolder=/a\n") != 0) ++missing;
    }
  });
  constexpr int kWriters = 6;
  constexpr int kRounds = 20;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([w] {
      for (int r = 0; r < kRounds; ++r)
        ASSERT_EQ(rewriteUtilitySettings({{"Key" + std::to_string(w) + "=", std::to_string(r)}}), RewriteResult::OK);
    });
  }
  for (auto& t : writers) t.join();
  stop = true;
  watcher.join();
  EXPECT_EQ(missing.load(), 0);
  std::string expectEnd;
  const std::string text = readFile(file_);
  for (int w = 0; w < kWriters; ++w) {
    const std::string line = "Key" + std::to_string(w) + "=" + std::to_string(kRounds - 1) + "\n";
    EXPECT_NE(text.find(line), std::string::npos) << text;
  }
  // One line feed for LogFolder and one per writer, 7 in all, shows that no rewrite left a second
  // line for a key.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), kWriters + 1) << text;
}

TEST_F(SettingsFile, RewritesOfSeveralProcessesLoseNoKey) {
  writeFile(file_, "LogFolder=/a\n");
  constexpr int kProcs = 4;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit, which skips the exit handlers and unflushed output it
    // inherited from the test program.
    if (pid == 0) {
      for (int r = 0; r < 15; ++r)
        if (rewriteUtilitySettings({{"Proc" + std::to_string(p) + "=", std::to_string(r)}}) != RewriteResult::OK)
          ::_exit(1);
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) EXPECT_EQ(jex::testing::reapChild(pid), 0);
  const std::string text = readFile(file_);
  for (int p = 0; p < kProcs; ++p)
    EXPECT_NE(text.find("Proc" + std::to_string(p) + "=14\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("LogFolder=/a\n"), 0u);
}

TEST_F(SettingsFile, GetSettingTakesTheFirstMatchingSlotAndAnyBase) {
  // 0x20 is 32 and survives the unreadable "junk" line; 017 is octal 15, with the blank before it
  // and the text after it ignored; 99999999999 keeps its low 32 bits, 1215752191.
  writeFile(file_, "MaxRcvryRdRetry=0x20\nMaxRcvryRdRetry=junk\nLogLevel= 017 trailing\nMaxLogFileNum=99999999999\n");
  std::vector<SettingFile> items = {{"MaxRcvryRdRetry="}, {"LogLevel="}, {"MaxLogFileNum="}, {"Absent="}};
  ASSERT_TRUE(getSetting(items));
  EXPECT_TRUE(items[0].found);
  EXPECT_EQ(items[0].value, 0x20u);
  EXPECT_EQ(items[1].value, 017u);
  EXPECT_EQ(items[2].value, static_cast<uint32_t>(99999999999ull));
  EXPECT_FALSE(items[3].found);
}
