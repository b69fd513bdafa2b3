// Parity information of files on long-track media (type 242), over the
// shared test volume whose "/dir_0/file_0.dat" carries a parity stream.
#include <gtest/gtest.h>

#include <vector>

#include "ctl_handlers.h"
#include "kvxudfsr/node_cache.h"
#include "kvxudfsr/parity_info.h"
#include "kvxudfsr/tree.h"
#include "volume_fixture.h"

namespace {

using jexudffs_fixtures::VolumeFixture;
using Node = struct kvxudfsr_cache_node;

// Checks where a file's parity stream is kept in the node cache: as a compact parity_info on
// long-track media, as a separate parity_node on other media. Building the cache sets the first
// state; the tests then turn the information into a node and back, comparing extents with those
// the fixture recorded.
const char kParityFile[] = "/dir_0/file_0.dat";

// Flattens the list into pairs of block number and byte length, in list order. EXTENT_LENGTH is
// needed because in UDF the top two bits of the length field hold the extent type.
std::vector<std::pair<uint32_t, uint32_t>> extents(const struct kvxudfsr_extent_list* list) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  const struct kvxudfsr_extent_entry* e = nullptr;
  TAILQ_FOREACH(e, &list->entries, link) out.emplace_back(e->extent.loc.lb_num, EXTENT_LENGTH(e->extent.len));
  return out;
}

// Gives the expected extents in the same form, so that both sides compare with ==, order included.
std::vector<std::pair<uint32_t, uint32_t>> fixture_extents(const jexudffs_fixtures::FixtureEntry& f) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (const auto& x : f.parity_extents) out.emplace_back(x.lbn, x.length);
  return out;
}

TEST(ParityInfo, LongTrackFilesKeepParityInformationAfterTheTreeIsBuilt) {
  VolumeFixture fx(0xF2, jexudffs_fixtures::small_tree_shape());
  ASSERT_TRUE(fx.ok());
  kvxudfsr_mount* mp = fx.mount();
  ASSERT_EQ(kvxudfsr_cache_init(mp, nullptr, 0, 0), 0);
  Node* f = jexudffs_fixtures::find_node(mp, kParityFile);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->parity_node, nullptr);
  ASSERT_NE(f->parity_info, nullptr);
  EXPECT_EQ(kvxudfsr_cache_parity_info_enabled_decision(f), 1);
  EXPECT_EQ(extents(&f->parity_info->extent_list), fixture_extents(fx.entry(kParityFile)));

  // A temporary node for a stream-directory write, folded back after it.
  Node* temp = nullptr;
  // The last argument picks the direction: 0 creates the temporary node from the information, 1
  // folds it back and clears the caller's pointer.
  ASSERT_EQ(kvxudfsr_cache_temporary_parity_creating_or_deletion(f, &temp, 0), 0);
  ASSERT_NE(temp, nullptr);
  EXPECT_EQ(temp->parity_owner, f);
  EXPECT_EQ(extents(&temp->udf_data->extent_list), fixture_extents(fx.entry(kParityFile)));
  EXPECT_EQ(f->parity_node, nullptr) << "a temporary node is not the file's";
  // An arbitrary location that shows up in parity_info below only if folding takes it from the
  // temporary node.
  temp->udf_data->efe_loc = 4242;  // the writer placed the stream anew
  ASSERT_EQ(kvxudfsr_cache_temporary_parity_creating_or_deletion(f, &temp, 1), 0);
  EXPECT_EQ(temp, nullptr);
  ASSERT_NE(f->parity_info, nullptr);
  EXPECT_EQ(f->parity_info->efe_loc, 4242u);

  // A real node while parity is written; folded back at close.
  kvxudfsr_cache_lock_node(f->parent, KVXUDFSR_NO_TIME_LIMIT);
  // The call is made with the parent folder locked, as the new node becomes findable in the tree
  // beside its file.
  ASSERT_EQ(kvxudfsr_cache_parity_creating_from_parity_info(mp, f, nullptr, 1, nullptr), 0);
  kvxudfsr_cache_unlock_node(f->parent);
  ASSERT_NE(f->parity_node, nullptr);
  EXPECT_EQ(kvxudfsr_cache_parity_info_enabled_decision(f), 0);
  EXPECT_EQ(jexudffs_fixtures::find_node(mp, std::string(kParityFile) + "#" + mp->parity_stream_id), f->parity_node);
  // Both fields are passed by address, because folding replaces one with the other: the node
  // pointer ends null and the information is in force again.
  ASSERT_EQ(kvxudfsr_cache_parity_info_creating_from_parity(mp, f->parent, &f->parity_node, &f->parity_info, 1), 0);
  EXPECT_EQ(f->parity_node, nullptr);
  EXPECT_EQ(kvxudfsr_cache_parity_info_enabled_decision(f), 1);

  // The tools read the parity's extents from the record.
  KVXFS_PARITY_ALLOCATION pa{};
  strcpy(pa.ParityName, mp->parity_stream_id);
  // The two controls are called directly here, so the test itself holds the file's node lock
  // around them.
  kvxudfsr_cache_lock_node(f, KVXUDFSR_NO_TIME_LIMIT);
  EXPECT_EQ(kvxudfsr_kvxfsctrl_get_parity_allocation(mp, f, &pa, nullptr, -1), 0);
  KVXFS_ALT_STREAM_INFO alt{};
  EXPECT_EQ(kvxudfsr_kvxfsctrl_get_alt_stream_info(mp, f, &alt, nullptr, -1), 0);
  kvxudfsr_cache_unlock_node(f);
  EXPECT_EQ(pa.TotalSpaceCount, fx.entry(kParityFile).parity_extents.size());
  EXPECT_STREQ(alt.Name, mp->parity_stream_id);
}

// The counterpart for medium type 0xE1: the node stays after the tree is built, and no parity
// information exists beside it.
TEST(ParityInfo, OtherMediaKeepTheParityNode) {
  VolumeFixture fx(0xE1, jexudffs_fixtures::small_tree_shape());
  ASSERT_TRUE(fx.ok());
  kvxudfsr_mount* mp = fx.mount();
  ASSERT_EQ(kvxudfsr_cache_init(mp, nullptr, 0, 0), 0);
  Node* f = jexudffs_fixtures::find_node(mp, kParityFile);
  ASSERT_NE(f, nullptr);
  ASSERT_NE(f->parity_node, nullptr);
  EXPECT_EQ(f->parity_info, nullptr);
  EXPECT_EQ(kvxudfsr_cache_parity_info_enabled_decision(f), 0);
}

}  // namespace
