// Close of a file or folder: the counts of open, the user agent's handle
// returned, the companion proxy dissolved, parity information of a newly
// written file, and the recovery-required list for a file that could not be
// read.
#include <cerrno>

#include "kvxudfsr/channel.h"
#include "kvxudfsr/datapath.h"
#include "kvxudfsr/drive_services.h"
#include "kvxudfsr/flush.h"
#include "kvxudfsr/flush_rw.h"
#include "kvxudfsr/mountinfo.h"
#include "kvxudfsr/parity_info.h"
#include "kvxudfsr/timestamp.h"
#include "kvxudfsr/vfsops.h"
#include "kvxudfsr/zorm_client.h"
#include "log.h"
#include "node_internal.h"
#include "vnop_b_internal.h"
#include "wqd_client.h"

// The rewritable flushes are linked in where they are built.
#pragma weak kvxudfsr_flush_metadata_and_descriptor_re

#pragma weak cluster_push

using namespace kvxudfsr;
using namespace kvxudfsr::vnop;


namespace {

constexpr uint32_t kParityMedium = 242;

int close_udf_or_proxy(struct kvxudfsr_mount* mp, Node* node, struct vnode* vp, int mode, struct vfs_context* ctx) {
  // The buffer code locks the node itself.
  const uint32_t levels = release_node_lock(node);
  const int pushed = cluster_push ? cluster_push(vp, kIoSync | kIoClose) : 0;
  if (pushed != 0) KVX_LOG(kWarn, kModFs, "cluster_push non-zero return=%d\n", pushed);
  retake_node_lock(node, levels);

  if (mode & kFRead) count_down(&mp->open_read_count);
  if (mode & kFWrite) {
    count_down(&mp->open_write_count);
    if ((node->attributes & KVXUDFSR_NODE_ATTR_MANUAL_ALLOCATION) && node->status != KVXUDFSR_NODE_STATUS_INACTIVE) {
      const int err = kvxudfsr_cache_set_file_size(node, node->recorded_length);
      if (err != 0) {
        KVX_LOG(kErr, kModFs, "err=%d\n", err);
        return err;
      }
    }
    if (node->type == KVXUDFSR_NODE_TYPE_PROXY && kvxudfsr_cache_is_dollar_proxyfile(node)) {
      node->write_open = 0;
      node->type = KVXUDFSR_NODE_TYPE_UDF;
      count_down(&node->read_open_count);
    } else if (node->type == KVXUDFSR_NODE_TYPE_PROXY) {
      // The master keeps what its companion recorded: a later writer's
      // companion starts from it, and a writer that then writes nothing
      // leaves the file as it was.
      // Stored atomically: the master's writer reads it under the master's lock.
      if (node->master && node->master != node)
        __atomic_store_n(&node->master->recorded_length, node->recorded_length, __ATOMIC_RELEASE);
      if (node->master) kvxudfsr_cache_update_zoneid_map(node->master);
    } else {
      count_down(&node->read_open_count);
    }
  } else if (node->type == KVXUDFSR_NODE_TYPE_UDF) {
    count_down(&node->read_open_count);
  }
  if (node->read_error == 1) {
    const int err = kvxudfsr_update_recovery_req_file(mp, node, ctx);
    if (err != 0) {
      KVX_LOG(kErr, kModFs, "err=%d\n", err);
      return err;
    }
  }
  return 0;
}

// Inactivates the node's proxy and the proxy's parity node among the
// children of "$"; the first failure is kept.
int dissolve_companions(struct kvxudfsr_mount* mp, Node* node, int* status) {
  Node* shadow = mp->shadow_node;
  if (shadow == nullptr) return ENOENT;
  kvxudfsr_cache_lock_node(shadow, KVXUDFSR_NO_TIME_LIMIT);
  Node* proxy = node->proxy;
  Node* companions[2] = {proxy, proxy ? proxy->parity_node : nullptr};
  for (Node* c : companions) {
    if (c == nullptr || c->parent != shadow) continue;
    kvxudfsr_cache_lock_node(c, KVXUDFSR_NO_TIME_LIMIT);
    if (c->vp) {
      if (vcount(c->vp) != 0) KVX_LOG(kInfo, kModFs, "not usecount zero (usecount:%d)\n", vcount(c->vp));
      const int err = kvxudfsr_cache_inactivate_node(c, 0);
      if (err != 0) {
        KVX_LOG(kErr, kModFs, "failed to inactivate_node err:%d\n", err);
        if (*status == 0) *status = err;
      }
    } else {
      KVX_LOG(kInfo, kModFs, "vnode is NULL\n");
    }
    kvxudfsr_cache_unlock_node(c);
  }
  kvxudfsr_cache_unlock_node(shadow);
  return 0;
}

// Takes the vnode of a proxy away and frees the proxy.
void drop_proxy(Node* proxy) {
  if (proxy == nullptr) return;
  if (proxy->vp) {
    struct vnode* vp = proxy->vp;
    kvxudfsr_cache_reclaim_vnode(vp, nullptr);
    pthread_mutex_lock(&devroot_mtx);
    vnode_recycle(vp);
    pthread_mutex_unlock(&devroot_mtx);
  }
  kvxudfsr_cache_clean_up_inactive_node(proxy);
}

int close_parity(struct kvxudfsr_mount* mp, Node* node) {
  Node* parity = node->parity_node;
  if (parity == nullptr) return 0;
  parity->type = KVXUDFSR_NODE_TYPE_UDF;
  if (mp->medium_type != kParityMedium || node->open_entry != nullptr) return 0;
  // The parity node goes below, once its proxy is gone: the record keeps it.
  int err =
      kvxudfsr_cache_parity_info_creating_from_parity(mp, node->parent, &node->parity_node, &node->parity_info, 0);
  if (err != 0) {
    KVX_LOG(kErr, kModFs, "err=%d\n", err);
    return err;
  }
  drop_proxy(parity->proxy);
  parity->proxy = nullptr;
  drop_proxy(node->proxy);
  node->proxy = nullptr;
  if ((err = kvxudfsr_cache_inactivate_node(parity, 1)) == 0) err = kvxudfsr_cache_clean_up_inactive_node(parity);
  node->parity_node = nullptr;
  if (err != 0) KVX_LOG(kErr, kModFs, "err=%d\n", err);
  return err;
}

int close_master(struct kvxudfsr_mount* mp, Node* node, int mode, struct vfs_context* ctx, bool* entry_pending) {
  if (is_folder(node)) {
    KVX_LOG(kWarn, kModFs, "target is directory but master node\n");
    return 0;
  }
  node->append_pos = 0;
  node->closing = 1;
  node->open_mode = 0;
  // The agent's close syncs the volume before the file's own entry can be
  // written: that flush must not leave the disc without it.
  if (mode & kFWrite) __atomic_add_fetch(&mp->closes_under_way, 1, __ATOMIC_ACQ_REL);
  const int zorm_err = kvxudfsr_zorm_return_handle(node, mode);
  if (mode & kFWrite) __atomic_sub_fetch(&mp->closes_under_way, 1, __ATOMIC_ACQ_REL);
  node->closing = 0;
  if (!(mode & kFWrite)) return 0;

  int status = 0;
  if (const int err = dissolve_companions(mp, node, &status)) return err;
  if (node->udf_data && node->udf_data->efe_loc == 0xFFFFFFFFu) node->pending_first_write = 1;
  node->write_open = 0;
  node->type = KVXUDFSR_NODE_TYPE_UDF;
  drop_write_open_entry(mp, node);
  // A flush while the file was open (the agent's close syncs the volume
  // before the file's own entry can be written) wrote its folder without
  // it: both are written again now that it is closed, before the close
  // returns (see flush_closed_entry).
  if (node->udf_data) {
    *entry_pending = zorm_err == 0 && status == 0;
    kvxudfsr_cache_entry_returns(node);
    if (const int err = kvxudfsr_cache_set_dirty(node)) KVX_LOG(kErr, kModFs, "err=%d\n", err);
    if (node->parent) {
      if (const int err = kvxudfsr_cache_set_parent_dirty(node)) KVX_LOG(kErr, kModFs, "err=%d\n", err);
    }
    if (__atomic_load_n(&mp->vol_last_partial_flush_time, __ATOMIC_ACQUIRE) == 0 &&
        !(kvxudfsr_ext_flags_of(mp) & KVXUDFSR_EXT_NOEDIT)) {
      const int err = kvxudfsr_update_session(mp, ctx, KVXUDFSR_SESSION_OPEN);
      if (err == 0)
        kvxudfsr_update_vol_last_partial_flush_time(mp);
      else
        KVX_LOG(kErr, kModFs, "err=%d\n", err);
    }
  }
  if (const int err = close_parity(mp, node)) return err;
  node->proxy = nullptr;
  node->master = nullptr;
  if (zorm_err == 0 && status == 0) return 0;
  KVX_LOG(kWarn, kModFs, "ZORM CLOSE or other failed zorm_err=%d Status=%d\n", zorm_err, status);
  if (zorm_err == ENOSPC || zorm_err == EPERM) return zorm_err;
  // The agent could not write the file out. Its program may not hear it
  // (a release has no caller, nor has a close at a writer's exit), so the
  // cartridge keeps it as a file to recover.
  if (zorm_err != 0) {
    const int err = kvxudfsr_update_recovery_req_file(mp, node, ctx);
    if (err == 0)
      KVX_LOG(kWarn, kModFs, "[%s] was not written out (err=%d): it is a recovery-required file now\n",
              node->vfs_name ? node->vfs_name : "", zorm_err);
    else
      KVX_LOG(kErr, kModFs, "err=%d\n", err);
  }
  kvxudfsr_report_error(mp, 1, ctx);
  return zorm_err;
}

// A partial metadata flush run for a close (`close_session`: the session is
// closed by it); its result.
int flush_for_close(struct kvxudfsr_mount* mp, int32_t close_session, struct vfs_context* ctx) {
  const int32_t policy = mp->flushPolicy;
  mp->flushPolicy = KVXUDFSR_FLUSH_POLICY_PARTIAL;
  int err = 0;
  if (!mp->rewritable_media)
    err = kvxudfsr_flush_metadata_and_descriptor(mp, KVXUDFSR_FLUSH_WAIT, close_session, 0, ctx, 0);
  else if (kvxudfsr_flush_metadata_and_descriptor_re)
    err = kvxudfsr_flush_metadata_and_descriptor_re(mp, KVXUDFSR_FLUSH_WAIT, close_session, 0, ctx, 0, 0);
  mp->flushPolicy = policy;
  if (err != 0) KVX_LOG(kErr, kModFs, "flush after the close failed err=%d\n", err);
  return err;
}

// A flush that ran while a written file was being closed left its short disc
// for later, as the file's entry was not written yet. With the close done,
// that flush runs now: the file goes onto the full disc, and writing moves
// on before the next file. True when it ran.
bool flush_held_next_disc(struct kvxudfsr_mount* mp, struct vfs_context* ctx, int* err) {
  if (__atomic_load_n(&mp->closes_under_way, __ATOMIC_ACQUIRE) != 0) return false;
  if (!__atomic_exchange_n(&mp->next_disc_held, 0, __ATOMIC_ACQ_REL)) return false;
  if (kvxudfsr_mount_is_read_only(mp)) return false;
  if (__atomic_load_n(&mp->sync_state, __ATOMIC_ACQUIRE) == KVXUDFSR_SYNC_RUNNING ||
      kvxudfsr_privileged_mode_of(mp)) {
    // The flush under way, or the next one, moves on.
    __atomic_store_n(&mp->next_disc_held, 1, __ATOMIC_RELEASE);
    return false;
  }
  *err = flush_for_close(mp, 1, ctx);
  return true;
}

// Whether the file's entry and its folder are still to be written.
bool entry_dirty(struct vnode* vp) {
  Node* node = kvxudfsr_cache_get_node(vp, 1);
  if (node == nullptr) return true;
  const bool dirty = node->cache_dirty || (node->parent != nullptr && node->parent->cache_dirty);
  kvxudfsr_cache_unlock_node(node);
  return dirty;
}

// The entry of a file written through the agent, finished after the
// agent's own sync, goes to the disc before the close returns: a close
// answered 0 must not depend on a later flush that may fail, or on a
// process that may be killed before it. A flush that wrote it and failed
// only after (a next disc that cannot be taken) does not fail the close; a
// volume that cannot take it any more answers the close with EROFS.
int flush_closed_entry(struct kvxudfsr_mount* mp, struct vnode* vp, int flush_err, bool flushed,
                       struct vfs_context* ctx) {
  if (kvxudfsr_ext_flags_of(mp) & KVXUDFSR_EXT_NOEDIT) return 0;
  // Without the cache agent no flush can run at all (each stages its
  // clusters there): the entry waits for the volume's own flush.
  if (mp->metacachedev == nullptr || !kvxudfsr_metacache_is_opened(mp->metacachedev)) return 0;
  if (!flushed) {
    if (kvxudfsr_mount_is_read_only(mp)) {
      if (!entry_dirty(vp)) return 0;
      KVX_LOG(kErr, kModFs, "the closed file's entry cannot be written: the volume is read-only\n");
      return EROFS;
    }
    flush_err = flush_for_close(mp, 0, ctx);
  }
  return flush_err != 0 && entry_dirty(vp) ? flush_err : 0;
}

}  // namespace

