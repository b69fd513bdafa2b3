// Setattr: times, permissions, file flags and size. UDF and proxy nodes are
// changed in their copy of the extended file entry and marked for the next
// flush; virtual and master nodes are changed through the user agent.
#include <cerrno>

#include "kvxudfsr/oplog.h"
#include "kvxudfsr/process.h"
#include "kvxudfsr/vfsops.h"
#include "kvxudfsr/vnops_a.h"
#include "vnop_attr_internal.h"

using namespace kvxudfsr;
using namespace kvxudfsr::vnops;

namespace {

// Applies attribute changes either to the in-memory file entry or through the user agent,
// depending on the node type. kvxudfsr_vnop_setattr locks the node, adds root_attr_mutex for the
// root, asks whether the volume may be modified and then dispatches. set_udf edits the entry,
// marks the node dirty and opens the write session; set_agent sends the request to the agent and
// marks the cached attributes stale; set_shadow stores nothing. Accepted attributes are reported
// back in va_supported.
constexpr uint32_t kReadOnlyFlag = UF_IMMUTABLE;
constexpr uint32_t kSystemFlag = SF_IMMUTABLE;
// Write, change-attribute and delete for owner, group and others.
constexpr uint32_t kUdfAllWritable = 0x6B5A;
constexpr uint64_t kAgentStale = KVXUDFSR_CACHE_FLAG_ATTR | KVXUDFSR_CACHE_FLAG_DATA;

// A bit given in both set and clear ends up cleared. A proxy passes the same change to its master
// so that the two nodes agree on their flags.
void set_flag(Node* n, uint32_t set, uint32_t clear) {
  n->file_flags = (n->file_flags | set) & ~clear;
  if (n->type == KVXUDFSR_NODE_TYPE_PROXY && n->master) n->master->file_flags = (n->master->file_flags | set) & ~clear;
}

// The stored mode: read for everyone; read and execute for everyone when
// any execute bit is asked; folders always searchable.
uint32_t stored_mode(uint32_t mode, bool dir) {
  // Traced for files, 0600 becomes 0644 and 0700 becomes 0755; a folder asked for 0600 gets 0755.
  // The last mask drops set-id and sticky bits.
  uint32_t m = mode | 0444u;
  if (mode & 0111u) m |= 0555u;
  if (dir) m |= 0111u;
  return m & 0777u;
}

int set_udf(Node* n, struct vnode_attr* vap, struct vfs_context* ctx) {
  struct kvxudfsr_mount* mp = n->kvxudfsrmp;
  struct extended_file_entry& e = n->udf_data->efe;
  const uint64_t ask = vap->va_active;
  // Stamped before any check, since the size branch copies it to the modification time.
  e.attrtime = now_stamp(mp);
  if (ask & VNODE_ATTR_va_data_size) {
    if (n->symlink_target) {
      KVX_LOG(kErr, kModFs, "%s\n", "!( kvxudfsrcnp->symlink_target )");
      return EPERM;
    }
    e.mtime = e.attrtime;
    const int err = kvxudfsr_cache_set_file_size(n, vap->va_data_size);
    if (err) {
      KVX_LOG(kErr, kModFs, "err=%d\n", err);
      return err;
    }
    vap->va_supported |= VNODE_ATTR_va_data_size;
    // A parity file takes a size change and nothing else: this return skips the other attributes,
    // the dirty mark and the write session. Without a size in the request it is refused just
    // below.
    if (n->parity_owner) {
      KVX_LOG(kInfo, kModFs, "Set file size for parity file [%s]\n", name_of(n));
      return 0;
    }
    if (is_udf(n)) kvxudfsr_cache_update_zoneid_map(n);
  } else if (n->parity_owner) {
    KVX_LOG(kErr, kModFs, "Parity file is not support setAttr[%s]\n", name_of(n));
    return EOPNOTSUPP;
  }
  if (ask & VNODE_ATTR_va_create_time) {
    kvxudfsr_timespec2timestamp(mp, &vap->va_create_time, &e.ctime);
    vap->va_supported |= VNODE_ATTR_va_create_time;
  }
  if (ask & VNODE_ATTR_va_access_time) {
    kvxudfsr_timespec2timestamp(mp, &vap->va_access_time, &e.atime);
    vap->va_supported |= VNODE_ATTR_va_access_time;
  }
  // Runs after the size branch, so a modification time given by the caller replaces the one
  // stamped for the size change.
  if (ask & VNODE_ATTR_va_modify_time) {
    kvxudfsr_timespec2timestamp(mp, &vap->va_modify_time, &e.mtime);
    vap->va_supported |= VNODE_ATTR_va_modify_time;
  }
  if (ask & VNODE_ATTR_va_mode) {
    e.perm = kvxudfsr_perm_unix2udf(static_cast<mode_t>(stored_mode(vap->va_mode, is_dir(n))));
    // Every bit of the mask must be present; one missing bit sets the read-only flag. With all
    // present, only a proxy has the flag cleared here, and other nodes keep theirs until va_flags
    // is set.
    if ((e.perm & kUdfAllWritable) == kUdfAllWritable) {
      if (n->type == KVXUDFSR_NODE_TYPE_PROXY) set_flag(n, 0, kReadOnlyFlag);
    } else {
      set_flag(n, kReadOnlyFlag, 0);
    }
    vap->va_supported |= VNODE_ATTR_va_mode;
  }
  if (ask & VNODE_ATTR_va_flags) {
    // Handled after the mode, so explicit flags win over what the mode implied. Either immutable
    // flag is stored as the user flag alone: a request with just SF_IMMUTABLE ends as
    // UF_IMMUTABLE.
    if (!(vap->va_flags & (kReadOnlyFlag | kSystemFlag)))
      set_flag(n, 0, kReadOnlyFlag | kSystemFlag);
    else
      set_flag(n, kReadOnlyFlag, kSystemFlag);
    vap->va_supported |= VNODE_ATTR_va_flags;
  }
  // Every change of the entry is stored, times alone and hidden files too.
  kvxudfsr_cache_lock_node(n, KVXUDFSR_NO_TIME_LIMIT);
  n->cache_dirty = 1;
  kvxudfsr_cache_unlock_node(n);
  kvxudfsr_update_vol_last_modification_time(mp);
  // If the session cannot be opened, the error is returned but the edited entry and its dirty mark
  // remain in memory.
  const int err = kvxudfsr_update_session(mp, ctx, kSessionOpen);
  if (err) {
    KVX_LOG(kErr, kModFs, "err=%d\n", err);
    return err;
  }
  kvxudfsr_update_vol_last_partial_flush_time(mp);
  return 0;
}

int set_agent(Node* n, struct vnode_attr* vap, struct vfs_context* ctx, bool is_virtual) {
  struct kvxudfsr_mount* mp = n->kvxudfsrmp;
  int err = kvxudfsr_wait_zorm_mounted(mp, n, ctx);
  if (err) return err;
  if (is_virtual)
    KVX_LOG(kDebg, kModFs, "[vnop_setattr] [%s] type:%d\n", name_of(n), n->type);
  else
    KVX_LOG(kDebg, kModFs, "vap->va_active=%llu\n", static_cast<unsigned long long>(vap->va_active));
  kvx_stat_t st = {};
  // Conflicting sizes are refused here, before the agent is contacted.
  err = kvxudfsr_vnodeattr2zormstat(vap, &st);
  if (err) return err;
  if (is_virtual && kvxudfsr_user_layer_block(nullptr, caller_pid(ctx))) return EINVAL;
  err = kvxudfsr_zorm_set_file_attr(n, &st);
  if (err) {
    KVX_LOG(kErr, kModFs, "err=%d\n", err);
    return err;
  }
  // For master nodes the cached size follows the size sent, and is set only when it differs.
  if (!is_virtual && (st.active & KVX_STAT_SIZE) &&
      static_cast<uint64_t>(st.size) != kvxudfsr_cache_get_file_size(n))
    kvxudfsr_cache_set_file_size(n, static_cast<uint64_t>(st.size));
  // This clears va_active and rebuilds va_supported from st, so the request can no longer be read
  // from vap after this point.
  kvxudfsr_zormstat2vnodeattr(&st, vap);
  n->cache_flags |= kAgentStale;
  return 0;
}

int set_shadow(Node* n, struct vnode_attr* vap) {
  const uint64_t ask = vap->va_active;
  if (ask & VNODE_ATTR_va_data_size) {
    if (n->symlink_target) return EPERM;
    vap->va_supported |= VNODE_ATTR_va_data_size;
  }
  // Only requested bits are reported as accepted; the values themselves are dropped.
  vap->va_supported |= ask & (VNODE_ATTR_va_create_time | VNODE_ATTR_va_access_time | VNODE_ATTR_va_modify_time |
                              VNODE_ATTR_va_change_time | VNODE_ATTR_va_mode | VNODE_ATTR_va_flags);
  return 0;
}

}  // namespace

