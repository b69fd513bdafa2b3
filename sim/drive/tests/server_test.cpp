// The drive's serving side: its state on disk, who may talk to it, and how
// it carries on when the host side fails.
#include <gtest/gtest.h>
#include "jex/testing/forked_child.h"

#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "jex/platform/scsi_transport.h"
#include "jex/platform/sg_wire.h"
#include "jex/sim/drive_server.h"
#include "jex/testing/temp_root.h"
#include "scsi_helpers.h"

namespace fs = std::filesystem;

namespace {

using vdt::cdb12;
using vdt::Scsi;

// A private directory for a drive's state, removed afterwards.
struct StateDir {
  StateDir() {
    std::string tmpl = (fs::temp_directory_path() / "vdserver.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    top = tmpl;
  }
  ~StateDir() {
    std::error_code ec;
    fs::remove_all(top, ec);
  }
  fs::path top;
};

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(VdriveServer, StateIsClosedToOthers) {
  jex::testing::TempRoot root;
  StateDir sd;
  auto o = vdt::small_drive();
  o.state_dir = sd.top / "a" / "drive";
  const mode_t old = ::umask(0);
  std::unique_ptr<jex::sim::VirtualDrive> drive;
  try {
    drive = std::make_unique<jex::sim::VirtualDrive>(o);
  } catch (...) {
    ::umask(old);
    throw;
  }
  ::umask(old);
  EXPECT_EQ(mode_of(o.state_dir), 0700u);
  Scsi s(drive->sg_node());
  ASSERT_TRUE(s.enable_writes());
  ASSERT_TRUE(s.none(cdb12({0x35})).good());  // a sync writes the state again, into the other file
  EXPECT_EQ(mode_of(o.state_dir / "drive.state"), 0600u);
  EXPECT_EQ(mode_of(o.state_dir / "drive.state.b"), 0600u);
  EXPECT_EQ(mode_of(o.state_dir / "control.sock") & 0777, 0600u);
  EXPECT_EQ(mode_of(root.path().string() + drive->sg_node()) & 0777, 0660u);
}

// Runs `send` in a child whose effective user is `uid` (files are still
// reached as root, so only the peer credentials differ) and tells whether
// the drive answered.
bool answered_as(uid_t uid, const std::string& socket_path, const std::vector<std::uint8_t>& request,
                 size_t reply_size) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, socket_path.c_str(), socket_path.size() + 1);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (uid != 0) {
      if (::seteuid(uid) != 0) ::_exit(3);
      ::setfsuid(0);  // returns the previous one: ask again to see it took
      if (::setfsuid(0) != 0) ::_exit(3);
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) ::_exit(4);
    if (!jex::platform::wire_send_all(fd, request.data(), request.size())) ::_exit(1);
    std::vector<std::uint8_t> reply(reply_size);
    ::_exit(jex::platform::wire_recv_all(fd, reply.data(), reply.size()) ? 0 : 1);
  }
  const int st = jex::testing::reapChild(pid);
  EXPECT_TRUE(st == 0 || st == 1) << "child could not connect, status " << st;
  return st == 0;
}

TEST(VdriveServer, OnlyRootOrTheOwnerIsServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a peer of another user (nobody)";
  jex::testing::TempRoot root;
  jex::sim::VirtualDrive drive(vdt::small_drive());

  jex::platform::SgWireRequest rq{};
  rq.magic = jex::platform::kSgWireRequestMagic;
  rq.version = jex::platform::kSgWireVersion;
  rq.cmd_len = 6;
  rq.dxfer_direction = -1;  // no data: TEST UNIT READY
  rq.timeout_ms = 10000;
  std::vector<std::uint8_t> sg_request(sizeof rq);
  std::memcpy(sg_request.data(), &rq, sizeof rq);

  std::vector<std::uint8_t> ctl_request = {1, 0, 0, 0, 5, 0, 0, 0, 'w', 'h', 'e', 'r', 'e'};

  const std::string sg_path = root.path().string() + drive.sg_node();
  const std::string ctl_path = (drive.state_dir() / "control.sock").string();
  const uid_t nobody = 65534;
  EXPECT_TRUE(answered_as(0, sg_path, sg_request, sizeof(jex::platform::SgWireReply)));
  EXPECT_FALSE(answered_as(nobody, sg_path, sg_request, sizeof(jex::platform::SgWireReply)));
  EXPECT_TRUE(answered_as(0, ctl_path, ctl_request, 8));
  EXPECT_FALSE(answered_as(nobody, ctl_path, ctl_request, 8));
  // The drive serves on.
  Scsi s(drive.sg_node());
  EXPECT_TRUE(s.none(cdb12({0x00})).good());
}

