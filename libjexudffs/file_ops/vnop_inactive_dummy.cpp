// The open and close the controls make for a node without a vnode, so that
// the user agent can write a file through its proxy in "$" without opening
// the file itself.
#include <cerrno>

#include "kvxudfsr/datapath.h"
#include "kvxudfsr/process.h"
#include "kvxudfsr/vfsops.h"
#include "kvxudfsr/vnop_io.h"
#include "kvxudfsr/zorm_client.h"
#include "log.h"
#include "node_internal.h"
#include "vnop_b_internal.h"

using namespace kvxudfsr;
using namespace kvxudfsr::vnop;

namespace {

// Opens and closes a node directly, without vnode arguments. A writing open of a file turns its
// UDF node into a master with agent data and a proxy; the matching close returns the agent's
// handle, inactivates the proxy and the proxy's parity node, and makes the node UDF again. Both
// work under the node lock and share the mount's counts of open readers and writers with the
// ordinary open and close. The close must be entered with the node locked, as it uses up that
// level.
void back_to_udf(Node* node) { node->type = KVXUDFSR_NODE_TYPE_UDF; }

int dummy_open_file(struct kvxudfsr_mount* mp, Node* node, int mode, struct vfs_context* ctx) {
  // Only a pure reading open counts as a reader here; one that asks for both reading and writing
  // takes the writer's path below.
  if (mode == kFRead) return count_read_open(mp, node);
  if (!(mode & kFWrite)) return 0;
  int err = take_write_open(mp, node, mode);
  if (err != 0) return err;
  node->type = KVXUDFSR_NODE_TYPE_MASTER;
  err = kvxudfsr_cache_alloc_zorm_data(mp, node);
  if (err != 0) {
    KVX_LOG(kErr, kModFs, " not allocate zorm_data [%d]\n", err);
    // The type has to go back before the error is returned: kvxudfsr_vnop_dummy_open clears
    // write_open and frees the agent data only when it finds a UDF node.
    back_to_udf(node);
    return err;
  }
  if ((err = kvxudfsr_cache_create_proxy_node(mp, node, 0, nullptr)) != 0) {
    KVX_LOG(kErr, kModFs, " failed to proxy node err:%d\n", err);
    back_to_udf(node);
    return err;
  }
  if (kvxudfsr_user_layer_block(nullptr, pid_of(ctx))) return EINVAL;
  uint64_t handle = 0;
  int opened = 0;
  // The agent asked for this itself: its answer does not decide the open.
  const int zerr = kvxudfsr_zorm_get_handle(node, mode, &handle, &opened);
  if (zerr != 0) KVX_LOG(kErr, kModFs, " zorm_get_handle unsupported err:%d\n", zerr);
  // The session is opened only once the parent has been marked dirty; either failure undoes the
  // switch to master.
  if ((err = kvxudfsr_cache_set_parent_dirty(node)) == 0)
    err = kvxudfsr_update_session(mp, ctx, KVXUDFSR_SESSION_OPEN);
  if (err != 0) {
    KVX_LOG(kErr, kModFs, "err=%d\n", err);
    back_to_udf(node);
    return err;
  }
  // Counted last, so a failed open leaves no writer behind in the count.
  count_up(&mp->open_write_count);
  return 0;
}

// A folder gets no master or proxy: a writing open only marks its parent dirty and opens the
// session. A mode with both bits raises both counts.
int dummy_open_folder(struct kvxudfsr_mount* mp, Node* node, int mode, struct vfs_context* ctx) {
  if (mode & kFRead) count_up(&mp->open_read_count);
  if (!(mode & kFWrite)) return 0;
  int err = kvxudfsr_cache_set_parent_dirty(node);
  if (err == 0) err = kvxudfsr_update_session(mp, ctx, KVXUDFSR_SESSION_OPEN);
  if (err != 0) {
    KVX_LOG(kErr, kModFs, "err=%d\n", err);
    return err;
  }
  count_up(&mp->open_write_count);
  return 0;
}

// Inactivates one companion of "$" (locked by the caller) whose vnode nobody
// uses; 0 or the error of its reference or inactivation.
int inactivate_companion(Node* c) {
  kvxudfsr_cache_lock_node(c, KVXUDFSR_NO_TIME_LIMIT);
  int err = 0;
  if (c->vp) {
    // The reference is taken with the vnode's id, so a vnode recycled in the meantime is refused,
    // and it cannot be recycled while its use count is read.
    err = vnode_getwithvid(c->vp, vnode_vid(c->vp));
    if (err != 0) {
      KVX_LOG(kErr, kModFs, "vnode_getwithvid has failed (err=%d)\n", err);
    } else {
      // A companion still in use is left as it is; that is logged but is no error, so err stays 0.
      const int uses = vcount(c->vp);
      if (uses != 0) {
        KVX_LOG(kErr, kModFs, "not usecount zero (usecount:%d)\n", uses);
      } else {
        KVX_LOG(kInfo, kModFs, "proxy inactivate_node \n");
        err = kvxudfsr_cache_inactivate_node(c, 0);
        if (err != 0) KVX_LOG(kErr, kModFs, "failed to inactivate_node err:%d\n", err);
      }
      // Balances the reference taken above, also when the companion was in use or could not be
      // inactivated.
      vnode_put(c->vp);
    }
  } else {
    KVX_LOG(kInfo, kModFs, "vnode is null!!\n");
  }
  kvxudfsr_cache_unlock_node(c);
  return err;
}

// The handle goes back to the agent first, while the proxy still exists. Then the companions are
// inactivated under the lock of "$", and only after that are the links to them cleared.
int dummy_close_master(struct kvxudfsr_mount* mp, Node* node, int mode) {
  if (is_folder(node)) {
    KVX_LOG(kWarn, kModFs, "target is directory but master node\n");
    return 0;
  }
  int result = kvxudfsr_zorm_return_handle(node, mode);
  KVX_LOG(kErr, kModFs, "check point 2\n");
  // Without the write bit only the handle is returned; the node stays a master and keeps its
  // proxy.
  if (!(mode & kFWrite)) return result;
  Node* shadow = mp->shadow_node;
  if (shadow == nullptr) {
    KVX_LOG(kErr, kModFs, "%s\n", "shadow_node");
    return ENOENT;
  }
  kvxudfsr_cache_lock_node(shadow, KVXUDFSR_NO_TIME_LIMIT);
  // Only this file's companions: other files' proxies in "$" may still be
  // written by the agent.
  Node* proxy = node->proxy;
  Node* companions[2] = {proxy, proxy ? proxy->parity_node : nullptr};
  for (Node* c : companions) {
    if (c == nullptr || c->parent != shadow) continue;
    if (c->vp) result = inactivate_companion(c);
    else KVX_LOG(kInfo, kModFs, "vnode is null!!\n");
  }
  kvxudfsr_cache_unlock_node(shadow);
  // Done even when a companion could not be inactivated, so that the next open finds a plain UDF
  // node not marked as being written.
  node->write_open = 0;
  node->type = KVXUDFSR_NODE_TYPE_UDF;
  // The file's own parity node follows its type; this is not the proxy's parity node handled in
  // the loop.
  if (node->parity_node) node->parity_node->type = KVXUDFSR_NODE_TYPE_UDF;
  node->proxy = nullptr;
  node->master = nullptr;
  return result;
}

}  // namespace

