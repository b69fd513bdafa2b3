// Disc access shared by the readers and the writers: the slot loaded under
// the disc mutex, and reads and writes through the driver's block buffers.
#pragma once

#include <cstdint>
#include <vector>

#include "drive_calls.h"
#include "kvxudfsr/mount.h"

namespace kvxudfsr {

// Takes the disc mutex and loads `slot` (the arguments of
// kvxudfsr_disc_change). 0 with the mutex held; otherwise the error, logged
// in the caller's name, with the mutex released.
int lock_slot(kvxudfsr_mount* mp, uint32_t slot, int invalidate, struct vfs_context* ctx, int mounting,
              const char* who = __builtin_FUNCTION(), int line = __builtin_LINE());

// Reads `bytes` at `lsn`: 0 with `*bp` held by the caller, or the error (5
// when no buffer came back) with nothing held.
int read_block_buffer(kvxudfsr_mount* mp, uint32_t lsn, uint32_t bytes, buf_t* bp);

// Reads `bytes` from `lsn` of the loaded disc into `out`; 0 or the error.
int read_disc(kvxudfsr_mount* mp, uint32_t lsn, uint32_t bytes, std::vector<uint8_t>& out);
// Writes `bytes` of `data` at `lsn`; 0, 5 when no buffer, or the write error.
int write_disc(kvxudfsr_mount* mp, uint32_t lsn, const uint8_t* data, uint32_t bytes);
// The drive ioctl `code` on the mount's device.
int drive_ioctl(kvxudfsr_mount* mp, unsigned long code, void* data, struct vfs_context* ctx);
// Reserves `sectors` from `lsn` for the next write (WQDIORESERVEWRITERANGE).
int reserve_range(kvxudfsr_mount* mp, uint32_t lsn, uint32_t sectors, struct vfs_context* ctx);

}  // namespace kvxudfsr
