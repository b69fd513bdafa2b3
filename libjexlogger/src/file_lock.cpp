// The log-directory lock. Its messages go straight to syslog, never through
// the logging call, so the writer cannot recurse into itself.
#include <sys/ipc.h>
#include <syslog.h>

#include <cerrno>

#include "jex_sysv_sem.h"
#include "logger_internal.h"

namespace jex::logger {

FileLock::FileLock(std::string dir) : dir_(std::move(dir)) { open(); }

void FileLock::open() {
  id_ = -1;
  key_t key = ::ftok(dir_.c_str(), 0);
  if (key == -1) {
    to_syslog(LOG_ERR, "[NG]Failed to get the semaphore");
    return;
  }
  jex::sysv::OpenResult r = jex::sysv::open_set(key);
  if (r.id < 0) {
    to_syslog(LOG_ERR, "[NG]Failed to get the semaphore");
    return;
  }
  if (r.semval == 0 && r.semzcnt == 0 && !r.existed) {
    to_syslog(LOG_DEBUG, "semaphore Start(Set) semzcnt[%d] semval[%d] sid[%d]", r.semzcnt, r.semval, r.id);
    if (!r.initialised) {
      to_syslog(LOG_ERR, "[NG]Failed to set the semaphoreID(ctl_arg.val) sid[%d]", r.id);
      if (!jex::sysv::remove(r.id)) to_syslog(LOG_ERR, "delete[NG] sid[%d] errno[%d]", r.id, errno);
      return;
    }
  }
  id_ = r.id;
  to_syslog(LOG_DEBUG, "semaphore Start semzcnt[%d] semval[%d] sid[%d]", jex::sysv::zcount(id_),
            jex::sysv::value(id_), id_);
}

FileLock::Taken FileLock::lock() {
  // A set removed under us is looked up (and made) afresh rather than leaving
  // this process without a log file for the rest of its life.
  if (id_ < 0) open();
  if (id_ < 0) {
    to_syslog(LOG_ERR, "Lock[Start] NG sid[%d]", id_);
    return Taken::no;
  }
  to_syslog(LOG_DEBUG, "Lock[Start] semval[%d] sid[%d]", jex::sysv::value(id_), id_);
  auto bound = degraded_ ? std::chrono::milliseconds(0) : lock_bound();
  auto r = jex::sysv::lock(id_, bound);
  if (r == jex::sysv::LockResult::removed) {
    open();
    if (id_ >= 0) r = jex::sysv::lock(id_, bound);
  }
  switch (r) {
    case jex::sysv::LockResult::ok:
      degraded_ = false;
      to_syslog(LOG_DEBUG, "Lock[OK] semval[%d] sid[%d]", jex::sysv::value(id_), id_);
      return Taken::yes;
    case jex::sysv::LockResult::timeout:
      // A holder that does not let go must not stall every logging thread:
      // write this record without the lock and stop waiting until it frees.
      if (!degraded_)
        to_syslog(LOG_WARNING, "Lock[TIMEOUT] sid[%d]: writing without the log lock", id_);
      degraded_ = true;
      return Taken::timed_out;
    default:
      to_syslog(LOG_ERR, "Lock[NG] sid[%d]", id_);
      if (id_ >= 0 && !jex::sysv::remove(id_)) to_syslog(LOG_ERR, "delete[NG] sid[%d] errno[%d]", id_, errno);
      id_ = -1;
      return Taken::no;
  }
}

void FileLock::unlock() {
  if (id_ < 0) {
    to_syslog(LOG_ERR, "Unlock[Start] NG sid[%d]", id_);
    return;
  }
  to_syslog(LOG_DEBUG, "Unlock[Start] semval[%d] sid[%d]", jex::sysv::value(id_), id_);
  auto r = jex::sysv::unlock(id_);
  if (r == jex::sysv::LockResult::ok) {
    to_syslog(LOG_DEBUG, "Unlock[OK] semval[%d] sid[%d]", jex::sysv::value(id_), id_);
    return;
  }
  to_syslog(LOG_ERR, "Unlock[NG] sid[%d]", id_);
  if (r != jex::sysv::LockResult::removed && r != jex::sysv::LockResult::not_held) {
    if (!jex::sysv::remove(id_)) to_syslog(LOG_ERR, "delete[NG] sid[%d] errno[%d]", id_, errno);
    id_ = -1;
  }
}

}  // namespace jex::logger
