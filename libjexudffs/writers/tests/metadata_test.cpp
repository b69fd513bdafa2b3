// The metadata file: growth at the next writable address, remapping of
// replaced blocks, whole rewrites, zero fill, the copy into a cache file, and
// the file set descriptor that lives in it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <jex/sim/virtual_drive.h>

#include "kvxudfsr/descriptors.h"
#include "kvxudfsr/efe.h"
#include "kvxudfsr/fsd.h"
#include "kvxudfsr/metadata.h"
#include "standin_services.h"
#include "writers_internal.h"

using namespace writers_test;

namespace {

struct Ext {
  uint32_t lbn;
  uint32_t blocks;
  bool operator==(const Ext& o) const { return lbn == o.lbn && blocks == o.blocks; }
};

std::vector<Ext> extents(const kvxudfsr_extent_list* list) {
  std::vector<Ext> out;
  for (auto* e = TAILQ_FIRST(&list->entries); e; e = TAILQ_NEXT(e, link))
    out.push_back({e->extent.loc.lb_num, EXTENT_LENGTH(e->extent.len) / 2048});
  return out;
}

std::vector<Ext> main_extents(kvxudfsr_mount* mp) { return extents(&mp->partition[0].extent_list); }

void set_list(kvxudfsr_mount* mp, const std::vector<Ext>& exts) {
  for (int i = 0; i < 2; ++i) {
    kvxudfsr_extent_list_remove_all(&mp->partition[i].extent_list);
    uint64_t len = 0;
    for (const Ext& e : exts) {
      add_extent(&mp->partition[i].extent_list, e.blocks * 2048, e.lbn, KVXUDFSR_PART_PHYSICAL);
      len += e.blocks * 2048ull;
    }
    mp->partition[i].length = len;
  }
}

uint32_t physical(kvxudfsr_mount* mp, uint32_t lbn) {
  uint64_t left = 0;
  return kvxudfsr_offset2lbn(mp, &mp->partition[0].extent_list, uint64_t{lbn} * 2048, &left);
}

class MetadataTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_world(1, true); }
};

TEST_F(MetadataTest, GrowthReservesWholeUnitsAtTheNwa) {
  struct Case {
    uint32_t need;
    uint32_t reserve;
    uint32_t nwa;
    bool whole;
    std::vector<Ext> want;
  };
  // The metadata file holds 64 blocks at 0x200; the NWA right after them
  // continues the last extent, a later NWA starts a new one.
  const Case cases[] = {
      {1, 32, 4096 + 0x240, false, {{0x200, 96}}},
      {33, 64, 4096 + 0x240, false, {{0x200, 128}}},
      {1, 32, 4096 + 0x300, false, {{0x200, 64}, {0x300, 32}}},
      {40, 64, 4096 + 0x300, true, {{0x300, 64}}},
  };
  for (const Case& c : cases) {
    reset_world(1, true, c.nwa);
    Mount m(true, 0x200, 64);
    kvxudfsr_metadata_reserve res{};
    ASSERT_EQ(kvxudfsr_relocate_metadata_file(m.get(), c.need, c.whole, &res, nullptr), 0);
    EXPECT_EQ(res.nwa, c.nwa);
    EXPECT_EQ(res.blocks, c.reserve);
    EXPECT_EQ(main_extents(m.get()), c.want);
    EXPECT_EQ(extents(&m->partition[1].extent_list), c.want);
    uint32_t total = 0;
    for (const Ext& e : c.want) total += e.blocks;
    EXPECT_EQ(m->partition[0].length, total * 2048ull);
    if (c.whole) {
      EXPECT_EQ(m->partition[0].start_lsn, c.nwa);
    }
  }
  // A track-information failure changes nothing.
  reset_world(1, true);
  Mount m(true, 0x200, 64);
  services().disc_change_error = EIO;
  // The driver holds no track information yet: the slot is loaded first.
  EXPECT_EQ(kvxudfsr_relocate_metadata_file(m.get(), 1, 1, nullptr, nullptr), EIO);
  EXPECT_EQ(main_extents(m.get()), (std::vector<Ext>{{0x200, 64}}));
}

