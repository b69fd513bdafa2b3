/*
 * Moves whole messages over a stream socket, where one call may transfer only part of what was
 * asked. Both directions loop until every byte is through, retry when a signal interrupts, and
 * otherwise return false, possibly with part already transferred.
 */
#include "jex/platform/sg_wire.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <algorithm>

namespace jex::platform {

bool wire_send_all(int fd, const void* head, std::size_t head_n, const void* body, std::size_t body_n) {
  iovec v[2] = {{const_cast<void*>(head), head_n}, {const_cast<void*>(body), body_n}};
  iovec* at = v;
  iovec* const end = v + 2;
  for (;;) {
    while (at != end && at->iov_len == 0) ++at;  // sent, or empty from the start
    if (at == end) return true;
    msghdr m{};
    m.msg_iov = at;
    m.msg_iovlen = static_cast<std::size_t>(end - at);
    // Without MSG_NOSIGNAL, a peer that has closed would raise SIGPIPE instead of failing with
    // EPIPE.
    const ssize_t w = ::sendmsg(fd, &m, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A send cut short goes on from the byte where it stopped.
    for (auto k = static_cast<std::size_t>(w); k > 0; ++at) {
      // With a 64-byte head, a 100-byte body and w = 80, the head is used up and the body keeps 84
      // bytes.
      const std::size_t step = std::min(k, at->iov_len);
      at->iov_base = static_cast<unsigned char*>(at->iov_base) + step;
      at->iov_len -= step;
      k -= step;
      if (at->iov_len != 0) break;
    }
  }
}

bool wire_send_all(int fd, const void* p, std::size_t n) { return wire_send_all(fd, p, n, nullptr, 0); }

bool wire_recv_all(int fd, void* p, std::size_t n) {
  auto* b = static_cast<unsigned char*>(p);
  while (n > 0) {
    ssize_t r = ::recv(fd, b, n, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // The peer closed before n bytes came; recv sets no errno here.
    if (r == 0) return false;
    b += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

}  // namespace jex::platform
