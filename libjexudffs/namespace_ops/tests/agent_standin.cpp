/*
 * Plays the user agent in tests by reading requests from the channel on its own thread and writing
 * answers back. The test side starts it on a mount, sets failures and hooks while it runs, and
 * reads back what was asked. Those maps and the request list are shared under one mutex, while two
 * atomic flags report that the channel is open and ask the loop to end. start has to come before
 * stop, and stop joins the thread before it frees the channel.
 */
#include "agent_standin.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "kvxudfsr/channel.h"
#include "kvxudfsr/mount.h"
#include "kvxudfsr/zorm_client.h"

namespace vnops_test {

namespace {

constexpr uint32_t kBuffer = 1 << 20;

// The paths of a payload: create and set attributes carry one after the
// attribute record, rename two after their offsets, the others one.
std::vector<std::string> paths_of(uint32_t id, const uint8_t* p, uint32_t size) {
  std::vector<std::string> out;
  // Bounded by the rest of the payload, so a path without a terminator ends there, and an offset
  // at or past the end adds no path.
  auto text = [&](uint32_t at) {
    if (at < size) out.emplace_back(reinterpret_cast<const char*>(p + at), strnlen(reinterpret_cast<const char*>(p + at), size - at));
  };
  switch (id) {
    case KVX_ZORM_REQ_CREATE:
    case KVX_ZORM_REQ_SET_FILE_ATTR:
      text(sizeof(kvx_stat_t));
      break;
    case KVX_ZORM_REQ_RENAME: {
      // The offsets count from behind these 8 bytes. With "/a" and "/b" stored one after the other
      // they are 0 and 3, so the texts are read at 8 and 11. A payload shorter than 8 keeps both
      // at 0 and yields nothing, as 8 lies past its end.
      uint32_t offsets[2] = {};
      if (size >= 8) std::memcpy(offsets, p, 8);
      text(8 + offsets[0]);
      text(8 + offsets[1]);
      break;
    }
    case KVX_ZORM_REQ_REMOVE:
    case KVX_ZORM_REQ_GET_FILE_ATTR:
      text(0);
      break;
    default:
      break;
  }
  return out;
}

}  // namespace

void AgentStandIn::start(kvxudfsr_mount* mp) {
  mp_ = mp;
  opened_ = false;
  stopping_ = false;
  ASSERT_EQ(kvxudfsr_zormdev_init(), 0);
  mp->zormdev = kvxudfsr_zormdev_alloc(mp);
  ASSERT_NE(mp->zormdev, nullptr);
  thread_ = std::thread([this] { run(); });
  // Waits for run to open the channel, at most 500 times 2 ms, about a second.
  for (int i = 0; i < 500 && !opened_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(opened_);
}

void AgentStandIn::stop() {
  // Makes stop harmless when start never got as far as the thread, or when stop was already
  // called.
  if (!thread_.joinable()) return;
  // The stop request ends the loop at once; the flag within a read slice
  // when the request cannot be sent.
  stopping_ = true;
  kvxudfsr_zorm_unmount(mp_);
  // The loop uses the channel until it closes it, so nothing may be freed before the join.
  thread_.join();
  kvxudfsr_zormdev_free(mp_->zormdev);
  mp_->zormdev = nullptr;
  kvxudfsr_zormdev_term();
}

void AgentStandIn::fail(uint32_t id, int err) {
  std::lock_guard<std::mutex> g(mutex_);
  failures_[id] = err;
}

void AgentStandIn::before_answer(uint32_t id, std::function<void()> hook) {
  std::lock_guard<std::mutex> g(mutex_);
  hooks_[id] = std::move(hook);
}

// Returns a copy, so a test can walk through it while the thread goes on recording.
std::vector<AgentStandIn::Request> AgentStandIn::requests() {
  std::lock_guard<std::mutex> g(mutex_);
  return requests_;
}

std::vector<AgentStandIn::Request> AgentStandIn::requests_of(uint32_t id) {
  std::vector<Request> out;
  for (auto& r : requests())
    if (r.id == id) out.push_back(r);
  return out;
}

void AgentStandIn::run() {
  // A failed open leaves opened_ false, which start reports after its wait.
  if (kvxudfsr_zormdev_open() != 0) return;
  opened_ = true;
  std::vector<uint8_t> in(kBuffer);
  while (!stopping_) {
    const uint32_t got = kvxudfsr_zormdev_read(in.data(), kBuffer);
    // Too short for a header means there is no request to serve; going round again also rereads
    // stopping_.
    if (got < sizeof(kvx_req_header_t)) continue;
    kvx_req_header_t hdr;
    std::memcpy(&hdr, in.data(), sizeof hdr);
    if (hdr.req_id == KVX_REQ_ID_STOP) break;
    const uint8_t* payload = in.data() + sizeof hdr;
    int err = 0;
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> g(mutex_);
      // Recorded before the answer is written, so a caller that has its answer already finds the
      // request in the list.
      requests_.push_back({hdr.req_id, paths_of(hdr.req_id, payload, hdr.payload_size)});
      auto f = failures_.find(hdr.req_id);
      if (f != failures_.end()) err = f->second;
      auto h = hooks_.find(hdr.req_id);
      if (h != hooks_.end()) {
        // The hook is taken out under the lock but run after it is released, so it may itself call
        // fail or requests. As err was read already, a fail from the hook counts from the next
        // request on.
        hook = std::move(h->second);
        hooks_.erase(h);
      }
    }
    if (hook) hook();
    std::vector<uint8_t> out(sizeof(kvx_ans_header_t));
    if (err == 0) {
      if (hdr.req_id == KVX_ZORM_REQ_CREATE || hdr.req_id == KVX_ZORM_REQ_SET_FILE_ATTR ||
          hdr.req_id == KVX_ZORM_REQ_GET_FILE_ATTR) {
        kvx_stat_t st = {};
        if (hdr.req_id != KVX_ZORM_REQ_GET_FILE_ATTR && hdr.payload_size >= sizeof st) std::memcpy(&st, payload, sizeof st);
        const auto* b = reinterpret_cast<const uint8_t*>(&st);
        out.insert(out.end(), b, b + sizeof st);
      } else if (hdr.req_id == KVX_ZORM_REQ_DELETE_CACHE) {
        out.resize(out.size() + sizeof(kvx_zorm_cache_status_ans_t), 0);
      }
    }
    kvx_ans_header_t ans = {};
    ans.seq_id = hdr.seq_id;
    ans.req_id = hdr.req_id;
    // The header is filled last because its payload size follows from the finished answer. A
    // failed request sends the header alone, with size 0.
    ans.payload_size = static_cast<uint32_t>(out.size() - sizeof ans);
    ans.err = static_cast<uint32_t>(err);
    std::memcpy(out.data(), &ans, sizeof ans);
    kvxudfsr_zormdev_write(out.data(), static_cast<uint32_t>(out.size()));
  }
  kvxudfsr_zormdev_close();
}

}  // namespace vnops_test
