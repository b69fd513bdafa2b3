// The request/answer channel shared by the cache-agent and user-agent
// instances.
//
// Lock order: open before request, sent and answer (close); request before
// sent (read); allocation alone or before request and answer (alloc, free).
// Write takes sent, then, after releasing it, answer. The time lock is taken
// alone. Timed waits use the real-time clock; send, answer and expiry times
// use the uptime clock (replaceable by tests).
#include "channel_internal.h"

#include <jexkern/kern_support.h>
#include <jexkern/kern_vnode.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "log.h"
#include "jex/platform/self.h"

namespace kvxudfsr::channel {

// Number of answer allocations that write is to treat as failed, used up one for each answer. Zero
// leaves write alone.
std::atomic<int> fail_answer_allocs{0};

namespace {

// Null means the system uptime clock. It is atomic because now_ns reads it from any thread without
// a lock.
std::atomic<uint64_t (*)()> g_clock{nullptr};

class Locked {
 public:
  explicit Locked(pthread_mutex_t* m) : m_(m) { pthread_mutex_lock(m_); }
  ~Locked() { pthread_mutex_unlock(m_); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  pthread_mutex_t* m_;
};

// Gives the absolute time that pthread_cond_timedwait expects. Both nanosecond parts are below one
// second, so a single carry is enough: 1500 ms after 10.7 s gives 11 s and 1200000000 ns, which
// becomes 12.2 s.
timespec realtime_after_ms(uint64_t ms) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  ts.tv_sec += static_cast<time_t>(ms / 1000);
  ts.tv_nsec += static_cast<long>((ms % 1000) * 1000000);
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000L;
  }
  return ts;
}

// The expiry time lives in the reserved bytes of the answer header, where write puts it. memcpy is
// used because those bytes need not be aligned for a 64-bit value.
uint64_t answer_deadline(const kvxudfsr_chan_ans* a) {
  uint64_t d;
  std::memcpy(&d, a->hdr.reserved, sizeof d);
  return d;
}

int32_t thread_id() { return static_cast<int32_t>(syscall(SYS_gettid)); }

// For a request that still owns its vnode reference, taken in send_req. Once write has moved the
// reference to the answer, the request must be freed with plain free, or the vnode would be
// released twice.
void release_and_free(kvxudfsr_chan_req* r) {
  if (r->vp) vnode_rele(r->vp);
  std::free(r);
}
void release_and_free(kvxudfsr_chan_ans* a) {
  if (a->vp) vnode_rele(a->vp);
  std::free(a);
}

// The caller holds the lock of the list, or the list is its own local one. Each node leaves the
// list before it is freed, so the links stay whole.
template <class T>
void drain(List<T>& list) {
  while (T* n = list.tail) {
    list.remove(n);
    release_and_free(n);
  }
}

// Empties the three lists one after another and holds one of its locks at a time. The broadcasts
// make a sleeping reader or client look at the channel state again.
void drain_all(kvxudfsr_channel* c) {
  {
    Locked r(&c->req_mtx);
    drain(c->requests);
    pthread_cond_broadcast(&c->req_cv);
  }
  {
    Locked s(&c->sent_mtx);
    drain(c->sent);
    // The hash points into the sent list just freed, so it has to be cleared under the same lock,
    // before write can follow a slot.
    std::fill(std::begin(c->hash), std::end(c->hash), nullptr);
  }
  {
    Locked a(&c->ans_mtx);
    drain(c->answers);
    pthread_cond_broadcast(&c->ans_cv);
  }
}

// An agent thread that ends (returns, exits or is cancelled) with its channel
// open closes it, so no client waits for an answer that cannot come.
void close_at_thread_exit(void* p) {
  auto* c = static_cast<kvxudfsr_channel*>(p);
  // The key may outlive the open it was set for: another thread may have closed the channel, or
  // opened it anew. Then the thread ids differ and the channel is left alone.
  if (c->opener_tid.load() != thread_id()) return;
  KVX_LOG(kWarn, kModFs, "%s: agent thread ended with the channel open\n", c->kind->tag);
  close(c);
}

// Runs at init and again at each open, so a failed key creation gets another try. It takes
// alloc_mtx itself and must be called before the caller does.
void make_exit_key(kvxudfsr_channel* c) {
  Locked a(&c->alloc_mtx);
  if (!c->exit_key_made) c->exit_key_made = pthread_key_create(&c->exit_key, close_at_thread_exit) == 0;
}

}  // namespace

