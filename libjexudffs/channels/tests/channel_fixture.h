// A mount holding the cache-agent channel, with the test in the agent's seat
// (the agent-side calls are the channel's own).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "channel_internal.h"
#include "kvxudfsr/channel.h"
#include "kvxudfsr/mount.h"

namespace channel_test {

using Bytes = std::vector<uint8_t>;

// The uptime clock of the channel, moved by hand.
inline std::atomic<uint64_t> g_now{1000000000ull};
inline uint64_t test_clock() { return g_now.load(); }

struct Request {
  kvx_req_header_t hdr{};
  Bytes payload;
};

class ChannelFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    kvxudfsr_channel_set_clock(test_clock);
    kvxudfsr_metacache_init();
    mount_ = std::make_unique<kvxudfsr_mount>();
    mount_->fsmanage_cache_handle = -1;
    chan_ = kvxudfsr_metacache_alloc(mount_.get());
    ASSERT_NE(chan_, nullptr);
  }
  void TearDown() override {
    if (kvxudfsr_metacache_is_opened(chan_)) kvxudfsr_metacache_close();
    kvxudfsr_metacache_free(chan_);
    kvxudfsr_channel_set_clock(nullptr);
  }

  kvxudfsr_mount* mount() { return mount_.get(); }

  // Queues a request as a client does; returns its sequence id.
  uint32_t send(uint32_t req_id, const Bytes& payload = {}) {
    kvxudfsr_chan_req* req = kvxudfsr_metacache_alloc_req(chan_, static_cast<uint32_t>(payload.size()));
    EXPECT_NE(req, nullptr);
    req->hdr.req_id = req_id;
    if (!payload.empty()) std::memcpy(kvxudfsr_chan_req_payload(req), payload.data(), payload.size());
    const uint32_t seq = req->hdr.seq_id;
    const int err = kvxudfsr_metacache_send_req(chan_, req, nullptr);
    EXPECT_EQ(err, 0);
    if (err != 0) kvxudfsr_metacache_free_req(req);
    return seq;
  }

  // The agent's way: the header alone first, then the whole request.
  Request take() {
    Request r;
    EXPECT_EQ(kvxudfsr_metacache_read(&r.hdr, sizeof r.hdr), sizeof r.hdr);
    Bytes whole(sizeof r.hdr + r.hdr.payload_size);
    if (r.hdr.payload_size != 0) {
      EXPECT_EQ(kvxudfsr_metacache_read(whole.data(), static_cast<uint32_t>(whole.size())), whole.size());
    }
    r.payload.assign(whole.begin() + sizeof r.hdr, whole.end());
    return r;
  }

  uint32_t answer(const kvx_req_header_t& to, uint32_t err, const Bytes& payload) {
    Bytes buf(sizeof(kvx_ans_header_t) + payload.size());
    kvx_ans_header_t h{};
    h.seq_id = to.seq_id;
    h.req_id = to.req_id;
    h.payload_size = static_cast<uint32_t>(payload.size());
    h.err = err;
    std::memcpy(buf.data(), &h, sizeof h);
    if (!payload.empty()) std::memcpy(buf.data() + sizeof h, payload.data(), payload.size());
    return kvxudfsr_metacache_write(buf.data(), static_cast<uint32_t>(buf.size()));
  }

  std::unique_ptr<kvxudfsr_mount> mount_;
  kvxudfsr_channel* chan_ = nullptr;
};

}  // namespace channel_test
