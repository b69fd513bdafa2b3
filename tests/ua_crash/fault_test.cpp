// Drive faults while a file is written: medium errors where its data goes,
// and a drive that goes away and comes back. A file closed and synced
// before stays whole; the file being written is whole when its close said
// so, else absent or a prefix of what was written.
#include "crash_mount.h"

namespace ua_crash {
namespace {

struct WriteResult {
  bool finished = false;  // the writer ended (else it still waits)
  bool ok = false;        // every write and the close answered success
  int error = 0;
};

class UaFault : public CrashMount {
 protected:
  // The mount taken down as it can be: unmounted, else killed; either way
  // its process has ended before the next mount.
  void end_mount() {
    if (umount_until_gone(seconds(60)) != 0) {
      ASSERT_NO_FATAL_FAILURE(kill_mount());
    }
    ASSERT_TRUE(wait_until([&] { return serving_processes(mnt_).empty(); }, seconds(60)));
  }

  // Writes and closes a file on its own thread; the thread is given up to
  // `limit` (the test then ends the mount, which ends the thread).
  WriteResult write_with_deadline(const std::string& name, const std::string& data, seconds limit) {
    auto result = std::make_shared<WriteResult>();
    auto done = std::make_shared<std::atomic<bool>>(false);
    const std::string path = at(name);
    writer_ = std::thread([path, data, result, done] {
      WriteResult r;
      const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) {
        r.error = errno;
      } else {
        size_t at = 0;
        while (at < data.size()) {
          const ssize_t w = write(fd, data.data() + at, std::min<size_t>(1u << 20, data.size() - at));
          if (w <= 0) {
            r.error = w < 0 ? errno : EIO;
            break;
          }
          at += static_cast<size_t>(w);
        }
        if (close(fd) != 0 && r.error == 0) r.error = errno;
        r.ok = r.error == 0;
      }
      r.finished = true;
      *result = r;
      done->store(true);
    });
    wait_until([&] { return done->load(); }, limit);
    return done->load() ? *result : WriteResult{};
  }

  void TearDown() override {
    CrashMount::TearDown();  // ends the mount, so a waiting writer ends too
    if (writer_.joinable()) writer_.join();
  }

  // The file after the fault: whole when `w` says it was closed and made
  // durable, else absent or a prefix of the data.
  void expect_whole_or_prefix(const std::string& name, const std::string& data, const WriteResult& w) {
    bool exists = false;
    int error = 0;
    const std::string got = read_file(at(name), &exists, &error);
    if (w.ok) {
      EXPECT_TRUE(exists) << name << " was closed without error but is gone";
      EXPECT_TRUE(got == data) << name << " was closed without error but reads " << got.size() << " bytes";
      return;
    }
    if (!exists) return;
    ASSERT_LE(got.size(), data.size()) << name;
    EXPECT_TRUE(got == data.substr(0, got.size())) << name << " holds bytes that were never written to it";
  }

  void make_durable(const std::string& name, const std::string& data) {
    ASSERT_NO_FATAL_FAILURE(write_closed(name, data));
    ASSERT_NO_FATAL_FAILURE(fsync_file(name));
  }

