// Calls into the kernel interface without defining it: the symbols must come
// from the program that loads this library.
#include <cstring>

#include "jexkern/kernel_if.h"

extern "C" int kif_probe_uiomove(char* dst, int n) {
  const char src[] = "probe-bytes";
  uio_t uio = uio_create(1, 0, UIO_SYSSPACE, UIO_READ);
  if (uio == nullptr) return -1;
  uio_addiov(uio, dst, static_cast<uint64_t>(n));
  int err = uiomove(const_cast<char*>(src), n, uio);
  int64_t left = uio_resid(uio);
  uio_free(uio);
  return err != 0 ? -err : static_cast<int>(left);
}

extern "C" size_t kif_probe_strlcpy(char* dst, const char* src, size_t size) {
  return strlcpy(dst, src, size);
}
