// The process-wide settings table and the global file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <string>

#include "jexconfig_setting.h"
#include "jexlog_test_env.h"

namespace {

using jex::testenv::Env;
namespace fs = std::filesystem;

// Exact text of a new global file. Numbers are written as 0x and eight hex digits whatever form
// they were read in, and tests compare the file byte by byte.
const char kDefaultGlobal[] =
    "[jex_property]\n"
    "LOG_PATH=/var/log/qorv/jexudf\n"
    "MaxLogSize=0x00a00000\n"
    "MaxLogFiles=0x00000064\n"
    "LogLevel=0x01050105\n"
    "Fs Cache File Path=/opt/qorv/jexudf/FsCacheFile\n"
    "LmtFsCchTtlBlks=0x00100000\n"
    "Disc Change Watch Samples=0x0000000a\n"
    "Disc Change Watch Samples G2Later=0x0000000a\n"
    "Disc Change Watch Steps=0x0000000a\n"
    "Disc Change Watch Steps G2Later=0x00000006\n"
    "Disc Change Watch Interval Seconds=0x00000e10\n"
    "Clean Volume Interval Seconds=0x00000005\n"
    "Kvxport TO Sec=0x000000b4\n";

class GlobalTableTest : public ::testing::Test {
 protected:
  // Loads `text` as the global file and reads one number.
  long load_and_get(const std::string& text, const char* key) {
    jex::testenv::write_file(env.global_conf(), text);
    // The table is shared by the whole process, so values from an earlier load must be cleared
    // before the new text is read over the defaults.
    jex::config::testing::reset();
    ConfigInitial(nullptr);
    jex::config::TableLock lock;
    // -7 is not used as a value in the test files, so getting it back means the key gave no
    // number.
    return getConfigLong(key, -7);
  }
  Env env;
};

TEST_F(GlobalTableTest, MissingFileIsCreatedWithDefaults) {
  ASSERT_EQ(initialtable_size, 448u);
  ConfigInitial(nullptr);
  EXPECT_EQ(jex::testenv::read_file(env.global_conf()), kDefaultGlobal);
  struct stat st {};
  ASSERT_EQ(::stat(env.global_conf().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  jex::config::TableLock lock;
  // 0x64 is 100 and 0xb4 is 180. The caller's default 7 would show that the row was not found.
  EXPECT_EQ(getConfigLong("MaxLogFiles", 7), 100);
  EXPECT_EQ(getConfigLong("Kvxport TO Sec", 7), 180);
  char buf[64];
  EXPECT_EQ(getConfigString("Fs Cache File Path", buf, sizeof buf, "d"), 0);
  EXPECT_STREQ(buf, "/opt/qorv/jexudf/FsCacheFile");
}

struct ParseCase {
  const char* text;
  const char* key;
  long want;  // -7: the caller's default
};

// Shows the text quoted and with escapes, so tabs and line ends can be seen in a failure message.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << ::testing::PrintToString(std::string(c.text)); }

// Joins the fixture with gtest's parameter interface, so that each case can call load_and_get().
class ParseTest : public GlobalTableTest, public ::testing::WithParamInterface<ParseCase> {};

TEST_P(ParseTest, LinesOverTheDefaults) {
  EXPECT_EQ(load_and_get(GetParam().text, GetParam().key), GetParam().want) << GetParam().text;
}

// Numbers are read with base 0: 017 is 15 and 0x0107 is 263. Digits before junk count ("12abc"
// gives 12), but a value without any, "zz" or empty, keeps the built-in default. Only a key that
// is unknown or not a number gives the caller's -7. Cases are named by index because gtest names
// may not hold the blanks and signs of the texts.
INSTANTIATE_TEST_SUITE_P(
    Lines, ParseTest,
    ::testing::Values(ParseCase{"  MaxLogFiles=12\n", "MaxLogFiles", 12},
                      ParseCase{"\tMaxLogFiles=12\n", "MaxLogFiles", 12},
                      ParseCase{"MaxLogFiles =12\n", "MaxLogFiles", 100},  // key with a blank: unknown
                      ParseCase{"MaxLogFiles=\n", "MaxLogFiles", 100},
                      ParseCase{"MaxLogFiles=12", "MaxLogFiles", 12},  // no final LF
                      ParseCase{"LogLevel=017\n", "LogLevel", 15},
                      ParseCase{"LogLevel=0x0107\n", "LogLevel", 263},
                      ParseCase{"LogLevel=zz\n", "LogLevel", 0x01050105},
                      ParseCase{"LogLevel=12abc\n", "LogLevel", 12},
                      ParseCase{"MaxLogFiles=1\nMaxLogFiles=2\n", "MaxLogFiles", 2},  // later wins
                      ParseCase{"#MaxLogFiles=1\n[MaxLogFiles=2]\n", "MaxLogFiles", 100},
                      ParseCase{"[other]\nMaxLogFiles=3\r\n", "MaxLogFiles", 3},  // sections not tracked
                      ParseCase{"NoSuchKey=1\n", "NoSuchKey", -7},
                      ParseCase{"LOG_PATH=/x\n", "LOG_PATH", -7}),  // not a number
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST_F(GlobalTableTest, StringRowsAndWrongKinds) {
  jex::testenv::write_file(env.global_conf(), "LOG_PATH=/var/log/custom\r\n");
  ConfigInitial(nullptr);
  jex::config::TableLock lock;
  char buf[32];
  EXPECT_EQ(getConfigString("LOG_PATH", buf, sizeof buf, "d"), 0);
  EXPECT_STREQ(buf, "/var/log/custom\r");  // a CR-LF file keeps its CR in strings
  // Asking for a number row as a string is no error: the result is 0 and the buffer gets the
  // caller's default. Only a buffer that is null or of size 0 gives -1.
  EXPECT_EQ(getConfigString("MaxLogSize", buf, sizeof buf, "dflt"), 0);
  EXPECT_STREQ(buf, "dflt");
  EXPECT_EQ(getConfigString(nullptr, buf, sizeof buf, "dflt"), 0);
  EXPECT_EQ(getConfigString("LOG_PATH", nullptr, 4, "dflt"), -1);
  EXPECT_EQ(getConfigString("LOG_PATH", buf, 0, "dflt"), -1);
  unsigned char bytes[4] = {9, 9, 9, 9};
  const unsigned char def[2] = {1, 2};
  // The result is the number of bytes copied, here the 2 of the default, since the row is not
  // binary. A null default of size 0 copies nothing and gives 0.
  EXPECT_EQ(getConfigBin("MaxLogSize", bytes, 4, def, 2), 2);
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(getConfigBin("MaxLogSize", bytes, 4, nullptr, 0), 0);
  EXPECT_EQ(getConfigBin("MaxLogSize", nullptr, 4, def, 2), -1);
}

TEST_F(GlobalTableTest, SettersChangeOnlyMemoryAndRefuseLineBreaks) {
  ConfigInitial(nullptr);
  jex::config::TableLock lock;
  EXPECT_EQ(setConfigLong("MaxLogFiles", 5), 0);
  EXPECT_EQ(getConfigLong("MaxLogFiles", 0), 5);
  EXPECT_EQ(setConfigLong("LOG_PATH", 5), -1);
  EXPECT_EQ(setConfigLong("NoSuchKey", 5), -1);
  // -1 does not always mean refusal: setting the value a row already has also returns it, so
  // callers cannot treat it as a plain error.
  EXPECT_EQ(setConfigString("LOG_PATH", "/var/log/qorv/jexudf"), -1);  // same value
  EXPECT_EQ(setConfigString("LOG_PATH", "/srv/log"), 0);
  EXPECT_EQ(setConfigString("LOG_PATH", "/srv/log2"), 0);
  // A line break in the value would start a new setting once the table is written out. After both
  // refusals the row still holds "/srv/log2".
  EXPECT_EQ(setConfigString("LOG_PATH", "/a\nMaxLogFiles=1"), -1);
  EXPECT_EQ(setConfigString("LOG_PATH", "/a\rb"), -1);
  char buf[32];
  getConfigString("LOG_PATH", buf, sizeof buf, "d");
  EXPECT_STREQ(buf, "/srv/log2");
  EXPECT_EQ(setConfigString("MaxLogSize", "x"), -1);
  EXPECT_EQ(jex::testenv::read_file(env.global_conf()), kDefaultGlobal);  // memory only
}

// Before ConfigInitial() getters give the caller's default and setters fail, so code that runs
// early gets no crash but also no stored values.
TEST_F(GlobalTableTest, WithoutInitialTheTableIsAbsent) {
  ConfigLock();
  EXPECT_EQ(getConfigLong("LogLevel", 5), 5);
  EXPECT_EQ(setConfigLong("LogLevel", 1), -1);
  ConfigUnlock();
  ConfigInitial("something.else");  // neither NULL nor "fuse.": nothing happens
  EXPECT_EQ(getConfigLong("LogLevel", 5), 5);
  EXPECT_FALSE(fs::exists(env.global_conf()));
}

TEST_F(GlobalTableTest, DeviceModeLoadsTheDeviceFileOverTheTable) {
  jex::testenv::write_file(env.conf_dir() / "jexudf_sg2.conf", "Kvxport TO Sec=0x10\n");
  // The name after "fuse." selects the file: "fuse.sg2" reads jexudf_sg2.conf, where 0x10 is 16.
  ConfigInitial("fuse.sg2");
  EXPECT_FALSE(fs::exists(env.global_conf()));  // device mode does not create the global file
  {
    jex::config::TableLock lock;
    EXPECT_EQ(getConfigLong("Kvxport TO Sec", 0), 16);
    EXPECT_EQ(setConfigLong("Kvxport TO Sec", 17), 0);  // not a write-back row: file untouched
  }
  EXPECT_EQ(jex::testenv::read_file(env.conf_dir() / "jexudf_sg2.conf"), "Kvxport TO Sec=0x10\n");
  // The 17 set above lived only in memory, so it is gone after this call and the value is 16
  // again.
  ConfigInitial(("fuse." + std::string(31, 'n')).c_str());  // name too long: ignored
  jex::config::TableLock lock;
  EXPECT_EQ(getConfigLong("Kvxport TO Sec", 0), 16);  // reloaded from the device file
}

TEST_F(GlobalTableTest, RewriteKeepsKnownValuesAndDropsUnknownKeys) {
  jex::testenv::write_file(env.global_conf(), "junk line\nMaxLogFiles=0x20\nUnknown=1\nLOG_PATH=/l\n");
  // With false the known values in the file are kept and the rest is filled from the defaults;
  // with true, below, the file goes back to the defaults entirely.
  jex_config_set_default_common(false);
  std::string want = kDefaultGlobal;
  // 29 and 22 are the lengths of the default lines being replaced. The 0x20 from the file comes
  // back padded as 0x00000020.
  want.replace(want.find("LOG_PATH=/var/log/qorv/jexudf"), 29, "LOG_PATH=/l");
  want.replace(want.find("MaxLogFiles=0x00000064"), 22, "MaxLogFiles=0x00000020");
  EXPECT_EQ(jex::testenv::read_file(env.global_conf()), want);
  jex_config_set_default_common(true);
  EXPECT_EQ(jex::testenv::read_file(env.global_conf()), kDefaultGlobal);
}

TEST_F(GlobalTableTest, SymlinkedGlobalFileIsNeitherWrittenNorRead) {
  fs::create_directories(env.conf_dir());
  fs::path target = env.root.path() / "elsewhere.conf";
  jex::testenv::write_file(target, "MaxLogFiles=3\n");
  fs::create_symlink(target, env.global_conf());
  // Neither call may go through the link: the rewrite leaves the target's text alone, and the load
  // ignores its 3 and keeps the default 100.
  jex_config_set_default_common(true);
  EXPECT_EQ(jex::testenv::read_file(target), "MaxLogFiles=3\n");
  ConfigInitial(nullptr);
  jex::config::TableLock lock;
  EXPECT_EQ(getConfigLong("MaxLogFiles", 0), 100);
}

TEST_F(GlobalTableTest, UnlockFromAnotherThreadDoesNotReleaseTheLock) {
  WriteLogA(3, 0, 3, "f", 1, 0, "programs log before they lock the table");
  ConfigInitial(nullptr);
  ConfigLock();
  // The lock belongs to the thread that took it. If this unlock worked, the second task would get
  // in at once and the timeout check below would fail.
  std::async(std::launch::async, [] { ConfigUnlock(); }).wait();  // refused
  auto other = std::async(std::launch::async, [] {
    jex::config::TableLock lock;
    return getConfigLong("MaxLogFiles", 0);
  });
  EXPECT_EQ(other.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // Must come before other.get(): the task waits for this lock, so asking for its result first
  // would hang the test. The future's destructor waits for the task as well.
  ConfigUnlock();
  EXPECT_EQ(other.get(), 100);
}

TEST_F(GlobalTableTest, FirstRecordFromInsideTheLockDoesNotDeadlock) {
  ConfigInitial(nullptr);
  jex::config::TableLock outer;
  {
    // The same thread may lock again. Leaving this block undoes only the inner lock; the outer one
    // is still held for the lookup below.
    jex::config::TableLock nested;
  }
  // A failed lookup writes a log record, and the logger reads its own settings from the table
  // while this thread holds the lock. A lock that could not be taken twice would hang here.
  EXPECT_EQ(getConfigLong("NoSuchKey", 3), 3);  // logs: the logger reads its settings here
  std::string all;
  // The files are read together so that the test does not depend on the log file's name.
  for (const auto& e : fs::directory_iterator(env.log_dir())) all += jex::testenv::read_file(e.path());
  EXPECT_NE(all.find("JEXC{ERR_}"), std::string::npos);
  EXPECT_NE(all.find("can't find setting. key=NoSuchKey"), std::string::npos);
}

TEST_F(GlobalTableTest, ModifiedCheckAndStrnchr) {
  // isConfigModified() gets no row count, so the third row stays zeroed as the end of the table.
  ConfigData rows[3] = {};
  rows[0].key = "a";
  rows[0].flags = CONFIG_WRITE_BACK | CONFIG_CHANGED;
  rows[1].key = "b";
  rows[1].flags = 0x10 | CONFIG_WRITE_BACK;
  EXPECT_TRUE(isConfigModified(rows, true));
  // With false the change in rows[0] does not count, because that row lacks the 0x10 flag. rows[1]
  // has it and counts as soon as it is marked changed.
  EXPECT_FALSE(isConfigModified(rows, false));
  rows[1].flags |= CONFIG_CHANGED;
  EXPECT_TRUE(isConfigModified(rows, false));
  const char text[] = "ab\0cd";
  EXPECT_EQ(strnchr(text, 5, 'b'), text + 1);
  EXPECT_EQ(strnchr(text, 5, 'c'), nullptr);  // stops at the NUL
  // The limit of 1 covers only 'a', so the 'b' behind it is not found.
  EXPECT_EQ(strnchr(text, 1, 'b'), nullptr);
}

}  // namespace