// Walk order of the remapping: the root, then each directory's children as
// directories come off the stack.
std::vector<kvxudfsr_cache_node*> walk(kvxudfsr_cache_node* root) {
  std::vector<kvxudfsr_cache_node*> order{root}, stack{root};
  while (!stack.empty()) {
    auto* dir = stack.back();
    stack.pop_back();
    for (auto* c = TAILQ_FIRST(&dir->uid_list); c; c = TAILQ_NEXT(c, uid_list_link)) {
      order.push_back(c);
      if (c->file_char & UDF_FILE_CHAR_DIR) stack.push_back(c);
    }
  }
  return order;
}

TEST_F(MetadataTest, RemapSplitsAroundTheOldCopy) {
  Mount m(true, 0x200, 0);
  // Logical 0-9 at 100-109, logical 10-13 (the new copies) at 300-303.
  set_list(m.get(), {{100, 10}, {300, 4}});
  kvxudfsr_cache_node* root = new_node(m.get(), nullptr, "", true);
  root->udf_data->efe_loc = 4;
  root->udf_data->replace_efe_loc = 11;
  root->partial_write = 1;
  int over = 0;
  ASSERT_EQ(kvxudfsr_rebuild_metadata_extent_list_ex(m.get(), root, 0, &over), 0);
  EXPECT_EQ(over, 0);
  EXPECT_EQ(main_extents(m.get()), (std::vector<Ext>{{100, 4}, {301, 1}, {105, 5}, {300, 1}, {302, 2}}));
  EXPECT_EQ(physical(m.get(), 4), 301u);
  EXPECT_EQ(root->partial_write, 0u);
  EXPECT_EQ(m->replace_applied_count, 1u);

  // A one-block extent is replaced whole, and the one-block extent that held
  // the copy disappears.
  set_list(m.get(), {{100, 1}, {200, 3}, {400, 1}});
  m->replace_applied_count = 0;
  root->udf_data->efe_loc = 0;
  root->udf_data->replace_efe_loc = 4;
  root->partial_write = 1;
  ASSERT_EQ(kvxudfsr_rebuild_metadata_extent_list_ex(m.get(), root, 0, &over), 0);
  EXPECT_EQ(main_extents(m.get()), (std::vector<Ext>{{400, 1}, {200, 3}}));

  // Lists that would not fit the metadata file's descriptors stay as they
  // were and the caller hears of it.
  set_list(m.get(), {{100, 10}, {300, 4}});
  m->max_metadata_ad_count = 2;
  root->udf_data->efe_loc = 4;
  root->udf_data->replace_efe_loc = 11;
  root->partial_write = 1;
  ASSERT_EQ(kvxudfsr_rebuild_metadata_extent_list_ex(m.get(), root, 0, &over), 0);
  EXPECT_EQ(over, 1);
  EXPECT_EQ(main_extents(m.get()), (std::vector<Ext>{{100, 10}, {300, 4}}));
  EXPECT_EQ(root->udf_data->replace_efe_loc, INVALID_LBN);
  free_tree(root);
}

TEST_F(MetadataTest, FileSetDescriptorCopyTakesBlocksZeroAndOne) {
  Mount m(true, 0x200, 0);
  // The copy at logical 20-21 begins an extent; and again inside one.
  set_list(m.get(), {{100, 20}, {500, 4}});
  m->fsd_rewrite_pending = 20;
  int over = 0;
  ASSERT_EQ(kvxudfsr_rebuild_metadata_extent_list_for_fsd(m.get(), &over), 0);
  EXPECT_EQ(main_extents(m.get()), (std::vector<Ext>{{500, 2}, {102, 18}, {502, 2}}));
  set_list(m.get(), {{100, 20}, {500, 4}});
  m->fsd_rewrite_pending = 21;
  ASSERT_EQ(kvxudfsr_rebuild_metadata_extent_list_for_fsd(m.get(), &over), 0);
  EXPECT_EQ(main_extents(m.get()), (std::vector<Ext>{{501, 2}, {102, 18}, {500, 1}, {503, 1}}));
  EXPECT_EQ(physical(m.get(), 0), 501u);
  EXPECT_EQ(physical(m.get(), 1), 502u);
}

