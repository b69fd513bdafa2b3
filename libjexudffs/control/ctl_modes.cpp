// Privileged mode (registration and entry), exclusive I/O and allocation
// modes, reserved file creation, volume protection, the user agent's mount
// verdict and the volume isolation marks.
#include <jexkern/kern_proc.h>

#include <cerrno>
#include <cstring>

#include "ctl_internal.h"
#include "kvxudfsr/drive_services.h"
#include "kvxudfsr/flush.h"
#include "kvxudfsr/mountinfo.h"
#include "kvxudfsr/node_cache.h"
#include "kvxudfsr/process.h"
#include "kvxudfsr/vds_flush.h"
#include "kvxudfsr/volume.h"
#include "log.h"

using namespace kvxudfsr;
using namespace kvxudfsr::ctl;

namespace {

// Gives one process special hold over a mounted volume and changes whether the volume can be
// written. A process is registered first; entering privileged mode and entering exclusive I/O both
// check that registration in the mount. The holder's id, start time and mode are stored
// atomically, while the exclusive I/O fields change here under protect_mutex. Other handlers
// reserve objects, flush and then write-protect the volume, take over a reported mount status, or
// write the integrity descriptor. The flush and guard helpers defined here also serve the
// completion actions that run when privileged mode is left.
constexpr int kNameSize = 128;

// The buffer starts zeroed, so a lookup that writes nothing logs an empty name. The status is
// printed in hex: EINVAL, 22, appears as 00000016.
void log_operator(const char* what, int pid, int status) {
  char name[kNameSize] = {};
  kvxudfsr_process_name(pid, name, sizeof name);
  KVX_LOG(kNoti, kModFs, "<FS>%s by Process=%s PID=%08x (Status=%08x)\n", what, name, static_cast<unsigned>(pid),
          static_cast<unsigned>(status));
}

// The holder is read by every file operation without a lock: its start time
// goes first, so a reader that sees the new id sees its start too.
void record_privileged(kvxudfsr_mount* mp, int pid) {
  __atomic_store_n(&mp->privileged_start, kvxudfsr_process_start_time(pid), __ATOMIC_RELEASE);
  __atomic_store_n(&mp->privileged_pid, pid, __ATOMIC_RELEASE);
}

// Returns EINVAL when no process is registered, and EPERM when pid is not the registered one or
// the mode is already on with a living holder. A second entry by the holder itself therefore also
// gets EPERM; entries are not counted.
int enter_privileged(kvxudfsr_mount* mp, int pid) {
  if (kvxudfsr_privileged_pid_of(mp) == 0) {
    KVX_LOG(kErr, kModFs, "kvxudfsrmp->privileged_pid\n");
    return EINVAL;
  }
  if (!kvxudfsr_is_privileged_process(mp, pid)) {
    KVX_LOG(kErr, kModFs, "kvxudfsr_is_privileged_process( kvxudfsrmp, pid=%d )\n", pid);
    return EPERM;
  }
  if (kvxudfsr_privileged_mode_of(mp) != 0 && kvxudfsr_privileged_holder_exists(mp)) {
    KVX_LOG(kErr, kModFs, "!( kvxudfsrmp->privileged_mode && is_process_existing )\n");
    return EPERM;
  }
  __atomic_store_n(&mp->privileged_mode, 1, __ATOMIC_RELEASE);
  // A mark left from an earlier session would make the next exit or reset flip the verify mode,
  // since both invert the current value.
  mp->is_temp_verify_mode = 0;
  return 0;
}

}  // namespace

namespace kvxudfsr::ctl {

// The volume's medium picks the engine, so callers need not. Both calls wait for the flush; the
// extra arguments of the rewritable engine stay 0.
int flush_volume(kvxudfsr_mount* mp, int32_t close, struct vfs_context* ctx) {
  if (rewritable(mp)) return kvxudfsr_flush_metadata_and_descriptor_re(mp, KVXUDFSR_FLUSH_WAIT, close, 0, ctx, 0, 0);
  return kvxudfsr_flush_metadata_and_descriptor(mp, KVXUDFSR_FLUSH_WAIT, close, 0, ctx, 0);
}

bool guard_pending(const kvxudfsr_mount* mp) { return mp->disc_change_delay_guard != 0; }

void enter_guard(kvxudfsr_mount* mp, struct vfs_context* ctx) { kvxudfsr_system_guard_disc_change(mp, ctx); }

}  // namespace kvxudfsr::ctl

