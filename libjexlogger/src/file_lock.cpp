// The log-directory lock. Its messages go straight to syslog, never through
// the logging call, so the writer cannot recurse into itself. The semaphore
// values its trace lines show are read only when syslog can take them.
#include <sys/ipc.h>
#include <syslog.h>

#include <sys/sem.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>

#include "jex/platform/paths.h"
#include "jex_sysv_sem.h"
#include "logger_internal.h"

namespace jex::logger {
namespace {

// Sets made for log directories under a private root (tests, the demo) would
// otherwise pile up in the system, one per root: the last process to leave a
// free set removes it.
std::mutex g_private_mu;
std::set<int>* g_private_sets = nullptr;

void remove_free_private_sets() {
  std::lock_guard<std::mutex> g(g_private_mu);
  if (g_private_sets == nullptr) return;
  for (int id : *g_private_sets)
    if (::semctl(id, 0, GETVAL) == 1 && ::semctl(id, 0, GETNCNT) == 0) ::semctl(id, 0, IPC_RMID);
  g_private_sets->clear();
}

void note_private_set(int id) {
  if (jex::platform::jex_root().empty()) return;
  std::lock_guard<std::mutex> g(g_private_mu);
  if (g_private_sets == nullptr) {
    g_private_sets = new std::set<int>();
    std::atexit(remove_free_private_sets);
  }
  g_private_sets->insert(id);
}

}  // namespace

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
  note_private_set(id_);
  if (syslog_reachable())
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
  if (syslog_reachable()) to_syslog(LOG_DEBUG, "Lock[Start] semval[%d] sid[%d]", jex::sysv::value(id_), id_);
  auto bound = degraded_ ? std::chrono::milliseconds(0) : lock_bound();
  auto r = jex::sysv::lock(id_, bound);
  if (r == jex::sysv::LockResult::removed) {
    open();
    if (id_ >= 0) r = jex::sysv::lock(id_, bound);
  }
  switch (r) {
    case jex::sysv::LockResult::ok:
      degraded_ = false;
      if (syslog_reachable()) to_syslog(LOG_DEBUG, "Lock[OK] semval[%d] sid[%d]", jex::sysv::value(id_), id_);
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
  if (syslog_reachable()) to_syslog(LOG_DEBUG, "Unlock[Start] semval[%d] sid[%d]", jex::sysv::value(id_), id_);
  auto r = jex::sysv::unlock(id_);
  if (r == jex::sysv::LockResult::ok) {
    if (syslog_reachable()) to_syslog(LOG_DEBUG, "Unlock[OK] semval[%d] sid[%d]", jex::sysv::value(id_), id_);
    return;
  }
  to_syslog(LOG_ERR, "Unlock[NG] sid[%d]", id_);
  if (r != jex::sysv::LockResult::removed && r != jex::sysv::LockResult::not_held) {
    if (!jex::sysv::remove(id_)) to_syslog(LOG_ERR, "delete[NG] sid[%d] errno[%d]", id_, errno);
    id_ = -1;
  }
}

}  // namespace jex::logger
