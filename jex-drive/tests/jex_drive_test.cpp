// The report programs run as processes against virtual drives under a
// private root; a listener on the report channel takes the place of the
// daemon and reads what each program sent.
#include <dirent.h>
#include <fcntl.h>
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

// Spawns the report programs one at a time and judges them by exit status, by output text and by
// the message left on a Unix socket. Each test makes its TempRoot first, then the listener and
// virtual drives it needs. A program is run to its end before the listener is asked for a message,
// so whatever it sent is already queued in the kernel and no test needs a thread or a timeout.
// Exit status 1 stands for wrong arguments, 2 for a job that could not be done.
extern char** environ;

namespace {

using JEXDaemon::DeviceInfo;
using JEXDaemon::DriveRecord;

// Product and vendor are what the tests vary, since they decide whether a program counts a drive
// as supported. Options not set here keep the defaults of VirtualDrive.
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
  // Must exist before a program is spawned, because a connect succeeds only once listen has run.
  // The checks are EXPECT and not ASSERT: gtest's ASSERT macros return from the function, which a
  // constructor does not allow.
  ReportListener() {
    const std::string path = JEXUtility::make_local_socket_name(JEXDaemon::kDriveReportPort);
    // bind creates the socket file but no directories, and it refuses a name that already exists.
    // Hence the parent directories are made and a left-over socket is removed first.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    ::unlink(path.c_str());
    // Close-on-exec keeps the listening descriptor out of the spawned programs.
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path;
    // The backlog lets a program connect, send and exit while nobody accepts; its connection waits
    // here until next() picks it up.
    EXPECT_EQ(::listen(fd_, 8), 0);
  }
  // Closing does not remove the socket file. A later connect finds the name but no listener and is
  // refused, which the last test uses as its case of a daemon gone.
  ~ReportListener() { ::close(fd_); }
  // The message of the next queued connection, or none when nobody connected.
  std::optional<JEXUtility::PTREE_TYPE> next() {
    // The zero timeout makes this a look at the queue, not a wait. The answer is final only when
    // the sending program has already been waited for. An error from poll also counts as no
    // message.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) != 1) return std::nullopt;
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return std::nullopt;
    auto conn = std::make_shared<JEXUtility::TcpConnection>(io_);
    // The asio socket takes over the accepted descriptor and closes it, so there is no close of c
    // here. The protocol given must match the AF_UNIX stream socket it came from.
    conn->socket().assign(boost::asio::local::stream_protocol(), c);
    return *conn->receive_json_sync();
  }

 private:
  // Gives the accepted sockets the context they must be built with; the read is synchronous, so
  // run() is not called on it here.
  boost::asio::io_context io_;
  int fd_ = -1;
};

// A status of -1 means the program could not be started or did not exit by itself, for example
// when a signal ended it. It cannot be mistaken for an exit status, which lies between 0 and 255.
struct Ran {
  int status = -1;
  std::string out, err;
};

