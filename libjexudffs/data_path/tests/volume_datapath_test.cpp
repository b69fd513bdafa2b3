// The data path on a cartridge volume the system wrote (the shared volume
// fixture): files of the built tree read through the cluster read, directly
// and through the read-ahead thread, and metadata clusters staged and
// flushed at the disc's NWA beside the volume's own data.
#include <gtest/gtest.h>
#include <jexkern/kern_uio.h>
#include <jexkern/kern_vfs.h>
#include <jexkern/kern_vnops.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "kvxudfsr/datapath.h"
#include "kvxudfsr/lists.h"
#include "kvxudfsr/metacache.h"
#include "kvxudfsr/cachefile.h"
#include "kvxudfsr/node.h"
#include "kvxudfsr/node_cache.h"
#include "kvxudfsr/tree.h"
#include "volume_fixture.h"
#include "jex/sim/virtual_drive.h"

namespace datapath_volume_test {
namespace {

using jexudffs_fixtures::FixtureEntry;
using jexudffs_fixtures::VolumeFixture;
using Bytes = std::vector<uint8_t>;
constexpr uint32_t kSector = 2048;

kvxudfsr_mount* g_mp = nullptr;
const FixtureEntry* g_file = nullptr;

// The file's extents as recorded, in the physical partition of slot 0.
int blockmap(void* args) {
  auto* a = static_cast<vnop_blockmap_args*>(args);
  int64_t at = 0;
  for (const auto& e : g_file->extents) {
    if (a->a_foffset < at + e.length) {
      const int64_t into = a->a_foffset - at;
      *a->a_bpn = g_mp->first_physical_lsn + e.lbn + into / kSector;
      *a->a_run = e.length - into;
      return 0;
    }
    at += e.length;
  }
  *a->a_bpn = -1;
  *a->a_run = 0;
  return 0;
}

vnode* file_vnode() { return reinterpret_cast<vnode*>(0x9000); }

class VolumeDatapath : public ::testing::Test {
 protected:
  VolumeDatapath() : fx(0xF1) {}
  void SetUp() override {
    ASSERT_TRUE(fx.ok());
    mp = g_mp = fx.mount();
    ASSERT_NE(mp, nullptr);
    ASSERT_EQ(kvxudfsr_cache_init(mp, nullptr, 0, 0), 0);
    vnop_blockmap_slot = blockmap;
  }
  void TearDown() override {
    kvxudfsr_cluster_read_buff_node_set(nullptr);
    EXPECT_EQ(kvxudfsr_cluster_read_buff_umount(mp), 0);
    vnop_blockmap_slot = nullptr;
    if (mp) kvxudfsr_clear_all_clusters(mp);
  }

  // The file with the most extents.
  const FixtureEntry& many_extents() {
    const FixtureEntry* best = nullptr;
    for (const auto& e : fx.entries())
      if (!e.dir && (best == nullptr || e.extents.size() > best->extents.size())) best = &e;
    return *best;
  }
  Bytes expected(const FixtureEntry& e, uint64_t offset, uint64_t length) {
    Bytes out;
    for (uint64_t i = offset; i < std::min<uint64_t>(offset + length, e.size); ++i)
      out.push_back(jexudffs_fixtures::fixture_byte(e.unique_id, i));
    return out;
  }
  // The whole file read in `piece`-byte reads through the cluster read.
  Bytes read_all(const FixtureEntry& e, kvxudfsr_cache_node* node, int64_t piece) {
    Bytes all;
    vfs_context ctx{getpid()};
    for (int64_t at = 0; at < static_cast<int64_t>(e.size); at += piece) {
      Bytes out(static_cast<size_t>(piece));
      uio_t u = uio_create(1, at, UIO_SYSSPACE, UIO_READ);
      uio_addiov(u, out.data(), out.size());
      EXPECT_EQ(kvxudfsr_cache_lock_node(node, -1), 0);
      EXPECT_EQ(kvxudfsr_cluster_read(file_vnode(), u, node, static_cast<off_t>(e.size), at, piece, 0, &ctx, 0), 0);
      kvxudfsr_cache_unlock_node(node);
      out.resize(static_cast<size_t>(piece - uio_resid(u)));
      uio_free(u);
      all.insert(all.end(), out.begin(), out.end());
    }
    return all;
  }

