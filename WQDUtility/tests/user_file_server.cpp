// The program's file-access server doing its file work as the desktop user:
// started as root, it listens (the operator side of the tests, which the
// daemon serves, is root, so the operations program looks for its root
// client's server), then takes the user and group ids given, says
// "listening" on standard output and ends when standard input closes.
#include <grp.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QThread>
#include <cstdio>
#include <cstdlib>

#include "FileAccessServer.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <uid> <gid>\n", argv[0]);
    return 2;
  }
  const uid_t uid = static_cast<uid_t>(std::strtoul(argv[1], nullptr, 10));
  const gid_t gid = static_cast<gid_t>(std::strtoul(argv[2], nullptr, 10));
  QCoreApplication app(argc, argv);
  auto& server = FileAccessServer::instance();
  server.initialize();
  for (int i = 0; i < 600 && !server.listening(); ++i) QThread::msleep(100);
  if (!server.listening()) {
    std::fprintf(stderr, "the server did not start\n");
    return 1;
  }
  if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
    std::perror("dropping to the user");
    return 1;
  }
  std::printf("listening\n");
  std::fflush(stdout);
  char buf[64];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  server.terminate();
  return 0;
}
