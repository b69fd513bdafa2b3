// Whether a started daemon takes connections yet, and a client of another
// user's.
#pragma once

#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cstring>
#include <string>

#include "SocketClient.h"
#include "SocketFrame.h"
#include "TextConvert.h"
#include "jexdaemon/DaemonMessages.h"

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

// The "commandExit" status the daemon sends for one command line from
// uid 65534 (group 65534 only; a member of the administrators' group when the
// test names that group); "!" when it could not be sent.
inline std::string exit_as_nobody(const std::string& line) {
  int out[2];
  if (::pipe(out) != 0) return "!";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    try {
      boost::asio::io_context io;
      JEXUtility::SocketClient client(io);
      auto c = client.connect_server(JEXDaemon::kCommandPort);
      JEXUtility::PTREE_TYPE m;
      m.put(L"type", L"commandExec");
      m.put(L"commandLine", JEXUtility::w2hex(JEXUtility::c2w(line)));
      c->send_json_sync(m);
      for (;;) {
        auto r = c->receive_json_sync();
        if (r->get<std::wstring>(L"type") != L"commandExit") continue;
        const std::string status = JEXUtility::w2c(r->get<std::wstring>(L"status"));
        (void)!::write(out[1], status.data(), status.size());
        ::_exit(0);
      }
    } catch (...) {
      ::_exit(1);
    }
  }
  ::close(out[1]);
  std::string status;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) status.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? status : "!";
}

}  // namespace jexdaemon_test