uint64_t now_ns() {
  if (auto f = g_clock.load()) return f();
  uint64_t t = 0;
  clock_get_uptime(&t);
  return t;
}

// ---- Module and mount level ------------------------------------------------------

void init_channel(kvxudfsr_channel* c) {
  make_exit_key(c);
  Locked a(&c->alloc_mtx);
  c->status = KVX_CHANNEL_UNINIT;
  c->name[0] = '\0';
  c->mount = nullptr;
}

// Gives the channel to a mount, or returns null if one still has it. Lists, counters and times are
// reset first and the status changes last, since the status is what lets open and, after it,
// send_req proceed.
kvxudfsr_channel* alloc(kvxudfsr_channel* c, kvxudfsr_mount* mp) {
  Locked a(&c->alloc_mtx);
  if (c->status != KVX_CHANNEL_UNINIT) {
    KVX_COND_FAILED(c->kind->tag);
    return nullptr;
  }
  // Whatever an agent of an earlier mount left behind goes now.
  drain_all(c);
  std::snprintf(c->name, sizeof c->name, c->kind->name_format, 0);
  c->mount = mp;
  {
    Locked o(&c->open_mtx);
    c->io_count = 0;
    c->owner = 0;
    c->opener_tid = 0;
    // Makes wait_opened wait for an open made after this point; one from an earlier mount does not
    // count.
    c->opened_since_alloc = false;
    c->next_seq = 0;
  }
  {
    Locked t(&c->time_mtx);
    c->last_send = 0;
    c->last_answer = 0;
  }
  // Sequence numbers start at 0 again, so a client still waiting from the earlier mount could take
  // a new answer for its own. The changed generation makes it leave with ENXIO.
  c->generation.fetch_add(1);
  c->stalled = false;
  c->status = KVX_CHANNEL_ALLOCATED;
  pthread_cond_broadcast(&c->alloc_cv);
  return c;
}

int free_channel(kvxudfsr_channel* c) {
  if (c == nullptr) return 0;
  {
    Locked a(&c->alloc_mtx);
    // Has to come before the broadcasts: those woken test the status, and would go back to sleep
    // if it were set later. Taking each waiter's mutex before its broadcast keeps the wake from
    // falling between a waiter's test and its sleep.
    c->status = KVX_CHANNEL_UNINIT;
    c->mount = nullptr;
  }
  {
    Locked r(&c->req_mtx);
    pthread_cond_broadcast(&c->req_cv);
  }
  // No wait outlives the unmount: every waiter wakes, sees the channel free
  // and leaves before the mount goes.
  Locked a(&c->ans_mtx);
  pthread_cond_broadcast(&c->ans_cv);
  while (c->waiters > 0) pthread_cond_wait(&c->ans_cv, &c->ans_mtx);
  return 0;
}

int is_opened(kvxudfsr_channel* c) {
  Locked o(&c->open_mtx);
  return c->io_count;
}

int mark_will_free(kvxudfsr_channel* c) {
  // send_req tests the status under this same lock, so no request can slip in between the empty
  // test and the change to closing. Requests already read but not yet answered do not count as
  // busy.
  Locked r(&c->req_mtx);
  if (!c->requests.empty()) return EBUSY;
  if (c->status != KVX_CHANNEL_UNINIT) c->status = KVX_CHANNEL_CLOSING;
  return 0;
}

int wait_close(kvxudfsr_channel* c, uint32_t msec) {
  // The deadline is fixed once, so early wakes do not lengthen the wait. The condition is tested
  // again on timeout, because it may have come true at that very moment.
  const timespec deadline = realtime_after_ms(msec);
  Locked o(&c->open_mtx);
  while (c->io_count != 0) {
    if (pthread_cond_timedwait(&c->open_cv, &c->open_mtx, &deadline) == ETIMEDOUT && c->io_count != 0)
      return ETIMEDOUT;
  }
  return 0;
}

int wait_opened(kvxudfsr_channel* c, uint32_t msec) {
  const timespec deadline = realtime_after_ms(msec);
  Locked o(&c->open_mtx);
  while (!c->opened_since_alloc) {
    if (pthread_cond_timedwait(&c->open_cv, &c->open_mtx, &deadline) == ETIMEDOUT && !c->opened_since_alloc)
      return ETIMEDOUT;
  }
  return 0;
}

int get_owner(kvxudfsr_channel* c) {
  Locked o(&c->open_mtx);
  return c->owner;
}

