// The 64 KiB cluster around one logical block, read from the disc, and the
// exported helpers that place blocks in such a cluster.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "disc_access.h"
#include "drive_calls.h"
#include "kvxudfsr/extent.h"
#include "log.h"
#include "write_cluster_internal.h"

using namespace kvxudfsr;

extern "C" {

// On success *buffer owns a malloc'd copy of the whole cluster, which the caller must free. Bytes
// passed in data appear in that copy at the block's offset; nothing here writes them to the disc.
// With direct set, the slot step and the metadata read are skipped and the buffer comes from
// buf_getblk.
int kvxudfsr_read_cluster_with_lbn(struct kvxudfsr_mount* mp, struct vfs_context* ctx, uint8_t** buffer, uint32_t lbn,
                                   uint16_t part_ref, int direct, void* data, int data_len, uint32_t* offset) {
  // Cleared before the first check, so that each error return leaves the caller a null pointer.
  if (buffer) *buffer = nullptr;
  if (mp == nullptr || buffer == nullptr || mp->logical_block_size == 0) return EINVAL;
  if (!driver_present()) return kNoDriver;
  const uint32_t blocks = KVXUDFSR_CLUSTER_SIZE / mp->logical_block_size;
  // Rounds down to the cluster's first block. With 2048-byte blocks there are 32 to a cluster, so
  // lbn 70 gives first 64 and an offset of 6 * 2048 = 12288.
  const uint32_t first = lbn / blocks * blocks;
  const uint32_t lsn = kvxudfsr_lbn2lsn(mp, part_ref, first, nullptr);
  const uint32_t off = (lbn - first) * mp->logical_block_size;
  KVX_LOG(kInfo, kModFs, "start: lbn=%u lsn=%u from lbn=%u (offset=%u) len=%u\n", first, lsn, lbn, off,
          KVXUDFSR_CLUSTER_SIZE);
  if (lsn == INVALID_LSN) {
    KVX_LOG(kErr, kModFs, "%s\n", "lsn != INVALID_LSN");
    return EINVAL;
  }
  buf_t bp = nullptr;
  if (direct) {
    bp = buf_getblk(mp->devvp, lsn, KVXUDFSR_CLUSTER_SIZE, 0, 0, WQD_BUF_OP_READ);
    if (bp == nullptr) {
      KVX_LOG(kErr, kModFs, "%s\n", "*bpp");
      return EIO;
    }
  } else {
    // The mutex covers both the slot step and the read, so no other holder can change the slot
    // between them.
    disc_mutex_lock(mp);
    int err = kvxudfsr_disc_change(mp, KVXUDFSR_SLOT_KEEP, 1, ctx, 0);
    if (err) {
      disc_mutex_unlock(mp);
      KVX_LOG(kErr, kModFs, "Failed to load last written slot with status %d. \n", err);
      return err;
    }
    err = buf_meta_bread(mp->devvp, lsn, KVXUDFSR_CLUSTER_SIZE, nullptr, &bp);
    disc_mutex_unlock(mp);
    if (err || bp == nullptr) {
      KVX_LOG(kErr, kModFs, "buf_meta_bread failed. err=%d\n", err);
      if (bp) buf_brelse(bp);
      // A missing buffer without an error code must not pass for success, so it becomes EIO.
      return err ? err : EIO;
    }
  }
  if (data != nullptr) {
    // The sign is tested first: -1 cast to 64 bits and added to an offset of 12288 would wrap to
    // 12287 and pass the size test. At that offset at most 53248 bytes fit.
    if (data_len < 0 || uint64_t{off} + static_cast<uint64_t>(data_len) > KVXUDFSR_CLUSTER_SIZE) {
      buf_brelse(bp);
      return EINVAL;
    }
    std::memcpy(buf_bytes(bp) + off, data, static_cast<size_t>(data_len));
  }
  auto* copy = static_cast<uint8_t*>(std::malloc(KVXUDFSR_CLUSTER_SIZE));
  if (copy == nullptr) {
    buf_brelse(bp);
    return ENOMEM;
  }
  std::memcpy(copy, buf_bytes(bp), KVXUDFSR_CLUSTER_SIZE);
  buf_brelse(bp);
  *buffer = copy;
  if (offset) *offset = off;
  return 0;
}

}  // extern "C"

