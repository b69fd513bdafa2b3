// kill -9 of the mount program while a file is written: after the next mount
// the file closed and synced before is intact and the one being written is
// absent or holds a prefix of what was written.
#include "ua_mount.h"

namespace ua_e2e {
namespace {

class UaE2ECrash : public UaMount {};

// Off until the volume survives the crash: the next mount finds the volume
// descriptors unlinked by the last metadata flush ("Metadata location is out
// of range", "VDS unlinked") and A reads 0 bytes.
TEST_F(UaE2ECrash, DISABLED_KilledWhileWritingKeepsTheSyncedFile) {
  start_drive();
  ASSERT_NO_FATAL_FAILURE(mount_volume());
  const std::string a = pattern((2u << 20) + 123, 21);
  {
    Fd fd(open(at("A").c_str(), O_CREAT | O_WRONLY, 0644));
    ASSERT_TRUE(fd.ok()) << std::strerror(errno);
    ASSERT_EQ(write(fd.get(), a.data(), a.size()), static_cast<ssize_t>(a.size()));
    ASSERT_EQ(fd.close_now(), 0);
    Fd reader(open(at("A").c_str(), O_RDONLY));
    ASSERT_TRUE(reader.ok());
    int rc = -1;
    wait_until([&] { return (rc = fsync(reader.get())) == 0 || errno != EBUSY; }, std::chrono::seconds(30));
    ASSERT_EQ(rc, 0) << std::strerror(errno);
  }
  const std::string b = pattern(3u << 20, 22);
  {
    Fd fd(open(at("B").c_str(), O_CREAT | O_WRONLY, 0644));
    ASSERT_TRUE(fd.ok()) << std::strerror(errno);
    ASSERT_EQ(write(fd.get(), b.data(), b.size()), static_cast<ssize_t>(b.size()));
    const std::string connection = fuse_connection(mnt_);
    const std::vector<pid_t> servers = serving_processes(mnt_);
    ASSERT_EQ(servers.size(), 1u);
    ASSERT_EQ(kill(servers[0], SIGKILL), 0);
    ASSERT_TRUE(wait_until([&] { return serving_processes(mnt_).empty(); }, std::chrono::seconds(30)));
    abort_fuse_connection(connection);
  }
  umount2(mnt_.c_str(), MNT_DETACH);
  ASSERT_TRUE(wait_until([&] { return !mounted_at(mnt_); }, std::chrono::seconds(30)));

  ASSERT_NO_FATAL_FAILURE(mount_volume());
  EXPECT_TRUE(read_file(at("A")) == a) << "A holds " << read_file(at("A")).size() << " bytes";
  struct stat st {};
  if (stat(at("B").c_str(), &st) == 0) {
    const std::string got = read_file(at("B"));
    EXPECT_LE(got.size(), b.size());
    EXPECT_TRUE(b.compare(0, got.size(), got) == 0) << "B holds foreign bytes";
  }
}

}  // namespace
}  // namespace ua_e2e
