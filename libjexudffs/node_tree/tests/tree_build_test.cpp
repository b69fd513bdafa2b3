// The node tree built at mount over the real cache agent, from a volume the
// driver formatted and the core's writers filled.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "jex/platform/paths.h"
#include "jex/sim/virtual_drive.h"
#include "kvxudfsr/aed.h"
#include "kvxudfsr/cachefile.h"
#include "kvxudfsr/metacache.h"
#include "kvxudfsr/metadata.h"
#include "kvxudfsr/node_cache.h"
#include "kvxudfsr/timestamp.h"
#include "kvxudfsr/tree.h"
#include "volume_fixture.h"

// Stand-ins of the salvage mounts' search and merge (not built yet): they
// record how the construction called them.
namespace {
int g_search_calls = 0, g_merge_calls = 0;
uint32_t g_search_block = 0;
}  // namespace
extern "C" int kvxudfsr_unreferenced_file_search(struct kvxudfsr_mount*, uint64_t, uint32_t block,
                                                 struct vfs_context*, int) {
  ++g_search_calls;
  g_search_block = block;
  return EBADF;
}
extern "C" int kvxudfsr_unreferenced_file_determination(struct kvxudfsr_mount*, struct vfs_context*, int) {
  ++g_merge_calls;
  return 0;
}

