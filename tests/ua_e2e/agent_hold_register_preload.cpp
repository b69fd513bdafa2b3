// Loaded into mount.jexudf with LD_PRELOAD by tests only: the user agent's
// first registration for privileged mode is held for 3 s, as a slow start
// of the agent holds it. Every other control command goes through at once.
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "kvxfs_ctl.h"

using FsctlFn = int (*)(const char*, unsigned long, void*, unsigned int);

// Same name and signature as the agent library's own, so the agent's calls
// through its procedure linkage table land here.
int fsctl(const char* path, unsigned long code, void* data, unsigned int options) {
  static std::atomic<bool> held{false};
  if (static_cast<uint32_t>(code) == KVXFSCTL_REGISTER_PRIVILEGED_PROCESS && !held.exchange(true)) sleep(3);
  static const auto next = reinterpret_cast<FsctlFn>(dlsym(RTLD_NEXT, "_Z5fsctlPKcmPvj"));
  if (next == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return next(path, code, data, options);
}