// --- A small flush engine over the writers, as the core drives them --------

struct Volume {
  Mount m{true, 0x200, 64};
  kvxudfsr_cache_node* root;
  std::vector<kvxudfsr_cache_node*> nodes;
  Volume() {
    m->metadata_write_start_lbn = 0;
    root = new_node(m.get(), nullptr, "", true);
    auto* d1 = new_node(m.get(), root, "d1", true);
    auto* d2 = new_node(m.get(), root, "d2", true);
    new_node(m.get(), root, "f0", false);
    new_node(m.get(), d1, "f1", false);
    new_node(m.get(), d1, "f2", false);
    new_node(m.get(), d2, "f3", false);
    nodes = walk(root);
    for (auto* n : nodes) {
      kvxudfsr_init_extended_file_entry(m.get(), 0755, &n->udf_data->efe, 1);
      n->udf_data->efe.icbtag.file_type =
          (n->file_char & UDF_FILE_CHAR_DIR) ? UDF_FILE_TYPE_DIRECTORY : UDF_FILE_TYPE_REGULAR;
    }
    m->root_node = root;
  }
  ~Volume() { free_tree(root); }

  int write_entry(kvxudfsr_cache_node* n, uint32_t lbn, uint32_t write_lbn) {
    return kvxudfsr_flush_extended_file_entry(m.get(), 0, lbn, write_lbn, KVXUDFSR_PERM_MASK_ALL, &n->udf_data->efe,
                                              &n->udf_data->extent_list, nullptr, &n->udf_data->aed_info, 0, n,
                                              INVALID_LBN, 0);
  }

  uint32_t list_blocks() {
    return static_cast<uint32_t>(kvxudfsr_extent_list_get_selected_length(&m->partition[0].extent_list, 0) / 2048);
  }

  // Rest of the flush: the file's length follows its map, the unused tail is
  // zero-filled, and the metadata file's entries are written anew at the NWA.
  void finish(uint32_t used_blocks) {
    for (int i = 0; i < 2; ++i) m->partition[i].length = uint64_t{list_blocks()} * 2048;
    m->metadata_write_start_lbn = used_blocks - 1;
    ASSERT_EQ(kvxudfsr_zero_fill_free_metadata_blocks(m.get(), nullptr), 0);
    const uint32_t at = disc_nwa() - 4096;
    for (int i = 0; i < 2; ++i) {
      extended_file_entry& e = m->partition[i].efe;
      if (!e.tag.id) kvxudfsr_init_extended_file_entry(m.get(), 0600, &e, 0);
      e.icbtag.file_type = i ? UDF_FILE_TYPE_METADATA_MIRROR : UDF_FILE_TYPE_METADATA;
      e.inf_len = m->partition[i].length;
      ASSERT_EQ(kvxudfsr_flush_extended_file_entry(m.get(), KVXUDFSR_PART_PHYSICAL, at + i, at + i,
                                                   KVXUDFSR_PERM_MASK_ALL, &e, &m->partition[i].extent_list, nullptr,
                                                   nullptr, 0, nullptr, m->partition[i].efe_loc, i),
                0);
      m->partition[i].efe_loc = at + i;
    }
  }

