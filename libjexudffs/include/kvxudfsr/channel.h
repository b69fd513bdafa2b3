// Request/answer channels between the core and its two agents (the cache
// agent "jexfsc0" and the user agent "wqdwo0"). Each stands in for a
// character device: the core queues requests and waits for their answers;
// the agent thread opens the channel, reads one request at a time, writes one
// answer per request it serves and closes the channel when it ends.
//
// The two headers are the wire format of both channels and of every agent.
#pragma once

#ifdef __cplusplus
#include <cstddef>
#include <cstdint>
#else
#include <stddef.h>
#include <stdint.h>
#endif

#ifdef __cplusplus
#define KVX_CHANNEL_ASSERT(cond, msg) static_assert(cond, msg)
extern "C" {
#else
#define KVX_CHANNEL_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

struct vnode;
struct kvxudfsr_mount;

// Request id that ends an agent's loop; it is never answered.
#define KVX_REQ_ID_STOP 0x8fffffffu

#pragma pack(push, 1)
// Host byte order; the payload follows directly.
typedef struct kvx_req_header {
  uint32_t seq_id;        // counted up per channel from 0
  uint32_t req_id;
  uint32_t payload_size;  // bytes after the header
  uint32_t pid;           // process that built the request
} kvx_req_header_t;

typedef struct kvx_ans_header {
  uint32_t seq_id;        // of the request answered
  uint32_t req_id;        // of the request answered
  uint8_t reserved[8];    // not read by the core; the channel keeps the expiry here
  uint32_t payload_size;  // bytes after the header
  uint32_t err;           // 0 or an errno value
} kvx_ans_header_t;
#pragma pack(pop)

KVX_CHANNEL_ASSERT(sizeof(kvx_req_header_t) == 16, "request header is 16 bytes");
KVX_CHANNEL_ASSERT(offsetof(kvx_req_header_t, req_id) == 4, "req_id at 4");
KVX_CHANNEL_ASSERT(offsetof(kvx_req_header_t, payload_size) == 8, "payload_size at 8");
KVX_CHANNEL_ASSERT(offsetof(kvx_req_header_t, pid) == 12, "pid at 12");
KVX_CHANNEL_ASSERT(sizeof(kvx_ans_header_t) == 24, "answer header is 24 bytes");
KVX_CHANNEL_ASSERT(offsetof(kvx_ans_header_t, reserved) == 8, "reserved at 8");
KVX_CHANNEL_ASSERT(offsetof(kvx_ans_header_t, payload_size) == 16, "payload_size at 16");
KVX_CHANNEL_ASSERT(offsetof(kvx_ans_header_t, err) == 20, "err at 20");

// Channel states.
#define KVX_CHANNEL_UNINIT 0     // free
#define KVX_CHANNEL_ALLOCATED 1  // allocated by a mount, agent not attached
#define KVX_CHANNEL_OPENED 2     // open by the agent
#define KVX_CHANNEL_CLOSING 3    // unmount under way: only the stop request goes in
#define METACACHE_UNINIT KVX_CHANNEL_UNINIT
#define ZORMDEV_UNINIT KVX_CHANNEL_UNINIT
#define ZORMDEV_ALLOCATED KVX_CHANNEL_ALLOCATED
#define ZORMDEV_OPENED KVX_CHANNEL_OPENED
#define ZORMDEV_CLOSING KVX_CHANNEL_CLOSING

// Bit of the mount's extension flags: the cache agent has been stopped on
// purpose, so its channel closing is no surprise.
#define KVXUDFSR_EXT_FSCACHE_STOPPED 0x2u

// One channel; the process has one of each kind, handed to the mount that
// allocates it.
struct kvxudfsr_channel;

// A request as the client builds it: the header and its payload are
// contiguous, so the agent copies them in one piece.
struct kvxudfsr_chan_req {
  struct kvxudfsr_chan_req* next;
  struct kvxudfsr_chan_req* prev;
  struct vnode* vp;  // referenced while the request is with the channel
  kvx_req_header_t hdr;
};
KVX_CHANNEL_ASSERT(offsetof(struct kvxudfsr_chan_req, hdr) + sizeof(kvx_req_header_t) ==
                       sizeof(struct kvxudfsr_chan_req),
                   "request payload directly behind its header");

// An answer as the client takes it; the payload follows the header.
struct kvxudfsr_chan_ans {
  struct kvxudfsr_chan_ans* next;
  struct kvxudfsr_chan_ans* prev;
  struct vnode* vp;  // taken over from the matched request
  kvx_ans_header_t hdr;
};
KVX_CHANNEL_ASSERT(offsetof(struct kvxudfsr_chan_ans, hdr) + sizeof(kvx_ans_header_t) ==
                       sizeof(struct kvxudfsr_chan_ans),
                   "answer payload directly behind its header");

static inline void* kvxudfsr_chan_req_payload(struct kvxudfsr_chan_req* req) { return req + 1; }
static inline const void* kvxudfsr_chan_ans_payload(const struct kvxudfsr_chan_ans* ans) { return ans + 1; }

// ---- Cache-agent channel "jexfsc0" ------------------------------------------

// Module start and stop.
int kvxudfsr_metacache_init(void);
int kvxudfsr_metacache_term(void);

// Mount level. alloc gives the channel to the mount (null when it is taken);
// free gives it back, wakes every waiter and returns once none is left.
struct kvxudfsr_channel* kvxudfsr_metacache_alloc(struct kvxudfsr_mount* kvxudfsrmp);
int kvxudfsr_metacache_free(struct kvxudfsr_channel* chan);
int kvxudfsr_metacache_is_opened(struct kvxudfsr_channel* chan);
int kvxudfsr_metacache_mark_will_free(struct kvxudfsr_channel* chan);
int kvxudfsr_metacache_wait_close(struct kvxudfsr_channel* chan, uint32_t msec);
// 0 once the agent has opened the channel, 110 when `msec` passed first.
int kvxudfsr_metacache_wait_opened(struct kvxudfsr_channel* chan, uint32_t msec);
int kvxudfsr_metacache_get_owner(struct kvxudfsr_channel* chan);
uint64_t kvxudfsr_metacache_get_ans_nanotime(struct kvxudfsr_channel* chan);
int kvxudfsr_metacache_start(struct kvxudfsr_mount* kvxudfsrmp);
int kvxudfsr_metacache_stop(struct kvxudfsr_mount* kvxudfsrmp);

// Agent side: open, then read and write in a loop, then close. A thread
// that ends with the channel open closes it on its way out.
int kvxudfsr_metacache_open(void);
uint32_t kvxudfsr_metacache_read(void* buffer, uint32_t length);
uint32_t kvxudfsr_metacache_write(const void* buffer, uint32_t length);
int kvxudfsr_metacache_close(void);

// Client side.
struct kvxudfsr_chan_req* kvxudfsr_metacache_alloc_req(struct kvxudfsr_channel* chan, uint32_t payload_size);
int kvxudfsr_metacache_free_req(struct kvxudfsr_chan_req* req);
int kvxudfsr_metacache_send_req(struct kvxudfsr_channel* chan, struct kvxudfsr_chan_req* req, struct vnode* vp);
// Waits in 5-second steps while the agent keeps the channel open: 0 with the
// answer, or 6 (agent gone, channel freed), 112 (forced unmount), 125.
int kvxudfsr_metacache_wait_ans(struct kvxudfsr_channel* chan, uint32_t seq_id, struct kvxudfsr_chan_ans** ans);
struct kvxudfsr_chan_ans* kvxudfsr_metacache_alloc_ans(const kvx_ans_header_t* hdr);
int kvxudfsr_metacache_free_ans(struct kvxudfsr_chan_ans* ans);

// ---- User-agent channel "wqdwo0" ---------------------------------------------

int kvxudfsr_zormdev_init(void);
int kvxudfsr_zormdev_term(void);
struct kvxudfsr_channel* kvxudfsr_zormdev_alloc(struct kvxudfsr_mount* kvxudfsrmp);
int kvxudfsr_zormdev_free(struct kvxudfsr_channel* chan);
int kvxudfsr_zormdev_get_owner(struct kvxudfsr_channel* chan);
int kvxudfsr_zormdev_is_opened(struct kvxudfsr_channel* chan);
int kvxudfsr_zormdev_mark_will_free(struct kvxudfsr_channel* chan);
int kvxudfsr_zormdev_wait_close(struct kvxudfsr_channel* chan, uint32_t msec);

int kvxudfsr_zormdev_open(void);
uint32_t kvxudfsr_zormdev_read(void* buffer, uint32_t length);
uint32_t kvxudfsr_zormdev_write(const void* buffer, uint32_t length);
int kvxudfsr_zormdev_close(void);

struct kvxudfsr_chan_req* kvxudfsr_zormdev_alloc_req(struct kvxudfsr_channel* chan, uint32_t payload_size);
int kvxudfsr_zormdev_free_req(struct kvxudfsr_chan_req* req);
int kvxudfsr_zormdev_send_req(struct kvxudfsr_channel* chan, struct kvxudfsr_chan_req* req, struct vnode* vp);
// As the cache channel's wait, re-checking every `step_sec` seconds.
int kvxudfsr_zormdev_wait_ans(struct kvxudfsr_channel* chan, uint32_t seq_id, struct kvxudfsr_chan_ans** ans,
                              uint32_t step_sec);
int kvxudfsr_zormdev_free_ans(struct kvxudfsr_chan_ans* ans);

// ---- Both ---------------------------------------------------------------------

// The channel's name ("jexfsc0", "wqdwo0"), "" when it is free.
const char* kvxudfsr_channel_name(const struct kvxudfsr_channel* chan);

// The clock of send, answer and expiry times, in nanoseconds of uptime. Null
// restores the kernel interface's uptime clock. For tests that move time.
void kvxudfsr_channel_set_clock(uint64_t (*uptime_ns)(void));

#ifdef __cplusplus
}
#endif
