// Write of an open file. A master node hands its data to the user agent; a
// UDF or proxy node only fills extents allocated beforehand, through the
// driver's cluster write on the last written disc.
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>
#include <new>
#include <vector>

#include "kvxudfsr/datapath.h"
#include "kvxudfsr/devsupio.h"
#include "kvxudfsr/extent.h"
#include "kvxudfsr/mountinfo.h"
#include "kvxudfsr/timestamp.h"
#include "kvxudfsr/trace.h"
#include "kvxudfsr/vfsops.h"
#include "kvxudfsr/vnop_io.h"
#include "kvxudfsr/zorm_client.h"
#include "log.h"
#include "node_internal.h"
#include "vnop_b_internal.h"
#include "wqd_client.h"
#include "wqd_ioctl.h"

#pragma weak cluster_write
#pragma weak VNOP_IOCTL

using namespace kvxudfsr;
using namespace kvxudfsr::vnop;

namespace {

// 512 KiB: the most one agent write carries, and the size of the one buffer reused for the passes.
constexpr uint32_t kAgentChunk = 0x80000;
// These two bits tell cluster_write which of the head and tail offsets from prepare_disc_write are
// to be used.
constexpr int kZeroTail = 0x40;
constexpr int kZeroHead = 0x80;
constexpr int kMsyncInvalidate = 4;

// Byte positions of one write, fixed before the transfer: end is start + length and is itself not
// written. new_size is used by disc_write alone.
struct Plan {
  uint64_t old_size = 0;  // O
  uint64_t new_size = 0;  // N
  uint64_t start = 0;     // S
  uint64_t end = 0;       // E
  uint64_t length = 0;    // R
};

// The position of a uio, to put back what a short agent write did not take.
class UioMark {
 public:
  // The iovec entries are copied as well as the position, because a transfer changes them in
  // place.
  explicit UioMark(uio_t uio)
      : uio_(uio), iov_(uio->iov), iovcnt_(uio->iovcnt), offset_(uio->offset), resid_(uio->resid),
        saved_(uio->iov, uio->iov + uio->iovcnt) {}
  // Back to the mark, then forward over `n` bytes.
  void rewind_to(uint64_t n, uint8_t* scratch) {
    // Restores the entries in the caller's own array, then points the uio back at its beginning.
    std::copy(saved_.begin(), saved_.end(), iov_);
    uio_->iov = iov_;
    uio_->iovcnt = iovcnt_;
    uio_->offset = offset_;
    uio_->resid = resid_;
    // Replays a transfer of n bytes to step forward across iovec borders. The scratch buffer is
    // overwritten and must hold at least n bytes.
    if (n) uiomove(scratch, static_cast<int>(n), uio_);
  }

