// The mount rig itself: a write-once cartridge is formatted and mounted in
// process, and the mount program's in-process calls reach the volume.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <vector>

#include "kvxfs_ctl.h"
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
  ASSERT_EQ(rig().create_file("/d/f"), 0) << rig().log_text();
  int fd = -1;
  const std::string proxy = rig().open_for_writing("/d/f", &fd);
  ASSERT_FALSE(proxy.empty()) << rig().log_text();
  ASSERT_EQ(rig().enter_privileged(), 0) << rig().log_text();
  // The data goes to the proxy, in blocks the engine reserves first: a
  // write beyond the allocated extents is refused by the core.
  const std::vector<uint8_t> data(4096, 0x5A);
  errno = 0;
  EXPECT_EQ(fuse_write(rig().path(proxy).c_str(), reinterpret_cast<const char*>(data.data()), data.size(), 0), -1);
  EXPECT_EQ(errno, ENOSPC);
  ASSERT_EQ(fuse_stat(rig().path(proxy).c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  char byte;
  EXPECT_EQ(fuse_read(rig().path(proxy).c_str(), &byte, 1, 0), 0);
  EXPECT_EQ(::close(fd), 0);
  EXPECT_EQ(rig().list("/d"), std::vector<std::string>{"f"});
  fuse_sync();

  errno = 0;
  EXPECT_EQ(fuse_stat(rig().path("/missing").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(RigTest, SystemCallsOnVolumePathsReachTheVolume) {
  ASSERT_EQ(rig().enter_privileged(), 0);
  const std::string p = rig().path("/$/@@sys.dat");
  int fd = ::open(p.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
  ASSERT_GE(fd, 0) << rig().log_text();
  struct stat st;
  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(::lseek(fd, 0, SEEK_END), 0);
  // Unreserved blocks: the core refuses the data, as for any writer.
  errno = 0;
  EXPECT_EQ(::write(fd, "hello", 5), -1);
  EXPECT_EQ(errno, ENOSPC);
  errno = 0;
  EXPECT_EQ(::pwrite(fd, "hello", 5, 0), -1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(::fdatasync(fd), 0);
  EXPECT_EQ(::close(fd), 0);
  errno = 0;
  EXPECT_EQ(::open(p.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600), -1);
  EXPECT_EQ(errno, EEXIST);
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  fd = ::open(p.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  char buf[16] = {};
  EXPECT_EQ(::read(fd, buf, sizeof buf), 0);
  EXPECT_EQ(::pread(fd, buf, sizeof buf, 0), 0);
  EXPECT_EQ(::close(fd), 0);
  EXPECT_EQ(::truncate(p.c_str(), 0), 0);
  const struct timespec times[2] = {{1600000000, 0}, {1700000000, 0}};
  EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  ASSERT_EQ(fuse_stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1700000000);
  EXPECT_EQ(::chmod(p.c_str(), 0444), 0);
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0222, 0u);
  EXPECT_EQ(::mkdir(rig().path("/sub").c_str(), 0700), 0);
  EXPECT_EQ(::unlink(p.c_str()), 0);
  errno = 0;
  EXPECT_EQ(::stat(p.c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(::rename(rig().path("/sub").c_str(), rig().path("/moved").c_str()), 0);
  EXPECT_EQ(::rmdir(rig().path("/moved").c_str()), 0);
  EXPECT_EQ(::mkdir(rig().path("/sub").c_str(), 0700), 0);
  EXPECT_EQ(::rmdir(rig().path("/sub").c_str()), 0);
  errno = 0;
  EXPECT_EQ(::stat(rig().path("/sub").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(RigTest, ControlCodesReachTheCore) {
  // An unknown control code is the core's to refuse, with a positive errno.
  uint32_t word = 0;
  const int r = fuse_ioctl_inner(rig().path("/").c_str(), 0x4004707F, &word);
  EXPECT_GT(r, 0);
  EXPECT_EQ(fuse_ioctl_inner(rig().path("/nosuch").c_str(), 0x4004707F, &word), ENOENT);
}

// The agent's open of a file without a descriptor: the file becomes a
// master with a proxy "@WQD" and five digits in "$", through which the file
// is written, until the dummy close makes it a plain file again.
TEST_F(RigTest, DummyOpenGivesAFileAProxyUntilTheDummyClose) {
  ASSERT_EQ(rig().create_file("/f"), 0) << rig().log_text();
  const std::string file = rig().path("/f");
  KVXFS_DUMMY_CREATE rec;
  std::memset(&rec, 0, sizeof rec);
  ASSERT_EQ(fuse_ioctl_inner(file.c_str(), KVXFSCTL_DUMMY_CREATE, &rec), 0) << rig().log_text();
  const std::string proxy(rec.ProxyName, strnlen(rec.ProxyName, sizeof rec.ProxyName));
  ASSERT_EQ(proxy.size(), 9u) << proxy;
  EXPECT_EQ(proxy.substr(0, 4), "@WQD");
  EXPECT_TRUE(std::all_of(proxy.begin() + 4, proxy.end(), ::isdigit)) << proxy;
  struct stat st;
  EXPECT_EQ(fuse_stat(rig().path("/$/" + proxy).c_str(), &st), 0);
  // Already a master: a second dummy open and an application's write open
  // are refused.
  EXPECT_EQ(fuse_ioctl_inner(file.c_str(), KVXFSCTL_DUMMY_CREATE, &rec), EINVAL);
  int fd = -1;
  EXPECT_TRUE(rig().open_for_writing("/f", &fd).empty());
  if (fd >= 0) ::close(fd);

  ASSERT_EQ(fuse_ioctl_inner(file.c_str(), KVXFSCTL_DUMMY_CLOSE, nullptr), 0) << rig().log_text();
  // A plain file again: it opens for writing, with a proxy of its own.
  fd = -1;
  const std::string again = rig().open_for_writing("/f", &fd);
  EXPECT_FALSE(again.empty()) << rig().log_text();
  EXPECT_NE(again, "/$/" + proxy);
  if (fd >= 0) EXPECT_EQ(::close(fd), 0);
  ASSERT_EQ(fuse_ioctl_inner(file.c_str(), KVXFSCTL_DUMMY_CREATE, &rec), 0) << rig().log_text();
  EXPECT_EQ(fuse_ioctl_inner(file.c_str(), KVXFSCTL_DUMMY_CLOSE, nullptr), 0);
  // On a folder the open only counts: no proxy, and the close ends it.
  ASSERT_EQ(rig().make_dir("/d"), 0);
  std::memset(&rec, 0, sizeof rec);
  EXPECT_EQ(fuse_ioctl_inner(rig().path("/d").c_str(), KVXFSCTL_DUMMY_CREATE, &rec), 0);
  EXPECT_EQ(rec.ProxyName[0], 0);
  EXPECT_EQ(fuse_ioctl_inner(rig().path("/d").c_str(), KVXFSCTL_DUMMY_CLOSE, nullptr), 0);
}

TEST_F(RigTest, TheVolumeSurvivesARemount) {
  ASSERT_EQ(rig().make_dir("/kept"), 0);
  ASSERT_EQ(rig().create_file("/kept/file"), 0);
  rig().unmount();
  EXPECT_FALSE(rig().mounted());
  struct stat st;
  EXPECT_EQ(fuse_stat(rig().path("/kept").c_str(), &st), -1);
  ASSERT_EQ(rig().mount(), 0) << rig().mount_failure() << rig().log_text();
  ASSERT_EQ(fuse_stat(rig().path("/kept").c_str(), &st), 0) << rig().log_text();
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(rig().list("/kept"), std::vector<std::string>{"file"});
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
