// Volume dirty marking with its rollback data in the cartridge memory, the
// backtrack thread that has the driver roll the volume back, the driver's
// backtrack information, and the restart of an interrupted backtrack at
// mount.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "cm_internal.h"
#include "ctl_handlers.h"
#include "disc_access.h"
#include "kvxudfsr/backtrack.h"
#include "internal.h"
#include "kvxudfsr/datapath.h"
#include "kvxudfsr/drive_services.h"
#include "kvxudfsr/metacache.h"
#include "kvxudfsr/mountinfo.h"
#include "kvxudfsr/process.h"
#include "kvxudfsr/thread_call.h"
#include "kvxudfsr/vds_flush.h"
#include "kvxudfsr/volume.h"
#include "log.h"
#include "wqd_format_records.h"
#include "wqd_ioctl.h"

using namespace kvxudfsr;

namespace {

constexpr uint8_t kMaxPolicy = KVXFS_FLUSH_POLICY_CLOSE;
constexpr uint32_t kMarkedWord = KVXUDFSR_BACKTRACK_MARKED_WORD;
constexpr uint16_t kVuviAllocation = 140;
constexpr uint32_t kVuviValueAt = 4 + sizeof(wqd_cm_attr_header);
// Byte of the volume-type flag: the implementation identifier's byte 20.
constexpr size_t kVolumeTypeFlag = offsetof(wqd_cm_vuvi, impl_id) + 20;

void drop_fsmanage_cache(kvxudfsr_mount* mp, struct vfs_context* ctx) {
  mp->disc_change_counting_off = 1;
  if (mp->fsmanage_cache_handle != -1) {
    kvxudfsr_metacache_file_close(mp, mp->fsmanage_cache_handle);
    mp->fsmanage_cache_handle = -1;
  }
  kvxudfsr_metacache_fsmanage_delete(mp, ctx);
}

// Records the rollback target of a backtrack mark in the 1500h value.
int record_rollback_data(kvxudfsr_mount* mp, const KVXFS_FLUSH_POLICY& rec, struct vfs_context* ctx) {
  const bool initial = rec.FsFlushPolicy == KVXFS_FLUSH_POLICY_BACKTRACK_TO_INITIAL;
  if (initial) KVX_LOG(kInfo, kModFs, rec.VolumeType ? "VolumeType 1\n" : "VolumeType 0\n");
  std::vector<uint8_t> raw(KVXUDFSR_CM_RECORD_SIZE, 0);
  int err = kvxudfsr_read_attribute(mp, raw.data(), KVXUDFSR_CM_RECORD_SIZE, 1, 0, ctx, 0);
  if (err != 0) {
    KVX_LOG(kErr, kModFs, "Failed to READ ATTRIBUTE for rollback data err =  %d. \n", err);
    return EIO;
  }
  wqd_cm_vuvi& v = reinterpret_cast<wqd_attribute_data*>(raw.data())->vuvi;
  if (initial) {
    reinterpret_cast<uint8_t*>(&v)[kVolumeTypeFlag] = rec.VolumeType ? 1 : 0;
    v.target_volseq = 1;
    v.target_address = 0;
  } else {
    v.target_volseq = mp->vds.pvd.vds_num;
    v.target_address = uint64_t{mp->rollback_mfe_lsn} << 32 | mp->rollback_fsd_lsn;
  }
  v.vuvi_word = kMarkedWord;
  mp->cm_update_flags |= KVXUDFSR_CM_BIT_VUVI;
  err = kvxudfsr_write_attribute(mp, raw.data(), KVXUDFSR_CM_RECORD_SIZE, 1, ctx, 0);
  if (err != 0) {
    KVX_LOG(kErr, kModFs, "Failed to WRITE ATTRIBUTE for rollback data err =  %d. \n", err);
    return EIO;
  }
  return 0;
}

// Steps 4-9 of a mark, after the dirty level was raised.
int apply_mark(kvxudfsr_mount* mp, const KVXFS_FLUSH_POLICY& rec, struct vfs_context* ctx) {
  const uint8_t policy = rec.FsFlushPolicy;
  const bool write_once = !mp->rewritable_media;
  const bool full_refresh = policy == KVXFS_FLUSH_POLICY_FULL && (kvxudfsr_ext_flags_of(mp) & KVXUDFSR_EXT_EXEC_RB);
  int err = 0;
  bool loaded = false;
  if (policy == KVXFS_FLUSH_POLICY_INITIALIZE) {
    if (!write_once && mp->current_slot != mp->last_written_slot) {
      kvxudfsr_change_disc_and_refresh_data(mp, ctx, 0);
      loaded = true;
    } else if (write_once && (err = kvxudfsr_check_finalize_disc(mp, ctx)) != 0) {
      return err;
    }
  }
  if (full_refresh && write_once && (err = kvxudfsr_check_finalize_disc(mp, ctx)) != 0) return err;
  if (!loaded && (policy == KVXFS_FLUSH_POLICY_BACKTRACK || policy == KVXFS_FLUSH_POLICY_BACKTRACK_TO_INITIAL)) {
    if ((err = record_rollback_data(mp, rec, ctx)) != 0) return err;
  }
  if (!loaded && mp->current_slot != mp->last_written_slot) kvxudfsr_change_disc_and_refresh_data(mp, ctx, full_refresh);
  err = kvxudfsr_update_session_Ex(mp, ctx, KVXUDFSR_SESSION_OPEN);
  if (err != 0) {
    KVX_LOG(kErr, kModFs, "err=%d\n", err);
    return err;
  }
  if (policy == KVXFS_FLUSH_POLICY_PARTIAL && kvxudfsr_is_vds_link(mp)) {
    err = kvxudfsr_vds_unlink(mp, ctx);
    if (err != 0) {
      KVX_LOG(kErr, kModFs, "err=%d\n", err);
      return err;
    }
  }
  return 0;
}

int send_backtrack_start(kvxudfsr_mount* mp, uint8_t policy, uint32_t skip_target, uint32_t clear_target,
                         struct vfs_context* ctx) {
  wqd_backtrack_request rq{};
  rq.policy = policy;
  rq.skip_target = skip_target;
  rq.clear_target = clear_target;
  rq.drive_verify = mp->write_verify_mode ? 1 : 0;
  return drive_command(mp->devvp, WQDIOBACKTRACKSTART, &rq, ctx);
}

// The policy the privileged-mode exit left for the thread: its own byte, or
// the mount's backtrack dirty level when only that was set.
uint8_t policy_of(const kvxudfsr_mount* mp) {
  if (mp->backtrack_policy != 0) return mp->backtrack_policy;
  const int32_t level = mp->flushPolicy;
  return (level == KVXFS_FLUSH_POLICY_BACKTRACK || level == KVXFS_FLUSH_POLICY_BACKTRACK_TO_INITIAL)
             ? static_cast<uint8_t>(level)
             : 0;
}

void backtrack_routine(void* param0, void*) { kvxudfsr_backtrack_routine(static_cast<kvxudfsr_mount*>(param0)); }

}  // namespace

