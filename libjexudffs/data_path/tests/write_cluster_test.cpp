// Write clusters over the real driver on the virtual drive, their images in
// the FS local cache file of the real cache agent.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "datapath_fixture.h"
#include "kvxudfsr/devsupio.h"
#include "kvxudfsr/metacache.h"
#include "wqd_buf.h"

namespace datapath_test {
namespace {

constexpr uint32_t kSpc = 32;
constexpr uint32_t kSector = 2048;

uint32_t be32(const std::vector<uint8_t>& c, size_t at) {
  return uint32_t{c[at]} << 24 | uint32_t{c[at + 1]} << 16 | uint32_t{c[at + 2]} << 8 | c[at + 3];
}

class WriteClusters : public DatapathTest {
 protected:
  // Metadata area at the NWA after the fixture's lead-in.
  uint32_t area_start() {
    advance_nwa(kLeadIn);
    return track_nwa();
  }
  int stage(uint32_t lsn, const Bytes& data) {
    return kvxudfsr_write_cluster_buffer(mp, nullptr, 1, lsn, data.data(), static_cast<uint32_t>(data.size()));
  }
  int flush_all(uint32_t at, int* failed = nullptr, uint32_t* sectors = nullptr) {
    uint32_t area[3] = {0, at, 0};
    int f = -1;
    uint32_t s = 0;
    const int err = kvxudfsr_flush_all_clusters(mp, 0, nullptr, area, failed ? failed : &f, sectors ? sectors : &s);
    return err;
  }
  // The agent's file is gone from under the mount.
  void lose_cache_file() {
    ASSERT_EQ(kvxudfsr_metacache_file_close(mp, mp->local_fscache_handle), 0);
    mp->local_fscache_handle = -1;
  }
  // A flush that fails says so and leaves no entry and no held image.
  void expect_failed_flush(uint32_t at) {
    int failed = 0;
    EXPECT_NE(flush_all(at, &failed), 0);
    EXPECT_EQ(failed, 1);
    EXPECT_EQ(mp->cluster_count, 0u);
    EXPECT_EQ(mp->held_cluster, nullptr);
  }
};

struct SectorSizeCase {
  uint32_t sector_size;
  int result;
  uint32_t sectors_per_cluster;
};

TEST_F(WriteClusters, SectorsPerClusterFollowTheSectorSizeUpToThirtyTwo) {
  for (const SectorSizeCase c : {SectorSizeCase{2048, 0, 32}, SectorSizeCase{4096, 0, 16},
                                 SectorSizeCase{1024, EINVAL, 0}}) {
    SCOPED_TRACE(c.sector_size);
    mp->logical_sector_size = c.sector_size;
    mp->sectors_per_cluster = 0;
    EXPECT_EQ(kvxudfsr_init_clusters(mp), c.result);
    EXPECT_EQ(mp->sectors_per_cluster, c.sectors_per_cluster);
    EXPECT_EQ(mp->cluster_count, 0u);
  }
}

TEST_F(WriteClusters, RangeAcrossAClusterEdgeMarksBothAndZeroFillsTheLastSector) {
  const Bytes data = pattern(3000, 7);
  const uint32_t lsn = 10 * kSpc + 31;
  ASSERT_EQ(stage(lsn, data), 0);
  ASSERT_EQ(mp->cluster_count, 2u);
  kvxudfsr_cluster_entry* a = kvxudfsr_cluster_buffer_find(mp, 10);
  kvxudfsr_cluster_entry* b = kvxudfsr_cluster_buffer_find(mp, 11);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a->dirty_sector, 0x80000000u);
  EXPECT_EQ(b->dirty_sector, 0x1u);
  EXPECT_EQ(b->cache_offset, a->cache_offset + KVXUDFSR_CLUSTER_SIZE);
  const Bytes ia = slot_image(a), ib = slot_image(b);
  EXPECT_TRUE(std::equal(data.begin(), data.begin() + kSector, ia.begin() + 31 * kSector));
  EXPECT_TRUE(std::equal(data.begin() + kSector, data.end(), ib.begin()));
  EXPECT_TRUE(std::all_of(ib.begin() + 952, ib.begin() + kSector, [](uint8_t v) { return v == 0; }));
}

TEST_F(WriteClusters, StagingASectorAgainKeepsOneBitAndTheNewBytes) {
  ASSERT_EQ(stage(5 * kSpc + 3, pattern(kSector, 1)), 0);
  const Bytes second = pattern(kSector, 99);
  ASSERT_EQ(stage(5 * kSpc + 3, second), 0);
  ASSERT_EQ(mp->cluster_count, 1u);
  const kvxudfsr_cluster_entry* e = kvxudfsr_cluster_buffer_find(mp, 5);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->dirty_sector, 0x8u);
  const Bytes img = slot_image(e);
  EXPECT_TRUE(std::equal(second.begin(), second.end(), img.begin() + 3 * kSector));
}

