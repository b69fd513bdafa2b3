// Single keys of any key=value file, read under the file's path semaphore.
#include <sys/ipc.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "config_internal.h"
#include "jex/platform/paths.h"
#include "jex_safe_file.h"
#include "jex_sysv_sem.h"

using jex::config::thread_tag;

namespace {

// Milliseconds that semLockGnrc waits before it gives up. It is atomic because set_sem_bound may
// change it while another thread is about to lock; a wait that has already begun keeps the bound
// it read.
std::atomic<long long> g_bound_ms{3000};

// Locks this process holds, per semaphore id: an unlock without one is refused.
std::mutex g_held_mu;
// Keyed by semaphore id and not by path, so two paths that lead to the same semaphore share one
// count. Touch it only under g_held_mu.
std::map<int, int> g_held;

// A missing id starts at 0, so +1 gives 1, and a later -1 brings it back to 0 and erases the
// entry. A -1 without an entry ends in the erase too, so no count of zero or less stays in the
// map.
void note_held(int id, int delta) {
  std::lock_guard<std::mutex> g(g_held_mu);
  if ((g_held[id] += delta) <= 0) g_held.erase(id);
}

bool holds(int id) {
  std::lock_guard<std::mutex> g(g_held_mu);
  auto it = g_held.find(id);
  return it != g_held.end() && it->second > 0;
}

#define SEM_LOG(level, comment, fn, ...) \
  WriteLogA(level, LogFunc::MOD_CONF, comment, fn, __LINE__, 0, __VA_ARGS__)

}  // namespace

namespace jex::config::testing {
void set_sem_bound(std::chrono::milliseconds bound) { g_bound_ms.store(bound.count()); }
}  // namespace jex::config::testing

// The semaphore is found from the file itself: ftok builds the key from the file's inode and
// device. The file must therefore exist, and one that is replaced by a new file will usually get
// another semaphore. Lock, unlock and delete each call this again instead of keeping the id.
extern "C" int semCreateGnrc(const char* filePath) {
  const char* const fn = "int semCreateGnrc(const char*)";
  if (filePath == nullptr) {
    CONF_LOG(LogFunc::LV_ERR, fn, "[NG]invalid parameter. filePath == NULL");
    return -1;
  }
  std::string host = jex::platform::host_path(filePath);
  key_t key = ::ftok(host.c_str(), 0);
  if (key == -1) {
    CONF_LOG(LogFunc::LV_ERR, fn, "[NG]Failed to get the semaphore filePath[%s]. err=%d", filePath, errno);
    return -1;
  }
  jex::sysv::OpenResult r = jex::sysv::open_set(key);
  if (r.id < 0) {
    CONF_LOG(LogFunc::LV_ERR, fn, "[NG]Failed to get the semaphore filePath[%s]. err=%d", filePath, r.err);
    return -1;
  }
  // This combination means that the set was created by this very call. If its start value could
  // not be set, the set is removed again: left at 0, it would make later locks wait for a raise
  // that no holder owes.
  if (r.semval == 0 && r.semzcnt == 0 && !r.existed) {
    CONF_LOG(LogFunc::LV_INFO, fn, "semaphore Start(Set) semzcnt[%d] semval[%d] sid[%d] filePath[%s]", r.semzcnt,
             r.semval, r.id, filePath);
    if (!r.initialised) {
      CONF_LOG(LogFunc::LV_ERR, fn, "[NG]Failed to set the semaphoreID(ctl_arg.val) sid[%d]", r.id);
      jex::sysv::remove(r.id);
      return -1;
    }
  }
  CONF_LOG(LogFunc::LV_INFO, fn, "semaphore Start semzcnt[%d] semval[%d] sid[%d] filePath[%s]",
           jex::sysv::zcount(r.id), jex::sysv::value(r.id), r.id, filePath);
  return r.id;
}