  // Writes every node anew into a whole new metadata file.
  void flush_all(uint32_t version) {
    m->flushAllMetadata = 1;
    kvxudfsr_metadata_reserve res{};
    ASSERT_EQ(kvxudfsr_relocate_metadata_file(m.get(), static_cast<uint32_t>(nodes.size()) + 2, 1, &res, nullptr), 0);
    m->metadata_write_start_lbn = 0;
    for (auto* n : nodes) {
      const uint32_t w = kvxudfsr_allocate_metadata_blocks(m.get(), 1, nullptr);
      n->udf_data->efe_loc = n->udf_data->replace_efe_loc = w;
      n->udf_data->efe.inf_len = version;
      ASSERT_EQ(write_entry(n, w, w), 0);
      n->partial_write = 0;
    }
    ASSERT_EQ(kvxudfsr_flush_file_set_desc(m.get(), &m->fsd, nullptr), 0);
    m->flushAllMetadata = 0;
    finish(m->metadata_write_start_lbn);
  }

  // Writes new copies of the dirty nodes and remaps them; false when the
  // remapped list would not fit (the caller then flushes all).
  bool flush_partial(const std::vector<kvxudfsr_cache_node*>& dirty, uint32_t version) {
    const uint32_t start = list_blocks();
    auto pass = [&](int counting) {
      m->flush_sizing_pass = counting;
      m->replace_blk_count = 0;
      m->metadata_write_start_lbn = start;
      for (auto* n : nodes) {
        if (std::find(dirty.begin(), dirty.end(), n) == dirty.end()) continue;
        const uint32_t w = kvxudfsr_allocate_metadata_blocks(m.get(), 1, nullptr);
        n->udf_data->replace_efe_loc = w;
        m->replace_blk_count++;
        n->partial_write = 1;
        n->udf_data->efe.inf_len = version;
        EXPECT_EQ(write_entry(n, n->udf_data->efe_loc, w), 0);
      }
    };
    pass(1);
    const uint32_t need = m->metadata_write_start_lbn - start;
    kvxudfsr_metadata_reserve res{};
    EXPECT_EQ(kvxudfsr_relocate_metadata_file(m.get(), need, 0, &res, nullptr), 0);
    pass(0);
    m->replace_applied_count = 0;
    int over = 0;
    EXPECT_EQ(kvxudfsr_rebuild_metadata_extent_list_ex(m.get(), root, 0, &over), 0);
    for (auto* n : nodes) n->udf_data->replace_efe_loc = INVALID_LBN;
    if (over) return false;
    finish(start);
    return true;
  }

  // Every node's entry, found through the metadata file's map, is its last
  // version; and the metadata file's entry on the disc records that map.
  void check(uint32_t version_of_all, const std::vector<std::pair<kvxudfsr_cache_node*, uint32_t>>& versions = {}) {
    for (auto* n : nodes) {
      const uint32_t lsn = kvxudfsr_lbn2lsn(m.get(), 0, n->udf_data->efe_loc, nullptr);
      ASSERT_NE(lsn, INVALID_LSN);
      auto blk = read_sectors(lsn, 1);
      extended_file_entry e;
      int na = 0;
      ASSERT_EQ(kvxudfsr_read_extended_file_entry(m.get(), blk.data(), 2048, 0, &e, nullptr, &na, nullptr, 0), 0)
          << n->vfs_name;
      uint32_t want = version_of_all;
      for (auto& v : versions)
        if (v.first == n) want = v.second;
      EXPECT_EQ(uint64_t{e.inf_len}, want) << n->vfs_name;
      EXPECT_EQ(e.tag.tag_loc, n->udf_data->efe_loc);
      EXPECT_EQ(uint64_t{e.unique_id}, uint64_t{n->udf_data->efe.unique_id});
    }
    auto blk = read_sectors(4096 + m->partition[0].efe_loc, 1);
    extended_file_entry me;
    kvxudfsr_extent_list list;
    kvxudfsr_extent_list_init(&list);
    int na = 0;
    ASSERT_EQ(kvxudfsr_read_extended_file_entry(m.get(), blk.data(), 2048, KVXUDFSR_PART_PHYSICAL, &me, &list, &na,
                                                nullptr, 1),
              0);
    EXPECT_EQ(extents(&list), main_extents(m.get()));
    EXPECT_EQ(extents(&m->partition[1].extent_list), main_extents(m.get()));
    kvxudfsr_extent_list_destory(&list);
    const auto twice = rewritten_sectors();
    EXPECT_TRUE(twice.empty()) << "first sector written twice: " << twice[0];
  }
};

