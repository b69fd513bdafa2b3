// The dispatcher: which table a command meets, the access rules, the
// root-only rule for changing commands and the size field of the code.
#include <gtest/gtest.h>

#include <cstring>

#include "ctl_rig.h"
#include "kvxudfsr/process.h"

namespace ctl_test {
namespace {

// The size must follow from the command alone: GET_FILE_COUNT is given a declared size of 1 here
// and still answers 8.
TEST(RecordSize, IsTheRecordsWhateverSizeTheCodeDeclares) {
  struct Case {
    uint32_t code;
    uint32_t size;
  } const cases[] = {
      {KVXFSCTL_DEBUG_NOP & KVXFSCTL_CODE_MASK, 4},
      {(KVXFSCTL_GET_FILE_COUNT & KVXFSCTL_CODE_MASK) | 1u << 16, 8},
      {KVXFSCTL_MOVE_DIRECTORY, sizeof(KVXFS_MOVE_DIRECTORY)},
      {0xC0007073u, sizeof(KVXFS_PARITY_DATA)},  // the user agent's parity-data code
      {KVXFSCTL_ENTER_PRIVILEGED_MODE, 0},
      {KVXFSCTL_ALLOW_MEDIAIDX_SHARE, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(kvxfsctl_record_size(c.code), c.size) << std::hex << c.code;
}

class Dispatch : public CtlRig {
 protected:
  void SetUp() override {
    mount_volume();
    ASSERT_EQ(make("/dir", true), 0);
    ASSERT_EQ(make("/dir/file", false), 0);
  }
  void TearDown() override {
    // The provider is global to the process; left in place, uid_1000 would answer for the callers
    // of later tests too.
    kvxudfsr_set_process_provider(nullptr);
    CtlRig::TearDown();
  }
};

TEST_F(Dispatch, DebugNopAnswersOnTheControlFileAndOnAnyNodeWhateverSizeItDeclares) {
  uint32_t magic = 0x12345678;
  for (const char* path : {"", "/dir", "/dir/file"}) {
    SCOPED_TRACE(path);
    for (uint32_t size : {0u, 4u, 64u}) {
      // The mask clears the declared size, then the new one goes in from bit 16 up: 64 becomes
      // 0x400000.
      const uint32_t code = (KVXFSCTL_DEBUG_NOP & KVXFSCTL_CODE_MASK) | size << 16;
      EXPECT_EQ(ioctl(at(path), code, &magic), 0);
    }
  }
  EXPECT_NE(log_text().find("magic=0x12345678"), std::string::npos);
}

TEST_F(Dispatch, ACommandOutsideTheTableOfItsNodeAnswers22) {
  uint64_t value = 0;
  struct Case {
    const char* path;
    uint32_t code;
  } const cases[] = {
      {"", KVXFSCTL_GET_UNIQUE_ID},          // node table on the control file
      {"", KVXFSCTL_DUMMY_CLOSE},            //
      {"/dir/file", KVXFSCTL_GET_FILE_COUNT},  // root table on a file
      {"/dir", KVXFSCTL_ENTER_PRIVILEGED_MODE},
      {"", KVXFSCTL_ALLOW_MEDIAIDX_SHARE},   // in neither table
      {"", 0x0000700Fu},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.code));
    EXPECT_EQ(ioctl(at(c.path), c.code, &value), EINVAL);
  }
  // ENTER_PRIVILEGED_MODE was among the refused commands, so the refusal must also have left the
  // mode untouched.
  EXPECT_FALSE(record()->privileged_mode);
}

TEST_F(Dispatch, StatfsSizeinfoAnswersAlikeOnTheControlFileAndOnAFile) {
  KVXFS_STATFS_SIZEINFO a{}, b{};
  const int ra = ioctl_root(KVXFSCTL_GET_STATFS_SIZEINFO, &a);
  const int rb = ioctl(at("/dir/file"), KVXFSCTL_GET_STATFS_SIZEINFO, &b);
  // The two answers are compared with each other, not with 0. Both records start zeroed, so the
  // memcmp also holds if neither call fills its record.
  EXPECT_EQ(ra, rb);
  EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
}

TEST_F(Dispatch, PrivilegedCommandsAreForTheHolderAloneAndEndWithIt) {
  Child holder, other;
  privileged(holder.pid());
  uint32_t offset = 0;
  // Both calls come while the holder lives, so only the pid decides between EPERM and 0.
  EXPECT_EQ(ioctl_root(KVXFSCTL_ENTER_EXCLUSIVE_ALLOCATION_MODE, &offset, other.pid()), EPERM);
  EXPECT_EQ(ioctl_root(KVXFSCTL_ENTER_EXCLUSIVE_ALLOCATION_MODE, &offset, holder.pid()), 0);
  // end() also reaps the child, so its pid no longer names a process when the next command
  // arrives.
  holder.end();
  // The holder is gone: the same command fails, and privileged mode is off.
  EXPECT_EQ(ioctl_root(KVXFSCTL_ENTER_EXCLUSIVE_ALLOCATION_MODE, &offset, other.pid()), EPERM);
  EXPECT_EQ(record()->privileged_mode, 0);
}

TEST_F(Dispatch, RegisteredCommandsNeedTheRegisteredProcessOnly) {
  Child holder, other;
  ASSERT_EQ(ioctl_root(KVXFSCTL_REGISTER_PRIVILEGED_PROCESS, nullptr, holder.pid()), 0);
  uint32_t visible = 0;
  // The holder has registered but not entered privileged mode, which shows that this command asks
  // for the registration alone.
  EXPECT_EQ(ioctl(at("/dir"), KVXFSCTL_SET_FILE_VISIBILITY, &visible, other.pid()), EPERM);
  EXPECT_EQ(ioctl(at("/dir"), KVXFSCTL_SET_FILE_VISIBILITY, &visible, holder.pid()), 0);
  EXPECT_TRUE(node_of("/dir")->attributes & KVXUDFSR_NODE_ATTR_HIDDEN);
}

// Gives every pid the uid 1000, so a child that really runs as the test's own user counts as an
// ordinary caller.
int uid_1000(int, uid_t* uid) {
  *uid = 1000;
  return 0;
}

TEST_F(Dispatch, ACallerOtherThanRootMayOnlyAsk) {
  Child user;
  // Only the uid callback is set; the other two stay null.
  const kvxudfsr_process_provider p{nullptr, nullptr, uid_1000};
  kvxudfsr_set_process_provider(&p);
  uint32_t magic = 1;
  KVXFS_RESERVE_FILE_CREATION counts{};
  EXPECT_EQ(ioctl_root(KVXFSCTL_DEBUG_NOP, &magic, user.pid()), 0);
  EXPECT_EQ(ioctl_root(KVXFSCTL_GET_FILE_COUNT, &counts, user.pid()), 0);
  EXPECT_EQ(ioctl_root(KVXFSCTL_REGISTER_PRIVILEGED_PROCESS, nullptr, user.pid()), EPERM);
  EXPECT_EQ(ioctl_root(KVXFSCTL_PROTECT_VOLUME_FROM_CHANGE, nullptr, user.pid()), EPERM);
  EXPECT_EQ(ioctl_root(KVXFSCTL_ENTER_LIMITTED_ACCESS_MODE, nullptr, user.pid()), EPERM);
  // A pid of 0 means nobody holds the role: each refusal must come before the caller is written
  // into the record.
  EXPECT_EQ(record()->privileged_pid, 0);
  EXPECT_EQ(record()->protect_owner_pid, 0);
  EXPECT_EQ(record()->limited_access_pid, 0);
}

}  // namespace
}  // namespace ctl_test
