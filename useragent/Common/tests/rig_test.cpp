// The mount rig itself: a write-once cartridge is formatted and mounted in
// process, and the mount program's in-process calls reach the volume.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "mount_rig.h"

namespace {

using jexua::testing::MountRig;
using jexua::testing::MountRigTest;
using jexua::testing::RigOptions;

class RigTest : public MountRigTest {};

TEST_F(RigTest, InProcessCallsReachTheMountedVolume) {
  EXPECT_EQ(fuse_get_mount_path(), rig().mount_path());
  EXPECT_EQ(fuse_get_device_name(), rig().device_name());
  struct stat st;
  ASSERT_EQ(fuse_stat(rig().path("/").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  ASSERT_EQ(rig().make_dir("/d"), 0);
  ASSERT_EQ(rig().create_file("/d/f"), 0);
  std::vector<uint8_t> data(200000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
  ASSERT_EQ(rig().write_all("/d/f", data.data(), data.size(), 0), static_cast<long>(data.size()));
  ASSERT_EQ(fuse_stat(rig().path("/d/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, static_cast<off_t>(data.size()));
  std::vector<uint8_t> back;
  ASSERT_TRUE(rig().read_all("/d/f", back));
  EXPECT_EQ(back, data);
  EXPECT_EQ(rig().list("/d"), std::vector<std::string>{"f"});
  fuse_sync();

  errno = 0;
  EXPECT_EQ(fuse_stat(rig().path("/missing").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(RigTest, ControlCodesReachTheCore) {
  // An unknown control code is the core's to refuse, with a positive errno.
  uint32_t word = 0;
  const int r = fuse_ioctl_inner(rig().path("/").c_str(), 0x4004707F, &word);
  EXPECT_GT(r, 0);
  EXPECT_EQ(fuse_ioctl_inner(rig().path("/nosuch").c_str(), 0x4004707F, &word), ENOENT);
}

TEST_F(RigTest, DataSurvivesARemount) {
  ASSERT_EQ(rig().create_file("/keep"), 0);
  const char text[] = "kept across a remount";
  ASSERT_EQ(rig().write_all("/keep", text, sizeof text, 0), static_cast<long>(sizeof text));
  rig().unmount();
  EXPECT_FALSE(rig().mounted());
  ASSERT_EQ(rig().mount(), 0) << rig().mount_failure() << rig().log_text();
  std::vector<uint8_t> back;
  ASSERT_TRUE(rig().read_all("/keep", back));
  ASSERT_EQ(back.size(), sizeof text);
  EXPECT_EQ(std::memcmp(back.data(), text, sizeof text), 0);
}

TEST(RigOptionsTest, SmallWriteOnceDisc) {
  MountRig rig;
  RigOptions o;
  o.capacity = 0x80000;
  ASSERT_EQ(rig.start(o), 0) << rig.mount_failure() << rig.log_text();
  EXPECT_EQ(rig.drive().disc_state(0), "formatted");
  struct stat st;
  EXPECT_EQ(fuse_stat(rig.path("/").c_str(), &st), 0);
}

}  // namespace