TEST_F(MetadataTest, PartialFlushesNeverRewriteInPlace) {
  reset_world(1, true, 4096 + 0x240);
  Volume v;
  v.flush_all(1);
  v.check(1);
  auto& n = v.nodes;
  // Several flushes, each rewriting a different set of entries.
  ASSERT_TRUE(v.flush_partial({n[2], n[4]}, 2));
  v.check(1, {{n[2], 2}, {n[4], 2}});
  ASSERT_TRUE(v.flush_partial({n[0], n[4], n[6]}, 3));
  v.check(1, {{n[0], 3}, {n[2], 2}, {n[4], 3}, {n[6], 3}});
  ASSERT_TRUE(v.flush_partial({n[1], n[2], n[3], n[5]}, 4));
  v.check(1, {{n[0], 3}, {n[1], 4}, {n[2], 4}, {n[3], 4}, {n[4], 3}, {n[5], 4}, {n[6], 3}});
  // The map was rearranged, not rewritten: several extents by now.
  EXPECT_GT(main_extents(v.m.get()).size(), 2u);
}

TEST_F(MetadataTest, OverflowingMapIsRewrittenWhole) {
  reset_world(1, true, 4096 + 0x240);
  Volume v;
  v.flush_all(1);
  v.m->max_metadata_ad_count = 4;
  auto& n = v.nodes;
  ASSERT_FALSE(v.flush_partial({n[1], n[3], n[5]}, 2));
  v.flush_all(2);
  v.check(2);
  EXPECT_EQ(main_extents(v.m.get()).size(), 1u);
  // The file set descriptor went into the new file too.
  const uint32_t fsd = v.m->vds.lvd._lvd_use.fsd_loc.loc.lb_num;
  auto blk = read_sectors(kvxudfsr_lbn2lsn(v.m.get(), 0, fsd, nullptr), 1);
  EXPECT_EQ(kvxudfsr::get_le16(blk.data()), UDF_TAG_ID_FSD);
}

// The disc left by several flushes, exported from the virtual drive, reads
// back from the exported image alone: the metadata file's entry gives the
// map, the map gives every node's latest entry.
TEST_F(MetadataTest, ExportedImageReadsBackFromItsOwnMetadataEntry) {
  reset_world(1, true, 4096 + 0x240);
  Volume v;
  v.flush_all(1);
  auto& n = v.nodes;
  ASSERT_TRUE(v.flush_partial({n[2], n[4]}, 2));
  ASSERT_TRUE(v.flush_partial({n[0], n[4], n[6]}, 3));

  const std::filesystem::path file = std::filesystem::path(std::getenv("JEX_ROOT")) / "slot0.img";
  ASSERT_EQ(flush_cluster_buffer(), 0);
  drive().export_slot(0, file);
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto sector = [&](uint32_t lsn) {
    std::vector<uint8_t> b(2048);
    EXPECT_EQ(::pread(fd, b.data(), b.size(), static_cast<off_t>(lsn) * 2048), 2048);
    return b;
  };

  Mount fresh(true, 0, 0);
  auto me = sector(4096 + v.m->partition[0].efe_loc);
  extended_file_entry mfe;
  int na = 0;
  ASSERT_EQ(kvxudfsr_read_extended_file_entry(fresh.get(), me.data(), 2048, KVXUDFSR_PART_PHYSICAL, &mfe,
                                              &fresh->partition[0].extent_list, &na, nullptr, 1),
            0);
  EXPECT_EQ(mfe.icbtag.file_type, UDF_FILE_TYPE_METADATA);
  fresh->partition[0].length = mfe.inf_len;
  const std::vector<std::pair<kvxudfsr_cache_node*, uint32_t>> want = {{n[0], 3}, {n[1], 1}, {n[2], 2}, {n[3], 1},
                                                                       {n[4], 3}, {n[5], 1}, {n[6], 3}};
  for (const auto& [node, version] : want) {
    const uint32_t lsn = kvxudfsr_lbn2lsn(fresh.get(), 0, node->udf_data->efe_loc, nullptr);
    ASSERT_NE(lsn, INVALID_LSN);
    auto blk = sector(lsn);
    extended_file_entry e;
    ASSERT_EQ(kvxudfsr_read_extended_file_entry(fresh.get(), blk.data(), 2048, 0, &e, nullptr, &na, nullptr, 0), 0);
    EXPECT_EQ(uint64_t{e.inf_len}, version) << node->vfs_name;
    EXPECT_EQ(uint64_t{e.unique_id}, uint64_t{node->udf_data->efe.unique_id});
  }
  ::close(fd);
}

