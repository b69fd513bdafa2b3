// Disc access shared by the readers and the writers.
#include "disc_access.h"

#include <cerrno>
#include <cstring>

#include "kvxudfsr/devsupio.h"
#include "log.h"

namespace kvxudfsr {

// Lets several file-data reads share the disc while a disc change or drive sequence has it alone,
// and offers the reads, writes and ioctls done on the device. A reader holds disc_mutex only long
// enough to count itself in disc_readers; a sole user keeps the mutex and waits for that count to
// reach zero. Both kinds of waiter sleep on disc_share_cond, so wake-ups are broadcasts. DiscLock
// and SlotLock tie the sole hold to a scope.
void disc_mutex_lock(kvxudfsr_mount* mp) {
  pthread_mutex_lock(&mp->disc_mutex);
  if (mp->disc_readers == 0) return;
  ++mp->disc_sole_waiting;
  while (mp->disc_readers != 0) pthread_cond_wait(&mp->disc_share_cond, &mp->disc_mutex);
  // The last waiting taker wakes the readers held back in disc_share_lock; they go on once this
  // caller releases the mutex.
  if (--mp->disc_sole_waiting == 0) pthread_cond_broadcast(&mp->disc_share_cond);
}

void disc_mutex_unlock(kvxudfsr_mount* mp) { pthread_mutex_unlock(&mp->disc_mutex); }

void disc_share_lock(kvxudfsr_mount* mp) {
  pthread_mutex_lock(&mp->disc_mutex);
  // A steady stream of reads must not keep a disc change out.
  while (mp->disc_sole_waiting != 0) pthread_cond_wait(&mp->disc_share_cond, &mp->disc_mutex);
  ++mp->disc_readers;
  pthread_mutex_unlock(&mp->disc_mutex);
}

void disc_share_unlock(kvxudfsr_mount* mp) {
  pthread_mutex_lock(&mp->disc_mutex);
  if (--mp->disc_readers == 0 && mp->disc_sole_waiting != 0) pthread_cond_broadcast(&mp->disc_share_cond);
  pthread_mutex_unlock(&mp->disc_mutex);
}

DiscLock::DiscLock(kvxudfsr_mount* mp) : mp_(mp) { disc_mutex_lock(mp); }

void DiscLock::unlock() {
  // Clearing mp_ makes a second call, such as the destructor's, do nothing.
  if (mp_ == nullptr) return;
  disc_mutex_unlock(mp_);
  mp_ = nullptr;
}

SlotLock::SlotLock(kvxudfsr_mount* mp, uint32_t slot, int invalidate, struct vfs_context* ctx, int mounting,
                   const char* who, int line) {
  disc_mutex_lock(mp);
  mp_ = mp;
  // The disc change runs with the mutex held, so no reader is at the drive meanwhile.
  err_ = kvxudfsr_disc_change(mp, slot, invalidate, ctx, mounting);
  if (err_ != 0) {
    unlock();
    KVX_LOG_AS(who, line, kErr, kModFs, "Failed to load last written slot with status %d. \n", err_);
  }
}

bool fits_disc(const kvxudfsr_mount* mp, uint64_t lsn, uint64_t bytes) {
  const uint32_t ss = mp->logical_sector_size;
  if (ss == 0) return false;
  // Rounds up without a sum that could overflow: 5000 bytes in 2048-byte sectors are 2 + 1 = 3.
  const uint64_t sectors = bytes / ss + (bytes % ss != 0);
  // lsn is compared first so that the subtraction cannot wrap.
  return lsn <= mp->num_logical_sectors && sectors <= mp->num_logical_sectors - lsn;
}

int read_block_buffer(kvxudfsr_mount* mp, uint32_t lsn, uint32_t bytes, buf_t* bp) {
  *bp = nullptr;
  const int err = buf_meta_bread(mp->devvp, lsn, static_cast<int>(bytes), nullptr, bp);
  if (err == 0 && *bp != nullptr) return 0;
  // A buffer may come back together with an error and must still be released.
  if (*bp != nullptr) buf_brelse(*bp);
  *bp = nullptr;
  return err != 0 ? err : EIO;
}

int read_disc(kvxudfsr_mount* mp, uint32_t lsn, uint32_t bytes, std::vector<uint8_t>& out) {
  buf_t bp = nullptr;
  const int err = read_block_buffer(mp, lsn, bytes, &bp);
  if (err != 0) return err;
  out.assign(buf_bytes(bp), buf_bytes(bp) + bytes);
  buf_brelse(bp);
  return 0;
}

int write_disc(kvxudfsr_mount* mp, uint32_t lsn, const uint8_t* data, uint32_t bytes) {
  buf_t bp = buf_getblk(mp->devvp, lsn, static_cast<int>(bytes), 0, 0, kBufWrite);
  if (bp == nullptr) return EIO;
  std::memcpy(buf_bytes(bp), data, bytes);
  return buf_bwrite(bp);
}

int drive_ioctl(kvxudfsr_mount* mp, unsigned long code, void* data, struct vfs_context* ctx) {
  return VNOP_IOCTL(mp->devvp, code, data, 0, ctx);
}

int reserve_range(kvxudfsr_mount* mp, uint32_t lsn, uint32_t sectors, struct vfs_context* ctx) {
  wqd_reserve_range r{lsn, sectors};
  return drive_ioctl(mp, kWqdioReserveWriteRange, &r, ctx);
}

}  // namespace kvxudfsr
