// The driver functions the writers call: block buffers and the drive ioctl.
// Declared as the driver library exports them; bound by name in the mount
// process.
#pragma once

#include <stdint.h>

struct vnode;
struct vfs_context;
struct wqd_buf;
typedef struct wqd_buf* buf_t;

// Weak references: the library loads without the driver (the mount process
// provides it); callers check driver_present() first.
extern "C" {
#pragma GCC visibility push(default)
__attribute__((weak)) buf_t buf_getblk(struct vnode* vp, int64_t blkno, int size, int slpflag, int slptimeo, int operation);
__attribute__((weak)) int buf_meta_bread(struct vnode* vp, int64_t blkno, int size, void* cred, buf_t* bpp);
__attribute__((weak)) int buf_bwrite(buf_t bp);
__attribute__((weak)) void buf_brelse(buf_t bp);
__attribute__((weak)) uintptr_t buf_dataptr(buf_t bp);
__attribute__((weak)) int buf_invalidateblks(struct vnode* vp, int flags, int slpflag, int slptimeo);
__attribute__((weak)) int VNOP_IOCTL(struct vnode* vp, unsigned long command, void* data, int fflag, struct vfs_context* ctx);
#pragma GCC visibility pop
}

namespace kvxudfsr {

// Drive ioctl codes used here.
constexpr unsigned long kWqdioReserveWriteRange = 0x4008556Eul;
constexpr unsigned long kWqdioScsiCacheCheck = 0x400155EAul;
constexpr unsigned long kWqdioScsiCacheClear = 0x000055EBul;
// buf_getblk operation flag of a buffer that is written.
constexpr int kBufWrite = 2;

// False in a process without the driver (the references above stay null).
inline bool driver_present() { return buf_getblk && buf_meta_bread && buf_bwrite && buf_brelse && buf_dataptr && VNOP_IOCTL; }
constexpr int kNoDriver = 95;

inline uint8_t* buf_bytes(buf_t bp) { return reinterpret_cast<uint8_t*>(buf_dataptr(bp)); }

}  // namespace kvxudfsr
