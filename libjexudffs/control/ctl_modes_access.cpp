// Limited-access mode (one process and its children alone may use the
// files) and the temporary write-verify mode of the privileged process.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "ctl_internal.h"
#include "jex/platform/paths.h"
#include "kvxudfsr/drive_services.h"
#include "kvxudfsr/node_cache.h"
#include "kvxudfsr/process.h"
#include "log.h"

using namespace kvxudfsr;
using namespace kvxudfsr::ctl;

namespace {

// Keeps a volume's files to one process and its children, and lets the privileged process change
// write verification for a while. The owner is stored as a pid plus start time under
// limited_access_mutex; entering sets it, leaving clears it, and the access check drops it once
// the owner has died. Entering also locks all cached nodes first, so that lock comes before the
// mutex. The verify handlers share one caller check and one switch, and a mark in the mount tells
// the reset whether there is a change to undo.
constexpr int32_t kLockAllMs = 500;
constexpr int kNameSize = 128;

// The parent of process pid from /proc/<pid>/stat; 0 when unknown.
int parent_of(int pid) {
  if (pid <= 0) return 0;
  char rel[64];
  std::snprintf(rel, sizeof rel, "/proc/%d/stat", pid);
  FILE* f = std::fopen(jex::platform::host_path(rel).c_str(), "re");
  if (f == nullptr) return 0;
  char line[1024] = {};
  const bool got = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  // The command name stands in parentheses and may itself hold spaces or a closing one, so parsing
  // starts after the last. From "42 (a) b) S 7" the rest is " S 7": the state letter is skipped
  // and 7 is returned.
  const char* p = got ? std::strrchr(line, ')') : nullptr;
  int ppid = 0;
  if (p == nullptr || std::sscanf(p + 1, " %*c %d", &ppid) != 1) return 0;
  return ppid;
}

// Holds the mutex for a scope, so the early returns below release it too. Copying is deleted
// because a copy would unlock a second time.
class LimitedLock {
 public:
  explicit LimitedLock(kvxudfsr_mount* mp) : mp_(mp) { pthread_mutex_lock(&mp_->limited_access_mutex); }
  ~LimitedLock() { pthread_mutex_unlock(&mp_->limited_access_mutex); }
  LimitedLock(const LimitedLock&) = delete;
  LimitedLock& operator=(const LimitedLock&) = delete;

 private:
  kvxudfsr_mount* mp_;
};

// Call with limited_access_mutex held; pid and start time belong together and are cleared as one.
void clear_owner(kvxudfsr_mount* mp) {
  mp->limited_access_pid = 0;
  mp->limited_access_start = 0;
}

// The owner still runs (the same process, not a later one with its id).
// With clean_up, a dead owner is logged and forgotten.
bool owner_alive(kvxudfsr_mount* mp, bool clean_up) {
  // An owner of 0 counts as not alive. With clean_up the caller must have ruled 0 out first, or an
  // exit of process 0 would be logged.
  const int owner = mp->limited_access_pid;
  if (owner != 0 && kvxudfsr_is_process_existing(owner) && kvxudfsr_same_process(owner, mp->limited_access_start))
    return true;
  if (clean_up) {
    char name[kNameSize] = {};
    kvxudfsr_process_name(owner, name, sizeof name);
    KVX_LOG(kNoti, kModFs, "<FS>EXIT_LIMITTED_ACCESS_MODE by Process=%s PID=%08x\n", name,
            static_cast<unsigned>(owner));
    clear_owner(mp);
  }
  return false;
}

// The owner itself or one of its children.
bool counts_as_owner(kvxudfsr_mount* mp, int pid) {
  const int owner = mp->limited_access_pid;
  if (owner == 0 || pid <= 0 || !kvxudfsr_is_process_existing(pid)) return false;
  // The id alone is not enough: a later process may have been given the same number, and its start
  // time tells it apart.
  if (pid == owner) return kvxudfsr_same_process(pid, mp->limited_access_start) != 0;
  // Reaches direct children and no further. With owner 500, process 510 whose parent is 500
  // passes, but 520 started by 510 does not. An unknown parent is 0, which cannot match as the
  // owner is nonzero here.
  return parent_of(pid) == owner && kvxudfsr_same_process(owner, mp->limited_access_start);
}

bool verify_mode_fixed(const kvxudfsr_mount* mp) {
  return mp->medium_type == KVXFS_MEDIUM_TYPE_AD_TL_R || mp->medium_type == KVXFS_MEDIUM_TYPE_AD2_TL_R ||
         mp->medium_type == KVXFS_MEDIUM_TYPE_BD_TL_R;
}

// Rules shared by set and reset: the privileged process, outside the
// exclusive I/O mode.
int verify_caller_allowed(kvxudfsr_mount* mp, int pid) {
  // Tests the registration; the set and reset handlers do not ask whether privileged mode has been
  // entered.
  if (!kvxudfsr_is_privileged_process(mp, pid)) {
    KVX_LOG(kErr, kModFs, "kvxudfsr_is_privileged_process( kvxudfsrmp, pid=%d )\n", pid);
    return EPERM;
  }
  if (mp->exclusive_io_mode != 0) {
    KVX_LOG(kErr, kModFs, "!kvxudfsrmp->exclusive_io_mode\n");
    return EPERM;
  }
  return 0;
}

}  // namespace

