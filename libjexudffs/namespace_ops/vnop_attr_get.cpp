// Getattr: a node's attributes for the host, from the in-memory copy of the
// extended file entry (UDF and proxy nodes), from what the user agent serves
// (virtual and master nodes), or fixed values for the "$" folder.
#include <strings.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "kvxudfsr/extent.h"
#include "kvxudfsr/process.h"
#include "kvxudfsr/vfsops.h"
#include "vnop_attr_internal.h"

using namespace kvxudfsr;
using namespace kvxudfsr::vnops;

namespace {

// Answers an attribute query in layers: values common to every node kind, then a step chosen by
// node type, then the fields filled on request in trailing. Each layer adds its bits to
// va_supported, and what was asked but not marked is only logged at the end. The node lock is
// normally held throughout; skip_lock picks the root queries that go without it, and steps that
// change cached agent data run only when the lock is held. Root queries for just owner, group,
// flags and mode take a short path under root_attr_mutex, which setattr also holds while it
// changes the root.
constexpr uint64_t kOwnerGroupFlagsMode = 0x780;  // uid, gid, mode, flags
constexpr uint64_t kCommonSupported = 0x20454;    // sizes, I/O size, flags, file id
constexpr uint64_t kKindSupported = 0xF3A8;       // allocations, owner, group, mode, four times
constexpr uint64_t kTrailingSupported = 0x700000; // fs id, revision, generation
constexpr uint32_t kIoSize = 65536;
constexpr uint32_t kTextEncoding = 126;
constexpr uint32_t kPrivilegedHidden = UF_IMMUTABLE | SF_IMMUTABLE;
// The "$" folder's owner and group, stored as one 64-bit word.
constexpr uint32_t kShadowUid = 0x0BFFFFFF;
constexpr uint32_t kShadowGid = 4;

// File type bits to be ORed with the permission bits: 0x4000 is octal 040000, so a folder with
// permissions 0755 is reported as 040755. Any other vnode kind gets no type bits.
uint16_t type_bits(vnode_t vp) {
  if (vnode_isreg(vp)) return 0x8000;
  if (vnode_isdir(vp)) return 0x4000;
  if (vnode_islnk(vp)) return 0xA000;
  return 0;
}

// Rounds up to whole blocks: 2049 bytes with 2048-byte blocks gives 4096, while 2048 stays 2048
// and 0 stays 0. A block size of 0 returns the byte count as it is, which avoids a division by
// zero.
uint64_t round_to_block(uint64_t bytes, uint32_t block) {
  if (block == 0) return bytes;
  return (bytes + block - 1) / block * block;
}

struct timespec to_timespec(const struct timestamp& ts, uint32_t extra_seconds = 0) {
  struct timespec tv = {};
  kvxudfsr_timestamp2timespec(&ts, &tv);
  tv.tv_sec += extra_seconds;
  return tv;
}

struct timespec agent_time(const struct kvxudfsr_zorm_data* z, int which) {
  struct timespec tv = {};
  tv.tv_sec = static_cast<time_t>(z->times[which].sec);
  tv.tv_nsec = static_cast<long>(z->times[which].nsec);
  return tv;
}

// Whether getattr may go without the node lock: "coreservicesd" asking for
// the root in privileged mode, or anyone asking only owner, group, mode and
// flags of the root.
bool skip_lock(vnode_t vp, struct vnode_attr* vap, struct vfs_context* ctx) {
  if (!vnode_isvroot(vp)) return false;
  auto* n = static_cast<Node*>(vnode_fsnode(vp));
  char proc[128] = {};
  kvxudfsr_process_name(caller_pid(ctx), proc, sizeof proc);
  // For this process only privileged mode decides. Without it the answer is to lock, even when the
  // request is the short owner, group, mode and flags one.
  if (strcasecmp(proc, "coreservicesd") == 0) {
    if (n && n->kvxudfsrmp && kvxudfsr_privileged_mode_of(n->kvxudfsrmp)) {
      KVX_LOG(kInfo, kModFs, "not lock process and root node\n");
      return true;
    }
    return false;
  }
  // The mask must match exactly; one more requested bit sends the query down the locked path.
  if (vap->va_active == kOwnerGroupFlagsMode) {
    KVX_LOG(kInfo, kModFs, "not lock, root node and attr=0x%x\n", static_cast<unsigned>(vap->va_active));
    return true;
  }
  return false;
}

void owner_and_mode_from_entry(Node* n, vnode_t vp, struct vnode_attr* vap, int pid) {
  const struct extended_file_entry& e = n->udf_data->efe;
  vap->va_uid = e.uid;
  vap->va_gid = e.gid;
  vap->va_mode = static_cast<uint16_t>(kvxudfsr_perm_udf2unix(e.perm) | type_bits(vp));
  // Privileged processes do not see the immutable flags. This edits va_flags in place, so the
  // caller must have filled it from file_flags beforehand; filling it later would bring the flags
  // back.
  if (kvxudfsr_is_privileged_process(n->kvxudfsrmp, pid)) vap->va_flags &= ~kPrivilegedHidden;
}

void times_from_entry(Node* n, struct vnode_attr* vap) {
  const struct extended_file_entry& e = n->udf_data->efe;
  vap->va_create_time = to_timespec(e.ctime);
  vap->va_access_time = to_timespec(e.atime);
  // The toggle is added as seconds to the modification and change times. Flipping its lowest bit
  // therefore moves both by one second, which makes the host notice a change although the stored
  // entry is the same.
  vap->va_modify_time = to_timespec(e.mtime, n->dir_time_toggle);
  vap->va_change_time = to_timespec(e.attrtime, n->dir_time_toggle);
}

void from_agent_data(Node* n, vnode_t vp, struct vnode_attr* vap) {
  const struct kvxudfsr_zorm_data* z = n->zorm_data;
  vap->va_uid = z->uid;
  vap->va_gid = z->gid;
  // Only the low twelve bits of the agent's mode are kept and the type is taken from the vnode, so
  // an agent value of 0100644 on a regular file becomes 0644 and then 0100644 again.
  vap->va_mode = static_cast<uint16_t>((z->perm & 07777u) | type_bits(vp));
  vap->va_access_time = agent_time(z, kAgentAccess);
  vap->va_create_time = agent_time(z, kAgentCreate);
  vap->va_modify_time = agent_time(z, kAgentModify);
  vap->va_change_time = agent_time(z, kAgentChange);
}

int udf_kind(Node* n, vnode_t vp, struct vnode_attr* vap, int pid) {
  // Without an entry copy the query still succeeds, but the bits of kKindSupported stay unset, so
  // the host can tell that owner, mode and times were not filled.
  if (!n->udf_data) return 0;
  // Only allocated extents count here, so the allocation can be smaller than the file size when
  // parts of the file have no space recorded.
  const uint64_t alloc = round_to_block(
      kvxudfsr_extent_list_get_selected_length(&n->udf_data->extent_list, KVXUDFSR_EXTENT_SELECT_ALLOCATED),
      n->kvxudfsrmp->logical_block_size);
  vap->va_total_alloc = vap->va_data_alloc = alloc;
  owner_and_mode_from_entry(n, vp, vap, pid);
  times_from_entry(n, vap);
  vap->va_supported |= kKindSupported;
  return 0;
}

int virtual_kind(Node* n, vnode_t vp, struct vnode_attr* vap, bool locked, struct vfs_context* ctx, bool& filled) {
  filled = false;
  struct kvxudfsr_mount* mp = n->kvxudfsrmp;
  // A failed wait does not end the query: cached agent data is still reported, and this error is
  // returned with it at the end.
  int err = kvxudfsr_wait_zorm_mounted(mp, n, ctx);
  // Setattr raises these flags after a change through the agent, so the next locked query fetches
  // the attributes again. An unlocked query reports the cached data, since the refresh changes the
  // node.
  if ((n->cache_flags & (KVXUDFSR_CACHE_FLAG_ATTR | KVXUDFSR_CACHE_FLAG_DATA)) && locked) {
    const int e = kvxudfsr_cache_refresh_virtual_node(n, ctx);
    if (e) {
      KVX_LOG(kErr, kModFs, "err=%d\n", e);
      // Leaves filled false, so the caller skips the trailing fields as well.
      return e;
    }
  }
  if (!n->zorm_data) {
    KVX_LOG(kErr, kModFs, " zorm_data is not alloc \n");
    return EINVAL;
  }
  vap->va_total_alloc = vap->va_data_alloc = round_to_block(kvxudfsr_cache_get_file_size(n), mp->logical_block_size);
  from_agent_data(n, vp, vap);
  vap->va_supported |= kKindSupported;
  filled = true;
  return err;
}

int master_kind(Node* n, vnode_t vp, struct vnode_attr* vap, bool locked, struct vfs_context* ctx) {
  struct kvxudfsr_mount* mp = n->kvxudfsrmp;
  const int pid = caller_pid(ctx);
  int err = kvxudfsr_wait_zorm_mounted(mp, n, ctx);
  if (kvxudfsr_user_layer_block(nullptr, pid)) return EINVAL;
  uint64_t size = kvxudfsr_cache_get_file_size(n);
  // A closing node is returning its agent handle: the agent is not asked.
  if (!n->closing && locked) {
    kvx_stat_t st = {};
    const int e = kvxudfsr_zorm_get_file_attr(n, &st);
    if (e == 0) {
      if (n->zorm_data) {
        struct kvxudfsr_zorm_data* z = n->zorm_data;
        // The cached record is renewed before it is used, so from_agent_data below reports the
        // values just received. When the agent call fails, the older cached values stay and are
        // reported together with the error.
        z->perm = st.mode;
        z->uid = st.uid;
        z->gid = st.gid;
        z->file_size = static_cast<uint64_t>(st.size);
        z->times[kAgentAccess] = {st.atime.sec, st.atime.nsec};
        z->times[kAgentCreate] = {st.crtime.sec, st.crtime.nsec};
        z->times[kAgentModify] = {st.mtime.sec, st.mtime.nsec};
        z->times[kAgentChange] = {st.ctime.sec, st.ctime.nsec};
      }
      size = static_cast<uint64_t>(st.size);
    } else {
      KVX_LOG(kErr, kModFs, "[%s]kvxudfsr_zorm_get_file_attr err:%d \n", name_of(n), e);
      err = e;
    }
  }
  vap->va_total_alloc = vap->va_data_alloc = round_to_block(size, mp->logical_block_size);
  vap->va_total_size = vap->va_data_size = size;
  // With agent data present, the size comes from the cache once more and the wait or query error
  // is passed on to the host.
  if (n->zorm_data) {
    vap->va_total_size = vap->va_data_size = kvxudfsr_cache_get_file_size(n);
    from_agent_data(n, vp, vap);
    vap->va_supported |= kKindSupported;
    return err;
  }
  // The agent answered but the node has no record to hold the answer: the sizes set above are
  // reported, while owner, mode and times stay unmarked.
  if (err == 0) {
    KVX_LOG(kErr, kModFs, "not zorm_data alloc\n");
    return 0;
  }
  // The wait or the agent query failed and there is no agent record. Owner, mode and times come
  // from the file entry copy if there is one, and the query succeeds.
  if (n->udf_data) {
    owner_and_mode_from_entry(n, vp, vap, pid);
    times_from_entry(n, vap);
    vap->va_supported |= kKindSupported;
  }
  return 0;
}

void shadow_kind(vnode_t vp, struct vnode_attr* vap) {
  vap->va_total_alloc = vap->va_data_alloc = 0;
  vap->va_uid = kShadowUid;
  vap->va_gid = kShadowGid;
  vap->va_mode = static_cast<uint16_t>(0777u | type_bits(vp));
  struct timespec now = {};
  // The times are taken afresh on each query, so two queries of this folder can report different
  // times.
  nanotime(&now);
  vap->va_create_time = vap->va_access_time = vap->va_modify_time = vap->va_change_time = now;
  vap->va_supported |= kKindSupported;
}

void trailing(Node* n, vnode_t vp, struct vnode_attr* vap) {
  struct kvxudfsr_mount* mp = n->kvxudfsrmp;
  vap->va_fsid = mp->dev;
  vap->va_filerev = 0;
  vap->va_gen = 0;
  vap->va_supported |= kTrailingSupported;
  const uint64_t ask = vap->va_active;
  // A node without a parent leaves the bit unset. That is normal for the root, so only other nodes
  // are logged.
  if (ask & VNODE_ATTR_va_parentid) {
    if (n->parent) {
      vap->va_parentid = n->parent->objid;
      vap->va_supported |= VNODE_ATTR_va_parentid;
    } else if (vp && !vnode_isvroot(vp)) {
      KVX_LOG(kErr, kModFs, "no parent for non-root node (name=%s)\n", name_of(n));
    } else if (!vp) {
      KVX_LOG(kErr, kModFs, "no parent and no vp for node (name=%s)\n", name_of(n));
    }
  }
  if (ask & VNODE_ATTR_va_linkid) {
    vap->va_linkid = n->objid;
    vap->va_supported |= VNODE_ATTR_va_linkid;
  }
  if (ask & VNODE_ATTR_va_dirlinkcount) {
    vap->va_dirlinkcount = 1;
    vap->va_supported |= VNODE_ATTR_va_dirlinkcount;
  }
  if (ask & VNODE_ATTR_va_encoding) {
    vap->va_encoding = kTextEncoding;
    vap->va_supported |= VNODE_ATTR_va_encoding;
  }
  if (ask & VNODE_ATTR_va_nchildren) {
    vap->va_nchildren = kvxudfsr_cache_nchildren(n);
    vap->va_supported |= VNODE_ATTR_va_nchildren;
  } else {
    // Zeroed without its supported bit, so the value does not count as an answer.
    vap->va_nchildren = 0;
  }
  if (ask & VNODE_ATTR_va_type) {
    vap->va_type = vnode_isdir(vp) ? VDIR : vnode_islnk(vp) ? VLNK : VREG;
    vap->va_supported |= VNODE_ATTR_va_type;
  }
  if ((ask & VNODE_ATTR_va_name) && !vnode_isvroot(vp)) {
    // The caller supplies the name buffer. strncpy pads with zeros, so the buffer must really hold
    // JEXKERN_VA_NAME_SIZE bytes even for a short name; a longer name is cut and still terminated.
    if (vap->va_name && n->vfs_name && n->vfs_name[0]) {
      strncpy(vap->va_name, n->vfs_name, JEXKERN_VA_NAME_SIZE - 1);
      vap->va_name[JEXKERN_VA_NAME_SIZE - 1] = '\0';
      vap->va_supported |= VNODE_ATTR_va_name;
    } else if (!vap->va_name) {
      KVX_LOG(kWarn, kModFs, "ErRoR: va_name is active but no malloc(%s)\n", name_of(n));
    } else {
      KVX_LOG(kErr, kModFs, "uninitialised vfs_name (node=%s)", name_of(n));
    }
  }
  if (ask & VNODE_ATTR_va_rdev) {
    vap->va_rdev = 0;
    vap->va_supported |= VNODE_ATTR_va_rdev;
  }
  if (ask & VNODE_ATTR_va_nlink) {
    vap->va_nlink = vnode_isdir(vp) ? 2 : 1;
    vap->va_supported |= VNODE_ATTR_va_nlink;
  }
}

}  // namespace