extern "C" int kvxudfsr_vnop_setattr(struct vnop_setattr_args* ap) {
  kvxudfsr_vnop_trace_enter("vnop_setattr", ap->a_vp, ap->a_context);
  int entry_err = 0;
  Node* n = locked_active_node(ap->a_vp, &entry_err);
  if (!n) return entry_err;
  struct kvxudfsr_mount* mp = n->kvxudfsrmp;
  const bool root = is_root(mp, n);
  // Always taken after the node lock. Getattr's short root path holds only this mutex, so this is
  // what keeps it from seeing a partial change.
  if (root) pthread_mutex_lock(&mp->root_attr_mutex);
  int err = kvxudfsr_vnop_check_modify("vnop_setattr", mp, n->parent, n->vfs_name, ap->a_context);
  // Read-only and exclusive-use refusals write no operation-log line.
  const bool log_it = is_udf(n) && err != EROFS && err != EBUSY;
  if (!err) {
    KVX_LOG(kDebg, kModFs, "[vnop_setattr] [%s] type:%d\n", name_of(n), n->type);
    switch (n->type) {
      case KVXUDFSR_NODE_TYPE_UDF:
      case KVXUDFSR_NODE_TYPE_PROXY:
        // Without an entry copy there is nothing to edit, and set_udf would dereference a null
        // pointer.
        err = n->udf_data ? set_udf(n, ap->a_vap, ap->a_context) : EINVAL;
        break;
      case KVXUDFSR_NODE_TYPE_VIRTUAL:
        err = set_agent(n, ap->a_vap, ap->a_context, true);
        break;
      case KVXUDFSR_NODE_TYPE_MASTER:
        err = set_agent(n, ap->a_vap, ap->a_context, false);
        break;
      case KVXUDFSR_NODE_TYPE_SHADOW:
        err = set_shadow(n, ap->a_vap);
        break;
      default:
        break;
    }
  }
  if (root) pthread_mutex_unlock(&mp->root_attr_mutex);
  kvxudfsr_cache_unlock_node(n);
  // The record gets 0 or one fixed code; the particular errno goes only to the caller and the
  // trace line.
  if (log_it) kvxudfsr_log_set_attribute(mp, n, err == 0 ? 0 : static_cast<int>(KVXUDFSR_OPLOG_ERR_SETATTR));
  KVX_LOG(kInfo, kModFs, "err=%d", err);
  return err;
}