TEST_F(WriteClusters, ZeroFillMarksTheRunAcrossClusters) {
  ASSERT_EQ(stage(2 * kSpc + 30, pattern(kSector * 2, 3)), 0);
  ASSERT_EQ(kvxudfsr_zero_write_cluster_buffer(mp, nullptr, 1, 2 * kSpc + 31, 34), 0);
  const kvxudfsr_cluster_entry* a = kvxudfsr_cluster_buffer_find(mp, 2);
  const kvxudfsr_cluster_entry* b = kvxudfsr_cluster_buffer_find(mp, 3);
  const kvxudfsr_cluster_entry* c = kvxudfsr_cluster_buffer_find(mp, 4);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->dirty_sector, 0xC0000000u);
  EXPECT_EQ(b->dirty_sector, 0xFFFFFFFFu);
  EXPECT_EQ(c->dirty_sector, 0x1u);
  const Bytes img = slot_image(a);
  EXPECT_TRUE(std::all_of(img.begin() + 31 * kSector, img.end(), [](uint8_t v) { return v == 0; }));
  EXPECT_NE(img[30 * kSector], 0);
}

TEST_F(WriteClusters, CountingPassStagesNothing) {
  mp->partition[KVXUDFSR_PART_PHYSICAL].length = uint64_t{0x10000} * kSector;
  mp->first_physical_lsn = 4096;
  mp->flush_sizing_pass = 1;
  const Bytes block = pattern(kSector, 5);
  EXPECT_EQ(kvxudfsr_write_logical_blocks(mp, KVXUDFSR_PART_PHYSICAL, 7, block.data(), kSector, nullptr), 0);
  EXPECT_EQ(mp->cluster_count, 0u);
  mp->flush_sizing_pass = 0;
  EXPECT_EQ(kvxudfsr_write_logical_blocks(mp, KVXUDFSR_PART_PHYSICAL, 7, block.data(), kSector, nullptr), 0);
  const kvxudfsr_cluster_entry* e = kvxudfsr_cluster_buffer_find(mp, (4096 + 7) / kSpc);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->dirty_sector, 1u << 7);
  // A partition that is not set up has no sector for the block.
  EXPECT_EQ(kvxudfsr_write_logical_blocks(mp, KVXUDFSR_PART_METADATA, 7, block.data(), kSector, nullptr), EINVAL);
}

// A failure in the middle of a range ends the staging there and is answered,
// so no caller takes a half-staged range for a staged one.
TEST_F(WriteClusters, FailureInTheMiddleOfARangeEndsTheStagingWithIt) {
  ASSERT_EQ(stage(20 * kSpc, pattern(kSector, 1)), 0);
  // The next slot lies where the cache agent cannot write.
  mp->cluster_cache_next = 0x7FFFFFFFFFF00000ull;
  const int err = stage(20 * kSpc + 31, pattern(kSector * 34, 2));
  EXPECT_NE(err, 0);
  EXPECT_EQ(kvxudfsr_cluster_buffer_find(mp, 22), nullptr);
  const kvxudfsr_cluster_entry* a = kvxudfsr_cluster_buffer_find(mp, 20);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->dirty_sector, 0x80000001u);
  const kvxudfsr_cluster_entry* b = kvxudfsr_cluster_buffer_find(mp, 21);
  if (b != nullptr) {
    EXPECT_EQ(b->dirty_sector, 0u);
  }
}

