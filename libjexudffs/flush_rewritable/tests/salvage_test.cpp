// The salvage mounts over the shared test volume (real driver on the
// virtual drive, real cache agent). The disc is put into the state an
// interrupted flush leaves: the lost file's data and its entry are in the
// metadata file, its directory as the metadata file has it does not name it,
// and the directory data the flush wrote (the directory's entry with its
// data block, which still names the file) lie on the disc ahead of the
// metadata extent. The checkEFE mount must find that file and list it; the
// list saved as the extended-file-entry cache file must bring it back in the
// mergeEFE mount.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "jex/platform/paths.h"
#include "jex/sim/virtual_drive.h"
#include "kvxudfsr/cachefile.h"
#include "kvxudfsr/descriptors.h"
#include "kvxudfsr/extent.h"
#include "kvxudfsr/mount.h"
#include "kvxudfsr/node.h"
#include "kvxudfsr/node_cache.h"
#include "kvxudfsr/tree.h"
#include "kvxudfsr/unreferenced.h"
#include "volume_fixture.h"

namespace {

using jexudffs_fixtures::Corruptor;
using jexudffs_fixtures::FixtureEntry;
using jexudffs_fixtures::FixtureExtent;
using jexudffs_fixtures::VolumeFixture;

constexpr uint32_t kBlock = 2048;
constexpr uint32_t kUnit = 32;
const char kLost[] = "/dir_1/file_3.dat";
const char kDir[] = "/dir_1";

uint32_t le32(const uint8_t* p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24; }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

class Salvage : public ::testing::Test {
 protected:
  void SetUp() override {
    fx = std::make_unique<VolumeFixture>(0xE1, jexudffs_fixtures::small_tree_shape());
    ASSERT_TRUE(fx->ok());
    lose_file();
  }
  void TearDown() override {
    if (fx) fx->release_mount();
  }

  // The disc as the interrupted flush left it.
  void lose_file() {
    const FixtureEntry& lost = fx->entry(kLost);
    const FixtureEntry& dir = fx->entry(kDir);
    new_id = fx->max_unique_id() + 100;
    Corruptor c(*fx);
    // Newer than every file of the tree, a real-time file as the user agent
    // makes them.
    c.edit_efe(kLost, [&](extended_file_entry& e) {
      e.icbtag.file_type = UDF_FILE_TYPE_REALTIME;
      e.unique_id = new_id;
    });
    // The directory's data block as the flush wrote it: it names the file.
    const uint32_t fid_block = dir.data_lbn + static_cast<uint32_t>(lost.fid_offset / kBlock);
    fid_at = static_cast<uint32_t>(lost.fid_offset % kBlock);
    c.edit_fid(kLost, [&](fileid_desc& f, uint8_t*) { f.icb.ad_id = static_cast<uint32_t>(new_id); });
    std::vector<uint8_t> written_dir = fx->metadata_block(dir.efe_lbn);
    std::vector<uint8_t> written_fids = fx->metadata_block(fid_block);
    // ... while the directory the metadata file holds does not.
    c.edit_fid(kLost, [](fileid_desc& f, uint8_t*) { f.file_char |= UDF_FILE_CHAR_DELETED; });

    // The flushed directory data, in the last unit before the metadata
    // extent (past the lost file's data).
    unit = fx->image_lsn() / kUnit * kUnit - kUnit;
    ASSERT_GE(unit, end_of(lost)) << "the lost file's data must lie before the directory data";
    written_dir.insert(written_dir.end(), written_fids.begin(), written_fids.end());
    fx->drive().write_image(0, unit, written_dir);
  }
  uint32_t end_of(const FixtureEntry& e) {
    const FixtureExtent& x = e.extents.back();
    return fx->mount()->first_physical_lsn + x.lbn + (x.length + kBlock - 1) / kBlock;
  }

  // A fresh mount record built with the salvage flags.
  kvxudfsr_mount* mount_with(uint32_t flags, int expect = 0) {
    fx->release_mount();
    kvxudfsr_mount* mp = fx->mount();
    if (!mp) return nullptr;
    mp->ext_flags |= KVXUDFSR_EXT_EXEC_RB | flags;
    EXPECT_EQ(kvxudfsr_cache_init(mp, nullptr, 0, 0), expect);
    return mp;
  }
  std::string cache_name(kvxudfsr_mount* mp) {
    char name[KVX_CACHE_NAME_SIZE] = {};
    EXPECT_EQ(kvxudfsr_cache_create_EFE_cache_name(mp, name, sizeof name, nullptr), 0);
    return name;
  }
  // The list as the tools save it: the cache file of that state.
  void save_cache_file(const std::string& name, const std::vector<uint8_t>& entries, uint32_t count,
                       bool spoil_crc = false) {
    const std::filesystem::path folder =
        jex::platform::host_path("/opt/qorv/jexudf/FsCacheFile") + "/Caches/EFECache";
    std::vector<uint8_t> file(KVXUDFSR_EFE_CACHE_HEAD, 0);
    put_le32(&file[0], 1);
    put_le32(&file[4], count);
    put_le32(&file[8], static_cast<uint32_t>(KVXUDFSR_EFE_CACHE_HEAD + entries.size()));
    put_le32(&file[20], kvxudfsr_calc_crc32(entries.data(), entries.size()) ^ (spoil_crc ? 1u : 0u));
    file.insert(file.end(), entries.begin(), entries.end());
    std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    out.close();
    ::chmod((folder / name).c_str(), 0600);
  }
  std::vector<uint8_t> listed_entries(kvxudfsr_mount* mp) {
    const uint8_t* l = mp->salvage_file_info_list;
    if (!l) return {};
    return std::vector<uint8_t>(l + KVXUDFSR_SALVAGE_LIST_HEAD, l + le32(l + 4));
  }