// A file that cannot be opened reads as an empty string, so the text checks on it fail instead of
// the helper.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs a report program to its end: its exit status and output.
Ran runOut(const std::string& program, const std::vector<std::string>& args) {
  // mkstemp writes the chosen name into these arrays, so they must be writable and are used again
  // below to read and remove the files. Files rather than pipes, because a program filling a pipe
  // would block while this process sits in waitpid.
  char outName[] = "/tmp/jexdrive-out.XXXXXX";
  char errName[] = "/tmp/jexdrive-err.XXXXXX";
  const int out = ::mkstemp(outName), err = ::mkstemp(errName);
  std::vector<std::string> argv{std::string(JEX_DRIVE_BIN_DIR) + "/" + program};
  argv.insert(argv.end(), args.begin(), args.end());
  // exec wants a null-terminated array of char pointers. These point into the strings of argv,
  // which must therefore not be changed or resized until the spawn is done.
  std::vector<char*> p;
  for (auto& a : argv) p.push_back(a.data());
  p.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The redirections take effect in the child alone; the test's own standard output and error stay
  // as they are.
  posix_spawn_file_actions_adddup2(&fa, out, 1);
  posix_spawn_file_actions_adddup2(&fa, err, 2);
  Ran r;
  pid_t pid = 0;
  // posix_spawn returns an error number instead of setting errno. On failure the status keeps its
  // -1 and both outputs are empty.
  if (posix_spawn(&pid, p[0], &fa, nullptr, p.data(), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&fa);
  ::close(out);
  ::close(err);
  // Read after waitpid, when the program has written all it will. Opening by name starts at the
  // first byte, whatever position the child left on the shared descriptor.
  r.out = slurp(outName);
  r.err = slurp(errName);
  ::unlink(outName);
  ::unlink(errName);
  return r;
}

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

// The record expected in a report about this drive: both device nodes filled in and the last field
// false.
DriveRecord record(const jex::sim::VirtualDrive& d) { return {d.block_device(), d.sg_node(), false}; }

TEST(DriveReport, AddAndChangeReportASupportedDriveOnly) {
  jex::testing::TempRoot root;
  ReportListener daemon;
  jex::sim::VirtualDrive ours(drive("QRS-K740U"));
  jex::sim::VirtualDrive theirs(drive("QLX-K100", "KERDAX"));
  jex::sim::VirtualDrive disk(drive("QRS-K740U", "OTHERCO"));
  jex::sim::VirtualDrive model(drive("QRX-K740U", "QORV"));  // the maker's, another product head
  // std::pair decays both literals to const char*, which gives the two entries one type although
  // the names differ in length. The same four drives serve both programs.
  for (const auto& [program, type] : {std::pair{"jex-drive.add", DeviceInfo::ADD_DRIVE},
                                      std::pair{"jex-drive.change", DeviceInfo::CHANGE_DRIVE}}) {
    SCOPED_TRACE(program);
    for (const auto* d : {&ours, &theirs}) {
      ASSERT_EQ(run(program, {d->block_name()}), 0);
      auto m = daemon.next();
      ASSERT_TRUE(m) << d->block_name();
      EXPECT_EQ(JEXDaemon::message_type(*m), type);
      EXPECT_EQ(JEXDaemon::drive_record_from(*m), record(*d));
      // A second look at the queue shows that exactly one message was sent.
      EXPECT_FALSE(daemon.next());
    }
    // Another maker, another model: checked, not ours, nothing sent, status 0.
    for (const std::string& arg : {disk.block_name(), model.block_name()}) {
      EXPECT_EQ(run(program, {arg}), 0) << arg;
      EXPECT_FALSE(daemon.next()) << arg;
    }
    // A path instead of a name, a partition, an unknown name: not checked,
    // nothing sent, status 2 with the cause.
    for (const std::string& arg : {ours.block_device(), ours.block_name() + "1", std::string("sdzz"),
                                   std::string("../sda")}) {
      // Output is captured here because the cause must be named on standard error, not just
      // signalled by the status.
      const Ran r = runOut(program, {arg});
      EXPECT_EQ(r.status, 2) << arg;
      EXPECT_NE(r.err.find(std::string(program) + ": "), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("no such block device"), std::string::npos) << r.err;
      EXPECT_FALSE(daemon.next()) << arg;
    }
    // No device name: status 1, nothing sent.
    EXPECT_EQ(run(program, {}), 1);
    EXPECT_FALSE(daemon.next());
  }
}

// A removed drive can no longer be examined, so no virtual drive is made for "sdq". The record is
// built from the name alone: "/dev/sdq", an empty sg node and false.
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
    // One top-level entry means the type travels alone, with no drive record beside it.
    EXPECT_EQ(m->size(), 1u);
  }
}