TEST(VdriveServer, StateFileThatCannotBeWrittenDoesNotEndTheDrive) {
  jex::testing::TempRoot root;
  StateDir sd;
  auto o = vdt::small_drive();
  o.state_dir = sd.top / "drive";
  jex::sim::VirtualDrive drive(o);
  Scsi s(drive.sg_node());
  ASSERT_TRUE(s.enable_writes());

  // No state can be written while directories take the names of both files.
  const std::vector<fs::path> obstacles = {o.state_dir / "drive.state", o.state_dir / "drive.state.b"};
  for (const fs::path& p : obstacles) {
    fs::remove(p);
    fs::create_directory(p);
  }
  std::vector<std::uint8_t> wa(16, 0);
  wa[0] = 0x8D;
  vdt::put_be32(wa, 10, 12);
  const std::vector<std::uint8_t> list = {0, 0, 0, 8, 0x15, 0x00, 0, 0, 1, 0x5A, 0, 0};
  EXPECT_TRUE(s.out(wa, list).good());
  EXPECT_TRUE(s.none(cdb12({0x00})).good());

  // Once it can, the next command records the change.
  for (const fs::path& p : obstacles) fs::remove(p);
  EXPECT_TRUE(s.none(cdb12({0x00})).good());
  drive.restart();
  EXPECT_EQ(drive.attribute(0x1500), std::vector<std::uint8_t>{0x5A});
}

// The state is written by turns into two files. A drive killed while it
// writes one leaves that record cut short, or its start over the end of the
// older record there: the state read back is the record before it. A state
// file of the older form (one record without its head) still loads.
std::uint64_t record_seq(const fs::path& file) {
  std::ifstream in(file);
  std::string magic;
  std::uint64_t seq = 0;
  in >> magic >> seq;
  return magic == "vstate" ? seq : 0;
}

void put_text(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
}

// A stopped drive whose state the test reads and changes on the files.
struct StoppedDriveState {
  static jex::sim::VirtualDrive::Options in(const StateDir& sd) {
    auto o = vdt::small_drive();
    o.state_dir = sd.top / "drive";
    return o;
  }
  StoppedDriveState() { drive.stop(); }
  // The file holding the newest record.
  fs::path newest() const { return record_seq(a) > record_seq(b) ? a : b; }

  jex::testing::TempRoot root;
  StateDir sd;
  jex::sim::VirtualDrive drive{in(sd)};
  const fs::path a = drive.state_dir() / "drive.state", b = drive.state_dir() / "drive.state.b";
};

TEST(VdriveServer, AStateRecordCutShortLeavesTheOneBeforeIt) {
  const std::vector<std::pair<const char*, std::function<std::string(const std::string&)>>> cuts = {
      {"cut to half", [](const std::string& t) { return t.substr(0, t.size() / 2); }},
      {"over the older record", [](const std::string& t) { return t.substr(0, t.size() / 2) + std::string(t.size() - t.size() / 2, 'x'); }},
      {"the head alone", [](const std::string& t) { return t.substr(0, t.find('\n') + 1); }},
  };
  for (const auto& [what, cut] : cuts) {
    SCOPED_TRACE(what);
    StoppedDriveState st;
    st.drive.set_attribute(0x1500, {0x5A});
    st.drive.set_attribute(0x1500, {0x6B});
    ASSERT_NE(record_seq(st.a), record_seq(st.b));
    put_text(st.newest(), cut(vdt::slurp(st.newest())));
    EXPECT_EQ(st.drive.attribute(0x1500), std::vector<std::uint8_t>{0x5A});
    // The state goes on from there.
    st.drive.set_attribute(0x1500, {0x7C});
    st.drive.start();
    EXPECT_EQ(st.drive.attribute(0x1500), std::vector<std::uint8_t>{0x7C});
  }
}

TEST(VdriveServer, AStateFileOfTheOlderFormLoads) {
  StoppedDriveState st;
  st.drive.set_attribute(0x1500, {0x5A});
  const std::string text = vdt::slurp(st.newest());
  const std::string body = text.substr(text.find('\n') + 1);
  ASSERT_EQ(body.rfind("vdrive 1\n", 0), 0u);
  fs::remove(st.a);
  fs::remove(st.b);
  put_text(st.a, body);
  st.drive.start();
  // A control command is recorded: the first record after the older file
  // goes to the other one, so a kill during that write still finds it.
  EXPECT_EQ(st.drive.attribute(0x1500), std::vector<std::uint8_t>{0x5A});
  EXPECT_EQ(vdt::slurp(st.a), body);
  EXPECT_GT(record_seq(st.b), 0u);
}

// The socket inode of the listener bound to `path`, from /proc/net/unix.
std::string listener_inode(const std::string& path) {
  std::ifstream in("/proc/net/unix");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string num, refs, proto, flags, type, st, inode, name;
    f >> num >> refs >> proto >> flags >> type >> st >> inode >> name;
    if (name == path) return inode;
  }
  return {};
}