TEST_F(MetadataTest, ZeroFillCoversTheTail) {
  Mount m(true, 0x200, 64);
  // The drive records whole clusters, so a block the fill wrote is one whose
  // marked contents turned to zeros.
  const std::vector<uint8_t> marked(64 * 2048, 0xA5);
  write_sectors(4096 + 0x200, marked.data(), static_cast<uint32_t>(marked.size()));
  m->metadata_write_start_lbn = 59;
  ASSERT_EQ(kvxudfsr_zero_fill_free_metadata_blocks(m.get(), nullptr), 0);
  const auto after = read_sectors(4096 + 0x200, 64);
  std::set<uint32_t> written;
  for (uint32_t b = 0; b < 64; ++b)
    if (std::all_of(after.begin() + b * 2048, after.begin() + (b + 1) * 2048, [](uint8_t x) { return x == 0; }))
      written.insert(4096 + 0x200 + b);
  for (uint32_t b = 0; b < 64; ++b) EXPECT_EQ(written.count(4096 + 0x200 + b), b >= 60 ? 1u : 0u) << b;
  // Nothing to fill when the pointer is at the end.
  drive().clear_command_log();
  m->metadata_write_start_lbn = 63;
  ASSERT_EQ(kvxudfsr_zero_fill_free_metadata_blocks(m.get(), nullptr), 0);
  EXPECT_TRUE(written_sectors().empty());
}

TEST_F(MetadataTest, MetadataFileCopiedIntoCacheFile) {
  Mount m(true, 0x200, 0);
  set_list(m.get(), {{0x300, 40}, {0x200, 2}});
  std::vector<uint8_t> a(40 * 2048), b(2 * 2048);
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(i / 2048 + 1);
  for (size_t i = 0; i < b.size(); ++i) b[i] = 0x77;
  write_sectors(4096 + 0x300, a.data(), static_cast<uint32_t>(a.size()));
  write_sectors(4096 + 0x200, b.data(), static_cast<uint32_t>(b.size()));
  drive().inject_read_error(4096 + 0x300 + 33);  // second 64 KiB piece of the long extent
  m->fsmanage_cache_handle = 3;
  ASSERT_EQ(kvxudfsr_read_metadata_file(m.get(), nullptr, nullptr, 1), 0);
  auto& f = services().fscache;
  ASSERT_EQ(f.size(), 0x100000u + 42 * 2048);
  const uint8_t* base = f.data() + 0x100000;
  EXPECT_EQ(memcmp(base, a.data(), 32 * 2048), 0);
  for (size_t i = 32 * 2048; i < 40 * 2048; ++i) ASSERT_EQ(base[i], 0xFF) << i;
  EXPECT_EQ(memcmp(base + 40 * 2048, b.data(), b.size()), 0);

  services().cache_agent_error = 28;
  EXPECT_EQ(kvxudfsr_read_metadata_file(m.get(), nullptr, nullptr, 1), EINVAL);
}

