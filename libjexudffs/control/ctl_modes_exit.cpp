// Leaving privileged mode: the exclusive modes end, the reservations and the
// temporary verify mode are undone, and the completion action chosen with
// the volume's flush policy runs.
#include <cerrno>
#include <cstring>

#include "cm_internal.h"
#include "ctl_internal.h"
#include "kvxudfsr/drive_services.h"
#include "kvxudfsr/flush.h"
#include "kvxudfsr/node_cache.h"
#include "kvxudfsr/process.h"
#include "kvxudfsr/rebuild_list.h"
#include "kvxudfsr/timestamp.h"
#include "kvxudfsr/vds_flush.h"
#include "log.h"
#include "wqd_attribute_data.h"
#include "wqd_ioctl.h"

using namespace kvxudfsr;
using namespace kvxudfsr::ctl;

namespace {

// Ends privileged mode by undoing what was set up during it and then running the action that the
// volume's flush policy names. The exit handler drops reservations, exclusive I/O and temporary
// verification first, then dispatches, and clears the mode last. The actions that flush share one
// pattern: set the policy for the flush, flush, enter the disc-change guard if it is pending, and
// return the policy to postpone. The backtrack actions differ, handing the policy to a thread that
// goes on after the exit has returned.
constexpr int kNameSize = 128;

// The start and end words of an action, at level 4.
class ActionLog {
 public:
  // Keeps the pointer, not a copy; the actions pass string literals, which outlive the object.
  explicit ActionLog(const char* name) : name_(name) { KVX_LOG(kWarn, kModFs, "%s__start\n", name_); }
  // Runs after the return value is computed, so the end word follows the action's own error lines
  // on each return path.
  ~ActionLog() { KVX_LOG(kWarn, kModFs, "%s__end\n", name_); }
  ActionLog(const ActionLog&) = delete;
  ActionLog& operator=(const ActionLog&) = delete;

