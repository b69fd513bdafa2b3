// Whether a started daemon takes connections yet.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "SocketFrame.h"

namespace jexdaemon_test {

// A daemon's socket file appears at its bind, before it listens: until then
// a connection is refused.
inline bool accepting(int port) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, JEXUtility::make_local_socket_name(port).c_str(), sizeof a.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace jexdaemon_test
