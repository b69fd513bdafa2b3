// The vfs unmount: the final metadata flush, the stop of the read-ahead and
// backtrack threads and of both agents, and the release of everything the
// mount created.
#include <jexkern/kern_support.h>
#include <jexkern/kern_vfs.h>
#include <jexkern/kern_vnode.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kvxudfsr/cachefile.h"
#include "kvxudfsr/channel.h"
#include "kvxudfsr/drive_services.h"
#include "kvxudfsr/flush.h"
#include "kvxudfsr/metacache.h"
#include "kvxudfsr/mount.h"
#include "kvxudfsr/mount_args.h"
#include "kvxudfsr/node_cache.h"
#include "kvxudfsr/oplog.h"
#include "kvxudfsr/process.h"
#include "kvxudfsr/thread_call.h"
#include "kvxudfsr/tree.h"
#include "kvxudfsr/vfsops.h"
#include "kvxudfsr/volume_ops.h"
#include "disc_access.h"
#include "log.h"
#include "volume_ops_internal.h"
#include "wqd_ioctl.h"

using namespace kvxudfsr;

namespace {

// Takes a mounted volume down in a fixed order: early refusals, the stop of the background work,
// the final metadata flush, the vnode flush, the stop of the two agents and the release of the
// mount record. Until both agents are dealt with, an error can still end the call through
// refuse(), which leaves the record in place; after that there is no way back. Each agent has its
// own AgentOps table, which stop_agent() works through. The volume namespace adds helpers for the
// other volume code, among them the flush wrapper and the paired setup and teardown of the locks.
constexpr uint32_t kAgentCloseMs = 5000;
constexpr int kForceCloseVnodes = 2;

const char* tag_of(const kvxudfsr_mount* mp) { return mp->product_serial[0] ? mp->product_serial : "UNKNOWN"; }

// An unmount that ends early keeps the volume mounted.
int refuse(kvxudfsr_mount* mp, int err, vfs_context* ctx) {
  mp->unmounting = 0;
  mp->vol_total_size = 0;
  mp->vol_free_size = 0;
  __atomic_store_n(&mp->vol_size_changed, 0, __ATOMIC_RELEASE);
  kvxudfsr_log_unmount(mp, err, ctx);
  KVX_LOG(kInfo, kModFs, "err=%d", err);
  return err;
}

// Returns at once when backtrack_call is already null, so an unmount that was refused further on
// can be tried again.
void stop_backtrack_thread(kvxudfsr_mount* mp) {
  if (mp->backtrack_call == nullptr) return;
  KVX_LOG(kInfo, kModFs, "kvxudfsr_backtrack_routine end check \n");
  // Waits without a time limit until backtrack_running is clear; the loop also covers spurious
  // wakeups. Only then is the call object freed, so that it does not go away under a running
  // routine.
  pthread_mutex_lock(&mp->backtrack_mutex);
  while (mp->backtrack_running) pthread_cond_wait(&mp->backtrack_cond, &mp->backtrack_mutex);
  pthread_mutex_unlock(&mp->backtrack_mutex);
  thread_call_free(static_cast<thread_call_t>(mp->backtrack_call));
  mp->backtrack_call = nullptr;
}

// Steps 8 and 9 for one agent: 0, or the error that ends an unforced unmount.
struct AgentOps {
  int (*mark_will_free)(kvxudfsr_channel*);
  int (*stop)(kvxudfsr_mount*);
  int (*wait_close)(kvxudfsr_channel*, uint32_t);
  // Both texts are used as format strings with the error as their one argument, so each needs
  // exactly one %d.
  const char* mark_text;
  const char* wait_text;
};

// Runs mark, stop and close wait in that order. Force passes over errors of the first two, but the
// EINVAL for a user agent that would wait for itself is returned even then.
int stop_agent(kvxudfsr_mount* mp, kvxudfsr_channel* chan, const AgentOps& ops, bool force, bool user_agent,
               vfs_context* ctx) {
  int err = ops.mark_will_free(chan);
  if (err != 0) {
    if (!force) {
      KVX_LOG(kErr, kModJexc, "err=%d\n", err);
      return err;
    }
    KVX_LOG(kWarn, kModJexc, ops.mark_text, err);
  }
  // The user agent cannot wait for its own stop.
  if (user_agent && kvxudfsr_user_layer_block(nullptr, vfs_context_pid(ctx))) return EINVAL;
  err = ops.stop(mp);
  if (err != 0 && !force) {
    KVX_LOG(kErr, kModJexc, "err=%d\n", err);
    return err;
  }
  // A failed wait is only logged, forced or not, so an agent that is slow to close does not keep
  // the volume mounted.
  err = ops.wait_close(chan, kAgentCloseMs);
  if (err != 0) KVX_LOG(kWarn, kModJexc, ops.wait_text, err);
  return 0;
}

int zorm_mark_will_free(kvxudfsr_channel* c) { return kvxudfsr_zormdev_mark_will_free(c); }
int zorm_wait_close(kvxudfsr_channel* c, uint32_t ms) { return kvxudfsr_zormdev_wait_close(c, ms); }
int cache_mark_will_free(kvxudfsr_channel* c) { return kvxudfsr_metacache_mark_will_free(c); }
int cache_wait_close(kvxudfsr_channel* c, uint32_t ms) { return kvxudfsr_metacache_wait_close(c, ms); }

const AgentOps kUserAgent = {
    zorm_mark_will_free, kvxudfsr_zorm_unmount, zorm_wait_close,
    "kvxudfsr_zormdev_mark_will_free() return status(%d). MNT_FORCE is specified, so continue unmounting process...\n",
    "kvxudfsr_zormdev_wait_close() return status(%d). MNT_FORCE is specified, so continue unmounting process...\n"};
const AgentOps kCacheAgent = {
    cache_mark_will_free, kvxudfsr_metacache_unmount, cache_wait_close,
    "kvxudfsr_metacache_mark_will_free() return status(%d). MNT_FORCE is specified, so continue unmounting "
    "process...\n",
    "kvxudfsr_metacache_wait_close() return status(%d). MNT_FORCE is specified, so continue unmounting process...\n"};

void free_work_buffers(kvxudfsr_mount* mp) {
  std::free(mp->metadata_efe_image);
  mp->metadata_efe_image = nullptr;
  std::free(mp->lvid_copy);
  mp->lvid_copy = nullptr;
  std::free(mp->lvid_on_disc);
  mp->lvid_on_disc = nullptr;
  std::free(mp->vds_copy);
  mp->vds_copy = nullptr;
  std::free(mp->vds_re_main_copy);
  mp->vds_re_main_copy = nullptr;
  std::free(mp->vds_re_reserve_copy);
  mp->vds_re_reserve_copy = nullptr;
}

}  // namespace