// Tells how long the latest wait has gone without an end, or 0 when none is pending. wait_ans
// stamps last_answer on failure as well, so a wait that timed out no longer counts.
uint64_t get_ans_nanotime(kvxudfsr_channel* c) {
  Locked t(&c->time_mtx);
  if (c->last_answer < c->last_send) return now_ns() - c->last_send;
  return 0;
}

// ---- Agent side ------------------------------------------------------------------

int open(kvxudfsr_channel* c) {
  make_exit_key(c);
  for (;;) {
    {
      // Refuses a second open at once, before the wait below could block it. The test is repeated
      // later because the lock is let go in between and another thread may have opened the
      // channel.
      Locked o(&c->open_mtx);
      if (c->io_count != 0) {
        KVX_COND_FAILED(c->kind->open_twice);
        return EBUSY;
      }
    }
    kvxudfsr_mount* mp = nullptr;
    {
      // An agent started before the mount waits here for the channel.
      Locked a(&c->alloc_mtx);
      if (c->kind->open_waits_for_alloc)
        while (c->status != KVX_CHANNEL_ALLOCATED) pthread_cond_wait(&c->alloc_cv, &c->alloc_mtx);
      mp = c->mount;
    }
    {
      Locked o(&c->open_mtx);
      if (c->io_count != 0) {
        KVX_COND_FAILED(c->kind->open_twice);
        return EBUSY;
      }
      if (c->status != KVX_CHANNEL_ALLOCATED) {
        if (c->kind->open_waits_for_alloc) continue;  // freed again meanwhile
        return 0;
      }
      c->io_count = 1;
      c->status = KVX_CHANNEL_OPENED;
      c->owner = static_cast<int32_t>(jex::platform::self_pid());
      c->opener_tid = thread_id();
      c->opened_since_alloc = true;
      if (c->exit_key_made) pthread_setspecific(c->exit_key, c);
      // Runs with open_mtx held, so a start hook must not call anything that takes that lock, such
      // as is_opened, get_owner or alloc_req.
      if (c->kind->start) c->kind->start(mp);
      pthread_cond_broadcast(&c->open_cv);
    }
    return 0;
  }
}

// Returns the bytes copied, or 0 after logging the reason. Queued requests are handed out before
// the channel state is looked at.
uint32_t read(kvxudfsr_channel* c, void* buffer, uint32_t length) {
  int result = 0;
  int wait_result = 0;
  {
    Locked r(&c->req_mtx);
    for (;;) {
      if (kvxudfsr_chan_req* q = c->requests.head) {
        const uint64_t whole = sizeof(kvx_req_header_t) + uint64_t{q->hdr.payload_size};
        // With a 100-byte payload, a read of the header size copies the header and leaves the
        // request queued; a later read of header plus 100 bytes copies it from the start again and
        // takes it.
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(length, whole));
        if (n != 0 && buffer == nullptr) {
          result = EINVAL;
          break;
        }
        std::memcpy(buffer, &q->hdr, n);
        // A shorter read leaves the request first in the queue, so the agent
        // can look at the header alone before it takes the whole request.
        if (n == whole) {
          c->requests.remove(q);
          Locked s(&c->sent_mtx);
          c->sent.push_back(q);
          // The mask needs kHashSlots to be a power of two. Ids that are kHashSlots apart share a
          // slot and the later one replaces the earlier, which write then finds by walking the
          // sent list.
          c->hash[q->hdr.seq_id & (kHashSlots - 1)] = q;
        }
        return n;
      }
      if (c->io_count == 0) {
        result = ENXIO;
        break;
      }
      if (c->status == KVX_CHANNEL_UNINIT) {
        KVX_COND_FAILED(c->kind->read_uninit);
        result = EINVAL;
        break;
      }
      // Waits in slices: a timeout only leads back to the tests above. A wake that came just
      // before the state changed thus costs one slice at most.
      const timespec deadline = realtime_after_ms(kReadSliceSec * 1000ull);
      wait_result = pthread_cond_timedwait(&c->req_cv, &c->req_mtx, &deadline);
      if (wait_result != 0 && wait_result != ETIMEDOUT) {
        KVX_COND_FAILED("wait_result == ETIMEDOUT || wait_result == 0");
        result = ECANCELED;
        break;
      }
    }
  }
  KVX_LOG(kErr, kModFs, "err=%d (wait_result=0x%08x)\n", result, wait_result);
  return 0;
}