extern "C" bool semLockGnrc(const char* filePath) {
  const char* const fn = "bool semLockGnrc(const char*)";
  if (filePath == nullptr) {
    CONF_LOG(LogFunc::LV_ERR, fn, "Invalid Parameter. filePath == NULL");
    return false;
  }
  int id = semCreateGnrc(filePath);
  if (id == -1) {
    CONF_LOG(LogFunc::LV_INFO, fn, "Lock[Start] NG sid[%d]", id);
    return false;
  }
  SEM_LOG(LogFunc::LV_INFO, LogFunc::CMT_ENTRY, fn, "Lock[Start] semval[%d] sid[%d]", jex::sysv::value(id), id);
  auto r = jex::sysv::lock(id, std::chrono::milliseconds(g_bound_ms.load()));
  if (r == jex::sysv::LockResult::ok) {
    note_held(id, +1);
    SEM_LOG(LogFunc::LV_INFO, LogFunc::CMT_EXIT, fn, "Lock[OK] semval[%d] sid[%d]", jex::sysv::value(id), id);
    return true;
  }
  if (r == jex::sysv::LockResult::timeout) {
    // Held past the bound: the caller reads without the lock rather than hang.
    SEM_LOG(LogFunc::LV_ERR, LogFunc::CMT_EXIT, fn, "Lock[TIMEOUT] sid[%d]", id);
    return false;
  }
  SEM_LOG(LogFunc::LV_ERR, LogFunc::CMT_EXIT, fn, "Lock[NG] sid[%d]", id);
  // A failure other than a timeout drops the set, so that the next semCreateGnrc can start with a
  // fresh one. After a timeout the set stays, because its holder still has to raise it.
  semDeleteGnrc(filePath);
  return false;
}

extern "C" bool semUnlockGnrc(const char* filePath) {
  const char* const fn = "bool semUnlockGnrc(const char*)";
  if (filePath == nullptr) {
    CONF_LOG(LogFunc::LV_ERR, fn, "Invalid Parameter. filePath == NULL");
    return false;
  }
  int id = semCreateGnrc(filePath);
  if (id == -1) {
    CONF_LOG(LogFunc::LV_INFO, fn, "Unlock[Start] NG sid[%d]", id);
    return false;
  }
  // If the set was removed after the lock, semCreateGnrc returns a new one under another id. That
  // id has no count here, so the unlock stops at this check.
  if (!holds(id)) {
    // Raising a semaphore this process did not lower would let two readers in.
    SEM_LOG(LogFunc::LV_ERR, LogFunc::CMT_EXIT, fn, "Unlock[NG] sid[%d] not held", id);
    return false;
  }
  SEM_LOG(LogFunc::LV_INFO, LogFunc::CMT_ENTRY, fn, "Unlock[Start] semval[%d] sid[%d]", jex::sysv::value(id), id);
  auto r = jex::sysv::unlock(id);
  // The count drops whatever unlock returned, so one hold allows one attempt; a second call for
  // the same hold is refused above.
  note_held(id, -1);
  if (r == jex::sysv::LockResult::ok) {
    SEM_LOG(LogFunc::LV_INFO, LogFunc::CMT_EXIT, fn, "Unlock[OK] semval[%d] sid[%d]", jex::sysv::value(id), id);
    return true;
  }
  SEM_LOG(LogFunc::LV_ERR, LogFunc::CMT_EXIT, fn, "Unlock[NG] sid[%d]", id);
  if (r != jex::sysv::LockResult::not_held) semDeleteGnrc(filePath);
  return false;
}

// Works through semCreateGnrc, so the file must still exist, and a set that is missing is first
// created and then removed.
extern "C" bool semDeleteGnrc(const char* filePath) {
  const char* const fn = "bool semDeleteGnrc(const char*)";
  if (filePath == nullptr) {
    CONF_LOG(LogFunc::LV_ERR, fn, "Invalid Parameter. filePath == NULL");
    return false;
  }
  int id = semCreateGnrc(filePath);
  if (id == -1) {
    CONF_LOG(LogFunc::LV_ERR, fn, "delete[Start] NG sid[%d]", id);
    return false;
  }
  if (!jex::sysv::remove(id)) {
    CONF_LOG(LogFunc::LV_ERR, fn, "delete[NG] sid[%d]", id);
    return false;
  }
  {
    // Should the system hand out this id again, the new set must not inherit the old count, or
    // holds() would allow an unlock without a lock.
    std::lock_guard<std::mutex> g(g_held_mu);
    g_held.erase(id);
  }
  CONF_LOG(LogFunc::LV_INFO, fn, "delete[OK] sid[%d]", id);
  return true;
}

// The caller owns the returned stream and closes it with fclose. A failed open is logged here as
// information only; both getters add their own error record.
extern "C" FILE* configOpenGnrc(const char* filePath) {
  const char* const fn = "FILE* configOpenGnrc(const char*)";
  if (filePath == nullptr) {
    CONF_LOG(LogFunc::LV_ERR, fn, "invalid parameter. filePath:%s", "(null)");
    return nullptr;
  }
  FILE* f = jex::safefile::open(jex::platform::host_path(filePath), "r+");
  if (f == nullptr) CONF_LOG(LogFunc::LV_INFO, fn, "[%s] open failed.", filePath);
  return f;
}

