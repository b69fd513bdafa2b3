#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include "jex/testing/forked_child.h"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

#include "FileOperationClient.h"
#include "FileOperationServer.h"
#include "common_test_root.h"
#include "posix_files.h"

using namespace JEXUtility;
using W = WqdUtilityLib::WQDUtility;

namespace {

constexpr int kPort = 31403;

// The server side's file access: plain POSIX calls, but handle 99 always
// fails to read and handle 98 claims to have read more than asked.
class OddReadFiles : public jexcommon_testing::PosixFiles {
 public:
  bool read(W::HandleType h, uint32_t size, uint32_t& got, uint8_t* buf) override {
    if (h == 99) return false;
    if (h == 98) {
      got = size + 1;
      return true;
    }
    return jexcommon_testing::PosixFiles::read(h, size, got, buf);
  }
};

// The file server in a process of its own, as the graphical program runs it.
class RemoteFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = root_.path() + "/files/";
    ::mkdir(dir_.c_str(), 0700);
    start_server();
    ASSERT_TRUE(connect(client_));
  }
  void TearDown() override { stop_server(); }

  void start_server() {
    server_pid_ = ::fork();
    ASSERT_GE(server_pid_, 0);
    if (server_pid_ == 0) {
      boost::asio::io_context io;
      OddReadFiles files;
      FileOperationServer server(io);
      jexcommon_testing::serve_files(server, files, kPort);
      io.run();
      ::_exit(0);
    }
  }
  void stop_server() {
    if (server_pid_ <= 0) return;
    ::kill(server_pid_, SIGTERM);
    (void)jex::testing::reapChild(server_pid_, std::chrono::seconds(10));
    server_pid_ = -1;
  }
  bool connect(FileOperationClient& c) {
    for (int i = 0; i < 500; ++i) {
      struct stat st {};
      if (::stat(make_user_socket_name(kPort, ::geteuid()).c_str(), &st) == 0 && c.connectServer(kPort)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  TestRoot root_;
  std::string dir_;
  pid_t server_pid_ = -1;
  boost::asio::io_context io_;
  FileOperationClient client_{io_};
};

TEST_F(RemoteFiles, FileLifeCycleEndToEnd) {
  std::string sub = dir_ + "\xe6\x97\xa5\xe6\x9c\xac";  // a non-Latin name travels as hex
  EXPECT_EQ(client_.createDirectory(sub), 0);
  EXPECT_EQ(client_.createDirectory(sub), 2);
  std::string file = sub + "/\xe3\x83\x95.bin";
  int h = -1;
  ASSERT_EQ(client_.open(file, 0, h), 0);
  EXPECT_GE(h, 0);
  int again = -1;
  EXPECT_EQ(client_.open(file, 0, again), 2);
  EXPECT_EQ(client_.open(dir_ + "missing", 2, again), 3);

  std::string data(100000, 'q');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  EXPECT_TRUE(client_.write(h, static_cast<uint32_t>(data.size()), reinterpret_cast<const uint8_t*>(data.data())));
  EXPECT_TRUE(client_.write(h, 0, nullptr));
  uint64_t size = 0;
  EXPECT_TRUE(client_.getFileSize(h, size));
  EXPECT_EQ(size, data.size());
  EXPECT_TRUE(client_.setEOF(h, 60000));
  EXPECT_TRUE(client_.seek(h, 1000));
  std::vector<uint8_t> buf(70000);
  uint32_t got = 0;
  EXPECT_TRUE(client_.read(h, 70000, got, buf.data()));
  ASSERT_EQ(got, 59000u);
  EXPECT_EQ(std::memcmp(buf.data(), data.data() + 1000, got), 0);
  got = 7;
  EXPECT_TRUE(client_.read(h, 100, got, buf.data()));  // end of file: the reply alone
  EXPECT_EQ(got, 0u);

  W::FileTime t{1000, 5, 2000, 6};
  EXPECT_TRUE(client_.setFileTime(file, t));
  W::FileTime back{};
  EXPECT_TRUE(client_.getFileTime(h, back));
  EXPECT_EQ(back.modtime_sec, 2000);
  EXPECT_EQ(back.modtime_nsec, 6);
  EXPECT_TRUE(client_.setFileAttribute(file, 0x01));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0400u);
  client_.close(h);
  EXPECT_FALSE(client_.seek(h, 0));
  EXPECT_TRUE(client_.deleteFile(file));
  EXPECT_FALSE(client_.deleteFile(file));
  EXPECT_TRUE(client_.deleteDirectory(sub));
  EXPECT_FALSE(client_.deleteDirectory(sub));
}

TEST_F(RemoteFiles, FailedReadSendsNoBytesAndOversizedClaimsAreRefused) {
  uint32_t got = 5;
  std::vector<uint8_t> buf(16);
  EXPECT_FALSE(client_.read(99, 16, got, buf.data()));
  EXPECT_EQ(got, 5u);
  EXPECT_FALSE(client_.read(98, 16, got, buf.data()));
  // The exchange stays in step after both.
  EXPECT_EQ(client_.createDirectory(dir_ + "d"), 0);
  // More than one frame may carry is refused before anything is allocated.
  EXPECT_FALSE(client_.read(3, 0xFFFFFFFFu, got, buf.data()));
  EXPECT_EQ(client_.createDirectory(dir_ + "d"), 2);
}

TEST_F(RemoteFiles, RawRequestsAreAnsweredAsTheProtocolSays) {
  auto& conn = *client_.connection_;
  PTREE_TYPE req;
  req.put(L"op_type", L"getFileAttribute");
  conn.send_json_sync(req);
  auto reply = conn.receive_json_sync();
  EXPECT_EQ(json2string(reply), "{\n    \"op_type\": \"getFileAttributeResult\",\n    \"operationResult\": \"false\"\n}\n");

  // A write whose bytes fall short of its size.
  PTREE_TYPE w;
  w.put(L"op_type", L"write");
  w.put(L"handle", L"1");
  w.put(L"size", L"10");
  conn.send_json_sync(w);
  BinaryBuffer few(4);
  few.copy_data(0, "abcd", 4);
  conn.send_binary_sync(few);
  EXPECT_EQ(conn.receive_json_sync()->get<std::wstring>(L"operationResult"), L"false");

  // No op_type, or an unknown one: no answer; the next request is answered.
  PTREE_TYPE none;
  none.put(L"x", L"1");
  conn.send_json_sync(none);
  PTREE_TYPE unknown;
  unknown.put(L"op_type", L"format");
  conn.send_json_sync(unknown);
  PTREE_TYPE missing;
  missing.put(L"op_type", L"seek");
  conn.send_json_sync(missing);
  auto r = conn.receive_json_sync();
  EXPECT_EQ(r->get<std::wstring>(L"op_type"), L"seekResult");
  EXPECT_EQ(r->get<std::wstring>(L"operationResult"), L"false");
}

TEST_F(RemoteFiles, SecondClientDoesNotTakeOverTheSession) {
  boost::asio::io_context io2;
  FileOperationClient second(io2);
  ASSERT_TRUE(second.connectServer(kPort));
  EXPECT_EQ(second.createDirectory(dir_ + "intruder"), 1);
  struct stat st {};
  EXPECT_NE(::stat((dir_ + "intruder").c_str(), &st), 0);
  EXPECT_EQ(client_.createDirectory(dir_ + "owner"), 0);
}

TEST_F(RemoteFiles, SessionEndsWithItsClientAndANewOneIsServed) {
  EXPECT_EQ(client_.createDirectory(dir_ + "one"), 0);
  // Reconnecting lets go of the first connection before the second is made.
  ASSERT_TRUE(client_.connectServer(kPort));
  EXPECT_EQ(client_.createDirectory(dir_ + "two"), 0);
}

TEST_F(RemoteFiles, ServerGoneMakesCallsFail) {
  stop_server();
  EXPECT_EQ(client_.createDirectory(dir_ + "x"), 1);
  int h = 0;
  EXPECT_EQ(client_.open(dir_ + "f", 0, h), 1);
  uint32_t got = 0;
  uint8_t b[4];
  EXPECT_FALSE(client_.read(1, 4, got, b));
  EXPECT_FALSE(client_.write(1, 4, b));
}

}  // namespace

