// Disc access shared by the readers and the writers: the slot loaded under
// the disc mutex, and reads and writes through the driver's block buffers.
#pragma once

#include <cstdint>
#include <vector>

#include "drive_calls.h"
#include "kvxudfsr/mount.h"

namespace kvxudfsr {

// The disc mutex held alone: it waits until no file-data read shares the
// disc. Every disc change and every drive sequence that must not be
// interleaved with reads takes it so.
void disc_mutex_lock(kvxudfsr_mount* mp);
void disc_mutex_unlock(kvxudfsr_mount* mp);
// A file-data read's share of the disc: several readers may be at the drive
// at once, none while the disc mutex is held alone, and none joins while a
// taker of the mutex waits for the readers to leave.
void disc_share_lock(kvxudfsr_mount* mp);
void disc_share_unlock(kvxudfsr_mount* mp);

// The disc mutex, held from construction until `unlock` or the end of the
// scope.
class DiscLock {
 public:
  explicit DiscLock(kvxudfsr_mount* mp);
  ~DiscLock() { unlock(); }
  DiscLock(const DiscLock&) = delete;
  DiscLock& operator=(const DiscLock&) = delete;
  void unlock();

 protected:
  DiscLock() = default;
  kvxudfsr_mount* mp_ = nullptr;
};

// The disc mutex with `slot` loaded (the arguments of kvxudfsr_disc_change).
// `error()` is 0 with the mutex held until `unlock` or the end of the scope;
// otherwise the load error, logged in the caller's name, with the mutex
// already released.
class SlotLock : public DiscLock {
 public:
  SlotLock(kvxudfsr_mount* mp, uint32_t slot, int invalidate, struct vfs_context* ctx, int mounting,
           const char* who = __builtin_FUNCTION(), int line = __builtin_LINE());
  int error() const { return err_; }

 private:
  int err_ = 0;
};

// Whether `bytes` from sector `lsn` lie within the disc's
// `num_logical_sectors`; lengths read from the disc are checked with it
// before anything is sized by them.
bool fits_disc(const kvxudfsr_mount* mp, uint64_t lsn, uint64_t bytes);

// Reads `bytes` at `lsn`: 0 with `*bp` held by the caller, or the error (EIO
// when no buffer came back) with nothing held.
int read_block_buffer(kvxudfsr_mount* mp, uint32_t lsn, uint32_t bytes, buf_t* bp);

// Reads `bytes` from `lsn` of the loaded disc into `out`; 0 or the error.
int read_disc(kvxudfsr_mount* mp, uint32_t lsn, uint32_t bytes, std::vector<uint8_t>& out);
// Writes `bytes` of `data` at `lsn`; 0, EIO when no buffer, or the write error.
int write_disc(kvxudfsr_mount* mp, uint32_t lsn, const uint8_t* data, uint32_t bytes);
// The drive ioctl `code` on the mount's device.
int drive_ioctl(kvxudfsr_mount* mp, unsigned long code, void* data, struct vfs_context* ctx);
// Reserves `sectors` from `lsn` for the next write (WQDIORESERVEWRITERANGE).
int reserve_range(kvxudfsr_mount* mp, uint32_t lsn, uint32_t sectors, struct vfs_context* ctx);

}  // namespace kvxudfsr