extern "C" {

KVXUDFSR_CTL_HANDLER(mark_volume_dirty, KVXFS_FLUSH_POLICY) {
  (void)node;
  kvxudfsr_mount* mp = kvxudfsrmp;
  if (mp == nullptr || rec == nullptr) return EINVAL;
  const uint8_t policy = rec->FsFlushPolicy;
  if (policy > kMaxPolicy) {
    KVX_LOG(kErr, kModFs, "Illegal Flush Plicy(%d)", policy);
    return EINVAL;
  }
  if (!kvxudfsr_caller_may_modify(pid)) {
    KVX_LOG(kErr, kModFs, "dirty mark refused to a non-root process (pid=%d)\n", pid);
    return EPERM;
  }
  // A backtrack returns to the rollback point this mount was given. Without
  // one the recorded target would be address 0, which the next mount takes
  // for a backtrack to the initial state: the whole volume would be lost.
  if (policy == KVXFS_FLUSH_POLICY_BACKTRACK && (mp->rollback_mfe_lsn == 0 || mp->rollback_fsd_lsn == 0)) {
    KVX_LOG(kErr, kModFs, "backtrack refused: the volume is not mounted at a rollback point\n");
    return EINVAL;
  }
  if (policy >= KVXFS_FLUSH_POLICY_FULL && policy <= KVXFS_FLUSH_POLICY_BACKTRACK_TO_INITIAL)
    drop_fsmanage_cache(mp, ctx);
  const int32_t before = mp->flushPolicy;
  mp->flushPolicy = std::max<int32_t>(before, policy);
  const int err = apply_mark(mp, *rec, ctx);
  // A failed mark leaves the level that earlier marks asked for, so their
  // changes are still flushed; the caller learns of the failure.
  if (err != 0) {
    mp->flushPolicy = before;
    KVX_LOG(kErr, kModFs, "mark volume dirty (policy %d) failed. err=%d flushPolicy=%d\n", policy, err, before);
  }
  return err;
}

int kvxudfsr_backtrack_thread_start(struct kvxudfsr_mount* mp) {
  if (mp == nullptr) return EINVAL;
  pthread_mutex_lock(&mp->backtrack_mutex);
  if (mp->backtrack_call == nullptr) {
    mp->backtrack_call = thread_call_allocate(backtrack_routine, mp);
    if (mp->backtrack_call == nullptr) {
      pthread_mutex_unlock(&mp->backtrack_mutex);
      KVX_LOG(kErr, kModFs, "allocating backtrack thread is failed\n");
      return ENOMEM;
    }
  }
  auto* call = static_cast<thread_call_t>(mp->backtrack_call);
  if (mp->backtrack_running || thread_call_is_running(call)) {
    pthread_mutex_unlock(&mp->backtrack_mutex);
    KVX_LOG(kErr, kModFs, "backtrack thread is already running.\n");
    return EINVAL;
  }
  mp->backtrack_error = 0;
  mp->backtrack_running = 1;
  if (thread_call_enter(call) != 0) {
    mp->backtrack_running = 0;
    pthread_mutex_unlock(&mp->backtrack_mutex);
    KVX_LOG(kErr, kModFs, "backtrack thread is already running.\n");
    return EINVAL;
  }
  pthread_mutex_unlock(&mp->backtrack_mutex);
  return 0;
}

void kvxudfsr_backtrack_routine(struct kvxudfsr_mount* mp) {
  const bool was_open = (kvxudfsr_get_lvid_integrity_type(mp) & 1) == 0;
  disc_mutex_lock(mp);
  const int err = send_backtrack_start(mp, policy_of(mp), 0, 0, nullptr);
  disc_mutex_unlock(mp);
  if (err != 0) KVX_LOG(kErr, kModFs, "WQDIOBACKTRACKSTART err:%d\n", err);
  mp->backtrack_policy = 0;
  if (was_open) {
    uint32_t blink = 0;
    drive_command(mp->devvp, WQDIOBLINKACCESSLED, &blink, nullptr);
  }
  mp->written = 0;
  pthread_mutex_lock(&mp->backtrack_mutex);
  // Kept for the information query and the waiters: a failed start must not
  // look like a finished backtrack.
  mp->backtrack_error = err;
  mp->backtrack_running = 0;
  pthread_cond_broadcast(&mp->backtrack_cond);
  pthread_mutex_unlock(&mp->backtrack_mutex);
  KVX_LOG(kWarn, kModFs, "kvxudfsr_backtrack_routine end status:%d\n", err);
}

void kvxudfsr_reset_backtrack_information(struct kvxudfsr_mount* mp, struct vfs_context* ctx) {
  if (mp == nullptr) return;
  drive_command(mp->devvp, WQDIORESETBACKTRACKINFO, nullptr, ctx);
}

KVXUDFSR_CTL_HANDLER(get_volume_backtrack_information, KVXFS_BACKTRACK_INFORMATION) {
  (void)node, (void)pid;
  kvxudfsr_mount* mp = kvxudfsrmp;
  if (mp == nullptr || rec == nullptr) return EINVAL;
  wqd_backtrack_progress progress{};
  const int err = drive_command(mp->devvp, WQDIOGETBACKTRACKINFO, &progress, ctx);
  if (err != 0) {
    KVX_LOG(kErr, kModFs, "err=%d\n", err);
    return err;
  }
  static_assert(sizeof progress == sizeof *rec, "backtrack information is the driver's record");
  std::memcpy(rec, &progress, sizeof *rec);
  pthread_mutex_lock(&mp->backtrack_mutex);
  const bool start_failed = !mp->backtrack_running && mp->backtrack_error != 0;
  pthread_mutex_unlock(&mp->backtrack_mutex);
  if (start_failed) rec->Status = KVXFS_BACKTRACK_STATUS_FAILED;
  return 0;
}

int kvxudfsr_backtrack_delete_info(struct kvxudfsr_mount* mp, struct vfs_context* ctx, int* started) {
  if (started) *started = 0;
  if (mp == nullptr) return EINVAL;
  uint8_t answer[kVuviAllocation] = {};
  const int err = read_cm_attributes(mp, WQD_CM_ATTR_VUVI, answer, sizeof answer, ctx);
  if (err != 0) {
    kvxudfsr_set_mntinfo_wrprot_reason(mp, KVXFS_WRITE_PROTECT_CM_CONDITIONS, 1, ctx);
    KVX_LOG(kErr, kModFs, "read attribute failed. do read only mount\n");
    return 0;
  }
  if (get_be16(answer + 4) != WQD_CM_ATTR_VUVI) return 0;
  const uint8_t* value = answer + kVuviValueAt;
  const uint16_t volseq = get_be16(value + offsetof(wqd_cm_vuvi, target_volseq));
  const uint8_t* at = value + offsetof(wqd_cm_vuvi, target_address);
  const uint64_t address = uint64_t{get_be32(at)} << 32 | get_be32(at + 4);
  // The driver marks the target disc done by setting the address to ones;
  // what it left undone after that is finished here.
  if (volseq == 0 || address != KVXUDFSR_BACKTRACK_TARGET_DONE) return 0;
  const int res = send_backtrack_start(mp, WQD_BACKTRACK_POLICY_ROLLBACK, 1, 1, ctx);
  if (res == 0 && started) *started = 1;
  return res;
}

}  // extern "C"
