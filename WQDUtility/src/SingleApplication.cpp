/*
 * Keeps a second copy of a program from starting by means of an flock on a file named after it.
 * The one instance from get() holds the descriptor in fd_, where -1 means that no file is open.
 * isRunning must come first, since it sets path_ and opens the file that the other calls work on.
 */
#include "SingleApplication.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "GuiLog.h"
#include "jex/platform/paths.h"

SingleApplication& SingleApplication::get() {
  static SingleApplication instance;
  return instance;
}

bool SingleApplication::isRunning(const std::string& programName) {
  path_ = jex::platform::host_path("/tmp/" + programName + "_lock");
  // Close-on-exec so that no child ever carries the lock; no link is followed
  // in the world-writable /tmp, and the file is closed to other users.
  fd_ = ::open(path_.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ == -1) {
    GUI_LOG(LEVEL_E, L"/tmp/jex_utility_lock oepn error.");
    return false;
  }
  // LOCK_NB makes the call fail at once when another process holds the lock, instead of waiting
  // for it to end.
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    GUI_LOG(LEVEL_I, L"jexutility is already running.");
    ::close(fd_);
    fd_ = -1;
    return true;
  }
  GUI_LOG(LEVEL_D, L"jexutility not running.");
  return false;
}

bool SingleApplication::unlock() {
  if (fd_ == -1) {
    GUI_LOG(LEVEL_I, L"not opend");
    return false;
  }
  bool ok = true;
  if (::flock(fd_, LOCK_UN) != 0) {
    GUI_LOG(LEVEL_I, L"/tmp/jex_utility_lock unlock error %d", errno);
    ok = false;
  }
  ::close(fd_);
  fd_ = -1;
  return ok;
}

bool SingleApplication::relock() {
  if (fd_ == -1) {
    GUI_LOG(LEVEL_I, L"not opend");
    return false;
  }
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    GUI_LOG(LEVEL_I, L"/tmp/jex_utility_lock lock error %d", errno);
    return false;
  }
  return true;
}

// An instance that was refused the lock has fd_ at -1, so it leaves the running program's file in
// place.
SingleApplication::~SingleApplication() {
  if (fd_ != -1) ::unlink(path_.c_str());
}

bool unlock() { return SingleApplication::get().unlock(); }
bool relock() { return SingleApplication::get().relock(); }
