// The end of a vnode's use (inactive) and its separation from the node
// (reclaim).
#include <strings.h>

#include <cerrno>

#include "kvxudfsr/vfsops.h"
#include "log.h"
#include "node_internal.h"
#include "vnop_b_internal.h"

using namespace kvxudfsr;
using namespace kvxudfsr::vnop;

namespace {

// Whether inactive may leave the node unlocked: the unmount tool and the
// cache agent's own thread drop vnodes while others hold node locks.
bool skips_lock(struct kvxudfsr_mount* mp, struct vfs_context* ctx) {
  char name[128] = {};
  const int pid = pid_of(ctx);
  proc_name(pid, name, sizeof name);
  if (strcasecmp(name, "umount") == 0) {
    KVX_LOG(kInfo, kModFs, "unlock inactive %s", name);
    return true;
  }
  if (strcasecmp(name, "JEXFsCacheAgent") == 0 && mp && mp->metacachedev) {
    const int owner = kvxudfsr_metacache_get_owner(mp->metacachedev);
    if (owner == pid) {
      KVX_LOG(kInfo, kModFs, "unlock inactive %s", name);
      return true;
    }
    KVX_LOG(kInfo, kModFs, "<FS>other fscache %x Process=%s PID=0x%x", owner, name, pid);
  }
  return false;
}

}  // namespace

extern "C" {

int kvxudfsr_vnop_inactive(struct vnop_inactive_args* ap) {
  if (ap == nullptr) return EINVAL;
  KVX_LOG(kInfo, kModFs, "vnode=%p", static_cast<void*>(ap->a_vp));
  auto* peek = static_cast<Node*>(vnode_fsnode(ap->a_vp));
  const bool lock = !skips_lock(peek ? peek->kvxudfsrmp : nullptr, ap->a_context);
  int locked = 0;
  Node* node = kvxudfsr_cache_get_node_ex(ap->a_vp, lock ? 1 : 0, &locked, 60, 1000, -1);
  if (node == nullptr) {
    KVX_LOG(kErr, kModJexc, "%s\n", "kvxudfsrcnp");
    return ENOENT;
  }
  KVX_LOG(kDebg, kModFs, "[vnop_inactive] [%s] type:%d\n", name_of(node), static_cast<int>(node->type));
  if (node->status == KVXUDFSR_NODE_STATUS_INACTIVE) {
    // The host forgets the vnode at once.
    pthread_mutex_lock(&devroot_mtx);
    vnode_recycle(ap->a_vp);
    pthread_mutex_unlock(&devroot_mtx);
  }
  if (locked) kvxudfsr_cache_unlock_node(node);
  return 0;
}

int kvxudfsr_vnop_reclaim(struct vnop_reclaim_args* ap) {
  if (ap == nullptr) return EINVAL;
  kvxudfsr_cache_reclaim_vnode(ap->a_vp, ap->a_context);
  return 0;
}

}  // extern "C"