  VolumeFixture fx;
  kvxudfsr_mount* mp = nullptr;
};

TEST_F(VolumeDatapath, AFileOfManyExtentsReadsTheSameDirectlyAndAhead) {
  const FixtureEntry& e = many_extents();
  g_file = &e;
  ASSERT_GT(e.extents.size(), 10u);
  kvxudfsr_cache_node* node = jexudffs_fixtures::find_node(mp, e.path);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(kvxudfsr_cache_get_file_size(node), e.size);
  const Bytes want = expected(e, 0, e.size);
  EXPECT_EQ(read_all(e, node, 100000), want);
  EXPECT_EQ(node->read_error, 0u);

  ASSERT_EQ(kvxudfsr_cluster_read_buff_mount(mp, mp->product_id), 0);
  ASSERT_EQ(kvxudfsr_read_buff_flag, 1u);
  kvxudfsr_cluster_read_buff_node_set(file_vnode());
  EXPECT_EQ(read_all(e, node, 128 * 1024), want);
  EXPECT_EQ(node->read_error, 0u);
}

// Metadata staged in the FS local cache file reaches the disc at its NWA in
// ascending clusters; the volume's recorded data stays as it was.
TEST_F(VolumeDatapath, StagedClustersLandAtTheNwaBesideTheVolume) {
  int32_t handle = -1;
  int cache_err = 0;
  ASSERT_EQ(kvxudfsr_metacache_localfile_open(mp, "FIXTURE_local", 3, &handle, &cache_err), 0);
  mp->local_fscache_handle = handle;
  ASSERT_EQ(kvxudfsr_init_clusters(mp), 0);
  const uint32_t nwa = fx.drive().nwa(0);
  ASSERT_EQ(nwa % 32, 0u);
  Bytes meta(5 * kSector);
  for (size_t i = 0; i < meta.size(); ++i) meta[i] = static_cast<uint8_t>(i * 3 + 1);
  // The second cluster first, then a range across the clusters' edge.
  ASSERT_EQ(kvxudfsr_write_cluster_buffer(mp, nullptr, 1, nwa + 40, meta.data(), kSector), 0);
  ASSERT_EQ(kvxudfsr_write_cluster_buffer(mp, nullptr, 1, nwa + 30, meta.data(), 4 * kSector), 0);
  ASSERT_EQ(kvxudfsr_zero_write_cluster_buffer(mp, nullptr, 1, nwa, 30), 0);
  fx.drive().clear_command_log();
  const uint32_t area[3] = {0, nwa, 0};
  int failed = 0;
  uint32_t sectors = 0;
  ASSERT_EQ(kvxudfsr_flush_all_clusters(mp, 0, nullptr, area, &failed, &sectors), 0);
  EXPECT_EQ(sectors, 64u);
  std::vector<uint32_t> lbas;
  for (const auto& c : fx.drive().command_log())
    if (c[0] == 0x2A) lbas.push_back(uint32_t{c[2]} << 24 | uint32_t{c[3]} << 16 | uint32_t{c[4]} << 8 | c[5]);
  EXPECT_EQ(lbas, (std::vector<uint32_t>{nwa, nwa + 32}));
  EXPECT_EQ(fx.drive().nwa(0), nwa + 64);
  const Bytes disc = fx.drive().read_image(0, nwa + 30, 4);
  EXPECT_TRUE(std::equal(disc.begin(), disc.end(), meta.begin()));

  // The tree's files read as before.
  const FixtureEntry& e = fx.entry("/dir_2/dir_2_1/file_3.dat");
  g_file = &e;
  kvxudfsr_cache_node* node = jexudffs_fixtures::find_node(mp, e.path);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(read_all(e, node, 65536), expected(e, 0, e.size));
  kvxudfsr_metacache_file_close(mp, handle);
  mp->local_fscache_handle = -1;
}

}  // namespace
}  // namespace datapath_volume_test