// Where another user could put a listening socket for the client to find: the
// shared /tmp, and a folder under the name of the client's user's own socket
// folder, made before that user made it.
std::vector<std::string> planted_places() {
  return {make_local_socket_name(kPort), make_user_socket_name(kPort, ::geteuid())};
}

// Another user listens where the client looks for the file server: the
// client refuses that server and nothing it would send reaches it.
TEST(RemoteFilesPlanted, ServerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TestRoot root;
  ::chmod(root.path().c_str(), 0755);
  ::chmod((root.path() + "/tmp").c_str(), 01777);
  int ready[2], heard[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(heard), 0);
  const std::vector<std::string> places = planted_places();
  // Made before the fork: the child only makes system calls.
  std::vector<std::string> folders;
  for (const auto& place : places) folders.push_back(place.substr(0, place.rfind('/')));
  std::vector<int> fds(places.size(), -1);
  pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    ::alarm(20);
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    for (size_t i = 0; i < places.size(); ++i) {
      const std::string& place = places[i];
      ::mkdir(folders[i].c_str(), 0777);
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, place.c_str(), sizeof addr.sun_path - 1);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) ::_exit(3);
      ::chmod(place.c_str(), 0777);
      fds[i] = fd;
    }
    (void)!::write(ready[1], "L", 1);
    // Whatever reaches any of the sockets is reported to the test.
    for (;;) {
      for (int fd : fds) {
        int c = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK);
        if (c < 0) continue;
        ::usleep(200000);
        char buf[256];
        ssize_t n = ::recv(c, buf, sizeof buf, MSG_DONTWAIT);
        (void)!::write(heard[1], n > 0 ? "D" : "C", 1);
        ::close(c);
      }
      ::usleep(10000);
    }
  }
  char c = 0;
  const ssize_t got_ready = jex::testing::readWithin(ready[0], &c, 1);
  if (got_ready != 1) jex::testing::killChild(other);
  ASSERT_EQ(got_ready, 1);
  ASSERT_EQ(c, 'L');
  {
    boost::asio::io_context io;
    FileOperationClient client(io);
    EXPECT_FALSE(client.connectServer(kPort));
    EXPECT_EQ(client.createDirectory(root.path() + "/tmp/sent"), 1);
  }
  ::usleep(500000);
  jex::testing::killChild(other);
  ::close(heard[1]);
  std::string got;
  while (::read(heard[0], &c, 1) == 1) got += c;
  EXPECT_EQ(got.find('D'), std::string::npos) << "a request reached the other user's server";
}