bool open_here(const std::string& inode) {
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec).string() == "socket:[" + inode + "]") return true;
  }
  return false;
}

TEST(VdriveServer, VanishedDriveClosesItsListenerOnlyAtTheStop) {
  jex::testing::TempRoot root;
  jex::sim::VirtualDrive drive(vdt::small_drive());
  const std::string inode = listener_inode(root.path().string() + drive.sg_node());
  ASSERT_FALSE(inode.empty());
  ASSERT_TRUE(open_here(inode));
  Scsi s(drive.sg_node());
  drive.inject_vanish(1);
  EXPECT_EQ(s.none(cdb12({0x00})).err, ENODEV);
  EXPECT_FALSE(fs::exists(root.path().string() + drive.sg_node()));
  // Its accepting thread may still be polling it: closing it there would let
  // the number be reused under that thread.
  EXPECT_TRUE(open_here(inode));
  drive.stop();
  EXPECT_FALSE(open_here(inode));
}

// The drive answers as soon as it has carried a command out and says when
// the command completes, counted from the host's issue: its own turnaround
// (waking up for the command, taking the data in) is not added to the time
// it models, and the host hands the answer on at that time.
TEST(VdriveServer, AnAnswerSaysWhenTheCommandCompletesCountedFromItsIssue) {
  jex::testing::TempRoot root;
  jex::sim::VirtualDrive drive(vdt::small_drive());
  drive.set_speed(0, 400000);
  auto now_ns = [] {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
  };
  const int fd = jex::platform::sg_open(drive.sg_node(), O_RDWR);
  ASSERT_GE(fd, 0);
  jex::platform::SgWireRequest rq{};
  rq.magic = jex::platform::kSgWireRequestMagic;
  rq.version = jex::platform::kSgWireVersion;
  rq.cmd_len = 6;
  rq.dxfer_direction = -1;  // no data: TEST UNIT READY
  rq.timeout_ms = 10000;
  rq.issued_ns = now_ns() - 100000000;  // issued 100 ms ago
  ASSERT_TRUE(jex::platform::wire_send_all(fd, &rq, sizeof rq));
  jex::platform::SgWireReply rp{};
  ASSERT_TRUE(jex::platform::wire_recv_all(fd, &rp, sizeof rp));
  EXPECT_LT(now_ns(), rp.done_ns);
  EXPECT_EQ(rp.done_ns, rq.issued_ns + 400000000);
  // A stamp from the future is not believed: the time runs from the receipt.
  rq.issued_ns = now_ns() + 60000000000;
  const std::uint64_t before = now_ns();
  ASSERT_TRUE(jex::platform::wire_send_all(fd, &rq, sizeof rq));
  ASSERT_TRUE(jex::platform::wire_recv_all(fd, &rp, sizeof rp));
  EXPECT_GE(rp.done_ns, before + 400000000);
  EXPECT_LT(rp.done_ns, rq.issued_ns);
  jex::platform::sg_close(fd);
}

// A stop waits for the drive's own end, with a bound: a drive that answers
// the stop but does not finish, or that ends leaving its control socket (and
// so its devices) behind, makes the stop fail saying which.
struct StopCase {
  const char* name;
  bool closes;  // the stand-in closes the connection after its answer
  const char* message;
};

class VdriveStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(VdriveStop, FailsWithItsCause) {
  StateDir dir;
  fs::create_directories(dir.top);
  const std::string path = (dir.top / "control.sock").string();
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof sa.sun_path);
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(listener, 4), 0);
  int held = -1;
  std::thread standin([&] {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    std::uint32_t count = 0, len = 0;
    std::string word(16, '\0');
    if (!jex::platform::wire_recv_all(fd, &count, sizeof count) || !jex::platform::wire_recv_all(fd, &len, sizeof len) ||
        len > word.size() || !jex::platform::wire_recv_all(fd, word.data(), len)) {
      ::close(fd);
      return;
    }
    const std::int32_t rc = 0;
    const std::uint32_t none = 0;
    (void)(jex::platform::wire_send_all(fd, &rc, sizeof rc) && jex::platform::wire_send_all(fd, &none, sizeof none));
    if (GetParam().closes)
      ::close(fd);
    else
      held = fd;
  });
  std::string out;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(jex::sim::stop_drive(dir.top, std::chrono::seconds(1), out), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  standin.join();
  if (held >= 0) ::close(held);
  ::close(listener);
  EXPECT_NE(out.find(GetParam().message), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Drives, VdriveStop,
    ::testing::Values(StopCase{"NeverFinishes", false, "did not finish stopping within 1 s"},
                      StopCase{"EndsWithItsSocketLeft", true, "ended before it had torn down its devices"}),
    [](const ::testing::TestParamInfo<StopCase>& i) { return std::string(i.param.name); });

}  // namespace
