// The mount program killed while it writes a file: what was closed and
// synced before stays whole, the volume mounts again, and the file being
// written is absent or a prefix of what was written to it.
#include <sys/ioctl.h>

#include "crash_mount.h"

namespace ua_crash {
namespace {

enum class Durable { kFsyncAfterClose, kTimedFlush };

struct CrashCase {
  const char* name;
  Durable durable;
  size_t b_size;        // what the writer of B means to write
  size_t kill_after;    // bytes of B the file system took before the kill
};

// A kill before any of B left the agent's buffers, and one after the first
// full buffer went to the disc.
const CrashCase kCrashCases[] = {
    {"FsyncAfterCloseEarlyKill", Durable::kFsyncAfterClose, 8u << 20, 1u << 20},
    {"FsyncAfterCloseLateKill", Durable::kFsyncAfterClose, 96u << 20, 40u << 20},
    {"TimedFlushEarlyKill", Durable::kTimedFlush, 8u << 20, 1u << 20},
};

class UaCrash : public CrashMount, public ::testing::WithParamInterface<CrashCase> {};

// B after the crash: absent, or a prefix of the bytes written to it.
void expect_absent_or_prefix(const std::string& path, const std::string& written) {
  bool exists = false;
  int error = 0;
  const std::string got = read_file(path, &exists, &error);
  if (!exists) {
    EXPECT_EQ(error, ENOENT) << std::strerror(error);
    return;
  }
  EXPECT_EQ(error, 0) << std::strerror(error);
  ASSERT_LE(got.size(), written.size());
  EXPECT_TRUE(got == written.substr(0, got.size())) << "B holds bytes that were never written to it";
}

TEST_P(UaCrash, ClosedSyncedFileSurvivesAKillWhileAnotherIsWritten) {
  const CrashCase& c = GetParam();
  start_drive();
  ASSERT_NO_FATAL_FAILURE(mount_volume());
  const std::string a = pattern((3u << 20) + 5, 11);
  ASSERT_NO_FATAL_FAILURE(write_closed("A", a));
  if (c.durable == Durable::kFsyncAfterClose)
    ASSERT_NO_FATAL_FAILURE(fsync_file("A"));
  else
    ASSERT_NO_FATAL_FAILURE(wait_for_timed_flush());

  const std::string b = pattern(c.b_size, 22);
  {
    BackgroundWriter writer(at("B"), b);
    ASSERT_TRUE(wait_until([&] { return writer.written() >= c.kill_after || writer.done(); }, seconds(120)));
    ASSERT_EQ(writer.error(), 0) << std::strerror(writer.error());
    ASSERT_GE(writer.written(), c.kill_after);
    ASSERT_NO_FATAL_FAILURE(kill_mount());
  }

  ASSERT_NO_FATAL_FAILURE(mount_volume());
  EXPECT_TRUE(read_file(at("A")) == a) << "A changed by the crash";
  expect_absent_or_prefix(at("B"), b);
  // The volume takes new files after the crash.
  const std::string d = pattern(100000, 33);
  ASSERT_NO_FATAL_FAILURE(write_closed("D", d));
  EXPECT_TRUE(read_file(at("D")) == d);
  ASSERT_NO_FATAL_FAILURE(unmount_volume());
  ASSERT_NO_FATAL_FAILURE(mount_volume());
  EXPECT_TRUE(read_file(at("A")) == a);
  EXPECT_TRUE(read_file(at("D")) == d);
  const bool b_kept = fs::exists(at("B"));
  ASSERT_NO_FATAL_FAILURE(unmount_volume());
  // Another UDF reader finds the same files on the disc.
  if (access("/usr/bin/udfinfo", X_OK) == 0) {
    const fs::path image = root_.path() / "disc.img";
    drive_->export_slot(drive_->loaded_slot(), image);
    const ProgramRun info = run_program("/usr/bin/udfinfo", {"udfinfo", image.string()});
    fs::remove(image);
    EXPECT_EQ(info.status, 0) << info.err;
    const size_t at = info.out.find("numfiles=");
    ASSERT_NE(at, std::string::npos) << info.out;
    EXPECT_EQ(std::stol(info.out.substr(at + 9)), b_kept ? 3 : 2) << info.out;
  } else {
    std::printf("udfinfo is missing: the exported disc is not checked\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Kill, UaCrash, ::testing::ValuesIn(kCrashCases),
                         [](const ::testing::TestParamInfo<CrashCase>& i) { return std::string(i.param.name); });

// A file open for writing when the mount program is killed: written whole
// and held open, or still being written.
struct OpenWriterCase {
  const char* name;
  size_t size;        // what the writer means to write
  size_t kill_after;  // bytes the file system took before the kill
};

const OpenWriterCase kOpenWriterCases[] = {
    {"HeldOpenAfterItsWrites", 1u << 20, 1u << 20},
    {"MidWrite", 256u << 20, 4u << 20},
};

// The state letter of thread `tid` of process `pid`; 0 once it is gone.
char thread_state(pid_t pid, pid_t tid) {
  const std::string st = read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat");
  const size_t paren = st.rfind(')');
  return paren != std::string::npos && st.size() > paren + 2 ? st[paren + 2] : 0;
}

// Any thread of `pid` waiting uninterruptibly.
bool in_d_state(pid_t pid) {
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    if (thread_state(pid, static_cast<pid_t>(std::stol(t.path().filename().string()))) == 'D') return true;
  }
  return false;
}

class UaCrashOpenWriter : public CrashMount, public ::testing::WithParamInterface<OpenWriterCase> {};

// SIGKILL and nothing else: the mount program holds no descriptor of its
// own volume, so it ends at once and its connection with it; the writer is
// let go with an error, and the device mounts again.
TEST_P(UaCrashOpenWriter, KilledMountProgramEndsAndLeavesNoProcessWaiting) {
  const OpenWriterCase& c = GetParam();
  start_drive();
  ASSERT_NO_FATAL_FAILURE(mount_volume());
  const std::vector<pid_t> pids = serving_processes(mnt_);
  ASSERT_FALSE(pids.empty());
  const std::string data = pattern(c.size, 44);
  {
    BackgroundWriter writer(at("B"), data);
    ASSERT_TRUE(wait_until([&] { return writer.written() >= c.kill_after || writer.error() != 0; }, seconds(120)));
    ASSERT_EQ(writer.error(), 0) << std::strerror(writer.error());
    for (pid_t p : pids) kill(p, SIGKILL);
    bool ended = true;
    for (pid_t p : pids) {
      const bool gone = wait_until([&] { return !jex::testing::process_alive(p); }, seconds(30));
      EXPECT_TRUE(gone) << "mount program " << p << " did not end"
                        << (in_d_state(p) ? ": it waits uninterruptibly" : "");
      ended = ended && gone;
    }
    const pid_t tid = writer.tid();
    EXPECT_TRUE(wait_until([&] { return writer.done() || thread_state(getpid(), tid) != 'D'; }, seconds(30)))
        << "the writer waits uninterruptibly";
    // Let a stuck connection go, so that the writer's close cannot hang.
    if (!ended) end_processes(pids, mnt_);
  }
  // What an administrator does after a crash; then the next mount.
  ASSERT_EQ(umount_until_gone(seconds(30)), 0);
  const ProgramRun next = run_program(JEX_MOUNT_PROGRAM, {"mount.jexudf", device(), mnt_}, seconds(30));
  ASSERT_EQ(next.status, 0) << next.err;
  ASSERT_TRUE(wait_until([&] { return !serving_processes(mnt_).empty(); }, seconds(30)));
  expect_absent_or_prefix(at("B"), data);
  ASSERT_NO_FATAL_FAILURE(unmount_volume());
}

INSTANTIATE_TEST_SUITE_P(Kill, UaCrashOpenWriter, ::testing::ValuesIn(kOpenWriterCases),
                         [](const ::testing::TestParamInfo<OpenWriterCase>& i) { return std::string(i.param.name); });

class UaCrashSync : public CrashMount {};

// dd with conv=fsync syncs the file it writes through its own descriptor:
// that cannot make it durable before its close, and is refused as busy
// rather than answered 0; a full fsync once dd ended does.
TEST_F(UaCrashSync, WriterSyncsItsOwnFileWithDd) {
  start_drive();
  ASSERT_NO_FATAL_FAILURE(mount_volume());
  const fs::path src = root_.path() / "src";
  const std::string data = pattern((2u << 20) + 77, 44);
  {
    std::ofstream o(src, std::ios::binary);
    o.write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  const ProgramRun dd =
      run_program("/bin/dd", {"dd", "if=" + src.string(), "of=" + at("E"), "bs=64k", "conv=fsync"}, seconds(120));
  EXPECT_NE(dd.status, 0) << "the writer's own fsync was answered 0 before its close";
  EXPECT_NE(dd.err.find("busy"), std::string::npos) << dd.err;
  // Its release may still be on its way: the full fsync waits for it.
  ASSERT_NO_FATAL_FAILURE(fsync_file("E"));
  EXPECT_TRUE(read_file(at("E")) == data);
  ASSERT_NO_FATAL_FAILURE(kill_mount());
  ASSERT_NO_FATAL_FAILURE(mount_volume());
  EXPECT_TRUE(read_file(at("E")) == data);
}

// fdatasync by the writer of a file that it still holds open cannot make
// the file durable: it answers as fsync does, and whatever it answered, a
// kill then leaves the file whole only where it answered 0.
TEST_F(UaCrashSync, FdatasyncOfAnOpenFileThenAKill) {
  start_drive();
  ASSERT_NO_FATAL_FAILURE(mount_volume());
  const std::string data = pattern(5u << 20, 46);
  jex::testing::Fd fd(open(at("F").c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd.ok()) << std::strerror(errno);
  ASSERT_EQ(write(fd.get(), data.data(), data.size()), static_cast<ssize_t>(data.size())) << std::strerror(errno);
  const int synced = fdatasync(fd.get());
  const int err = errno;
  EXPECT_EQ(synced, -1) << "fdatasync answered 0 for a file still open for writing";
  if (synced != 0) {
    EXPECT_EQ(err, EBUSY) << std::strerror(err);
  }
  ASSERT_NO_FATAL_FAILURE(kill_mount());
  fd.reset();
  ASSERT_NO_FATAL_FAILURE(mount_volume());
  if (synced == 0) {
    EXPECT_TRUE(read_file(at("F")) == data) << "F is not whole after fdatasync answered 0";
  } else {
    expect_absent_or_prefix(at("F"), data);
  }
}

// Small files packed into the agent's proxy file: a full fsync divides the
// proxy at once, so every packed file closed before it survives a crash.
TEST_F(UaCrashSync, PackedFilesSurviveAKillAfterAFullFsync) {
  start_drive();
  ASSERT_NO_FATAL_FAILURE(mount_volume());
  constexpr unsigned long kSetFileControlOption = 0x40047086;
  const std::vector<std::string> names = {"p1", "p2", "p3"};
  std::vector<std::string> data;
  for (size_t i = 0; i < names.size(); ++i) {
    data.push_back(pattern(3000 + 1000 * i, static_cast<uint32_t>(80 + i)));
    const int fd = open(at(names[i]).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    uint32_t packed = 0x10;
    ASSERT_EQ(ioctl(fd, kSetFileControlOption, &packed), 0) << std::strerror(errno);
    ASSERT_EQ(write(fd, data[i].data(), data[i].size()), static_cast<ssize_t>(data[i].size()));
    ASSERT_EQ(close(fd), 0);
  }
  ASSERT_TRUE(wait_until([&] { return log().find("File: /$/@@proxy") != std::string::npos ||
                                      fs::exists(at("$/@@proxy")); },
                         seconds(30)))
      << "the files were not packed";
  ASSERT_NO_FATAL_FAILURE(fsync_file(names[0]));
  ASSERT_NO_FATAL_FAILURE(kill_mount());
  ASSERT_NO_FATAL_FAILURE(mount_volume());
  for (size_t i = 0; i < names.size(); ++i) EXPECT_TRUE(read_file(at(names[i])) == data[i]) << names[i];
}

}  // namespace
}  // namespace ua_crash