 private:
  const char* name_;
};

// Returns its argument unchanged, so that a call can be wrapped where its result is used.
int logged(int err) {
  if (err != 0) KVX_LOG(kErr, kModFs, "err=%d\n", err);
  return err;
}

void stamp_partial_flush(kvxudfsr_mount* mp) { kvxudfsr_update_vol_last_partial_flush_time(mp); }

// Normally writes nothing and just stamps the time. A pending guard cannot be put off, so the
// volume is then flushed closed before the guard is entered. A flush error takes precedence over
// verify_result.
int postpone(kvxudfsr_mount* mp, int verify_result, struct vfs_context* ctx) {
  ActionLog log("postpone");
  if (!guard_pending(mp)) {
    mp->flushPolicy = KVXUDFSR_FLUSH_POLICY_POSTPONE;
    stamp_partial_flush(mp);
    return verify_result;
  }
  mp->flushPolicy = KVXUDFSR_FLUSH_POLICY_PARTIAL;
  const int err = logged(flush_volume(mp, 1, ctx));
  mp->flushPolicy = KVXUDFSR_FLUSH_POLICY_POSTPONE;
  enter_guard(mp, ctx);
  return err != 0 ? err : verify_result;
}

int partial(kvxudfsr_mount* mp, struct vfs_context* ctx) {
  ActionLog log("partial");
  mp->flushPolicy = KVXUDFSR_FLUSH_POLICY_PARTIAL;
  int err = 0;
  // A guard already pending makes a single closing flush enough. Otherwise the volume is flushed
  // without closing, and the guard is tested again.
  if (guard_pending(mp)) {
    err = flush_volume(mp, 1, ctx);
  } else {
    err = flush_volume(mp, 0, ctx);
    // The guard may have become pending during the flush: close then.
    if (guard_pending(mp))
      err = flush_volume(mp, 1, ctx);
    else
      stamp_partial_flush(mp);
  }
  if (guard_pending(mp)) enter_guard(mp, ctx);
  mp->flushPolicy = KVXUDFSR_FLUSH_POLICY_POSTPONE;
  return logged(err);
}

// Flushes closed under the full policy, which stays set until the guard has been handled. After a
// failed flush the rollback point is kept, so the volume still has it to go back to.
int full(kvxudfsr_mount* mp, struct vfs_context* ctx) {
  ActionLog log("full_flush");
  mp->flushPolicy = KVXUDFSR_FLUSH_POLICY_FULL;
  const int err = flush_volume(mp, 1, ctx);
  if (guard_pending(mp)) enter_guard(mp, ctx);
  mp->flushPolicy = KVXUDFSR_FLUSH_POLICY_POSTPONE;
  // The rollback point is no longer needed once the volume is flushed whole.
  if (err == 0) (void)drive_command(mp->devvp, WQDIODELETEROLLBACKPOINT, nullptr, ctx);
  return logged(err);
}

// The metadata-location word of the cartridge memory's volume record
// follows the freshly written volume.
int refresh_metadata_location(kvxudfsr_mount* mp, struct vfs_context* ctx) {
  // The whole record is read, one word is replaced and the whole is written back, so the other
  // fields keep their values.
  uint8_t record[KVXUDFSR_CM_RECORD_SIZE] = {};
  int err = kvxudfsr_read_attribute(mp, record, sizeof record, 1, 1, ctx, 0);
  if (err != 0) return err;
  auto* data = reinterpret_cast<wqd_attribute_data*>(record);
  const uint32_t word = kvxudfsr_make_vuvi(mp->current_slot, mp->vds.pmap.type2_metadata.file_loc);
  // The update bit is raised just for a changed word, though the record is written either way.
  if (data->vuvi.vuvi_word != word) {
    data->vuvi.vuvi_word = word;
    mp->cm_update_flags |= KVXUDFSR_CM_BIT_VUVI;
  }
  return kvxudfsr_write_attribute(mp, record, sizeof record, 1, ctx, 0);
}

// A rewritable volume also needs its bitmap and integrity descriptor written, but only after an
// erase that worked.
int initialize(kvxudfsr_mount* mp, struct vfs_context* ctx) {
  ActionLog log("initialize");
  mp->flushPolicy = KVXFS_FLUSH_POLICY_INITIALIZE;
  int err = logged(kvxudfsr_flush_all_erase(mp, ctx));
  if (err == 0 && rewritable(mp)) err = logged(kvxudfsr_flush_bitmap_and_lvid_for_all_erase(mp, ctx));
  // Runs even after a failed erase, and the first error wins: an erase error is returned whatever
  // happens here, while an error here counts only if the steps before gave 0.
  const int cm_err = logged(refresh_metadata_location(mp, ctx));
  if (err == 0) err = cm_err;
  mp->flushPolicy = KVXUDFSR_FLUSH_POLICY_POSTPONE;
  return err;
}

int backtrack(kvxudfsr_mount* mp, uint8_t policy, const char* name, const char* write_once_text,
              struct vfs_context* ctx) {
  ActionLog log(name);
  // No thread will take over the policy on a write-once volume, so it is put back here before the
  // refusal.
  if (!rewritable(mp)) {
    KVX_LOG(kErr, kModFs, "%s\n", write_once_text);
    mp->flushPolicy = KVXUDFSR_FLUSH_POLICY_POSTPONE;
    return EOPNOTSUPP;
  }
  // The backtrack thread owns the policy from here.
  mp->flushPolicy = policy;
  // The old information is cleared before the thread starts, so the thread cannot meet leftovers.
  // The value returned tells whether the thread was started, not how the backtrack ends.
  kvxudfsr_reset_backtrack_information(mp, ctx);
  return logged(kvxudfsr_backtrack_thread_start(mp));
}

// Closes like the full flush, but under the partial policy and without deleting the rollback
// point.
int close_volume(kvxudfsr_mount* mp, struct vfs_context* ctx) {
  ActionLog log("close");
  mp->flushPolicy = KVXUDFSR_FLUSH_POLICY_PARTIAL;
  const int err = flush_volume(mp, 1, ctx);
  if (guard_pending(mp)) enter_guard(mp, ctx);
  mp->flushPolicy = KVXUDFSR_FLUSH_POLICY_POSTPONE;
  return logged(err);
}

// The policy is read once, before the chosen action overwrites it. The verify result is passed on
// by postpone and by the default case, which does nothing else.
int completion_action(kvxudfsr_mount* mp, int verify_result, struct vfs_context* ctx) {
  switch (mp->flushPolicy) {
    case KVXFS_FLUSH_POLICY_POSTPONE:
      return postpone(mp, verify_result, ctx);
    case KVXFS_FLUSH_POLICY_PARTIAL:
      return partial(mp, ctx);
    case KVXFS_FLUSH_POLICY_FULL:
      return full(mp, ctx);
    case KVXFS_FLUSH_POLICY_INITIALIZE:
      return initialize(mp, ctx);
    case KVXFS_FLUSH_POLICY_BACKTRACK:
      return backtrack(mp, KVXFS_FLUSH_POLICY_BACKTRACK, "backtrack", "WO is not backtrack for rollback", ctx);
    case KVXFS_FLUSH_POLICY_BACKTRACK_TO_INITIAL:
      return backtrack(mp, KVXFS_FLUSH_POLICY_BACKTRACK_TO_INITIAL, "backtrack_to_initial",
                       "WO is not backtrack for all erase", ctx);
    case KVXFS_FLUSH_POLICY_CLOSE:
      return close_volume(mp, ctx);
    default:
      return verify_result;
  }
}

void end_exclusive_io(kvxudfsr_mount* mp) {
  if (mp->exclusive_io_mode == 0) return;
  mp->exclusive_io_pid = 0;
  mp->exclusive_io_mode = 0;
  pthread_cond_broadcast(&mp->protect_cond);
}

// The temporary verify mode ends with privileged mode.
int reset_verify(kvxudfsr_mount* mp, struct vfs_context* ctx) {
  if (mp->is_temp_verify_mode == 0) return 0;
  // Calls the switch directly, without the caller check of the reset request, because the exit may
  // run for a holder that is already dead.
  const int err = switch_verify(mp, mp->write_verify_mode ? 0 : 1, ctx);
  if (err == 0) mp->is_temp_verify_mode = 0;
  return err;
}

}  // namespace

