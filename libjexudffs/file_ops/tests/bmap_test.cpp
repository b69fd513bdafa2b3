// Block mapping: file offsets to device sectors on the right disc, as the
// driver's cluster calls ask for them; and the offset and block conversions.
#include <cerrno>

#include "kvxudfsr/vnop_io.h"
#include "vnops_fixture.h"

namespace vnops_test {
namespace {

constexpr int kForWrite = static_cast<int>(KVXUDFSR_BLOCKMAP_FOR_WRITE);

class BlockMap : public VnopsTest {
 protected:
  int map(vnode_t vp, int64_t offset, size_t size, int flags, int64_t* bpn, int64_t* run) {
    vnop_blockmap_args a{};
    a.a_vp = vp;
    a.a_foffset = offset;
    a.a_size = size;
    a.a_bpn = bpn;
    a.a_run = run;
    a.a_flags = flags;
    a.a_context = ctx();
    return kvxudfsr_vnop_blockmap(&a);
  }
  // A file of three extents: recorded at block 10, allocated at block 100,
  // a hole; 8 KiB each.
  kvxudfsr_cache_node* three_extents(uint16_t first_part = 0) {
    kvxudfsr_cache_node* f = file(root(), "x", 24576);
    const struct {
      uint32_t lbn, type;
      uint16_t part;
    } ext[] = {{10, 0, first_part}, {100, 1, 0}, {0, 2, 0}};
    for (auto& e : ext) {
      long_ad ad{};
      ad.len = 8192u | (e.type << 30);
      ad.loc.lb_num = e.lbn;
      ad.loc.part_num = e.part;
      kvxudfsr_extent_list_add(&f->udf_data->extent_list, &ad, 0);
    }
    return f;
  }
};

TEST_F(BlockMap, RunsEndWithTheirExtentAndTheRequest) {
  vnode_t vp = vnode_of(three_extents());
  struct Case {
    int64_t offset;
    size_t size;
    int flags;
    int64_t bpn, run;
  } cases[] = {
      {0, 1 << 20, 0, kFirstLsn + 10, 8192},
      {4096, 1 << 20, 0, kFirstLsn + 12, 4096},
      {4096, 1000, 0, kFirstLsn + 12, 1000},
      // Allocated, not recorded: a sector only for a write.
      {8192, 1 << 20, KVXUDFSR_BLOCKMAP_UNRECORDED_OK, -1, 8192},
      {8192, 1 << 20, kForWrite, kFirstLsn + 100, 8192},
      // A hole never has one.
      {16384, 1 << 20, kForWrite, -1, 8192},
  };
  for (const Case& c : cases) {
    int64_t bpn = 0, run = 0;
    ASSERT_EQ(map(vp, c.offset, c.size, c.flags, &bpn, &run), 0) << c.offset;
    EXPECT_EQ(bpn, c.bpn) << c.offset << " flags " << c.flags;
    EXPECT_EQ(run, c.run) << c.offset << " flags " << c.flags;
  }
}

TEST_F(BlockMap, TheDriversClusterWriteIsAWrite) {
  // The driver's cluster write passes its own flag only; it is read as a
  // write, so an allocated extent can be filled.
  vnode_t vp = vnode_of(three_extents());
  int64_t bpn = 0, run = 0;
  ASSERT_EQ(map(vp, 8192, 8192, static_cast<int>(JEXKERN_BLOCKMAP_CLUSTER_WRITE), &bpn, &run), 0);
  EXPECT_EQ(bpn, kFirstLsn + 100);
  // And through the kernel interface's entry, as the driver calls it.
  blockmap_result r{};
  ASSERT_EQ(vnode_blockmap(vp, 8192, 8192, static_cast<int>(JEXKERN_BLOCKMAP_CLUSTER_WRITE), &r, ctx()), 0);
  EXPECT_EQ(r.bpn, kFirstLsn + 100);
}

TEST_F(BlockMap, AWriteRunStaysInOne64KiBUnit) {
  kvxudfsr_cache_node* f = file(root(), "w", 1 << 20);
  long_ad ad{};
  ad.len = (1u << 20) | (1u << 30);
  ad.loc.lb_num = 20;  // starts 40 KiB into a unit (4096 + 20 sectors)
  kvxudfsr_extent_list_add(&f->udf_data->extent_list, &ad, 0);
  vnode_t vp = vnode_of(f);
  const int64_t start_in_unit = ((kFirstLsn + 20) * 2048) & 0xFFFF;
  for (auto [optimal, want] : {std::pair<uint32_t, int64_t>{65536, 65536 - start_in_unit},
                               std::pair<uint32_t, int64_t>{262144, 262144 - start_in_unit}}) {
    mp()->optimal_transfer_size = optimal;
    int64_t bpn = 0, run = 0;
    ASSERT_EQ(map(vp, 0, 1 << 20, kForWrite, &bpn, &run), 0);
    EXPECT_EQ(run, want) << optimal;
    ASSERT_EQ(map(vp, 0, 4096, kForWrite, &bpn, &run), 0);
    EXPECT_EQ(run, 4096);
  }
}

class BlockMapWriteOnce : public BlockMap {
 protected:
  uint8_t medium() const override { return 0xE1; }
};

TEST_F(BlockMapWriteOnce, AnotherDiscIsLoadedOnlyByTheDiscLockHolder) {
  vnode_t vp = vnode_of(three_extents(/*slot 2 + 1*/ 3));
  int64_t bpn = 7, run = 7;
  EXPECT_EQ(map(vp, 0, 8192, 0, &bpn, &run), EINVAL);
  EXPECT_EQ(bpn, 0);
  EXPECT_EQ(run, 0);
  EXPECT_EQ(mp()->current_slot, 0u);
  // The holder of the disc lock has the disc changed (here the change
  // itself may fail on this in-memory volume: then 5, never 22).
  ASSERT_EQ(kvxudfsr_vnop_disc_lock(mp(), ctx()), 0);
  const int err = map(vp, 0, 8192, 0, &bpn, &run);
  EXPECT_TRUE(err == 0 || err == EIO) << err;
  if (err == 0) {
    EXPECT_EQ(mp()->current_slot, 2u);
    EXPECT_EQ(bpn, kFirstLsn + 10);
  }
  kvxudfsr_vnop_disc_unlock(mp(), ctx());
}

TEST_F(BlockMap, OffsetsAndBlocks) {
  vnode_t vp = vnode_of(file(root(), "c", 0));
  vnop_offtoblk_args o{};
  int64_t blk = 0;
  o.a_vp = vp;
  o.a_offset = 4096;
  o.a_lblkno = &blk;
  ASSERT_EQ(kvxudfsr_vnop_offtoblk(&o), 0);
  EXPECT_EQ(blk, 2);
  vnop_blktooff_args b{};
  int64_t off = 0;
  b.a_vp = vp;
  b.a_lblkno = 2;
  b.a_offset = &off;
  ASSERT_EQ(kvxudfsr_vnop_blktooff(&b), 0);
  EXPECT_EQ(off, 4096);
  o.a_vp = nullptr;
  EXPECT_EQ(kvxudfsr_vnop_offtoblk(&o), EINVAL);
}

}  // namespace
}  // namespace vnops_test