// Turns the agent's bytes into a queued answer, pairs it with the sent request of the same id and
// wakes the clients. Returns the length given, or 0 if the answer could not be taken whole.
uint32_t write(kvxudfsr_channel* c, const void* buffer, uint32_t length) {
  if (buffer == nullptr || length < sizeof(kvx_ans_header_t)) {
    KVX_COND_FAILED("ans_size >= sizeof( kvx_ans_header_t )");
    return 0;
  }
  kvx_ans_header_t hdr;
  std::memcpy(&hdr, buffer, sizeof hdr);
  // A short answer carries only the bytes it brought; the client checks the
  // payload size before it reads a field.
  const uint32_t given = length - static_cast<uint32_t>(sizeof hdr);
  if (hdr.payload_size > given) {
    KVX_LOG(kErr, kModFs, "short answer: req_id=%u seq_id=%u payload %u of %u\n", hdr.req_id, hdr.seq_id, given,
            hdr.payload_size);
    hdr.payload_size = given;
  }
  bool refused = false;
  // The counter is read before it is lowered, so it normally stays at 0 instead of running
  // negative. The memory is not cleared, since header and payload are filled in right after.
  kvxudfsr_chan_ans* ans = fail_answer_allocs.load() > 0 && fail_answer_allocs.fetch_sub(1) > 0 ? nullptr
                                                                                                 : alloc_ans(&hdr, false);
  if (ans != nullptr) {
    std::memcpy(ans + 1, static_cast<const uint8_t*>(buffer) + sizeof hdr, hdr.payload_size);
  } else {
    KVX_COND_FAILED("ans");
    // The client still hears of its request: an answer without payload.
    kvx_ans_header_t failed = hdr;
    failed.payload_size = 0;
    failed.err = ENOMEM;
    ans = alloc_ans(&failed);
    if (ans == nullptr) return 0;
    refused = true;
  }

  kvxudfsr_chan_req* req = nullptr;
  {
    Locked s(&c->sent_mtx);
    kvxudfsr_chan_req*& slot = c->hash[hdr.seq_id & (kHashSlots - 1)];
    // The whole id is compared, because a slot may hold another request that shares its low bits.
    // That slot is then left as it is for its own answer.
    if (slot != nullptr && slot->hdr.seq_id == hdr.seq_id) {
      req = slot;
      slot = nullptr;
    } else {
      for (kvxudfsr_chan_req* r = c->sent.head; r != nullptr; r = r->next)
        if (r->hdr.seq_id == hdr.seq_id) {
          req = r;
          break;
        }
    }
    if (req != nullptr) c->sent.remove(req);
  }
  if (req != nullptr) {
    // The vnode reference moves from the request to the answer, hence the plain free. An answer
    // that matches no request is queued all the same, with no vnode, and is dropped once it has
    // expired.
    ans->vp = req->vp;
    std::free(req);
  }

  {
    Locked a(&c->ans_mtx);
    const uint64_t deadline = now_ns() + kAnswerLifeNs;
    std::memcpy(ans->hdr.reserved, &deadline, sizeof deadline);
    c->answers.push_back(ans);
  }
  // Woken after the unlock, a client does not wake only to sleep again on
  // the lock its waker still holds.
  pthread_cond_broadcast(&c->ans_cv);
  // Here 0 tells the agent that its data was not taken, although the client does get an answer,
  // with ENOMEM in it.
  return refused ? 0 : length;
}

int close(kvxudfsr_channel* c) {
  kvxudfsr_mount* mp = nullptr;
  int32_t io_count;
  int32_t status;
  {
    Locked o(&c->open_mtx);
    if (c->io_count == 0) {
      KVX_COND_FAILED(c->kind->close_unopened);
      pthread_cond_broadcast(&c->open_cv);
      return ENXIO;
    }
    drain_all(c);  // wakes every waiting client
    io_count = --c->io_count;
    // An opened channel goes back to allocated, so another agent can open it for the same mount. A
    // closing or freed channel keeps its state.
    if (io_count == 0 && c->status == KVX_CHANNEL_OPENED) c->status = KVX_CHANNEL_ALLOCATED;
    c->owner = 0;
    // A thread can clear just its own key value. When another thread closes the channel the
    // opener's value stays, and close_at_thread_exit sorts that out by the thread id.
    if (c->opener_tid == thread_id() && c->exit_key_made) pthread_setspecific(c->exit_key, nullptr);
    c->opener_tid = 0;
    status = c->status;
  }
  {
    Locked a(&c->alloc_mtx);
    mp = c->mount;
  }
  {
    // Clients woken before the count fell see it now.
    Locked a(&c->ans_mtx);
    pthread_cond_broadcast(&c->ans_cv);
  }
  // Called with no lock held, unlike start. It is skipped when the mount is already closing or has
  // freed the channel.
  if (io_count == 0 && status == KVX_CHANNEL_ALLOCATED && c->kind->stop) c->kind->stop(mp);
  Locked o(&c->open_mtx);
  pthread_cond_broadcast(&c->open_cv);
  return 0;
}