namespace {

using jexudffs_fixtures::Corruptor;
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
void expect_whole_tree(VolumeFixture& fx, kvxudfsr_mount* mp, uint64_t stream_objid = KVXUDFSR_STREAM_OBJID_BASE) {
  for (const FixtureEntry& e : fx.entries()) {
    SCOPED_TRACE(e.path);
    kvxudfsr_cache_node* n = e.path == "/" ? mp->root_node : by_path(mp, e.path);
    ASSERT_NE(n, nullptr);
    ASSERT_NE(n->udf_data, nullptr);
    EXPECT_EQ(n->udf_data->efe_loc, e.efe_lbn);
    EXPECT_EQ(uint64_t{n->udf_data->efe.unique_id}, e.unique_id);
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
    if (!e.parity_name.empty()) {
      // The parity stream: a hidden sibling in the same folder, its id from
      // the stream-node counter.
      kvxudfsr_cache_node* p = n->parity_node;
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(p->parity_owner, n);
      EXPECT_STREQ(p->vfs_name, e.parity_name.c_str());
      EXPECT_EQ(jexudffs_fixtures::find_node(mp, e.parent + "/" + e.parity_name), p);
      EXPECT_EQ(p->parent, n->parent);
      EXPECT_EQ(p->objid, stream_objid);
      EXPECT_TRUE(p->attributes & KVXUDFSR_NODE_ATTR_HIDDEN);
      EXPECT_TRUE(p->file_flags & 0x8000u);
      EXPECT_EQ(p->udf_data->efe_loc, e.parity_efe_lbn);
      EXPECT_EQ(n->stream_dir_loc, e.stream_dir_lbn);
      ASSERT_EQ(kvxudfsr_extent_list_get_count(&p->udf_data->extent_list), e.parity_extents.size());
      EXPECT_EQ(p->recorded_length, e.parity_extents[0].length + e.parity_extents[1].length);
    } else {
      EXPECT_EQ(n->parity_node, nullptr);
    }
    std::vector<uint8_t> hash;
    uint16_t hash_id = 0;
    size_t hashes = 0;
    for (auto* h = TAILQ_FIRST(&n->hash_list); h; h = TAILQ_NEXT(h, link), ++hashes) {
      hash.assign(h->hash, h->hash + h->hash_len);
      hash_id = h->hash_id;
    }
    EXPECT_EQ(hashes, e.hash.empty() ? 0u : 1u);
    EXPECT_EQ(hash, e.hash);
    EXPECT_EQ(hash_id, e.hash_id);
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
  EXPECT_EQ(mp->max_file_unique_id, fx.max_unique_id());  // files were given the last ids
  // The files' data is on the disc where their extents say.
  const auto& f = fx.entry("/dir_2/dir_2_1/file_3.dat");
  const auto sector = fx.drive().read_image(0, mp->first_physical_lsn + f.extents[0].lbn, 1);
  for (uint32_t b = 0; b < 2048 && b < f.size; ++b)
    ASSERT_EQ(sector[b], jexudffs_fixtures::fixture_byte(f.unique_id, b)) << b;
  // The shadow folder exists; no local cache file is left.
  EXPECT_NE(mp->shadow_node, nullptr);
  EXPECT_EQ(mp->local_fscache_handle, -1);
  EXPECT_EQ(mp->local_fscache_name[0], '\0');
}

// A file whose parity stream overlapped its last data extent is found, and
// the next unique id skips the one after it.
TEST(TreeWqd4666, TheOverlapIsRecordedAndTheNextUniqueIdSkipsOne) {
  jexudffs_fixtures::TreeShape shape;
  shape.levels = 1;
  shape.files_per_dir = 2;
  shape.chained_files = 0;
  shape.wqd4666 = true;
  VolumeFixture fx(0xE1, shape);
  ASSERT_TRUE(fx.ok());
  kvxudfsr_mount* mp = fx.mount();
  ASSERT_EQ(kvxudfsr_cache_init(mp, nullptr, 0, 0), 0);
  const FixtureEntry& e = fx.entry("/dir_0/file_0.dat");
  kvxudfsr_cache_node* n = jexudffs_fixtures::find_node(mp, e.path);
  ASSERT_NE(n, nullptr);
  ASSERT_NE(n->parity_node, nullptr);
  EXPECT_EQ(n->recover_start, 1u);
  EXPECT_EQ(n->recover_count, 480u);
  EXPECT_EQ(mp->wqd4666_unique_id, e.unique_id);
  EXPECT_EQ(e.unique_id, fx.max_unique_id());
  EXPECT_EQ(mp->lvid._lvid_use.unique_id, e.unique_id + 2);
  // No other file is taken for one.
  for (const FixtureEntry& o : fx.entries()) {
    if (o.dir || o.path == e.path) continue;
    EXPECT_EQ(jexudffs_fixtures::find_node(mp, o.path)->recover_count, 0u) << o.path;
  }
}

// The cartridge's serial is asked of the drive until one read succeeds, then
// no more: every flush opens a local cache file and names it after it.
TEST_F(TreeBuild, TheSerialOfTheCacheNamesIsReadOnceItWasRead) {
  ASSERT_TRUE(fx.ok());
  std::vector<uint8_t> serial(32, ' ');
  std::memcpy(serial.data(), "CART42", 6);
  fx.drive().set_attribute(0x0401, serial);
  kvxudfsr_mount* mp = fx.mount();
  char name[KVXUDFSR_LOCAL_CACHE_NAME_SIZE];
  auto& d = fx.drive();
  d.inject_attribute_read_error(1, 0x0401);
  std::uint64_t asked = d.command_count(0x8C);
  ASSERT_EQ(kvxudfsr_cache_create_local_fs_cache_name(mp, name, sizeof name, nullptr), 0);
  EXPECT_EQ(std::string(name).rfind("CART42_", 0), std::string::npos) << name;
  EXPECT_EQ(d.command_count(0x8C) - asked, 1u);
  for (int i = 0; i < 3; ++i) {
    asked = d.command_count(0x8C);
    ASSERT_EQ(kvxudfsr_cache_create_local_fs_cache_name(mp, name, sizeof name, nullptr), 0);
    EXPECT_EQ(std::string(name).rfind("CART42_", 0), 0u) << name;
    EXPECT_EQ(d.command_count(0x8C) - asked, i == 0 ? 1u : 0u) << i;
  }
}

// The FS local cache file: named after the medium serial number of the
// cartridge memory and the time, made in the agent's folder, and gone again
// once the tree is built.
TEST_F(TreeBuild, TheLocalCacheFileIsNamedAfterTheSerialAndRemoved) {
  ASSERT_TRUE(fx.ok());
  std::vector<uint8_t> serial(32, 0);
  std::memcpy(serial.data(), "SER 0123  ", 10);
  fx.drive().set_attribute(0x0401, serial);
  kvxudfsr_mount* mp = fx.mount();
  char name[KVXUDFSR_LOCAL_CACHE_NAME_SIZE];
  ASSERT_EQ(kvxudfsr_cache_create_local_fs_cache_name(mp, name, sizeof name, nullptr), 0);
  const std::string n(name);
  ASSERT_EQ(n.size(), std::string("SER_0123_").size() + 17) << n;
  EXPECT_EQ(n.rfind("SER_0123_", 0), 0u) << n;
  EXPECT_EQ(n.find_first_not_of("0123456789", 9), std::string::npos) << n;

  ASSERT_EQ(kvxudfsr_cache_local_cache_open(mp, KVXUDFSR_LOCAL_CACHE_OPEN_MODE, nullptr), 0);
  const std::filesystem::path folder =
      jex::platform::host_path("/opt/qorv/jexudf/FsCacheFile") + std::string("/Caches/LocalCache");
  EXPECT_TRUE(std::filesystem::exists(folder / mp->local_fscache_name)) << mp->local_fscache_name;
  const std::string opened = mp->local_fscache_name;
  ASSERT_EQ(kvxudfsr_cache_local_fs_cache_del(mp, 0, nullptr), 0);
  EXPECT_FALSE(std::filesystem::exists(folder / opened));
  EXPECT_EQ(mp->local_fscache_handle, -1);
  EXPECT_EQ(mp->local_fscache_name[0], '\0');

  ASSERT_EQ(kvxudfsr_cache_init(mp, nullptr, 0, 0), 0);
  size_t left = 0;
  for (const auto& f : std::filesystem::directory_iterator(folder)) left += f.path().filename().string().rfind("SER_0123_", 0) == 0;
  EXPECT_EQ(left, 0u);
}

// The salvage mount's check: after the construction the search starts at
// the lowest metadata block no entry led to.
TEST_F(TreeBuild, CheckEfeSearchesFromTheFirstBlockNoEntryReached) {
  ASSERT_TRUE(fx.ok());
  std::vector<bool> reached(fx.image_size() / 2048, false);
  reached[0] = reached[1] = true;  // the file set descriptor and its terminator
  for (const FixtureEntry& e : fx.entries()) {
    reached[e.efe_lbn] = true;
    if (e.stream_dir_lbn) reached[e.stream_dir_lbn] = reached[e.parity_efe_lbn] = true;
    for (uint32_t a : e.aed_lbns) reached[a] = true;
    for (uint32_t b = 0; e.dir && b < (e.data_length + 2047) / 2048; ++b) reached[e.data_lbn + b] = true;
  }
  // A file deleted from its folder: no entry leads to its own entry.
  const FixtureEntry& lost = fx.entry("/dir_1/file_3.dat");
  Corruptor(fx).edit_fid(lost.path, [](fileid_desc& f, uint8_t*) { f.file_char |= UDF_FILE_CHAR_DELETED; });
  reached[lost.efe_lbn] = false;
  const uint32_t expected =
      static_cast<uint32_t>(std::find(reached.begin(), reached.end(), false) - reached.begin());
  ASSERT_LE(expected, lost.efe_lbn);
  kvxudfsr_mount* mp = fx.mount();
  mp->ext_flags |= KVXUDFSR_EXT_EXEC_RB | KVXUDFSR_EXT_CHECK_EFE | KVXUDFSR_EXT_MERGE_EFE;
  g_search_calls = g_merge_calls = 0;
  ASSERT_EQ(kvxudfsr_cache_init(mp, nullptr, 0, 0), 0);
  EXPECT_EQ(g_search_calls, 1);
  EXPECT_EQ(g_merge_calls, 0);  // the check wins over the merge
  EXPECT_EQ(g_search_block, expected);
  EXPECT_EQ(mp->mount_info.MountStatus, KVXFS_MOUNT_STATUS_NO_ERROR);
  EXPECT_EQ(mp->mount_info.VolumeStatus & 0x95, 0x85);
  EXPECT_EQ(mp->block_read_bitmap, nullptr);
}

TEST_F(TreeBuild, MergeEfeMarksTheVolumeRolledBack) {
  ASSERT_TRUE(fx.ok());
  kvxudfsr_mount* mp = fx.mount();
  mp->ext_flags |= KVXUDFSR_EXT_EXEC_RB | KVXUDFSR_EXT_MERGE_EFE;
  g_search_calls = g_merge_calls = 0;
  ASSERT_EQ(kvxudfsr_cache_init(mp, nullptr, 0, 0), 0);
  EXPECT_EQ(g_search_calls, 0);
  EXPECT_EQ(g_merge_calls, 1);
  EXPECT_TRUE(mp->mount_info.WriteProtectReasonFlags & KVXFS_WRITE_PROTECT_ROLLBACKED_VOLUME);
  EXPECT_EQ(mp->mount_info.VolumeStatus & 0x96, 0x86);
}

// The FS-management cache: filled from the disc at 1 MiB, and read again on
// a later mount without the disc (damage on the disc is not seen).
TEST_F(TreeBuild, TheFsManagementCacheIsFilledAndThenUsed) {
  ASSERT_TRUE(fx.ok());
  const char name[] = "fsmanage_stand_in";
  kvxudfsr_mount* mp = fx.mount();
  int32_t handle = -1;
  int cache_err = 0;
  ASSERT_EQ(kvxudfsr_metacache_localfile_open(mp, name, 3, &handle, &cache_err), 0);
  mp->fsmanage_cache_handle = handle;
  ASSERT_EQ(kvxudfsr_cache_init(mp, nullptr, 0, 1), 0);
  expect_whole_tree(fx, mp);
  kvxudfsr_metacache_file_close(mp, handle);
  mp->fsmanage_cache_handle = -1;
  fx.release_mount();

  Corruptor(fx).fid_bad_crc("/dir_0/file_3.dat");
  mp = fx.mount();
  ASSERT_EQ(kvxudfsr_metacache_localfile_open(mp, name, 3, &handle, &cache_err), 0);
  mp->fsmanage_cache_handle = handle;
  ASSERT_EQ(kvxudfsr_cache_init(mp, nullptr, 1, 0), 0);
  EXPECT_NE(jexudffs_fixtures::find_node(mp, "/dir_0/file_3.dat"), nullptr);
  EXPECT_EQ(mp->mount_info.MountStatus, KVXFS_MOUNT_STATUS_NO_ERROR);
  kvxudfsr_metacache_file_close(mp, handle);
  mp->fsmanage_cache_handle = -1;
  fx.release_mount();

  // Without the cache the damage is met.
  mp = fx.mount();
  ASSERT_EQ(kvxudfsr_cache_init(mp, nullptr, 0, 0), 0);
  EXPECT_EQ(jexudffs_fixtures::find_node(mp, "/dir_0/file_3.dat"), nullptr);
  EXPECT_EQ(mp->mount_info.MountStatus, KVXFS_MOUNT_STATUS_INCONSISTED_VOLUME);
}

// Building again below the kept root (the all-erase flush) gives the same
// tree.
TEST_F(TreeBuild, ReconstructKeepsTheRootAndReadsTheRestAgain) {
  ASSERT_TRUE(fx.ok());
  kvxudfsr_mount* mp = fx.mount();
  ASSERT_EQ(kvxudfsr_cache_init(mp, nullptr, 0, 0), 0);
  kvxudfsr_cache_node* root = mp->root_node;
  kvxudfsr_cache_node* shadow = mp->shadow_node;
  kvxudfsr_cache_term_sub(mp);
  int32_t handle = -1;
  int cache_err = 0;
  ASSERT_EQ(kvxudfsr_metacache_localfile_open(mp, "reconstruct", 3, &handle, &cache_err), 0);
  mp->fsmanage_cache_handle = handle;
  ASSERT_EQ(kvxudfsr_read_metadata_file(mp, nullptr, nullptr, 1), 0);
  ASSERT_EQ(kvxudfsr_cache_construct(mp, kvxudfsr_cache_metadata_image_size(mp), nullptr, 1, 1), 0);
  EXPECT_EQ(mp->root_node, root);
  EXPECT_EQ(mp->shadow_node, shadow);
  // Stream nodes take the next ids of the mount's counter.
  expect_whole_tree(fx, mp, KVXUDFSR_STREAM_OBJID_BASE + 1);
  EXPECT_EQ(mp->num_files, fx.file_count());
  kvxudfsr_metacache_file_close(mp, handle);
  mp->fsmanage_cache_handle = -1;
}

}  // namespace
