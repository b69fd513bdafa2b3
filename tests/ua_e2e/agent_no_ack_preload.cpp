// Loaded into mount.jexudf with LD_PRELOAD by tests only: the user agent
// starts, opens its channel and opens its volume as always, but its mount
// verdict never reaches the file system, so the file system never hears
// that the agent attached. Every other control command goes through.
//
// The agent's idle sync (every few seconds) is put off for a day as well:
// the agent is the volume's privileged process, and its syncs count as
// progress that keeps the file system waiting for it again and again.
#include <dlfcn.h>

#include <cerrno>

#include "kvxfs_ctl.h"

using FsctlFn = int (*)(const char*, unsigned long, void*, unsigned int);

// Same names and signatures as the agent library's and the mount program's
// own, so the agent's calls through its procedure linkage table land here.
int fsctl(const char* path, unsigned long code, void* data, unsigned int options) {
  if (static_cast<uint32_t>(code) == KVXFSCTL_NOTIFY_FILTER_MOUNT_INFORMATION) return 0;
  static const auto next = reinterpret_cast<FsctlFn>(dlsym(RTLD_NEXT, "_Z5fsctlPKcmPvj"));
  if (next == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return next(path, code, data, options);
}

namespace {

using SetIdleFn = void (*)(int);

// Runs before the mount program's main, when the agent library is loaded.
__attribute__((constructor)) void put_off_idle_sync() {
  const auto set_idle = reinterpret_cast<SetIdleFn>(dlsym(RTLD_DEFAULT, "_ZN11CZORMObject21SetCacheOpIdleSecondsEi"));
  if (set_idle != nullptr) set_idle(24 * 3600);
}

}  // namespace