// ---- Client side -------------------------------------------------------------------

kvxudfsr_chan_req* alloc_req(kvxudfsr_channel* c, uint32_t payload_size) {
  auto* req = static_cast<kvxudfsr_chan_req*>(std::calloc(1, sizeof(kvxudfsr_chan_req) + size_t{payload_size}));
  if (req == nullptr) {
    KVX_COND_FAILED("req");
    return nullptr;
  }
  {
    // open_mtx also guards next_seq, so two clients cannot draw the same number.
    Locked o(&c->open_mtx);
    req->hdr.seq_id = c->next_seq++;
  }
  req->hdr.payload_size = payload_size;
  req->hdr.pid = static_cast<uint32_t>(jex::platform::self_pid());
  return req;
}

// On 0 the request belongs to the channel and may be freed at any time, so the caller must note
// its seq_id beforehand. On an error it stays with the caller, without a vnode reference.
int send_req(kvxudfsr_channel* c, kvxudfsr_chan_req* req, struct vnode* vp) {
  if (c == nullptr || req == nullptr) return EINVAL;
  req->vp = vp;
  if (vp != nullptr) {
    // The reference is taken before the request is queued, since the agent may read and answer it
    // as soon as the lock is released.
    const int err = vnode_ref(vp);
    if (err != 0) {
      KVX_LOG(kErr, kModFs, "err=%d\n", err);
      req->vp = nullptr;
      return err;
    }
  }
  int result;
  {
    Locked r(&c->req_mtx);
    const int32_t st = c->status;
    const bool stop = req->hdr.req_id == KVX_REQ_ID_STOP;
    // An opened channel takes every request, or just the stop request once it has stalled. A
    // closing channel takes the stop request alone, and other states refuse with ENXIO.
    if ((st == KVX_CHANNEL_OPENED && (stop || !c->stalled)) || (st == KVX_CHANNEL_CLOSING && stop)) {
      c->requests.push_back(req);
      result = 0;
    } else {
      result = ENXIO;
    }
  }
  pthread_cond_broadcast(&c->req_cv);  // after the unlock, as in write
  if (result != 0 && vp != nullptr) {
    vnode_rele(vp);
    req->vp = nullptr;
  }
  return result;
}

