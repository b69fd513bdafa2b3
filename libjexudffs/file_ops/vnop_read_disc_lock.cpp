// The mount's disc lock: every access to the discs of a mounted cartridge is
// serialised with the disc changes the block mapping may make, and other
// processes wait while one process holds the exclusive I/O mode.
#include <cerrno>
#include <ctime>

#include "kvxudfsr/vnop_io.h"
#include "log.h"
#include "vnop_b_internal.h"

using namespace kvxudfsr;
using namespace kvxudfsr::vnop;

extern "C" int kvxudfsr_vnop_disc_lock(struct kvxudfsr_mount* mp, struct vfs_context* ctx) {
  if (mp == nullptr) return EINVAL;
  const int pid = pid_of(ctx);
  pthread_mutex_lock(&mp->protect_mutex);
  while (mp->exclusive_io_mode == 1 && pid != mp->exclusive_io_pid) {
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 60;
    const int err = pthread_cond_timedwait(&mp->protect_cond, &mp->protect_mutex, &deadline);
    if (err != 0 && err != ETIMEDOUT && err != EINTR) KVX_LOG(kWarn, kModFs, "pthread_cond_timedwait err %d\n", err);
  }
  pthread_mutex_lock(&mp->disc_mutex);
  __atomic_store_n(&mp->disc_lock_owner, current_thread(), __ATOMIC_SEQ_CST);
  pthread_mutex_unlock(&mp->protect_mutex);
  return 0;
}

extern "C" int kvxudfsr_vnop_disc_unlock(struct kvxudfsr_mount* mp, struct vfs_context*) {
  if (mp == nullptr) return EINVAL;
  __atomic_store_n(&mp->disc_lock_owner, 0u, __ATOMIC_SEQ_CST);
  pthread_mutex_unlock(&mp->disc_mutex);
  return 0;
}