 private:
  uio_t uio_;
  struct iovec* iov_;
  int64_t iovcnt_;
  int64_t offset_;
  int64_t resid_;
  std::vector<struct iovec> saved_;
};

// Sends the uio to the agent in chunks through a borrowed handle. A short write is no error: the
// function returns 0 and the rest stays in the uio. The slot is given back on every path after it
// was taken, hence the loop leaves by break.
int write_through_agent(struct kvxudfsr_mount* mp, Node* node, uio_t uio, const Plan& p, struct vfs_context* ctx) {
  if (node->type != KVXUDFSR_NODE_TYPE_VIRTUAL && node->type != KVXUDFSR_NODE_TYPE_MASTER) return 0;
  if (node->zorm_data == nullptr) {
    KVX_LOG(kErr, kModFs, "%s\n", "kvxudfsrcnp->zorm_data");
    return EINVAL;
  }
  // Mode 3 for a node open for both reading and writing, otherwise 2; the same value has to
  // accompany the return of the handle.
  const int mode = (node->open_mode & (kFRead | kFWrite)) == (kFRead | kFWrite) ? 3 : 2;
  uint64_t handle = 0;
  const int slot = kvxudfsr_zorm_wait_for_existing_handle(node, mode, &handle);
  if (slot == ZORM_NO_VALID_HANDLE) return EBADF;
  if (slot < 0 || slot > 2) return slot;
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[kAgentChunk]);
  // A failed allocation skips the loop but still reaches the return of the handle.
  int err = buf ? 0 : ENOMEM;
  uint64_t counted = 0;
  uint64_t offset = p.start;
  while (err == 0 && uio_resid(uio) > 0) {
    const uint32_t chunk = static_cast<uint32_t>(std::min<int64_t>(uio_resid(uio), kAgentChunk));
    // Marked before the chunk is taken out of the uio, so that a failed or short write can be
    // undone.
    UioMark mark(uio);
    uiomove(buf.get(), static_cast<int>(chunk), uio);
    uint32_t written = 0;
    err = kvxudfsr_zorm_write(node, handle, offset, chunk, buf.get(), &written);
    if (err != 0) {
      KVX_LOG(kErr, kModFs, "kvxudfsr_zorm_write is failed.(%d)\n", err);
      // A full disc and a denied write are passed to the caller only; other failures are also
      // reported to the driver.
      if (err != ENOSPC && err != EPERM) kvxudfsr_report_error(mp, 1, ctx);
      // Puts the whole failed chunk back; earlier chunks remain consumed.
      mark.rewind_to(0, buf.get());
      break;
    }
    // Capped so that the count reported by the agent cannot push the offset or the replay past the
    // chunk. If 500000 of 524288 bytes are taken, the uio is rewound and moved on by 500000,
    // leaving 24288 of this chunk.
    written = std::min(written, chunk);
    counted += written;
    offset += written;
    if (written < chunk) {
      // What the agent did not take stays in the uio: it was not written.
      mark.rewind_to(written, buf.get());
      break;
    }
  }
  // Example: old size 1000, 5000 bytes to write at 1000, 2000 taken: the size becomes 3000. A
  // short write inside the old data keeps 1000.
  if (counted < p.length && node->type == KVXUDFSR_NODE_TYPE_VIRTUAL) {
    // The size set before the transfer shrinks to what was written, never
    // below the size the file had.
    const uint64_t size = std::max(p.old_size, p.start + counted);
    if (kvxudfsr_trace_me(KVXUDFSR_TRACE_INFO, 3, KVXUDFSR_TRC_VNOPS))
      KVX_LOG(kWarn, kModFs, "[%s](tid=%08x) %s:%d set_file_size=%lld\n", serial_of(mp), current_thread(), __func__,
              __LINE__, static_cast<long long>(size));
    kvxudfsr_cache_set_file_size(node, size);
  }
  const int ret = kvxudfsr_zorm_return_existing_handle(node, slot, mode);
  return err != 0 ? err : ret;
}