extern "C" int kvxudfsr_vnop_close(struct vnop_close_args* ap) {
  if (ap == nullptr) return EINVAL;
  const int mode = ap->a_fflag & 3;
  Node* node = kvxudfsr_cache_get_node(ap->a_vp, 1);
  int err = 0;
  bool entry_pending = false;
  if (node == nullptr) {
    KVX_LOG(kErr, kModJexc, "%s\n", "kvxudfsrcnp");
    err = ENOENT;
  } else if (node->kvxudfsrmp == nullptr) {
    KVX_LOG(kErr, kModJexc, "%s\n", "kvxudfsrmp");
    kvxudfsr_cache_unlock_node(node);
    err = EINVAL;
  } else {
    struct kvxudfsr_mount* mp = node->kvxudfsrmp;
    KVX_LOG(kDebg, kModFs, "[vnop_close] [%s] type:%d \n", name_of(node), static_cast<int>(node->type));
    if (kvxudfsr_read_buff_flag && __atomic_load_n(&kvxudfsr_read_buff_node, __ATOMIC_ACQUIRE) == ap->a_vp)
      kvxudfsr_cluster_read_buff_node_set(nullptr);
    switch (node->type) {
      case KVXUDFSR_NODE_TYPE_UDF:
      case KVXUDFSR_NODE_TYPE_PROXY:
        err = close_udf_or_proxy(mp, node, ap->a_vp, mode, ap->a_context);
        break;
      case KVXUDFSR_NODE_TYPE_MASTER:
        err = close_master(mp, node, mode, ap->a_context, &entry_pending);
        break;
      case KVXUDFSR_NODE_TYPE_VIRTUAL:
        node->open_mode = 0;
        err = kvxudfsr_zorm_return_handle(node, mode);
        if (err != 0) KVX_LOG(kErr, kModFs, "err=%d\n", err);
        break;
      default:
        break;
    }
    kvxudfsr_cache_node_debug(node);
    kvxudfsr_cache_unlock_node(node);
    int flush_err = 0;
    const bool flushed = flush_held_next_disc(mp, ap->a_context, &flush_err);
    if (entry_pending) {
      flush_err = flush_closed_entry(mp, ap->a_vp, flush_err, flushed, ap->a_context);
      if (err == 0) err = flush_err;
    }
  }
  if (err != 0)
    WriteLogA(kErr, kModFs, 0x8003, __func__, __LINE__, get_current_thread(), "kvxudfsr_vnop_close err=%d\n", err);
  return err;
}
