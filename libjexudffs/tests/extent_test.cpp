// Extent lists: append and merge, the offset index, lookups and type changes.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "kvxudfsr/extent.h"
#include "kvxudfsr/mount.h"

namespace {

constexpr uint32_t kBlock = 2048;
// The length shares its 32-bit word with two type bits, which leaves 30. The largest whole-block
// value is 1073739776 bytes, or 524287 blocks.
constexpr uint32_t kMaxLen = (1u << 30) - kBlock;  // largest entry length for 2048-byte blocks

// The first argument counts blocks unless bytes is true; only that form can build an extent that
// ends inside a block.
struct long_ad ad(uint32_t blocks_or_bytes, uint32_t lbn, uint32_t type = 0, uint16_t part = 2, bool bytes = false) {
  struct long_ad a;
  std::memset(&a, 0, sizeof(a));
  a.len = EXTENT_MAKE_LEN(bytes ? blocks_or_bytes : blocks_or_bytes * kBlock, type);
  a.loc.lb_num = lbn;
  a.loc.part_num = part;
  return a;
}

// {length in blocks, first block, type} of every entry.
struct Ext {
  uint32_t blocks, lbn, type;
  bool operator==(const Ext&) const = default;
};
// Lets GoogleTest print the entries readably when a comparison of two lists fails.
std::ostream& operator<<(std::ostream& os, const Ext& e) {
  return os << "{" << e.blocks << ", " << e.lbn << ", " << e.type << "}";
}

class ExtentListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kvxudfsr_extent_list_init(&list_);
    std::memset(&mount_, 0, sizeof(mount_));
    mount_.logical_block_size = kBlock;
    mount_.logical_sector_size = kBlock;
  }
  void TearDown() override { kvxudfsr_extent_list_destory(&list_); }

  std::vector<Ext> entries() const {
    std::vector<Ext> out;
    struct kvxudfsr_extent_entry* e;
    // The division drops a partial last block, so an entry of 5000 bytes shows as 2 blocks; tests
    // on such lengths must check bytes elsewhere.
    TAILQ_FOREACH(e, &list_.entries, link)
    out.push_back({EXTENT_LENGTH(e->extent.len) / kBlock, e->extent.loc.lb_num, EXTENT_FLAGS(e->extent.len)});
    return out;
  }

  // Every offset maps, through the index, to what a walk from the start finds.
  void expect_lookups_match_walk() {
    uint64_t start = 0;
    uint32_t n = 0;
    struct kvxudfsr_extent_entry* e;
    TAILQ_FOREACH(e, &list_.entries, link) {
      const uint64_t len = EXTENT_LENGTH(e->extent.len);
      // The first, middle and last byte of each entry are tried, because an off-by-one in a
      // boundary comparison would pick the neighbouring entry at the first or last one.
      for (uint64_t probe : {start, start + len / 2, start + len - 1}) {
        uint64_t within = ~0ull;
        ASSERT_EQ(kvxudfsr_offset2extent(&list_, probe, &within), e) << "entry " << n << " offset " << probe;
        ASSERT_EQ(within, probe - start);
      }
      start += len;
      ++n;
    }
    // The end is exclusive: an offset equal to the total length belongs to no entry. The output
    // pointer may be null.
    EXPECT_EQ(kvxudfsr_offset2extent(&list_, start, nullptr), nullptr);
    // Index nodes sit on entries 20, 40, ... with the offsets they begin at.
    uint64_t offset = 0;
    uint32_t i = 0;
    std::vector<std::pair<uint64_t, struct kvxudfsr_extent_entry*>> expect;
    TAILQ_FOREACH(e, &list_.entries, link) {
      // Entry 0 gets no node, as the head of the list already marks offset 0. With 65 entries the
      // nodes sit on entries 20, 40 and 60.
      if (i && i % 20 == 0) expect.push_back({offset, e});
      offset += EXTENT_LENGTH(e->extent.len);
      ++i;
    }
    std::vector<std::pair<uint64_t, struct kvxudfsr_extent_entry*>> got;
    struct kvxudfsr_extent_index* idx;
    TAILQ_FOREACH(idx, &list_.index, link) got.push_back({idx->offset, idx->entry});
    // Comparing the nodes themselves catches a stale or missing one even where the lookups above
    // still happen to find the right entry.
    EXPECT_EQ(got, expect);
  }

  struct kvxudfsr_extent_list list_;
  struct kvxudfsr_mount mount_;
};

