#include "jex_sysv_sem.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace jex::sysv {
namespace {

constexpr int kMode = 0600;

union semun_arg {
  int val;
  struct semid_ds* buf;
  unsigned short* array;
};

// True when the set may serve as our lock: ours and closed to everyone else.
// A set of ours that is merely too open (made by an older build) is narrowed.
bool trusted(int id) {
  struct semid_ds ds {};
  semun_arg arg{};
  arg.buf = &ds;
  if (::semctl(id, 0, IPC_STAT, arg) != 0) return false;
  if (ds.sem_perm.uid != ::geteuid() || ds.sem_perm.cuid != ::geteuid()) return false;
  if ((ds.sem_perm.mode & 0077) == 0) return true;
  ds.sem_perm.mode = kMode;
  return ::semctl(id, 0, IPC_SET, arg) == 0;
}

}  // namespace

int value(int id) { return ::semctl(id, 0, GETVAL); }
int zcount(int id) { return ::semctl(id, 0, GETZCNT); }

OpenResult open_set(key_t key) {
  OpenResult r;
  for (int attempt = 0; attempt < 2; ++attempt) {
    r = OpenResult{};
    r.id = ::semget(key, 1, IPC_CREAT | IPC_EXCL | kMode);
    if (r.id < 0) {
      r.existed = errno == EEXIST;
      errno = 0;
      r.id = ::semget(key, 1, IPC_CREAT | kMode);
    }
    if (r.id < 0) {
      // A foreign set with no access for us: take it away if we may.
      int e = errno;
      int foreign = ::semget(key, 0, 0);
      if (e == EACCES && foreign >= 0 && attempt == 0 && ::semctl(foreign, 0, IPC_RMID) == 0) continue;
      r.err = e;
      r.id = -1;
      return r;
    }
    if (r.existed && !trusted(r.id)) {
      if (attempt == 0 && ::semctl(r.id, 0, IPC_RMID) == 0) continue;
      r.err = EPERM;
      r.id = -1;
      return r;
    }
    r.semval = value(r.id);
    r.semzcnt = zcount(r.id);
    if (r.semval == 0 && r.semzcnt == 0 && !r.existed) {
      semun_arg arg{};
      arg.val = 1;
      if (::semctl(r.id, 0, SETVAL, arg) != 0) {
        r.err = errno;
        return r;  // id kept: the caller logs and removes it
      }
      r.initialised = true;
    }
    return r;
  }
  r.id = -1;
  r.err = EPERM;
  return r;
}

LockResult lock(int id, std::chrono::milliseconds bound) {
  struct sembuf op {};
  op.sem_num = 0;
  op.sem_op = -1;
  op.sem_flg = SEM_UNDO;
  if (bound.count() <= 0) op.sem_flg |= IPC_NOWAIT;
  struct timespec ts {};
  ts.tv_sec = static_cast<time_t>(bound.count() / 1000);
  ts.tv_nsec = static_cast<long>((bound.count() % 1000) * 1000000);
  for (;;) {
    int rc = bound.count() <= 0 ? ::semop(id, &op, 1) : ::semtimedop(id, &op, 1, &ts);
    if (rc == 0) return LockResult::ok;
    if (errno == EINTR) continue;  // restarting gives a longer bound; still finite
    if (errno == EAGAIN) return LockResult::timeout;
    if (errno == EIDRM || errno == EINVAL) return LockResult::removed;
    return LockResult::error;
  }
}

LockResult unlock(int id) {
  struct sembuf ops[2] {};
  ops[0].sem_num = 0;
  ops[0].sem_op = 0;  // must be held (value 0) ...
  ops[0].sem_flg = IPC_NOWAIT;
  ops[1].sem_num = 0;
  ops[1].sem_op = 1;  // ... to be released
  ops[1].sem_flg = SEM_UNDO;
  for (;;) {
    if (::semop(id, ops, 2) == 0) return LockResult::ok;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return LockResult::not_held;
    if (errno == EIDRM || errno == EINVAL) return LockResult::removed;
    return LockResult::error;
  }
}

bool remove(int id) { return ::semctl(id, 0, IPC_RMID) == 0; }

}  // namespace jex::sysv