namespace {

// The sector of the cluster that holds the block, and the block's offset in it.
bool cluster_of(struct kvxudfsr_mount* mp, uint32_t lbn, uint16_t part_ref, uint32_t* lsn, uint32_t* offset) {
  // This return leaves the outputs untouched, which is why callers set them to 0 first. An
  // unmapped block also gives false, but with both outputs written.
  if (mp == nullptr || mp->logical_block_size == 0) return false;
  const uint32_t blocks = KVXUDFSR_CLUSTER_SIZE / mp->logical_block_size;
  const uint32_t first = lbn / blocks * blocks;
  *lsn = kvxudfsr_lbn2lsn(mp, part_ref, first, nullptr);
  *offset = (lbn - first) * mp->logical_block_size;
  return *lsn != INVALID_LSN;
}

}  // namespace

extern "C" {

int kvxudfsr_get_offset_for_lbn(struct kvxudfsr_mount* mp, struct wqd_buf* bp, uint32_t lbn, uint16_t part_ref,
                                uint32_t* offset) {
  uint32_t lsn = 0, off = 0;
  // cluster_of must run before the blkno test, because it fills in the lsn that the buffer is
  // compared with.
  if (bp == nullptr || offset == nullptr || !cluster_of(mp, lbn, part_ref, &lsn, &off) || bp->blkno != lsn)
    return EINVAL;
  *offset = off;
  return 0;
}

// Changes only the buffer in memory and neither writes nor releases it. The buffer must start at
// the first sector of the block's cluster.
int kvxudfsr_overwrite_blocks_in_cluster(struct kvxudfsr_mount* mp, struct wqd_buf* bp, uint32_t lbn,
                                         uint16_t part_ref, const void* data, uint32_t length, int zero_pad) {
  uint32_t lsn = 0, off = 0;
  const bool known = cluster_of(mp, lbn, part_ref, &lsn, &off);
  if (bp == nullptr || !known || bp->blkno != lsn) {
    KVX_LOG(kErr, kModFs, "mismatch between buffer and request lbn=%u (starting lsn=%u), blkno is %u\n", lbn, lsn,
            bp ? static_cast<uint32_t>(bp->blkno) : 0u);
    return EINVAL;
  }
  if (length == 0) {
    KVX_LOG(kErr, kModFs, "zero length write requested\n");
    return EINVAL;
  }
  // The sums are made in 64 bits so that a length near 4 GiB cannot wrap. The buffer's own size is
  // tested too, as it may be smaller than a cluster.
  if (uint64_t{off} + length > KVXUDFSR_CLUSTER_SIZE || uint64_t{off} + length > bp->size || data == nullptr) {
    KVX_LOG(kErr, kModFs, "bytelen(%d) overflows cluster from requested lsn (offset=%d)\n", length, off);
    return EINVAL;
  }
  std::memcpy(bp->data + off, data, length);
  if (zero_pad) {
    const uint32_t ss = mp->logical_sector_size ? mp->logical_sector_size : 2048;
    // The padding follows from length alone: 5000 bytes with 2048-byte sectors leave a tail of
    // 904, so 1144 zero bytes follow, or fewer if the buffer ends first.
    const uint32_t tail = length % ss;
    if (tail == 0)
      KVX_LOG(kInfo, kModFs, "zero padding requested but whole sector(s) written\n");
    else
      std::memset(bp->data + off + length, 0, std::min<uint64_t>(ss - tail, bp->size - (off + length)));
  }
  return 0;
}

}  // extern "C"
