/*
 * Checks the message framing and the local sockets that carry it, with both ends living in one
 * process. The frame tests join two TcpConnection objects and compare what one sends, framed or as
 * hand-made bytes, with what the other receives. The LocalSockets tests go through SocketServer
 * and SocketClient. Asynchronous work completes only while a test runs the io_context, so the test
 * sets the order.
 */
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "SocketClient.h"
#include "SocketServer.h"
#include "TcpConnection.h"
#include "TextConvert.h"
#include "common_test_root.h"

using namespace JEXUtility;

namespace {

// Relies on a 4-byte wchar_t: the header characters travel as raw 32-bit values.
std::string utf32(const std::wstring& w) { return std::string(reinterpret_cast<const char*>(w.data()), w.size() * 4); }

// Loops because a stream may deliver in pieces; end of stream or an error gives a shorter string.
std::string read_exactly(int fd, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

// One string per callback, so kind, payload and order are compared together.
struct Recorder : TcpConnectionHandler {
  std::vector<std::string> events;
  void on_json_receive(std::shared_ptr<PTREE_TYPE> j) override { events.push_back("J" + json2string(j)); }
  void on_binary_receive(std::shared_ptr<BinaryBuffer> d) override {
    events.push_back("B" + std::string(reinterpret_cast<char*>(d->data_.get()), d->length_));
  }
  void on_socket_eof() override { events.push_back("eof"); }
  void on_receive_error(const boost::system::error_code&) override { events.push_back("error"); }
};

// Two connected connections: frames written on one are read raw or framed on the other.
struct FramePair : ::testing::Test {
  void SetUp() override {
    a = std::make_shared<TcpConnection>(io);
    b = std::make_shared<TcpConnection>(io);
    boost::asio::local::connect_pair(a->socket(), b->socket());
  }
  void send_raw(const std::string& bytes) {
    ASSERT_EQ(::send(a->socket().native_handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // Runs b's receive loop until it ends; what it delivered.
  std::vector<std::string> receive_all() {
    // The connection holds a plain pointer to this local, so the loop must end before the return;
    // io.run() comes back once no receive is pending.
    Recorder r;
    b->handler_ = &r;
    b->start_async_receive();
    io.run();
    return r.events;
  }
  TestRoot root;
  // Declared before the connections so that it is destroyed after their sockets.
  boost::asio::io_context io;
  std::shared_ptr<TcpConnection> a, b;
};

}  // namespace

// The length counts the bytes after its own line: 7 characters * 4 = 28. That line adds 9 * 4 =
// 36, so 64 in all.
TEST_F(FramePair, JsonFrameOfEmptyTreeIsSixtyFourBytes) {
  a->send_json_sync(PTREE_TYPE());
  EXPECT_EQ(read_exactly(b->socket().native_handle(), 64), utf32(L"      28\nJ\n{\n}\n\n"));
}

// 1008 is 8 bytes of type line plus 1000 of payload, which goes out unwidened; with the 36-byte
// length line that makes 1044.
TEST_F(FramePair, BinaryFrameCarriesItsBytesAfterLengthAndType) {
  BinaryBuffer data(1000);
  std::string payload(1000, 'z');
  payload[0] = '\0';
  data.copy_data(0, payload.data(), 1000);
  a->send_binary_sync(data);
  std::string wire = read_exactly(b->socket().native_handle(), 1044);
  ASSERT_EQ(wire.size(), 1044u);
  EXPECT_EQ(wire.substr(0, 44), utf32(L"    1008\nB\n"));
  EXPECT_EQ(wire.substr(44), payload);
}

TEST_F(FramePair, FramesComeBackWhole) {
  PTREE_TYPE t;
  t.put(L"name", L"\u65e5\u672c \"q\"");
  t.put(L"n", L"12");
  a->send_json_sync(t);
  BinaryBuffer data(3);
  data.copy_data(0, "xyz", 3);
  a->send_binary_sync(data);
  auto j = b->receive_json_sync();
  EXPECT_EQ(j->get<std::wstring>(L"name"), L"\u65e5\u672c \"q\"");
  EXPECT_EQ(b->receive_sync(), TYPE_BINARY);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b->received_binary_->data_.get()), 3), "xyz");
}

// 8 covers the type line alone, with no payload; 99999999 fits the eight columns but exceeds the
// receiver's limit.
TEST_F(FramePair, ShortOrOversizedLengthsAreRefused) {
  struct Case {
    std::wstring length;
    const char* what;
  } cases[] = {
      {L"       8\n", "message_body_length is less equal type_string_length_with_terminator(3)."},
      {L"        \n", "message_body_length is less equal type_string_length_with_terminator(3)."},
      {L"99999999\n", "message_body_length is over the frame limit."},
  };
  for (const auto& c : cases) {
    // A fresh pair per case keeps bytes left by one refusal out of the next.
    auto rx = std::make_shared<TcpConnection>(io);
    auto tx = std::make_shared<TcpConnection>(io);
    boost::asio::local::connect_pair(tx->socket(), rx->socket());
    std::string bytes = utf32(c.length + L"B\n");
    ::send(tx->socket().native_handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    try {
      rx->receive_sync();
      ADD_FAILURE() << c.what;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.what);
    }
  }
}

TEST_F(FramePair, EmptyBinaryFrameIsRejectedAndReadingStops) {
  a->send_binary_sync(BinaryBuffer());
  const std::vector<std::string> events = receive_all();
  EXPECT_EQ(events, std::vector<std::string>{"error"});
}

// 12 is 8 for the type line plus 4 payload bytes. The synchronous call refuses a type that the
// receive loop passes on as binary.
TEST_F(FramePair, UnknownTypeFailsSynchronousReceive) {
  send_raw(utf32(L"      12\nX\n") + "abcd");
  try {
    b->receive_sync();
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "invalid message type.");
  }
}