// A metadata file of many runs: the cache file gets every byte in place,
// and a run the agent does not take ends the copy with its error before the
// disc is read to the end.
TEST_F(MetadataTest, LongMetadataFileCopiedRunByRun) {
  constexpr uint32_t kBlocks = 3072;  // 6 MiB: six runs of the cache file
  std::vector<uint8_t> image(kBlocks * 2048);
  for (size_t i = 0; i < image.size(); i += 4) {
    const uint32_t v = static_cast<uint32_t>(i * 2654435761u);
    std::memcpy(image.data() + i, &v, 4);
  }
  write_sectors(4096 + 0x1000, image.data(), static_cast<uint32_t>(image.size()));
  {
    Mount m(true, 0x200, 0);
    set_list(m.get(), {{0x1000, kBlocks}});
    m->fsmanage_cache_handle = 3;
    ASSERT_EQ(kvxudfsr_read_metadata_file(m.get(), nullptr, nullptr, 1), 0);
    auto& f = services().fscache;
    ASSERT_EQ(f.size(), 0x100000u + image.size());
    EXPECT_EQ(memcmp(f.data() + 0x100000, image.data(), image.size()), 0);
    EXPECT_EQ(services().cache_writes, 6);
  }
  {
    Mount m(true, 0x200, 0);
    set_list(m.get(), {{0x1000, kBlocks}});
    m->fsmanage_cache_handle = 3;
    services().fscache.clear();
    services().cache_writes = 0;
    services().cache_write_error_at = 2;
    drive().clear_command_log();
    EXPECT_EQ(kvxudfsr_read_metadata_file(m.get(), nullptr, nullptr, 1), EIO);
    EXPECT_EQ(services().cache_writes, 2);
    // At most the run after the failed one was read meanwhile.
    EXPECT_LE(drive_commands(0x28), 3u * 16);
    EXPECT_GE(drive_commands(0x28), 2u * 16);
  }
}

