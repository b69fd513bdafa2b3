// The report programs run as processes against virtual drives under a
// private root; a listener on the report channel takes the place of the
// daemon and reads what each program sent.
#include <dirent.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "SocketFrame.h"
#include "TcpConnection.h"
#include "jex/sim/virtual_drive.h"
#include "jex/testing/temp_root.h"
#include "jexdaemon/DaemonMessages.h"

extern char** environ;

namespace {

using JEXDaemon::DeviceInfo;
using JEXDaemon::DriveRecord;

jex::sim::VirtualDrive::Options drive(const std::string& product, const std::string& vendor = "") {
  jex::sim::VirtualDrive::Options o;
  o.spec.product = product;
  o.spec.vendor = vendor;
  o.spec.capacity = 65536;
  return o;
}

// The daemon's end of the report channel.
class ReportListener {
 public:
  ReportListener() {
    const std::string path = JEXUtility::make_local_socket_name(JEXDaemon::kDriveReportPort);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    ::unlink(path.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path;
    EXPECT_EQ(::listen(fd_, 8), 0);
  }
  ~ReportListener() { ::close(fd_); }
  // The message of the next queued connection, or none when nobody connected.
  std::optional<JEXUtility::PTREE_TYPE> next() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) != 1) return std::nullopt;
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return std::nullopt;
    auto conn = std::make_shared<JEXUtility::TcpConnection>(io_);
    conn->socket().assign(boost::asio::local::stream_protocol(), c);
    return *conn->receive_json_sync();
  }

 private:
  boost::asio::io_context io_;
  int fd_ = -1;
};

// Runs a report program to its end; its exit status.
int run(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{std::string(JEX_DRIVE_BIN_DIR) + "/" + program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> p;
  for (auto& a : argv) p.push_back(a.data());
  p.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, p[0], nullptr, nullptr, p.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

DriveRecord record(const jex::sim::VirtualDrive& d) { return {d.block_device(), d.sg_node(), false}; }

TEST(DriveReport, AddAndChangeReportASupportedDriveOnly) {
  jex::testing::TempRoot root;
  ReportListener daemon;
  jex::sim::VirtualDrive ours(drive("QRS-K740U"));
  jex::sim::VirtualDrive theirs(drive("QLX-K100", "KERDAX"));
  jex::sim::VirtualDrive disk(drive("QRS-K740U", "OTHERCO"));
  jex::sim::VirtualDrive model(drive("QRX-K740U", "QORV"));  // the maker's, another product head
  for (const auto& [program, type] : {std::pair{"jex-drive.add", DeviceInfo::ADD_DRIVE},
                                      std::pair{"jex-drive.change", DeviceInfo::CHANGE_DRIVE}}) {
    SCOPED_TRACE(program);
    for (const auto* d : {&ours, &theirs}) {
      ASSERT_EQ(run(program, {d->block_name()}), 0);
      auto m = daemon.next();
      ASSERT_TRUE(m) << d->block_name();
      EXPECT_EQ(JEXDaemon::message_type(*m), type);
      EXPECT_EQ(JEXDaemon::drive_record_from(*m), record(*d));
      EXPECT_FALSE(daemon.next());
    }
    // Another maker, another model, a path instead of a name, a partition,
    // an unknown name: nothing sent, status 0.
    for (const std::string& arg : {disk.block_name(), model.block_name(), ours.block_device(),
                                   ours.block_name() + "1", std::string("sdzz"), std::string("../sda")}) {
      EXPECT_EQ(run(program, {arg}), 0) << arg;
      EXPECT_FALSE(daemon.next()) << arg;
    }
    // No device name: status 1, nothing sent.
    EXPECT_EQ(run(program, {}), 1);
    EXPECT_FALSE(daemon.next());
  }
}

TEST(DriveReport, RemoveAndUpdateSendWithoutChecking) {
  jex::testing::TempRoot root;
  ReportListener daemon;
  ASSERT_EQ(run("jex-drive.remove", {"sdq", "-debug"}), 0);
  auto m = daemon.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(JEXDaemon::message_type(*m), DeviceInfo::REMOVE_DRIVE);
  EXPECT_EQ(JEXDaemon::drive_record_from(*m), (DriveRecord{"/dev/sdq", "", false}));
  EXPECT_EQ(run("jex-drive.remove", {}), 1);
  EXPECT_FALSE(daemon.next());

  for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"-debug"}}) {
    ASSERT_EQ(run("jex-drive.update", args), 0);
    m = daemon.next();
    ASSERT_TRUE(m);
    EXPECT_EQ(JEXDaemon::message_type(*m), DeviceInfo::UPDATE_DRIVE);
    EXPECT_EQ(m->size(), 1u);
  }
}

TEST(DriveReport, AllListsTheSupportedDrivesInDirectoryOrder) {
  jex::testing::TempRoot root;
  ReportListener daemon;
  std::filesystem::create_directories(root.path() / "dev");
  // No drive at all: the empty list, so a drive-list request is answered.
  ASSERT_EQ(run("jex-drive.all", {}), 0);
  auto m = daemon.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(JEXDaemon::message_type(*m), DeviceInfo::CONNECTED_DRIVE);
  EXPECT_TRUE(JEXDaemon::get_drive_list(*m, L"infos").empty());

  jex::sim::VirtualDrive a(drive("QRS-K740U"));
  jex::sim::VirtualDrive disk(drive("QRS-K740U", "OTHERCO"));
  jex::sim::VirtualDrive b(drive("QLX-K100"));
  std::vector<DriveRecord> want;
  if (DIR* d = opendir((root.path() / "dev").c_str())) {
    while (const dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n == a.block_name()) want.push_back(record(a));
      if (n == b.block_name()) want.push_back(record(b));
    }
    closedir(d);
  }
  ASSERT_EQ(want.size(), 2u);
  ASSERT_EQ(run("jex-drive.all", {"-debug"}), 0);
  m = daemon.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(JEXDaemon::message_type(*m), DeviceInfo::CONNECTED_DRIVE);
  EXPECT_EQ(JEXDaemon::get_drive_list(*m, L"infos"), want);
  EXPECT_FALSE(daemon.next());
}

TEST(DriveReport, NoDaemonIsNotAFailure) {
  jex::testing::TempRoot root;
  jex::sim::VirtualDrive ours(drive("QRS-K740U"));
  EXPECT_EQ(run("jex-drive.add", {ours.block_name()}), 0);
  EXPECT_EQ(run("jex-drive.update", {}), 0);
}

}  // namespace