extern "C" int kvxudfsr_kvxfsctrl_exit_privileged_mode(struct kvxudfsr_mount* mp, int pid, struct vfs_context* ctx) {
  if (mp == nullptr) return EINVAL;
  KVX_LOG(kInfo, kModFs, "pid=%08x\n", static_cast<unsigned>(pid));
  // With the mode off there is nothing to undo, so a repeated exit returns 0 and does not run the
  // completion action twice.
  if (kvxudfsr_privileged_mode_of(mp) == 0) return 0;
  // Another process may end the mode only once the holder is gone; while it lives, the caller gets
  // EPERM and nothing has been touched yet.
  if (pid != kvxudfsr_privileged_pid_of(mp) && kvxudfsr_privileged_holder_exists(mp)) {
    KVX_LOG(kErr, kModFs, "privileged mode is held by pid=%08x\n",
            static_cast<unsigned>(kvxudfsr_privileged_pid_of(mp)));
    return EPERM;
  }
  // Zero files and zero directories release what the reserve request set aside.
  kvxudfsr_cache_set_reserved_object_count(mp, 0, 0);
  end_exclusive_io(mp);
  const int verify_result = reset_verify(mp, ctx);
  // Placeholders the agent gave since the mount wait for its own rebuild.
  kvxudfsr_rebuild_list_drop_found_at_mount(mp);
  const int err = completion_action(mp, verify_result, ctx);
  // The mode stays on while the action runs, so no other process can register or enter meanwhile.
  // It is cleared even if the action failed, and the registered pid stays, so the same process can
  // enter again.
  if (kvxudfsr_privileged_mode_of(mp) != 0) {
    KVX_LOG(kInfo, kModFs, "EXIT_PRIVILEGED_MODE flag trun off\n");
    __atomic_store_n(&mp->privileged_mode, 0, __ATOMIC_RELEASE);
  }
  char name[kNameSize] = {};
  kvxudfsr_process_name(pid, name, sizeof name);
  KVX_LOG(kNoti, kModFs, "<FS>EXIT_PRIVILEGED_MODE by Process=%s PID=%08x (Status=%08x)\n", name,
          static_cast<unsigned>(pid), static_cast<unsigned>(err));
  return err;
}