// A map from a damaged entry: nothing is read or copied when one extent
// goes beyond what the entry records, the partition or the disc, or shares
// blocks with another.
TEST_F(MetadataTest, UnsoundMapCopiesNothing) {
  struct Case {
    const char* name;
    std::vector<Ext> extents;
    uint64_t entry_bytes;     // the entry's recorded length; 0: the extents' sum
    uint64_t partition_more;  // blocks the partition claims beyond the disc
  };
  const Case cases[] = {
      {"a gibibyte in a 64-block entry", {{0x200, 0x3FFFF800 / 2048}}, 64 * 2048, 0},
      {"228 gibibytes over one place", std::vector<Ext>(228, Ext{0x200, 0x3FFFF800 / 2048}), 0, 0},
      {"block 0xFFFFFFF0", {{0xFFFFFFF0u, 2}}, 0, 0},
      {"past the partition end", {{kCapacity - 4096 - 1, 2}}, 0, 0},
      {"past the disc end", {{kCapacity - 4096 - 1, 2}}, 0, 100},
      {"overlapping extents", {{0x200, 40}, {0x210, 8}}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mount m(true, 0x200, 0);
    set_list(m.get(), c.extents);
    if (c.entry_bytes) m->partition[0].length = c.entry_bytes;
    m->partition[KVXUDFSR_PART_PHYSICAL].length += c.partition_more * 2048;
    m->fsmanage_cache_handle = 3;
    services().fscache.clear();
    drive().clear_command_log();
    EXPECT_EQ(kvxudfsr_read_metadata_file(m.get(), nullptr, nullptr, 1), EINVAL);
    EXPECT_TRUE(services().fscache.empty());
    EXPECT_EQ(drive_commands(0x28), 0u);
  }
}

TEST_F(MetadataTest, FileSetDescriptorFlushAndRead) {
  Mount m(true, 0x200, 64);
  m->fsd.ichg_lvl = 3;
  m->fsd.max_ichg_lvl = 3;
  m->fsd.rootdir_icb.len = 2048;
  m->vds.lvd._lvd_use.fsd_loc.loc.lb_num = 0;
  m->metadata_write_start_lbn = 10;
  // Partial flush: the location stays, the data goes to the new blocks.
  ASSERT_EQ(kvxudfsr_flush_file_set_desc(m.get(), &m->fsd, nullptr), 0);
  EXPECT_EQ(m->vds.lvd._lvd_use.fsd_loc.loc.lb_num, 0u);
  EXPECT_EQ(m->fsd_rewrite_pending, 10u);
  auto two = read_sectors(kvxudfsr_lbn2lsn(m.get(), 0, 10, nullptr), 2);
  EXPECT_EQ(kvxudfsr::get_le32(two.data() + 12), 0u);  // tag location = logical 0
  EXPECT_EQ(kvxudfsr::get_le16(two.data() + 2048), UDF_TAG_ID_TD);
  fileset_desc back;
  ASSERT_EQ(kvxudfsr_read_file_set_desc(m.get(), two.data(), nullptr, &back, nullptr), 0);
  EXPECT_EQ(m->mount_info.MountStatus, 0u);

  // Full flush with the cache file open: nothing on the disc.
  m->flushAllMetadata = 1;
  m->fsmanage_cache_handle = 4;
  const size_t before = written_sectors().size();
  ASSERT_EQ(kvxudfsr_flush_file_set_desc(m.get(), &m->fsd, nullptr), 0);
  EXPECT_EQ(written_sectors().size(), before);
  EXPECT_EQ(m->vds.lvd._lvd_use.fsd_loc.loc.lb_num, 12u);
  ASSERT_GE(services().fscache.size(), 0x100000u + 14 * 2048);
  EXPECT_EQ(kvxudfsr::get_le16(services().fscache.data() + 0x100000 + 12 * 2048), UDF_TAG_ID_FSD);

  struct Case {
    const char* name;
    void (*change)(std::vector<uint8_t>&);
    int want;
    uint32_t status;
  };
  const Case cases[] = {
      {"second FSD", [](std::vector<uint8_t>& b) { b[2048] = UDF_TAG_ID_FSD & 0xFF; b[2049] = UDF_TAG_ID_FSD >> 8; }, 22,
       KVXFS_MOUNT_STATUS_UNSUPPORTED_VOLUME},
      {"no terminator", [](std::vector<uint8_t>& b) { b[2048] = 0; b[2049] = 0; }, 22,
       KVXFS_MOUNT_STATUS_UNSUPPORTED_VOLUME},
      {"crc", [](std::vector<uint8_t>& b) { b[300] ^= 1; }, 22, KVXFS_MOUNT_STATUS_UNSUPPORTED_VOLUME},
      {"interchange level 2",
       [](std::vector<uint8_t>& b) {
         b[28] = 2;
         kvxudfsr_fill_udf_tag_checksum_and_crc(b.data(), 512);
       },
       0, KVXFS_MOUNT_STATUS_UNSUPPORTED_VOLUME},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m->mount_info = {};
    auto b = two;
    c.change(b);
    EXPECT_EQ(kvxudfsr_read_file_set_desc(m.get(), b.data(), nullptr, &back, nullptr), c.want);
    EXPECT_EQ(m->mount_info.MountStatus, c.status);
    EXPECT_EQ(m->mount_info.AccessMode, c.want ? KVXFS_ACCESS_MODE_RAW : 0u);
    EXPECT_TRUE(m->mount_info.WriteProtectReasonFlags & KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION);
  }
}

}  // namespace
