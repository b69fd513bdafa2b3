// The file-access server the operations program writes through: it serves
// root only, from a socket file of its own, and writes as this program.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include "jex/testing/forked_child.h"

#include <boost/asio/io_context.hpp>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "FileAccessServer.h"
#include "FileOperationClient.h"
#include "Operators.h"
#include "QtTestSupport.h"
#include "SocketFrame.h"
#include "jex/platform/paths.h"

namespace {

namespace fs = std::filesystem;
using jexutility_testing::waitUntil;

// In a child of another user: true when the server refuses the connection.
bool refusedForUser(uid_t uid, const std::string& socketPath) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(20);
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(0);
    char c;
    ::_exit(::read(fd, &c, 1) == 0 ? 0 : 1);  // closed by the server
  }
  return jex::testing::reapChild(pid) == 0;
}

TEST(FileAccessServer, ServesRootOnlyFromItsOwnSocketAndWritesTheFiles) {
  if (geteuid() != 0) GTEST_SKIP() << "the peer checks are seen from root; run as root";
  const std::string folder = jex::platform::host_path("/tmp/jexudf-" + std::to_string(::geteuid()));
  fs::create_directories(folder);
  ::chmod(folder.c_str(), 0700);
  const std::string socketPath = JEXUtility::make_user_socket_name(kFileAccessPort, ::geteuid());
  ASSERT_EQ(socketPath, folder + "/jex_socket_31403");
  // A file left by an earlier run is replaced.
  std::ofstream(socketPath) << "stale";
  auto& server = FileAccessServer::instance();
  server.terminate();  // before initialize: nothing happens
  ASSERT_TRUE(server.initialize());
  ASSERT_TRUE(waitUntil([&] { return server.listening(); }, 60));
  struct stat st {};
  ASSERT_EQ(::lstat(socketPath.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::lstat(fs::path(socketPath).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(server.port(), kFileAccessPort);

  // Another user is refused even where the socket file would let them in.
  // Only the folders of this test's own root are opened up: the walk must
  // never reach the host's /tmp (it would lose its sticky, world-writable mode).
  ::chmod(socketPath.c_str(), 0777);
  const fs::path root = fs::path(jex::platform::jex_root()).lexically_normal();
  ASSERT_FALSE(root.empty() || root == "/") << "needs a private JEX_ROOT";
  for (fs::path p = fs::path(socketPath).parent_path(); p.string().size() >= root.string().size();
       p = p.parent_path()) {
    ::chmod(p.c_str(), 0755);
    if (p == root) break;
  }
  const std::string victim = jex::platform::host_path("/tmp/by-nobody");
  EXPECT_TRUE(refusedForUser(65534, socketPath));
  ::chmod(socketPath.c_str(), 0600);
  // A socket folder open to others is not trusted: closed again.
  ::chmod(fs::path(socketPath).parent_path().c_str(), 0700);

  // Root (the operations program) writes a file in this program's account.
  {
    boost::asio::io_context io;
    JEXUtility::FileOperationClient client(io);
    ASSERT_TRUE(client.connectServer(kFileAccessPort));
    const std::string dir = jex::platform::host_path("/tmp/recovered");
    fs::remove_all(dir);
    EXPECT_EQ(client.createDirectory(dir), 0);
    int h = -1;
    ASSERT_EQ(client.open(dir + "/a,b.txt", 0, h), 0);
    const std::string data = "recovered data";
    EXPECT_TRUE(client.write(h, static_cast<uint32_t>(data.size()), reinterpret_cast<const uint8_t*>(data.data())));
    client.close(h);
    std::ifstream in(dir + "/a,b.txt");
    std::string back((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(back, data);
    ASSERT_EQ(::stat((dir + "/a,b.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
  }
  EXPECT_FALSE(fs::exists(victim));

  server.terminate();
  EXPECT_FALSE(server.listening());
  EXPECT_FALSE(fs::exists(socketPath));
  server.terminate();  // a second time: nothing happens
}

// Another user took the name of this user's socket folder first: the server
// listens in a fresh folder of this user's instead, where the operations
// program finds it; the taken folder is left alone.
TEST(FileAccessServer, ListensInAFreshFolderWhenAnotherUserTookItsName) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand the folder to another user";
  const std::string taken = jex::platform::host_path("/tmp/jexudf-" + std::to_string(::geteuid()));
  fs::create_directories(taken);
  ASSERT_EQ(::chown(taken.c_str(), 65534, 65534), 0);
  auto& server = FileAccessServer::instance();
  ASSERT_TRUE(server.initialize());
  ASSERT_TRUE(waitUntil([&] { return server.listening(); }, 60));
  EXPECT_EQ(server.port(), kFileAccessPort);
  const std::string socketPath = JEXUtility::make_user_socket_name(kFileAccessPort, ::geteuid());
  EXPECT_EQ(socketPath.rfind(taken + ".", 0), 0u) << socketPath;
  struct stat st {};
  ASSERT_EQ(::lstat(socketPath.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_TRUE(fs::is_empty(taken));
  {
    boost::asio::io_context io;
    JEXUtility::FileOperationClient client(io);
    EXPECT_TRUE(client.connectServer(kFileAccessPort));
  }
  server.terminate();
  EXPECT_FALSE(fs::exists(socketPath));
}

}  // namespace