// Zero fill of the partial first and last blocks of an extent that was
// allocated and never recorded, and the written blocks marked recorded.
int prepare_disc_write(struct kvxudfsr_mount* mp, Node* node, const Plan& p, int ioflag, int64_t* head,
                       int64_t* tail, int* flags) {
  // The fallback keeps the divisions below from dividing by zero.
  const uint64_t bs = mp->logical_block_size ? mp->logical_block_size : 2048;
  struct kvxudfsr_extent_list* list = &node->udf_data->extent_list;
  uint64_t start = 0, within = 0;
  // Looks up the extent that holds the first byte; its type alone decides about the zero fill.
  struct kvxudfsr_extent_entry* e = kvxudfsr_offset_in_extent(list, p.start, nullptr, &start, &within);
  if (e == nullptr) {
    KVX_LOG(kErr, kModFs, "%s\n", "extent");
    return EBADF;
  }
  int zero = 0;
  *head = 0;
  *tail = 0;
  // The upper two bits are the extent type, 1 meaning allocated but not recorded. They must be
  // read before the flags are changed below. In a recorded extent the partial blocks already hold
  // data, so nothing is zeroed.
  if ((e->extent.len >> 30) == 1) {
    const bool head_partial = p.start % bs != 0;
    // With 2048-byte blocks, a write from 3000 to 7000 gives head 2048 and tail 8192 with both
    // bits set. An edge on a block boundary leaves its offset at 0 and its bit clear.
    if (p.end % bs != 0) {
      *tail = static_cast<int64_t>((p.end / bs + 1) * bs);
      KVX_LOG(kDebg, kModFs, "zerooffsettail=%llu\n", static_cast<unsigned long long>(*tail));
      zero = head_partial ? (kZeroHead | kZeroTail) : kZeroTail;
    } else if (head_partial) {
      zero = kZeroHead;
    }
    if (head_partial) *head = static_cast<int64_t>(p.start / bs * bs);
  }
  *flags = (ioflag & kIoSync) | zero;
  // The range is widened to whole blocks: 3000 to 7000 becomes 2048 to 8192, and these 6144 bytes
  // are marked as recorded.
  const uint64_t from = p.start / bs * bs;
  const uint64_t to = (p.end + bs - 1) / bs * bs;
  const int err = kvxudfsr_extent_list_set_flags(list, e, start, from, to - from, static_cast<uint32_t>(bs), 0);
  if (err == 0) {
    // The entry's block count is recomputed from the list, not added to, so overwriting recorded
    // blocks does not count them twice.
    const uint64_t recorded = kvxudfsr_extent_list_get_selected_length(list, KVXUDFSR_EXTENT_SELECT_RECORDED);
    node->udf_data->efe.logblks_rec = (recorded + bs - 1) / bs;
  } else if (err != KVXUDFSR_EXTENT_UNCHANGED) {
    KVX_LOG(kErr, kModFs, "err=%d\n", err);
    return err;
  }
  return 0;
}

// The transfer itself, with the node unlocked and the disc lock held.
int disc_write(struct kvxudfsr_mount* mp, Node* node, vnode_t vp, uio_t uio, const Plan& p, int64_t head, int64_t tail,
               int flags, struct vfs_context* ctx) {
  // Gives up every level this thread holds on the node before waiting for the disc lock, and takes
  // the same number back after the disc is unlocked, so the wait for one lock does not happen
  // while holding the other. The node can change meanwhile; the transfer works from the plan.
  const uint32_t levels = release_node_lock(node);
  kvxudfsr_vnop_disc_lock(mp, ctx);
  int err = 0;
  // The disc lock keeps the loaded disc in place until the transfer is over. A failed load gives
  // both locks back in the usual order and is returned as EIO, whatever the cause.
  if (node->type != KVXUDFSR_NODE_TYPE_VIRTUAL &&
      (err = kvxudfsr_disc_change(mp, KVXUDFSR_SLOT_LAST_WRITTEN, 0, ctx, 0)) != 0) {
    KVX_LOG(kErr, kModFs, "Last written slot load error \n");
    kvxudfsr_vnop_disc_unlock(mp, ctx);
    retake_node_lock(node, levels);
    return EIO;
  }
  // Cached pages of the master's vnode are invalidated over its full length before the proxy's
  // data go to the disc.
  if (node->type == KVXUDFSR_NODE_TYPE_PROXY && node->master && node->master->vp)
    ubc_msync(node->master->vp, 0, static_cast<off_t>(kvxudfsr_cache_get_file_size(node->master)), nullptr,
              kMsyncInvalidate);
  if (g_kvxudfsr_fake_write != 0 && mp->rewritable_media) {
    // Test switch: the data count as written without touching the disc.
    uio_setoffset(uio, uio_offset(uio) + uio_resid(uio));
    // Cleared last, because the new offset is computed from the remaining count.
    uio_setresid(uio, 0);
  } else {
    // The symbol is weak and may be null, which makes the write fail with EOPNOTSUPP.
    err = cluster_write ? cluster_write(vp, uio, static_cast<off_t>(p.old_size), static_cast<off_t>(p.new_size), head,
                                        tail, flags, ctx)
                        : EOPNOTSUPP;
    if (err != 0) KVX_LOG(kWarn, kModFs, "cluster_write non-zero return=%d", err);
  }
  // Sent after failed transfers too, and while the disc lock is still held; its result is not
  // used.
  if (VNOP_IOCTL) VNOP_IOCTL(mp->devvp, WQDIOSCSICACHECLEAR, nullptr, 0, ctx);
  kvxudfsr_vnop_disc_unlock(mp, ctx);
  retake_node_lock(node, levels);
  return err;
}

