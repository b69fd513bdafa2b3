// The one implementation behind both agent channels; the two instances
// differ only in their name, their log texts, how an agent's open meets an
// unallocated channel, and whom they tell that the agent came and went.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "kvxudfsr/channel.h"

namespace kvxudfsr::channel {

struct Kind {
  const char* name_format;       // "jexfsc%d"
  const char* tag;               // record name in log lines
  const char* open_twice;        // failed-condition texts
  const char* close_unopened;
  const char* read_uninit;
  bool open_waits_for_alloc;     // else an open of an unallocated channel does nothing
  int (*start)(kvxudfsr_mount*);
  int (*stop)(kvxudfsr_mount*);
};

template <class T>
struct List {
  T* head = nullptr;
  T* tail = nullptr;
  bool empty() const { return head == nullptr; }
  void push_back(T* n) {
    n->next = nullptr;
    n->prev = tail;
    if (tail) tail->next = n; else head = n;
    tail = n;
  }
  void remove(T* n) {
    if (n->prev) n->prev->next = n->next; else head = n->next;
    if (n->next) n->next->prev = n->prev; else tail = n->prev;
    n->next = n->prev = nullptr;
  }
};

constexpr int kHashSlots = 16;
constexpr uint64_t kAnswerLifeNs = 60ull * 1000000000ull;
constexpr int kReadSliceSec = 5;
constexpr int kCacheWaitStepSec = 5;

}  // namespace kvxudfsr::channel

struct kvxudfsr_channel {
  // Static storage, one per kind: an agent may reach it before any mount.
  explicit constexpr kvxudfsr_channel(const kvxudfsr::channel::Kind* k) : kind(k) {}

  const kvxudfsr::channel::Kind* const kind;
  char name[32] = {};
  kvxudfsr_mount* mount = nullptr;
  std::atomic<int32_t> status{KVX_CHANNEL_UNINIT};
  // Bumped by every allocation: a waiter of an earlier mount sees it move.
  std::atomic<uint64_t> generation{0};
  // An answer did not come within its limit: the agent counts as gone, no
  // request but the stop is taken any more and every waiter gives up.
  std::atomic<bool> stalled{false};

  pthread_mutex_t alloc_mtx = PTHREAD_MUTEX_INITIALIZER;  // allocation, free, the exit key
  pthread_cond_t alloc_cv = PTHREAD_COND_INITIALIZER;     // an agent waiting in open
  pthread_key_t exit_key = 0;
  bool exit_key_made = false;

  pthread_mutex_t open_mtx = PTHREAD_MUTEX_INITIALIZER;  // io_count, owner, sequence counter
  pthread_cond_t open_cv = PTHREAD_COND_INITIALIZER;     // every open and close
  std::atomic<int32_t> io_count{0};
  int32_t owner = 0;                       // process id of the opener
  std::atomic<int32_t> opener_tid{0};      // its thread
  bool opened_since_alloc = false;
  uint32_t next_seq = 0;

  pthread_mutex_t time_mtx = PTHREAD_MUTEX_INITIALIZER;
  uint64_t last_send = 0;
  uint64_t last_answer = 0;

  pthread_mutex_t req_mtx = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t req_cv = PTHREAD_COND_INITIALIZER;
  kvxudfsr::channel::List<kvxudfsr_chan_req> requests;

  pthread_mutex_t sent_mtx = PTHREAD_MUTEX_INITIALIZER;
  kvxudfsr::channel::List<kvxudfsr_chan_req> sent;
  kvxudfsr_chan_req* hash[kvxudfsr::channel::kHashSlots] = {};

  pthread_mutex_t ans_mtx = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t ans_cv = PTHREAD_COND_INITIALIZER;  // new answers, close, free, last waiter gone
  kvxudfsr::channel::List<kvxudfsr_chan_ans> answers;
  int32_t waiters = 0;                                // clients inside a wait for an answer
};

namespace kvxudfsr::channel {

// The generic operations; the kind's entry points pass their instance.
void init_channel(kvxudfsr_channel* c);
kvxudfsr_channel* alloc(kvxudfsr_channel* c, kvxudfsr_mount* mp);
int free_channel(kvxudfsr_channel* c);
int is_opened(kvxudfsr_channel* c);
int mark_will_free(kvxudfsr_channel* c);
int wait_close(kvxudfsr_channel* c, uint32_t msec);
int wait_opened(kvxudfsr_channel* c, uint32_t msec);
int get_owner(kvxudfsr_channel* c);
uint64_t get_ans_nanotime(kvxudfsr_channel* c);

int open(kvxudfsr_channel* c);
uint32_t read(kvxudfsr_channel* c, void* buffer, uint32_t length);
uint32_t write(kvxudfsr_channel* c, const void* buffer, uint32_t length);
int close(kvxudfsr_channel* c);

kvxudfsr_chan_req* alloc_req(kvxudfsr_channel* c, uint32_t payload_size);
int send_req(kvxudfsr_channel* c, kvxudfsr_chan_req* req, struct vnode* vp);
// Waits in steps of `step_sec`; with `limit_sec` not 0 gives up with
// ETIMEDOUT after that long without the answer, and marks the channel stalled.
int wait_ans(kvxudfsr_channel* c, uint32_t seq_id, kvxudfsr_chan_ans** ans, uint32_t step_sec,
             uint32_t limit_sec = 0);
// The payload is cleared unless `cleared` is false (the caller fills it).
kvxudfsr_chan_ans* alloc_ans(const kvx_ans_header_t* hdr, bool cleared = true);
void free_req(kvxudfsr_chan_req* req);
void free_ans(kvxudfsr_chan_ans* ans);

uint64_t now_ns();

// The cache-agent channel while `mp` holds it, else null.
kvxudfsr_channel* metacache_of(kvxudfsr_mount* mp);

// For tests: the answers queued and not yet taken; the next `n` answer
// allocations of the channel's write fail.
int queued_answers(kvxudfsr_channel* c);
extern std::atomic<int> fail_answer_allocs;

}  // namespace kvxudfsr::channel
