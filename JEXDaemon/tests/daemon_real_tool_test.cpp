// The real daemon relays the real operations program on a virtual drive: the
// client sees the lines the program prints when run by hand.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "SocketClient.h"
#include "SocketFrame.h"
#include "TextConvert.h"
#include "jex/sim/virtual_drive.h"
#include "jex/testing/link_planter.h"
#include "jex/testing/temp_root.h"
#include "daemon_sockets.h"
#include "jexdaemon/DaemonMessages.h"
#include "program_run.h"

namespace {

namespace fs = std::filesystem;
using JEXUtility::PTREE_TYPE;

// The reading rule of the line protocol: "%%" is '%', '%' and c is c - 0x30.
std::string decode(const std::string& line) {
  std::string out;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '%') {
      out += line[i];
    } else if (i + 1 < line.size()) {
      // The increment takes the character after '%' with it, so "%%" gives one '%' and does not
      // start a second escape. A '%' that ends the line has no partner and is dropped.
      const char c = line[++i];
      // For example "%:" becomes a newline: ':' is 0x3A, and 0x3A - 0x30 is 0x0A.
      out += c == '%' ? '%' : static_cast<char>(c - 0x30);
    }
  }
  return out;
}

class DaemonWithTheRealTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp here, so no daemon is started and the test body does not run;
    // TearDown still does.
    if (geteuid() != 0) GTEST_SKIP() << "the daemon serves root and its administrators; run as root";
    fs::create_directories(root.path() / "usr/sbin");
    fs::create_directories(root.path() / "usr/bin");
    fs::create_directories(root.path() / "tmp");
    // The command lines in these tests name /usr/sbin/jexutility-tools; the link puts the built
    // program at that path under the temporary root.
    fs::create_symlink(JEX_TOOL_PATH, root.path() / "usr/sbin/jexutility-tools");
    fs::create_symlink(JEX_DRIVE_ALL_PATH, root.path() / "usr/bin/jex-drive.all");
    jex::sim::VirtualDrive::Options o;
    o.spec.product = "QRS-K850U";
    drive = std::make_unique<jex::sim::VirtualDrive>(o);
    std::vector<char*> argv = {const_cast<char*>(JEXUTILITYD_PATH), const_cast<char*>("-debug"), nullptr};
    // posix_spawn returns an error number instead of setting errno, so 0 is its one success value.
    // The argument list has to end in a null pointer, and environ hands the test's own environment
    // to the daemon.
    ASSERT_EQ(posix_spawn(&daemon, JEXUTILITYD_PATH, nullptr, nullptr, argv.data(), environ), 0);
    // One deadline covers the three ports together: a slow first port leaves less time for the
    // others.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int port : {JEXDaemon::kCommandPort, JEXDaemon::kDriveReportPort, JEXDaemon::kDriveNoticePort}) {
      while (!jexdaemon_test::accepting(port) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      // The loop also ends when time runs out, so the port is tried once more here and named if it
      // still refuses.
      ASSERT_TRUE(jexdaemon_test::accepting(port)) << port;
    }
  }
  void TearDown() override {
    // The pid is still -1 when SetUp skipped, and kill(-1, SIGKILL) run as root would hit nearly
    // every process on the machine.
    if (daemon > 0) {
      ::kill(daemon, SIGKILL);
      ::waitpid(daemon, nullptr, 0);
    }
  }
  // The decoded lines relayed for one command line, up to its exit.
  std::vector<std::string> relay(const std::string& line) {
    auto c = client.connect_server(JEXDaemon::kCommandPort);
    PTREE_TYPE m;
    m.put(L"type", L"commandExec");
    // The command line travels as the hex form of its wide text; the output texts below are turned
    // back the same way.
    m.put(L"commandLine", JEXUtility::w2hex(JEXUtility::c2w(line)));
    c->send_json_sync(m);
    std::vector<std::string> lines;
    for (;;) {
      auto msg = c->receive_json_sync();
      const auto type = msg->get<std::wstring>(L"type");
      if (type == L"stdOutput")
        lines.push_back(JEXUtility::w2c(JEXUtility::hex2w(msg->get<std::wstring>(L"output"))));
      // Messages of other types are passed over, and only "commandExit" ends the loop. Its status
      // is not looked at, so a caller learns the lines but not how the command ended.
      if (type == L"commandExit") return lines;
    }
  }

  jex::testing::TempRoot root;
  std::unique_ptr<jex::sim::VirtualDrive> drive;
  pid_t daemon = -1;
  boost::asio::io_context io;
  // Declared after io because it is built on it: members are destroyed in reverse order, so the
  // client goes first.
  JEXUtility::SocketClient client{io};
};

