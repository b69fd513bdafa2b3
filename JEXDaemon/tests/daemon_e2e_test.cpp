// The real daemon as a process under a private root, with a stand-in of the
// operations program (the real one is not built yet) and the real drive
// report programs over virtual drives.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include "jex/testing/forked_child.h"

#include <boost/asio/io_context.hpp>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include "CommandWords.h"
#include "SocketClient.h"
#include "SocketFrame.h"
#include "TextConvert.h"
#include "jex/sim/virtual_drive.h"
#include "jex/testing/eventually.h"
#include "jex/testing/temp_root.h"
#include "daemon_sockets.h"
#include "jexdaemon/DaemonMessages.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using JEXUtility::PTREE_TYPE;

// $1 is -jexdaemon, so $2 is the command word and $3 onwards are its arguments. A word without a
// branch, such as getLogDateList, prints nothing and ends. The pid file lets the tests watch the
// process.
constexpr const char* kStandinTool = R"(#!/bin/sh
# Stand-in of the operations program: answers as the tool line protocol does.
echo $$ > "$JEX_ROOT/tool.pid"
case "$2" in
  getinfo) echo 'serial:"VD1"'; echo 'done:"100%%"'; echo 'two%:lines'; echo success ;;
  rollback) echo 'question:"go on?"'; read reply; echo "reply:$reply"; echo success ;;
  logExport) echo "owner:$4:$5"; echo success ;;
  setLabel) printf 'label:%s\n' "$4"; echo success ;;
  *) ;;
esac
)";

// Signal 0 is not delivered and only tests that the process exists; one that has ended but is not
// yet reaped still counts as alive.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Whether the process holds the signal blocked (its SigBlk line).
bool blocks(pid_t pid, int signal) {
  // The line holds a hexadecimal mask in which signal n is bit n - 1: SIGTERM is 15, so it shows
  // as bit 14, or 0x4000. A process that has gone gives false.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("SigBlk:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1;
  return false;
}

using jex::testing::eventually;

// The path is used as given, without a PATH search, and the child gets the test's environment. The
// caller must reap the returned pid.
pid_t spawn(const std::vector<std::string>& argv) {
  std::vector<char*> p;
  for (const auto& a : argv) p.push_back(const_cast<char*>(a.c_str()));
  p.push_back(nullptr);
  pid_t pid = 0;
  return posix_spawn(&pid, p[0], nullptr, nullptr, p.data(), environ) == 0 ? pid : -1;
}

