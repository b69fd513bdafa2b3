// Writes that cannot be carried out: a full cartridge, and write errors of
// the drive. A file closed before never changes; the file being written
// holds a prefix of what was written, or all of it.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>

#include "real_mount.h"

namespace ua_e2e {
namespace {

namespace fs = std::filesystem;
using namespace jex::testing;

class UaE2EFault : public RealMountTest {
 protected:
  void write_closed(const std::string& name, const std::string& data) {
    Fd fd(open(at(name).c_str(), O_CREAT | O_WRONLY, 0644));
    ASSERT_TRUE(fd.ok()) << std::strerror(errno);
    ASSERT_EQ(write(fd.get(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ASSERT_EQ(fd.close_now(), 0);
    // Synced once closed: until its release arrives the volume answers busy.
    Fd reader(open(at(name).c_str(), O_RDONLY));
    ASSERT_TRUE(reader.ok()) << std::strerror(errno);
    int rc = -1;
    wait_until([&] { return (rc = fsync(reader.get())) == 0 || errno != EBUSY; }, std::chrono::seconds(30));
    ASSERT_EQ(rc, 0) << std::strerror(errno);
  }

  // Writes 1 MiB pieces until a write fails or `limit` pieces went in (a
  // short write is followed by the next); the bytes accepted.
  size_t write_until_error(int fd, size_t limit, int& err, uint32_t seed) {
    const std::string piece = pattern(1u << 20, seed);
    size_t done = 0;
    err = 0;
    for (size_t i = 0; i < limit; ++i) {
      const ssize_t n = write(fd, piece.data(), piece.size());
      if (n < 0) {
        err = errno;
        break;
      }
      done += static_cast<size_t>(n);
    }
    return done;
  }
};

TEST_F(UaE2EFault, FullCartridgeAnswersNoSpaceWithItsRecord) {
  jex::sim::DriveSpec spec;
  spec.capacity = 0x6000;  // 48 MiB discs
  start_drive(spec);
  ASSERT_NO_FATAL_FAILURE(mount_volume());
  const std::string kept = pattern(300000, 5);
  ASSERT_NO_FATAL_FAILURE(write_closed("kept.bin", kept));
  {
    Fd fd(open(at("full.bin").c_str(), O_CREAT | O_WRONLY, 0644));
    ASSERT_TRUE(fd.ok()) << std::strerror(errno);
    int err = 0;
    const size_t done = write_until_error(fd.get(), 1024, err, 6);
    EXPECT_EQ(err, ENOSPC) << done;
    const int closed = fd.close_now();
    EXPECT_TRUE(closed == 0 || errno == ENOSPC) << std::strerror(errno);
  }
  const std::regex record(
      R"(\{ZEVUVOR_LOG\}\[[13]\].*mnt Writing the file failed because the volume does not have enough space\. )"
      R"(Handle: 0x[0-9A-F]{8} UniqueID: [0-9a-f]+ Error: -3003:The disc has no space to write\.)");
  EXPECT_TRUE(wait_until([&] { return std::regex_search(log(), record); }, std::chrono::seconds(30)));
  ASSERT_NO_FATAL_FAILURE(remount());
  EXPECT_TRUE(read_file(at("kept.bin")) == kept);
}

// Medium errors at the writable address while a file is written: the file
// closed and synced before stays as it was; the one being written holds a
// prefix of its data or all of it; the next file, written once the drive
// is well, is whole.
TEST_F(UaE2EFault, WriteErrorsNeverTouchAClosedFile) {
  start_drive();
  ASSERT_NO_FATAL_FAILURE(mount_volume());
  const std::string kept = pattern(1u << 20, 8);
  ASSERT_NO_FATAL_FAILURE(write_closed("kept.bin", kept));
  const int slot = drive_->loaded_slot();
  const uint32_t nwa = drive_->nwa(slot);
  drive_->inject_write_error(nwa, 64, 3);
  const std::string piece = pattern(1u << 20, 9);
  std::string written;
  {
    Fd fd(open(at("hit.bin").c_str(), O_CREAT | O_WRONLY, 0644));
    ASSERT_TRUE(fd.ok()) << std::strerror(errno);
    for (int i = 0; i < 4; ++i) {
      const ssize_t n = write(fd.get(), piece.data(), piece.size());
      if (n <= 0) break;
      written.append(piece.data(), static_cast<size_t>(n));
    }
    (void)fsync(fd.get());
    fd.close_now();
  }
  drive_->clear_faults();
  // The writer threads are kept for the next file: the failed file's state
  // must not follow them into it.
  const std::string next = pattern(300000, 10);
  ASSERT_NO_FATAL_FAILURE(write_closed("next.bin", next));
  ASSERT_NO_FATAL_FAILURE(remount());
  EXPECT_TRUE(read_file(at("kept.bin")) == kept);
  const std::string hit = read_file(at("hit.bin"));
  EXPECT_LE(hit.size(), written.size());
  EXPECT_TRUE(written.compare(0, hit.size(), hit) == 0) << "the file holds foreign bytes";
  EXPECT_TRUE(read_file(at("next.bin")) == next);
}

}  // namespace
}  // namespace ua_e2e