TEST_F(DaemonWithTheRealTool, RelaysTheRealOperationsProgramsDriveInformation) {
  const auto byHand = jexshell_testing::runProgram({JEX_TOOL_PATH, "-jexdaemon", "getinfo", drive->block_device()});
  ASSERT_EQ(byHand.status, 0) << byHand.out;
  std::vector<std::string> expected;
  // The program run by hand prints the escaped form, while relay() returns lines already decoded,
  // so this side is decoded before the two are compared.
  for (const auto& l : byHand.lines()) expected.push_back(decode(l));
  // The fixed count keeps two empty or equally cut-off outputs from passing as equal.
  ASSERT_EQ(expected.size(), 62u);
  EXPECT_EQ(expected[0], "modelName:\"QRS-K850U\"");

  const auto relayed = relay("/usr/sbin/jexutility-tools -jexdaemon getinfo '" + drive->block_device() + "'");
  EXPECT_EQ(relayed, expected);
}

// An administrator asks for a log export into a folder of its own and plants
// a link at the archive's name the moment zip's temporary file appears there:
// the root tool must not write through it, and the archive is the caller's.
TEST_F(DaemonWithTheRealTool, ALogExportForAnAdministratorIsWrittenAsThatAdministrator) {
  fs::create_directories(root.path() / "etc/qorv/jexudf");
  // SetUp has already started the daemon, so this group setting is written while it runs. The
  // client in exit_as_nobody has group 65534 alone and counts as an administrator only if nogroup
  // has that id.
  std::ofstream(root.path() / "etc/qorv/jexudf/jexudf-utility.conf") << "DaemonAdminGroup=nogroup\n";
  fs::create_directories(root.path() / "var/log/qorv/jexudf");
  std::ofstream(root.path() / "var/log/qorv/jexudf/JEXUTILITY_20241201_1.log") << "a line\n";
  // Mode 0755 lets uid 65534 pass through the temporary root to reach its own folder.
  fs::permissions(root.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  const fs::path own = root.path() / "own", secret = root.path() / "secret";
  fs::create_directories(own);
  ASSERT_EQ(::chown(own.c_str(), 65534, 65534), 0);
  fs::create_directories(secret);
  // With owner-only access, uid 65534 cannot create anything in here, so a file at the planted
  // path could only come from a write made with root's rights.
  fs::permissions(secret, fs::perms::owner_all);
  const fs::path archive = own / "x.zip", planted = secret / "planted";
  jex::testing::LinkPlanter attacker(own.string(), "zi", archive.string(), planted.string());
  // The planter has to be ready before the request goes out, or the temporary file could come and
  // go unnoticed.
  ASSERT_TRUE(attacker.ready());
  const std::string status =
      jexdaemon_test::exit_as_nobody("/usr/sbin/jexutility-tools -jexdaemon logExport '" + archive.string() + "' '0' '0' '/x.zip'");
  const bool linked = attacker.planted();
  EXPECT_FALSE(fs::exists(planted)) << "the root tool wrote through the planted link";
  EXPECT_FALSE(linked);
  // exit_as_nobody returns "!" when its child fails, so this text also proves that the client
  // connected and got its answer.
  EXPECT_EQ(status, "command_eof");
  struct stat st {};
  // lstat does not follow a link, so a link left at the archive's name would fail the regular file
  // check.
  ASSERT_EQ(::lstat(archive.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  // The mask keeps the set-id and sticky bits too, so the mode must be exactly 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// relay() returns only after "commandExit", so an empty list means the daemon answered and ended
// the request without relaying a line.
TEST_F(DaemonWithTheRealTool, TheDeveloperConsoleIsNotStartedForAClient) {
  EXPECT_EQ(relay("/usr/sbin/jexutility-tools -jexdaemon testMode"), std::vector<std::string>{});
}

}  // namespace
