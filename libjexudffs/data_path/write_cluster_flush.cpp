// Writing staged clusters to the disc: one cluster at the track's next
// writable address, or all of them in ascending order in batches, each batch
// followed by a drive cache sync and a verify.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "disc_access.h"
#include "drive_calls.h"
#include "kvxfs_mount_info.h"
#include "kvxudfsr/lists.h"
#include "kvxudfsr/trace.h"
#include "log.h"
#include "wqd_records.h"
#include "write_cluster_internal.h"

#pragma weak buf_setflags
#pragma weak buf_flags
#pragma weak buf_blkno

using namespace kvxudfsr;

namespace {

// Reserve-write count of a single-cluster flush.
constexpr uint32_t kSingleReserve = 32;
// buf_setflags bit asked for by the caller's buffer flag.
constexpr int32_t kBufFlagAsked = 0x4;

// Media whose writes must land exactly at the track's NWA and be reserved first.
bool nwa_checked(const kvxudfsr_mount* mp) {
  // The test covers three medium types. On other media both flushes skip the address check and the
  // reservation and go straight to writing.
  return mp->medium_type == KVXFS_MEDIUM_TYPE_AD_TL_R || mp->medium_type == KVXFS_MEDIUM_TYPE_AD2_TL_R ||
         mp->medium_type == KVXFS_MEDIUM_TYPE_BD_TL_R;
}

bool trace_flush() { return kvxudfsr_trace_me(3, 0, KVXUDFSR_TRC_READWRITE) != 0; }

// The count is in sectors, not clusters: a full flush of three 32-sector clusters reserves 96. The
// drive's status comes back unchanged.
int reserve(kvxudfsr_mount* mp, uint32_t start, uint32_t count, struct vfs_context* ctx) {
  wqd_reserve_range r{start, count};
  return VNOP_IOCTL(mp->devvp, kWqdioReserveWriteRange, &r, 0, ctx);
}

// The entry's image placed in a device block buffer: the whole slot when
// every sector is staged, else only the staged sectors over zeros.
buf_t build_buffer(kvxudfsr_mount* mp, const kvxudfsr_cluster_entry* e) {
  // The buffer's block number is the cluster's first sector, so cluster 10 at 32 sectors per
  // cluster maps to block 320. A buffer that is returned belongs to the caller, who must write or
  // release it.
  const uint32_t spc = mp->sectors_per_cluster;
  buf_t bp = buf_getblk(mp->devvp, int64_t{e->cl} * spc, KVXUDFSR_CLUSTER_SIZE, 0, 0, kBufWrite);
  if (bp == nullptr) {
    KVX_LOG(kWarn, kModFs, "buf_getblk returned null pointer\n");
    return nullptr;
  }
  auto* image = static_cast<uint8_t*>(std::malloc(KVXUDFSR_CLUSTER_SIZE));
  // One exit serves both failures, since free accepts null. The block buffer is released here
  // because no write will follow to release it.
  if (image == nullptr || cluster::read_slot(mp, e, image) != 0) {
    std::free(image);
    buf_brelse(bp);
    return nullptr;
  }
  uint8_t* data = buf_bytes(bp);
  if (e->dirty_sector == cluster::full_mask(mp)) {
    std::memcpy(data, image, KVXUDFSR_CLUSTER_SIZE);
  } else {
    const uint32_t ss = mp->logical_sector_size;
    // Only sectors with their bit set may take bytes from the slot; the rest go to the disc as
    // zeros, whatever the slot or the buffer held there. With dirty_sector 0x21, sectors 0 and 5
    // are copied and the other 30 of a 32-sector cluster stay zero.
    std::memset(data, 0, KVXUDFSR_CLUSTER_SIZE);
    for (uint32_t i = 0; i < spc; ++i)
      if (e->dirty_sector & (1u << i)) std::memcpy(data + size_t{i} * ss, image + size_t{i} * ss, ss);
  }
  std::free(image);
  return bp;
}

// Writes one entry (nothing when no sector is staged) and frees it.
int flush_entry(kvxudfsr_mount* mp, kvxudfsr_cluster_entry* e, int buf_flag, struct vfs_context* ctx) {
  // An entry without staged sectors counts as success: it skips the write but is still dropped
  // below.
  int err = 0;
  if (e->dirty_sector != 0) {
    buf_t bp = build_buffer(mp, e);
    if (bp == nullptr) {
      KVX_LOG(kWarn, kModJexc, "Failed to get cluster buffer.\n");
      err = EIO;
    } else {
      // The flag has to be set before the write, because the buffer is no longer ours once
      // buf_bwrite returns.
      if (buf_flag) buf_setflags(bp, buf_flags(bp) | kBufFlagAsked);
      err = buf_bwrite(bp);  // releases the buffer
      // What the drive read before this write is stale now.
      VNOP_IOCTL(mp->devvp, kWqdioScsiCacheClear, nullptr, 0, ctx);
      // The result of this sync is ignored, so the caller sees the write's own error.
      if (err) kvxudfsr_sync_drive_cache(mp, ctx);
    }
  }
  // The trace reads the entry's fields and therefore has to come before the drop.
  if (err && trace_flush()) {
    WriteLogA(kInfo, kModFs, kMessage, __func__, __LINE__, get_current_thread(), "[%s](tid=%08x) %s:%d err=%d\n",
              __func__, get_current_thread(), __FILE__, __LINE__, err);
    WriteLogA(kInfo, kModFs, kMessage, __func__, __LINE__, get_current_thread(),
              "[%s](tid=%08x) %s:%d cluster entry: cl=%d dirty=0x%08x\n\n", __func__, get_current_thread(), __FILE__,
              __LINE__, e->cl, e->dirty_sector);
  }
  // The entry goes whether or not the write worked, so the caller must not touch it afterwards,
  // and a retry has to stage the cluster again.
  cluster::drop(mp, e);
  return err;
}

int read_nwa(kvxudfsr_mount* mp, uint32_t* nwa, struct vfs_context* ctx) {
  const int err = kvxudfsr_read_track_information(mp, 1, nwa, nullptr, nullptr, ctx, 0);
  if (err) KVX_LOG(kErr, kModFs, "read_track_information fail %d \n", err);
  return err;
}

// Both calls are made with the disc mutex held, before the batch touches the disc and again before
// its verify.
int load_last_written(kvxudfsr_mount* mp, struct vfs_context* ctx) {
  const int err = kvxudfsr_disc_change(mp, KVXUDFSR_SLOT_LAST_WRITTEN, 0, ctx, 0);
  if (err) KVX_LOG(kErr, kModFs, "Failed to load last written slot with status %d. \n", err);
  return err;
}

// One batch of the full flush; *failed as the caller reports it.
int write_batch(kvxudfsr_mount* mp, kvxudfsr_cluster_entry** batch, uint32_t n, uint32_t at, int buf_flag,
                struct vfs_context* ctx, int* failed) {
  const uint32_t sectors = n * mp->sectors_per_cluster;
  disc_mutex_lock(mp);
  // Failing here leaves the batch's entries on the list; the full flush clears them when it sees
  // the error.
  int err = load_last_written(mp, ctx);
  if (err) {
    disc_mutex_unlock(mp);
    return err;
  }
  if (nwa_checked(mp)) {
    uint32_t nwa = 0;
    err = read_nwa(mp, &nwa, ctx);
    // The batch must begin exactly where the track continues. On a mismatch nothing is reserved or
    // written, and the error falls through to the common failure exit below.
    if (err == 0 && nwa != at) {
      KVX_LOG(kErr, kModFs, "NWA(%x) is invalid. Expected is %x.\n", nwa, at);
      err = EFAULT;
    }
    if (err == 0) {
      err = reserve(mp, nwa, sectors, ctx);
      if (err) {
        KVX_LOG(kErr, kModFs, "reserve write failed. status=%d\n", err);
        kvxudfsr_sync_drive_cache(mp, ctx);
      }
    }
  }
  if (err == 0) {
    // A failed cluster does not stop the loop, so each entry of the batch is consumed. The largest
    // error code is the one kept.
    for (uint32_t i = 0; i < n; ++i) {
      const int ferr = flush_entry(mp, batch[i], buf_flag, ctx);
      // flush_entry has dropped the entry, so the stale pointer is cleared.
      batch[i] = nullptr;
      if (ferr) {
        KVX_LOG(kErr, kModFs, "flush returned: %d\n", ferr);
        err = std::max(err, ferr);
      }
    }
  }
  // Address, reservation and write errors all meet here, and none of them goes on to the batch's
  // sync and verify.
  if (err) {
    *failed = 1;
    KVX_LOG(kErr, kModFs, "cluster flush failed. status=%d\n", err);
    disc_mutex_unlock(mp);
    return err;
  }
  // The sync has to precede the verify, so that the check covers data the drive has taken out of
  // its cache.
  err = kvxudfsr_sync_drive_cache(mp, ctx);
  disc_mutex_unlock(mp);
  if (err) {
    *failed = 1;
    KVX_LOG(kWarn, kModFs, "Failed to sync cache with status %d. \n", err);
    return err;
  }