TEST_F(FramePair, LoopDeliversFramesThenEndOfStream) {
  PTREE_TYPE t;
  t.put(L"k", L"v");
  a->send_json_sync(t);
  send_raw(utf32(L"      12\nX\n") + "abcd");  // any type but J goes out as bytes
  a->cancel_socket();
  const std::vector<std::string> events = receive_all();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], "J{\n    \"k\": \"v\"\n}\n");
  EXPECT_EQ(events[1], "Babcd");
  EXPECT_EQ(events[2], "eof");
}

// 20 promises 12 payload bytes and 3 arrive; an end of stream counts as eof only between frames.
TEST_F(FramePair, PeerClosingInsideABodyIsAnError) {
  send_raw(utf32(L"      20\nB\n") + "abc");
  a->cancel_socket();
  const std::vector<std::string> events = receive_all();
  EXPECT_EQ(events, std::vector<std::string>{"error"});
}

TEST_F(FramePair, StoppedLoopReadsNothing) {
  // Stopping first means the start queues no work, so run() executes 0 handlers.
  b->stop_recv_loop();
  b->start_async_receive();
  EXPECT_EQ(io.run(), 0u);
  EXPECT_NE(root.log_text().find("### receive loop has been canceled."), std::string::npos);
}

namespace {

// Holding the shared pointers keeps accepted connections alive for inspection.
struct Acceptor : AcceptHandler {
  std::vector<std::shared_ptr<TcpConnection>> accepted;
  bool on_accept(int, std::shared_ptr<TcpConnection> c) override {
    accepted.push_back(c);
    return true;
  }
  void on_accept_error(int, const boost::system::error_code&) override {}
};

}  // namespace

TEST(LocalSockets, NamesLiveUnderTheRootAndStaleFilesBlockTheBind) {
  TestRoot root;
  EXPECT_EQ(make_local_socket_name(31403), root.path() + "/tmp/jex_socket_31403");
  EXPECT_EQ(make_local_socket_name(-2), root.path() + "/tmp/jex_socket_-2");
  // A plain file on the name is enough to make the bind fail until it is deleted.
  std::ofstream(make_local_socket_name(31403)) << "planted";
  boost::asio::io_context io;
  Acceptor h;
  {
    SocketServer s(io);
    s.accept_handler_ = &h;
    EXPECT_THROW(s.start_accept(31403), boost::system::system_error);
  }
  SocketServer::delete_socketfile(31403);
  SocketServer s(io);
  s.accept_handler_ = &h;
  ASSERT_NO_THROW(s.start_accept(31403));
  SocketClient c(io);
  // The connect succeeds from the listen queue; the accept handler needs the io_context to run,
  // hence the loop below.
  auto conn = c.connect_server(31403);
  while (h.accepted.empty()) io.run_one();
  EXPECT_EQ(h.accepted[0]->peer().uid, ::geteuid());
  EXPECT_EQ(conn->peer().pid, ::getpid());
  SocketClient other(io);
  EXPECT_THROW(other.connect_server(31499), boost::system::system_error);
}