// The server listens only in a socket folder of its own user's, closed to
// everyone else; a folder of its own name that is not closed is not used.
TEST(RemoteFilesPlanted, ServerListensOnlyInItsOwnClosedFolder) {
  TestRoot root;
  const std::string plain = root.path() + "/tmp/jexudf-" + std::to_string(::geteuid());
  ASSERT_EQ(::mkdir(plain.c_str(), 0755), 0);
  boost::asio::io_context io;
  FileOperationServer server(io);
  server.start_accept(kPort);
  const std::string socket = make_user_socket_name(kPort, ::geteuid());
  EXPECT_EQ(socket.rfind(plain + ".", 0), 0u) << socket;
  struct stat st {};
  ASSERT_EQ(::lstat(user_socket_folder(::geteuid()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0077, 0u);
  SocketServer::delete_private_socketfile(kPort);
}

// Another user (uid 65534) takes the name of a user's socket folder first:
// that user's server (uid 65533) still listens, in a fresh folder of its own
// that the peer allowed to connect (root) finds; the taken folder is not used.
TEST(RemoteFilesPlanted, ATakenFolderNameLeavesTheServerAFreshFolderItsPeerFinds) {
  if (::geteuid() != 0) GTEST_SKIP() << "the users are other uids; run as root";
  TestRoot root;
  ::chmod(root.path().c_str(), 0755);
  ::chmod((root.path() + "/tmp").c_str(), 01777);
  const uid_t user = 65533;
  const std::string plain = root.path() + "/tmp/jexudf-" + std::to_string(user);
  const pid_t attacker = ::fork();
  if (attacker == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    ::_exit(::mkdir(plain.c_str(), 0777) == 0 && ::chmod(plain.c_str(), 0777) == 0 ? 0 : 2);
  }
  ASSERT_EQ(jex::testing::reapChild(attacker), 0);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t server = ::fork();
  if (server == 0) {
    ::close(ready[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0) ::_exit(1);
    try {
      boost::asio::io_context io;
      FileOperationServer files(io);
      files.start_accept(kPort);
      (void)!::write(ready[1], "r", 1);
      io.run();
    } catch (...) {
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  const bool listening = jex::testing::readWithin(ready[0], &c, 1) == 1;
  ::close(ready[0]);
  const std::string socket = make_user_socket_name(kPort, user);
  const std::string folder = user_socket_folder(user);
  bool connected = false;
  if (listening && !socket.empty()) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, socket.c_str(), sizeof a.sun_path - 1);
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
  }
  jex::testing::killChild(server);
  ASSERT_TRUE(listening) << "the server gave up";
  EXPECT_TRUE(connected) << socket;
  EXPECT_EQ(socket.rfind(plain + ".", 0), 0u) << socket;
  struct stat st {};
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(std::filesystem::is_empty(plain));
}

TEST(RemoteFilesUnconnected, CallsWithoutAConnectionFail) {
  TestRoot root;
  boost::asio::io_context io;
  FileOperationClient c(io);
  EXPECT_FALSE(c.connectServer(kPort));
  int h = 0;
  uint8_t b[4] = {};
  uint32_t got = 0;
  EXPECT_EQ(c.open("/x", 0, h), 1);
  EXPECT_FALSE(c.write(1, 4, b));
  EXPECT_FALSE(c.read(1, 4, got, b));
  EXPECT_FALSE(c.seek(1, 0));
  EXPECT_EQ(c.createDirectory("/x"), 1);
}
