// The directory stack and symbolic-link path components.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "kvxudfsr/dirstack.h"
#include "kvxudfsr/streamdir.h"
#include "standin_services.h"

using namespace writers_test;

namespace {

class DirstackTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_world(1, true); }
};

TEST_F(DirstackTest, GrowsAndPopsInReverse) {
  Mount m;
  // One node more than 500, which takes the capacity to 1000. Popping all of them afterwards shows
  // that growth kept every entry and its order.
  std::vector<kvxudfsr_cache_node> nodes(501);
  // The push refuses a node without a mount, so each one needs it set first.
  for (auto& n : nodes) n.kvxudfsrmp = m.get();
  kvxudfsr_dirstack s;
  ASSERT_EQ(kvxudfsr_dirstack_init(&s), 0);
  // A successful push returns the new count, hence i + 1.
  for (uint32_t i = 0; i < nodes.size(); ++i) ASSERT_EQ(kvxudfsr_dirstack_insbuf(&s, &nodes[i], 0), i + 1);
  EXPECT_EQ(s.capacity, 1000u);
  // The decrement sits in the condition, so the unsigned index runs from 500 down to 0 without
  // wrapping below zero.
  for (size_t i = nodes.size(); i-- > 0;) ASSERT_EQ(kvxudfsr_dirstack_getbuf(&s), &nodes[i]);
  EXPECT_EQ(kvxudfsr_dirstack_getbuf(&s), nullptr);
  // A missing node or a node without a mount is refused with 22.
  EXPECT_EQ(kvxudfsr_dirstack_insbuf(&s, nullptr, 0), 1u);
  // The refused push returned 1, the same value as a successful first push. Only the error field
  // tells the two apart, and the count stays 0.
  EXPECT_EQ(s.error, 22u);
  kvxudfsr_cache_node orphan{};
  EXPECT_EQ(kvxudfsr_dirstack_insbuf(&s, &orphan, 0), 1u);
  EXPECT_EQ(s.count, 0u);
  kvxudfsr_dirstack_exit(&s);
}

TEST_F(DirstackTest, CappedAtTheObjectLimit) {
  Mount m;
  struct Case {
    uint32_t medium;
    int selector;
    uint32_t limit;
  };
  // The limit depends on both the medium and the selector: medium 241 allows 480000 with selector
  // 0 and half of that with selector 1.
  for (const Case& c : {Case{241, 0, 480000}, Case{242, 0, 800000}, Case{0xE1, 0, 60000}, Case{241, 1, 240000}}) {
    m->medium_type = c.medium;
    EXPECT_EQ(kvxudfsr_dirstack_limit(m.get(), c.selector), c.limit);
  }
  // The refusal itself, at the smallest limit.
  m->medium_type = 0xE1;
  kvxudfsr_cache_node node{};
  node.kvxudfsrmp = m.get();
  kvxudfsr_dirstack s;
  ASSERT_EQ(kvxudfsr_dirstack_init(&s), 0);
  uint32_t last = 0;
  // The same node is pushed 60000 times, since the stack does not look for duplicates.
  for (uint32_t i = 0; i < 60000; ++i) last = kvxudfsr_dirstack_insbuf(&s, &node, 0);
  EXPECT_EQ(last, 60000u);
  // A refused push returns count + 1 as a successful one would, here 60001. The error 24 and the
  // unchanged count of 60000 show that nothing was stored.
  EXPECT_EQ(kvxudfsr_dirstack_insbuf(&s, &node, 0), 60001u);
  EXPECT_EQ(s.error, 24u);
  EXPECT_EQ(s.count, 60000u);
  // Refusal leaves the stack usable: the last accepted entry can still be popped.
  EXPECT_EQ(kvxudfsr_dirstack_getbuf(&s), &node);
  kvxudfsr_dirstack_exit(&s);
}

struct Rec {
  uint8_t type;
  std::string name;
};

// Splits path component records into type and name. A record is 4 header bytes plus the identifier
// length held in byte 1; the identifier begins with a compression id, so {5, 2, 0, 0, 8, 'a'}
// yields "a" and a step of 6. The records must be whole, as the writer leaves them.
std::vector<Rec> records(const uint8_t* p, uint32_t len) {
  std::vector<Rec> out;
  for (uint32_t at = 0; at + 4 <= len; at += 4 + p[at + 1]) {
    std::string name;
    if (p[at + 1]) name.assign(reinterpret_cast<const char*>(p + at + 5), p[at + 1] - 1);  // 8-bit form
    out.push_back({p[at], name});
  }
  return out;
}