// A flush stages a cluster whole and then block after block into it. The
// blocks after the first reach the slot in one write, when another cluster
// is staged whole or the slot is read, and the flush takes the held image
// from memory: one agent request for them instead of one per block, and
// none to read the slot back. The slots and the disc hold what they held.
TEST_F(WriteClusters, BlocksStagedIntoTheHeldClusterReachItsSlotInOneWrite) {
  const uint32_t at = area_start();
  const uint32_t a = at / kSpc;
  const Bytes first = pattern(kSector, 1), s3 = pattern(kSector, 3), s1 = pattern(kSector, 5);
  const Bytes b0 = pattern(kSector, 9), b7 = pattern(kSector, 11);
  Bytes want_a(KVXUDFSR_CLUSTER_SIZE, 0), want_b(KVXUDFSR_CLUSTER_SIZE, 0);
  std::copy(first.begin(), first.end(), want_a.begin());
  std::copy(s3.begin(), s3.end(), want_a.begin() + 3 * kSector);
  std::copy(s1.begin(), s1.end(), want_a.begin() + kSector);
  std::copy(b0.begin(), b0.end(), want_b.begin());
  std::copy(b7.begin(), b7.end(), want_b.begin() + 7 * kSector);

  uint32_t seq = next_request();
  const auto requests_since = [&] {
    const uint32_t now = next_request();
    const uint32_t n = now - seq - 1;
    seq = now;
    return n;
  };
  ASSERT_EQ(stage(a * kSpc, first), 0);  // whole: the slot is written at once
  EXPECT_EQ(requests_since(), 1u);
  ASSERT_EQ(stage(a * kSpc + 3, s3), 0);
  ASSERT_EQ(stage(a * kSpc + 1, s1), 0);
  ASSERT_EQ(kvxudfsr_zero_write_cluster_buffer(mp, nullptr, 1, a * kSpc + 4, kSpc - 4), 0);
  EXPECT_EQ(requests_since(), 0u);
  EXPECT_EQ(kvxudfsr_cluster_buffer_find(mp, a)->dirty_sector, 0xFFFFFFFBu);

  // The next cluster staged whole brings the slot up to date first.
  ASSERT_EQ(stage((a + 1) * kSpc, b0), 0);
  EXPECT_EQ(requests_since(), 2u);
  ASSERT_EQ(stage((a + 1) * kSpc + 7, b7), 0);
  EXPECT_EQ(requests_since(), 0u);
  EXPECT_EQ(slot_image(kvxudfsr_cluster_buffer_find(mp, a), false), want_a);
  seq = next_request();

  // Flushed: the first slot is read back, the held one only written.
  const uint64_t slot_b = kvxudfsr_cluster_buffer_find(mp, a + 1)->cache_offset;
  ASSERT_EQ(flush_all(at), 0);
  EXPECT_EQ(requests_since(), 2u);
  EXPECT_EQ(read_disc(at, 2 * kSpc), [&] {
    Bytes both = want_a;
    both.insert(both.end(), want_b.begin(), want_b.end());
    return both;
  }());
  kvxudfsr_cluster_entry gone{};
  gone.cache_offset = slot_b;
  EXPECT_EQ(slot_image(&gone, false), want_b);
  EXPECT_EQ(mp->held_cluster, nullptr);
}

