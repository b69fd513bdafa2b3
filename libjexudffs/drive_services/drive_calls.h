// The driver functions the core calls: block buffers and the drive ioctl,
// bound by name in the mount process.
#pragma once

#include <cerrno>
#include <stdint.h>

#include "wqd_buf.h"
#include "wqd_client.h"
#include "wqd_ioctl.h"

// Weak references: the library loads without the driver (the mount process
// provides it); callers check driver_present() first.
#pragma weak buf_getblk
#pragma weak buf_meta_bread
#pragma weak buf_bwrite
#pragma weak buf_brelse
#pragma weak buf_dataptr
#pragma weak buf_invalidateblks
#pragma weak VNOP_IOCTL

namespace kvxudfsr {

// Drive ioctl codes used here.
constexpr unsigned long kWqdioReserveWriteRange = WQDIORESERVEWRITERANGE;
constexpr unsigned long kWqdioScsiCacheCheck = WQDIOSCSICACHECHECK;
constexpr unsigned long kWqdioScsiCacheClear = WQDIOSCSICACHECLEAR;
// buf_getblk operation flag of a buffer that is written.
constexpr int kBufWrite = 2;
// The medium type written in larger units, each reserved before it is written.
constexpr uint32_t kMediumType242 = 242;
// The other medium type with long tracks.
constexpr uint32_t kMediumType241 = 241;

// False in a process without the driver (the references above stay null).
inline bool driver_present() { return buf_getblk && buf_meta_bread && buf_bwrite && buf_brelse && buf_dataptr && VNOP_IOCTL; }
constexpr int kNoDriver = EOPNOTSUPP;

inline uint8_t* buf_bytes(buf_t bp) { return reinterpret_cast<uint8_t*>(buf_dataptr(bp)); }

}  // namespace kvxudfsr