extern "C" int kvxudfsr_vnop_getattr(struct vnop_getattr_args* ap) {
  kvxudfsr_vnop_trace_enter("vnop_getattr", ap->a_vp, ap->a_context);
  vnode_t vp = ap->a_vp;
  struct vnode_attr* vap = ap->a_vap;
  const int pid = caller_pid(ap->a_context);
  // The choice is made once and kept, because every exit below must unlock exactly when the lock
  // was taken here.
  const bool locked = !skip_lock(vp, vap, ap->a_context);
  Node* n = kvxudfsr_cache_get_node(vp, locked ? 1 : 0);
  int err = 0;
  if (!n || is_inactive(n)) {
    KVX_LOG(kErr, kModFs, "%s\n", "kvxudfsrcnp && kvxudfsrcnp->status != KVXUDFSR_NODE_STATUS_INACTIVE");
    if (n && locked) kvxudfsr_cache_unlock_node(n);
    return ENOENT;
  }
  struct kvxudfsr_mount* mp = n->kvxudfsrmp;
  if (!mp) {
    KVX_LOG(kErr, kModFs, "%s\n", "kvxudfsrmp");
    if (locked) kvxudfsr_cache_unlock_node(n);
    return EINVAL;
  }
  KVX_LOG(kDebg, kModFs, "[vnop_getattr] [%s] objid=%lld type:%d\n", name_of(n), static_cast<long long>(n->objid),
          n->type);
  // No node lock is held here, so root_attr_mutex keeps flags, owner and mode from being read
  // halfway through a setattr on the root. Taking the mutex alone also cannot conflict with
  // setattr's order of node lock first, then mutex.
  if (!locked && vap->va_active == kOwnerGroupFlagsMode) {
    pthread_mutex_lock(&mp->root_attr_mutex);
    vap->va_flags = n->file_flags;
    if (n->udf_data) owner_and_mode_from_entry(n, vp, vap, pid);
    pthread_mutex_unlock(&mp->root_attr_mutex);
    vap->va_supported |= kOwnerGroupFlagsMode;
    return 0;
  }
  const uint64_t size = kvxudfsr_cache_get_file_size(n);
  vap->va_total_size = vap->va_data_size = size;
  vap->va_iosize = kIoSize;
  // Has to precede the switch, because the type steps may remove flags for privileged processes.
  vap->va_flags = n->file_flags;
  vap->va_fileid = n->objid;
  vap->va_supported |= kCommonSupported;
  KVX_LOG(kInfo, kModFs, "va_data_size=%d path=%s\n", static_cast<int>(size), name_of(n));
  // Only virtual_kind can turn this off. The other kinds get their trailing fields even when they
  // return an error.
  bool reached = true;
  switch (n->type) {
    case KVXUDFSR_NODE_TYPE_UDF:
    case KVXUDFSR_NODE_TYPE_PROXY:
      err = udf_kind(n, vp, vap, pid);
      break;
    case KVXUDFSR_NODE_TYPE_VIRTUAL:
      err = virtual_kind(n, vp, vap, locked, ap->a_context, reached);
      break;
    case KVXUDFSR_NODE_TYPE_MASTER:
      err = master_kind(n, vp, vap, locked, ap->a_context);
      break;
    case KVXUDFSR_NODE_TYPE_SHADOW:
      shadow_kind(vp, vap);
      break;
    default:
      break;
  }
  if (reached) trailing(n, vp, vap);
  if (locked) kvxudfsr_cache_unlock_node(n);
  // Unanswered bits do not fail the call: with 0x780 asked and 0x700 supported, 0x80 is left and
  // at most logged.
  const uint64_t missing = vap->va_active & ~vap->va_supported;
  if (missing && kvxudfsr_trace_me(KVXUDFSR_TRACE_WARNING, 2, KVXUDFSR_TRC_VNOPS))
    KVX_LOG(kWarn, kModFs, "[%s](tid=%08x) %s:%d not supported=0x%llx\n",
            mp->product_serial[0] ? mp->product_serial : "UNKNOWN", get_current_thread(), __func__, __LINE__,
            static_cast<unsigned long long>(missing));
  KVX_LOG(kInfo, kModFs, "err=%d", err);
  return err;
}
