// The agent's own traces on the host: the mount link beside the mount point
// and the local cache folders, and who starts an agent at all.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "real_mount.h"

namespace ua_e2e {
namespace {

namespace fs = std::filesystem;
using namespace jex::testing;

class UaE2EAgent : public RealMountTest {};

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode;
}

TEST_F(UaE2EAgent, MountLinkAndCacheFoldersArePrivateAndHeld) {
  start_drive();
  ASSERT_NO_FATAL_FAILURE(mount_volume());
  const fs::path link = root_.path() / ".#mnt";
  ASSERT_TRUE(wait_until([&] { return fs::is_symlink(link); }, std::chrono::seconds(30)));
  EXPECT_EQ(fs::read_symlink(link).string(), mnt_);

  const fs::path cacheRoot = root_.path() / "tmp/.#WQD_CACHE";
  ASSERT_TRUE(wait_until([&] { return fs::exists(cacheRoot / "lock"); }, std::chrono::seconds(30)));
  EXPECT_EQ(mode_of(cacheRoot) & 07777, 0700u);
  EXPECT_EQ(mode_of(cacheRoot / "lock") & 07777, 0600u);
  fs::path disc;
  ASSERT_TRUE(wait_until(
      [&] {
        for (const auto& e : fs::directory_iterator(cacheRoot))
          if (e.is_directory() && fs::exists(e.path() / "referenced")) disc = e.path();
        return !disc.empty();
      },
      std::chrono::seconds(30)));
  EXPECT_EQ(disc.parent_path(), cacheRoot);
  EXPECT_EQ(mode_of(disc) & 07777, 0700u);
  EXPECT_EQ(mode_of(disc / "referenced") & 07777, 0600u);
  // The mounted agent holds the reference file locked.
  const int fd = open((disc / "referenced").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  close(fd);

  ASSERT_NO_FATAL_FAILURE(unmount_volume());
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
}

TEST_F(UaE2EAgent, TakenLinkNameGetsANumber) {
  start_drive();
  // Something else's file under the first name, and a link to elsewhere
  // under the second: both stay as they are.
  const fs::path first = root_.path() / ".#mnt";
  const fs::path second = root_.path() / ".#mnt1";
  ASSERT_TRUE(write_file(first, "not a link"));
  fs::create_symlink(root_.path() / "elsewhere", second);
  ASSERT_NO_FATAL_FAILURE(mount_volume());
  const fs::path third = root_.path() / ".#mnt2";
  ASSERT_TRUE(wait_until([&] { return fs::is_symlink(third); }, std::chrono::seconds(30)));
  EXPECT_EQ(fs::read_symlink(third).string(), mnt_);
  EXPECT_EQ(read_file(first), "not a link");
  EXPECT_EQ(fs::read_symlink(second), root_.path() / "elsewhere");
  ASSERT_NO_FATAL_FAILURE(unmount_volume());
  EXPECT_FALSE(fs::exists(fs::symlink_status(third)));
  EXPECT_TRUE(fs::exists(first));
  EXPECT_TRUE(fs::is_symlink(second));
}

TEST_F(UaE2EAgent, NozormAndNoeditStartNoAgent) {
  start_drive();
  for (const char* option : {"nozorm", "noedit"}) {
    ASSERT_NO_FATAL_FAILURE(mount_volume({option}));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_.path() / ".#mnt"))) << option;
    EXPECT_FALSE(fs::exists(root_.path() / "tmp/.#WQD_CACHE")) << option;
    ASSERT_NO_FATAL_FAILURE(unmount_volume());
  }
  EXPECT_EQ(log().find("UserAgent_main_func["), std::string::npos);
}

// An agent that cannot prepare its cache ends without attaching: the cache
// root that is not a folder is left alone, files are not written, the
// volume stays readable and the agent's link goes.
TEST_F(UaE2EAgent, AgentThatCannotPrepareItsCacheEndsWithoutWriting) {
  start_drive();
  fs::create_directories(root_.path() / "tmp");
  ASSERT_TRUE(write_file(root_.path() / "tmp/.#WQD_CACHE", "not a folder"));
  ASSERT_NO_FATAL_FAILURE(mount_volume());
  EXPECT_TRUE(wait_until([&] { return !fs::exists(fs::symlink_status(root_.path() / ".#mnt")); },
                         std::chrono::seconds(30)));
  Fd fd(open(at("late.bin").c_str(), O_CREAT | O_WRONLY, 0644));
  const int err = errno;
  EXPECT_FALSE(fd.ok());
  EXPECT_TRUE(err == ENXIO || err == EROFS) << std::strerror(err);
  EXPECT_EQ(read_file(root_.path() / "tmp/.#WQD_CACHE"), "not a folder");
  struct stat st {};
  EXPECT_EQ(stat(mnt_.c_str(), &st), 0);
  EXPECT_TRUE(log_has("cache root directory failed."));
}

// The agent installs no signal handler of its own: SIGINT reaches libfuse,
// which ends the session, and the program unmounts and exits.
TEST_F(UaE2EAgent, InterruptEndsTheMountThroughLibfuse) {
  start_drive();
  ASSERT_NO_FATAL_FAILURE(mount_volume());
  ASSERT_TRUE(wait_until([&] { return fs::is_symlink(root_.path() / ".#mnt"); }, std::chrono::seconds(30)));
  const std::vector<pid_t> servers = serving_processes(mnt_);
  ASSERT_EQ(servers.size(), 1u);
  ASSERT_EQ(kill(servers[0], SIGINT), 0);
  EXPECT_TRUE(wait_until([&] { return serving_processes(mnt_).empty(); }, std::chrono::seconds(60)));
  EXPECT_FALSE(mounted_at(mnt_));
  EXPECT_TRUE(log_has("fuse_main---. status=0"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_.path() / ".#mnt")));
}

}  // namespace
}  // namespace ua_e2e
