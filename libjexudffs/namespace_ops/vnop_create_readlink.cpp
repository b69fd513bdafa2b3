// Readlink: a symbolic link's target, without a terminating NUL.
#include <cerrno>
#include <cstring>

#include <jexkern/kern_uio.h>

#include "kvxudfsr/vfsops.h"
#include "vnop_attr_internal.h"

using namespace kvxudfsr;
using namespace kvxudfsr::vnops;

extern "C" int kvxudfsr_vnop_readlink(struct vnop_readlink_args* ap) {
  kvxudfsr_vnop_trace_enter("vnop_readlink", ap->a_vp, ap->a_context);
  if (!ap->a_uio) {
    KVX_LOG(kErr, kModFs, "%s\n", "ap->a_uio");
    return ENOMEM;
  }
  // Links are read without the node lock: the target never changes.
  Node* n = kvxudfsr_cache_get_node(ap->a_vp, 0);
  if (!n || !n->symlink_target) {
    KVX_LOG(kErr, kModFs, "%s\n", "kvxudfsrcnp && kvxudfsrcnp->symlink_target");
    return EINVAL;
  }
  const size_t length = strlen(n->symlink_target);
  if (uio_resid(ap->a_uio) < static_cast<int64_t>(length)) {
    KVX_LOG(kErr, kModFs, "Symlink size is too large at buffer.\n");
    return ENAMETOOLONG;
  }
  const int err = uiomove(n->symlink_target, static_cast<int>(length), ap->a_uio);
  KVX_LOG(kInfo, kModFs, "err=%d", err);
  return err;
}