extern "C" {

// While the mode is off, a new registration simply replaces the old one. While it is on, a living
// holder keeps other processes out with EPERM, but may register itself again. A dead holder is
// first taken out of the mode through the normal exit, with its own pid so that the exit's
// ownership check passes.
int kvxudfsr_kvxfsctrl_register_privileged_process(struct kvxudfsr_mount* mp, struct kvxudfsr_cache_node*, void*,
                                                   struct vfs_context* ctx, int pid) {
  KVX_LOG(kInfo, kModFs, "pid=%08x\n", static_cast<unsigned>(pid));
  if (kvxudfsr_privileged_pid_of(mp) != 0 && kvxudfsr_privileged_mode_of(mp) == 0) {
    record_privileged(mp, pid);
    return 0;
  }
  if (kvxudfsr_privileged_pid_of(mp) != 0 && !kvxudfsr_privileged_holder_exists(mp)) {
    // The holder died in privileged mode: its pending completion action runs
    // now, on its behalf.
    const int err = kvxudfsr_kvxfsctrl_exit_privileged_mode(mp, kvxudfsr_privileged_pid_of(mp), ctx);
    // A failed completion action is logged and does not stop the new registration: the exit clears
    // the mode after the action whatever its result.
    if (err != 0) KVX_LOG(kErr, kModFs, "exit privileged mode of a dead holder err=%d\n", err);
  }
  if (kvxudfsr_privileged_mode_of(mp) != 0 && !kvxudfsr_is_privileged_process(mp, pid) &&
      kvxudfsr_privileged_holder_exists(mp)) {
    KVX_LOG(kErr, kModFs, "privileged mode is held by pid=%08x\n",
            static_cast<unsigned>(kvxudfsr_privileged_pid_of(mp)));
    return EPERM;
  }
  record_privileged(mp, pid);
  return 0;
}

int kvxudfsr_kvxfsctrl_enter_privileged_mode(struct kvxudfsr_mount* mp, struct kvxudfsr_cache_node*, void*,
                                             struct vfs_context*, int pid) {
  KVX_LOG(kInfo, kModFs, "pid=%08x\n", static_cast<unsigned>(pid));
  const int err = enter_privileged(mp, pid);
  // Refused attempts are logged too, with their error as the status.
  log_operator("ENTER_PRIVILEGED_MODE", pid, err);
  return err;
}

// Needs the registration, not privileged mode itself: EINVAL without a registered process, EPERM
// for any other caller.
int kvxudfsr_kvxfsctrl_enter_exclusive_io_mode(struct kvxudfsr_mount* mp, struct kvxudfsr_cache_node*, void*,
                                               struct vfs_context*, int pid) {
  if (kvxudfsr_privileged_pid_of(mp) == 0) {
    KVX_LOG(kErr, kModFs, "kvxudfsrmp->privileged_pid\n");
    return EINVAL;
  }
  if (!kvxudfsr_is_privileged_process(mp, pid)) {
    KVX_LOG(kErr, kModFs, "kvxudfsr_is_privileged_process( kvxudfsrmp, pid=%d )\n", pid);
    return EPERM;
  }
  // Pid and mode change under one lock, so code holding protect_mutex sees them as a pair.
  pthread_mutex_lock(&mp->protect_mutex);
  mp->exclusive_io_pid = pid;
  mp->exclusive_io_mode = 1;
  pthread_mutex_unlock(&mp->protect_mutex);
  KVX_LOG(kInfo, kModFs, "[KVXFSCTL_ENTER_EXCLUSIVE_IO_MODE_BASE] start\n");
  return 0;
}

int kvxudfsr_kvxfsctrl_exit_exclusive_io_mode(struct kvxudfsr_mount* mp, struct kvxudfsr_cache_node*, void*,
                                              struct vfs_context*, int) {
  pthread_mutex_lock(&mp->protect_mutex);
  if (mp->exclusive_io_mode != 0) {
    // A vanished holder is worth a warning but must not keep the mode on, or threads waiting on
    // protect_cond would stay blocked.
    if (!kvxudfsr_privileged_holder_exists(mp)) KVX_LOG(kWarn, kModFs, "privileged process is not exists\n");
    mp->exclusive_io_pid = 0;
    mp->exclusive_io_mode = 0;
    // Wakes all waiters, after both fields are cleared, so that each one rechecks the mode and
    // finds it off.
    pthread_cond_broadcast(&mp->protect_cond);
  }
  pthread_mutex_unlock(&mp->protect_mutex);
  KVX_LOG(kInfo, kModFs, "[KVXFSCTL_EXIT_EXCLUSIVE_IO_MODE_BASE] start\n");
  return 0;
}

int kvxudfsr_kvxfsctrl_enter_exclusive_allocation_mode(struct kvxudfsr_mount*, struct kvxudfsr_cache_node*,
                                                       uint32_t* rec, struct vfs_context*, int) {
  if (rec == nullptr) {
    KVX_COND_FAILED("circular recording offset");
    return EINVAL;
  }
  return 0;
}

int kvxudfsr_kvxfsctrl_exit_exclusive_allocation_mode(struct kvxudfsr_mount*, struct kvxudfsr_cache_node*, uint32_t*,
                                                      struct vfs_context*, int pid) {
  KVX_LOG(kInfo, kModFs, "pid=%08x\n", static_cast<unsigned>(pid));
  return EINVAL;
}

int kvxudfsr_kvxfsctrl_reserve_file_creation(struct kvxudfsr_mount* mp, struct kvxudfsr_cache_node*,
                                             KVXFS_RESERVE_FILE_CREATION* rec, struct vfs_context*, int) {
  if (rec == nullptr) {
    KVX_COND_FAILED("KVXFS_RESERVE_FILE_CREATION");
    return EINVAL;
  }
  // The lock spans the count and the reservation. Released in between, another holder could use up
  // objects that were just counted as free.
  kvxudfsr_cache_lock_udf_obj_creation(mp, KVXUDFSR_NO_TIME_LIMIT);
  uint32_t free_objects = 0;
  if (const int e = kvxudfsr_cache_get_free_object_count(mp, 0, &free_objects)) {
    KVX_LOG(kInfo, kModFs, "failed to get free object count with status=%d\n", e);
    // An unknown count is treated as none free: a request for one file then ends in ENOSPC, while
    // a request for 0 files and 0 directories still passes.
    free_objects = 0;
  }
  int err = 0;
  // 64 bits: two counts near the top of their range must not wrap.
  if (uint64_t{free_objects} < uint64_t{rec->NumberOfFiles} + rec->NumberOfDirectories) {
    // With 10 free objects, 7 files and 3 directories fit exactly and are reserved; one more file
    // makes 11 and is refused. On refusal the earlier reservation is left as it was.
    err = ENOSPC;
    KVX_LOG(kErr, kModFs, "err=%d\n", err);
  } else {
    err = kvxudfsr_cache_set_reserved_object_count(mp, rec->NumberOfFiles, rec->NumberOfDirectories);
  }
  kvxudfsr_cache_unlock_udf_obj_creation(mp);
  return err;
}

// Flushes the volume closed, then locks it read-only for pid. Another process's protection or an
// active privileged mode gives EPERM; a volume that is already read-only gives 0 without a flush.
int kvxudfsr_kvxfsctrl_protect_volume_from_change(struct kvxudfsr_mount* mp, struct kvxudfsr_cache_node*, void*,
                                                  struct vfs_context* ctx, int pid) {
  if (mp->protect_owner_pid != 0 && mp->protect_owner_pid != pid) {
    KVX_LOG(kErr, kModFs, "PROTECT_VOLUME_FROM_CHANGE is called but another process protected.\n");
    return EPERM;
  }
  if (kvxudfsr_privileged_mode_of(mp) != 0) {
    KVX_LOG(kErr, kModFs, "PROTECT_VOLUME_FROM_CHANGE is called but PRIVILEGED_MODE.\n");
    return EPERM;
  }
  if (kvxudfsr_mntinfo_is_readonly(mp)) {
    KVX_LOG(kInfo, kModFs, "Volume is already read only.\n");
    return 0;
  }
  // The flush runs under the partial policy and before the read-only switch, while the volume can
  // still be written. The policy goes back to postpone before the error check, so a failed flush
  // does not leave partial behind.
  mp->flushPolicy = KVXUDFSR_FLUSH_POLICY_PARTIAL;
  const int err = flush_volume(mp, 1, ctx);
  mp->flushPolicy = KVXUDFSR_FLUSH_POLICY_POSTPONE;
  // Entered even when the flush failed, since a pending guard does not depend on its result.
  if (guard_pending(mp)) enter_guard(mp, ctx);
  if (err != 0) {
    KVX_LOG(kErr, kModFs, "flush_metadata_and_descriptor error. err = %d\n", err);
    return err;
  }
  // Fetched anew, because the flush or the guard may have write-protected the volume since the
  // first check. A reason found now is kept, and pid does not become the protection's owner.
  const KVXFS_MOUNT_INFORMATION mi = kvxudfsr_mntinfo_copy(mp);
  if (mi.WriteProtectReasonFlags != 0) {
    KVX_LOG(kErr, kModFs, "Volume is already read only.\n");
    return 0;
  }
  kvxudfsr_set_readonly_mount(mp, mi.MountStatus, KVXFS_WRITE_PROTECT_TEMPORAL_LOCK, ctx);
  mp->protect_owner_pid = pid;
  return 0;
}

int kvxudfsr_kvxfsctrl_notify_filter_mount_information(struct kvxudfsr_mount* mp, struct kvxudfsr_cache_node*,
                                                       KVXFS_FILTER_MOUNT_INFORMATION* rec, struct vfs_context* ctx,
                                                       int) {
  // Without a record the mount information stays untouched, but the waiters below are still
  // released.
  if (rec != nullptr) {
    kvxudfsr_update_mntinfo_mntstatus(mp, rec->MountStatus, 0, ctx);
    kvxudfsr_set_mntinfo_wrprot_reason(mp, rec->WriteProtectReasonFlags, 1, ctx);
    // Reads back the merged state rather than trusting the record, so the read-only switch uses
    // the reason flags the mount now holds. The information is sent on after that switch.
    const KVXFS_MOUNT_INFORMATION mi = kvxudfsr_mntinfo_copy(mp);
    if (mi.WriteProtectReasonFlags != 0)
      kvxudfsr_set_readonly_mount(mp, mi.MountStatus, mi.WriteProtectReasonFlags, ctx);
    kvxudfsr_send_mntinfo(mp, ctx);
  }
  // Flag and broadcast share the mutex, so a thread that tests the flag under it and then waits
  // cannot miss the wake-up. The atomic store also serves readers that take no lock.
  pthread_mutex_lock(&mp->ua_mounted_mutex);
  __atomic_store_n(&mp->ua_mounted, 1, __ATOMIC_RELEASE);
  pthread_cond_broadcast(&mp->ua_mounted_cond);
  pthread_mutex_unlock(&mp->ua_mounted_mutex);
  return 0;
}

static int write_isolation_mark(struct kvxudfsr_mount* mp, struct vfs_context* ctx) {
  if (mp == nullptr) return EINVAL;
  int err = 0;
  pthread_mutex_lock(&mp->lvid_mutex);
  // The limit counts retries, not attempts: with a limit of 3 the descriptor is tried up to 4
  // times, and with 0 still once. The last error is returned if none succeeds.
  for (uint32_t attempt = 0; attempt <= g_kvxudfsr_max_write_meta_retry; ++attempt) {
    err = kvxudfsr_flush_lvid(mp, 0, ctx, 0);
    if (err == 0) break;
    KVX_LOG(kNoti, kModFs, "failed to flush lvid\n");
  }
  pthread_mutex_unlock(&mp->lvid_mutex);
  mp->volume_dirty = 1;
  return err;
}

int kvxudfsr_kvxfsctrl_mark_volume_isolated(struct kvxudfsr_mount* mp, struct vfs_context* ctx) {
  return write_isolation_mark(mp, ctx);
}

int kvxudfsr_kvxfsctrl_clear_volume_isolation(struct kvxudfsr_mount* mp, struct vfs_context* ctx) {
  return write_isolation_mark(mp, ctx);
}

}  // extern "C"
