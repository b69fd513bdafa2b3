// The two channel instances of the process and their C entry points: the
// cache agent's "jexfsc0" and the user agent's "wqdwo0".
#include "cachefile_internal.h"
#include "channel_internal.h"

#include <cerrno>

#include "kvxfs_mount_info.h"
#include "kvxudfsr/mount.h"
#include "kvxudfsr/mountinfo.h"
#include "log.h"

// The user-agent client's start and stop, built with the user-agent requests;
// until then the channel has nobody to tell.
extern "C" int kvxudfsr_zorm_start(struct kvxudfsr_mount* kvxudfsrmp) __attribute__((weak));
extern "C" int kvxudfsr_zorm_stop(struct kvxudfsr_mount* kvxudfsrmp) __attribute__((weak));

namespace kvxudfsr::channel {
namespace {

// A weak symbol that nothing defines has a null address, so the address is tested before the call;
// without a definition the start counts as done and yields 0.
int zorm_start(kvxudfsr_mount* mp) { return kvxudfsr_zorm_start ? kvxudfsr_zorm_start(mp) : 0; }
int zorm_stop(kvxudfsr_mount* mp) { return kvxudfsr_zorm_stop ? kvxudfsr_zorm_stop(mp) : 0; }

// The initialisers are positional and must follow the order of the fields in Kind. The `true` lets
// an agent that opens early wait for a mount to allocate the channel.
constexpr Kind kMetacache{
    "jexfsc%d",
    "metacache",
    "!metacache->io_count",
    "metacache->io_count",
    "metacache->status != METACACHE_UNINIT",
    true,
    kvxudfsr_metacache_start,
    kvxudfsr_metacache_stop,
};

// With `false` an early open does not wait. The table holds the local wrappers, not the weak
// functions, whose addresses may be null.
constexpr Kind kZormdev{
    "wqdwo%d",
    "zormdev",
    "!zormdev->io_count",
    "zormdev->io_count",
    "zormdev->status != ZORMDEV_UNINIT",
    false,
    zorm_start,
    zorm_stop,
};

// constinit makes the compiler reject any initialiser that would have to run at startup, so both
// channels and their mutexes are ready before any code can reach them.
constinit kvxudfsr_channel g_metacache{&kMetacache};
constinit kvxudfsr_channel g_zormdev{&kZormdev};

// The longest a client waits for an agent's answer: the mount's answer-wait
// setting, 180 s when it has none.
// The mount the channel serves, read under the lock the unmount clears it
// under; null once the channel is freed.
kvxudfsr_mount* mount_of(kvxudfsr_channel* c) {
  // The caller must not hold alloc_mtx already: a default mutex may not be locked twice by one
  // thread.
  pthread_mutex_lock(&c->alloc_mtx);
  kvxudfsr_mount* mp = c->mount;
  pthread_mutex_unlock(&c->alloc_mtx);
  return mp;
}

// Never returns 0, which wait_ans would take as "no limit". A port_timeout_sec of 30 gives 30; a
// setting of 0, or a channel already freed, gives 180.
uint32_t answer_limit_sec(kvxudfsr_channel* c) {
  constexpr uint32_t kDefaultLimitSec = 180;
  const kvxudfsr_mount* mp = mount_of(c);
  return mp != nullptr && mp->port_timeout_sec != 0 ? mp->port_timeout_sec : kDefaultLimitSec;
}

// A wait that ran out makes the volume read-only and says why; the waits
// that end because the agent was already found stalled only fail.
int bounded_wait(kvxudfsr_channel* c, uint32_t seq_id, kvxudfsr_chan_ans** ans, uint32_t step_sec,
                 const char* agent) {
  // Read before the wait, because wait_ans itself marks the channel stalled when the limit passes;
  // read afterwards, the first timeout would look like a later one and the volume would stay
  // writable.
  const bool was_stalled = c->stalled.load();
  const uint32_t limit = answer_limit_sec(c);
  const int err = wait_ans(c, seq_id, ans, step_sec, limit);
  // The mount is looked up again after the wait, since the channel may have been freed meanwhile;
  // then there is no volume left to make read-only. Errors other than ETIMEDOUT skip this step
  // too.
  kvxudfsr_mount* mp = err == ETIMEDOUT && !was_stalled ? mount_of(c) : nullptr;
  if (mp != nullptr) {
    KVX_LOG(kErr, kModFs, "%s did not answer within %u s. set readonly.\n", agent, limit);
    kvxudfsr_set_readonly_mount(mp, KVXFS_MOUNT_STATUS_DRIVER_ERROR, KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION,
                                nullptr);
  }
  // The caller gets the wait's own error, whether or not the volume was made read-only.
  return err;
}

// The mount-level calls log a missing channel and answer as if closed.
bool present(kvxudfsr_channel* c, const char* tag) {
  // Each caller picks its own result for a missing channel: 0 for the state queries, null for a
  // request allocation, an errno value for the waits that need an agent.
  if (c != nullptr) return true;
  KVX_COND_FAILED(tag);
  return false;
}

}  // namespace

// Mount and status are compared under one hold of alloc_mtx, so they belong to the same moment.
// The result points to static storage, but the mount may give up the channel as soon as the lock
// is released.
kvxudfsr_channel* metacache_of(kvxudfsr_mount* mp) {
  if (mp == nullptr) return nullptr;
  pthread_mutex_lock(&g_metacache.alloc_mtx);
  const bool held = g_metacache.mount == mp && g_metacache.status != KVX_CHANNEL_UNINIT;
  pthread_mutex_unlock(&g_metacache.alloc_mtx);
  return held ? &g_metacache : nullptr;
}

}  // namespace kvxudfsr::channel

