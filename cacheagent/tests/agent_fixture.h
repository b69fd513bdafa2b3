// A mount holding the cache channel and the real agent thread serving it,
// with its cache under the test's JEX_ROOT.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cachefile_internal.h"
#include "channel_internal.h"
#include "jex/platform/crc16.h"
#include "jex/platform/paths.h"
#include "jexfscacheagent.h"
#include "kvxudfsr/cachefile.h"
#include "kvxudfsr/mount.h"

namespace agent_test {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

inline fs::path cache_root() { return jex::platform::host_path("/opt/qorv/jexudf/FsCacheFile"); }
inline fs::path caches() { return cache_root() / "Caches"; }

// An identity record as the cartridge memory holds it: CRC of its first 126
// bytes, big-endian, at 126.
inline Bytes identity(uint8_t seed) {
  Bytes id(KVX_CACHE_IDENTITY_SIZE);
  for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(seed + i * 7);
  id[0] = 'J', id[1] = 'E', id[2] = 'X';
  const uint16_t crc = jex::platform::crc16_itu(id.data(), 126);
  id[126] = static_cast<uint8_t>(crc >> 8);
  id[127] = static_cast<uint8_t>(crc);
  return id;
}

inline void write_file(const fs::path& p, const Bytes& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}
inline Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
inline unsigned mode_of(const fs::path& p) {
  struct stat st{};
  lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

class AgentFixture : public ::testing::Test {
 protected:
  // Settings and planted files go in before the agent starts.
  virtual void BeforeAgent() {}

  void SetUp() override {
    // Each test starts from an empty cache (the process's root is its own
    // temporary folder), whatever ran before it in the same process.
    std::error_code ec;
    fs::remove_all(cache_root(), ec);
    BeforeAgent();
    kvxudfsr_channel_set_clock(nullptr);
    kvxudfsr_metacache_init();
    mount_ = std::make_unique<kvxudfsr_mount>();
    mount_->fsmanage_cache_handle = -1;
    static char a0[] = "UserAgent", a1[] = "/mnt/test", a2[] = "dummy_opt";
    char* argv[] = {a0, a1, a2, nullptr};
    agent_ = FsCacheAgent_main_func(3, argv);
    ASSERT_NE(agent_, 0u);
    chan_ = kvxudfsr_metacache_alloc(mount_.get());
    ASSERT_NE(chan_, nullptr);
    ASSERT_EQ(kvxudfsr_metacache_wait_opened(chan_, 30000), 0);
  }

  void TearDown() override {
    stop_agent();
    kvxudfsr_metacache_free(chan_);
  }

  // The unmount's order: closing, stop request, wait for the close.
  void stop_agent() {
    if (agent_ == 0) return;
    if (kvxudfsr_metacache_is_opened(chan_)) {
      kvxudfsr_metacache_mark_will_free(chan_);
      kvxudfsr_metacache_unmount(mount());
      EXPECT_EQ(kvxudfsr_metacache_wait_close(chan_, 5000), 0);
    }
    pthread_join(agent_, nullptr);
    agent_ = 0;
  }

  kvxudfsr_mount* mount() { return mount_.get(); }

  struct Opened {
    int err, usable, created;
  };
  Opened open_fsmanage(const std::string& serial, const Bytes& id, bool missing = false) {
    Bytes s(KVX_CACHE_SERIAL_SIZE, 0);
    std::copy(serial.begin(), serial.end(), s.begin());
    Opened o{};
    o.err = kvxudfsr::cachefile::fsmanage_open(mount(), s.data(), id.data(), missing, &o.usable, &o.created);
    return o;
  }

  std::unique_ptr<kvxudfsr_mount> mount_;
  kvxudfsr_channel* chan_ = nullptr;
  pthread_t agent_ = 0;
};

}  // namespace agent_test