namespace kvxudfsr::ctl {

int switch_verify(kvxudfsr_mount* mp, int on, struct vfs_context* ctx) {
  const int32_t value = on ? 1 : 0;
  if (value == mp->write_verify_mode) return 0;
  const int32_t old = mp->write_verify_mode;
  // Set before the call, which gets the mount and no value of its own. The old value comes back
  // when the call reports an error with failed set.
  mp->write_verify_mode = value;
  int failed = 0;
  const int err = kvxudfsr_devsupio_set_reallocation(mp, ctx, &failed);
  if (err != 0 && failed) {
    KVX_LOG(kErr, kModFs, "failed to set reallocation control status=%d\n", err);
    mp->write_verify_mode = old;
  }
  return err;
}

}  // namespace kvxudfsr::ctl

extern "C" {

int kvxudfsr_kvxfsctrl_enter_limitted_access_mode(struct kvxudfsr_mount* mp, struct kvxudfsr_cache_node*, void*,
                                                  struct vfs_context*, int pid) {
  if (kvxudfsr_privileged_mode_of(mp) != 0 && !kvxudfsr_is_privileged_process(mp, pid)) {
    KVX_LOG(kErr, kModFs, "privileged mode is held by another process\n");
    return EPERM;
  }
  // All nodes are locked before the owner changes, waiting at most 500 ms; a timeout gives EBUSY
  // with nothing altered.
  const int locked = kvxudfsr_cache_lock_all_nodes(mp, kLockAllMs);
  if (locked != 0) {
    KVX_LOG(kErr, kModFs, "kvxudfsr_cache_lock_all_nodes() seems to be timed out.status=%d\n", locked);
    return EBUSY;
  }
  int err = 0;
  {
    LimitedLock lock(mp);
    // A living owner stays: it or its child gets 0 with no change, a stranger EBUSY. A dead owner
    // falls through and is replaced by the caller.
    if (mp->limited_access_pid != 0 && owner_alive(mp, false)) {
      err = counts_as_owner(mp, pid) ? 0 : EBUSY;
    } else if (pid > 0 && kvxudfsr_is_process_existing(pid)) {
      KVX_LOG(kNoti, kModFs, "ENTER_LIMITTED_ACCESS_MODE by PID=%08x\n", static_cast<unsigned>(pid));
      mp->limited_access_pid = pid;
      mp->limited_access_start = kvxudfsr_process_start_time(pid);
    } else {
      err = EINVAL;
    }
  }
  // Reached on success and error alike, after the inner scope has released the mutex, so the locks
  // go in reverse order.
  kvxudfsr_cache_unlock_all_nodes(mp);
  return err;
}

int kvxudfsr_kvxfsctrl_exit_limitted_access_mode(struct kvxudfsr_mount* mp, struct kvxudfsr_cache_node*, void*,
                                                 struct vfs_context*, int pid) {
  LimitedLock lock(mp);
  if (mp->limited_access_pid == 0) return 0;
  // Once the owner is dead, any caller may end the mode; while it lives, a stranger gets EINVAL.
  if (!owner_alive(mp, false) || counts_as_owner(mp, pid)) {
    KVX_LOG(kNoti, kModFs, "EXIT_LIMITTED_ACCESS_MODE by PID=%08x\n", static_cast<unsigned>(mp->limited_access_pid));
    clear_owner(mp);
    return 0;
  }
  return EINVAL;
}

int kvxudfsr_pass_limited_access_mode(struct kvxudfsr_mount* mp, int pid) {
  if (mp == nullptr) return 1;
  LimitedLock lock(mp);
  // The order matters: the test for 0 comes before the clean-up, and the clean-up before the
  // comparison, so a dead owner frees the volume for the very caller that noticed it.
  if (mp->limited_access_pid == 0 || !owner_alive(mp, true) || counts_as_owner(mp, pid)) return 1;
  // The user agent is a thread of this process and always goes on.
  return pid == getpid() ? 1 : 0;
}

int kvxudfsr_kvxfsctrl_set_write_verify_mode(struct kvxudfsr_mount* mp, struct kvxudfsr_cache_node*, uint32_t* rec,
                                             struct vfs_context* ctx, int pid) {
  if (rec == nullptr) {
    KVX_COND_FAILED("verify mode");
    return EINVAL;
  }
  if (verify_mode_fixed(mp)) return 0;
  if (const int err = verify_caller_allowed(mp, pid)) return err;
  // One temporary change at a time: the reset inverts the current value and could not restore the
  // original after two.
  if (mp->is_temp_verify_mode != 0) {
    KVX_LOG(kErr, kModFs, "!kvxudfsrmp->is_temp_verify_mode\n");
    return EPERM;
  }
  const int32_t wanted = *rec != 0 ? 1 : 0;
  // Nothing changed, so no mark is set, and a later reset leaves the mode alone.
  if (wanted == mp->write_verify_mode) return 0;
  const int err = switch_verify(mp, wanted, ctx);
  if (err == 0) mp->is_temp_verify_mode = 1;
  return err;
}

int kvxudfsr_kvxfsctrl_reset_write_verify_mode(struct kvxudfsr_mount* mp, struct kvxudfsr_cache_node*, void*,
                                               struct vfs_context* ctx, int pid) {
  if (const int err = verify_caller_allowed(mp, pid)) return err;
  if (mp->is_temp_verify_mode == 0) return 0;
  // If verify was 1 and was temporarily set to 0, inverting gives 1 again. The mark goes only on
  // success, so a failed reset can be repeated.
  const int err = switch_verify(mp, mp->write_verify_mode ? 0 : 1, ctx);
  if (err == 0) mp->is_temp_verify_mode = 0;
  return err;
}

}  // extern "C"
