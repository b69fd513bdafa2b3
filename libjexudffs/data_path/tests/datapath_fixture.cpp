/*
 * Builds and takes down the mount the data path tests run on, and gives them ways to look at the
 * disc and the staged clusters. Setup starts the cache agent, opens the channel to it, opens the
 * local cache file through that channel and only then sets up the write clusters; teardown goes
 * the opposite way. The helpers read the drive's command log, which setup and the filler writes
 * clear, so a test counts only its own commands.
 */
#include "datapath_fixture.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "agent_fixture.h"
#include "jexfscacheagent.h"
#include "kvxudfsr/cachefile.h"
#include "kvxudfsr/metacache.h"
#include "wqd_buf.h"
#include "wqd_ioctl.h"
#include "wqd_records.h"
#include "write_cluster_internal.h"

namespace datapath_test {

namespace fs = std::filesystem;

void DatapathTest::begin(uint8_t medium_type, const char* product) {
  end_agent();
  start(medium_type, product);
  ASSERT_NE(mp, nullptr);
  std::error_code ec;
  fs::remove_all(agent_test::cache_root(), ec);
  kvxudfsr_channel_set_clock(nullptr);
  kvxudfsr_metacache_init();
  // -1 means no open file: should a later assertion end setup early, end_agent() then has no
  // handle to close.
  mp->fsmanage_cache_handle = -1;
  mp->local_fscache_handle = -1;
  static char a0[] = "UserAgent", a1[] = "/mnt/test", a2[] = "dummy_opt";
  char* argv[] = {a0, a1, a2, nullptr};
  agent_ = FsCacheAgent_main_func(3, argv);
  ASSERT_NE(agent_, 0u);
  chan_ = kvxudfsr_metacache_alloc(mp);
  ASSERT_NE(chan_, nullptr);
  ASSERT_EQ(kvxudfsr_metacache_wait_opened(chan_, 30000), 0);
  int32_t handle = -1;
  int cache_err = 0;
  ASSERT_EQ(kvxudfsr_metacache_localfile_open(mp, "MEDIA01_local", 3, &handle, &cache_err), 0);
  ASSERT_EQ(cache_err, 0);
  ASSERT_NE(handle, -1);
  mp->local_fscache_handle = handle;
  ASSERT_EQ(kvxudfsr_init_clusters(mp), 0);
  drive().clear_command_log();
}

// Clusters and cache file go first, while the agent still runs; the channel is freed only after
// the agent's thread is joined. The members are reset at the end, so a second call, as from
// begin() and then TearDown(), finds nothing left to stop.
void DatapathTest::end_agent() {
  if (mp) kvxudfsr_clear_all_clusters(mp);
  if (agent_ != 0) {
    if (mp && mp->local_fscache_handle != -1) kvxudfsr_metacache_file_close(mp, mp->local_fscache_handle);
    if (kvxudfsr_metacache_is_opened(chan_)) {
      kvxudfsr_metacache_mark_will_free(chan_);
      kvxudfsr_metacache_unmount(mp);
      EXPECT_EQ(kvxudfsr_metacache_wait_close(chan_, 5000), 0);
    }
    pthread_join(agent_, nullptr);
    agent_ = 0;
  }
  if (chan_) kvxudfsr_metacache_free(chan_);
  chan_ = nullptr;
  if (mp) mp->local_fscache_handle = -1;
}

uint32_t DatapathTest::track_nwa() {
  uint32_t nwa = 0;
  EXPECT_EQ(kvxudfsr_read_track_information(mp, 1, &nwa, nullptr, nullptr, nullptr, 0), 0);
  return nwa;
}

void DatapathTest::advance_nwa(uint32_t count) {
  const uint32_t at = track_nwa();
  buf_t bp = buf_getblk(device_vnode(), at, static_cast<int>(count * 2048), 0, 0, 2);
  ASSERT_NE(bp, nullptr);
  std::memset(reinterpret_cast<void*>(buf_dataptr(bp)), 0xEE, count * 2048);
  ASSERT_EQ(buf_bwrite(bp), 0);
  drive().clear_command_log();
}

std::vector<std::pair<uint32_t, uint32_t>> DatapathTest::writes() {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (const auto& c : command_list(0x2A)) {
    // The command holds its numbers high byte first: bytes 0, 0, 0x20, 0 give sector 8192.
    const uint32_t lba = uint32_t{c[2]} << 24 | uint32_t{c[3]} << 16 | uint32_t{c[4]} << 8 | c[5];
    const uint32_t n = uint32_t{c[7]} << 8 | c[8];
    out.emplace_back(lba, n);
  }
  return out;
}

bool DatapathTest::no_sector_twice(const std::vector<std::pair<uint32_t, uint32_t>>& w) {
  auto sorted = w;
  std::sort(sorted.begin(), sorted.end());
  // Once sorted, comparing neighbours is enough. {0, 32} and {32, 32} only touch and pass; {0, 32}
  // and {31, 1} share sector 31 and fail.
  for (size_t i = 1; i < sorted.size(); ++i)
    if (sorted[i - 1].first + sorted[i - 1].second > sorted[i].first) return false;
  return true;
}

Bytes DatapathTest::read_disc(uint32_t lsn, uint32_t sectors) {
  buf_t bp = nullptr;
  EXPECT_EQ(buf_meta_bread(device_vnode(), lsn, static_cast<int>(sectors * 2048), nullptr, &bp), 0);
  if (bp == nullptr) return {};
  const auto* p = reinterpret_cast<const uint8_t*>(buf_dataptr(bp));
  // Copied out before the release, after which the buffer's memory is no longer ours.
  Bytes out(p, p + sectors * 2048);
  buf_brelse(bp);
  return out;
}

Bytes DatapathTest::slot_image(const kvxudfsr_cluster_entry* e, bool save) {
  if (save) {
    EXPECT_EQ(kvxudfsr::cluster::save_held(mp), 0);
  }
  Bytes out(KVXUDFSR_CLUSTER_SIZE);
  uint64_t done = 0;
  int cache_err = 0;
  EXPECT_EQ(kvxudfsr_metacache_file_read(mp, mp->local_fscache_handle, e->cache_offset, out.size(), out.data(), &done,
                                         &cache_err),
            0);
  EXPECT_EQ(cache_err, 0);
  return out;
}

uint32_t DatapathTest::next_request() {
  kvxudfsr_chan_req* req = kvxudfsr_metacache_alloc_req(chan_, 0);
  EXPECT_NE(req, nullptr);
  if (req == nullptr) return 0;
  const uint32_t seq = req->hdr.seq_id;
  kvxudfsr_metacache_free_req(req);
  return seq;
}

Bytes DatapathTest::pattern(size_t n, uint8_t seed) {
  Bytes v(n);
  // The step of 13 repeats every 256 bytes, so the shift adds 1 per 2048-byte sector to tell
  // neighbouring sectors apart: with seed 3, sector 0 starts with 3 and sector 1 with 4.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 11));
  return v;
}

}  // namespace datapath_test