  // The mutex was free for a moment after the sync, so the last written slot is loaded again
  // before the disc is used.
  disc_mutex_lock(mp);
  err = load_last_written(mp, ctx);
  // The range is checked in pieces of at most KVXUDFSR_VERIFY_PIECE sectors, and the first failing
  // piece ends the loop through err.
  for (uint32_t done = 0; err == 0 && done < sectors;) {
    const uint32_t piece = std::min(sectors - done, KVXUDFSR_VERIFY_PIECE);
    err = kvxudfsr_verify_range(mp->devvp, at + done, piece, ctx, mp);
    if (err) {
      *failed = 1;
      KVX_LOG(kWarn, kModFs, "Failed to verify range with status %d. \n", err);
    }
    done += piece;
  }
  disc_mutex_unlock(mp);
  return err;
}

}  // namespace

extern "C" {

// Any sector of the cluster may be given as lsn. The function takes no disc mutex itself, while
// write_batch holds it around the same steps, so the caller should hold it. A refusal with EINVAL
// or EFAULT leaves the entry staged; once flush_entry runs, the entry is gone even if the write
// failed.
int kvxudfsr_flush_cluster_buffer(struct kvxudfsr_mount* mp, uint32_t lsn, int buf_flag, struct vfs_context* ctx) {
  if (mp == nullptr || mp->sectors_per_cluster == 0) return EINVAL;
  if (!driver_present()) return kNoDriver;
  // Integer division rounds down to the cluster: at 32 sectors per cluster, lsn 103 gives cluster
  // 3 and start 96.
  const uint32_t cl = lsn / mp->sectors_per_cluster;
  const uint32_t start = cl * mp->sectors_per_cluster;
  kvxudfsr_cluster_entry* e = kvxudfsr_cluster_buffer_find(mp, cl);
  if (e == nullptr) {
    KVX_LOG(kErr, kModFs, "cluster buffer not prepared in advance (starting lsn=%d)\n", start);
    return EINVAL;
  }
  if (nwa_checked(mp)) {
    uint32_t nwa = 0;
    if (const int err = read_nwa(mp, &nwa, ctx); err != 0) return err;
    if (nwa != start) {
      KVX_LOG(kErr, kModFs, "NWA(%x) is invalid. Expected is %x.\n", nwa, start);
      return EFAULT;
    }
    if (const int err = reserve(mp, start, kSingleReserve, ctx); err != 0) {
      KVX_LOG(kErr, kModFs, "reserve write failed. status=%d\n", err);
      kvxudfsr_sync_drive_cache(mp, ctx);
      KVX_LOG(kErr, kModFs, "err=%d\n", err);
    }
  }
  const int err = flush_entry(mp, e, buf_flag, ctx);
  if (err) KVX_LOG(kErr, kModFs, "err=%d\n", err);
  return err;
}

// Only area[1], the first sector of the run, is read from area. Reservation and verify addresses
// follow from a cluster's position in the sorted array, while each write goes to the entry's own
// cl; the two agree only if the staged clusters run without gaps from area[1]. Both failed and
// sectors may be null.
int kvxudfsr_flush_all_clusters(struct kvxudfsr_mount* mp, int buf_flag, struct vfs_context* ctx,
                                const uint32_t* area, int* failed, uint32_t* sectors) {
  if (mp == nullptr || area == nullptr || mp->sectors_per_cluster == 0) return EINVAL;
  if (!driver_present()) return kNoDriver;
  const uint32_t count = mp->cluster_count;
  if (count == 0 || mp->cluster_head == nullptr) {
    KVX_LOG(kErr, kModFs, "cle_array buffer size is err\n");
    return EINVAL;
  }
  // The array holds borrowed pointers; the entries stay on the mount's list until they are flushed
  // or cleared.
  auto** cle_array = static_cast<kvxudfsr_cluster_entry**>(std::calloc(count, sizeof(kvxudfsr_cluster_entry*)));
  if (cle_array == nullptr) {
    KVX_LOG(kErr, kModFs, "cle_array buffer is not allocate\n");
    return ENOMEM;
  }
  uint32_t n = 0;
  bool too_many = false;
  // The walk stops before it would write past the array when the list is longer than
  // cluster_count; a shorter list is caught by the comparison after it.
  for (kvxudfsr_cluster_entry* e = mp->cluster_head; e; e = e->next) {
    if (n == count) {
      too_many = true;
      break;
    }
    KVX_LOG(kInfo, kModFs, "cl: %d\n", e->cl);
    cle_array[n++] = e;
  }
  int err = 0;
  if (too_many || n != count) {
    KVX_LOG(kErr, kModFs, "number of elements disagrees with cluster buffer list entry count\n");
    err = EINVAL;
  }
  if (err == 0) {
    // Clusters may be staged in any order, but a track that grows at its next writable address
    // needs them ascending.
    kvxudfsr_heap_sort(cle_array, count, sizeof *cle_array, kvxudfsr_compare_cluster_entry);
    uint32_t remain = 0;
    err = mp->rewritable_media ? kvxudfsr_read_track_information_re(mp, 1, nullptr, &remain, nullptr, ctx)
                               : kvxudfsr_read_track_information(mp, 1, nullptr, &remain, nullptr, ctx, 0);
    // Whole clusters are counted, however few sectors are staged: one staged 2048-byte sector
    // still needs room for 32. The 64-bit product cannot wrap.
    const uint64_t total = uint64_t{count} * (KVXUDFSR_CLUSTER_SIZE / mp->logical_sector_size);
    if (err) {
      KVX_LOG(kErr, kModFs, "read_track_information fail %d \n", err);
      if (failed) *failed = 1;
      if (sectors) *sectors = 0;
    } else if (remain < total) {
      KVX_LOG(kErr, kModFs, "total_write_sector=0x%08X > remain_sector_size=0x%08X", static_cast<uint32_t>(total),
              remain);
      // Lack of room is reported with failed at 0, unlike the track read error above, so a caller
      // can tell the two apart.
      if (failed) *failed = 0;
      if (sectors) *sectors = 0;
      err = ENOSPC;
    }
  }
  // For 513 clusters of 32 sectors, the first batch takes 512 and the second takes 1, starting
  // 16384 sectors after area[1].
  for (uint32_t b = 0; err == 0 && b < count; b += KVXUDFSR_CLUSTER_BATCH) {
    const uint32_t in_batch = std::min(KVXUDFSR_CLUSTER_BATCH, count - b);
    const uint32_t before = b * mp->sectors_per_cluster;
    // The count is set before the batch runs, so after a failure it includes the failing batch in
    // full: an error in the second of three clusters still reports 96.
    if (sectors) *sectors = before + in_batch * mp->sectors_per_cluster;
    int fail = 0;
    err = write_batch(mp, cle_array + b, in_batch, area[1] + before, buf_flag, ctx, &fail);
    // This path only ever raises the flag; success leaves the caller's value as it was, so the
    // caller should initialise it.
    if (fail && failed) *failed = 1;
  }
  std::free(cle_array);
  if (err) {
    // Entries that no batch reached are dropped too, so a new attempt starts from an empty list
    // and must stage everything again.
    kvxudfsr_clear_all_clusters(mp);
    return err;
  }
  mp->cluster_count = 0;
  return 0;
}

}  // extern "C"

