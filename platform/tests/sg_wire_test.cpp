// The stream helpers of the virtual drive's wire.
#include "jex/platform/sg_wire.h"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 9));
  return v;
}

void on_signal(int) {}

// A head and a body sent in one go arrive whole and in order, also when
// signals cut the send short inside the head, at the seam or inside the body
// (a blocking stream send returns early only then).
TEST(SgWire, HeadAndBodyArriveWholeAcrossInterruptedSends) {
  struct sigaction sa {};
  sa.sa_handler = on_signal;  // no SA_RESTART: an interrupted send returns what it sent
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
  struct Case {
    std::size_t head, body;
  } cases[] = {{96, 0}, {0, 4096}, {96, 1}, {96, 1 << 20}, {300000, 5}, {300000, 700000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "head " << c.head << ", body " << c.body);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    const int small = 4096;
    ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const auto head = pattern(c.head, 1);
    const auto body = pattern(c.body, 2);
    std::atomic<bool> sent{false}, done{false};
    std::thread sender([&] {
      sent = jex::platform::wire_send_all(sv[0], head.data(), head.size(), body.data(), body.size());
      done = true;
    });
    std::vector<std::uint8_t> got(c.head + c.body);
    bool received = true;
    // Small reads with signals in between: the sender waits for room often,
    // and is interrupted while it waits.
    for (std::size_t at = 0; at < got.size() && received;) {
      if (!done) ::pthread_kill(sender.native_handle(), SIGUSR1);
      const std::size_t n = std::min<std::size_t>(got.size() - at, 2048);
      received = jex::platform::wire_recv_all(sv[1], got.data() + at, n);
      at += n;
    }
    sender.join();
    EXPECT_TRUE(sent);
    EXPECT_TRUE(received);
    EXPECT_TRUE(std::equal(head.begin(), head.end(), got.begin()));
    EXPECT_TRUE(std::equal(body.begin(), body.end(), got.begin() + static_cast<std::ptrdiff_t>(c.head)));
    ::close(sv[0]);
    ::close(sv[1]);
  }
  ::sigaction(SIGUSR1, &old, nullptr);
}

TEST(SgWire, ASendToAClosedPeerFails) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ::close(sv[1]);
  const auto head = pattern(96, 3);
  const auto body = pattern(65536, 4);
  EXPECT_FALSE(jex::platform::wire_send_all(sv[0], head.data(), head.size(), body.data(), body.size()));
  ::close(sv[0]);
}

}  // namespace