using namespace kvxudfsr;
using namespace kvxudfsr::channel;

extern "C" {

// ---- Cache-agent channel ------------------------------------------------------------

int kvxudfsr_metacache_init(void) {
  init_channel(&g_metacache);
  return 0;
}
int kvxudfsr_metacache_term(void) {
  // The same call as in init: the instance is static, so there is no object to delete.
  init_channel(&g_metacache);
  return 0;
}
struct kvxudfsr_channel* kvxudfsr_metacache_alloc(struct kvxudfsr_mount* mp) { return alloc(&g_metacache, mp); }
int kvxudfsr_metacache_free(struct kvxudfsr_channel* chan) {
  // Must come before free_channel, which clears the mount pointer that names whose gathered writes
  // to drop. Otherwise those blocks could be sent to a file opened for a later mount.
  if (chan != nullptr) kvxudfsr::cachefile::discard_gathered(chan->mount);
  return free_channel(chan);
}
int kvxudfsr_metacache_is_opened(struct kvxudfsr_channel* chan) {
  return present(chan, "metacache") ? is_opened(chan) : 0;
}
int kvxudfsr_metacache_mark_will_free(struct kvxudfsr_channel* chan) {
  return present(chan, "metacache") ? mark_will_free(chan) : 0;
}
int kvxudfsr_metacache_wait_close(struct kvxudfsr_channel* chan, uint32_t msec) {
  // With no channel there is nothing left to close, so the wait is over at once.
  return present(chan, "metacache") ? wait_close(chan, msec) : 0;
}
int kvxudfsr_metacache_wait_opened(struct kvxudfsr_channel* chan, uint32_t msec) {
  // An error here, unlike in the neighbouring calls: closed is the very state this wait is meant
  // to leave, so a missing channel cannot count as success.
  return present(chan, "metacache") ? wait_opened(chan, msec) : EINVAL;
}
int kvxudfsr_metacache_get_owner(struct kvxudfsr_channel* chan) {
  return present(chan, "metacache") ? get_owner(chan) : 0;
}
uint64_t kvxudfsr_metacache_get_ans_nanotime(struct kvxudfsr_channel* chan) {
  return present(chan, "metacache") ? get_ans_nanotime(chan) : 0;
}

int kvxudfsr_metacache_start(struct kvxudfsr_mount* mp) {
  // Clears only this one bit, atomically, so changes other threads make to the remaining flags are
  // not lost. With the bit clear, a later stop that nobody announced can be recognised.
  if (mp != nullptr) __atomic_fetch_and(&mp->ext_flags, ~KVXUDFSR_EXT_FSCACHE_STOPPED, __ATOMIC_ACQ_REL);
  return 0;
}

int kvxudfsr_metacache_stop(struct kvxudfsr_mount* mp) {
  // Reported as unexpected only if the mount still holds the channel, no stop was flagged and the
  // channel is not closing. metacache_of takes alloc_mtx, so this must not be called with that
  // lock held.
  if (mp != nullptr && metacache_of(mp) != nullptr &&
      (kvxudfsr_ext_flags_of(mp) & KVXUDFSR_EXT_FSCACHE_STOPPED) == 0 && g_metacache.status != KVX_CHANNEL_CLOSING)
    KVX_LOG(kErr, kModFs, "FsCache Agent stopped unexpectedly\n");
  return 0;
}

// The agent's calls take no channel argument; they are bound to the static instance and therefore
// work without a mount.
int kvxudfsr_metacache_open(void) { return open(&g_metacache); }
uint32_t kvxudfsr_metacache_read(void* buffer, uint32_t length) { return read(&g_metacache, buffer, length); }
uint32_t kvxudfsr_metacache_write(const void* buffer, uint32_t length) { return write(&g_metacache, buffer, length); }
int kvxudfsr_metacache_close(void) { return close(&g_metacache); }

struct kvxudfsr_chan_req* kvxudfsr_metacache_alloc_req(struct kvxudfsr_channel* chan, uint32_t payload_size) {
  return present(chan, "metacache") ? alloc_req(chan, payload_size) : nullptr;
}
int kvxudfsr_metacache_free_req(struct kvxudfsr_chan_req* req) {
  free_req(req);
  return 0;
}
int kvxudfsr_metacache_send_req(struct kvxudfsr_channel* chan, struct kvxudfsr_chan_req* req, struct vnode* vp) {
  return send_req(chan, req, vp);
}
int kvxudfsr_metacache_wait_ans(struct kvxudfsr_channel* chan, uint32_t seq_id, struct kvxudfsr_chan_ans** ans) {
  if (!present(chan, "metacache")) return ENXIO;
  // The step only sets how often the wait wakes up; the limit comes from the mount. With the
  // default of 180 s that is about 36 steps of 5 s.
  return bounded_wait(chan, seq_id, ans, kCacheWaitStepSec, "FsCache Agent");
}
struct kvxudfsr_chan_ans* kvxudfsr_metacache_alloc_ans(const kvx_ans_header_t* hdr) { return alloc_ans(hdr); }
int kvxudfsr_metacache_free_ans(struct kvxudfsr_chan_ans* ans) {
  free_ans(ans);
  return 0;
}

// ---- User-agent channel ---------------------------------------------------------------

int kvxudfsr_zormdev_init(void) {
  init_channel(&g_zormdev);
  return 0;
}
int kvxudfsr_zormdev_term(void) {
  init_channel(&g_zormdev);
  return 0;
}
struct kvxudfsr_channel* kvxudfsr_zormdev_alloc(struct kvxudfsr_mount* mp) { return alloc(&g_zormdev, mp); }
// No gathered writes to discard here, unlike when the cache agent's channel is freed.
int kvxudfsr_zormdev_free(struct kvxudfsr_channel* chan) { return free_channel(chan); }
int kvxudfsr_zormdev_get_owner(struct kvxudfsr_channel* chan) {
  return present(chan, "zormdev") ? get_owner(chan) : 0;
}
int kvxudfsr_zormdev_is_opened(struct kvxudfsr_channel* chan) {
  return present(chan, "zormdev") ? is_opened(chan) : 0;
}
int kvxudfsr_zormdev_mark_will_free(struct kvxudfsr_channel* chan) {
  return present(chan, "zormdev") ? mark_will_free(chan) : 0;
}
int kvxudfsr_zormdev_wait_close(struct kvxudfsr_channel* chan, uint32_t msec) {
  return present(chan, "zormdev") ? wait_close(chan, msec) : 0;
}

int kvxudfsr_zormdev_open(void) { return open(&g_zormdev); }
uint32_t kvxudfsr_zormdev_read(void* buffer, uint32_t length) { return read(&g_zormdev, buffer, length); }
uint32_t kvxudfsr_zormdev_write(const void* buffer, uint32_t length) { return write(&g_zormdev, buffer, length); }
int kvxudfsr_zormdev_close(void) { return close(&g_zormdev); }

struct kvxudfsr_chan_req* kvxudfsr_zormdev_alloc_req(struct kvxudfsr_channel* chan, uint32_t payload_size) {
  return present(chan, "zormdev") ? alloc_req(chan, payload_size) : nullptr;
}
int kvxudfsr_zormdev_free_req(struct kvxudfsr_chan_req* req) {
  free_req(req);
  return 0;
}
int kvxudfsr_zormdev_send_req(struct kvxudfsr_channel* chan, struct kvxudfsr_chan_req* req, struct vnode* vp) {
  return send_req(chan, req, vp);
}
int kvxudfsr_zormdev_wait_ans(struct kvxudfsr_channel* chan, uint32_t seq_id, struct kvxudfsr_chan_ans** ans,
                              uint32_t step_sec) {
  if (!present(chan, "zormdev")) return ENXIO;
  // A step of 0 is raised to 1 s, as it would leave the wait no time to sleep between its checks.
  return bounded_wait(chan, seq_id, ans, step_sec == 0 ? 1 : step_sec, "User Agent");
}
int kvxudfsr_zormdev_free_ans(struct kvxudfsr_chan_ans* ans) {
  free_ans(ans);
  return 0;
}

}  // extern "C"
