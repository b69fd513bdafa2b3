// Raw requests to the running agent and the answers it writes, byte for
// byte where the core reads them.
#include <cerrno>
#include <cstring>

#include "agent_fixture.h"
#include "jex/testing/eventually.h"

using namespace agent_test;

namespace {

struct RawAnswer {
  int wait = -1;
  kvx_ans_header_t hdr{};
  Bytes payload;
};

class AgentWire : public AgentFixture {
 protected:
  uint32_t send(uint32_t req_id, const Bytes& payload) {
    kvxudfsr_chan_req* req = kvxudfsr_metacache_alloc_req(chan_, static_cast<uint32_t>(payload.size()));
    req->hdr.req_id = req_id;
    if (!payload.empty()) std::memcpy(kvxudfsr_chan_req_payload(req), payload.data(), payload.size());
    const uint32_t seq = req->hdr.seq_id;
    EXPECT_EQ(kvxudfsr_metacache_send_req(chan_, req, nullptr), 0);
    return seq;
  }
  RawAnswer wait(uint32_t seq) {
    RawAnswer a;
    kvxudfsr_chan_ans* ans = nullptr;
    a.wait = kvxudfsr_metacache_wait_ans(chan_, seq, &ans);
    if (a.wait == 0) {
      a.hdr = ans->hdr;
      const auto* p = static_cast<const uint8_t*>(kvxudfsr_chan_ans_payload(ans));
      a.payload.assign(p, p + ans->hdr.payload_size);
      kvxudfsr_metacache_free_ans(ans);
    }
    return a;
  }
  RawAnswer round_trip(uint32_t req_id, const Bytes& payload) { return wait(send(req_id, payload)); }
};

Bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes name_field(const std::string& s, size_t n) {
  Bytes b(n, 0);
  std::copy(s.begin(), s.end(), b.begin());
  return b;
}

struct RawCase {
  const char* name;
  uint32_t req_id;
  Bytes request;
  uint32_t err;
  Bytes answer;  // the whole answer payload
};

class AgentWireTable : public AgentWire, public ::testing::WithParamInterface<RawCase> {};

TEST_P(AgentWireTable, AnswerBytes) {
  const RawCase& c = GetParam();
  const uint32_t seq = send(c.req_id, c.request);
  const RawAnswer a = wait(seq);
  ASSERT_EQ(a.wait, 0);
  EXPECT_EQ(a.hdr.seq_id, seq);
  EXPECT_EQ(a.hdr.req_id, c.req_id);
  EXPECT_EQ(a.hdr.err, c.err);
  EXPECT_EQ(a.hdr.payload_size, c.answer.size());
  EXPECT_EQ(a.payload, c.answer);
}

const Bytes kNoHandle = {0xff, 0xff, 0xff, 0xff};

INSTANTIATE_TEST_SUITE_P(
    Requests, AgentWireTable,
    ::testing::Values(
        RawCase{"CloseUnknownHandle", 0x16, cat({kNoHandle, le32(0)}), EBADF, le32(1)},
        RawCase{"TruncateUnknownHandle", 0x1A, cat({le32(77), le32(0)}), EBADF, le32(1)},
        RawCase{"WriteUnknownHandle", 0x15, cat({kNoHandle, Bytes(8, 0), le32(1), Bytes{5}}), EBADF,
                cat({le32(1), le32(0)})},
        RawCase{"ReadUnknownHandleKeepsRoomForTheLength", 0x14, cat({kNoHandle, Bytes(8, 0), le32(4)}), EBADF,
                cat({le32(1), le32(0), Bytes(4, 0)})},
        RawCase{"DeleteAbsent", 0x17, name_field("none", 51), 0, le32(0)},
        RawCase{"DeleteFsManageAbsent", 0x19, name_field("none", 32), 0, le32(0)},
        RawCase{"EfeAbsent", 0x1B, cat({name_field("none", 51), le32(0)}), ENOENT,
                cat({le32(2), Bytes(8, 0xff)})},
        RawCase{"OpenLocalTooShort", 0x18, Bytes(10, 'a'), EINVAL, cat({le32(1), Bytes(8, 0)})},
        RawCase{"WriteShorterThanItsLength", 0x15, cat({kNoHandle, Bytes(8, 0), le32(100), Bytes{5}}), EINVAL,
                cat({le32(1), le32(0)})},
        RawCase{"ReadTooLongForAnyAnswer", 0x14, cat({kNoHandle, Bytes(8, 0), le32(0xFFFFFFF0u)}), ENOMEM, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AgentWire, UnknownRequestsGetNoAnswer) {
  send(0x12, {});
  send(0x1C, le32(0));
  const RawAnswer a = round_trip(0x16, cat({kNoHandle, le32(0)}));
  ASSERT_EQ(a.wait, 0);
  EXPECT_EQ(kvxudfsr::channel::queued_answers(chan_), 0) << "the agent answered nothing else";
}

TEST_F(AgentWire, OpenFsManageAnswer) {
  const RawAnswer a =
      round_trip(0x13, cat({name_field("CART", 32), le32(2), identity(1), le32(0)}));
  ASSERT_EQ(a.wait, 0);
  EXPECT_EQ(a.hdr.err, 0u);
  ASSERT_EQ(a.payload.size(), 20u);
  int64_t handle;
  std::memcpy(&handle, a.payload.data() + 4, 8);
  EXPECT_GE(handle, 0);
  EXPECT_EQ(Bytes(a.payload.begin(), a.payload.begin() + 4), le32(0));
  EXPECT_EQ(Bytes(a.payload.begin() + 12, a.payload.end()), cat({le32(0), le32(1)})) << "not valid, created";
}

}  // namespace

namespace {

// A read that meets the end of the file: the bytes there, then zeros for the
// rest of the room, even where the agent's last request left its own bytes.
TEST_F(AgentWire, AReadPastTheEndIsZerosAfterWhatWasThere) {
  const RawAnswer o = round_trip(0x13, cat({name_field("CART", 32), le32(2), identity(1), le32(0)}));
  ASSERT_EQ(o.wait, 0);
  ASSERT_EQ(o.hdr.err, 0u);
  int64_t h64;
  std::memcpy(&h64, o.payload.data() + 4, 8);
  const uint32_t handle = static_cast<uint32_t>(h64);

  constexpr uint32_t kLength = 4000;
  const RawAnswer w = round_trip(0x15, cat({le32(handle), Bytes(8, 0), le32(kLength), Bytes(kLength, 0xEE)}));
  ASSERT_EQ(w.wait, 0);
  ASSERT_EQ(w.hdr.err, 0u);

  Bytes at(8, 0);
  at[0] = static_cast<uint8_t>(kLength - 10);
  at[1] = static_cast<uint8_t>((kLength - 10) >> 8);
  const RawAnswer r = round_trip(0x14, cat({le32(handle), at, le32(kLength)}));
  ASSERT_EQ(r.wait, 0);
  EXPECT_EQ(r.hdr.err, 0u);
  ASSERT_EQ(r.payload.size(), 8u + kLength);
  EXPECT_EQ(Bytes(r.payload.begin() + 4, r.payload.begin() + 8), le32(10));
  EXPECT_EQ(Bytes(r.payload.begin() + 8, r.payload.begin() + 18), Bytes(10, 0xEE));
  EXPECT_EQ(Bytes(r.payload.begin() + 18, r.payload.end()), Bytes(kLength - 10, 0));
}

// Whether a thread waits for `m`: glibc marks a held mutex with waiters 2.
bool has_waiter(pthread_mutex_t& m) { return __atomic_load_n(&m.__data.__lock, __ATOMIC_ACQUIRE) == 2; }

// A cancel lets the request in hand be served and answered; the agent ends
// at its next wait for a request. The agent is held between a request's
// header and the rest (the test keeps the lock the second read takes) and
// cancelled there. Taken at once, the cancel cut the request off unanswered,
// and in a destructor that closes a file it ended the whole process.
TEST_F(AgentWire, ACancelWaitsUntilTheRequestInHandIsAnswered) {
  pthread_mutex_lock(&chan_->sent_mtx);
  const uint32_t seq = send(0x13, cat({name_field("CART", 32), le32(2), identity(1), le32(0)}));
  const bool held = jex::testing::eventually([&] { return has_waiter(chan_->sent_mtx); });
  if (!held) pthread_mutex_unlock(&chan_->sent_mtx);
  ASSERT_TRUE(held) << "the agent never took the request";
  ASSERT_EQ(pthread_cancel(agent_), 0);
  // The channel's close waits for this lock: a closing channel drops the
  // answers nobody took yet, and this one is taken first.
  pthread_mutex_lock(&chan_->open_mtx);
  pthread_mutex_unlock(&chan_->sent_mtx);
  const bool answered = jex::testing::eventually([&] { return kvxudfsr::channel::queued_answers(chan_) > 0; });
  RawAnswer a;
  if (answered) a = wait(seq);
  pthread_mutex_unlock(&chan_->open_mtx);

  ASSERT_TRUE(answered) << "the request was cut off";
  EXPECT_EQ(a.wait, 0);
  EXPECT_EQ(a.hdr.err, 0u);
  EXPECT_TRUE(fs::exists(caches() / "FsCache" / "CART"));
  void* result = nullptr;
  ASSERT_EQ(pthread_join(agent_, &result), 0);
  agent_ = 0;
  EXPECT_EQ(result, PTHREAD_CANCELED);
  EXPECT_EQ(kvxudfsr_metacache_is_opened(chan_), 0);
}

}  // namespace