// When the held slot cannot be brought up to date, what needs it fails as a
// stage that could not write its block did: the next cluster staged whole,
// and the flush, which writes nothing to the disc.
TEST_F(WriteClusters, AHeldSlotThatCannotBeWrittenFailsTheNextWholeStageAndTheFlush) {
  const uint32_t at = area_start();
  const uint32_t a = at / kSpc;
  ASSERT_EQ(stage(a * kSpc, pattern(kSector, 1)), 0);
  ASSERT_EQ(stage(a * kSpc + 2, pattern(kSector, 2)), 0);
  ASSERT_NO_FATAL_FAILURE(lose_cache_file());
  EXPECT_NE(stage((a + 1) * kSpc, pattern(kSector, 3)), 0);
  const kvxudfsr_cluster_entry* b = kvxudfsr_cluster_buffer_find(mp, a + 1);
  if (b != nullptr) {
    EXPECT_EQ(b->dirty_sector, 0u);
  }
  EXPECT_EQ(kvxudfsr_cluster_buffer_find(mp, a)->dirty_sector, 0x5u);
  expect_failed_flush(at);
  EXPECT_TRUE(writes().empty());
}

// A slot already written out and no longer held is read back from the
// agent's file; when that read fails, its cluster is not written, and the
// flush fails. The batch goes on with the next cluster, which a write-once
// disc refuses, since it lies past the next writable address.
TEST_F(WriteClusters, ASlotThatCannotBeReadBackIsNotWrittenAndFailsTheFlush) {
  const uint32_t at = area_start();
  const uint32_t a = at / kSpc;
  ASSERT_EQ(stage(a * kSpc, pattern(kSector, 1)), 0);
  ASSERT_EQ(stage(a * kSpc + 2, pattern(kSector, 2)), 0);
  ASSERT_EQ(stage((a + 1) * kSpc, pattern(kSector, 3)), 0);  // the first slot is written and let go
  ASSERT_EQ(mp->held_cluster, kvxudfsr_cluster_buffer_find(mp, a + 1));
  ASSERT_NO_FATAL_FAILURE(lose_cache_file());
  const uint32_t nwa = track_nwa();
  expect_failed_flush(at);
  for (const auto& w : writes()) EXPECT_NE(w.first, at);
  EXPECT_EQ(track_nwa(), nwa);
}

