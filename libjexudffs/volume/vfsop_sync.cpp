// The timed metadata flush (vfs sync), the root vnode, vfs start, the user
// agent's state test and the walk over the mount's vnodes.
#include <jexkern/kern_vfs.h>
#include <jexkern/kern_vnode.h>

#include <unistd.h>

#include <cerrno>
#include <strings.h>

#include "channel_internal.h"
#include "kvxudfsr/channel.h"
#include "kvxudfsr/drive_services.h"
#include "kvxudfsr/flush.h"
#include "kvxudfsr/mount.h"
#include "kvxudfsr/node.h"
#include "kvxudfsr/node_cache.h"
#include "kvxudfsr/vfsops.h"
#include "kvxudfsr/volume_ops.h"
#include "log.h"
#include "volume_ops_internal.h"

using namespace kvxudfsr;

namespace {

constexpr int32_t kRootLockMs = 1000;
constexpr uint32_t kVnodeIterateAll = 0x100;

kvxudfsr_mount* mount_of(mount_t hostmp) {
  auto* mp = static_cast<kvxudfsr_mount*>(vfs_fsprivate(hostmp));
  if (mp == nullptr) KVX_LOG(kErr, kModJexc, "%s\n", "kvxudfsrmp");
  return mp;
}

// Steps 2-3: 16 when another activity holds the volume; 1 when the sync ends
// here with 0 (the agent flushed its buffers).
int busy_or_agent_flushed(kvxudfsr_mount* mp, const char* caller, int* agent_stopped) {
  if (mp->lvid_type_change_running) {
    KVX_LOG(kNoti, kModJexc, "set lvid integrity type, busy %s\n", caller);
    return EBUSY;
  }
  if (mp->agent_flush_running) {
    KVX_LOG(kWarn, kModJexc, "packed flush, busy %s\n", caller);
    return EBUSY;
  }
  if (__atomic_load_n(&mp->write_open_added, __ATOMIC_ACQUIRE) && strcasecmp(caller, "umount") == 0) return EBUSY;
  *agent_stopped = kvxudfsr_check_zormuseragent(mp);
  const bool agent_serves = mp->zormdev != nullptr && kvxudfsr_zormdev_is_opened(mp->zormdev);
  // The agent's packed-file proxy keeps privileged mode, in this process,
  // after every file it holds was closed: only the agent's buffer flush ends
  // it, so it is asked for then too, or no timed flush would ever run.
  const bool agent_privileged =
      kvxudfsr_privileged_mode_of(mp) != 0 && kvxudfsr_privileged_pid_of(mp) == static_cast<int32_t>(getpid());
  if (agent_serves && (__atomic_load_n(&mp->write_open_added, __ATOMIC_ACQUIRE) || agent_privileged)) {
    KVX_LOG(kDebg, kModFs, "kvxudfsr_zorm_flush_buffers flags=%d\n", 0);
    mp->agent_flush_running = 1;
    const int err = kvxudfsr_zorm_flush_buffers(mp, 0);
    mp->agent_flush_running = 0;
    KVX_LOG(kDebg, kModFs, "kvxudfsr_zorm_flush_buffers ret=%d\n", err);
    if (err == 0 || err == EBUSY) return 1;
    // Data the agent failed to write out was closed with success long ago,
    // and this sync's own caller does not listen: the next sync that would
    // answer success answers this error instead.
    if (err != ENODATA) {
      KVX_LOG(kErr, kModJexc, "buffer flush triggered by timer... failed with err=%d\n", err);
      __atomic_store_n(&mp->agent_flush_error, err, __ATOMIC_RELEASE);
    }
  }
  return 0;
}

}  // namespace

extern "C" int kvxudfsr_check_zormuseragent(struct kvxudfsr_mount* mp) {
  if (mp == nullptr || mp->zormdev == nullptr) return 0;
  if (kvxudfsr_ext_flags_of(mp) & KVXUDFSR_EXT_IGNORE_ISOLATION) return 0;
  kvxudfsr_channel* chan = mp->zormdev;
  // Only an agent that served this mount can have stopped: a mount made
  // without one (no agent ever opened the channel) is flushed like any other.
  pthread_mutex_lock(&chan->open_mtx);
  const bool served = chan->opened_since_alloc;
  pthread_mutex_unlock(&chan->open_mtx);
  if (!served || kvxudfsr_zormdev_is_opened(chan) || chan->status.load() == KVX_CHANNEL_CLOSING) return 0;
  KVX_LOG(kErr, kModFs, "ZORM User Agent stop unexpected\n");
  return 1;
}