namespace kvxudfsr::volume {

uint64_t now_usec() {
  uint32_t sec = 0, usec = 0;
  clock_get_system_microtime(&sec, &usec);
  // Widened before the multiplication: in 32 bits, 4295 seconds times 1000000 would already pass
  // 4294967295 and wrap.
  return uint64_t{sec} * 1000000u + usec;
}

int run_metadata_flush(kvxudfsr_mount* mp, vfs_context* ctx, int32_t mounting) {
  const int32_t saved = mp->flushPolicy;
  mp->flushPolicy = KVXUDFSR_FLUSH_POLICY_PARTIAL;
  const int err = mp->rewritable_media
                      ? kvxudfsr_flush_metadata_and_descriptor_re(mp, KVXUDFSR_FLUSH_WAIT, 1, 0, ctx, 0, mounting)
                      : kvxudfsr_flush_metadata_and_descriptor(mp, KVXUDFSR_FLUSH_WAIT, 1, 0, ctx, mounting);
  // Only a flush during a mount gets the old policy back. Otherwise POSTPONE stays set, whether or
  // not the flush succeeded.
  mp->flushPolicy = mounting ? saved : KVXUDFSR_FLUSH_POLICY_POSTPONE;
  return err;
}

void caller_name(vfs_context* ctx, char* buf, int size) {
  // Emptied first, so that a lookup that writes nothing leaves an empty name; the last byte is
  // zeroed afterwards in case a long name fills the buffer. size must be at least 1.
  buf[0] = '\0';
  kvxudfsr_process_name(vfs_context_pid(ctx), buf, size);
  buf[size - 1] = '\0';
}

void note_privileged_start(kvxudfsr_mount* mp, vfs_context* ctx) {
  if (kvxudfsr_is_privileged_process(mp, vfs_context_pid(ctx)) && !__atomic_load_n(&mp->ua_mounted, __ATOMIC_ACQUIRE))
    __atomic_add_fetch(&mp->privileged_starts, 1u, __ATOMIC_ACQ_REL);
}

void init_mount_locks(kvxudfsr_mount* mp) {
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_REALTIME);
  pthread_mutex_init(&mp->lvid_mutex, nullptr);
  pthread_mutex_init(&mp->ua_mounted_mutex, nullptr);
  pthread_cond_init(&mp->ua_mounted_cond, &attr);
  pthread_mutex_init(&mp->disc_mutex, nullptr);
  pthread_cond_init(&mp->disc_share_cond, nullptr);
  pthread_mutex_init(&mp->backtrack_mutex, nullptr);
  pthread_cond_init(&mp->backtrack_cond, &attr);
  pthread_mutex_init(&mp->cm_mutex, nullptr);
  pthread_mutex_init(&mp->mount_info_mutex, nullptr);
  pthread_condattr_destroy(&attr);
  kvxudfsr_cache_setup(mp);
}