TEST(LocalSockets, PeersOutsideThePolicyAreClosedUnseen) {
  TestRoot root;
  boost::asio::io_context io;
  Acceptor h;
  SocketServer s(io);
  s.accept_handler_ = &h;
  s.set_peer_policy([](const PeerCredentials&) { return false; });
  s.start_accept(31401);
  SocketClient c(io);
  auto conn = c.connect_server(31401);
  // Sent while the connection still waits in the listen queue, before the refusal closes the other
  // end.
  conn->send_json_sync(PTREE_TYPE());
  io.run_one();  // the refused accept
  EXPECT_TRUE(h.accepted.empty());
  EXPECT_THROW(conn->receive_sync(), boost::system::system_error);  // closed by the server
  EXPECT_NE(root.log_text().find("connection refused: port=31401"), std::string::npos);
}

// To be removed, a name must start with jex_socket, with or without a port, and must not be a
// directory.
TEST(LocalSockets, RemoveJexSocketTakesOnlyFilesOfTheName) {
  TestRoot root;
  std::string tmp = root.path() + "/tmp/";
  ::mkdir((tmp + "jex_socket_dir").c_str(), 0755);
  std::ofstream(tmp + "xjex_socket") << "x";
  std::ofstream(tmp + "jex_socket") << "x";
  std::ofstream(tmp + "jex_socket_31400") << "x";
  remove_jex_socket();
  struct stat st {};
  EXPECT_EQ(::stat((tmp + "jex_socket_dir").c_str(), &st), 0);
  EXPECT_EQ(::stat((tmp + "xjex_socket").c_str(), &st), 0);
  EXPECT_NE(::stat((tmp + "jex_socket").c_str(), &st), 0);
  EXPECT_NE(::stat((tmp + "jex_socket_31400").c_str(), &st), 0);
}

// Destroying the server cancels its pending accept, but the completion still runs later and must
// not reach the handler or the dead server.
TEST(LocalSockets, ServerGoneBeforeItsAcceptCompletesIsNotCalled) {
  TestRoot root;
  boost::asio::io_context io;
  Acceptor h;
  {
    SocketServer s(io);
    s.accept_handler_ = &h;
    s.start_accept(31402);
  }
  io.run();  // the cancelled accept completes without a server
  EXPECT_TRUE(h.accepted.empty());
}

// 99999999 + 8 = 100000007 needs nine digits, one more than the length text holds.
TEST_F(FramePair, FrameTooLongForItsLengthTextIsNotSent) {
  BinaryBuffer big(99999999);
  EXPECT_THROW(a->send_binary_sync(big), std::length_error);
}

namespace {

struct Throwing : Recorder {
  void on_json_receive(std::shared_ptr<PTREE_TYPE>) override {
    events.push_back("json");
    throw std::runtime_error("handler failed");
  }
};

}  // namespace

// The second frame is already waiting, so a loop that went on after the exception would record a
// second json.
TEST_F(FramePair, HandlerExceptionEndsReadingAfterOneErrorCall) {
  a->send_json_sync(PTREE_TYPE());
  a->send_json_sync(PTREE_TYPE());
  Throwing t;
  b->handler_ = &t;
  b->start_async_receive();
  io.run();
  EXPECT_EQ(t.events, (std::vector<std::string>{"json", "error"}));
}

// Nothing was sent, so a read that ignored the stop would block instead of throwing.
TEST_F(FramePair, StoppedConnectionRefusesSynchronousReads) {
  b->stop_recv_loop();
  EXPECT_THROW(b->receive_sync(), boost::system::system_error);
}
