// A stand-in for the user agent until the real one exists: a thread that
// attaches to the user-agent channel and answers the core's requests as the
// agent's handlers do, keeping each file's data in a plain file under a
// folder of its own and the file heads of its local cache beside them.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct kvxudfsr_mount;

namespace jex::testing {

class StandinUserAgent {
 public:
  // `folder` is created; file data live in folder/files, cache heads in
  // folder/cache.
  explicit StandinUserAgent(std::string folder);
  ~StandinUserAgent();
  StandinUserAgent(const StandinUserAgent&) = delete;
  StandinUserAgent& operator=(const StandinUserAgent&) = delete;

  // Opens the channel of `mp` and serves it; with `attach` the agent then
  // reports its mount as the notify control does.
  void start(kvxudfsr_mount* mp, bool attach = true);
  // Sends the stop request, waits for the thread and closes the channel.
  void stop();

  // One request as it arrived.
  struct Seen {
    uint32_t req_id;
    std::vector<uint8_t> payload;
  };
  std::vector<Seen> seen() const;
  size_t count(uint32_t req_id) const;
  void clear_seen();

  // Data the agent holds for a path ("/@WQD00001"), or for a cache unique id.
  std::string file_data(const std::string& path) const;
  void put_file_data(const std::string& path, const std::string& data);
  std::string cache_data(uint64_t unique_id) const;
  void put_cache_data(uint64_t unique_id, const std::string& data);

  // Faults: the next answers to `req_id` carry `err`; a write takes at most
  // `limit` bytes of each request; a close answers `err`.
  void fail(uint32_t req_id, uint32_t err, int times = 1);
  void limit_writes(uint32_t limit) { write_limit_ = limit; }
  // A read answers `extra` more bytes than asked.
  void overlong_reads(uint32_t extra) { read_extra_ = extra; }

 private:
  void run();
  std::vector<uint8_t> serve(uint32_t req_id, const std::vector<uint8_t>& payload, uint32_t* err);
  std::string file_of(const std::string& path) const;
  std::string cache_of(uint64_t unique_id) const;

  std::string folder_;
  kvxudfsr_mount* mp_ = nullptr;
  std::thread thread_;
  std::atomic<bool> opened_{false};
  mutable std::mutex mtx_;
  std::vector<Seen> seen_;
  std::map<uint32_t, std::pair<uint32_t, int>> faults_;
  std::map<uint64_t, std::string> handles_;  // handle -> path
  uint64_t next_handle_ = 0x1000;
  std::atomic<uint32_t> write_limit_{0};
  std::atomic<uint32_t> read_extra_{0};
};

}  // namespace jex::testing
