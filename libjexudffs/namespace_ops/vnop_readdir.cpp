// Readdir: the extended directory entries of a folder, from the node cache.
#include <cerrno>

#include "kvxudfsr/vfsops.h"
#include "vnop_attr_internal.h"

using namespace kvxudfsr;
using namespace kvxudfsr::vnops;

namespace {
// The enumeration's answer when the buffer is full and entries remain.
constexpr int kMoreEntries = EINPROGRESS;
}  // namespace

extern "C" int kvxudfsr_vnop_readdir(struct vnop_readdir_args* ap) {
  kvxudfsr_vnop_trace_enter("vnop_readdir", ap->a_vp, ap->a_context);
  // The folder stays locked during the whole enumeration, and the unlock at the end covers the
  // error branches as well.
  Node* dir = kvxudfsr_cache_get_node(ap->a_vp, 1);
  int err = 0;
  if (!dir || is_inactive(dir)) {
    KVX_LOG(kErr, kModFs, "%s\n", "kvxudfsrcnp && kvxudfsrcnp->status != KVXUDFSR_NODE_STATUS_INACTIVE");
    err = ENOENT;
  } else if (!dir->kvxudfsrmp) {
    KVX_LOG(kErr, kModFs, "%s\n", "kvxudfsrmp");
    err = EINVAL;
  } else {
    struct kvxudfsr_mount* mp = dir->kvxudfsrmp;
    KVX_LOG(kDebg, kModFs, "[vnop_readdir] [%s] type:%d\n", name_of(dir), dir->type);
    // Mounts in noedit mode skip this wait and list straight from the node cache.
    if (!(kvxudfsr_ext_flags_of(mp) & KVXUDFSR_EXT_NOEDIT)) {
      err = kvxudfsr_wait_zorm_mounted(mp, dir, ap->a_context);
      if (err) KVX_LOG(kErr, kModFs, "err=%d\n", err);
    }
    // Only the extended entry format is produced, so a request without the flag gets EINVAL before
    // the buffer is touched.
    if (!err && !(ap->a_flags & VNODE_READDIR_EXTENDED)) {
      KVX_LOG(kErr, kModFs, "VNODE_READDIR_EXTENDED flag not set.\n");
      err = EINVAL;
    } else if (!err) {
      int count = 0;
      err = kvxudfsr_cache_enumerate_children(dir, ap->a_uio, &count, ap->a_context);
      if (ap->a_numdirent) *ap->a_numdirent = count;
      // A full buffer is no error to the caller. If 40 of 100 entries fit, the count is 40, the
      // end flag 0 and the result 0, which tells the caller to come back for the rest.
      if (err == kMoreEntries) {
        err = 0;
        if (ap->a_eofflag) *ap->a_eofflag = 0;
      } else if (ap->a_eofflag) {
        *ap->a_eofflag = 1;
      }
    }
  }
  if (dir) kvxudfsr_cache_unlock_node(dir);
  KVX_LOG(kInfo, kModFs, "err=%d", err);
  return err;
}
