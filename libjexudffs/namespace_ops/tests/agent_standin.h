// A small stand-in for the user agent: a thread on the user-agent channel
// that answers every request as the agent would for files it keeps no data
// of (create and set attributes echo the attribute record), records what it
// was asked, fails requests of a chosen id on demand and can act while it
// serves one.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct kvxudfsr_mount;

namespace vnops_test {

class AgentStandIn {
 public:
  struct Request {
    uint32_t id;
    std::vector<std::string> paths;  // the paths the payload carries
  };

  // Gives the mount the user-agent channel and opens it from a new thread.
  void start(kvxudfsr_mount* mp);
  // Sends the stop request, joins the thread and frees the channel.
  void stop();

  // Requests of id `id` are answered with `err` from now on (0: served).
  void fail(uint32_t id, int err);
  // The next request of id `id` runs `hook` on the agent's thread before it
  // is answered: what happens elsewhere while the agent works.
  void before_answer(uint32_t id, std::function<void()> hook);
  std::vector<Request> requests();
  std::vector<Request> requests_of(uint32_t id);

 private:
  void run();

  kvxudfsr_mount* mp_ = nullptr;
  std::thread thread_;
  std::atomic<bool> opened_{false};
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::map<uint32_t, int> failures_;
  std::map<uint32_t, std::function<void()>> hooks_;
  std::vector<Request> requests_;
};

}  // namespace vnops_test