  std::thread writer_;
};

// The agent's close record of a file written, finished or failed, and the
// driver's line for a write the drive failed with a medium error.
constexpr const char* kAgentClose = " Closing the file ";
constexpr const char* kWriteErrorSense = "OPC=2A : SK/ASC/ASCQ=03/";
constexpr const char* kDriveGone = "IOCTL_ERROR:0xFFFFFFFF, errno=19";
// A metadata flush that failed for good, and one try of it that failed.
constexpr const char* kFlushFailed = "Metadata flush failed. set readonly.";
constexpr const char* kFlushRetried = "failed to metadata extent with status ";

struct MediumCase {
  const char* name;
  uint32_t offset;  // from the next writable block when B is opened
  uint32_t count;
  int times;        // -1: for ever (until cleared)
};

// A single failed write the engine may retry, and a run of bad blocks that
// does not heal while B is written.
const MediumCase kMediumCases[] = {
    {"Transient", 96, 32, 1},
    {"Persistent", 0, 4096, -1},
};

class UaFaultMedium : public UaFault, public ::testing::WithParamInterface<MediumCase> {};

TEST_P(UaFaultMedium, WriteErrorsUnderAFileLeaveTheSyncedFileWhole) {
  const MediumCase& c = GetParam();
  start_drive();
  ASSERT_NO_FATAL_FAILURE(mount_volume());
  const std::string a = pattern((2u << 20) + 9, 51);
  ASSERT_NO_FATAL_FAILURE(make_durable("A", a));

  const int slot = drive_->loaded_slot();
  const size_t closes = count(log(), kAgentClose);
  drive_->inject_write_error(drive_->nwa(slot) + c.offset, c.count, c.times);
  const std::string b = pattern((5u << 20) + 3, 52);
  const WriteResult w = write_with_deadline("B", b, seconds(180));
  ASSERT_TRUE(w.finished) << "writing B under medium errors never ended";
  // B's data goes to the disc when the agent closes it, after close()
  // returned: the faults stay until the agent reported that close.
  ASSERT_TRUE(wait_until([&] { return count(log(), kAgentClose) > closes; }, seconds(180)))
      << "the agent never closed B";
  drive_->clear_faults();
  const std::string l = log();
  EXPECT_NE(l.find(kWriteErrorSense), std::string::npos) << "the drive never failed a write of B";
  WriteResult agent;
  agent.ok = l.find("Closing the file finished.", l.rfind(kAgentClose)) != std::string::npos;
  EXPECT_TRUE(read_file(at("A")) == a) << "A changed while B met medium errors";

  ASSERT_NO_FATAL_FAILURE(unmount_volume());
  ASSERT_NO_FATAL_FAILURE(mount_volume());
  EXPECT_TRUE(read_file(at("A")) == a) << "A changed by the medium errors under B";
  // A close the agent reported as finished was made durable by the unmount.
  expect_whole_or_prefix("B", b, agent);
}

INSTANTIATE_TEST_SUITE_P(Errors, UaFaultMedium, ::testing::ValuesIn(kMediumCases),
                         [](const ::testing::TestParamInfo<MediumCase>& i) { return std::string(i.param.name); });

class UaFaultDrive : public UaFault {};

// The drive goes away in the middle of B's data and comes back; the mount
// program that lost it is ended, and the volume is mounted again.
TEST_F(UaFaultDrive, VanishingDriveLeavesTheSyncedFileWhole) {
  start_drive();
  ASSERT_NO_FATAL_FAILURE(mount_volume());
  const std::string a = pattern((2u << 20) + 13, 61);
  ASSERT_NO_FATAL_FAILURE(make_durable("A", a));

  // B's data leaves the agent's buffers at its close: the drive goes away
  // some commands into that, and the agent's close of B is waited for.
  const size_t closes = count(log(), kAgentClose);
  drive_->inject_vanish(12);
  const std::string b = pattern((5u << 20) + 7, 62);
  write_with_deadline("B", b, seconds(120));
  wait_until([&] { return count(log(), kAgentClose) > closes; }, seconds(90));
  EXPECT_NE(log().find(kDriveGone), std::string::npos) << "the drive never went away under B";

  ASSERT_NO_FATAL_FAILURE(kill_mount());
  if (writer_.joinable()) writer_.join();
  drive_->restart();
  ASSERT_NO_FATAL_FAILURE(mount_volume());
  EXPECT_TRUE(read_file(at("A")) == a) << "A changed when the drive went away";
  // B was not synced: the kill may have taken it, whole or in part.
  expect_whole_or_prefix("B", b, WriteResult{});
  // The volume takes new files again.
  const std::string d = pattern(300000, 63);
  ASSERT_NO_FATAL_FAILURE(write_closed("D", d));
  ASSERT_NO_FATAL_FAILURE(unmount_volume());
  ASSERT_NO_FATAL_FAILURE(mount_volume());
  EXPECT_TRUE(read_file(at("A")) == a);
  EXPECT_TRUE(read_file(at("D")) == d);
}

// The drive goes away while B's data is written and comes back while the
// mount program still runs; the volume is then unmounted as usual (or, when
// it cannot be, the mount program ended) and mounted again.
TEST_F(UaFaultDrive, DriveBackUnderARunningMountLeavesTheSyncedFileWhole) {
  start_drive();
  ASSERT_NO_FATAL_FAILURE(mount_volume());
  const std::string a = pattern((2u << 20) + 17, 71);
  ASSERT_NO_FATAL_FAILURE(make_durable("A", a));

  const size_t closes = count(log(), kAgentClose);
  drive_->inject_vanish(12);
  const std::string b = pattern((5u << 20) + 11, 72);
  write_with_deadline("B", b, seconds(120));
  // The drive comes back once the agent gave up on B (or after a while).
  wait_until([&] { return count(log(), kAgentClose) > closes; }, seconds(90));
  EXPECT_NE(log().find(kDriveGone), std::string::npos) << "the drive never went away under B";
  drive_->restart();
  ASSERT_NO_FATAL_FAILURE(end_mount());
  if (writer_.joinable()) writer_.join();
  ASSERT_NO_FATAL_FAILURE(mount_volume());
  EXPECT_TRUE(read_file(at("A")) == a) << "A changed when the drive went away and came back";
  expect_whole_or_prefix("B", b, WriteResult{});
}

// A flush that fails for good: the files closed before it stay. A is
// closed, a folder is made, and the disc then refuses every write where the
// volume's metadata goes next, so that the timed flush fails and the volume
// turns read-only.
// The fault is then cleared and the volume unmounted, or the mount program
// is killed while the flush fails.
enum class AfterFailure { kRemount, kKillInsideTheFlush };

struct FailedFlushCase {
  const char* name;
  uint8_t medium;
  AfterFailure after;
};

const FailedFlushCase kFailedFlushCases[] = {
    {"WriteOnceRemount", 0xE1, AfterFailure::kRemount},
    {"WriteOnceKillInsideTheFlush", 0xE1, AfterFailure::kKillInsideTheFlush},
    {"RewritableRemount", 0xE2, AfterFailure::kRemount},
    {"RewritableKillInsideTheFlush", 0xE2, AfterFailure::kKillInsideTheFlush},
};

class UaFaultFailedFlush : public UaFault, public ::testing::WithParamInterface<FailedFlushCase> {
 protected:
  // Write-once: from the next writable address on. Rewritable: the volume
  // writes its metadata anywhere in the user area (from block 4352), and
  // tries a refused write again further on.
  void refuse_metadata_writes() {
    const uint32_t from = GetParam().medium == 0xE1 ? drive_->nwa(drive_->loaded_slot()) : 4352;
    drive_->inject_write_error(from, 1u << 20, -1);
  }
};

TEST_P(UaFaultFailedFlush, FilesOfTheFlushesBeforeStay) {
  const FailedFlushCase& c = GetParam();
  jex::sim::DriveSpec spec;
  spec.medium_type = c.medium;
  start_drive(spec);
  ASSERT_NO_FATAL_FAILURE(mount_volume());
  const std::string a = pattern(300007, 81);
  // Closed: the agent's close (which syncs the volume) is done.
  ASSERT_NO_FATAL_FAILURE(write_closed("A", a));
  ASSERT_EQ(mkdir(at("d0").c_str(), 0755), 0) << std::strerror(errno);
  std::this_thread::sleep_for(seconds(1));

  const size_t failed_before = count(log(), kFlushFailed);
  const size_t retried_before = count(log(), kFlushRetried);
  refuse_metadata_writes();
  if (c.after == AfterFailure::kKillInsideTheFlush) {
    ASSERT_TRUE(wait_until([&] { return count(log(), kFlushRetried) > retried_before; }, seconds(60)))
        << "no flush met the refused writes";
    ASSERT_NO_FATAL_FAILURE(kill_mount());
    drive_->clear_faults();
  } else {
    ASSERT_TRUE(wait_until([&] { return count(log(), kFlushFailed) > failed_before; }, seconds(90)))
        << "the flush never failed";
    jex::testing::Fd b(open(at("B").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    const int err = errno;
    EXPECT_FALSE(b.ok());
    EXPECT_EQ(err, EROFS) << std::strerror(err);
    b.reset();
    drive_->clear_faults();
    ASSERT_NO_FATAL_FAILURE(unmount_volume());
  }

  ASSERT_NO_FATAL_FAILURE(mount_volume());
  EXPECT_TRUE(read_file(at("A")) == a) << "A, closed before the flush that failed, is lost";
  // Writable again, and what it takes stays.
  const std::string d = pattern(100003, 82);
  ASSERT_NO_FATAL_FAILURE(write_closed("D", d));
  ASSERT_NO_FATAL_FAILURE(remount());
  EXPECT_TRUE(read_file(at("A")) == a);
  EXPECT_TRUE(read_file(at("D")) == d);
}

INSTANTIATE_TEST_SUITE_P(Errors, UaFaultFailedFlush, ::testing::ValuesIn(kFailedFlushCases),
                         [](const ::testing::TestParamInfo<FailedFlushCase>& i) { return std::string(i.param.name); });

// The folder of the metadata cache is small (4 MiB), and something else
// fills it while files are written and closed one after the other, until a
// write or a close answers an error. Every file whose close answered 0
// before that reads back whole after the next mount.
class UaFaultCacheFolder : public UaFault {};

TEST_F(UaFaultCacheFolder, FilesClosedBeforeTheFolderRanFullStay) {
  const SmallCacheFolder small(cache_folder(), "4m");
  if (!small.error.empty()) GTEST_SKIP() << "no tmpfs for the cache folder: " << small.error;
  const fs::path& cache = small.path;
  start_drive();
  ASSERT_NO_FATAL_FAILURE(mount_volume());

  std::vector<std::pair<std::string, std::string>> closed;
  WriteResult failed;
  const std::string chunk(128u << 10, 'x');
  for (int i = 0; i < 60; ++i) {
    const std::string name = "f" + std::to_string(i);
    std::string data = pattern(300007 + i, static_cast<uint32_t>(100 + i));
    const WriteResult w = write_with_deadline(name, data, seconds(120));
    ASSERT_TRUE(w.finished) << name << ": writing never ended";
    if (writer_.joinable()) writer_.join();
    if (!w.ok) {
      failed = w;
      break;
    }
    closed.emplace_back(name, std::move(data));
    // The folder fills a little more after every file.
    std::ofstream(cache / "filler", std::ios::app) << chunk;
  }
  EXPECT_NE(failed.error, 0) << "no write or close failed with the cache folder full";
  ASSERT_FALSE(closed.empty()) << "the first file already failed: " << std::strerror(failed.error);
  fs::remove(cache / "filler");
  ASSERT_NO_FATAL_FAILURE(end_mount());
  ASSERT_NO_FATAL_FAILURE(mount_volume());
  for (const auto& [name, data] : closed) {
    const std::string got = read_file(at(name));
    EXPECT_TRUE(got == data) << name << " was closed without error but reads " << got.size() << " bytes, after "
                             << closed.size() << " closed files and " << std::strerror(failed.error);
  }
}

}  // namespace
}  // namespace ua_crash