  std::unique_ptr<VolumeFixture> fx;
  uint64_t new_id = 0;
  uint32_t unit = 0;
  uint32_t fid_at = 0;
};

TEST_F(Salvage, CheckEfeFindsTheLostFileAndMergeEfeBringsItBack) {
  kvxudfsr_mount* mp = mount_with(0);
  ASSERT_NE(mp, nullptr);
  EXPECT_EQ(jexudffs_fixtures::find_node(mp, kLost), nullptr) << "the directory must not name the file";

  mp = mount_with(KVXUDFSR_EXT_CHECK_EFE);
  ASSERT_NE(mp, nullptr);
  ASSERT_NE(mp->salvage_file_info_list, nullptr);
  const uint8_t* list = mp->salvage_file_info_list;
  ASSERT_EQ(le32(list), 1u);
  const uint8_t* h = list + KVXUDFSR_SALVAGE_LIST_HEAD;
  EXPECT_EQ(le32(list + 4), KVXUDFSR_SALVAGE_LIST_HEAD + KVXUDFSR_SALVAGE_HEAD_SIZE + 3 * kBlock);
  // The unit read (64 KiB from where the search began) holds the FID block.
  const uint32_t first = le32(h + KVXUDFSR_SALVAGE_FIRST_SECTOR);
  EXPECT_LE(first, unit + 1);
  EXPECT_GT(first + kUnit, unit + 1);
  EXPECT_EQ(le32(h + KVXUDFSR_SALVAGE_FID_SECTOR), unit + 1);
  EXPECT_EQ(le16(h + KVXUDFSR_SALVAGE_FID_OFFSET), fid_at);
  EXPECT_EQ(h[KVXUDFSR_SALVAGE_HAS_STREAM], 0);
  const uint8_t* blocks = h + KVXUDFSR_SALVAGE_HEAD_SIZE;
  EXPECT_EQ(std::memcmp(blocks, fx->metadata_block(fx->entry(kDir).efe_lbn).data(), kBlock), 0);
  EXPECT_EQ(std::memcmp(blocks + 2 * kBlock, fx->metadata_block(fx->entry(kLost).efe_lbn).data(), kBlock), 0);
  EXPECT_EQ(mp->mount_info.MountStatus, KVXFS_MOUNT_STATUS_NO_ERROR);
  const std::string name = cache_name(mp);
  ASSERT_FALSE(name.empty());
  EXPECT_EQ(name.find('/'), std::string::npos);
  const std::vector<uint8_t> entries = listed_entries(mp);

  save_cache_file(name, entries, 1);
  mp = mount_with(KVXUDFSR_EXT_MERGE_EFE);
  ASSERT_NE(mp, nullptr);
  kvxudfsr_cache_node* n = jexudffs_fixtures::find_node(mp, kLost);
  ASSERT_NE(n, nullptr);
  const FixtureEntry& lost = fx->entry(kLost);
  EXPECT_EQ(uint64_t{n->udf_data->efe.unique_id}, new_id);
  EXPECT_EQ(uint64_t{n->udf_data->efe.inf_len}, lost.size);
  EXPECT_EQ(n->udf_data->efe_loc, lost.efe_lbn);
  const kvxudfsr_extent_entry* x = TAILQ_FIRST(&n->udf_data->extent_list.entries);
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->extent.loc.lb_num, lost.extents.front().lbn);
  EXPECT_EQ(jexudffs_fixtures::find_child_by_id(mp, jexudffs_fixtures::find_node(mp, kDir), new_id), n);
  EXPECT_NE(mp->mount_info.WriteProtectReasonFlags & KVXFS_WRITE_PROTECT_ROLLBACKED_VOLUME, 0u);
  ASSERT_NE(mp->salvage_file_info_list, nullptr);
  EXPECT_EQ(le32(mp->salvage_file_info_list), 1u);
}