TEST_F(WriteClusters, FullFlushWritesAscendingAtTheNwaThenSyncsAndVerifies) {
  const uint32_t at = area_start();
  ASSERT_EQ(at % kSpc, 0u);
  const uint32_t cl0 = at / kSpc;
  // Staged out of order; one cluster holds only sectors 0 and 5.
  const Bytes c2 = pattern(KVXUDFSR_CLUSTER_SIZE, 2), c0 = pattern(KVXUDFSR_CLUSTER_SIZE, 0);
  const Bytes s0 = pattern(kSector, 10), s5 = pattern(kSector, 15);
  ASSERT_EQ(stage((cl0 + 2) * kSpc, c2), 0);
  ASSERT_EQ(stage(cl0 * kSpc, c0), 0);
  ASSERT_EQ(stage((cl0 + 1) * kSpc + 5, s5), 0);
  ASSERT_EQ(stage((cl0 + 1) * kSpc, s0), 0);
  EXPECT_EQ(kvxudfsr_cluster_buffer_find(mp, cl0)->dirty_sector, 0xFFFFFFFFu);

  int failed = -1;
  uint32_t sectors = 0;
  ASSERT_EQ(flush_all(at, &failed, &sectors), 0);
  EXPECT_EQ(sectors, 3 * kSpc);
  EXPECT_EQ(mp->cluster_count, 0u);
  EXPECT_EQ(mp->cluster_head, nullptr);

  const auto w = writes();
  ASSERT_EQ(w.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(w[i], std::make_pair(at + i * kSpc, kSpc));
  EXPECT_TRUE(no_sector_twice(w));
  EXPECT_EQ(track_nwa(), at + 3 * kSpc);

  // Sync after the writes, verify of the whole run after the sync.
  const auto log = drive().command_log();
  size_t last_write = 0, sync = 0, verify = 0;
  for (size_t i = 0; i < log.size(); ++i) {
    if (log[i][0] == 0x2A) last_write = i;
    if (log[i][0] == 0x35) sync = i;
    if (log[i][0] == 0x2F) verify = i;
  }
  EXPECT_GT(sync, last_write);
  EXPECT_GT(verify, sync);
  const auto v = command_list(0x2F);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(be32(v[0], 2), at);
  EXPECT_EQ(uint32_t{v[0][7]} << 8 | v[0][8], 3 * kSpc);

  const Bytes disc = read_disc(at, 3 * kSpc);
  EXPECT_TRUE(std::equal(c0.begin(), c0.end(), disc.begin()));
  EXPECT_TRUE(std::equal(c2.begin(), c2.end(), disc.begin() + 2 * KVXUDFSR_CLUSTER_SIZE));
  const auto mid = disc.begin() + KVXUDFSR_CLUSTER_SIZE;
  EXPECT_TRUE(std::equal(s0.begin(), s0.end(), mid));
  EXPECT_TRUE(std::equal(s5.begin(), s5.end(), mid + 5 * kSector));
  EXPECT_TRUE(std::all_of(mid + kSector, mid + 5 * kSector, [](uint8_t b) { return b == 0; }));
  EXPECT_TRUE(std::all_of(mid + 6 * kSector, mid + 32 * kSector, [](uint8_t b) { return b == 0; }));
}

TEST_F(WriteClusters, FullFlushOfNothingIsRefused) {
  EXPECT_EQ(flush_all(0), EINVAL);
  EXPECT_TRUE(writes().empty());
}

TEST_F(WriteClusters, FullFlushWithoutRoomOnTheTrackWritesNothingAndDropsAll) {
  // Rewritable: the room is what the partition has beyond the NWA.
  begin(0xE2);
  mp->vds.pd.start_loc = 0;
  mp->vds.pd.part_len = drive_services_test::kCapacity;
  mp->re_nwa = drive_services_test::kCapacity - 16;
  ASSERT_EQ(stage(mp->re_nwa, pattern(kSector, 1)), 0);
  int failed = -1;
  uint32_t sectors = 99;
  EXPECT_EQ(flush_all(mp->re_nwa, &failed, &sectors), ENOSPC);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(sectors, 0u);
  EXPECT_EQ(mp->cluster_count, 0u);
  EXPECT_TRUE(writes().empty());
}

// A failed write syncs the drive cache and fails the flush with the entries
// dropped; the flush engine stages the metadata again and the next attempt
// writes it at the NWA. The disc takes no pseudo-overwrite, so a sector
// written twice would fail the flush.
TEST_F(WriteClusters, WriteErrorFailsTheFlushAndTheNextAttemptLandsAtTheNwa) {
  drive().set("pow-remaining", "0");
  const uint32_t at = area_start();
  for (uint32_t i = 0; i < 3; ++i) ASSERT_EQ(stage(at + i * kSpc, pattern(KVXUDFSR_CLUSTER_SIZE, 40 + i)), 0);
  drive().inject_write_error(at + kSpc + 4, 1, 1);
  int failed = 0;
  uint32_t sectors = 0;
  EXPECT_NE(flush_all(at, &failed, &sectors), 0);
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(sectors, 3 * kSpc);
  EXPECT_EQ(mp->cluster_count, 0u);
  EXPECT_GE(commands(0x35), 1u);
  EXPECT_EQ(commands(0x2F), 0u);
  // Only the cluster before the failed one was recorded.
  const uint32_t nwa = track_nwa();
  EXPECT_EQ(nwa, at + kSpc);

  drive().clear_command_log();
  for (uint32_t i = 1; i < 3; ++i) ASSERT_EQ(stage(nwa + (i - 1) * kSpc, pattern(KVXUDFSR_CLUSTER_SIZE, 40 + i)), 0);
  ASSERT_EQ(flush_all(nwa, &failed, &sectors), 0);
  const auto w = writes();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0], std::make_pair(nwa, kSpc));
  EXPECT_EQ(w[1], std::make_pair(nwa + kSpc, kSpc));
  EXPECT_EQ(track_nwa(), at + 3 * kSpc);
  for (uint32_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(read_disc(at + i * kSpc, kSpc), pattern(KVXUDFSR_CLUSTER_SIZE, 40 + i));
  }
}

