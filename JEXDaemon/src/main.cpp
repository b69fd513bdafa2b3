// jexutilityd: runs operation commands for the graphical program, keeps the
// drive list and passes drive notices on.
#include <unistd.h>

#include <cstring>

#include "CommonLog.h"
#include "JEXDaemonServer.h"
#include "SocketServer.h"

namespace {

// Only the daemon's own socket files: the graphical program's file-access
// socket shares the name prefix and must stay.
void remove_own_sockets() {
  for (int port : {JEXDaemon::kCommandPort, JEXDaemon::kDriveReportPort, JEXDaemon::kDriveNoticePort})
    JEXUtility::SocketServer::delete_socketfile(port);
}

}  // namespace

int main(int argc, char** argv) {
  ZORMLogger::setCategory(ZORMLogger::MODULE_JEXLIB);
  JEXU_LOG(LEVEL_I, L"jexutilityd start.");
  remove_own_sockets();
  if (!(argc > 1 && std::strcmp(argv[1], "-debug") == 0)) {
    const pid_t pid = ::fork();
    if (pid < 0) {
      JEXU_LOG(LEVEL_E, L"fork() error errno=%d", errno);
      return 1;
    }
    if (pid > 0) return 0;
    // The daemon leaves the starting terminal's session.
    ::setsid();
  }
  const bool served = JEXDaemon::JEXDaemonServer::run();
  remove_own_sockets();
  JEXU_LOG(LEVEL_I, L"jexutilityd exit.");
  return served ? 0 : 1;
}
