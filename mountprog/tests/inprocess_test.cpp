// The agents' in-process calls: path conversion and argument errors.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "jex/testing/temp_root.h"
#include "jexmount/fuse_calls.h"
#include "mount_options.h"

namespace {

namespace fs = std::filesystem;

class InProcessTest : public ::testing::Test {
 protected:
  jex::testing::TempRoot root_;
  std::string mnt_;

  void SetUp() override {
    fs::create_directories(root_.path() / "mnt");
    char resolved[PATH_MAX];
    ASSERT_NE(realpath((root_.path() / "mnt").c_str(), resolved), nullptr);
    mnt_ = resolved;
    std::strcpy(g_mount_path, resolved);
  }
  void TearDown() override { g_mount_path[0] = '\0'; }
};

TEST_F(InProcessTest, AbsolutePathsBecomeVolumePaths) {
  EXPECT_EQ(get_volume_path(mnt_.c_str()), "/");
  EXPECT_EQ(get_volume_path((mnt_ + "/").c_str()), "/");
  EXPECT_EQ(get_volume_path((mnt_ + "/a/b/file").c_str()), "/a/b/file");
  EXPECT_EQ(get_volume_path((mnt_ + "/$$").c_str()), "/$$");
  // Reached through a symbolic link beside the mount point.
  fs::create_symlink(mnt_, root_.path() / "link");
  EXPECT_EQ(get_volume_path((root_.path() / "link/a").c_str()), "/a");
  fs::create_symlink("mnt", root_.path() / "rel");
  EXPECT_EQ(get_volume_path((root_.path() / "rel/x/y").c_str()), "/x/y");
  // Paths that never reach the mount point name nothing on the volume.
  EXPECT_EQ(get_volume_path((root_.path() / "elsewhere/a").c_str()), "");
  EXPECT_EQ(get_volume_path(nullptr), "");
}

// A link that is re-pointed is followed to its new target at the next call.
TEST_F(InProcessTest, ALinkRepointedIsFollowedAgain) {
  const fs::path link = root_.path() / "agents";
  fs::create_directories(root_.path() / "other");
  fs::create_symlink(mnt_, link);
  // Old enough to be remembered.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(get_volume_path((link / "a").c_str()), "/a");
  EXPECT_EQ(get_volume_path((link / "b").c_str()), "/b");
  fs::remove(link);
  fs::create_symlink(root_.path() / "other", link);
  EXPECT_EQ(get_volume_path((link / "a").c_str()), "");
  fs::remove(link);
  fs::create_symlink(mnt_, link);
  EXPECT_EQ(get_volume_path((link / "c").c_str()), "/c");
}

TEST_F(InProcessTest, ArgumentErrorsOfTheFileCalls) {
  char buf[16];
  struct stat st;
  errno = 0;
  EXPECT_EQ(fuse_read(nullptr, buf, sizeof buf, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(fuse_write((root_.path() / "elsewhere").c_str(), buf, sizeof buf, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  // Nothing is mounted: a file under the mount point is not there.
  errno = 0;
  EXPECT_EQ(fuse_stat((mnt_ + "/missing").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);
  // The control call answers a positive errno and leaves errno alone.
  errno = 0;
  EXPECT_EQ(fuse_ioctl_inner(nullptr, 0x80107014, buf), 22);
  EXPECT_EQ(fuse_ioctl_inner((mnt_ + "/missing").c_str(), 0x80107014, buf), 2);
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(fuse_get_mount_path(), mnt_);
  EXPECT_EQ(fuse_get_device_name(), "");
}

}  // namespace
