// The wait that holds file operations back until the user agent attached to
// the mount, and the client's start and stop with the channel.
#include <jexkern/kern_support.h>
#include <jexkern/kern_vfs.h>

#include <pthread.h>

#include <cerrno>
#include <ctime>

#include "channel_internal.h"
#include "kvxudfsr/process.h"
#include "log.h"
#include "node_internal.h"
#include "zorm_client_internal.h"

using namespace kvxudfsr;
using namespace kvxudfsr::zorm;

namespace {

// Counted one-second timeouts before the wait gives up, unless the
// privileged process made progress meanwhile.
constexpr int kGiveUpTimeouts = 30;
constexpr uint64_t kMntRdonly = 0x1;

// The flag is set when a wait gives up and when the client stops, and cleared by
// kvxudfsr_zorm_start. It is atomic because it is read and changed without the mutex.
bool no_agent(const struct kvxudfsr_mount* mp) {
  return (__atomic_load_n(&mp->ext_flags, __ATOMIC_SEQ_CST) & KVXUDFSR_EXT_NOZORM) != 0;
}

// A mount without a channel device does not count as closing, so a wait there goes on until it is
// attached, flagged or timed out.
bool channel_closing(const struct kvxudfsr_mount* mp) {
  return mp->zormdev != nullptr && mp->zormdev->status.load() == ZORMDEV_CLOSING;
}

// Locks the mutex itself, so it must not be called with the mutex held; the wait loop reads
// `ua_mounted` directly for that reason.
bool attached(struct kvxudfsr_mount* mp) {
  pthread_mutex_lock(&mp->ua_mounted_mutex);
  const bool yes = mp->ua_mounted != 0;
  pthread_mutex_unlock(&mp->ua_mounted_mutex);
  return yes;
}

// Callers that never wait: the mounting process, the agent itself, and the
// background readers while the agent is not there yet.
bool exempt(struct kvxudfsr_mount* mp, int pid) {
  // A pid of 0 also stands for a call without a context.
  if (no_agent(mp) || pid == 0 || pid == mp->mounting_pid) return true;
  if (pid == user_agent_owner(mp)) return true;
  // Once the agent is attached this yields false, which costs such a reader nothing: the wait loop
  // then ends on its first test.
  return !attached(mp) && kvxudfsr_process_can_read_udf(mp, pid) != 0;
}

}  // namespace

extern "C" {

int kvxudfsr_wait_zorm_mounted(struct kvxudfsr_mount* mp, Node* node, struct vfs_context* ctx) {
  if (mp == nullptr) return EINVAL;
  const int pid = ctx != nullptr ? vfs_context_pid(ctx) : 0;
  if (exempt(mp, pid)) return 0;

  HeldLock held;
  if (node != nullptr) {
    // The node lock is given up for the whole wait, and threads queued for it are woken, so that
    // they can use the node meanwhile.
    held.release(node);
    pthread_cond_broadcast(&node->lock_cond);
  }
  int result = 0;
  bool gave_up = false;
  pthread_mutex_lock(&mp->ua_mounted_mutex);
  ++mp->ua_waiting_threads;
  uint32_t progress = mp->privileged_starts;
  int timeouts = 0;
  for (;;) {
    // Tested before the closing state, so a waiter that finds the agent flagged as absent leaves
    // with 0 and not with ENXIO.
    if (mp->ua_mounted || no_agent(mp)) break;
    if (channel_closing(mp)) {
      result = ENXIO;
      break;
    }
    KVX_LOG(kInfo, kModFs, "Waiting for ZORM mount....\n");
    // pthread_cond_timedwait takes an absolute time, so the deadline is built anew in each round.
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 1;
    const int err = pthread_cond_timedwait(&mp->ua_mounted_cond, &mp->ua_mounted_mutex, &deadline);
    if (err == 0) continue;  // woken: look again without counting
    if (err != ETIMEDOUT) {
      result = err;
      break;
    }
    if (++timeouts < kGiveUpTimeouts) continue;
    // Progress buys a full new round: if the counter moved from 2 to 3 during 30 timeouts,
    // counting starts again at 0.
    if (mp->privileged_starts != progress) {
      progress = mp->privileged_starts;
      timeouts = 0;
      continue;
    }
    gave_up = true;
    break;
  }
  // The last waiter clears the counter under the mutex, so a later group of waiters starts from 0.
  if (--mp->ua_waiting_threads == 0) mp->privileged_starts = 0;
  pthread_mutex_unlock(&mp->ua_mounted_mutex);

  if (gave_up) {
    KVX_LOG(kWarn, kModFs, "msleep is time out.\n");
    if (mp->host_mount != nullptr) vfs_setflags(mp->host_mount, kMntRdonly);
    // Set after the read-only flag, so that operations let through by it meet a read-only mount
    // where there is a host mount. Other waiters see it at their next wakeup, and `result` stays 0
    // for this one.
    __atomic_fetch_or(&mp->ext_flags, KVXUDFSR_EXT_NOZORM, __ATOMIC_SEQ_CST);
    KVX_LOG(kErr, kModFs, "Can't get acknowledgement from UserAgent. This volume is mounted by read-only.\n");
  }
  // Done after the mutex is released, so that nobody waits for a node lock while holding the
  // mutex.
  held.retake();
  return result;
}

// Answers 1 when a wait would have nothing left to wait for, a null mount included.
int kvxudfsr_zorm_attach_settled(struct kvxudfsr_mount* mp) {
  return mp == nullptr || no_agent(mp) || channel_closing(mp) || attached(mp) ? 1 : 0;
}

void kvxudfsr_zorm_set_attached(struct kvxudfsr_mount* mp) {
  if (mp == nullptr) return;
  pthread_mutex_lock(&mp->ua_mounted_mutex);
  // Changed under the mutex, so a waiter between its test and its sleep cannot miss the broadcast.
  mp->ua_mounted = 1;
  pthread_cond_broadcast(&mp->ua_mounted_cond);
  pthread_mutex_unlock(&mp->ua_mounted_mutex);
}

void kvxudfsr_zorm_note_progress(struct kvxudfsr_mount* mp) {
  if (mp == nullptr) return;
  pthread_mutex_lock(&mp->ua_mounted_mutex);
  // Counts only before the attach, as the sole use of the counter is to prolong the wait.
  if (!mp->ua_mounted) ++mp->privileged_starts;
  pthread_mutex_unlock(&mp->ua_mounted_mutex);
}

int kvxudfsr_zorm_start(struct kvxudfsr_mount* mp) {
  if (mp != nullptr) __atomic_fetch_and(&mp->ext_flags, ~KVXUDFSR_EXT_NOZORM, __ATOMIC_SEQ_CST);
  return 0;
}

int kvxudfsr_zorm_stop(struct kvxudfsr_mount* mp) {
  if (mp == nullptr || mp->zormdev == nullptr) return 0;
  if (!no_agent(mp) && !channel_closing(mp)) KVX_LOG(kErr, kModFs, "ZORM User Agent stopped unexpectedly\n");
  // Set before the broadcast: the woken waiters test this flag and leave instead of sleeping
  // again.
  __atomic_fetch_or(&mp->ext_flags, KVXUDFSR_EXT_NOZORM, __ATOMIC_SEQ_CST);
  pthread_mutex_lock(&mp->ua_mounted_mutex);
  mp->ua_mounted = 0;
  pthread_cond_broadcast(&mp->ua_mounted_cond);
  pthread_mutex_unlock(&mp->ua_mounted_mutex);
  return 0;
}

}  // extern "C"