// Must match init_mount_locks one for one. Destroying a mutex that is held, or a condition that is
// waited on, is undefined, so no thread may still use the record. The cache set up there is ended
// separately, by kvxudfsr_cache_term.
void destroy_mount_locks(kvxudfsr_mount* mp) {
  pthread_mutex_destroy(&mp->lvid_mutex);
  pthread_mutex_destroy(&mp->ua_mounted_mutex);
  pthread_cond_destroy(&mp->ua_mounted_cond);
  pthread_mutex_destroy(&mp->disc_mutex);
  pthread_cond_destroy(&mp->disc_share_cond);
  pthread_mutex_destroy(&mp->backtrack_mutex);
  pthread_cond_destroy(&mp->backtrack_cond);
  pthread_mutex_destroy(&mp->cm_mutex);
  pthread_mutex_destroy(&mp->mount_info_mutex);
}

}  // namespace kvxudfsr::volume

extern "C" int kvxudfsr_vfsop_unmount(mount_t hostmp, int mntflags, vfs_context_t ctx) {
  KVX_ENTER();
  auto* mp = static_cast<kvxudfsr_mount*>(vfs_fsprivate(hostmp));
  WriteLogA(kDebg, kModFs, kTrace, __func__, __LINE__, get_current_thread(), "[%s](tid=%08x) %s:%d mntflags=0x%08x\n",
            mp ? tag_of(mp) : "UNKNOWN", get_current_thread(), __func__, __LINE__, mntflags);
  // Without a record there is nothing to undo. A finished unmount clears the pointer, so a
  // repeated call ends here with 0.
  if (mp == nullptr) return 0;
  const bool force = (mntflags & 1) != 0;

  mp->unmounting = 1;
  if (!force) {
    // Without force the volume is busy while an expected user agent has not reported its mount,
    // while write_open_added is set or while an agent flush runs.
    const bool agent_expected = (kvxudfsr_ext_flags_of(mp) & (KVXUDFSR_EXT_NOZORM | KVXUDFSR_EXT_NOEDIT)) == 0;
    if ((agent_expected && !mp->ua_mounted) || __atomic_load_n(&mp->write_open_added, __ATOMIC_ACQUIRE) ||
        mp->agent_flush_running)
      return refuse(mp, EBUSY, ctx);
  }

  kvxudfsr_cluster_read_buff_umount(mp);
  stop_backtrack_thread(mp);

  // A failed final flush is answered: the staged clusters and the cache
  // files stay for the next mount or a salvage. Unforced, the volume stays
  // mounted; forced, it goes, but its cache files are kept.
  int flush_err = 0;
  if (mp->volume_dirty) {
    flush_err = volume::run_metadata_flush(mp, ctx, 0);
    if (flush_err != 0) {
      KVX_LOG(kErr, kModJexc, "Metadata flush at unmount failed with err=%d\n", flush_err);
      // A read-only volume never takes the changes later either: keeping it
      // mounted would only keep them from the next mount's repair.
      if (!force && flush_err != EROFS) return refuse(mp, flush_err, ctx);
    }
  }

  if (mp->fsmanage_cache_handle != -1) {
    const int err = kvxudfsr_metacache_file_close(mp, mp->fsmanage_cache_handle);
    if (err != 0) KVX_LOG(kErr, kModFs, "kvxudfsr_metacache_file_close failed err=%d\n", err);
    // Marked closed even if the close failed, so that a retry after a refusal does not close the
    // handle again.
    mp->fsmanage_cache_handle = -1;
  }

  // Without force, the first pass leaves out the force flag and a second pass sets it if the first
  // fails. The unmount is refused only when that fails too.
  int err = vflush(hostmp, nullptr, force ? kForceCloseVnodes : 0);
  if (err != 0) err = vflush(hostmp, nullptr, kForceCloseVnodes);
  if (err != 0 && !force) {
    KVX_LOG(kErr, kModJexc, "%s\n", "!err || force_unmount");
    return refuse(mp, err, ctx);
  }

  if (mp->zormdev != nullptr && kvxudfsr_zormdev_is_opened(mp->zormdev)) {
    err = stop_agent(mp, mp->zormdev, kUserAgent, force, true, ctx);
    if (err != 0) return refuse(mp, err, ctx);
  }
  if (mp->metacachedev != nullptr && kvxudfsr_metacache_is_opened(mp->metacachedev)) {
    // Deleted only after a flush without error, since the next mount may need the files otherwise,
    // and while the cache channel is still open.
    if (mp->local_fscache_handle != -1 && flush_err == 0) kvxudfsr_cache_local_fs_cache_del(mp, 1, ctx);
    err = stop_agent(mp, mp->metacachedev, kCacheAgent, force, false, ctx);
    if (err != 0) return refuse(mp, err, ctx);
  }

  // From here on no path leads to refuse(), so what the mount owns can be released.
  free_work_buffers(mp);
  // Cleared before the record is freed, so that a lookup through hostmp finds null and not a
  // dangling pointer.
  vfs_setfsprivate(hostmp, nullptr);

  if ((kvxudfsr_ext_flags_of(mp) & KVXUDFSR_EXT_EXEC_RB) == 0) {
    uint32_t access_mode = mp->mount_info.AccessMode;
    (void)drive_ioctl(mp, WQDIOSETBEFOREACCESSMODE, &access_mode, ctx);
  }
  wqd_protect_key_request end_enable{};
  (void)drive_ioctl(mp, WQDIOCDISABLEWRPROTECT, &end_enable, ctx);
  uint32_t unmounted = 1;
  (void)drive_ioctl(mp, WQDIONOTIFYUNMOUNT, &unmounted, ctx);

  if (mp->zormdev != nullptr) kvxudfsr_zormdev_free(mp->zormdev);
  mp->zormdev = nullptr;
  if (mp->metacachedev != nullptr) kvxudfsr_metacache_free(mp->metacachedev);
  mp->metacachedev = nullptr;
  kvxudfsr_cache_term(mp);
  for (auto& part : mp->partition) kvxudfsr_extent_list_destory(&part.extent_list);

  // With force, or on EROFS, a failed flush is reported although the volume is gone. A non-zero
  // result therefore does not prove that it is still mounted.
  const int result = flush_err;
  mp->unmounting = 0;
  kvxudfsr_log_unmount(mp, result, ctx);
  volume::destroy_mount_locks(mp);
  kvxudfsr_disc_change_guard_term(mp);
  // Logged before the free, because tag_of reads the serial from the record.
  WriteLogA(kDebg, kModFs, kTrace, __func__, __LINE__, get_current_thread(),
            "[%s](tid=%08x) %s:%d mountpoint: 0x%08x (0x%08x)\n\n", tag_of(mp), get_current_thread(), __func__,
            __LINE__, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(hostmp)),
            static_cast<uint32_t>(reinterpret_cast<uintptr_t>(mp)));
  kvxudfsr_mount_free(mp);
  KVX_LOG(kInfo, kModFs, "err=%d", result);
  return result;
}