int wait_ans(kvxudfsr_channel* c, uint32_t seq_id, kvxudfsr_chan_ans** out, uint32_t step_sec,
             uint32_t limit_sec) {
  if (out == nullptr) return EINVAL;
  *out = nullptr;
  const uint64_t started = now_ns();
  const uint64_t limit_ns = uint64_t{limit_sec} * 1000000000ull;
  {
    Locked t(&c->time_mtx);
    c->last_send = started;
  }
  // Noted before the first look at the answers, so a free and new alloc during the wait shows as a
  // difference even though the status looks usable again.
  const uint64_t generation = c->generation.load();
  int result = 0;
  int wait_result = 0;
  kvxudfsr_chan_ans* found = nullptr;
  // Expired answers are gathered here and freed after the unlock, so releasing their vnodes does
  // not hold up other clients.
  List<kvxudfsr_chan_ans> dropped;
  pthread_mutex_lock(&c->ans_mtx);
  ++c->waiters;
  for (;;) {
    const uint64_t now = now_ns();
    for (kvxudfsr_chan_ans *a = c->answers.head, *next; a != nullptr; a = next) {
      next = a->next;
      // The match is tested before the expiry, so a client still gets its own answer when it comes
      // late to collect it.
      if (a->hdr.seq_id == seq_id) {
        c->answers.remove(a);
        found = a;
        break;
      }
      if (answer_deadline(a) < now) {
        KVX_LOG(kWarn, kModFs, "answer is abandoned. now=%llu life=%llu req_id=%d seq_id=%d\n",
                static_cast<unsigned long long>(now), static_cast<unsigned long long>(answer_deadline(a)),
                static_cast<int>(a->hdr.req_id), static_cast<int>(a->hdr.seq_id));
        c->answers.remove(a);
        dropped.push_back(a);
      }
    }
    if (found != nullptr) break;
    // Nobody is left to answer: the agent closed its channel, or the mount
    // gave the channel back.
    if (c->io_count == 0 || c->status == KVX_CHANNEL_UNINIT || c->generation.load() != generation) {
      result = ENXIO;
      break;
    }
    // An agent that keeps its channel open but does not answer is not
    // waited for without end.
    uint64_t step_ms = uint64_t{step_sec} * 1000;
    // A limit of 0 means no limit, unless the channel has stalled: then each client leaves at
    // once. The time waited is taken from the uptime clock, so setting the system time does not
    // change the limit.
    if (limit_ns != 0 || c->stalled) {
      const uint64_t waited = now_ns() - started;
      if (c->stalled || waited >= limit_ns) {
        // The first client to reach its limit marks the channel and wakes the rest, so they do not
        // each sit out their own limit. The mark lasts until the next alloc.
        if (!c->stalled.exchange(true)) pthread_cond_broadcast(&c->ans_cv);
        result = ETIMEDOUT;
        break;
      }
      // Rounded up to whole milliseconds: 1.5 ms left gives 2. Rounding down would turn the last
      // 0.4 ms into 0 and make the loop spin until the limit.
      step_ms = std::min(step_ms, (limit_ns - waited + 999999) / 1000000);
    }
    const timespec deadline = realtime_after_ms(step_ms);
    wait_result = pthread_cond_timedwait(&c->ans_cv, &c->ans_mtx, &deadline);
    if (wait_result != 0 && wait_result != ETIMEDOUT) {
      KVX_COND_FAILED("wait_result == ETIMEDOUT || wait_result == 0");
      result = ECANCELED;
      break;
    }
  }
  // The last client to leave wakes free_channel, which waits for this count to reach zero before
  // the mount goes.
  if (--c->waiters == 0) pthread_cond_broadcast(&c->ans_cv);
  pthread_mutex_unlock(&c->ans_mtx);

  drain(dropped);
  // The vnode was held for the time of the exchange; the reference ends here and the caller gets
  // the answer without one. The answer itself is the caller's to free with free_ans.
  if (found != nullptr && found->vp != nullptr) {
    vnode_rele(found->vp);
    found->vp = nullptr;
  }
  {
    Locked t(&c->time_mtx);
    c->last_answer = now_ns();
  }
  if (result != 0) {
    KVX_LOG(kWarn, kModFs, "Status=%d (wait_result=0x%08x)\n", result, wait_result);
    return result;
  }
  *out = found;
  return 0;
}

// The payload follows the structure in the same block. With `cleared` false its bytes are
// undefined until the caller fills them.
kvxudfsr_chan_ans* alloc_ans(const kvx_ans_header_t* hdr, bool cleared) {
  if (hdr == nullptr) return nullptr;
  const size_t size = sizeof(kvxudfsr_chan_ans) + size_t{hdr->payload_size};
  auto* ans = static_cast<kvxudfsr_chan_ans*>(cleared ? std::calloc(1, size) : std::malloc(size));
  if (ans == nullptr) return nullptr;
  ans->next = ans->prev = nullptr;
  ans->vp = nullptr;
  ans->hdr = *hdr;
  return ans;
}

// Does not release a vnode: it is meant for a request that was not sent or that send_req gave
// back, where no reference is held.
void free_req(kvxudfsr_chan_req* req) { std::free(req); }
void free_ans(kvxudfsr_chan_ans* ans) {
  if (ans != nullptr && ans->vp != nullptr) vnode_rele(ans->vp);
  std::free(ans);
}

int queued_answers(kvxudfsr_channel* c) {
  Locked a(&c->ans_mtx);
  int n = 0;
  for (kvxudfsr_chan_ans* x = c->answers.head; x != nullptr; x = x->next) ++n;
  return n;
}

}  // namespace kvxudfsr::channel

// Null puts the system uptime clock back. Changing it while answers are queued shifts their
// expiry, as deadlines already stored came from the earlier clock.
extern "C" void kvxudfsr_channel_set_clock(uint64_t (*uptime_ns)(void)) { kvxudfsr::channel::g_clock = uptime_ns; }

// The pointer leads into the channel itself, and the next alloc writes the name there anew, so it
// is not a copy to keep.
extern "C" const char* kvxudfsr_channel_name(const struct kvxudfsr_channel* chan) {
  return chan != nullptr && chan->status.load() != KVX_CHANNEL_UNINIT ? chan->name : "";
}