extern "C" {

int kvxudfsr_vnop_dummy_open(Node* node, int mode, struct vfs_context* ctx) {
  mode &= 3;
  if (node == nullptr || node->status == KVXUDFSR_NODE_STATUS_INACTIVE) {
    KVX_LOG(kErr, kModJexc, "%s\n", kInactiveText);
    if (node) kvxudfsr_cache_unlock_node(node);
    return ENOENT;
  }
  kvxudfsr_cache_lock_node(node, KVXUDFSR_NO_TIME_LIMIT);
  struct kvxudfsr_mount* mp = node->kvxudfsrmp;
  int err = 0;
  if (mp == nullptr) {
    KVX_LOG(kErr, kModFs, "%s\n", "kvxudfsrmp");
    err = EINVAL;
  } else {
    switch (node->type) {
      case KVXUDFSR_NODE_TYPE_UDF:
        err = is_folder(node) ? dummy_open_folder(mp, node, mode, ctx) : dummy_open_file(mp, node, mode, ctx);
        break;
      // A master already has its writer. The refusal leaves that writer's write_open and agent
      // data alone, because the cleanup below is limited to UDF nodes.
      case KVXUDFSR_NODE_TYPE_MASTER:
        KVX_LOG(kErr, kModFs, " invalid node type:%d\n", KVXUDFSR_NODE_TYPE_MASTER);
        err = EINVAL;
        break;
      case KVXUDFSR_NODE_TYPE_PROXY:
        KVX_LOG(kErr, kModFs, "open type:[%d] name:[%s]\n", static_cast<int>(node->type), name_of(node));
        break;
      default:
        KVX_LOG(kErr, kModFs, "not open type:[%d] name:[%s]\n", static_cast<int>(node->type), name_of(node));
        break;
    }
    if (err != 0 && node->type == KVXUDFSR_NODE_TYPE_UDF) {
      // The failed writer leaves no mark: a later open would be refused.
      node->write_open = 0;
      kvxudfsr_cache_free_zorm_data(node);
    }
  }
  kvxudfsr_cache_unlock_node(node);
  return err;
}

int kvxudfsr_vnop_dummy_close(Node* node, int mode, struct vfs_context*) {
  mode &= 3;
  if (node == nullptr) {
    KVX_LOG(kErr, kModFs, "%s\n", "kvxudfsrcnp");
    return ENOENT;
  }
  struct kvxudfsr_mount* mp = node->kvxudfsrmp;
  // The caller's lock level is given up here too, so with a node given the close uses it up on
  // every path.
  if (mp == nullptr) {
    KVX_LOG(kErr, kModFs, "%s\n", "kvxudfsrmp");
    kvxudfsr_cache_unlock_node(node);
    return EINVAL;
  }
  int err = 0;
  switch (node->type) {
    case KVXUDFSR_NODE_TYPE_UDF:
    case KVXUDFSR_NODE_TYPE_PROXY:
      kvxudfsr_cache_unlock_node(node);
      kvxudfsr_cache_lock_node(node, KVXUDFSR_NO_TIME_LIMIT);
      if (mode & kFRead) count_down(&mp->open_read_count);
      if (mode & kFWrite) {
        count_down(&mp->open_write_count);
        // With manual allocation the file size is set to the recorded length at the end of
        // writing. An inactive node is left out.
        if ((node->attributes & KVXUDFSR_NODE_ATTR_MANUAL_ALLOCATION) &&
            node->status != KVXUDFSR_NODE_STATUS_INACTIVE &&
            (err = kvxudfsr_cache_set_file_size(node, node->recorded_length)) != 0)
          KVX_LOG(kErr, kModFs, "err=%d\n", err);
      } else if (node->type == KVXUDFSR_NODE_TYPE_UDF) {
        // The node's own reader count belongs to UDF nodes closed without the write bit; proxies
        // change only the mount's counts.
        count_down(&node->read_open_count);
      }
      break;
    case KVXUDFSR_NODE_TYPE_MASTER:
      err = dummy_close_master(mp, node, mode);
      break;
    default:
      break;
  }
  // The caller's level goes here; its own unlock then finds nothing of its own.
  kvxudfsr_cache_unlock_node(node);
  return err;
}

}  // extern "C"