TEST_F(ExtentListTest, AppendMergesContiguousExtentsOnlyWithABlockSize) {
  struct Case {
    const char* what;
    struct long_ad second;
    uint32_t block_size;
    std::vector<Ext> expect;
  } cases[] = {
      {"contiguous", ad(4, 104), kBlock, {{8, 100, 0}}},
      {"read from disc (no block size)", ad(4, 104), 0, {{4, 100, 0}, {4, 104, 0}}},
      {"gap", ad(4, 105), kBlock, {{4, 100, 0}, {4, 105, 0}}},
      {"other partition", ad(4, 104, 0, 1), kBlock, {{4, 100, 0}, {4, 104, 0}}},
      {"other type", ad(4, 104, 1), kBlock, {{4, 100, 0}, {4, 104, 1}}},
      {"zero length", ad(0, 104), kBlock, {{4, 100, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kvxudfsr_extent_list_remove_all(&list_);
    auto first = ad(4, 100);
    ASSERT_EQ(kvxudfsr_extent_list_add(&list_, &first, c.block_size), 0);
    // A zero-length extent also returns 0, although it adds no entry. For the contiguous case 100
    // + 4 = 104 meets the second start, and one entry of 8 blocks remains.
    ASSERT_EQ(kvxudfsr_extent_list_add(&list_, &c.second, c.block_size), 0);
    EXPECT_EQ(entries(), c.expect);
    EXPECT_EQ(kvxudfsr_extent_list_get_count(&list_), c.expect.size());
  }
}

TEST_F(ExtentListTest, PartialLastBlockIsNeverJoinedToTheNextExtent) {
  // An extent that ends inside a block is followed by the next extent's data
  // in the next block it names, not in the rest of its own last block, even
  // where the block arithmetic makes the two look contiguous.
  struct Case {
    const char* what;
    // Whole-block division is what makes these look contiguous: 1000 / 2048 = 0 gives 100 + 0 =
    // 100, and 3000 / 2048 = 1 gives 100 + 1 = 101.
    uint32_t first_bytes, second_lbn;
  } cases[] = {
      {"1000 bytes in block 100, next in block 100", 1000, 100},
      {"3000 bytes from block 100, next in block 101", 3000, 101},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kvxudfsr_extent_list_remove_all(&list_);
    auto first = ad(c.first_bytes, 100, 0, 2, true);
    auto second = ad(1, c.second_lbn);
    ASSERT_EQ(kvxudfsr_extent_list_add(&list_, &first, kBlock), 0);
    ASSERT_EQ(kvxudfsr_extent_list_add(&list_, &second, kBlock), 0);
    EXPECT_EQ(kvxudfsr_extent_list_get_count(&list_), 2u);
    uint64_t within = 1;
    // The first byte after the first extent must be byte 0 of the second. Had the two been joined,
    // the lookup would return an entry that starts at block 100 with a nonzero distance.
    auto* e = kvxudfsr_offset2extent(&list_, c.first_bytes, &within);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->extent.loc.lb_num, c.second_lbn);
    EXPECT_EQ(within, 0u);
  }
}

// Blocks map to sectors only inside the physical partition, whichever
// partition names them; the invalid block number never maps.
TEST_F(ExtentListTest, BlockToSectorOnlyInsideThePhysicalPartition) {
  mount_.first_physical_lsn = 4096;
  mount_.partition[KVXUDFSR_PART_PHYSICAL].length = 100ull * kBlock;
  struct kvxudfsr_partition& meta = mount_.partition[KVXUDFSR_PART_METADATA];
  kvxudfsr_extent_list_init(&meta.extent_list);
  kvxudfsr_extent_list_init(&mount_.partition[KVXUDFSR_PART_METADATA_MIRROR].extent_list);
  // Metadata blocks 0 to 9 map to 20 to 29 and 10 to 14 to 98 to 102. Block 11 is therefore
  // physical block 99, sector 4096 + 99 = 4195, and block 12 would be 100, one past the end.
  auto low = ad(10, 20), high = ad(5, 98);  // the second runs past the partition end
  kvxudfsr_extent_list_add(&meta.extent_list, &low, 0);
  kvxudfsr_extent_list_add(&meta.extent_list, &high, 0);
  meta.length = 15ull * kBlock;
  struct Case {
    const char* what;
    uint16_t part;
    uint32_t lbn, lsn;
    uint64_t avail;
  } cases[] = {
      {"first block", KVXUDFSR_PART_PHYSICAL, 0, 4096, 100ull * kBlock},
      {"last block", KVXUDFSR_PART_PHYSICAL, 99, 4195, kBlock},
      {"past the end", KVXUDFSR_PART_PHYSICAL, 100, INVALID_LSN, 0},
      {"invalid block", KVXUDFSR_PART_PHYSICAL, INVALID_LBN, INVALID_LSN, 0},
      {"metadata block", KVXUDFSR_PART_METADATA, 0, 4096 + 20, 10ull * kBlock},
      {"metadata block at the partition end", KVXUDFSR_PART_METADATA, 11, 4195, kBlock},
      {"metadata block past the partition end", KVXUDFSR_PART_METADATA, 12, INVALID_LSN, 0},
      {"metadata block past its extents", KVXUDFSR_PART_METADATA, 15, INVALID_LSN, 0},
      {"invalid metadata block", KVXUDFSR_PART_METADATA, INVALID_LBN, INVALID_LSN, 0},
      {"partition not set up", KVXUDFSR_PART_METADATA_MIRROR, 0, INVALID_LSN, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts nonzero so that a failed lookup has to write 0. For metadata block 11 the extent has
    // four blocks left, but the available length is cut to the one still inside the partition.
    uint64_t avail = 7;
    EXPECT_EQ(kvxudfsr_lbn2lsn(&mount_, c.part, c.lbn, &avail), c.lsn);
    EXPECT_EQ(avail, c.avail);
  }
  // Without the physical partition nothing maps, metadata blocks included.
  mount_.partition[KVXUDFSR_PART_PHYSICAL].length = 0;
  EXPECT_EQ(kvxudfsr_lbn2lsn(&mount_, KVXUDFSR_PART_METADATA, 0, nullptr), INVALID_LSN);
  // This list belongs to the mount, not to list_, so TearDown does not release its entries.
  kvxudfsr_extent_list_destory(&meta.extent_list);
}

TEST_F(ExtentListTest, MergeAtTheLengthLimitMovesOnlyWhole32BlockUnits) {
  struct Case {
    const char* what;
    // A latter extent that fits goes over whole, even 40 blocks. One that does not fit is split
    // only in some cases: with room for 64 blocks, 64 of 100 move and 36 stay, while with room for
    // 40 nothing moves and the result is -2.
    uint32_t former_blocks, latter_blocks;
    int result;
    uint32_t former_after, latter_after;
  } cases[] = {
      {"fits whole", 100, 50, 0, 150, 0},
      {"room of 64 blocks", kMaxLen / kBlock - 64, 100, 0, kMaxLen / kBlock, 36},
      {"room of 40 blocks", kMaxLen / kBlock - 40, 100, -2, kMaxLen / kBlock - 40, 100},
      {"room of 40 blocks, latter fits", kMaxLen / kBlock - 40, 40, 0, kMaxLen / kBlock, 0},
      {"full", kMaxLen / kBlock, 32, -2, kMaxLen / kBlock, 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = ad(c.former_blocks, 1000);
    auto b = ad(c.latter_blocks, 1000 + c.former_blocks);
    EXPECT_EQ(kvxudfsr_extent_list_merge_entries_if_possible(&a, &b, kBlock, 1), c.result);
    EXPECT_EQ(EXTENT_LENGTH(a.len) / kBlock, c.former_after);
    EXPECT_EQ(EXTENT_LENGTH(b.len) / kBlock, c.latter_after);
    // The latter start advances by the blocks moved, so the pair still covers the same blocks:
    // with room for 64 it goes from 1000 + 524223 to 1000 + 524287.
    EXPECT_EQ(b.loc.lb_num, 1000 + c.former_blocks + (c.former_after - c.former_blocks));
  }
}

TEST_F(ExtentListTest, AppendBeyondTheLimitSplitsIntoTwoEntries) {
  // 64 blocks short of the limit, so the append fills this entry up to 524287 blocks and the
  // remaining 100 - 64 = 36 start at block 524287.
  auto a = ad(kMaxLen / kBlock - 64, 0);
  auto b = ad(100, kMaxLen / kBlock - 64);
  kvxudfsr_extent_list_add(&list_, &a, kBlock);
  kvxudfsr_extent_list_add(&list_, &b, kBlock);
  EXPECT_EQ(entries(), (std::vector<Ext>{{kMaxLen / kBlock, 0, 0}, {36, kMaxLen / kBlock, 0}}));
}

TEST_F(ExtentListTest, IndexStaysRightThroughAppendsAndRemovals) {
  for (uint32_t i = 0; i < 65; ++i) {
    // The lengths cycle through 1, 2 and 3 blocks. With equal lengths, removing an entry would
    // leave the node offsets unchanged and a missed offset update would not show.
    auto a = ad(1 + i % 3, 10 * i);  // never contiguous
    ASSERT_EQ(kvxudfsr_extent_list_add(&list_, &a, kBlock), 0);
  }
  expect_lookups_match_walk();
  // Removing the last entry, also when an index node points to it.
  for (int k = 0; k < 5; ++k) {
    SCOPED_TRACE(k);
    // The first four rounds remove entries 64 to 61; the fifth removes entry 60, so its index node
    // must go with it.
    kvxudfsr_extent_list_remove(&list_, TAILQ_LAST(&list_.entries, kvxudfsr_extent_entry_head));
    expect_lookups_match_walk();
  }
  // Removing entries in the middle and at the head.
  auto* mid = TAILQ_FIRST(&list_.entries);
  for (int k = 0; k < 25; ++k) mid = TAILQ_NEXT(mid, link);
  // Removes entry 25. The node on entry 20 stays, while the one on entry 40 must move to the next
  // entry and take a new offset.
  kvxudfsr_extent_list_remove(&list_, mid);
  expect_lookups_match_walk();
  // Removing the head shifts every later entry, so both remaining nodes have to move.
  kvxudfsr_extent_list_remove(&list_, TAILQ_FIRST(&list_.entries));
  expect_lookups_match_walk();
  // Appending after the removals continues the index.
  for (uint32_t i = 0; i < 30; ++i) {
    auto a = ad(2, 5000 + 10 * i);
    kvxudfsr_extent_list_add(&list_, &a, kBlock);
  }
  expect_lookups_match_walk();
  // 65 - 5 - 2 + 30 = 88.
  EXPECT_EQ(kvxudfsr_extent_list_get_count(&list_), 88u);
}

TEST_F(ExtentListTest, LookupWithAHint) {
  auto a = ad(4, 100), b = ad(4, 200), c = ad(4, 300);
  for (auto* x : {&a, &b, &c}) kvxudfsr_extent_list_add(&list_, x, kBlock);
  auto* second = TAILQ_NEXT(TAILQ_FIRST(&list_.entries), link);
  // start is both input and output: it must hold the offset at which the hint begins, and it
  // returns the offset at which the found entry begins.
  uint64_t start = 4 * kBlock, within = 0;
  // Block 9 lies in the third entry, which begins at 4 + 4 = 8 blocks, so one block and 5 bytes
  // remain within it.
  auto* e = kvxudfsr_offset_in_extent(&list_, 9 * kBlock + 5, second, &start, &within);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->extent.loc.lb_num, 300u);
  EXPECT_EQ(start, 8ull * kBlock);
  EXPECT_EQ(within, kBlock + 5ull);
  // A hint that lies after the offset is not walked backwards from.
  start = 4 * kBlock;
  // start had to be set again first, because the call before it overwrote it with the third
  // entry's offset.
  e = kvxudfsr_offset_in_extent(&list_, 5, second, &start, &within);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->extent.loc.lb_num, 100u);
  EXPECT_EQ(start, 0u);
  start = 0;
  EXPECT_EQ(kvxudfsr_offset_in_extent(&list_, 12 * kBlock, nullptr, &start, &within), nullptr);
  // After a failed lookup start holds the total length of the list, 12 blocks.
  EXPECT_EQ(start, 12ull * kBlock);
}

TEST_F(ExtentListTest, OffsetToBlock) {
  auto a = ad(4, 100), gap = ad(2, 0, EXTENT_FLAGS_NOT_ALLOCATED_NOT_ROCORDED), b = ad(3, 300, 1);
  for (auto* x : {&a, &gap, &b}) kvxudfsr_extent_list_add(&list_, x, kBlock);
  struct Case {
    const char* what;
    // Offset 7 blocks passes 4 blocks of the first extent and 2 of the gap, so it is the second
    // block of the extent at 300: block 301, with 2 blocks left. The gap takes up offsets but has
    // no block.
    uint64_t offset;
    uint32_t lbn;
    uint64_t left;
  } cases[] = {
      {"first block", 0, 100, 4 * kBlock},
      {"inside the first extent", 3 * kBlock, 103, kBlock},
      {"not allocated", 4 * kBlock, INVALID_LBN, 0},
      {"allocated, not recorded", 7 * kBlock, 301, 2 * kBlock},
      {"end of the list", 9 * kBlock, INVALID_LBN, 0},
      {"misaligned", 100, INVALID_LBN, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    uint64_t left = 0;
    EXPECT_EQ(kvxudfsr_offset2lbn(&mount_, &list_, c.offset, &left), c.lbn);
    // The remaining length is compared only for offsets that map; the zeros in the other rows are
    // not expectations.
    if (c.lbn != INVALID_LBN) {
      EXPECT_EQ(left, c.left);
    }
  }
}

TEST_F(ExtentListTest, SelectedLengthsAndFillUnused) {
  auto a = ad(4, 100, 0), b = ad(2, 0, 2), c = ad(3, 300, 1), d = ad(1, 400, 3);
  for (auto* x : {&a, &b, &c, &d}) kvxudfsr_extent_list_add(&list_, x, 0);
  EXPECT_EQ(kvxudfsr_extent_list_get_selected_length(&list_, 0), 10ull * kBlock);
  // Selector 0 adds up all four entries, 4 + 2 + 3 + 1 = 10 blocks; selector 1 leaves out the 2
  // blocks of type 2.
  EXPECT_EQ(kvxudfsr_extent_list_get_selected_length(&list_, 1), 8ull * kBlock);
  EXPECT_EQ(kvxudfsr_extent_list_get_selected_length(&list_, 2), 4ull * kBlock);

  kvxudfsr_extent_list_remove_all(&list_);
  EXPECT_EQ(kvxudfsr_extent_list_fill_unused(&list_, &mount_), 0u);
  auto partial = ad(5000, 100, 1, 2, true);
  kvxudfsr_extent_list_add(&list_, &partial, 0);
  // 5000 bytes reach into a third block, so the last entry grows by 6144 - 5000 = 1144 bytes and
  // the return value is that growth. A second call finds a whole block and adds nothing.
  EXPECT_EQ(kvxudfsr_extent_list_fill_unused(&list_, &mount_), 3u * kBlock - 5000);
  EXPECT_EQ(entries(), (std::vector<Ext>{{3, 100, 1}}));
  EXPECT_EQ(kvxudfsr_extent_list_fill_unused(&list_, &mount_), 0u);
}

TEST_F(ExtentListTest, TypeChangeSplitsAtTheRangeEnds) {
  const uint32_t kA = EXTENT_FLAGS_ALLOCATED_NOT_RECORDED, kR = EXTENT_FLAGS_RECORDED_ALLOCATED;
  struct Case {
    const char* what;
    std::vector<struct long_ad> list;
    uint32_t from_block, blocks;
    // 0 means that something changed, -2 that nothing did. A range running past the end still
    // changes the part inside the list and returns 0.
    int result;
    // Neighbours join only when both type and blocks fit: blocks 96 to 99 take in 100 to 102 as
    // one entry of 7, while 102 to 103 and 200 to 201 stay apart although both become recorded.
    std::vector<Ext> expect;
  } cases[] = {
      {"middle of one extent", {ad(10, 100, kA)}, 3, 4, 0, {{3, 100, kA}, {4, 103, kR}, {3, 107, kA}}},
      {"head of one extent", {ad(10, 100, kA)}, 0, 4, 0, {{4, 100, kR}, {6, 104, kA}}},
      {"tail of one extent", {ad(10, 100, kA)}, 6, 4, 0, {{6, 100, kA}, {4, 106, kR}}},
      {"whole extent", {ad(10, 100, kA)}, 0, 10, 0, {{10, 100, kR}}},
      {"already recorded", {ad(10, 100, kR)}, 2, 4, -2, {{10, 100, kR}}},
      {"joins the recorded extent before it",
       {ad(4, 96, kR), ad(10, 100, kA)}, 4, 3, 0, {{7, 96, kR}, {7, 103, kA}}},
      {"covers an extent and the start of a recorded neighbour",
       {ad(4, 100, kA), ad(4, 104, kR), ad(4, 108, kA)}, 0, 6, 0, {{8, 100, kR}, {4, 108, kA}}},
      {"across two extents",
       {ad(4, 100, kA), ad(4, 200, kA)}, 2, 4, 0, {{2, 100, kA}, {2, 102, kR}, {2, 200, kR}, {2, 202, kA}}},
      {"range past the end of the list", {ad(4, 100, kA)}, 2, 10, 0, {{2, 100, kA}, {2, 102, kR}}},
      {"offset past the end", {ad(4, 100, kA)}, 8, 2, -2, {{4, 100, kA}}},
      {"zero length", {ad(4, 100, kA)}, 1, 0, -2, {{4, 100, kA}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kvxudfsr_extent_list_remove_all(&list_);
    // A block size of 0 switches merging off, so the list starts out exactly as the table gives
    // it.
    for (const auto& x : c.list) kvxudfsr_extent_list_add(&list_, &x, 0);
    EXPECT_EQ(kvxudfsr_extent_list_set_flags(&list_, nullptr, 0, uint64_t{c.from_block} * kBlock,
                                             uint64_t{c.blocks} * kBlock, kBlock, kR),
              c.result);
    EXPECT_EQ(entries(), c.expect);
    expect_lookups_match_walk();
  }
}

TEST_F(ExtentListTest, TypeChangeTwiceChangesNothingTheSecondTime) {
  auto a = ad(10, 100, EXTENT_FLAGS_ALLOCATED_NOT_RECORDED);
  kvxudfsr_extent_list_add(&list_, &a, 0);
  EXPECT_EQ(kvxudfsr_extent_list_set_flags(&list_, nullptr, 0, 3 * kBlock, 4 * kBlock, kBlock, 0), 0);
  EXPECT_EQ(kvxudfsr_extent_list_set_flags(&list_, nullptr, 0, 3 * kBlock, 4 * kBlock, kBlock, 0), -2);
  // Changing the recorded middle back joins all three again.
  EXPECT_EQ(kvxudfsr_extent_list_set_flags(&list_, nullptr, 0, 3 * kBlock, 4 * kBlock, kBlock,
                                           EXTENT_FLAGS_ALLOCATED_NOT_RECORDED),
            0);
  // The three pieces 100 to 102, 103 to 106 and 107 to 109 are of one type and contiguous again,
  // so a single entry must remain.
  EXPECT_EQ(entries(), (std::vector<Ext>{{10, 100, 1}}));
}

TEST_F(ExtentListTest, TypeChangeRefusesMisalignedRanges) {
  auto a = ad(10, 100, 1);
  kvxudfsr_extent_list_add(&list_, &a, 0);
  // Misalignment gives the positive EINVAL, distinct from the -2 for no change, and it is refused
  // before the list is touched.
  EXPECT_EQ(kvxudfsr_extent_list_set_flags(&list_, nullptr, 0, 100, kBlock, kBlock, 0), EINVAL);
  EXPECT_EQ(kvxudfsr_extent_list_set_flags(&list_, nullptr, 0, kBlock, 100, kBlock, 0), EINVAL);
  EXPECT_EQ(entries(), (std::vector<Ext>{{10, 100, 1}}));
}

TEST_F(ExtentListTest, TypeChangeInALongListKeepsTheIndex) {
  for (uint32_t i = 0; i < 50; ++i) {
    auto a = ad(4, 10 * i, EXTENT_FLAGS_ALLOCATED_NOT_RECORDED);
    kvxudfsr_extent_list_add(&list_, &a, kBlock);
  }
  // Split entry 5 into three: every later entry moves on by two.
  EXPECT_EQ(kvxudfsr_extent_list_set_flags(&list_, nullptr, 0, 21 * kBlock, 2 * kBlock, kBlock, 0), 0);
  // Entry 5 covers blocks 20 to 23 and splits into 1, 2 and 1, hence 50 + 2. The node for position
  // 20 must now point to the former entry 18, at offset 72 blocks instead of 80.
  EXPECT_EQ(kvxudfsr_extent_list_get_count(&list_), 52u);
  expect_lookups_match_walk();
}

}  // namespace
