// Unique-id ordered child lists, the sort and the block-to-sector mapping.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <cstring>
#include <deque>
#include <numeric>
#include <random>
#include <vector>

#include "kvxudfsr/extent.h"
#include "kvxudfsr/lists.h"
#include "kvxudfsr/mount.h"
#include "kvxudfsr/node.h"

namespace {

// A directory and children with their entry copies, zeroed as the node cache
// allocates them.
class ChildListTest : public ::testing::Test {
 protected:
  // The node and its entry data are created as a pair and tied through udf_data, since the list
  // code takes the sort key from there. Zeroing leaves parent null, so a test must set it where
  // the call depends on the current directory.
  struct kvxudfsr_cache_node* make_node(uint64_t unique_id) {
    auto& data = data_.emplace_back();
    std::memset(&data, 0, sizeof(data));
    data.efe.unique_id = unique_id;
    auto& node = nodes_.emplace_back();
    std::memset(&node, 0, sizeof(node));
    node.udf_data = &data;
    TAILQ_INIT(&node.uid_list);
    return &node;
  }
  // Walks the forward links and then compares the tail pointer with the last node reached, so each
  // call also shows that an insert or remove kept both ends of the list consistent.
  std::vector<struct kvxudfsr_cache_node*> order(struct kvxudfsr_cache_node* dir) {
    std::vector<struct kvxudfsr_cache_node*> out;
    struct kvxudfsr_cache_node* n;
    TAILQ_FOREACH(n, &dir->uid_list, uid_list_link) out.push_back(n);
    // The last-element link must lead to the same end.
    EXPECT_EQ(TAILQ_LAST(&dir->uid_list, kvxudfsr_uid_list_head), out.empty() ? nullptr : out.back());
    return out;
  }
  // Deques, because emplace_back on them does not move existing elements. The tests and the lists
  // hold raw pointers to these nodes, and a growing vector would leave those dangling.
  std::deque<struct kvxudfsr_udf_data> data_;
  std::deque<struct kvxudfsr_cache_node> nodes_;
};

TEST_F(ChildListTest, InsertKeepsAscendingIdsNewestFirstAmongEqual) {
  auto* dir = make_node(0);
  auto* a5 = make_node(5);
  auto* a3 = make_node(3);
  auto* a9 = make_node(9);
  auto* b3 = make_node(3);
  // Step by step the list becomes 5, then 3 5, then 3 5 9. The second node with id 3 then goes in
  // front of the first, giving b3 a3 a5 a9.
  for (auto* n : {a5, a3, a9, b3}) {
    n->parent = dir;
    ASSERT_EQ(kvxudfsr_insert_list_by_unique_id(dir, n), 0);
  }
  EXPECT_EQ(order(dir), (std::vector<struct kvxudfsr_cache_node*>{b3, a3, a5, a9}));

  ASSERT_EQ(kvxudfsr_remove_list_by_unique_id(dir, a9), 0);  // the last one
  EXPECT_EQ(order(dir), (std::vector<struct kvxudfsr_cache_node*>{b3, a3, a5}));
  ASSERT_EQ(kvxudfsr_remove_list_by_unique_id(dir, b3), 0);  // the first one
  ASSERT_EQ(kvxudfsr_remove_list_by_unique_id(dir, a5), 0);
  ASSERT_EQ(kvxudfsr_remove_list_by_unique_id(dir, a3), 0);
  EXPECT_TRUE(order(dir).empty());
  // The emptied list takes new nodes again.
  ASSERT_EQ(kvxudfsr_insert_list_by_unique_id(dir, a9), 0);
  EXPECT_EQ(order(dir), (std::vector<struct kvxudfsr_cache_node*>{a9}));
}

TEST_F(ChildListTest, ReinsertMovesAChangedIdAndMovesBetweenDirectories) {
  auto* dir = make_node(0);
  auto* other = make_node(0);
  std::vector<struct kvxudfsr_cache_node*> kids;
  for (uint64_t id : {10, 20, 30}) {
    auto* n = make_node(id);
    n->parent = dir;
    kvxudfsr_insert_list_by_unique_id(dir, n);
    kids.push_back(n);
  }
  // The id changes while the node is still linked, so the list reads 99, 20, 30 and is out of
  // order until the reinsert turns it into 20, 30, 99.
  kids[0]->udf_data->efe.unique_id = 99;  // largest now
  ASSERT_EQ(kvxudfsr_reinsert_list_by_unique_id(dir, kids[0]), 0);
  EXPECT_EQ(order(dir), (std::vector<struct kvxudfsr_cache_node*>{kids[1], kids[2], kids[0]}));

  // Moving into another directory unlinks from the current parent's list.
  ASSERT_EQ(kvxudfsr_reinsert_list_by_unique_id(other, kids[0]), 0);
  // The parent is switched only after the call, which needs the old value to find the list the
  // node is leaving.
  kids[0]->parent = other;
  EXPECT_EQ(order(dir), (std::vector<struct kvxudfsr_cache_node*>{kids[1], kids[2]}));
  EXPECT_EQ(order(other), (std::vector<struct kvxudfsr_cache_node*>{kids[0]}));

  // A node in no list yet is simply entered.
  auto* fresh = make_node(15);
  // The zeroed node has a null parent, which is how it counts as being in no list. Its id 15 sorts
  // before 20 and 30.
  ASSERT_EQ(kvxudfsr_reinsert_list_by_unique_id(dir, fresh), 0);
  EXPECT_EQ(order(dir), (std::vector<struct kvxudfsr_cache_node*>{fresh, kids[1], kids[2]}));
}

TEST_F(ChildListTest, MissingArguments) {
  auto* dir = make_node(0);
  auto* n = make_node(1);
  // The three functions share one signature, so a single loop covers them. The error comes back as
  // a positive errno value, with 0 meaning success elsewhere in these tests.
  for (auto* f : {kvxudfsr_insert_list_by_unique_id, kvxudfsr_remove_list_by_unique_id,
                  kvxudfsr_reinsert_list_by_unique_id}) {
    EXPECT_EQ(f(nullptr, n), EINVAL);
    EXPECT_EQ(f(dir, nullptr), EINVAL);
  }
  EXPECT_TRUE(order(dir).empty());
}

// Compares instead of subtracting, because the difference of two ints can overflow and give the
// wrong sign.
int compare_ints(const void* a, const void* b) {
  int x = *static_cast<const int*>(a), y = *static_cast<const int*>(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

// The payload repeats the block number as text, so a sort that moved only part of an element would
// leave the two disagreeing.
struct Record {
  uint32_t block;
  char payload[13];  // an odd element size
};

int compare_records(const void* a, const void* b) {
  uint32_t x = static_cast<const Record*>(a)->block, y = static_cast<const Record*>(b)->block;
  return x < y ? -1 : (x > y ? 1 : 0);
}

TEST(HeapSort, SortsAscending) {
  std::mt19937 rng(7);
  // Sizes 0 and 1 need no sorting, 2 and 3 are a root with one and with two children, and 16 and
  // 17 lie on either side of a full power of two.
  for (uint32_t n : {0u, 1u, 2u, 3u, 16u, 17u, 257u}) {
    for (int shape = 0; shape < 4; ++shape) {
      SCOPED_TRACE(::testing::Message() << n << " shape " << shape);
      std::vector<int> v(n);
      std::iota(v.begin(), v.end(), 0);
      if (shape == 1) std::reverse(v.begin(), v.end());
      if (shape == 2) std::shuffle(v.begin(), v.end(), rng);
      // Values 0 to 3 only, so the larger sizes must hold equal elements. Equal ints look alike,
      // so the order among ties is not checked.
      if (shape == 3) for (auto& x : v) x = static_cast<int>(rng() % 4);  // many ties
      auto expect = v;
      std::sort(expect.begin(), expect.end());
      kvxudfsr_heap_sort(v.data(), n, sizeof(int), compare_ints);
      EXPECT_EQ(v, expect);
    }
  }
  std::vector<Record> recs(50);
  for (uint32_t i = 0; i < recs.size(); ++i) {
    // 37 and 50 share no factor, so this yields each of 0 to 49 once, starting 0, 37, 24, 11.
    // After sorting, index i must therefore hold block i.
    recs[i].block = (i * 37) % 50;
    std::snprintf(recs[i].payload, sizeof(recs[i].payload), "blk%u", recs[i].block);
  }
  kvxudfsr_heap_sort(recs.data(), static_cast<uint32_t>(recs.size()), sizeof(Record), compare_records);
  for (uint32_t i = 0; i < recs.size(); ++i) {
    EXPECT_EQ(recs[i].block, i);
    EXPECT_EQ(std::string(recs[i].payload), "blk" + std::to_string(i));  // elements move whole
  }
}

TEST(HeapSort, SingleElementIsNotCompared) {
  // Static so that the lambdas can count without a capture; a capturing lambda would not convert
  // to a plain function pointer. The reset below matters when the test is repeated in one process.
  static int calls;
  calls = 0;
  int one = 5;
  kvxudfsr_heap_sort(&one, 1, sizeof(int), [](const void*, const void*) {
    ++calls;
    return 0;
  });
  kvxudfsr_heap_sort(&one, 0, sizeof(int), [](const void*, const void*) {
    ++calls;
    return 0;
  });
  EXPECT_EQ(calls, 0);
}

TEST(CurrentThread, IsTheKernelThreadId) { EXPECT_EQ(get_current_thread(), static_cast<uint32_t>(gettid())); }

// A mount with the physical partition at sector 4096 and a metadata file of
// two extents inside it; 2048-byte blocks and sectors.
class Lbn2LsnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memset(&m_, 0, sizeof(m_));
    m_.logical_block_size = 2048;
    m_.logical_sector_size = 2048;
    m_.first_physical_lsn = 4096;
    // The lists must be initialised before extents are added, and TearDown releases them for the
    // same set of partitions.
    for (auto& p : m_.partition) kvxudfsr_extent_list_init(&p.extent_list);
    m_.partition[KVXUDFSR_PART_PHYSICAL].length = 1000ull * 2048;
    m_.partition[KVXUDFSR_PART_METADATA].length = 96ull * 2048;
    // File blocks 0 to 31 lie at partition blocks 100 to 131, and file blocks 32 to 95 at 500 to
    // 563. The descriptor is reused for the second extent, so part_num 2 carries over.
    struct long_ad a = {};
    a.len = 32 * 2048;
    a.loc.lb_num = 100;
    a.loc.part_num = 2;
    kvxudfsr_extent_list_add(&m_.partition[0].extent_list, &a, 0);
    a.len = 64 * 2048;
    a.loc.lb_num = 500;
    kvxudfsr_extent_list_add(&m_.partition[0].extent_list, &a, 0);
  }
  void TearDown() override {
    for (auto& p : m_.partition) kvxudfsr_extent_list_destory(&p.extent_list);
  }
  struct kvxudfsr_mount m_;
};

TEST_F(Lbn2LsnTest, MapsThroughThePartitionTable) {
  // Here avail is the number of bytes that can be read on without a break. Metadata block 31 is
  // partition block 131, so sector 4096 + 131 = 4227 with one block left; block 32 starts the
  // second extent at 4096 + 500 = 4596.
  struct Case {
    const char* what;
    uint16_t part;
    uint32_t lbn;
    uint32_t lsn;
    uint64_t avail;
  } cases[] = {
      {"physical block 0", 2, 0, 4096, 1000ull * 2048},
      {"physical block 10", 2, 10, 4106, 990ull * 2048},
      {"metadata block 0", 0, 0, 4196, 32ull * 2048},
      {"metadata block 31", 0, 31, 4227, 1ull * 2048},
      {"metadata block 32 (second extent)", 0, 32, 4596, 64ull * 2048},
      {"metadata block past the file", 0, 96, 0xFFFFFFFF, 0},
      {"mirror not set up", 1, 0, 0xFFFFFFFF, 0},
      {"index outside the table", 7, 0, 0xFFFFFFFF, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A value no case expects, so the failing cases show that avail is set to 0 and not merely
    // left alone.
    uint64_t avail = 12345;
    EXPECT_EQ(kvxudfsr_lbn2lsn(&m_, c.part, c.lbn, &avail), c.lsn);
    EXPECT_EQ(avail, c.avail);
  }
  EXPECT_EQ(kvxudfsr_lbn2lsn(&m_, 2, 3, nullptr), 4099u);
}

TEST_F(Lbn2LsnTest, OffsetToSectorTakesTheSmallerRun) {
  // The metadata file's own extents lie in the physical partition (reference 2).
  uint64_t usable = 0;
  // Block 40 of the file lies 8 blocks into the second extent, at partition block 508. That extent
  // has 64 - 8 = 56 blocks left, the partition 1000 - 508 = 492.
  EXPECT_EQ(kvxudfsr_offset2lsn(&m_, &m_.partition[0].extent_list, 40ull * 2048, &usable), 4096u + 508);
  EXPECT_EQ(usable, 56ull * 2048);  // rest of the extent, less than the partition's rest
  // With the partition cut to 510 blocks, only 510 - 508 = 2 remain, now fewer than the extent's
  // 56.
  m_.partition[KVXUDFSR_PART_PHYSICAL].length = 510ull * 2048;
  EXPECT_EQ(kvxudfsr_offset2lsn(&m_, &m_.partition[0].extent_list, 40ull * 2048, &usable), 4096u + 508);
  EXPECT_EQ(usable, 2ull * 2048);  // the partition ends first
  struct kvxudfsr_extent_list empty;
  kvxudfsr_extent_list_init(&empty);
  EXPECT_EQ(kvxudfsr_offset2lsn(&m_, &empty, 0, &usable), 0xFFFFFFFFu);
}

}  // namespace