#pragma weak buf_iterate

namespace {

constexpr uint32_t kDelayedTable = 8192;
constexpr int32_t kBufDelayedWrite = 0x8;

// The state of one collecting round: count is the number of buffers in the table, and error
// becomes ENOBUFS when a delayed buffer no longer fitted.
struct DelayedArgs {
  buf_t* buftbl;
  uint32_t count;
  int error;
};

int collect_delayed(buf_t bp, void* arg) {
  auto* a = static_cast<DelayedArgs*>(arg);
  if ((buf_flags(bp) & kBufDelayedWrite) == 0) return 0;
  if (a->count == kDelayedTable) {
    a->error = ENOBUFS;
    return 1;
  }
  a->buftbl[a->count++] = bp;
  return 0;
}

int compare_buf(const void* x, const void* y) {
  // The block numbers are compared, not subtracted, because a 64-bit difference may not fit the
  // int result.
  const int64_t a = buf_blkno(*static_cast<const buf_t*>(x)), b = buf_blkno(*static_cast<const buf_t*>(y));
  return a < b ? -1 : a > b ? 1 : 0;
}

}  // namespace

extern "C" {

int kvxudfsr_flush_delayed_write_buf(struct kvxudfsr_mount* mp, struct vfs_context* ctx, struct vnode* vp) {
  if (mp == nullptr || vp == nullptr) return EINVAL;
  // buf_iterate is a weak symbol, so its address is null when nothing provides it and must be
  // tested before the call.
  if (!driver_present() || &buf_iterate == nullptr) return kNoDriver;
  DelayedArgs args{static_cast<buf_t*>(std::calloc(kDelayedTable, sizeof(buf_t))), 0, 0};
  if (args.buftbl == nullptr) {
    KVX_LOG(kErr, kModFs, "%s\n", "args.buftbl");
    return ENOMEM;
  }
  int err = 0;
  // Each round gathers up to 8192 buffers, sorts them by block number and writes them. A round
  // that overflowed the table is followed by another, unless a write failed.
  do {
    args.count = 0;
    args.error = 0;
    buf_iterate(vp, collect_delayed, 0, &args);
    kvxudfsr_heap_sort(args.buftbl, args.count, sizeof(buf_t), compare_buf);
    for (uint32_t i = 0; i < args.count; ++i) {
      err = buf_bwrite(args.buftbl[i]);
      if (err) {
        kvxudfsr_sync_drive_cache(mp, ctx);
        // buf_bwrite has already released buffer i, so only the ones after it are released here,
        // unwritten.
        for (uint32_t j = i + 1; j < args.count; ++j) buf_brelse(args.buftbl[j]);
        break;
      }
    }
  } while (err == 0 && args.error == ENOBUFS);
  std::free(args.buftbl);
  return err;
}

}  // extern "C"