TEST(PathComponents, TargetToRecordsAndBack) {
  struct Case {
    const char* target;
    std::vector<std::pair<uint8_t, std::string>> want;
    const char* cleaned;
    const char* back;
  };
  // Type 2 is the root, 3 the parent, 4 the current directory and 5 a name. Doubled and trailing
  // slashes produce no record, while "." is kept as a record of its own.
  const Case cases[] = {
      {"/", {{2, ""}}, "/", "/"},
      {"../name", {{3, ""}, {5, "name"}}, "../name", "../name"},
      {"a//b", {{5, "a"}, {5, "b"}}, "a/b", "a/b"},
      {"/a/b/", {{2, ""}, {5, "a"}, {5, "b"}}, "/a/b", "/a/b"},
      {"a/.", {{5, "a"}, {4, ""}}, "a/.", "a/."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    uint8_t out[512] = {};
    uint32_t len = kvxudfsr_create_path_component(c.target, out);
    uint32_t measured = 0;
    char cleaned[64];
    ASSERT_EQ(kvxudfsr_inquiry_path_component(c.target, &measured, cleaned), 0);
    // Measuring and writing are separate functions and must agree. For "../name" both give 4 + (4
    // + 1 + 4) = 13 bytes.
    EXPECT_EQ(measured, len);
    EXPECT_STREQ(cleaned, c.cleaned);
    auto got = records(out, len);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].type, c.want[i].first);
      EXPECT_EQ(got[i].name, c.want[i].second);
    }
    // Back to a path through a node's entry block.
    Mount m;
    kvxudfsr_cache_node* n = new_node(m.get(), nullptr, "l", false);
    n->udf_data->efe.l_ad = len;
    std::vector<uint8_t> blk(2048);
    // The records follow the 216-byte fixed part of the entry when there are no extended
    // attributes; l_ad tells the lookup how long they are.
    memcpy(blk.data() + 216, out, len);
    ASSERT_EQ(kvxudfsr_reverse_lookup_path_component(n, blk.data()), 0);
    EXPECT_STREQ(n->symlink_target, c.back);
    free_tree(n);
  }
  // Starts at a nonzero value to show that the failing call clears it.
  uint32_t len = 7;
  char buf[8];
  EXPECT_EQ(kvxudfsr_inquiry_path_component(nullptr, &len, buf), EINVAL);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(kvxudfsr_create_path_component(nullptr, reinterpret_cast<uint8_t*>(buf)), 0u);
  EXPECT_EQ(kvxudfsr_create_path_component("", reinterpret_cast<uint8_t*>(buf)), 0u);
}

TEST(PathComponents, DamagedRecordsAreRefused) {
  // This is a plain TEST without the fixture, so it has to reset the world itself.
  reset_world(1, true);
  Mount m;
  kvxudfsr_cache_node* n = new_node(m.get(), nullptr, "l", false);
  std::vector<uint8_t> blk(2048);
  struct Case {
    const char* name;
    std::vector<uint8_t> recs;
    uint32_t l_ea;
    uint32_t l_ad;
  };
  // The first case claims 200 identifier bytes with 6 available. The third puts records at 216 +
  // 2000, past the 2048-byte block. In the last, 216 + 0xFFFFFFF0 would wrap to 200 in 32 bits and
  // seem to fit.
  const Case cases[] = {
      {"identifier past the end", {5, 200, 0, 0, 8, 'a'}, 0, 6},
      {"unknown type", {9, 0, 0, 0}, 0, 4},
      {"records past the block", {2, 0, 0, 0}, 2000, 4},
      {"length past the block", {2, 0, 0, 0}, 0, 0xFFFFFFF0u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    n->udf_data->efe.l_ea = c.l_ea;
    n->udf_data->efe.l_ad = c.l_ad;
    std::fill(blk.begin(), blk.end(), 0);
    // Records are copied only if they fit into the block. In the third case 216 + 2000 + 4 is
    // 2220, so the block stays zeroed and the lengths alone must cause the refusal.
    if (216 + c.l_ea + c.recs.size() <= blk.size()) memcpy(blk.data() + 216 + c.l_ea, c.recs.data(), c.recs.size());
    EXPECT_EQ(kvxudfsr_reverse_lookup_path_component(n, blk.data()), EINVAL);
  }
  EXPECT_EQ(kvxudfsr_reverse_lookup_path_component(nullptr, blk.data()), EINVAL);
  EXPECT_EQ(kvxudfsr_reverse_lookup_path_component(n, nullptr), EINVAL);
  free_tree(n);
}

}  // namespace