TEST_F(WriteClusters, ReadBackOfAFlushedClusterHoldsTheBlock) {
  const uint32_t at = area_start();
  mp->first_physical_lsn = 0;
  mp->partition[KVXUDFSR_PART_PHYSICAL].length = uint64_t{drive_services_test::kCapacity} * kSector;
  const Bytes c = pattern(KVXUDFSR_CLUSTER_SIZE, 77);
  ASSERT_EQ(stage(at, c), 0);
  ASSERT_EQ(flush_all(at), 0);
  for (int direct : {0, 1}) {
    SCOPED_TRACE(direct);
    uint8_t* buf = nullptr;
    uint32_t off = 0;
    ASSERT_EQ(kvxudfsr_read_cluster_with_lbn(mp, nullptr, &buf, at + 9, KVXUDFSR_PART_PHYSICAL, direct, nullptr, 0,
                                             &off),
              0);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(off, 9 * kSector);
    EXPECT_TRUE(std::equal(c.begin(), c.end(), buf));
    free(buf);
  }
  uint8_t* buf = reinterpret_cast<uint8_t*>(1);
  uint8_t extra[kSector] = {};
  EXPECT_EQ(kvxudfsr_read_cluster_with_lbn(mp, nullptr, &buf, at + 31, KVXUDFSR_PART_PHYSICAL, 0, extra, kSector + 1,
                                           nullptr),
            EINVAL);
  EXPECT_EQ(buf, nullptr);
}

class WriteClustersLongTrack : public WriteClusters {
 protected:
  void SetUp() override { begin(0xF1); }
};

TEST_F(WriteClustersLongTrack, SingleClusterFlushChecksTheNwaAndReservesThirtyTwo) {
  const uint32_t at = area_start();
  ASSERT_EQ(stage(at + kSpc, pattern(kSector, 1)), 0);
  ASSERT_EQ(stage(at + 3, pattern(kSector, 2)), 0);
  pthread_mutex_lock(&mp->disc_mutex);
  // Not at the NWA: nothing is written and the entry stays.
  EXPECT_EQ(kvxudfsr_flush_cluster_buffer(mp, at + kSpc + 3, 1, nullptr), EFAULT);
  EXPECT_EQ(mp->cluster_count, 2u);
  EXPECT_TRUE(writes().empty());
  EXPECT_EQ(kvxudfsr_flush_cluster_buffer(mp, at + 7, 1, nullptr), 0);
  EXPECT_EQ(kvxudfsr_flush_cluster_buffer(mp, at + 7 + 2 * kSpc, 1, nullptr), EINVAL);
  pthread_mutex_unlock(&mp->disc_mutex);
  EXPECT_EQ(mp->cluster_count, 1u);
  const auto r = command_list(0xD2);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(be32(r[0], 4), at);
  EXPECT_EQ(be32(r[0], 8), kSpc);
  ASSERT_EQ(writes().size(), 1u);
  EXPECT_EQ(writes()[0], std::make_pair(at, kSpc));
}

TEST_F(WriteClustersLongTrack, FullFlushOfFiveHundredThirteenClustersRunsTwoBatches) {
  const uint32_t at = area_start();
  const Bytes c = pattern(KVXUDFSR_CLUSTER_SIZE, 9);
  for (uint32_t i = 0; i < 513; ++i) ASSERT_EQ(stage(at + i * kSpc, c), 0);
  int failed = 0;
  uint32_t sectors = 0;
  ASSERT_EQ(flush_all(at, &failed, &sectors), 0);
  EXPECT_EQ(sectors, 513 * kSpc);
  const auto r = command_list(0xD2);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(be32(r[0], 4), at);
  EXPECT_EQ(be32(r[0], 8), 16384u);
  EXPECT_EQ(be32(r[1], 4), at + 16384);
  EXPECT_EQ(be32(r[1], 8), kSpc);
  const auto v = command_list(0x2F);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(uint32_t{v[0][7]} << 8 | v[0][8], 16384u);
  EXPECT_EQ(be32(v[1], 2), at + 16384);
  EXPECT_EQ(commands(0x35), 2u);
  EXPECT_EQ(writes().size(), 513u);
  EXPECT_TRUE(no_sector_twice(writes()));
  EXPECT_EQ(track_nwa(), at + 513 * kSpc);
}

