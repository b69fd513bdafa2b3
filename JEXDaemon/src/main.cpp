// jexutilityd: runs operation commands for the graphical program, keeps the
// drive list and passes drive notices on.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "CommonLog.h"
#include "JEXDaemonServer.h"
#include "SocketServer.h"
#include "jex/platform/paths.h"

namespace {

constexpr const char* kLockFolder = "/run/jexudf";
constexpr const char* kLockFile = "/run/jexudf/jexutilityd.lock";
constexpr const char* kUsage = "usage: jexutilityd [-debug]\n";

// Only the daemon's own socket files: the graphical program's file-access
// socket shares the name prefix and must stay.
void remove_own_sockets() {
  for (int port : {JEXDaemon::kCommandPort, JEXDaemon::kDriveReportPort, JEXDaemon::kDriveNoticePort})
    JEXUtility::SocketServer::delete_socketfile(port);
}

// The daemon's lock, held until the process ends: a second daemon would take
// over (and first delete) the running one's sockets. The folder must be the
// daemon user's alone, so nobody else can plant or remove the lock file.
// Returns the descriptor, -1 when another daemon holds the lock, -2 on error.
int take_instance_lock() {
  const std::string folder = jex::platform::host_path(kLockFolder);
  const std::string above = folder.substr(0, folder.rfind('/'));
  if (::mkdir(above.c_str(), 0755) != 0 && errno != EEXIST) return -2;
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return -2;
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    JEXU_LOG(LEVEL_E, L"lock folder %hs is not the daemon's own", folder.c_str());
    return -2;
  }
  const std::string path = jex::platform::host_path(kLockFile);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    JEXU_LOG(LEVEL_E, L"open(%hs) error errno=%d", path.c_str(), errno);
    return -2;
  }
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || ::fchmod(fd, 0600) != 0) {
    JEXU_LOG(LEVEL_E, L"lock file %hs is not the daemon's own", path.c_str());
    ::close(fd);
    return -2;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    ::close(fd);
    return e == EWOULDBLOCK ? -1 : -2;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  bool foreground = false;
  if (argc > 1) {
    const std::string a = argv[1];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // A wrong argument is a usage error, as in the other programs.
    if (a != "-debug" || argc > 2) {
      std::fprintf(stderr, "jexutilityd: unknown argument '%s'\n", argc > 2 ? argv[2] : a.c_str());
      std::fputs(kUsage, stderr);
      return 1;
    }
    foreground = true;
  }
  ZORMLogger::setCategory(ZORMLogger::MODULE_JEXLIB);
  JEXU_LOG(LEVEL_I, L"jexutilityd start.");
  // Taken before anything is removed; the forked daemon inherits it.
  const int lock = take_instance_lock();
  if (lock < 0) {
    const char* why = lock == -1 ? "another jexutilityd is running" : "cannot take the instance lock";
    JEXU_LOG(LEVEL_E, L"%hs", why);
    std::fprintf(stderr, "jexutilityd: %s\n", why);
    return 1;
  }
  remove_own_sockets();
  if (!foreground) {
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
  ::close(lock);
  return served ? 0 : 1;
}
