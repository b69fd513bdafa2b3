// The node tree built at mount over the real cache agent, from a volume the
// driver formatted and the core's writers filled.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kvxudfsr/aed.h"
#include "kvxudfsr/node_cache.h"
#include "kvxudfsr/timestamp.h"
#include "kvxudfsr/tree.h"
#include "volume_fixture.h"

namespace {

using jexudffs_fixtures::FixtureEntry;
using jexudffs_fixtures::VolumeFixture;

int64_t seconds(const timestamp& ts) {
  struct timespec t{};
  kvxudfsr_timestamp2timespec(&ts, &t);
  return t.tv_sec;
}

kvxudfsr_cache_node* by_path(kvxudfsr_mount* mp, const std::string& path) {
  return jexudffs_fixtures::find_node(mp, path);
}

// Every fixture entry is a node found by its path and, in its folder, by its
// unique id, with its size, times and extents.
void expect_whole_tree(VolumeFixture& fx, kvxudfsr_mount* mp) {
  for (const FixtureEntry& e : fx.entries()) {
    SCOPED_TRACE(e.path);
    kvxudfsr_cache_node* n = e.path == "/" ? mp->root_node : by_path(mp, e.path);
    ASSERT_NE(n, nullptr);
    ASSERT_NE(n->udf_data, nullptr);
    EXPECT_EQ(n->udf_data->efe_loc, e.efe_lbn);
    EXPECT_EQ(n->udf_data->efe.unique_id, e.unique_id);
    EXPECT_EQ(n->objid, e.path == "/" ? KVXUDFSR_ROOT_OBJID : e.unique_id);
    EXPECT_EQ(n->recorded_length, e.size);
    EXPECT_EQ(seconds(n->udf_data->efe.mtime), e.mtime);
    EXPECT_EQ(seconds(n->udf_data->efe.atime), e.atime);
    EXPECT_EQ(seconds(n->udf_data->efe.attrtime), e.attrtime);
    EXPECT_EQ(seconds(n->udf_data->efe.ctime), e.ctime);
    EXPECT_EQ(n->udf_data->ad_chain_intact, 1u);
    if (e.path != "/") {
      EXPECT_EQ(jexudffs_fixtures::find_child_by_id(mp, n->parent, e.unique_id), n);
      EXPECT_EQ(n->parent, e.parent == "/" ? mp->root_node : by_path(mp, e.parent));
    }
    if (e.dir) {
      EXPECT_TRUE(n->file_char & UDF_FILE_CHAR_DIR);
      EXPECT_EQ(n->udf_data->link_count, 1 + e.subdirs);
      continue;
    }
    EXPECT_EQ(kvxudfsr_cache_get_file_size(n), e.size);
    ASSERT_EQ(kvxudfsr_extent_list_get_count(&n->udf_data->extent_list), e.extents.size());
    size_t i = 0;
    for (auto* x = TAILQ_FIRST(&n->udf_data->extent_list.entries); x; x = TAILQ_NEXT(x, link), ++i) {
      EXPECT_EQ(EXTENT_LENGTH(x->extent.len), e.extents[i].length) << "extent " << i;
      EXPECT_EQ(x->extent.loc.lb_num, e.extents[i].lbn) << "extent " << i;
      EXPECT_EQ(x->extent.loc.part_num, e.extents[i].part) << "extent " << i;
    }
    std::vector<uint32_t> aeds;
    if (n->udf_data->aed_info)
      aeds.assign(n->udf_data->aed_info->lbn, n->udf_data->aed_info->lbn + n->udf_data->aed_info->count);
    EXPECT_EQ(aeds, e.aed_lbns);
    EXPECT_EQ(n->last_partition, 1u);
    EXPECT_EQ(n->zoneid_map, 1u);
    EXPECT_EQ(n->multi_partition, 0u);
  }
}

class TreeBuild : public ::testing::Test {
 protected:
  VolumeFixture fx;
};

TEST_F(TreeBuild, EveryNodeIsFoundByPathAndUniqueIdWithSizeTimesAndExtents) {
  ASSERT_TRUE(fx.ok());
  ASSERT_GE(fx.entries().size(), 300u);
  kvxudfsr_mount* mp = fx.mount();
  ASSERT_NE(mp, nullptr);
  ASSERT_EQ(kvxudfsr_cache_init(mp, nullptr, 0, 0), 0);
  expect_whole_tree(fx, mp);
  EXPECT_EQ(mp->num_dirs, fx.folder_count());
  EXPECT_EQ(mp->num_files, fx.file_count());
  // The next unique id lies beyond every id of the tree.
  EXPECT_GT(mp->lvid._lvid_use.unique_id, fx.max_unique_id());
  EXPECT_EQ(mp->max_unique_id, fx.max_unique_id());
  // The shadow folder exists; no local cache file is left.
  EXPECT_NE(mp->shadow_node, nullptr);
  EXPECT_EQ(mp->local_fscache_handle, -1);
  EXPECT_EQ(mp->local_fscache_name[0], '\0');
}

}  // namespace