// Exit status and what the program printed (standard output and error).
std::pair<int, std::string> run_output(const std::vector<std::string>& argv, const fs::path& out) {
  std::vector<char*> p;
  for (const auto& a : argv) p.push_back(const_cast<char*>(a.c_str()));
  p.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Must follow the open: descriptor 2 becomes a copy of whatever 1 refers to at that moment.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = 0;
  int status = -1;
  if (posix_spawn(&pid, p[0], &fa, nullptr, p.data(), environ) == 0) {
    // Bounded: a program that stays (a daemon that did start) is ended.
    for (int i = 0; i < 100 && waitpid(pid, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The loop above allows 100 waits of 50 ms, about five seconds. If it already reaped the
    // child, this call returns -1 and not 0, so nothing is killed and status keeps its value.
    if (waitpid(pid, &status, WNOHANG) == 0) {
      ::kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
  }
  posix_spawn_file_actions_destroy(&fa);
  std::ifstream in(out);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The status is -1 both for a program that did not start and for one ended by a signal, so
  // neither can pass for a normal exit.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

int run(const std::vector<std::string>& argv) {
  return jex::testing::reapChild(spawn(argv), std::chrono::seconds(60));
}

// Gives each test a daemon of its own under a private root, and helpers that talk to it as a
// client. The files in the root are laid out before the daemon starts, and a test body begins once
// all three sockets accept connections.
class Daemon : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the daemon serves root and its administrators; run as root";
    fs::create_directories(root.path() / "usr/sbin");
    fs::create_directories(root.path() / "usr/bin");
    fs::create_directories(root.path() / "tmp");
    fs::create_directories(root.path() / "dev");
    const fs::path tool = root.path() / "usr/sbin/jexutility-tools";
    // The temporary stream closes at the end of this statement, so the script is complete before
    // it can be run.
    std::ofstream(tool) << kStandinTool;
    fs::permissions(tool, fs::perms::owner_all);
    // This is the path that DriveScan starts, so list requests in these tests run the real scan
    // program.
    fs::create_symlink(JEX_DRIVE_ALL_PATH, root.path() / "usr/bin/jex-drive.all");
    // The graphical program's file-access socket is not the daemon's to remove.
    std::ofstream(root.path() / "tmp/jex_socket_31403") << "";
    // With -debug the daemon does not fork, so the pid returned here is the daemon itself and can
    // be signalled and reaped.
    daemon = spawn({JEXUTILITYD_PATH, "-debug"});
    ASSERT_GT(daemon, 0);
    for (int port : {JEXDaemon::kCommandPort, JEXDaemon::kDriveReportPort, JEXDaemon::kDriveNoticePort})
      ASSERT_TRUE(eventually([&] { return jexdaemon_test::accepting(port); })) << port;
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp, and after stop(); in both cases the pid is -1 and
    // there is nothing to kill.
    if (daemon > 0) jex::testing::killChild(daemon);
  }
  int stop() {
    ::kill(daemon, SIGTERM);
    const int status = jex::testing::reapChild(daemon);
    // Forgets the reaped pid, so TearDown does not kill whatever may have taken its number.
    daemon = -1;
    return status;
  }
  std::shared_ptr<JEXUtility::TcpConnection> connect(int port) { return client.connect_server(port); }
  static void exec(JEXUtility::TcpConnection& c, const std::string& line) {
    PTREE_TYPE m;
    m.put(L"type", L"commandExec");
    m.put(L"commandLine", JEXUtility::w2hex(JEXUtility::c2w(line)));
    c.send_json_sync(m);
  }
  // Decoded output lines up to "commandExit", and its status.
  static std::pair<std::vector<std::string>, std::string> outputs(JEXUtility::TcpConnection& c) {
    std::vector<std::string> lines;
    // Messages of other types are passed over. If the connection ends before "commandExit",
    // receive_json_sync() throws and the test fails instead of looping.
    for (;;) {
      auto m = c.receive_json_sync();
      const auto type = m->get<std::wstring>(L"type");
      if (type == L"stdOutput") lines.push_back(JEXUtility::w2c(JEXUtility::hex2w(m->get<std::wstring>(L"output"))));
      if (type == L"commandExit") return {lines, JEXUtility::w2c(m->get<std::wstring>(L"status"))};
    }
  }
  // One JSON frame as the peer's bytes, whatever its body.
  static void send_raw_json(JEXUtility::TcpConnection& c, const std::wstring& body) {
    const std::wstring rest = L"J\n" + body + L"\n";
    wchar_t head[16];
    // The head is the byte count of the rest, right-aligned in eight characters, and does not
    // count itself. With a four-byte wchar_t the body "{}" makes a rest of 5 characters, so the
    // head reads 20.
    std::swprintf(head, 16, L"%8zu\n", rest.size() * sizeof(wchar_t));
    const std::wstring frame = head + rest;
    const char* p = reinterpret_cast<const char*>(frame.data());
    for (size_t left = frame.size() * sizeof(wchar_t); left != 0;) {
      // One call may take only part of a large frame, hence the loop. The daemon may close the
      // connection midway, and MSG_NOSIGNAL turns that into an error return instead of a SIGPIPE
      // that would end the test program.
      const ssize_t n = ::send(c.socket().native_handle(), p, left, MSG_NOSIGNAL);
      if (n <= 0) return;
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  // True when something (a frame or the end) arrives within the time.
  static bool answers_within(JEXUtility::TcpConnection& c, int seconds) {
    pollfd p{c.socket().native_handle(), POLLIN, 0};
    return ::poll(&p, 1, seconds * 1000) == 1;
  }
  // Uses error codes because the folder may not exist yet and the daemon may be writing meanwhile;
  // a missing folder counts as 0 bytes. Tests compare two readings, so what was logged at startup
  // does not matter.
  uintmax_t log_bytes() {
    uintmax_t total = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root.path() / "var/log", ec); it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (it->is_regular_file(ec)) total += it->file_size(ec);
    return total;
  }
  pid_t tool_pid() {
    pid_t pid = 0;
    // A missing or still empty file leaves pid at 0, so callers can poll for a value above zero.
    std::ifstream(root.path() / "tool.pid") >> pid;
    return pid;
  }

  jex::testing::TempRoot root;
  pid_t daemon = -1;
  // Must stay ahead of client, which is constructed with it.
  boost::asio::io_context io;
  JEXUtility::SocketClient client{io};
};

TEST_F(Daemon, RelaysTheToolsLinesWithItsEscapesUndoneAndEndsWithOneExit) {
  auto c = connect(JEXDaemon::kCommandPort);
  exec(*c, "/usr/sbin/jexutility-tools -jexdaemon getinfo '/dev/sg0'");
  auto [lines, status] = outputs(*c);
  // The daemon undoes the tool's escapes: "100%%" arrives as "100%", and "two%:lines" as one
  // message with a newline inside, not as two messages.
  EXPECT_EQ(lines, (std::vector<std::string>{"serial:\"VD1\"", "done:\"100%\"", "two\nlines", "success"}));
  EXPECT_EQ(status, "command_eof");

  // A command that prints nothing: one exit, then the end of the connection.
  auto quiet = connect(JEXDaemon::kCommandPort);
  exec(*quiet, "/usr/sbin/jexutility-tools -jexdaemon getLogDateList");
  auto [none, quiet_status] = outputs(*quiet);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(quiet_status, "command_eof");
  // Nothing may follow the exit message, so the next read meets the end of the connection and
  // throws.
  EXPECT_THROW(quiet->receive_json_sync(), std::exception);
}

TEST_F(Daemon, ATextWithAQuoteReachesTheToolUnchanged) {
  // The labels hold a single quote, a semicolon, command substitutions and a final backslash. If a
  // shell evaluated the line, "$(id)" would come back as the output of id.
  for (const std::string label : {"it's", "o'neil'); x;", "$(id) `id` | ; \\"}) {
    auto c = connect(JEXDaemon::kCommandPort);
    exec(*c, "/usr/sbin/jexutility-tools -jexdaemon 'setLabel' '/dev/sg0' " + JEXUtility::quote_command_word(label));
    auto [lines, status] = outputs(*c);
    EXPECT_EQ(lines, (std::vector<std::string>{"label:" + label, "success"})) << label;
    EXPECT_EQ(status, "command_eof") << label;
  }
}

TEST_F(Daemon, ADeeplyNestedFrameIsRefusedAtOnceAndLoggedShort) {
  std::wstring body;
  // 8000 levels make a body of 48,003 characters, about 192 KB with a four-byte wchar_t. That is
  // far less than the oversized frame further down.
  for (int i = 0; i < 8000; ++i) body += L"{\"a\":";
  body += L"\"x\"" + std::wstring(8000, L'}');
  const uintmax_t before = log_bytes();
  auto c = connect(JEXDaemon::kCommandPort);
  send_raw_json(*c, body);
  // Waiting with a limit first turns a daemon that is stuck on the nesting into a failure instead
  // of a blocked read.
  ASSERT_TRUE(answers_within(*c, 10));
  auto m = c->receive_json_sync();
  EXPECT_EQ(m->get<std::wstring>(L"type"), L"commandExit");
  EXPECT_EQ(m->get<std::wstring>(L"status").rfind(L"receive_error:", 0), 0u);
  // The body is many times larger than this bound, so the check fails if the message is logged in
  // full.
  EXPECT_LT(log_bytes() - before, 16u * 1024);

  // A frame over the daemon's size limit is refused by its length alone.
  auto big = connect(JEXDaemon::kCommandPort);
  send_raw_json(*big, L"{\"type\":\"" + std::wstring(300 * 1024, L'x') + L"\"}");
  ASSERT_TRUE(answers_within(*big, 10));
  m = big->receive_json_sync();
  EXPECT_EQ(m->get<std::wstring>(L"status").rfind(L"receive_error:", 0), 0u);

  // The daemon goes on serving.
  auto next = connect(JEXDaemon::kCommandPort);
  exec(*next, "/usr/sbin/jexutility-tools -jexdaemon getinfo '/dev/sg0'");
  EXPECT_EQ(outputs(*next).second, "command_eof");
}

// What the daemon does with a line sent by uid 65534, a member of the
// administrators' group: 'r' refused, 'o' the tool ran, '!' no connection.
char as_nobody(const std::string& line) {
  // Only a status that begins with "command_error:" counts as a refusal; every other status except
  // "!" is taken as the tool having run.
  const std::string status = jexdaemon_test::exit_as_nobody(line);
  if (status == "!") return '!';
  return status.rfind("command_error:", 0) == 0 ? 'r' : 'o';
}

TEST_F(Daemon, AnAdministratorsFilesAreWrittenOnlyWhereTheyCouldWriteThemselves) {
  fs::create_directories(root.path() / "etc/qorv/jexudf");
  // Makes the group of uid 65534 the administrators' group. The daemon is already running at this
  // point, so the test relies on the setting being read after startup.
  std::ofstream(root.path() / "etc/qorv/jexudf/jexudf-utility.conf") << "DaemonAdminGroup=nogroup\n";
  // Mode 0755 lets uid 65534 pass through the private root to the daemon's socket.
  fs::permissions(root.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  const fs::path secret = root.path() / "secret", open = root.path() / "open";
  fs::create_directories(secret);
  fs::permissions(secret, fs::perms::owner_all);
  fs::create_directories(open);
  fs::permissions(open, fs::perms::all);
  fs::create_directory_symlink(secret, root.path() / "link");
  // The caller's own file-access server: a socket of its user in that user's folder.
  fs::create_directories(root.path() / "tmp");
  fs::permissions(root.path() / "tmp", fs::perms::all | fs::perms::sticky_bit);
  // A child is used because the change of user cannot be undone. It leaves through _exit(), so it
  // does not run the fixture's cleanup, and its exit code tells which step failed.
  const pid_t server = ::fork();
  if (server == 0) {
    // Groups and gid go first: once the uid is changed, the process may no longer change them.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    if (!JEXUtility::prepare_user_socket_folder()) ::_exit(2);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The socket file stays when the child exits, so the 31403 case below finds one owned by uid
    // 65534 although nothing listens on it.
    std::strncpy(a.sun_path, JEXUtility::make_user_socket_name(31403, 65534).c_str(), sizeof a.sun_path - 1);
    ::_exit(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : 3);
  }
  ASSERT_EQ(jex::testing::reapChild(server), 0);
  const std::string head = "/usr/sbin/jexutility-tools -jexdaemon ";
  // The folder secret is tried directly, through a symbolic link and through "..", and is refused
  // each time, while open is accepted. The two recoveryFile lines with a port differ in whose
  // server that port belongs to.
  struct Case {
    std::string line;
    char outcome;
  } cases[] = {
      {head + "logExport '" + (secret / "ld.so.preload").string() + "' '0' '0' '/x.zip'", 'r'},
      {head + "logExport '" + (root.path() / "link/ld.so.preload").string() + "' '0' '0' '/x.zip'", 'r'},
      {head + "logExport '" + (open / "x.zip").string() + "' '0' '0' '/x.zip'", 'o'},
      {head + "logExport '" + (open / "../secret/x.zip").string() + "' '0' '0' '/x.zip'", 'r'},
      {head + "recoveryFile '/dev/sg0' '/f' '" + secret.string() + "' '0'", 'r'},
      {head + "recoveryFile '/dev/sg0' '/f' '" + secret.string() + "' '31402'", 'r'},  // not the caller's server
      {head + "recoveryFile '/dev/sg0' '/f' '" + open.string() + "' '31403'", 'o'},    // the caller's own server
      {head + "duplicate '/dev/sg0' '/' '0' '" + secret.string() + "' 'JEX'", 'r'},
      {head + "getinfo '/dev/sg0'", 'o'},
  };
  for (const auto& c : cases) EXPECT_EQ(as_nobody(c.line), c.outcome) << c.line;
  // The status alone would not show a file that was created before the refusal, so the folder
  // itself is checked.
  EXPECT_TRUE(fs::is_empty(secret));
}

TEST_F(Daemon, RefusedCommandLinesAreLoggedAsShortExcerpts) {
  fs::create_directories(root.path() / "etc/qorv/jexudf");
  std::ofstream(root.path() / "etc/qorv/jexudf/jexudf-utility.conf") << "DaemonAdminGroup=nogroup\n";
  fs::permissions(root.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  // "/bin/sh -c '" has 12 characters; with 4000 of padding and the closing quote the line has the
  // 4013 that the log must name.
  const std::string padding(4000, 'x');
  const uintmax_t before = log_bytes();
  // Logged in full, 50 lines would take more than 200,000 bytes; the bound below is 25,600.
  for (int i = 0; i < 50; ++i) ASSERT_EQ(as_nobody("/bin/sh -c '" + padding + "'"), 'r');
  // Each refusal leaves its size and first characters: a few hundred bytes, not the line.
  EXPECT_LT(log_bytes() - before, 50u * 512);
  bool excerpt = false;
  for (const auto& e : fs::recursive_directory_iterator(root.path() / "var/log")) {
    std::ifstream in(e.path());
    for (std::string line; std::getline(in, line);)
      excerpt = excerpt || (line.find("refused command line") != std::string::npos &&
                            line.find("(4013 characters) /bin/sh -c 'xxx") != std::string::npos);
  }
  EXPECT_TRUE(excerpt);
}

TEST_F(Daemon, RefusedConnectionsAreLoggedOnceAMinutePerUser) {
  // Others may reach the socket, but no administrators' group is set up here, so the daemon itself
  // turns uid 65534 away.
  fs::permissions(root.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  const uintmax_t before = log_bytes();
  const std::string path = JEXUtility::make_local_socket_name(JEXDaemon::kCommandPort);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    // Each round waits in read() until the daemon closes the connection, so all 2000 refusals have
    // really been handled before the child exits with 0.
    for (int i = 0; i < 2000; ++i) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(2);
      char byte;
      (void)::read(fd, &byte, 1);  // the daemon closes it
      ::close(fd);
    }
    ::_exit(0);
  }
  ASSERT_EQ(jex::testing::reapChild(pid, std::chrono::seconds(60)), 0);
  EXPECT_LT(log_bytes() - before, 4u * 1024);
  size_t lines = 0;
  for (const auto& e : fs::recursive_directory_iterator(root.path() / "var/log")) {
    std::ifstream in(e.path());
    for (std::string line; std::getline(in, line);)
      if (line.find("connection refused") != std::string::npos && line.find("uid=65534") != std::string::npos) ++lines;
  }
  // Exactly one, not at most one: the first refusal must leave its line, and the repeats must not.
  EXPECT_EQ(lines, 1u);
}

TEST_F(Daemon, RunsOnlyTheToolAndHandsLogExportsToTheClient) {
  for (const char* line : {"/bin/sh -c 'touch /tmp/owned'", "/usr/sbin/jexutility-tools -jexdaemon testMode",
                           "/usr/sbin/jexutility-tools -jexdaemon getinfo x; touch /tmp/owned"}) {
    auto c = connect(JEXDaemon::kCommandPort);
    exec(*c, line);
    auto [lines, status] = outputs(*c);
    EXPECT_TRUE(lines.empty()) << line;
    EXPECT_EQ(status.rfind("command_error:", 0), 0u) << line;
  }
  // Looks in the real /tmp and not in the private root, because that is where a shell would have
  // put the file.
  EXPECT_FALSE(fs::exists("/tmp/owned"));
  auto c = connect(JEXDaemon::kCommandPort);
  exec(*c, "/usr/sbin/jexutility-tools -jexdaemon logExport '/tmp/a.zip' '1234' '5678' '/home/u/a.zip'");
  auto [lines, status] = outputs(*c);
  // The line asked for 1234 and 5678, but the test connects as root, so the tool is given 0 and 0.
  EXPECT_EQ(lines.front(), "owner:0:0");
}

TEST_F(Daemon, OneCommandPerConnectionInputSignalsAndAClientThatLeaves) {
  auto c = connect(JEXDaemon::kCommandPort);
  exec(*c, "/usr/sbin/jexutility-tools -jexdaemon rollback '/dev/sg0'");
  ASSERT_TRUE(eventually([&] { return tool_pid() > 0; }));
  const pid_t first = tool_pid();
  // The daemon keeps SIGTERM blocked for its own stop; its tool must not inherit that.
  EXPECT_FALSE(blocks(first, SIGTERM));
  exec(*c, "/usr/sbin/jexutility-tools -jexdaemon getinfo '/dev/sg0'");  // refused: one per connection
  PTREE_TYPE in;
  in.put(L"type", L"stdInput");
  // The tool blocks in read until this arrives; the daemon adds the newline that ends its input
  // line.
  in.put(L"input", JEXUtility::w2hex(L"yes"));
  c->send_json_sync(in);
  auto [lines, status] = outputs(*c);
  EXPECT_EQ(lines, (std::vector<std::string>{"question:\"go on?\"", "reply:yes", "success"}));
  // A second tool would have overwritten the pid file, so the same number shows that the extra
  // command did not start one.
  EXPECT_EQ(tool_pid(), first);

  // The client goes while the tool waits for input; SIGKILL is not a signal
  // a client may send, but the daemon ends the tool itself.
  fs::remove(root.path() / "tool.pid");
  auto gone = connect(JEXDaemon::kCommandPort);
  exec(*gone, "/usr/sbin/jexutility-tools -jexdaemon rollback '/dev/sg0'");
  ASSERT_TRUE(eventually([&] { return tool_pid() > 0; }));
  const pid_t waiting = tool_pid();
  PTREE_TYPE kill9;
  kill9.put(L"type", L"sendSignal");
  kill9.put(L"signal", L"SIGKILL");
  gone->send_json_sync(kill9);
  // Gives the daemon time to handle the message; checked at once, the tool would be alive whether
  // or not the signal was passed on.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(alive(waiting));
  gone->cancel_socket();  // the client keeps no other handle on it
  // An unreaped child would still count as alive, so this needs the daemon to reap the tool as
  // well as end it.
  EXPECT_TRUE(eventually([&] { return !alive(waiting); }));
}

TEST_F(Daemon, DriveReportsReachTheNoticeConnectionAndTheDriveListComesFromAScan) {
  jex::sim::VirtualDrive::Options o;
  o.spec.product = "QRS-K740U";
  o.spec.capacity = 65536;
  jex::sim::VirtualDrive drive(o);
  // Connected before the drive is added, since the notice goes out when the report arrives.
  auto notices = connect(JEXDaemon::kDriveNoticePort);
  auto second = connect(JEXDaemon::kDriveNoticePort);  // gets nothing

  // The program reports on the report channel; the daemon stores the drive in its table and passes
  // the record on to the notice connection.
  ASSERT_EQ(run({JEX_DRIVE_ADD_PATH, drive.block_name()}), 0);
  auto m = notices->receive_json_sync();
  EXPECT_EQ(JEXDaemon::message_type(*m), JEXDaemon::DeviceInfo::ADD_DRIVE);
  EXPECT_EQ(JEXDaemon::drive_record_from(*m), (JEXDaemon::DriveRecord{drive.block_device(), drive.sg_node(), false}));
  // The flag travels as text, not as a JSON boolean.
  EXPECT_EQ(m->get<std::wstring>(L"isMediaInsert"), L"false");

  // The request itself gets no direct reply. It starts a scan, and the scan's own report leads to
  // the message read next.
  PTREE_TYPE ask;
  ask.put(L"type", L"getDriveList");
  notices->send_json_sync(ask);
  m = notices->receive_json_sync();
  EXPECT_EQ(JEXDaemon::message_type(*m), JEXDaemon::DeviceInfo::GET_DRIVE_LIST_RESULT);
  EXPECT_EQ(JEXDaemon::get_drive_list(*m, L"result"),
            (std::vector<JEXDaemon::DriveRecord>{{drive.block_device(), drive.sg_node(), false}}));

  // The second notice client heard nothing of all this.
  ::shutdown(second->socket().native_handle(), SHUT_WR);
  // A notice sent to this client would be returned here ahead of the end of the stream, so the
  // throw shows that none was.
  EXPECT_THROW(second->receive_json_sync(), std::exception);
}

TEST_F(Daemon, ASecondDaemonOrAHelpRequestLeavesTheRunningOneItsSockets) {
  // The inode identifies the socket file. A second daemon that deleted and bound the socket again
  // would leave a file of the same name with, as a rule, another inode.
  struct stat before {};
  ASSERT_EQ(::stat(JEXUtility::make_local_socket_name(JEXDaemon::kCommandPort).c_str(), &before), 0);
  const fs::path out = root.path() / "out.txt";
  // The call without arguments also reports 1, because the lock is taken before the daemon forks.
  // Help and usage errors are answered before the lock is tried.
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* prints;
  } cases[] = {
      {{"-debug"}, 1, "another jexutilityd is running"},
      {{}, 1, "another jexutilityd is running"},
      {{"--help"}, 0, "usage: jexutilityd"},
      {{"-h"}, 0, "usage: jexutilityd"},
      {{"--bogus"}, 1, "usage: jexutilityd"},
      {{"-debug", "x"}, 1, "usage: jexutilityd"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {JEXUTILITYD_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // The output file is truncated for each run, so the text is that of this case alone.
    const auto [status, text] = run_output(argv, out);
    const std::string name = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(status, c.status) << name;
    EXPECT_NE(text.find(c.prints), std::string::npos) << name << ": " << text;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a forked daemon would be at work by now
  for (int port : {31400, 31401, 31402}) {
    struct stat now {};
    ASSERT_EQ(::stat(JEXUtility::make_local_socket_name(port).c_str(), &now), 0) << port;
    if (port == JEXDaemon::kCommandPort) EXPECT_EQ(now.st_ino, before.st_ino);
  }
  auto c = connect(JEXDaemon::kCommandPort);
  exec(*c, "/usr/sbin/jexutility-tools -jexdaemon getinfo '/dev/sg0'");
  EXPECT_EQ(outputs(*c).second, "command_eof");

  struct stat lock {};
  ASSERT_EQ(::lstat((root.path() / "run/jexudf/jexutilityd.lock").c_str(), &lock), 0);
  EXPECT_EQ(lock.st_mode & 07777, 0600u);
  // Once the first daemon has ended, the next one starts.
  EXPECT_EQ(stop(), 0);
  // Stored in the fixture's member so that TearDown ends this one too.
  daemon = spawn({JEXUTILITYD_PATH, "-debug"});
  EXPECT_TRUE(eventually([&] { return jexdaemon_test::accepting(JEXDaemon::kDriveNoticePort); }));
}

TEST_F(Daemon, ABurstOfDriveListRequestsRunsOneScanAtATime) {
  // A scan program that notes its start and end, and overlaps any other.
  const fs::path scan = root.path() / "usr/bin/jex-drive.all", notes = root.path() / "scans.txt";
  // The path is a symbolic link to the real scan program, and writing through it would overwrite
  // that program.
  fs::remove(scan);
  std::ofstream(scan) << "#!/bin/sh\necho start >> '" << notes.string() << "'\nsleep 0.3\necho end >> '"
                      << notes.string() << "'\n";
  fs::permissions(scan, fs::perms::owner_all);
  auto notices = connect(JEXDaemon::kDriveNoticePort);
  // Sending goes much faster than the 0.3 seconds one scan takes, so most requests meet a running
  // scan and must collapse into few further ones.
  for (int i = 0; i < 300; ++i) {
    PTREE_TYPE ask;
    ask.put(L"type", L"getDriveList");
    notices->send_json_sync(ask);
  }
  const auto read_notes = [&] {
    std::vector<std::string> lines;
    std::ifstream in(notes);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  };
  // Four notes are two complete scans: the first and the one owed to the requests that came during
  // it.
  ASSERT_TRUE(eventually([&] { return read_notes().size() >= 4; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(800));  // any further scan would have begun
  const auto lines = read_notes();
  int running = 0, most = 0, runs = 0;
  for (const auto& l : lines) {
    // Tracks how many scans are open: start, end, start, end gives 1, 0, 1, 0 and a peak of 1,
    // while two overlapping scans would reach 2. The final 0 shows that each start had its end.
    running += l == "start" ? 1 : -1;
    runs += l == "start";
    most = std::max(most, running);
  }
  EXPECT_EQ(most, 1);
  EXPECT_LE(runs, 3);  // the first, and about one for all that came while it ran
  EXPECT_EQ(running, 0);
}

TEST_F(Daemon, StopsOnSigtermAndRemovesOnlyItsOwnSockets) {
  // Checked before the stop as well, because the daemon also removes socket files when it starts.
  EXPECT_TRUE(fs::exists(root.path() / "tmp/jex_socket_31403"));
  EXPECT_EQ(stop(), 0);
  for (int port : {31400, 31401, 31402}) EXPECT_FALSE(fs::exists(JEXUtility::make_local_socket_name(port))) << port;
  EXPECT_TRUE(fs::exists(root.path() / "tmp/jex_socket_31403"));
}

}  // namespace
