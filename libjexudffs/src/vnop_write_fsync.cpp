// Fsync of a file: its cached clusters pushed and its dirty buffers written.
#include "kvxudfsr/vfsops.h"
#include "log.h"
#include "vnop_b_internal.h"
#include "wqd_buf.h"
#include "wqd_client.h"

#pragma weak cluster_push
#pragma weak buf_flushdirtyblks

using namespace kvxudfsr;
using namespace kvxudfsr::vnop;

extern "C" int kvxudfsr_vnop_fsync(struct vnop_fsync_args* ap) {
  if (ap == nullptr) return EINVAL;
  const int pushed = cluster_push ? cluster_push(ap->a_vp, ap->a_waitfor ? kIoSync : 0) : 0;
  if (pushed != 0) KVX_LOG(kWarn, kModFs, "cluster_push non-zero return=%d\n", pushed);
  if (buf_flushdirtyblks) buf_flushdirtyblks(ap->a_vp, ap->a_waitfor, 0, "kvxudfsr_vnop_fsync");
  return 0;
}
