// Strategy of a block buffer: disc files go to the device, files open for
// writing through the user agent. Not bound by the mount program.
#include <algorithm>
#include <cerrno>

#include "kvxudfsr/devsupio.h"
#include "kvxudfsr/extent.h"
#include "kvxudfsr/timestamp.h"
#include "kvxudfsr/vfsops.h"
#include "kvxudfsr/zorm_client.h"
#include "log.h"
#include "node_internal.h"
#include "vnop_b_internal.h"
#include "wqd_buf.h"

#pragma weak buf_strategy

using namespace kvxudfsr;
using namespace kvxudfsr::vnop;

namespace {
// Sends a block buffer where its node's type says: UDF and proxy nodes to the mount's device,
// master nodes to the user agent. The node is fetched without its lock, and only the master branch
// takes it, around the agent call.
constexpr int32_t kBufRead = 0x1;
}  // namespace

extern "C" int kvxudfsr_vnop_strategy(struct vnop_strategy_args* ap) {
  auto* bp = ap ? static_cast<struct wqd_buf*>(ap->a_bp) : nullptr;
  struct vnode* vp = bp ? bp->vnode : nullptr;
  if (vp == nullptr) {
    KVX_LOG(kErr, kModJexc, "%s\n", "vp");
    return EINVAL;
  }
  Node* node = kvxudfsr_cache_get_node(vp, 0);
  if (node == nullptr) return ENOENT;
  struct kvxudfsr_mount* mp = node->kvxudfsrmp;
  if (mp == nullptr) return EINVAL;
  KVX_LOG(kDebg, kModFs, "[vnop_strategy] [%s] type:%d\n", name_of(node), static_cast<int>(node->type));
  switch (node->type) {
    case KVXUDFSR_NODE_TYPE_UDF:
    case KVXUDFSR_NODE_TYPE_PROXY: {
      // buf_strategy is a weak symbol: on a host that lacks it the address is null and the answer
      // is EOPNOTSUPP.
      const int err = buf_strategy ? buf_strategy(mp->devvp, ap) : EOPNOTSUPP;
      // A buffer without the read flag is a write, and only writes change the volume's time.
      if (!(bp->flags & kBufRead)) kvxudfsr_update_vol_last_modification_time(mp);
      return err;
    }
    case KVXUDFSR_NODE_TYPE_MASTER: {
      kvxudfsr_cache_lock_node(node, KVXUDFSR_NO_TIME_LIMIT);
      // In privileged mode 1 the agent is not asked and the buffer is refused.
      const int err = kvxudfsr_privileged_mode_of(mp) == 1 ? EINVAL : kvxudfsr_zorm_strategy(node, bp);
      kvxudfsr_cache_unlock_node(node);
      return err;
    }
    default:
      KVX_LOG(kInfo, kModFs, "node type:[%d]\n", static_cast<int>(node->type));
      return 0;
  }
}
