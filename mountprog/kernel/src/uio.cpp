// Transfer records and copies between caller and core memory.
#include "jexkern/kern_uio.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "klog.h"

using namespace jexkern;

namespace {
// The iovec array lives right behind the record.
struct iovec* first_iov(uio_t uio) { return reinterpret_cast<struct iovec*>(uio + 1); }
}  // namespace

// Keeps the address just behind the record properly aligned for the iovec array that first_iov
// finds there.
static_assert(sizeof(struct uio) % alignof(struct iovec) == 0);

extern "C" {

// Allocates the record and room for iovcount iovecs as one zeroed block. iovmax keeps the capacity
// while iovcnt counts the iovecs still pending, so it starts at 0 and grows with uio_addiov.
uio_t uio_create(int iovcount, off_t offset, int, int iodirection) {
  if (iovcount < 0) {
    KLOG_INVALID();
    return nullptr;
  }
  size_t bytes = sizeof(struct uio) + static_cast<size_t>(iovcount) * sizeof(struct iovec);
  void* mem = std::calloc(1, bytes);
  if (mem == nullptr) {
    KLOG(kErr, "Cannot allocate memory");
    return nullptr;
  }
  uio_t uio = static_cast<uio_t>(mem);
  uio->iov = first_iov(uio);
  uio->iovcnt = 0;
  uio->offset = offset;
  uio->resid = 0;
  uio->rw = iodirection;
  uio->iovmax = iovcount;
  return uio;
}

// Releases the record and its iovec array together. The buffers the iovecs point to stay with the
// caller.
void uio_free(uio_t uio) { std::free(uio); }

int uio_addiov(uio_t uio, void* base, uint64_t length) {
  if (uio == nullptr || base == nullptr) {
    KLOG_INVALID();
    return 14;
  }
  // The array is never grown: refuse to write past it.
  int64_t used = (uio->iov - first_iov(uio)) + uio->iovcnt;
  // uiomove steps iov forward and lowers iovcnt, so iovcnt alone would miss the consumed slots.
  // With iovmax 3, one consumed and two pending, used is 1 + 2 = 3 and the call is refused.
  if (used >= uio->iovmax) {
    KLOG(kErr, "Invalid argument: no iovec left (%d)", uio->iovmax);
    return 22;
  }
  // iov points at the first pending slot, so iov[iovcnt] is the first free one.
  uio->iov[uio->iovcnt].iov_base = base;
  uio->iov[uio->iovcnt].iov_len = length;
  uio->iovcnt++;
  uio->resid += static_cast<int64_t>(length);
  return 0;
}

off_t uio_offset(uio_t uio) {
  if (uio == nullptr) {
    KLOG_INVALID();
    return 0;
  }
  return uio->offset;
}

int64_t uio_resid(uio_t uio) {
  if (uio == nullptr) {
    KLOG_INVALID();
    return 0;
  }
  return uio->resid;
}

void uio_setoffset(uio_t uio, off_t offset) {
  if (uio == nullptr) {
    KLOG_INVALID();
    return;
  }
  uio->offset = offset;
}

void uio_setresid(uio_t uio, int64_t resid) {
  if (uio == nullptr) {
    KLOG_INVALID();
    return;
  }
  uio->resid = resid;
}

void uio_reset(uio_t uio, off_t offset, int, int iodirection) {
  if (uio == nullptr) {
    KLOG_INVALID();
    return;
  }
  uio->offset = offset;
  uio->rw = iodirection;
}

// Moves up to n bytes between buf and the pending iovecs and advances the record, so the next call
// carries on from there. For n = 10 and iovecs of 4 and 8 bytes it copies 4, then 6, leaving 2
// bytes in the second, offset up by 10 and resid down from 12 to 2. Running out of iovecs early
// still returns 0; resid shows what was moved.
int uiomove(void* buf, int n, uio_t uio) {
  if (buf == nullptr || uio == nullptr) {
    KLOG_INVALID();
    return 14;
  }
  char* cp = static_cast<char*>(buf);
  while (n > 0 && uio->iovcnt > 0 && uio->resid > 0) {
    struct iovec* iov = uio->iov;
    // A used-up or empty iovec must be stepped over: k would be 0 for it and the loop would never
    // end.
    if (iov->iov_len == 0) {
      uio->iov++;
      uio->iovcnt--;
      continue;
    }
    size_t k = iov->iov_len < static_cast<size_t>(n) ? iov->iov_len : static_cast<size_t>(n);
    // UIO_READ is seen from the caller: data flows from the core's buf into the caller's iovec,
    // and UIO_WRITE goes the other way.
    if (uio->rw == UIO_READ) {
      std::memcpy(iov->iov_base, cp, k);
    } else if (uio->rw == UIO_WRITE) {
      std::memcpy(cp, iov->iov_base, k);
    }
    iov->iov_base = static_cast<char*>(iov->iov_base) + k;
    iov->iov_len -= k;
    uio->offset += static_cast<int64_t>(k);
    uio->resid -= static_cast<int64_t>(k);
    n -= static_cast<int>(k);
    cp += k;
  }
  return 0;
}

// Both addresses lie in the same process, so a memcpy does the transfer. The ranges must not
// overlap.
int copyin(const void* uaddr, void* kaddr, size_t len) {
  if (uaddr == nullptr || kaddr == nullptr) {
    KLOG_INVALID();
    return 14;
  }
  std::memcpy(kaddr, uaddr, len);
  return 0;
}

int copyout(const void* kaddr, void* uaddr, size_t len) {
  if (kaddr == nullptr || uaddr == nullptr) {
    KLOG_INVALID();
    return 14;
  }
  std::memcpy(uaddr, kaddr, len);
  return 0;
}

// *done counts the bytes written, including the NUL if it fitted. "abc" with maxlen 8 copies 4
// bytes and returns 0; "abcdef" with maxlen 4 copies "abcd" without a NUL, sets *done to 4 and
// returns 63.
int copyoutstr(const void* kaddr, void* uaddr, size_t maxlen, size_t* done) {
  if (kaddr == nullptr || uaddr == nullptr || done == nullptr) {
    KLOG_INVALID();
    return 14;
  }
  const char* src = static_cast<const char*>(kaddr);
  size_t len = strnlen(src, maxlen);
  // strnlen returns maxlen when no NUL lies within the first maxlen bytes, so the string and its
  // terminator do not fit.
  if (len == maxlen) {
    std::memcpy(uaddr, src, maxlen);
    *done = maxlen;
    return 63;
  }
  std::memcpy(uaddr, src, len + 1);
  *done = len + 1;
  return 0;
}

}  // extern "C"
