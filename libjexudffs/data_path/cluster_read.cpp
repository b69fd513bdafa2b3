// The read of file data on the disc: the file's head through the user
// agent's local cache, the read-ahead buffers for the designated file, the
// driver's cluster read for everything else.
#include <jexkern/kern_uio.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "cluster_read_internal.h"
#include "kvxudfsr/datapath.h"
#include "kvxudfsr/mount.h"
#include "kvxudfsr/node.h"
#include "kvxudfsr/node_cache.h"
#include "kvxudfsr/vnop_io.h"
#include "kvxudfsr/zorm_client.h"
#include "log.h"
#include "wqd_client.h"

// Bound by name in the mount process, like the rest of the driver.
#pragma weak cluster_read

using namespace kvxudfsr;

namespace {

std::atomic<const kvxudfsr_head_cache_ops*> g_head_ops{nullptr};

int head_write(kvxudfsr_cache_node* node, uint64_t uid, uint32_t length, const void* data, uint32_t* count,
               int* cache_err) {
  const kvxudfsr_head_cache_ops* ops = g_head_ops.load();
  if (ops && ops->write) return ops->write(node, uid, 0, length, data, count, cache_err);
  return kvxudfsr_zorm_cache_write(node, uid, 0, length, data, count, cache_err);
}

int head_read(kvxudfsr_cache_node* node, uint64_t uid, uint32_t length, void* buffer, uint32_t* count,
              int* cache_err) {
  const kvxudfsr_head_cache_ops* ops = g_head_ops.load();
  if (ops && ops->read) return ops->read(node, uid, 0, length, buffer, count, cache_err);
  return kvxudfsr_zorm_cache_read(node, uid, 0, length, buffer, count, cache_err);
}

constexpr uint32_t kAnyDisc = 0xFFFFFFFFu;
constexpr uint32_t kSeveralDiscs = 0xFFFFFFFEu;

// The slot whose disc holds the bytes [offset, offset + length) of the file,
// kAnyDisc when none is tied to a slot, kSeveralDiscs when they are spread.
// The caller holds the node lock.
uint32_t disc_of_range(kvxudfsr_cache_node* node, uint64_t offset, uint64_t length) {
  if (node->udf_data == nullptr || length == 0) return kAnyDisc;
  uint64_t within = 0;
  const kvxudfsr_extent_entry* e = kvxudfsr_offset2extent(&node->udf_data->extent_list, offset, &within);
  uint32_t slot = kAnyDisc;
  for (uint64_t at = offset - within; e != nullptr && at < offset + length; e = TAILQ_NEXT(e, link)) {
    const uint32_t part = e->extent.loc.part_num;
    if (part != 0) {
      if (slot != kAnyDisc && slot != part - 1u) return kSeveralDiscs;
      slot = part - 1u;
    }
    at += e->extent.len & 0x3FFFFFFFu;
  }
  return slot;
}

// The driver's read with the node unlocked and the disc lock held, so that
// no disc change happens under it and no node lock is held across the disc.
// Reads share the lock: the next one's command goes to the drive while the
// last one's is still there. A read that needs another disc loaded goes on
// with the lock held alone, and so does one whose block mapping refused it
// under the share.
int direct_read(struct vnode* vp, uio_t uio, kvxudfsr_cache_node* node, off_t file_size, int ioflag,
                struct vfs_context* ctx) {
  if (&cluster_read == nullptr) return EOPNOTSUPP;
  kvxudfsr_mount* mp = node->kvxudfsrmp;
  const uint32_t disc =
      disc_of_range(node, static_cast<uint64_t>(uio_offset(uio)), static_cast<uint64_t>(uio_resid(uio)));
  kvxudfsr_cache_unlock_node(node);
  int err = EINVAL;
  if (disc != kSeveralDiscs) {
    kvxudfsr_vnop_disc_share(mp, ctx);
    // The loaded slot does not change while the share is held.
    if (disc == kAnyDisc || disc == __atomic_load_n(&mp->current_slot, __ATOMIC_ACQUIRE))
      err = sector_aligned_cluster_read(vp, uio, file_size, ioflag, ctx, mp->logical_sector_size);
    kvxudfsr_vnop_disc_unshare(mp, ctx);
  }
  // Another disc to load, or extents that changed since they were looked at.
  if (err == EINVAL) {
    kvxudfsr_vnop_disc_lock(mp, ctx);
    err = sector_aligned_cluster_read(vp, uio, file_size, ioflag, ctx, mp->logical_sector_size);
    kvxudfsr_vnop_disc_unlock(mp, ctx);
  }
  kvxudfsr_cache_lock_node(node, -1);
  return err;
}

// The file's head through the local cache; non-zero sends the caller to the
// direct read.
int head_path(struct vnode* vp, uio_t uio, kvxudfsr_cache_node* node, off_t file_size, off_t offset, int64_t length,
              int ioflag, struct vfs_context* ctx) {
  if (file_size < 0) return EINVAL;
  const uint32_t n = static_cast<uint32_t>(std::min<off_t>(file_size, KVXUDFSR_FILE_HEAD_SIZE));
  auto* head = static_cast<uint8_t*>(std::calloc(1, size_t{n} + 1));
  if (head == nullptr) {
    KVX_LOG(kErr, kModFs, "no Buffer memory\n");
    return ENOMEM;
  }
  uio_t fill = uio_create(1, 0, UIO_SYSSPACE, UIO_READ);
  if (fill == nullptr) {
    KVX_LOG(kErr, kModFs, "no aio memory and general cluster_read\n");
    std::free(head);
    return ENOMEM;
  }
  uio_addiov(fill, head, n);
  uint8_t* back = nullptr;
  int err = direct_read(vp, fill, node, file_size, ioflag, ctx);
  const uint64_t uid = node->unique_id;
  uint32_t count = 0;
  int cache_err = 0;
  if (err) {
    KVX_LOG(kErr, kModFs, "cluster_read for cache write data [err:%d] and general cluster_read\n", err);
    goto out;
  }
  KVX_LOG(kInfo, kModFs, "[%s]unique id:%lld cache write : cache size=%d offset=%lld\n",
          node->vfs_name ? node->vfs_name : "", static_cast<long long>(uid), n, static_cast<long long>(offset));
  err = head_write(node, uid, n, head, &count, &cache_err);
  if (err) {
    KVX_LOG(kErr, kModFs, "kvxudfsr_zorm_cache_write err :%d \n", err);
    goto out;
  }
  KVX_LOG(kInfo, kModFs, "kvxudfsr_zorm_cache_write success! cache_err:%d length:%d cache_size:%d\n", cache_err,
          count, n);
  back = static_cast<uint8_t*>(std::malloc(size_t{n} + 1));
  if (back == nullptr) {
    KVX_LOG(kErr, kModFs, "read buffer allocate err \n");
    err = ENOMEM;
    goto out;
  }
  count = 0;
  cache_err = 0;
  err = head_read(node, uid, n, back, &count, &cache_err);
  if (err) {
    KVX_LOG(kErr, kModFs, "kvxudfsr_zorm_cache_read err(%d) but use cluster_read \n", err);
    goto out;
  }
  if (cache_err != 0) {
    err = EIO;
    goto out;
  }
  {
    // Only what the cache gave back is served.
    const off_t have = std::min<off_t>(std::min<off_t>(file_size, count), n);
    int64_t m = 0;
    if (offset < have) m = std::min<int64_t>(length, have - offset);
    if (m > 0) {
      const int merr = uiomove(back + offset, static_cast<int>(m), uio);
      if (merr) KVX_LOG(kWarn, kModFs, "uiomove non-zero return=%d\n", merr);
    }
  }
out:
  std::free(back);
  uio_free(fill);
  std::free(head);
  return err;
}

}  // namespace