// The result starts as the default and is replaced only when config_get_uint32 returns zero or
// more. A caller cannot tell a failed read from a stored value that equals the default.
extern "C" unsigned getGnrcConfigValue32(const char* filePath, const char* labelName, unsigned defaultValue) {
  const char* const fn = "unsigned int getGnrcConfigValue32(const char*, const char*, unsigned int)";
  if (filePath == nullptr || labelName == nullptr) {
    CONF_LOG(LogFunc::LV_ERR, fn, "invalid parameter. filePath:%s, lableName=%s.", filePath ? filePath : "(null)",
             labelName ? labelName : "(null)");
    return defaultValue;
  }
  if (semCreateGnrc(filePath) == -1) {
    CONF_LOG(LogFunc::LV_ERR, fn, "sem_create NG.");
    return defaultValue;
  }
  unsigned result = defaultValue;
  jex::config::PathLock lock(filePath);  // read without it when it cannot be taken
  if (FILE* f = configOpenGnrc(filePath)) {
    char label[64];
    // Names longer than 63 characters are cut here, and the lookup then uses the cut name.
    std::snprintf(label, sizeof label, "%s", labelName);
    int len = 4;
    unsigned v = 0;
    int rc = config_get_uint32(f, label, &len, &v);
    if (rc < 0) {
      CONF_LOG(LogFunc::LV_ERR, fn, "Failed to get [%s].readsize=%d", label, rc);
    } else {
      result = v;
    }
    // The lock object was declared before the file was opened, so it is destroyed after this close
    // and the stream is never open beyond its lifetime.
    std::fclose(f);
  } else {
    CONF_LOG(LogFunc::LV_ERR, fn, "config(%s) open failed.", filePath);
    CONF_LOG(LogFunc::LV_ERR, fn, "label(%s). Set default value(%d)", labelName, static_cast<int>(defaultValue));
  }
  return result;
}

// Returns 0 only for a value read from the file. On -1 the buffer may still hold the default, but
// a null argument or a size of 0 or less returns before the default is copied.
extern "C" int getGnrcConfigString(const char* filePath, const char* labelName, char* buffer, int* size,
                                   const char* defaultValue) {
  const char* const fn = "int getGnrcConfigString(const char*, const char*, char*, int*, const char*)";
  if (filePath == nullptr || labelName == nullptr || buffer == nullptr || size == nullptr) {
    CONF_LOG(LogFunc::LV_ERR, fn, "invalid parameter. filePath:%s, lableName=%s buff=%p size=%p.",
             filePath ? filePath : "(null)", labelName ? labelName : "(null)", static_cast<void*>(buffer),
             static_cast<void*>(size));
    return -1;
  }
  // Kept aside because config_get_string receives the pointer and may change *size, while the
  // default has to be fitted to the real capacity.
  const int given = *size;
  if (given <= 0) {
    CONF_LOG(LogFunc::LV_ERR, fn, "invalid parameter. size=%d.", given);
    return -1;
  }
  // With given = 16 and the default "on", the buffer gets two letters and 14 zero bytes. A null
  // default leaves the buffer as it is.
  auto use_default = [&] {
    if (defaultValue == nullptr) return;
    std::memset(buffer, 0, static_cast<size_t>(given));
    std::strncpy(buffer, defaultValue, static_cast<size_t>(given));
  };
  if (semCreateGnrc(filePath) == -1) {
    CONF_LOG(LogFunc::LV_ERR, fn, "sem_create NG.");
    use_default();
    return -1;
  }
  int result = -1;
  jex::config::PathLock lock(filePath);
  if (FILE* f = configOpenGnrc(filePath)) {
    char label[64];
    std::snprintf(label, sizeof label, "%s", labelName);
    int rc = config_get_string(f, label, size, buffer);
    if (rc >= 0) {
      result = 0;
    } else {
      CONF_LOG(LogFunc::LV_WARN, fn, "Failed to get [%s].err=%d", label, rc);
      use_default();
    }
    std::fclose(f);
  } else {
    CONF_LOG(LogFunc::LV_ERR, fn, "config(%s) open failed.", filePath);
    CONF_LOG(LogFunc::LV_ERR, fn, "label(%s). Set default value(%s)", labelName,
             defaultValue ? defaultValue : "(null)");
    use_default();
  }
  return result;
}