// Settles the bookkeeping with the node locked again. A failure here is returned to the caller
// although the data have already been transferred.
int after_write(struct kvxudfsr_mount* mp, Node* node, const Plan& p, int err, struct vfs_context* ctx) {
  if (err != 0) {
    // Undoes the size that write_locked raised before the transfer.
    if (node->type == KVXUDFSR_NODE_TYPE_VIRTUAL) kvxudfsr_cache_set_file_size(node, p.old_size);
    KVX_LOG(kErr, kModFs, "cluster_write is failed.(%d)\n", err);
    return err;
  }
  // A master's recorded length is also set by its proxy's close, under the
  // proxy's lock.
  if (__atomic_load_n(&node->recorded_length, __ATOMIC_ACQUIRE) < p.end)
    __atomic_store_n(&node->recorded_length, p.end, __ATOMIC_RELEASE);
  __atomic_store_n(&mp->vol_size_changed, 1, __ATOMIC_RELEASE);  // the free room follows what is recorded
  if (node->type != KVXUDFSR_NODE_TYPE_UDF && node->type != KVXUDFSR_NODE_TYPE_PROXY) return 0;
  struct timespec now{};
  nanotime(&now);
  kvxudfsr_timespec2timestamp(mp, &now, &node->udf_data->efe.mtime);
  kvxudfsr_timespec2timestamp(mp, &now, &node->udf_data->efe.attrtime);
  // The volume time and the session are touched only once the node is queued as dirty.
  if ((err = kvxudfsr_cache_set_dirty(node)) == 0) {
    kvxudfsr_update_vol_last_modification_time(mp);
    err = kvxudfsr_update_session(mp, ctx, KVXUDFSR_SESSION_OPEN);
  }
  if (err != 0) KVX_LOG(kErr, kModFs, "err=%d\n", err);
  return err;
}

// Checks made before the uio is touched. The one on udf_data is required by write_locked, which
// derives the old size from it.
int refusal(struct kvxudfsr_mount* mp, Node* node) {
  if (node->symlink_target) {
    KVX_LOG(kErr, kModFs, "%s\n", "!( kvxudfsrcnp->symlink_target )");
    return EPERM;
  }
  if (read_only_mount(mp)) {
    KVX_LOG(kNoti, kModJexc, "[vnop_write] read only mount mode\n");
    return EROFS;
  }
  if (kvxudfsr_ext_flags_of(mp) & KVXUDFSR_EXT_NOEDIT) {
    KVX_LOG(kInfo, kModFs, "[vnop_write] not operation for noedit mode\n");
    return EPERM;
  }
  if (node->udf_data == nullptr) {
    KVX_LOG(kErr, kModFs, "%s\n", "kvxudfsrcnp->udf_data");
    return EINVAL;
  }
  return 0;
}

