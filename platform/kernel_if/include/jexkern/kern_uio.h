// Transfer records (uio) and copies between caller and core memory, which
// share one address space here.
#pragma once

#include "kern_base.h"

#include <sys/uio.h>  // struct iovec {iov_base, iov_len}

// Directions.
enum uio_rw { UIO_READ = 0, UIO_WRITE = 1 };
// Address-space kinds are accepted and ignored.
enum uio_seg { UIO_USERSPACE = 0, UIO_SYSSPACE = 2, UIO_USERSPACE64 = 8, UIO_SYSSPACE32 = 11 };

// A transfer: `iov` advances as iovecs are used up. The iovec array sits
// behind the record, sized by uio_create and never grown.
struct uio {
  struct iovec* iov;  // current iovec
  int64_t iovcnt;     // iovecs remaining from iov on
  int64_t offset;     // file offset of the next byte
  int64_t resid;      // bytes still to move
  int32_t rw;         // UIO_READ: file -> iovecs; UIO_WRITE: iovecs -> file
  int32_t iovmax;     // iovecs the array holds
};

JEXKERN_BEGIN_DECLS

// New transfer with room for `iovcount` iovecs, none added yet, resid 0.
JEXKERN_EXPORT uio_t uio_create(int iovcount, off_t offset, int spacetype, int iodirection);
JEXKERN_EXPORT void uio_free(uio_t uio);
// Appends {base, length} and adds length to resid; 0, 14 for a null uio or
// base, 22 when the iovecs given to uio_create are all used.
JEXKERN_EXPORT int uio_addiov(uio_t uio, void* base, uint64_t length);
JEXKERN_EXPORT off_t uio_offset(uio_t uio);
JEXKERN_EXPORT int64_t uio_resid(uio_t uio);
JEXKERN_EXPORT void uio_setoffset(uio_t uio, off_t offset);
JEXKERN_EXPORT void uio_setresid(uio_t uio, int64_t resid);
// Sets offset and direction only; iovecs and resid stay.
JEXKERN_EXPORT void uio_reset(uio_t uio, off_t offset, int spacetype, int iodirection);
// Moves up to n bytes between `buf` and the uio in its direction (reads fill
// the iovecs from buf, writes fill buf from the iovecs) and advances it.
// 0, or 14 for a null buf or uio.
JEXKERN_EXPORT int uiomove(void* buf, int n, uio_t uio);

// Plain copies; 0, or 14 for a null address.
JEXKERN_EXPORT int copyin(const void* uaddr, void* kaddr, size_t len);
JEXKERN_EXPORT int copyout(const void* kaddr, void* uaddr, size_t len);
// Copies the string with its NUL; *done gets the bytes copied including the
// NUL. Without a NUL within maxlen: maxlen bytes, no NUL, result 63.
JEXKERN_EXPORT int copyoutstr(const void* kaddr, void* uaddr, size_t maxlen, size_t* done);

JEXKERN_END_DECLS
