// The null data sink of the engine benchmark: the program's fuse_write and
// fuse_ioctl_inner, linked ahead of the mount program's
// (--allow-multiple-definition keeps the first).

// The mount program's headers come first: the control-code macros would
// otherwise clash with its own names.
#include "fuse_ops.h"
#include "ioctl_guard.h"
#include "jexmount/fuse_calls.h"

#include <cerrno>
#include <cstdint>
#include <string>

#include "kvxfs_ctl.h"

extern "C++" {
int bench_fuse_write(const char* path, const char* data, size_t size, off_t);
int bench_fuse_ioctl_inner(const char* path, int cmd, void* data);
}
bool g_parity = true;
uint64_t g_sunk = 0;

// The null sink: every data write succeeds at once.
int bench_fuse_write(const char* path, const char* data, size_t size, off_t) {
  if (path == nullptr || data == nullptr) {
    errno = EINVAL;
    return -1;
  }
  g_sunk += size;
  return static_cast<int>(size);
}

// The mount program's control entry; with parity off the volume reports a
// type that carries no parity streams.
int bench_fuse_ioctl_inner(const char* path, int cmd, void* data) {
  const int saved = errno;
  int result = EINVAL;
  if (path != nullptr) {
    const std::string vp = get_volume_path(path);
    if (!vp.empty())
      result = -g_fuse_ops.ioctl_inner(vp.c_str(), static_cast<int>(static_cast<uint32_t>(cmd) & jexmount::kCoreCodeMask), data);
  }
  if (result == 0 && !g_parity && static_cast<uint32_t>(cmd) == KVXFSCTL_GET_VOLUME_MOUNT_INFORMATION)
    static_cast<KVXFS_MOUNT_INFORMATION*>(data)->InformationVersion |= 0x10;
  errno = saved;
  return result;
}

