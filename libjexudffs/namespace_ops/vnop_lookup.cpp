// Lookup: one name inside a folder resolved to the child's vnode from the
// node cache, hiding the desktop trash folders at the root, stream names
// below a file open for writing and, on medium 242, parity streams from
// outside processes.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kvxudfsr/process.h"
#include "kvxudfsr/vfsops.h"
#include "vnop_attr_internal.h"
#include "jex/platform/self.h"

using namespace kvxudfsr;
using namespace kvxudfsr::vnops;

namespace {

// Resolves a name in a folder, trying the system's name cache first and the node cache second. The
// entry point converts the name, turns away trash names at the root and consults the name cache;
// on a miss it locks the folder and calls lookup_locked. That function applies the hiding rules
// before it asks for a vnode, and records a name that is absent so that the next lookup is
// answered early. The converted name is freed on every way out after a successful conversion.
constexpr uint32_t kParityMedium = 242;

// Parity streams are for the mount process itself and the "$" folder only.
bool parity_hidden(struct kvxudfsr_mount* mp, Node* dir, const char* name, struct vfs_context* ctx) {
  if (mp->medium_type != kParityMedium || (dir->vfs_name && strcmp(dir->vfs_name, "$") == 0)) return false;
  const int pid = caller_pid(ctx);
  char proc[128] = {};
  // The mount process is let through before the name is looked at, so its log line appears for
  // ordinary names as well.
  if (pid == jex::platform::self_pid()) {
    kvxudfsr_process_name(pid, proc, sizeof proc);
    KVX_LOG_AS("kvxudfsr_check_parity_access", __LINE__, kErr, kModFs,
               "<FS>Process=%s pid=%d kvxudfsrcnp->vfs_name:%s name %s\n", proc, pid, name_of(dir), name);
    return false;
  }
  // The marker counts anywhere in the name, so "a#*ECC_Parity_1" is hidden as well as a name that
  // starts with it.
  if (!strstr(name, "#*ECC_Parity_")) return false;
  kvxudfsr_process_name(pid, proc, sizeof proc);
  KVX_LOG_AS("kvxudfsr_check_parity_access", __LINE__, kWarn, kModFs,
             "<FS>Process=%s pid=%d kvxudfsrcnp->vfs_name:%s name %s\n", proc, pid, name_of(dir), name);
  return true;
}

// Expects the folder locked and *vpp already null, since it writes *vpp only when a vnode is
// found.
int lookup_locked(Node* dir, vnode_t dvp, vnode_t* vpp, struct componentname* cnp, const char* name,
                  struct vfs_context* ctx) {
  struct kvxudfsr_mount* mp = dir->kvxudfsrmp;
  if (dir->type == KVXUDFSR_NODE_TYPE_MASTER && strstr(name, "#*")) return ENOENT;
  // The answer depends on the calling process, so it returns before the negative entry is made. A
  // cached ENOENT would hide the stream from the mount process too.
  if (parity_hidden(mp, dir, name, ctx)) return ENOENT;
  if (vnode_t vp = kvxudfsr_cache_get_vnode(mp, dir, cnp, ctx, 1)) {
    *vpp = vp;
    return 0;
  }
  const bool last = cnp->cn_flags & ISLASTCN;
  const bool make_entry = cnp->cn_flags & MAKEENTRY;
  // For the last component of a create or rename a missing name is what the caller hopes for. This
  // code lets the operation go on, and no negative entry is left for a name about to exist.
  if (last && (cnp->cn_nameiop == CREATE || cnp->cn_nameiop == RENAME)) return kJustReturn;
  // An absent name in the middle of a create path is not cached; for other operations it is,
  // provided the caller asked for entries.
  if (make_entry && (last || cnp->cn_nameiop != CREATE)) {
    cache_enter(dvp, nullptr, cnp);
    if (kvxudfsr_trace_me(KVXUDFSR_TRACE_WARNING, 3, KVXUDFSR_TRC_VNOPS))
      KVX_LOG(kWarn, kModFs, "[%s](tid=%08x) %s:%d cache_enter name=%s vp=%p (negative)\n",
              mp->product_serial[0] ? mp->product_serial : "UNKNOWN", get_current_thread(), __func__, __LINE__, name,
              static_cast<void*>(nullptr));
  }
  return ENOENT;
}

}  // namespace

extern "C" int kvxudfsr_vnop_lookup(struct vnop_lookup_args* ap) {
  kvxudfsr_vnop_trace_enter("vnop_lookup", ap->a_dvp, ap->a_context);
  vnode_t dvp = ap->a_dvp;
  vnode_t* vpp = ap->a_vpp;
  struct componentname* cnp = ap->a_cnp;
  char* name = nullptr;
  size_t length = 0;
  int err = kvxudfsr_convert_filename(cnp, &name, &length);
  if (err) {
    KVX_LOG(kErr, kModFs, "err=%d\n", err);
    if (vpp) *vpp = nullptr;
    return err;
  }
  KVX_LOG(kDebg, kModFs, "[vnop_lookup] [%s] \n", name);
  // Trash names are refused ahead of the name cache, and only in the root; the same name in a
  // deeper folder is looked up normally.
  if (is_trash_name(name) && vnode_isvroot(dvp)) {
    kvxudfsr_free_filename(name, length);
    *vpp = nullptr;
    return EOPNOTSUPP;
  }
  err = cache_lookup(dvp, vpp, cnp);
  // The name cache answers -1 for a hit, with *vpp filled in, which becomes 0 here. Zero means a
  // miss and goes on to the node cache; other values, such as ENOENT for a negative entry, are
  // returned as they are.
  if (err != 0) {
    kvxudfsr_free_filename(name, length);
    return err == -1 ? 0 : err;
  }
  *vpp = nullptr;
  Node* dir = kvxudfsr_cache_get_node(dvp, 1);
  if (!dir) {
    KVX_LOG(kErr, kModFs, "%s\n", "kvxudfsrcnp");
    err = EINVAL;
  } else if (is_inactive(dir)) {
    KVX_LOG(kErr, kModFs, "%s\n", "kvxudfsrcnp && kvxudfsrcnp->status != KVXUDFSR_NODE_STATUS_INACTIVE");
    err = ENOENT;
  } else if (!dir->kvxudfsrmp) {
    KVX_LOG(kErr, kModFs, "%s\n", "kvxudfsrmp");
    err = EINVAL;
  } else {
    err = lookup_locked(dir, dvp, vpp, cnp, name, ap->a_context);
  }
  // The folder was fetched locked, so it is unlocked here even when it proved inactive or had no
  // mount.
  if (dir) kvxudfsr_cache_unlock_node(dir);
  kvxudfsr_free_filename(name, length);
  KVX_LOG(kInfo, kModFs, "*vpp=%p err=%d", static_cast<void*>(*vpp), err);
  return err;
}
