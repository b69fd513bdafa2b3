// The SCSI pass-through seam: kernel-like answers for virtual drives.
#include "jex/platform/scsi_transport.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "jex/platform/paths.h"
#include "jex/sim/virtual_drive.h"
#include "jex/testing/temp_root.h"

namespace {

jex::sim::VirtualDrive::Options small() {
  jex::sim::VirtualDrive::Options o;
  o.spec.medium_type = 0xE2;
  o.spec.capacity = 65536;
  o.spec.formatted = true;
  return o;
}

// The header stores only pointers, so cdb, buf and sense must outlive the sg_io call. The cdb
// needs at least 12 bytes and sense at least 16, whatever the command. The timeout is in
// milliseconds, one minute here; tests that want a time-out lower it afterwards.
sg_io_hdr_t header(unsigned char* cdb, int dir, void* buf, unsigned len, unsigned char* sense) {
  sg_io_hdr_t h{};
  h.interface_id = 'S';
  h.cmd_len = 12;
  h.cmdp = cdb;
  h.dxfer_direction = dir;
  h.dxferp = buf;
  h.dxfer_len = len;
  h.sbp = sense;
  h.mx_sb_len = 16;
  h.timeout = 60000;
  return h;
}

TEST(ScsiTransport, OpensVirtualDrivesAndReportsTheSgVersion) {
  // Declared before the drive and so destroyed after it: JEX_ROOT and its folder are still there
  // while the drive shuts down.
  jex::testing::TempRoot root;
  jex::sim::VirtualDrive drive(small());
  int fd = jex::platform::sg_open(drive.sg_node(), O_RDWR);
  ASSERT_GE(fd, 0);
  int version = 0;
  ASSERT_EQ(jex::platform::sg_get_version(fd, &version), 0);
  // 30000 stands for version 3.0.0 of the sg driver, the generation that brought the sg_io_hdr_t
  // interface.
  EXPECT_GE(version, 30000);
  EXPECT_EQ(jex::platform::sg_close(fd), 0);
}

TEST(ScsiTransport, OpenFailuresLookLikeTheKernels) {
  jex::testing::TempRoot root;
  errno = 0;
  // The new root is empty, so the node does not exist.
  EXPECT_EQ(jex::platform::sg_open("/dev/sg9", O_RDWR), -1);
  EXPECT_EQ(errno, ENOENT);

  // A socket nobody serves: the device has gone.
  std::filesystem::create_directories(root.path() / "dev");
  const std::string p = jex::platform::host_path("/dev/sg8");
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strcpy(sa.sun_path, p.c_str());
  // The bind leaves a socket file that outlasts the descriptor. Once that is closed the node still
  // exists but nothing listens on it, which must read as ENODEV and not as the ENOENT above.
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::close(s);
  errno = 0;
  EXPECT_EQ(jex::platform::sg_open("/dev/sg8", O_RDWR), -1);
  EXPECT_EQ(errno, ENODEV);
}

TEST(ScsiTransport, OtherNodesGoToTheRealIoctl) {
  jex::testing::TempRoot root;
  std::filesystem::create_directories(root.path() / "dev");
  // A regular file in place of a node: the kernel answers its ioctl with ENOTTY, which shows that
  // the call went through to it.
  std::ofstream(jex::platform::host_path("/dev/sg7")) << "not a device";
  int fd = jex::platform::sg_open("/dev/sg7", O_RDONLY);
  ASSERT_GE(fd, 0);
  unsigned char cdb[12] = {0};
  unsigned char sense[16];
  sg_io_hdr_t h = header(cdb, SG_DXFER_NONE, nullptr, 0, sense);
  errno = 0;
  EXPECT_EQ(jex::platform::sg_io(fd, &h), -1);
  EXPECT_EQ(errno, ENOTTY);
  int v;
  EXPECT_EQ(jex::platform::sg_get_version(fd, &v), -1);
  jex::platform::sg_close(fd);
}

TEST(ScsiTransport, MalformedHeadersAreRefusedBeforeTheDrive) {
  jex::testing::TempRoot root;
  jex::sim::VirtualDrive drive(small());
  int fd = jex::platform::sg_open(drive.sg_node(), O_RDWR);
  ASSERT_GE(fd, 0);
  unsigned char cdb[16] = {0};
  unsigned char sense[16];
  // Each case spoils one field of an otherwise good header and names the errno expected for it.
  // The lambdas capture nothing, so they convert to plain function pointers.
  struct Case {
    void (*spoil)(sg_io_hdr_t&);
    int err;
  };
  const Case cases[] = {
      {[](sg_io_hdr_t& h) { h.interface_id = 'Q'; }, ENOSYS},
      {[](sg_io_hdr_t& h) { h.cmd_len = 17; }, EMSGSIZE},
      {[](sg_io_hdr_t& h) { h.iovec_count = 2; }, EINVAL},
      {[](sg_io_hdr_t& h) { h.dxfer_direction = 7; }, EINVAL},
  };
  drive.clear_command_log();
  for (const auto& c : cases) {
    // Built afresh each round, so that one case's damage does not carry over into the next.
    sg_io_hdr_t h = header(cdb, SG_DXFER_NONE, nullptr, 0, sense);
    c.spoil(h);
    errno = 0;
    EXPECT_EQ(jex::platform::sg_io(fd, &h), -1);
    EXPECT_EQ(errno, c.err);
  }
  // The all-zero cdb is opcode 0x00, TEST UNIT READY. A count still at zero after the log was
  // cleared shows that no refused header got as far as the drive.
  EXPECT_EQ(drive.command_count(0x00), 0u);
  jex::platform::sg_close(fd);
}

TEST(ScsiTransport, ThreadsShareOneDescriptor) {
  jex::testing::TempRoot root;
  jex::sim::VirtualDrive drive(small());
  // Thread t's 32 blocks are filled with the byte t + 1, so an answer handed to the wrong thread
  // shows in the data. Thread 2, for instance, reads blocks 64 to 95 and must find only 3s.
  for (int t = 0; t < 8; ++t) drive.write_image(0, 32u * t, std::vector<std::uint8_t>(32 * 2048, static_cast<std::uint8_t>(t + 1)));
  int fd = jex::platform::sg_open(drive.sg_node(), O_RDWR);
  ASSERT_GE(fd, 0);
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // READ(10): the block address is in bytes 2 to 5, the count in bytes 7 and 8. The last
        // thread starts at 32 * 7 = 224, which still fits byte 5 alone; a ninth would need 256 and
        // the byte above.
        unsigned char cdb[12] = {0x28, 0, 0, 0, 0, static_cast<unsigned char>(32 * t), 0, 0, 32};
        std::vector<unsigned char> buf(32 * 2048);
        unsigned char sense[16];
        sg_io_hdr_t h = header(cdb, SG_DXFER_FROM_DEV, buf.data(), static_cast<unsigned>(buf.size()), sense);
        if (jex::platform::sg_io(fd, &h) != 0 || h.status != 0 || h.resid != 0 ||
            buf != std::vector<unsigned char>(buf.size(), static_cast<unsigned char>(t + 1)))
          ++bad;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  jex::platform::sg_close(fd);
}

// As with the kernel's queue, a second thread's command reaches the drive
// while the first thread waits for its command to complete; the drive still
// carries them out one after the other.
TEST(ScsiTransport, ACommandReachesTheDriveWhileAnotherIsStillThere) {
  jex::testing::TempRoot root;
  jex::sim::VirtualDrive drive(small());
  drive.set_speed(0, 1000000);  // one second per command
  int fd = jex::platform::sg_open(drive.sg_node(), O_RDWR);
  ASSERT_GE(fd, 0);
  drive.clear_command_log();
  using Clock = std::chrono::steady_clock;
  // The command's duration at the drive, from its send to its completion.
  auto read_one = [&](unsigned* duration_ms) {
    unsigned char cdb[12] = {0x28, 0, 0, 0, 0, 0, 0, 0, 1};
    std::vector<unsigned char> buf(2048);
    unsigned char sense[16];
    sg_io_hdr_t h = header(cdb, SG_DXFER_FROM_DEV, buf.data(), static_cast<unsigned>(buf.size()), sense);
    EXPECT_EQ(jex::platform::sg_io(fd, &h), 0);
    EXPECT_EQ(h.status, 0);
    *duration_ms = h.duration;
  };
  // Waits up to ten seconds for the drive to have logged n reads, and asks once more at the end so
  // that a late arrival still counts.
  auto arrived = [&](std::size_t n) {
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (drive.command_count(0x28) < n && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return drive.command_count(0x28) >= n;
  };
  unsigned took1 = 0, took2 = 0;
  std::atomic<bool> first_done{false};
  const auto sent1 = Clock::now();
  std::thread t1([&] {
    read_one(&took1);
    first_done = true;
  });
  if (!arrived(1)) {
    // The thread must be joined before FAIL returns from the test: destroying a joinable
    // std::thread ends the program.
    t1.join();
    FAIL() << "the first command never reached the drive";
  }
  std::thread t2([&] { read_one(&took2); });
  const bool second_arrived = arrived(2);
  // Taken right after the second arrival and before any join; later the first command would be
  // done in any case.
  const bool first_still_there = !first_done;
  // Taken after the second command was seen at the drive, so it is no earlier than its sending.
  // The gap computed from it can only be too large, which makes the bound on took2 milder, never
  // stricter.
  const auto sent2_by = Clock::now();
  t1.join();
  t2.join();
  EXPECT_TRUE(second_arrived);
  EXPECT_TRUE(first_still_there) << "the second command waited for the first to complete";
  // The second completes a second after the first, which completes a
  // second after it was sent.
  const auto apart = std::chrono::duration_cast<std::chrono::milliseconds>(sent2_by - sent1).count();
  EXPECT_GE(took1, 1000u);
  // With apart at 30 ms the second command must have taken at least 1969 ms: its own second plus
  // what was left of the first's. The added 1 allows for durations cut to whole milliseconds.
  EXPECT_GE(static_cast<long long>(took2) + 1, 2000 - apart);
  jex::platform::sg_close(fd);
}

TEST(ScsiTransport, ADriveThatNeverAnswersTimesOut) {
  jex::testing::TempRoot root;
  std::filesystem::create_directories(root.path() / "dev");
  const std::string p = jex::platform::host_path("/dev/sg5");
  int l = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strcpy(sa.sun_path, p.c_str());
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // The kernel completes connections into the backlog without an accept, so sg_open succeeds and
  // only the command goes unanswered.
  ASSERT_EQ(::listen(l, 4), 0);  // connections queue, nothing ever answers
  int fd = jex::platform::sg_open("/dev/sg5", O_RDWR);
  ASSERT_GE(fd, 0);
  unsigned char cdb[12] = {0};
  unsigned char sense[16];
  unsigned char buf[8];
  sg_io_hdr_t h = header(cdb, SG_DXFER_FROM_DEV, buf, sizeof buf, sense);
  h.timeout = 20;
  // A time-out is not a failed call: sg_io returns 0 and the header tells of it. Host status 0x03
  // is the kernel's DID_TIME_OUT, and a resid of 8 means that none of the 8 bytes came.
  ASSERT_EQ(jex::platform::sg_io(fd, &h), 0);
  EXPECT_EQ(h.host_status, 0x03);
  EXPECT_EQ(h.info & SG_INFO_CHECK, static_cast<unsigned>(SG_INFO_CHECK));
  EXPECT_EQ(h.resid, 8);
  // The descriptor stays usable: the next command waits its own time.
  h = header(cdb, SG_DXFER_FROM_DEV, buf, sizeof buf, sense);
  h.timeout = 20;
  ASSERT_EQ(jex::platform::sg_io(fd, &h), 0);
  EXPECT_EQ(h.host_status, 0x03);
  jex::platform::sg_close(fd);
  ::close(l);
}

TEST(ScsiTransport, ADescriptorStaysUsableAfterATimeOut) {
  jex::testing::TempRoot root;
  jex::sim::VirtualDrive drive(small());
  // Each answer takes a second, one at a time: a command sent meanwhile on
  // another descriptor is answered only after that.
  drive.set_speed(0, 1000000);
  // Two descriptors on one drive: busy keeps it occupied while the command on fd runs out of time.
  int busy = jex::platform::sg_open(drive.sg_node(), O_RDWR);
  int fd = jex::platform::sg_open(drive.sg_node(), O_RDWR);
  ASSERT_GE(busy, 0);
  ASSERT_GE(fd, 0);
  std::thread slow([&] {
    unsigned char cdb[12] = {0};
    unsigned char sense[16];
    // Keeps the one-minute timeout, so this command outlasts the drive's one-second delay and
    // succeeds.
    sg_io_hdr_t h = header(cdb, SG_DXFER_NONE, nullptr, 0, sense);
    EXPECT_EQ(jex::platform::sg_io(busy, &h), 0);
  });
  while (drive.command_count(0x00) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  unsigned char tur[12] = {0};
  unsigned char sense[16];
  sg_io_hdr_t h = header(tur, SG_DXFER_NONE, nullptr, 0, sense);
  // 20 ms is far below the second the drive is busy, so this command times out while its answer is
  // still to come.
  h.timeout = 20;
  ASSERT_EQ(jex::platform::sg_io(fd, &h), 0);
  EXPECT_EQ(h.host_status, 0x03);

  // The late answer to the command that timed out is not taken for the next one's.
  drive.set_speed(0, 0);
  // INQUIRY for 36 bytes, a different command from the one that timed out: a stale answer taken
  // for this one would not bring the product name, which starts at byte 16 of the data.
  unsigned char inquiry[12] = {0x12, 0, 0, 0, 36};
  unsigned char data[36] = {};
  h = header(inquiry, SG_DXFER_FROM_DEV, data, sizeof data, sense);
  ASSERT_EQ(jex::platform::sg_io(fd, &h), 0);
  EXPECT_EQ(h.status, 0);
  EXPECT_EQ(h.host_status, 0);
  EXPECT_EQ(h.resid, 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data) + 16, 9), "QRS-K740U");
  // Joined before busy is closed, since the thread may still be using that descriptor.
  slow.join();
  jex::platform::sg_close(busy);
  jex::platform::sg_close(fd);
}

}  // namespace
