// The shared-memory transfer: only the caller's own object, opened, never
// created, never shrunk, and grown no further than the result needs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "ctl_handlers.h"
#include "ctl_rig.h"
#include "kvxudfsr/process.h"

namespace ctl_test {
namespace {

constexpr uid_t kUser = 1000;

// Reports every caller as kUser, whichever pid is asked about.
int as_user(int, uid_t* uid) {
  *uid = kUser;
  return 0;
}

class Shm : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> next{0};
    // The pid keeps test processes running side by side apart, and the counter does the same for
    // the tests within one process.
    name = "/ctl_shm_" + std::to_string(getpid()) + "_" + std::to_string(next++);
    std::memset(field, 0, sizeof field);
    // Copying one byte less than the field keeps the last zero: a name that fills the whole field
    // is refused.
    std::strncpy(field, name.c_str(), sizeof field - 1);
  }
  void TearDown() override {
    // Fails harmlessly when the test never made the object or has already removed it.
    shm_unlink(name.c_str());
    kvxudfsr_set_process_provider(nullptr);
  }
  // O_EXCL makes a leftover object fail the test instead of being reused. Owner 0 keeps the
  // creator's ownership; giving the object to another user needs root.
  void create(size_t size, uid_t owner = 0) {
    const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    if (owner != 0) {
      ASSERT_EQ(fchown(fd, owner, owner), 0);
    }
    close(fd);
  }
  // Also serves as the test for existence: -1 means that there is no object of this name.
  off_t size() {
    struct stat st {};
    const int fd = shm_open(name.c_str(), O_RDONLY, 0);
    if (fd < 0) return -1;
    fstat(fd, &st);
    close(fd);
    return st.st_size;
  }
  // A caller of another user.
  int user_pid() {
    static const kvxudfsr_process_provider p{nullptr, nullptr, as_user};
    kvxudfsr_set_process_provider(&p);
    return user.pid();
  }
  std::string name;
  char field[KVXFS_SHM_NAME_SIZE];
  Child user;
};

TEST_F(Shm, NothingToMoveTouchesNothing) {
  uint8_t byte = 0;
  EXPECT_EQ(kvxudfsr_shm_transfer(field, sizeof field, &byte, 0, 1, getpid()), 0);
  EXPECT_EQ(size(), -1);  // not created
}

TEST_F(Shm, AnObjectThatDoesNotExistIsNotMade) {
  uint8_t data[16] = {};
  EXPECT_EQ(kvxudfsr_shm_transfer(field, sizeof field, data, sizeof data, 1, getpid()), EINVAL);
  EXPECT_EQ(size(), -1);
}

TEST_F(Shm, NamesOutsideTheRulesAreRefused) {
  uint8_t data[4] = {};
  create(4096);
  char bad[KVXFS_SHM_NAME_SIZE];
  // The lengths 0 and 1 are too short, the third lacks the leading slash and the last has a second
  // one.
  for (const char* n : {"", "/", "noslash", "/a/b"}) {
    std::memset(bad, 0, sizeof bad);
    std::strcpy(bad, n);
    EXPECT_EQ(kvxudfsr_shm_transfer(bad, sizeof bad, data, sizeof data, 1, getpid()), EINVAL) << n;
  }
  // strnlen() then returns the full field size, which the name check rejects.
  std::memset(bad, 'a', sizeof bad);  // no terminator in the field
  bad[0] = '/';
  EXPECT_EQ(kvxudfsr_shm_transfer(bad, sizeof bad, data, sizeof data, 1, getpid()), EINVAL);
}

TEST_F(Shm, AResultGrowsTheObjectToItsLengthButNeverShrinksIt) {
  std::vector<uint8_t> data(5000, 0x5A);
  // 100 is less than 5000, so the object is extended to exactly 5000; the later one of 1048576
  // bytes is already large enough and ftruncate() is not reached.
  create(100);
  EXPECT_EQ(kvxudfsr_shm_transfer(field, sizeof field, data.data(), data.size(), 1, getpid()), 0);
  EXPECT_EQ(size(), 5000);
  shm_unlink(name.c_str());
  create(1 << 20);
  EXPECT_EQ(kvxudfsr_shm_transfer(field, sizeof field, data.data(), data.size(), 1, getpid()), 0);
  EXPECT_EQ(size(), 1 << 20);
  std::vector<uint8_t> back(5000);
  EXPECT_EQ(kvxudfsr_shm_transfer(field, sizeof field, back.data(), back.size(), 0, getpid()), 0);
  EXPECT_EQ(back, data);
}

TEST_F(Shm, AnInputShorterThanAskedIsRefusedAndLeftAlone) {
  create(64);
  std::vector<uint8_t> data(4096);
  // Reading from the object forbids growing it: 64 bytes cannot supply 4096, and zeros from an
  // extension must not pass for input.
  EXPECT_EQ(kvxudfsr_shm_transfer(field, sizeof field, data.data(), data.size(), 0, getpid()), EINVAL);
  EXPECT_EQ(size(), 64);
}

TEST_F(Shm, OnlyTheCallersOwnObjectIsTaken) {
  uint8_t data[32] = {1, 2, 3};
  create(4096);  // root's
  // Has to be a pid other than this process's, for which the owner is not compared at all.
  const int pid = user_pid();
  EXPECT_EQ(kvxudfsr_shm_transfer(field, sizeof field, data, sizeof data, 1, pid), EINVAL);
  kvxudfsr_shm_mapping m{};
  EXPECT_EQ(kvxudfsr_shm_map(field, sizeof field, sizeof data, pid, &m), EINVAL);
  // The same caller with an object of its own.
  shm_unlink(name.c_str());
  create(4096, kUser);
  EXPECT_EQ(kvxudfsr_shm_transfer(field, sizeof field, data, sizeof data, 1, pid), 0);
  ASSERT_EQ(kvxudfsr_shm_map(field, sizeof field, sizeof data, pid, &m), 0);
  // The mapping shows the byte that the transfer just before wrote, so both calls reached the same
  // object.
  EXPECT_EQ(static_cast<uint8_t*>(m.addr)[2], 3);
  kvxudfsr_shm_unmap(&m);
  EXPECT_EQ(m.addr, nullptr);
}

TEST_F(Shm, ACallerThatCannotBeToldTakesOnlyObjectsOfTheFileSystemsUser) {
  uint8_t data[8] = {};
  create(4096, kUser);
  // A pid of -1 falls back to the effective user of this process, and even root gets no right to
  // other users' objects that way.
  EXPECT_EQ(kvxudfsr_shm_transfer(field, sizeof field, data, sizeof data, 1, -1), EINVAL);
}

}  // namespace
}  // namespace ctl_test
