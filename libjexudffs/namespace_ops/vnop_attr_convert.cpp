// The user agent's attribute record and the vnode attribute record, each
// into the other, field by field with their mask bits.
#include <cerrno>
#include <cstring>

#include "kvxudfsr/vnops_a.h"
#include "vnop_attr_internal.h"

using namespace kvxudfsr;

namespace {

// Translates attributes between the kernel's vnode_attr and the agent's kvx_stat_t, copying a
// field only when its mask bit is set. Setattr on agent-served nodes uses both directions in turn:
// the request goes out through kvxudfsr_vnodeattr2zormstat, and the record comes back through
// kvxudfsr_zormstat2vnodeattr. Times go through from_wire and to_wire. The shared entry step
// locked_active_node also lives here; it returns a node whose lock the caller must release.
struct timespec from_wire(const kvx_stat_time_t& t) {
  struct timespec tv = {};
  tv.tv_sec = static_cast<time_t>(t.sec);
  tv.tv_nsec = static_cast<long>(t.nsec);
  return tv;
}

kvx_stat_time_t to_wire(const struct timespec& tv) {
  kvx_stat_time_t t = {};
  t.sec = tv.tv_sec;
  t.nsec = tv.tv_nsec;
  return t;
}

}  // namespace

extern "C" {

// The masks are reset first, so on return va_supported names exactly the fields copied from st,
// and the caller's request in va_active is gone. Code that still needs the request must save it
// before this call. A null argument leaves both records untouched.
void kvxudfsr_zormstat2vnodeattr(const kvx_stat_t* st, struct vnode_attr* vap) {
  if (!st || !vap) return;
  vap->va_supported = 0;
  vap->va_active = 0;
  vap->va_vaflags = 0;
  const uint32_t m = st->active;
  if (m & KVX_STAT_SIZE) {
    // The size is handed over as va_total_size; va_data_size is not written here.
    vap->va_total_size = static_cast<uint64_t>(st->size);
    vap->va_supported |= VNODE_ATTR_va_total_size;
  }
  if (m & KVX_STAT_MODE) {
    vap->va_mode = static_cast<uint16_t>(st->mode);
    vap->va_supported |= VNODE_ATTR_va_mode;
  }
  if (m & KVX_STAT_TYPE) {
    vap->va_type = st->type;
    vap->va_supported |= VNODE_ATTR_va_type;
  }
  if (m & KVX_STAT_FLAGS) {
    vap->va_flags = st->flags;
    vap->va_supported |= VNODE_ATTR_va_flags;
  }
  if (m & KVX_STAT_OBJID) {
    vap->va_fileid = st->objid;
    vap->va_supported |= VNODE_ATTR_va_fileid;
  }
  if (m & KVX_STAT_UID) {
    vap->va_uid = st->uid;
    vap->va_supported |= VNODE_ATTR_va_uid;
  }
  if (m & KVX_STAT_GID) {
    vap->va_gid = st->gid;
    vap->va_supported |= VNODE_ATTR_va_gid;
  }
  if (m & KVX_STAT_CRTIME) {
    vap->va_create_time = from_wire(st->crtime);
    vap->va_supported |= VNODE_ATTR_va_create_time;
  }
  if (m & KVX_STAT_MTIME) {
    vap->va_modify_time = from_wire(st->mtime);
    vap->va_supported |= VNODE_ATTR_va_modify_time;
  }
  if (m & KVX_STAT_ATIME) {
    vap->va_access_time = from_wire(st->atime);
    vap->va_supported |= VNODE_ATTR_va_access_time;
  }
  if (m & KVX_STAT_CTIME) {
    vap->va_change_time = from_wire(st->ctime);
    vap->va_supported |= VNODE_ATTR_va_change_time;
  }
}

int kvxudfsr_vnodeattr2zormstat(const struct vnode_attr* vap, kvx_stat_t* st) {
  if (!vap || !st) return EINVAL;
  // The steps below OR their bits into st->active, so the record has to start from zero.
  memset(st, 0, sizeof *st);
  const uint64_t a = vap->va_active;
  // va_data_size takes precedence, and va_total_size counts alone only when the other is not
  // active. With both active they must agree: 4096 and 4096 gives size 4096, while a total of 8192
  // against data of 4096 is refused with EINVAL.
  if (a & VNODE_ATTR_va_data_size) {
    if ((a & VNODE_ATTR_va_total_size) && vap->va_total_size != vap->va_data_size) {
      KVX_LOG(kErr, kModFs, "va_total_size != va_data_size (total=%d, data=%d) and both VATTR_IS_ACTIVE",
              static_cast<int>(vap->va_total_size), static_cast<int>(vap->va_data_size));
      return EINVAL;
    }
    st->size = static_cast<int64_t>(vap->va_data_size);
    st->active |= KVX_STAT_SIZE;
  } else if (a & VNODE_ATTR_va_total_size) {
    st->size = static_cast<int64_t>(vap->va_total_size);
    st->active |= KVX_STAT_SIZE;
  }
  if (a & VNODE_ATTR_va_mode) {
    st->mode = vap->va_mode;
    st->active |= KVX_STAT_MODE;
  }
  if (a & VNODE_ATTR_va_type) {
    st->type = static_cast<uint8_t>(vap->va_type);
    st->active |= KVX_STAT_TYPE;
  }
  if (a & VNODE_ATTR_va_flags) {
    st->flags = vap->va_flags;
    st->active |= KVX_STAT_FLAGS;
  }
  if (a & VNODE_ATTR_va_fileid) {
    st->objid = static_cast<uint32_t>(vap->va_fileid);
    st->active |= KVX_STAT_OBJID;
  }
  if (a & VNODE_ATTR_va_uid) {
    st->uid = vap->va_uid;
    st->active |= KVX_STAT_UID;
  }
  if (a & VNODE_ATTR_va_gid) {
    st->gid = vap->va_gid;
    st->active |= KVX_STAT_GID;
  }
  if (a & VNODE_ATTR_va_create_time) {
    st->crtime = to_wire(vap->va_create_time);
    st->active |= KVX_STAT_CRTIME;
  }
  if (a & VNODE_ATTR_va_modify_time) {
    st->mtime = to_wire(vap->va_modify_time);
    st->active |= KVX_STAT_MTIME;
  }
  if (a & VNODE_ATTR_va_access_time) {
    st->atime = to_wire(vap->va_access_time);
    st->active |= KVX_STAT_ATIME;
  }
  if (a & VNODE_ATTR_va_change_time) {
    st->ctime = to_wire(vap->va_change_time);
    st->active |= KVX_STAT_CTIME;
  }
  return 0;
}

}  // extern "C"

namespace kvxudfsr::vnops {

// Writes *err only on failure, so callers test the returned pointer and not the error.
Node* locked_active_node(struct vnode* vp, int* err, const char* who, int line) {
  Node* n = kvxudfsr_cache_get_node(vp, 1);
  if (!n || is_inactive(n)) {
    KVX_LOG_AS(who, line, kErr, kModFs, "%s\n", "kvxudfsrcnp && kvxudfsrcnp->status != KVXUDFSR_NODE_STATUS_INACTIVE");
    // An inactive node comes back with its lock taken, so this exit has to release it.
    if (n) kvxudfsr_cache_unlock_node(n);
    *err = ENOENT;
    return nullptr;
  }
  if (!n->kvxudfsrmp) {
    KVX_LOG_AS(who, line, kErr, kModFs, "%s\n", "kvxudfsrmp");
    kvxudfsr_cache_unlock_node(n);
    *err = EINVAL;
    return nullptr;
  }
  return n;
}

}  // namespace kvxudfsr::vnops