extern "C" int kvxudfsr_vfsop_sync(mount_t hostmp, int waitfor, vfs_context_t ctx) {
  KVX_ENTER();
  kvxudfsr_mount* mp = mount_of(hostmp);
  if (mp == nullptr) return EINVAL;
  KVX_LOG(kDebg, kModFs, "waitfor=%u\n", static_cast<unsigned>(waitfor));
  char caller[128];
  volume::caller_name(ctx, caller, sizeof caller);

  int agent_stopped = 0;
  int err = busy_or_agent_flushed(mp, caller, &agent_stopped);
  if (err == 1) return 0;
  if (err != 0) return err;

  const uint64_t now = volume::now_usec();
  volume::note_privileged_start(mp, ctx);
  if (kvxudfsr_privileged_mode_of(mp)) {
    KVX_LOG(kWarn, kModJexc, "privileged_mode, busy %s\n", caller);
    return EBUSY;
  }
  if (__atomic_load_n(&mp->sync_state, __ATOMIC_ACQUIRE) == KVXUDFSR_SYNC_RUNNING) {
    KVX_LOG(kWarn, kModJexc, "already syncing, busy %s\n", caller);
    return EBUSY;
  }
  // Read once: a flush that ends meanwhile clears it.
  const uint64_t changed = __atomic_load_n(&mp->vol_last_partial_flush_time, __ATOMIC_ACQUIRE);
  if (changed == 0) {
    KVX_LOG(kInfo, kModJexc, "flushtime is 0. flushPolicy=%d\n", mp->flushPolicy);
    return 0;
  }
  if (now - changed < uint64_t{mp->clean_vol_inval_sec} * 1000000u) {
    KVX_LOG(kInfo, kModJexc, "flushtime < %d Sec. no metadata flush\n", static_cast<int>(mp->clean_vol_inval_sec));
    return 0;
  }
  if (mp->backtrack_call != nullptr) {
    KVX_LOG(kErr, kModJexc, " backtrack is no flush\n");
    return 0;
  }
  if (agent_stopped) return 0;
  if (!mp->volume_dirty) return 0;
  if (mp->root_node == nullptr) {
    KVX_LOG(kNoti, kModJexc, "rootnode is NULL %s\n", caller);
    return 0;
  }
  err = kvxudfsr_cache_lock_node(mp->root_node, kRootLockMs);
  if (err != 0) {
    KVX_LOG(kNoti, kModJexc, "lock rootnode err=%d %s\n", err, caller);
    return err;
  }
  err = volume::run_metadata_flush(mp, ctx, 0);
  if (mp->disc_change_guard) kvxudfsr_system_guard_disc_change(mp, ctx);
  kvxudfsr_cache_unlock_node(mp->root_node);
  if (err != 0) KVX_LOG(kErr, kModJexc, "Metadata flush triggered by timer... failed with err=%d\n", err);
  KVX_LOG(kInfo, kModFs, "err=%d", err);
  return err;
}

extern "C" int kvxudfsr_vfsop_root(mount_t hostmp, vnode_t* vpp, vfs_context_t ctx) {
  KVX_ENTER();
  kvxudfsr_mount* mp = mount_of(hostmp);
  if (vpp) *vpp = nullptr;
  if (mp == nullptr || vpp == nullptr) return EINVAL;
  volume::note_privileged_start(mp, ctx);
  // The vnode binding takes the root-vnode mutex itself for the root.
  vnode_t vp = mp->root_node ? kvxudfsr_cache_get_vnode(mp, mp->root_node, nullptr, ctx, 0) : nullptr;
  const int err = vp ? 0 : EINVAL;
  *vpp = vp;
  KVX_LOG(kInfo, kModFs, "err=%d", err);
  return err;
}

extern "C" int kvxudfsr_vfsop_start(mount_t hostmp, int, vfs_context_t ctx) {
  KVX_ENTER();
  kvxudfsr_mount* mp = mount_of(hostmp);
  if (mp != nullptr) volume::note_privileged_start(mp, ctx);
  return 0;
}

extern "C" int kvxudfsr_vnode_iterate_cb(struct vnode* vp, void* arg) {
  auto* a = static_cast<kvxudfsr_vnode_iterate_args*>(arg);
  if (a->fsync) {
    a->result = VNOP_FSYNC(vp, a->waitfor, a->ctx);
    if (a->result != 0) KVX_LOG(kInfo, kModFs, "err=%d", a->result);
  } else {
    a->result = 0;
  }
  // The vnode of an inactive node goes with its entry: the node must stop
  // pointing at it first, or it keeps a dead vnode and the clean-up never
  // frees it. The release looks at the node's status itself.
  if (a->recycle && kvxudfsr_cache_release_inactive_vnode(vp)) vnode_recycle(vp);
  ++a->count;
  return 0;
}

extern "C" kvxudfsr_vnode_iterate_args kvxudfsr_sync_all_vnodes(struct kvxudfsr_mount* mp, struct vfs_context* ctx) {
  kvxudfsr_vnode_iterate_args args{ctx, 1, kvxudfsr_cache_has_inactive(mp), 1, 0, 0};
  if (mp != nullptr) vnode_iterate(mp->host_mount, kVnodeIterateAll, kvxudfsr_vnode_iterate_cb, &args);
  return args;
}

extern "C" int kvxudfsr_flush_all_node_cluster(struct kvxudfsr_mount* mp, struct vfs_context* ctx) {
  KVX_ENTER();
  if (mp == nullptr) return EINVAL;
  // A vnode's fsync with wait flag 1 pushes nothing (no clusters or dirty
  // buffers are kept) and waits for no agent, so with no inactive node to
  // recycle the walk would only visit every vnode of the tree, and it runs
  // three times per file written.
  if (ctx != nullptr && !kvxudfsr_cache_has_inactive(mp)) return 0;
  const kvxudfsr_vnode_iterate_args args = kvxudfsr_sync_all_vnodes(mp, ctx);
  if (args.result != 0) KVX_LOG(kErr, kModJexc, "err=%d\n", args.result);
  return args.result;
}