// Blocks a flush handed out but never wrote lie below the entries of later
// flushes; the search passes over them to the lost file's entry.
TEST_F(Salvage, CheckEfePassesOverFreeBlocksBelowTheLostFile) {
  const FixtureEntry& lost = fx->entry(kLost);
  const FixtureEntry* below = nullptr;
  for (const FixtureEntry& e : fx->entries())
    if (!e.dir && e.parent != kDir && e.efe_lbn < lost.efe_lbn && e.aed_lbns.empty() && e.stream_dir_lbn == 0 &&
        e.hash_id == 0)
      below = &e;
  ASSERT_NE(below, nullptr);
  Corruptor(*fx).edit_fid(below->path, [](fileid_desc& f, uint8_t*) { f.file_char |= UDF_FILE_CHAR_DELETED; });
  fx->put_metadata_block(below->efe_lbn, std::vector<uint8_t>(kBlock, 0));

  kvxudfsr_mount* mp = mount_with(KVXUDFSR_EXT_CHECK_EFE);
  ASSERT_NE(mp, nullptr);
  ASSERT_NE(mp->salvage_file_info_list, nullptr);
  EXPECT_EQ(le32(mp->salvage_file_info_list), 1u);
  const uint8_t* blocks = mp->salvage_file_info_list + KVXUDFSR_SALVAGE_LIST_HEAD + KVXUDFSR_SALVAGE_HEAD_SIZE;
  EXPECT_EQ(std::memcmp(blocks + 2 * kBlock, fx->metadata_block(lost.efe_lbn).data(), kBlock), 0);
}

// A cache file that does not check out merges nothing; entries that do not
// fit the tree are left out of the list. Each case edits the saved entry.
TEST_F(Salvage, MergeEfeLeavesOutWhatDoesNotCheckOut) {
  kvxudfsr_mount* mp = mount_with(KVXUDFSR_EXT_CHECK_EFE);
  ASSERT_NE(mp, nullptr);
  const std::string name = cache_name(mp);
  const std::vector<uint8_t> entry = listed_entries(mp);
  ASSERT_EQ(entry.size(), KVXUDFSR_SALVAGE_HEAD_SIZE + 3 * kBlock);

  struct Case {
    const char* what;
    bool spoil_crc;
    std::function<void(std::vector<uint8_t>&)> edit;
    uint32_t count;
    uint32_t listed;
  };
  auto reseal = [](uint8_t* desc) {
    const uint16_t crc_len = le16(desc + 10);
    kvxudfsr_fill_udf_tag_checksum_and_crc(desc, 16u + crc_len);
  };
  const uint32_t parent_at = KVXUDFSR_SALVAGE_HEAD_SIZE;
  const uint32_t file_at = KVXUDFSR_SALVAGE_HEAD_SIZE + 2 * kBlock;
  const Case cases[] = {
      {"bad CRC", true, nullptr, 1, 0},
      {"parent not in the tree", false,
       [&](std::vector<uint8_t>& e) {
         put_le32(&e[parent_at + offsetof(extended_file_entry, unique_id)], 0x7777777u);
         reseal(&e[parent_at]);
       },
       1, 0},
      {"file entry spoiled", false, [&](std::vector<uint8_t>& e) { e[file_at + 20] ^= 0xFF; }, 1, 0},
      {"FID offset past its block", false,
       [&](std::vector<uint8_t>& e) { e[KVXUDFSR_SALVAGE_FID_OFFSET] = 0xF0, e[KVXUDFSR_SALVAGE_FID_OFFSET + 1] = 0x07; },
       1, 0},
      {"more AED blocks than the file holds", false,
       [&](std::vector<uint8_t>& e) { e[KVXUDFSR_SALVAGE_AED_COUNT] = 5; }, 1, 0},
      {"a second, cut entry", false,
       [&](std::vector<uint8_t>& e) { e.insert(e.end(), e.begin(), e.begin() + 100); }, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> e = entry;
    if (c.edit) c.edit(e);
    save_cache_file(name, e, c.count, c.spoil_crc);
    mp = mount_with(KVXUDFSR_EXT_MERGE_EFE);
    ASSERT_NE(mp, nullptr);
    EXPECT_EQ(jexudffs_fixtures::find_node(mp, kLost) != nullptr, c.listed == 1);
    if (c.spoil_crc) {
      EXPECT_EQ(mp->salvage_file_info_list, nullptr);
    } else {
      ASSERT_NE(mp->salvage_file_info_list, nullptr);
      EXPECT_EQ(le32(mp->salvage_file_info_list), c.listed);
    }
  }
}

// Without a cache file the merge mount goes on with nothing merged; a lost
// file that is not newer than the tree is not taken by the search.
TEST_F(Salvage, NothingToMergeAndNoNewerFile) {
  kvxudfsr_mount* mp = mount_with(KVXUDFSR_EXT_MERGE_EFE);
  ASSERT_NE(mp, nullptr);
  EXPECT_EQ(jexudffs_fixtures::find_node(mp, kLost), nullptr);
  EXPECT_EQ(mp->salvage_file_info_list, nullptr);

  Corruptor(*fx).edit_efe(kLost, [](extended_file_entry& e) { e.unique_id = 17; });
  mp = mount_with(KVXUDFSR_EXT_CHECK_EFE);
  ASSERT_NE(mp, nullptr);
  EXPECT_EQ(mp->salvage_file_info_list, nullptr);
}

}  // namespace
