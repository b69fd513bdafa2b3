// System V semaphore used as a cross-process lock (value 1 = free).
// Shared by the log-directory lock and the settings-file path locks.
#pragma once

#include <sys/types.h>

#include <chrono>

namespace jex::sysv {

struct OpenResult {
  int id = -1;
  bool existed = false;     // the set was already there (EEXIST)
  bool initialised = false; // this call set its value to 1
  int semval = 0;           // value and zero-waiter count before any change
  int semzcnt = 0;
  int err = 0;              // errno of the failing step when id == -1
};

// Gets the set of `key`, creating it with mode 0600 and value 1 when new. A set
// that someone else owns, or that is open to group or others, is not trusted:
// it is removed and made afresh (or, ours and merely too open, narrowed).
OpenResult open_set(key_t key);

enum class LockResult { ok, timeout, not_held, removed, error };

// semop -1 with SEM_UNDO, waiting at most `bound` (0: do not wait at all).
LockResult lock(int id, std::chrono::milliseconds bound);
// +1 with SEM_UNDO, but only while the value is 0: a release can never raise
// the value above 1 and let two holders in.
LockResult unlock(int id);
bool remove(int id);
int value(int id);   // -1 on error
int zcount(int id);  // -1 on error

}  // namespace jex::sysv
