// Fsync of a file: its cached clusters pushed and its dirty buffers written.
#include "kvxudfsr/vfsops.h"
#include "log.h"
#include "vnop_b_internal.h"
#include "wqd_buf.h"
#include "wqd_client.h"
#include "kvxudfsr/zorm_client.h"

#pragma weak cluster_push
#pragma weak buf_flushdirtyblks

using namespace kvxudfsr;
using namespace kvxudfsr::vnop;

namespace {

// A file open for writing through the user agent: its data sits in the
// agent's buffers, which this core's cluster and buffer pushes never reach.
// The agent is asked to finish what it handed to the disc and answers the
// error of those writes, so that a program's close() or fsync() hears it.
int settle_agent_writes(vnode_t vp) {
  Node* node = kvxudfsr_cache_get_node(vp, 1);
  if (node == nullptr) return 0;
  int err = 0;
  const kvxudfsr_zorm_data* z = node->zorm_data;
  if (node->type == KVXUDFSR_NODE_TYPE_MASTER && node->write_open && z != nullptr &&
      (z->ref_count[1] > 0 || z->ref_count[2] > 0)) {
    err = kvxudfsr_zorm_ioctl(node, KVX_ZORM_IOCTL_FLUSH_FILE_BUFFERS, nullptr);
    if (err != 0) KVX_LOG(kErr, kModFs, "writes of [%s] failed err=%d\n", node->vfs_name ? node->vfs_name : "", err);
  }
  kvxudfsr_cache_unlock_node(node);
  return err;
}

}  // namespace

extern "C" int kvxudfsr_vnop_fsync(struct vnop_fsync_args* ap) {
  if (ap == nullptr) return EINVAL;
  const int pushed = cluster_push ? cluster_push(ap->a_vp, ap->a_waitfor ? kIoSync : 0) : 0;
  if (pushed != 0) KVX_LOG(kWarn, kModFs, "cluster_push non-zero return=%d\n", pushed);
  if (buf_flushdirtyblks) buf_flushdirtyblks(ap->a_vp, ap->a_waitfor, 0, "kvxudfsr_vnop_fsync");
  // A program's flush or fsync (the synchronous wait flag); the flush
  // engine's own pass over the vnodes asks with the plain wait flag and
  // must not wait for the agent, which may be the one flushing.
  if (ap->a_waitfor & kIoSync) return settle_agent_writes(ap->a_vp);
  return 0;
}
