// The request/answer channel: queues, the sent table, answer life, the stop
// request, and every way a client's wait ends.
#include <pthread.h>

#include <cerrno>
#include <future>
#include <thread>

#include "channel_fixture.h"
#include "kvxudfsr/cachefile.h"

using namespace channel_test;

namespace {

// Drives the request/answer channel from both ends in one process: the test queues requests and
// waits for answers as the client, and reads and writes as the agent. A request goes out through
// send and take, its seq_id is the key that answer copies into the reply, and a wait for that same
// id collects it. Waits that have to block run on a second thread through wait_async, while the
// passing of time is produced by moving g_now by hand. A channel refuses requests until it has
// been opened, so the open comes first, and a freshly allocated channel numbers its requests from
// 0.
class Channel : public ChannelFixture {};

// The client side of one request, run on its own thread.
std::future<int> wait_async(kvxudfsr_channel* chan, uint32_t seq, kvxudfsr_chan_ans** out) {
  // The lambda copies the pointer `out`, not the variable behind it, so that variable must outlive
  // the wait. Declare it before the future: locals are destroyed in reverse order, and the
  // destructor of a std::async future blocks until the wait has returned.
  return std::async(std::launch::async, [=] { return kvxudfsr_metacache_wait_ans(chan, seq, out); });
}

TEST_F(Channel, RequestHeadersAreByteExact) {
  ASSERT_EQ(kvxudfsr_metacache_open(), 0);
  EXPECT_STREQ(kvxudfsr_channel_name(chan_), "jexfsc0");
  send(0x13, {1, 2, 3});
  send(KVX_REQ_ID_STOP);
  // 16 header bytes and 3 payload bytes, the exact size of the first request.
  uint8_t raw[19];
  ASSERT_EQ(kvxudfsr_metacache_read(raw, sizeof raw), 19u);
  const uint32_t pid = static_cast<uint32_t>(getpid());
  // Four 32-bit fields, lowest byte first: sequence id 0, request id 0x13, payload size 3 and the
  // sender's process id, followed by the payload itself.
  const uint8_t expect[19] = {0, 0, 0, 0, 0x13, 0, 0, 0, 3, 0, 0, 0, uint8_t(pid), uint8_t(pid >> 8),
                              uint8_t(pid >> 16), uint8_t(pid >> 24), 1, 2, 3};
  EXPECT_EQ(Bytes(raw, raw + 19), Bytes(expect, expect + 19));
  // The stop request has no payload: its header is the whole request.
  ASSERT_EQ(kvxudfsr_metacache_read(raw, 16), 16u);
  // Sequence id 1, then KVX_REQ_ID_STOP lowest byte first. The comparison ends after 8 bytes, so
  // the size and process id fields are not looked at here.
  EXPECT_EQ(Bytes(raw, raw + 8), (Bytes{1, 0, 0, 0, 0xff, 0xff, 0xff, 0x8f}));
}

TEST_F(Channel, PartialReadLeavesTheRequestQueued) {
  ASSERT_EQ(kvxudfsr_metacache_open(), 0);
  send(0x14, {9, 8, 7, 6, 5});
  kvx_req_header_t h{};
  // A read that does not cover the whole request copies what was asked for and leaves the request
  // at the head of the queue, so the next read starts again at its first byte.
  ASSERT_EQ(kvxudfsr_metacache_read(&h, 10), 10u);  // less than a header
  ASSERT_EQ(kvxudfsr_metacache_read(&h, sizeof h), sizeof h);
  ASSERT_EQ(kvxudfsr_metacache_read(&h, sizeof h), sizeof h);  // the same request again
  EXPECT_EQ(h.seq_id, 0u);
  EXPECT_EQ(h.payload_size, 5u);
  uint8_t whole[64] = {};
  // 64 bytes are offered but 16 + 5 = 21 come back. This read covers the whole request, so it is
  // the one that removes it from the queue.
  ASSERT_EQ(kvxudfsr_metacache_read(whole, sizeof whole), 21u);  // at most the request
  EXPECT_EQ(Bytes(whole + 16, whole + 21), (Bytes{9, 8, 7, 6, 5}));
  // Taken: the next request is the next one sent.
  send(0x15);
  ASSERT_EQ(kvxudfsr_metacache_read(&h, sizeof h), sizeof h);
  EXPECT_EQ(h.seq_id, 1u);
  EXPECT_EQ(h.req_id, 0x15u);
}

TEST_F(Channel, AnswersFindTheirRequestThroughTheTableAndTheList) {
  ASSERT_EQ(kvxudfsr_metacache_open(), 0);
  std::vector<Request> taken;
  // Seventeen sends give ids 0 to 16. None is answered until all have been taken, so all of them
  // are outstanding together and the lookup has to tell 0 from 16.
  for (int i = 0; i < 17; ++i) {
    send(0x16, {uint8_t(i)});
    taken.push_back(take());
  }
  // seq 0 and seq 16 share a table slot; 16 holds it, 0 is found in the list.
  ASSERT_EQ(answer(taken[0].hdr, 0, {0xA0}), 25u);
  // 25 is the 24-byte answer header and one payload byte; a write that is accepted returns its
  // full size.
  ASSERT_EQ(answer(taken[16].hdr, 0, {0xB0}), 25u);
  kvxudfsr_chan_ans* a = nullptr;
  // Collected in the opposite order to the answers. The differing payload bytes show that a wait
  // picks its answer by sequence id and not by arrival.
  ASSERT_EQ(kvxudfsr_metacache_wait_ans(chan_, 16, &a), 0);
  EXPECT_EQ(static_cast<const uint8_t*>(kvxudfsr_chan_ans_payload(a))[0], 0xB0);
  EXPECT_EQ(a->hdr.req_id, 0x16u);
  kvxudfsr_metacache_free_ans(a);
  ASSERT_EQ(kvxudfsr_metacache_wait_ans(chan_, 0, &a), 0);
  EXPECT_EQ(static_cast<const uint8_t*>(kvxudfsr_chan_ans_payload(a))[0], 0xA0);
  kvxudfsr_metacache_free_ans(a);
}

TEST_F(Channel, AnAnswerNotCollectedInSixtySecondsIsDropped) {
  ASSERT_EQ(kvxudfsr_metacache_open(), 0);
  // The comma operator finishes the send before the take starts, so the take finds this request
  // queued.
  const Request a = (send(0x14), take());
  const Request b = (send(0x14), take());
  const Request c = (send(0x14), take());
  answer(a.hdr, 0, {});
  g_now += 30ull * 1000000000ull;
  answer(b.hdr, 0, {});
  answer(c.hdr, 0, {});
  g_now += 31ull * 1000000000ull;  // a is 61 s old, b 31 s
  kvxudfsr_chan_ans* ans = nullptr;
  // Collecting c leaves b as the only queued answer: a, at 61 s, is past the limit and gone,
  // although nobody asked for it.
  ASSERT_EQ(kvxudfsr_metacache_wait_ans(chan_, c.hdr.seq_id, &ans), 0);
  kvxudfsr_metacache_free_ans(ans);
  EXPECT_EQ(kvxudfsr::channel::queued_answers(chan_), 1);  // b is still there
  // Now b is 31 + 30 = 61 s old, so once d has been answered and collected nothing may be left.
  g_now += 30ull * 1000000000ull;
  const Request d = (send(0x14), take());
  answer(d.hdr, 0, {});
  ASSERT_EQ(kvxudfsr_metacache_wait_ans(chan_, d.hdr.seq_id, &ans), 0);
  kvxudfsr_metacache_free_ans(ans);
  EXPECT_EQ(kvxudfsr::channel::queued_answers(chan_), 0);
}

TEST_F(Channel, OnlyTheStopRequestEntersAClosingChannel) {
  // A refused request stays the caller's.
  kvxudfsr_chan_req* early = kvxudfsr_metacache_alloc_req(chan_, 0);
  EXPECT_EQ(kvxudfsr_metacache_send_req(chan_, early, nullptr), ENXIO) << "not open yet";
  kvxudfsr_metacache_free_req(early);
  ASSERT_EQ(kvxudfsr_metacache_open(), 0);
  send(0x14);
  // Marking fails as long as a request is queued, so the agent has to take it before the channel
  // can start to close.
  EXPECT_EQ(kvxudfsr_metacache_mark_will_free(chan_), EBUSY);  // a request is still queued
  take();
  ASSERT_EQ(kvxudfsr_metacache_mark_will_free(chan_), 0);
  kvxudfsr_chan_req* req = kvxudfsr_metacache_alloc_req(chan_, 0);
  req->hdr.req_id = 0x14;
  EXPECT_EQ(kvxudfsr_metacache_send_req(chan_, req, nullptr), ENXIO);
  kvxudfsr_metacache_free_req(req);
  // Unmounting queues the stop request itself. It gets through the marked channel that has just
  // refused an ordinary request with ENXIO.
  ASSERT_EQ(kvxudfsr_metacache_unmount(mount()), 0);
  EXPECT_EQ(take().hdr.req_id, KVX_REQ_ID_STOP);
}

TEST_F(Channel, OpenAndCloseAreCounted) {
  ASSERT_EQ(kvxudfsr_metacache_open(), 0);
  // The channel has room for one agent: a second open is refused with EBUSY and leaves the first
  // one in place.
  EXPECT_EQ(kvxudfsr_metacache_open(), EBUSY);
  EXPECT_EQ(kvxudfsr_metacache_is_opened(chan_), 1);
  EXPECT_EQ(kvxudfsr_metacache_get_owner(chan_), getpid());
  EXPECT_EQ(kvxudfsr_metacache_close(), 0);
  EXPECT_EQ(kvxudfsr_metacache_close(), ENXIO);
  EXPECT_EQ(kvxudfsr_metacache_get_owner(chan_), 0);
  EXPECT_EQ(kvxudfsr_metacache_alloc(mount()), nullptr) << "one channel per process";
}

TEST_F(Channel, AnAgentStartedBeforeTheMountWaitsForTheChannel) {
  // Removes the channel made by SetUp, so that the open below finds none. The later alloc stores
  // its result in chan_ again, which gives TearDown a live channel to free.
  kvxudfsr_metacache_free(chan_);
  auto opened = std::async(std::launch::async, [] { return kvxudfsr_metacache_open(); });
  EXPECT_EQ(opened.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  chan_ = kvxudfsr_metacache_alloc(mount());
  ASSERT_NE(chan_, nullptr);
  EXPECT_EQ(opened.get(), 0);
  EXPECT_EQ(kvxudfsr_metacache_wait_opened(chan_, 1000), 0);
}

TEST_F(Channel, CloseFreesEverythingAndEndsEveryWait) {
  ASSERT_EQ(kvxudfsr_metacache_open(), 0);
  // The three requests are left in three different states: a is taken but unanswered, b is
  // answered but not collected, and the third is never taken. Close has to clean up after all of
  // them.
  const Request a = (send(0x14), take());
  const Request b = (send(0x14), take());
  send(0x14);  // still queued
  answer(b.hdr, 0, {});
  kvxudfsr_chan_ans* out_a = nullptr;
  auto wa = wait_async(chan_, a.hdr.seq_id, &out_a);
  EXPECT_EQ(wa.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  ASSERT_EQ(kvxudfsr_metacache_close(), 0);
  EXPECT_EQ(wa.get(), ENXIO);
  EXPECT_EQ(out_a, nullptr);
  EXPECT_EQ(kvxudfsr::channel::queued_answers(chan_), 0);
  EXPECT_EQ(kvxudfsr_metacache_read(nullptr, 0), 0u) << "closed";
}

// An agent thread that ends with its channel open (it returns, or it is
// cancelled in its read) leaves no client waiting.
class AgentThreadEnd : public Channel, public ::testing::WithParamInterface<bool> {};

// Shared between the test and its agent thread. `cancelled` is set before the thread is created
// and not changed afterwards, so it can be a plain bool; `took` is polled while the thread runs
// and has to be atomic.
struct LeavingAgent {
  bool cancelled = false;
  std::atomic<bool> took{false};
};

void* agent_that_reads_and_leaves(void* arg) {
  auto* self = static_cast<LeavingAgent*>(arg);
  if (kvxudfsr_metacache_open() != 0) return nullptr;
  // 16 header bytes and the single payload byte that the test sends; any other size read makes the
  // agent leave early.
  uint8_t whole[17];
  if (kvxudfsr_metacache_read(whole, sizeof whole) != sizeof whole) return nullptr;
  self->took = true;
  kvx_req_header_t h;
  if (self->cancelled) kvxudfsr_metacache_read(&h, sizeof h);  // blocks until cancelled
  return nullptr;
}

TEST_P(AgentThreadEnd, EndsTheWaitOfEveryClient) {
  LeavingAgent agent_state;
  agent_state.cancelled = GetParam();
  pthread_t agent;
  ASSERT_EQ(pthread_create(&agent, nullptr, agent_that_reads_and_leaves, &agent_state), 0);
  // The agent opens the channel on its own thread, and a send before that open would be refused
  // with ENXIO.
  ASSERT_EQ(kvxudfsr_metacache_wait_opened(chan_, 10000), 0);
  const uint32_t seq = send(0x14, {1});
  kvxudfsr_chan_ans* out = nullptr;
  auto w = wait_async(chan_, seq, &out);
  if (agent_state.cancelled) {
    while (!agent_state.took) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Sent only after `took` is set, so the cancellation strikes the second read, with the
    // client's request already taken and unanswered.
    pthread_cancel(agent);
  }
  pthread_join(agent, nullptr);
  // In the returning case the agent may be gone before the client begins to wait; ENXIO is
  // expected in either order.
  EXPECT_EQ(w.get(), ENXIO);
  EXPECT_EQ(kvxudfsr_metacache_is_opened(chan_), 0);
}

// false runs the agent that returns, true the one that is cancelled.
INSTANTIATE_TEST_SUITE_P(ReturnOrCancel, AgentThreadEnd, ::testing::Bool());

TEST_F(Channel, NoWaitOutlivesTheUnmount) {
  ASSERT_EQ(kvxudfsr_metacache_open(), 0);  // an agent that never answers
  const Request a = (send(0x14), take());
  kvxudfsr_chan_ans* out = nullptr;
  auto w = wait_async(chan_, a.hdr.seq_id, &out);
  EXPECT_EQ(w.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // Freed with the channel still open and a client blocked in it, so free itself has to end that
  // wait.
  ASSERT_EQ(kvxudfsr_metacache_free(chan_), 0);
  // free returned: no client is inside a wait any more.
  EXPECT_EQ(chan_->waiters, 0);
  EXPECT_EQ(w.get(), ENXIO);
  EXPECT_EQ(kvxudfsr_metacache_read(nullptr, 0), 0u) << "the agent's read ends too";
  kvxudfsr_metacache_close();
  // Gives TearDown a live channel to free in place of the one freed above.
  chan_ = kvxudfsr_metacache_alloc(mount());
}

// An agent that keeps its channel open and never answers is waited for no
// longer than the mount's answer-wait setting: the volume turns read-only,
// only the stop request enters the channel from then on, and no later wait
// lasts.
TEST_F(Channel, AnAgentThatNeverAnswersIsWaitedForNoLongerThanTheSetting) {
  mount()->port_timeout_sec = 1;
  ASSERT_EQ(kvxudfsr_metacache_open(), 0);
  const Request a = (send(0x14), take());
  kvxudfsr_chan_ans* out = nullptr;
  auto w = wait_async(chan_, a.hdr.seq_id, &out);
  EXPECT_EQ(w.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // The clock jumps 2 s, past the limit of 1 s set above, so the blocked wait ends without the
  // test sleeping that long.
  g_now += 2000000000ull;
  EXPECT_EQ(w.get(), ETIMEDOUT);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(mount()->read_only, 1);

  kvxudfsr_chan_req* req = kvxudfsr_metacache_alloc_req(chan_, 0);
  ASSERT_NE(req, nullptr);
  req->hdr.req_id = 0x14;
  EXPECT_EQ(kvxudfsr_metacache_send_req(chan_, req, nullptr), ENXIO);
  kvxudfsr_metacache_free_req(req);
  // This id was never sent and the clock has not moved since, so the result comes from the earlier
  // timeout and not from a new period of waiting.
  EXPECT_EQ(kvxudfsr_metacache_wait_ans(chan_, a.hdr.seq_id + 1, &out), ETIMEDOUT) << "at once";
  send(KVX_REQ_ID_STOP);
  // A new mount's channel is waited on again.
  kvxudfsr_metacache_close();
  ASSERT_EQ(kvxudfsr_metacache_free(chan_), 0);
  chan_ = kvxudfsr_metacache_alloc(mount());
  ASSERT_EQ(kvxudfsr_metacache_open(), 0);
  // The numbering starts again at 0, and send also checks that the new channel accepts an ordinary
  // request.
  EXPECT_EQ(send(0x14), 0u);
}

TEST_F(Channel, AnAnswerThatCannotBeAllocatedStillEndsTheWait) {
  ASSERT_EQ(kvxudfsr_metacache_open(), 0);
  const Request a = (send(0x14), take());
  kvxudfsr::channel::fail_answer_allocs = 1;
  EXPECT_EQ(answer(a.hdr, 0, Bytes(100, 7)), 0u) << "refused";
  kvxudfsr_chan_ans* out = nullptr;
  // The wait itself succeeds; the failure travels in the answer's header. A client therefore has
  // to check both the return value and hdr.err.
  ASSERT_EQ(kvxudfsr_metacache_wait_ans(chan_, a.hdr.seq_id, &out), 0);
  EXPECT_EQ(out->hdr.err, static_cast<uint32_t>(ENOMEM));
  EXPECT_EQ(out->hdr.payload_size, 0u);
  kvxudfsr_metacache_free_ans(out);
}

TEST_F(Channel, AShortAnswerCarriesOnlyWhatItBrought) {
  ASSERT_EQ(kvxudfsr_metacache_open(), 0);
  const Request a = (send(0x14), take());
  kvx_ans_header_t h{};
  h.seq_id = a.hdr.seq_id;
  h.req_id = a.hdr.req_id;
  // Claims 1000 payload bytes, while the buffer holds only 10 after the header.
  h.payload_size = 1000;
  uint8_t buf[24 + 10] = {};
  std::memcpy(buf, &h, sizeof h);
  // The refused write does not use up the request: the full write that follows still finds it.
  EXPECT_EQ(kvxudfsr_metacache_write(buf, 23), 0u) << "shorter than a header";
  ASSERT_EQ(kvxudfsr_metacache_write(buf, sizeof buf), sizeof buf);
  kvxudfsr_chan_ans* out = nullptr;
  ASSERT_EQ(kvxudfsr_metacache_wait_ans(chan_, a.hdr.seq_id, &out), 0);
  // 34 bytes written less the 24-byte header leaves 10; the size claimed in the header is cut down
  // to that.
  EXPECT_EQ(out->hdr.payload_size, 10u);
  kvxudfsr_metacache_free_ans(out);
}

TEST_F(Channel, TheUnansweredTimeRunsFromTheLastSend) {
  ASSERT_EQ(kvxudfsr_metacache_open(), 0);
  EXPECT_EQ(kvxudfsr_metacache_get_ans_nanotime(chan_), 0u);
  const Request a = (send(0x14), take());
  kvxudfsr_chan_ans* out = nullptr;
  auto w = wait_async(chan_, a.hdr.seq_id, &out);
  // The clock stands still unless moved, so the unanswered time can read 0 at first. The loop
  // nudges it by 1 ns until time shows, and gives up if the wait returns early.
  while (kvxudfsr_metacache_get_ans_nanotime(chan_) == 0 && w.wait_for(std::chrono::milliseconds(5)) ==
                                                                std::future_status::timeout) {
    g_now += 1;
  }
  g_now += 7000;
  EXPECT_GE(kvxudfsr_metacache_get_ans_nanotime(chan_), 7000u);
  answer(a.hdr, 0, {});
  ASSERT_EQ(w.get(), 0);
  kvxudfsr_metacache_free_ans(out);
  EXPECT_EQ(kvxudfsr_metacache_get_ans_nanotime(chan_), 0u);
}

TEST_F(Channel, TheMountHearsOfAnAgentThatStoppedUnasked) {
  mount()->ext_flags |= KVXUDFSR_EXT_FSCACHE_STOPPED;
  ASSERT_EQ(kvxudfsr_metacache_open(), 0);
  EXPECT_EQ(mount()->ext_flags & KVXUDFSR_EXT_FSCACHE_STOPPED, 0u) << "cleared by the open";
}

// The user agent's instance: its own name, and an open before the mount
// does nothing.
TEST(UserAgentChannel, IsTheSameChannelUnderItsOwnName) {
  kvxudfsr_zormdev_init();
  // No channel exists yet, and unlike the cache agent's open this one returns 0 at once instead of
  // waiting. The agent has to open again after the alloc.
  EXPECT_EQ(kvxudfsr_zormdev_open(), 0);
  kvxudfsr_mount m{};
  kvxudfsr_channel* chan = kvxudfsr_zormdev_alloc(&m);
  ASSERT_NE(chan, nullptr);
  EXPECT_EQ(kvxudfsr_zormdev_is_opened(chan), 0) << "the early open changed nothing";
  EXPECT_STREQ(kvxudfsr_channel_name(chan), "wqdwo0");
  ASSERT_EQ(kvxudfsr_zormdev_open(), 0);
  kvxudfsr_chan_req* req = kvxudfsr_zormdev_alloc_req(chan, 2);
  req->hdr.req_id = 8;
  ASSERT_EQ(kvxudfsr_zormdev_send_req(chan, req, nullptr), 0);
  uint8_t raw[18];
  ASSERT_EQ(kvxudfsr_zormdev_read(raw, sizeof raw), 18u);
  // seq_id stays 0, which is the id of the first request on a fresh channel, so this bare header
  // answers the request just read.
  kvx_ans_header_t h{};
  h.req_id = 8;
  ASSERT_EQ(kvxudfsr_zormdev_write(&h, sizeof h), sizeof h);
  kvxudfsr_chan_ans* out = nullptr;
  ASSERT_EQ(kvxudfsr_zormdev_wait_ans(chan, 0, &out, 180), 0);
  kvxudfsr_zormdev_free_ans(out);
  ASSERT_EQ(kvxudfsr_zormdev_close(), 0);
  EXPECT_EQ(kvxudfsr_zormdev_free(chan), 0);
}

}  // namespace