int write_locked(struct kvxudfsr_mount* mp, Node* node, struct vnop_write_args* ap) {
  if (const int err = refusal(mp, node)) return err;
  uio_t uio = ap->a_uio;
  KVX_LOG(kDebg, kModFs, "[vnop_write] [%s] type:%d \n", name_of(node), static_cast<int>(node->type));
  const bool disc_kind = node->type == KVXUDFSR_NODE_TYPE_UDF || node->type == KVXUDFSR_NODE_TYPE_PROXY;
  Plan p;
  p.length = static_cast<uint64_t>(uio_resid(uio));
  // A master's length is its proxy's too, which the agent's allocation
  // controls change while this writer waits for the agent.
  p.old_size = node->type == KVXUDFSR_NODE_TYPE_VIRTUAL && node->zorm_data ? node->zorm_data->file_size
                                                                            : shared_length(node->udf_data);
  // Append applies only if the caller left the offset at 0; the uio is then moved to the computed
  // start so that both agree.
  if (uio_offset(uio) == 0 && (ap->a_ioflag & kIoAppend)) {
    // append_pos carries a master's earlier requests: while its length still reads 1000, a first
    // append of 300 bytes starts at 1000 and the next at 1300.
    p.start = p.old_size + node->append_pos;
    uio_setoffset(uio, static_cast<off_t>(p.start));
  } else {
    p.start = static_cast<uint64_t>(uio_offset(uio));
  }
  if (node->type == KVXUDFSR_NODE_TYPE_MASTER) node->append_pos += p.length;
  if (p.length == 0) {
    KVX_LOG(kNoti, kModJexc, "0ByteWrite!! Write on File %s.%s\n", node->parent ? name_of(node->parent) : "",
            name_of(node));
    return 0;
  }
  p.end = p.start + p.length;
  if (disc_kind) {
    // The write must fit in the length already allocated: with 5000 bytes, 1000 bytes at 4000 pass
    // and 1001 give ENOSPC. An empty file takes nothing.
    if (p.end > p.old_size || p.old_size == 0) {
      KVX_LOG(kErr, kModFs,
              "Requiered to write over allocated file extent.[original size %lld][offset %lld: resid %lld]\n",
              static_cast<long long>(p.old_size), static_cast<long long>(p.start), static_cast<long long>(p.length));
      return ENOSPC;
    }
    p.new_size = p.old_size;
  } else if (p.end > p.old_size || p.old_size == 0) {
    if (node->type == KVXUDFSR_NODE_TYPE_VIRTUAL) {
      // Raised ahead of the transfer; write_through_agent lowers it after a short write and
      // after_write restores it after a failure.
      if (const int err = kvxudfsr_cache_set_file_size(node, p.end)) {
        KVX_LOG(kErr, kModFs, "err=%d\n", err);
        return err;
      }
      p.new_size = p.end;
    }
  } else {
    p.new_size = p.old_size;
  }
  int err;
  if ((kvxudfsr_ext_flags_of(mp) & KVXUDFSR_EXT_CACHE_AGENT) && !disc_kind) {
    err = write_through_agent(mp, node, uio, p, ap->a_context);
  } else {
    int64_t head = 0, tail = 0;
    int flags = ap->a_ioflag & kIoSync;
    // Runs while the node is still locked, because it changes the extent list and the file entry;
    // disc_write then lets the lock go.
    if (disc_kind && (err = prepare_disc_write(mp, node, p, ap->a_ioflag, &head, &tail, &flags)) != 0) return err;
    err = disc_write(mp, node, ap->a_vp, uio, p, head, tail, flags, ap->a_context);
  }
  return after_write(mp, node, p, err, ap->a_context);
}

}  // namespace

extern "C" int kvxudfsr_vnop_write(struct vnop_write_args* ap) {
  if (ap == nullptr) return EINVAL;
  Node* node = active_node(ap->a_vp);
  if (node == nullptr) return ENOENT;
  int err;
  if (node->kvxudfsrmp == nullptr) {
    KVX_LOG(kErr, kModFs, "%s\n", "kvxudfsrmp");
    err = EINVAL;
  } else {
    err = write_locked(node->kvxudfsrmp, node, ap);
  }
  // Pairs with the lock taken by active_node; disc_write has restored its levels by now, so one
  // unlock is right on both branches.
  kvxudfsr_cache_unlock_node(node);
  return err;
}