TEST(DriveReport, AllListsTheSupportedDrivesInDirectoryOrder) {
  jex::testing::TempRoot root;
  ReportListener daemon;
  // The program scans this directory, so it is made here to have it present but empty.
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
  // readdir promises neither creation order nor sorted order, so the expected list is taken from
  // the same directory the program reads. The drive of the other maker exists there too but is
  // left out of the list.
  std::vector<DriveRecord> want;
  if (DIR* d = opendir((root.path() / "dev").c_str())) {
    while (const dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n == a.block_name()) want.push_back(record(a));
      if (n == b.block_name()) want.push_back(record(b));
    }
    closedir(d);
  }
  // Stops when the directory could not be read or a drive was missed, before a list that is too
  // short is used as the expectation.
  ASSERT_EQ(want.size(), 2u);
  ASSERT_EQ(run("jex-drive.all", {"-debug"}), 0);
  m = daemon.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(JEXDaemon::message_type(*m), DeviceInfo::CONNECTED_DRIVE);
  EXPECT_EQ(JEXDaemon::get_drive_list(*m, L"infos"), want);
  EXPECT_FALSE(daemon.next());
}

// No ReportListener is made, so every connect fails. The add case names a supported drive on
// purpose: any other would end before the program tries to send.
TEST(DriveReport, NoDaemonIsAFailureWithItsCause) {
  jex::testing::TempRoot root;
  jex::sim::VirtualDrive ours(drive("QRS-K740U"));
  for (const auto& [program, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"jex-drive.add", {ours.block_name()}}, {"jex-drive.update", {}}, {"jex-drive.remove", {"sdq"}}}) {
    const Ran r = runOut(program, args);
    EXPECT_EQ(r.status, 2) << program;
    EXPECT_NE(r.err.find(program + ": the daemon cannot be reached"), std::string::npos) << r.err;
  }
}

// Every program: its help, a wrong argument, its job with "-debug" (shown on
// standard output) and its job failing.
TEST(DriveReport, HelpWrongArgumentsDebugOutputAndFailures) {
  jex::testing::TempRoot root;
  std::filesystem::create_directories(root.path() / "dev");
  jex::sim::VirtualDrive ours(drive("QRS-K740U"));
  const std::vector<std::string> programs = {"jex-drive.add", "jex-drive.change", "jex-drive.remove",
                                             "jex-drive.update", "jex-drive.all"};
  for (const auto& program : programs) {
    SCOPED_TRACE(program);
    // These three take a device name as first argument; the other two take none.
    const bool named = program == "jex-drive.add" || program == "jex-drive.change" || program == "jex-drive.remove";
    const Ran help = runOut(program, {"--help"});
    EXPECT_EQ(help.status, 0);
    // rfind with position 0 tests only the start of the text, so the usage must be the very first
    // thing printed.
    EXPECT_EQ(help.out.rfind("Usage: " + program, 0), 0u) << help.out;

    // The device name is a valid one, so the refusal can only come from "-verbose".
    const std::vector<std::string> wrong = named ? std::vector<std::string>{ours.block_name(), "-verbose"}
                                                 : std::vector<std::string>{"-verbose"};
    const Ran bad = runOut(program, wrong);
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("unknown argument '-verbose'"), std::string::npos) << bad.err;
    EXPECT_NE(bad.err.find("Usage: " + program), std::string::npos) << bad.err;

    std::vector<std::string> job = named ? std::vector<std::string>{ours.block_name()} : std::vector<std::string>{};
    job.push_back("-debug");
    {
      // Lives for this block only. Its end closes the socket, and the same job run again below
      // must then fail.
      ReportListener daemon;
      const Ran ok = runOut(program, job);
      EXPECT_EQ(ok.status, 0) << ok.err;
      EXPECT_NE(ok.out.find("INFO:" + program + " start"), std::string::npos) << ok.out;
      EXPECT_NE(ok.out.find("INFO:" + program + " exit"), std::string::npos) << ok.out;
      EXPECT_TRUE(daemon.next());
    }
    // The daemon gone: the job is not done.
    const Ran gone = runOut(program, job);
    EXPECT_EQ(gone.status, 2);
    EXPECT_NE(gone.err.find("the daemon cannot be reached"), std::string::npos) << gone.err;
  }
}

}  // namespace
