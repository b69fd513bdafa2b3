// Loaded into mount.jexudf with LD_PRELOAD by tests only: the user agent
// starts, opens its channel and opens its volume as always, but its mount
// verdict never reaches the file system (the call fails), so the file
// system never hears that the agent attached. Every other control command
// goes through.
#include <dlfcn.h>

#include <cerrno>

#include "kvxfs_ctl.h"

using FsctlFn = int (*)(const char*, unsigned long, void*, unsigned int);

// Same names and signatures as the agent library's and the mount program's
// own, so the agent's calls through its procedure linkage table land here.
int fsctl(const char* path, unsigned long code, void* data, unsigned int options) {
  if (static_cast<uint32_t>(code) == KVXFSCTL_NOTIFY_FILTER_MOUNT_INFORMATION) {
    errno = EIO;
    return -1;
  }
  static const auto next = reinterpret_cast<FsctlFn>(dlsym(RTLD_NEXT, "_Z5fsctlPKcmPvj"));
  if (next == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return next(path, code, data, options);
}