namespace kvxudfsr {

int sector_aligned_cluster_read(struct vnode* vp, struct uio* uio, off_t file_size, int ioflag,
                                struct vfs_context* ctx, uint32_t sector_size) {
  if (&cluster_read == nullptr) return EOPNOTSUPP;
  if (uio == nullptr || sector_size == 0) return EINVAL;
  const off_t offset = uio_offset(uio);
  const int64_t length = uio_resid(uio);
  const off_t head = offset % sector_size;
  if (head == 0 || offset >= file_size || length <= 0) return cluster_read(vp, uio, file_size, ioflag, ctx);
  const int64_t want = std::min<int64_t>(length, file_size - offset);
  auto* bounce = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(head + want)));
  uio_t aligned = uio_create(1, offset - head, UIO_SYSSPACE, UIO_READ);
  if (bounce == nullptr || aligned == nullptr) {
    std::free(bounce);
    if (aligned) uio_free(aligned);
    return ENOMEM;
  }
  uio_addiov(aligned, bounce, static_cast<uint64_t>(head + want));
  int err = cluster_read(vp, aligned, file_size, ioflag, ctx);
  const int64_t got = head + want - uio_resid(aligned);
  if (got > head) {
    const int merr = uiomove(bounce + head, static_cast<int>(got - head), uio);
    if (err == 0) err = merr;
  }
  uio_free(aligned);
  std::free(bounce);
  return err;
}

}  // namespace kvxudfsr

extern "C" {

void kvxudfsr_set_head_cache_ops(const struct kvxudfsr_head_cache_ops* ops) { g_head_ops.store(ops); }

int kvxudfsr_write_cache_for_file_head(struct vnode* vp, struct uio* uio, struct kvxudfsr_cache_node* node,
                                       off_t file_size, off_t offset, int64_t length, int ioflag,
                                       struct vfs_context* ctx) {
  if (node == nullptr || node->kvxudfsrmp == nullptr) return EINVAL;
  return head_path(vp, uio, node, file_size, offset, length, ioflag, ctx);
}

int kvxudfsr_cluster_read(struct vnode* vp, struct uio* uio, struct kvxudfsr_cache_node* node, off_t file_size,
                          off_t offset, int64_t length, int ioflag, struct vfs_context* ctx, int head) {
  if (node == nullptr) {
    KVX_LOG(kErr, kModFs, "%s\n", "kvxudfsrcnp");
    return EINVAL;
  }
  if (node->kvxudfsrmp == nullptr) {
    KVX_LOG(kErr, kModFs, "%s\n", "kvxudfsrmp");
    return EINVAL;
  }
  if (head) {
    const int err = head_path(vp, uio, node, file_size, offset, length, ioflag, ctx);
    if (err == 0) return 0;
    KVX_LOG(kWarn, kModFs, "cache write fail and general cluster_read Status:%d\n", err);
  } else if (kvxudfsr_read_buff_flag && vp != nullptr &&
             vp == __atomic_load_n(&kvxudfsr_read_buff_node, __ATOMIC_ACQUIRE)) {
    const int err = kvxudfsr_cluster_read_buff(vp, uio, node, file_size, offset, length, ioflag, ctx);
    if (err) {
      node->read_error = 1;
      KVX_LOG(kErr, kModFs, "cluster_read failed err:%d\n", err);
    }
    return err;
  }
  const int err = direct_read(vp, uio, node, file_size, ioflag, ctx);
  if (err) {
    node->read_error = 1;
    KVX_LOG(kErr, kModFs, "cluster_read failed err:%d\n", err);
  }
  return err;
}

}  // extern "C"