TEST_F(WriteClustersLongTrack, FullFlushAwayFromTheNwaWritesNothing) {
  const uint32_t at = area_start();
  ASSERT_EQ(stage(at + kSpc, pattern(kSector, 1)), 0);
  int failed = 0;
  uint32_t sectors = 0;
  EXPECT_EQ(flush_all(at + kSpc, &failed, &sectors), EFAULT);
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(mp->cluster_count, 0u);
  EXPECT_TRUE(writes().empty());
}

}  // namespace
}  // namespace datapath_test

namespace datapath_test {
namespace {

class ClusterHelpers : public DatapathTest {};

TEST_F(ClusterHelpers, BlocksArePlacedOnlyInTheirOwnClusterBuffer) {
  mp->first_physical_lsn = 0;
  mp->partition[KVXUDFSR_PART_PHYSICAL].length = uint64_t{drive_services_test::kCapacity} * kSector;
  buf_t bp = buf_getblk(device_vnode(), 64, KVXUDFSR_CLUSTER_SIZE, 0, 0, 2);
  ASSERT_NE(bp, nullptr);
  uint32_t off = 0;
  EXPECT_EQ(kvxudfsr_get_offset_for_lbn(mp, bp, 64 + 5, KVXUDFSR_PART_PHYSICAL, &off), 0);
  EXPECT_EQ(off, 5 * kSector);
  EXPECT_EQ(kvxudfsr_get_offset_for_lbn(mp, bp, 96, KVXUDFSR_PART_PHYSICAL, &off), EINVAL);
  EXPECT_EQ(kvxudfsr_get_offset_for_lbn(mp, nullptr, 64, KVXUDFSR_PART_PHYSICAL, &off), EINVAL);

  const Bytes data = pattern(3000, 8);
  std::memset(bp->data, 0xAB, KVXUDFSR_CLUSTER_SIZE);
  ASSERT_EQ(kvxudfsr_overwrite_blocks_in_cluster(mp, bp, 64 + 30, KVXUDFSR_PART_PHYSICAL, data.data(), 3000, 1), 0);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), bp->data + 30 * kSector));
  EXPECT_TRUE(std::all_of(bp->data + 30 * kSector + 3000, bp->data + 32 * kSector, [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(bp->data[30 * kSector - 1], 0xAB);
  EXPECT_EQ(kvxudfsr_overwrite_blocks_in_cluster(mp, bp, 64 + 31, KVXUDFSR_PART_PHYSICAL, data.data(), 3000, 0),
            EINVAL);
  EXPECT_EQ(kvxudfsr_overwrite_blocks_in_cluster(mp, bp, 64, KVXUDFSR_PART_PHYSICAL, data.data(), 0, 0), EINVAL);
  EXPECT_EQ(kvxudfsr_overwrite_blocks_in_cluster(mp, bp, 128, KVXUDFSR_PART_PHYSICAL, data.data(), 10, 0), EINVAL);
  buf_brelse(bp);
}

// The driver keeps no delayed-write buffers, so there is nothing to write.
TEST_F(ClusterHelpers, DelayedWriteFlushWritesNothing) {
  EXPECT_EQ(kvxudfsr_flush_delayed_write_buf(mp, nullptr, device_vnode()), 0);
  EXPECT_TRUE(writes().empty());
}

TEST_F(ClusterHelpers, PreparedClusterOfAPartitionStart) {
  mp->first_physical_lsn = 0;
  mp->partition[KVXUDFSR_PART_PHYSICAL].length = uint64_t{drive_services_test::kCapacity} * kSector;
  kvxudfsr_cluster_entry* e = nullptr;
  EXPECT_EQ(kvxudfsr_prepare_cluster(mp, nullptr, KVXUDFSR_PART_PHYSICAL, &e), EINVAL);
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(mp->cluster_count, 0u);
}

}  // namespace
}  // namespace datapath_test
