// Single keys of the tools' settings file under its path semaphore.
#include <gtest/gtest.h>
#include "jex/testing/forked_child.h"
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "jex/platform/paths.h"
#include "jexconfig_setting.h"
#include "jexlog_test_env.h"

namespace {

using jex::testenv::Env;
namespace fs = std::filesystem;

// System V semaphores outlive the process that made them, so SetUp() registers the settings file's
// semaphore with env before a test can create it.
class GenericReaderTest : public ::testing::Test {
 protected:
  void SetUp() override { env.track_sem(file()); }
  fs::path file() const { return env.root / JEXCONF_UTILITY_FILE; }
  void put(const std::string& text) { jex::testenv::write_file(file(), text); }
  int sem_value() const {
    // ftok() needs an existing file, so call put() first. semget() with 0 for both size and flags
    // only looks the set up and does not create one; a missing set gives -1.
    return ::semctl(::semget(::ftok(file().c_str(), 0), 0, 0), 0, GETVAL);
  }
  Env env;
};

TEST_F(GenericReaderTest, MissingFileGivesDefaults) {
  EXPECT_EQ(getGnrcConfigValue32(JEXCONF_UTILITY_FILE, "Verify On Write", 1), 1u);
  char buf[16];
  int size = sizeof buf;
  // The string getter returns -1 but still fills the buffer with the default. The number getter
  // has no error result, so its default cannot be told from a stored value.
  EXPECT_EQ(getGnrcConfigString(JEXCONF_UTILITY_FILE, "Local Cache Path", buf, &size, "/tmp"), -1);
  EXPECT_STREQ(buf, "/tmp");
  EXPECT_EQ(getGnrcConfigValue32(nullptr, "x", 4), 4u);
}

// "010" is octal 8. A negative or empty value gives the caller's 77, not 0 or a wrapped number.
// The line in front shows that the search passes over other keys.
TEST_F(GenericReaderTest, NumberForms) {
  const std::pair<const char*, unsigned> cases[] = {
      {"0x1", 1}, {"010", 8}, {"-1", 77}, {"7", 7}, {"", 77}, {"4294967295", 4294967295u}};
  for (const auto& [value, want] : cases) {
    put(std::string("Verify On Write=1\nRec Inhibit=") + value + "\n");
    EXPECT_EQ(getGnrcConfigValue32(JEXCONF_UTILITY_FILE, "Rec Inhibit", 77), want) << value;
  }
  // Back at 1, so the reads above released what they locked.
  EXPECT_EQ(sem_value(), 1);
}

TEST_F(GenericReaderTest, StringValues) {
  put("Local Cache Path=/var/cache/x\nLogFolder=abcd\n");
  char buf[32];
  int size = sizeof buf;
  EXPECT_EQ(getGnrcConfigString(JEXCONF_UTILITY_FILE, "Local Cache Path", buf, &size, "/tmp"), 0);
  EXPECT_STREQ(buf, "/var/cache/x");
  char small[4];
  size = sizeof small;
  // "abcd" needs 5 bytes with its NUL. The default is copied instead and fills all 4 bytes without
  // a NUL, which is why it is compared by length. size reports the 5 bytes needed.
  EXPECT_EQ(getGnrcConfigString(JEXCONF_UTILITY_FILE, "LogFolder", small, &size, "dflt"), -1);
  EXPECT_EQ(std::string(small, 4), "dflt");
  EXPECT_EQ(size, 5);
  size = 0;
  EXPECT_EQ(getGnrcConfigString(JEXCONF_UTILITY_FILE, "LogFolder", buf, &size, "d"), -1);
  size = sizeof buf;
  EXPECT_EQ(getGnrcConfigString(JEXCONF_UTILITY_FILE, "Absent", buf, &size, nullptr), -1);
}

TEST_F(GenericReaderTest, ReadOnlyOrSymlinkedFileCountsAsMissing) {
  put("Rec Inhibit=1\n");
  fs::path link = env.conf_dir() / "linked.conf";
  fs::create_symlink(file(), link);
  std::string linked = jex::platform::system_path(link.string());
  env.track_sem(link);
  EXPECT_EQ(getGnrcConfigValue32(linked.c_str(), "Rec Inhibit", 0), 0u);
  // Root is not bound by permission bits, so this part would fail for it. For others a file they
  // can read but not write counts as missing too.
  if (::geteuid() != 0) {
    fs::permissions(file(), fs::perms::owner_read);
    EXPECT_EQ(getGnrcConfigValue32(JEXCONF_UTILITY_FILE, "Rec Inhibit", 0), 0u);
  }
}

TEST_F(GenericReaderTest, SemaphoreIsPrivateAndUnlockNeedsALock) {
  put("x=1\n");
  int id = semCreateGnrc(JEXCONF_UTILITY_FILE);
  ASSERT_GE(id, 0);
  struct semid_ds ds {};
  ASSERT_EQ(::semctl(id, 0, IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.sem_perm.mode & 0777, 0600u);
  EXPECT_FALSE(semUnlockGnrc(JEXCONF_UTILITY_FILE));  // never locked
  EXPECT_EQ(sem_value(), 1);
  EXPECT_TRUE(semLockGnrc(JEXCONF_UTILITY_FILE));
  EXPECT_EQ(sem_value(), 0);
  EXPECT_TRUE(semUnlockGnrc(JEXCONF_UTILITY_FILE));
  EXPECT_FALSE(semUnlockGnrc(JEXCONF_UTILITY_FILE));  // a second release does nothing
  EXPECT_EQ(sem_value(), 1);
  {
    // PathLock locks in its constructor and gives the semaphore back at the end of the block.
    jex::config::PathLock lock(JEXCONF_UTILITY_FILE);
    EXPECT_TRUE(lock.held());
    EXPECT_EQ(sem_value(), 0);
  }
  EXPECT_EQ(sem_value(), 1);
}

// Removing the set makes the old id invalid, so GETVAL on it fails. The next lock call makes a new
// set by itself; no separate create is needed.
TEST_F(GenericReaderTest, DeletedSemaphoreIsMadeAfreshWithValueOne) {
  put("x=1\n");
  int before = semCreateGnrc(JEXCONF_UTILITY_FILE);
  EXPECT_TRUE(semDeleteGnrc(JEXCONF_UTILITY_FILE));
  EXPECT_LT(::semctl(before, 0, GETVAL), 0);
  EXPECT_TRUE(semLockGnrc(JEXCONF_UTILITY_FILE));
  EXPECT_TRUE(semUnlockGnrc(JEXCONF_UTILITY_FILE));
  EXPECT_EQ(sem_value(), 1);
}

TEST_F(GenericReaderTest, HeldSemaphoreBoundsTheWaitAndTheReadGoesOn) {
  put("Rec Inhibit=1\n");
  // Keeps the failing lock attempts below short.
  jex::config::testing::set_sem_bound(std::chrono::milliseconds(20));
  int id = semCreateGnrc(JEXCONF_UTILITY_FILE);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t holder = ::fork();
  if (holder == 0) {
    // With SEM_UNDO the kernel gives the semaphore back when the child dies, so the value is 1 at
    // the end although the child never releases it.
    struct sembuf op {0, -1, SEM_UNDO};
    ::semop(id, &op, 1);
    // Sent only after semop() returns, so the parent does not go on before the semaphore is taken.
    char c = 1;
    (void)!::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  char c;
  const ssize_t got = jex::testing::readWithin(ready[0], &c, 1);
  // Must come before the ASSERT, which leaves the test and would otherwise leave the child waiting
  // in pause().
  if (got != 1) jex::testing::killChild(holder);
  ASSERT_EQ(got, 1);
  EXPECT_FALSE(semLockGnrc(JEXCONF_UTILITY_FILE));
  // The reader gives up on the lock but still returns the file's 1, not the default 0.
  EXPECT_EQ(getGnrcConfigValue32(JEXCONF_UTILITY_FILE, "Rec Inhibit", 0), 1u);
  EXPECT_EQ(sem_value(), 0);  // still the holder's; not released by the timed-out reader
  jex::testing::killChild(holder);
  EXPECT_EQ(sem_value(), 1);
}

TEST_F(GenericReaderTest, ForeignOrOpenSemaphoreIsNotTrustedAsIs) {
  put("x=1\n");
  key_t key = ::ftok(file().c_str(), 0);
  // The umask does not apply to semaphore sets, so this one really starts as 0666. It belongs to
  // the same user, the case in which the mode can be narrowed.
  int id = ::semget(key, 1, IPC_CREAT | 0666);
  ASSERT_GE(id, 0);
  ::semctl(id, 0, SETVAL, 0);  // left "held" by someone
  int got = semCreateGnrc(JEXCONF_UTILITY_FILE);
  ASSERT_GE(got, 0);
  struct semid_ds ds {};
  ASSERT_EQ(::semctl(got, 0, IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.sem_perm.mode & 0777, 0600u);
}

}  // namespace
