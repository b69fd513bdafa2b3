// The mount's disc lock: every access to the discs of a mounted cartridge is
// serialised with the disc changes the block mapping may make, and other
// processes wait while one process holds the exclusive I/O mode. File-data
// reads of the loaded disc share it, so that several of them can be at the
// drive at once.
#include <cerrno>
#include <ctime>

#include "disc_access.h"
#include "kvxudfsr/vnop_io.h"
#include "log.h"
#include "vnop_b_internal.h"

using namespace kvxudfsr;
using namespace kvxudfsr::vnop;

namespace {

// Waits out another process's exclusive I/O mode; returns with
// protect_mutex held.
void wait_exclusive_io_mode(struct kvxudfsr_mount* mp, int pid) {
  pthread_mutex_lock(&mp->protect_mutex);
  while (mp->exclusive_io_mode == 1 && pid != mp->exclusive_io_pid) {
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 60;
    const int err = pthread_cond_timedwait(&mp->protect_cond, &mp->protect_mutex, &deadline);
    if (err != 0 && err != ETIMEDOUT && err != EINTR) KVX_LOG(kWarn, kModFs, "pthread_cond_timedwait err %d\n", err);
  }
}

}  // namespace

extern "C" int kvxudfsr_vnop_disc_lock(struct kvxudfsr_mount* mp, struct vfs_context* ctx) {
  if (mp == nullptr) return EINVAL;
  wait_exclusive_io_mode(mp, pid_of(ctx));
  disc_mutex_lock(mp);
  __atomic_store_n(&mp->disc_lock_owner, current_thread(), __ATOMIC_SEQ_CST);
  pthread_mutex_unlock(&mp->protect_mutex);
  return 0;
}

extern "C" int kvxudfsr_vnop_disc_unlock(struct kvxudfsr_mount* mp, struct vfs_context*) {
  if (mp == nullptr) return EINVAL;
  __atomic_store_n(&mp->disc_lock_owner, 0u, __ATOMIC_SEQ_CST);
  disc_mutex_unlock(mp);
  return 0;
}

extern "C" int kvxudfsr_vnop_disc_share(struct kvxudfsr_mount* mp, struct vfs_context* ctx) {
  if (mp == nullptr) return EINVAL;
  wait_exclusive_io_mode(mp, pid_of(ctx));
  disc_share_lock(mp);
  pthread_mutex_unlock(&mp->protect_mutex);
  return 0;
}

extern "C" int kvxudfsr_vnop_disc_unshare(struct kvxudfsr_mount* mp, struct vfs_context*) {
  if (mp == nullptr) return EINVAL;
  disc_share_unlock(mp);
  return 0;
}
