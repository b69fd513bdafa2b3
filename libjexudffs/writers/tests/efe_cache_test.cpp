// Where entries go while the FS-management cache file is open, embedded
// data, and a broken flush state that must not stop the process.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kvxudfsr/aed.h"
#include "kvxudfsr/descriptors.h"
#include "kvxudfsr/efe.h"
#include "kvxudfsr/metadata.h"
#include "standin_services.h"
#include "writers_internal.h"

using namespace writers_test;
using kvxudfsr::get_le16;
using kvxudfsr::get_le32;

namespace {

// Offset in the cache file at which metadata block 0 lies. Block n follows at kCacheBase + n *
// 2048, so block 5 is at 0x102800.
constexpr uint64_t kCacheBase = 0x100000;

class EfeCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_world(1, true); }
};

TEST_F(EfeCacheTest, EmbeddedDataByFlushModeAndCacheState) {
  struct Case {
    const char* name;
    bool flush_all;
    bool cache_open;
    int cache_error;
    int agent_error;
    int want;
    bool on_disc;
    bool in_cache;
    bool cache_dropped;
  };
  // In partial mode the disc is always written and the cache only holds a copy, so a failed cache
  // write still returns 0 but drops the cache file. In flush-all mode with an open cache the entry
  // goes to the cache alone, so there the failure reaches the caller; an error reported by the
  // agent comes back as 22, not as its own 28.
  const Case cases[] = {
      {"no cache file", false, false, 0, 0, 0, true, false, false},
      {"partial with cache", false, true, 0, 0, 0, true, true, false},
      {"partial, cache write fails", false, true, 5, 0, 0, true, false, true},
      {"flush all with cache", true, true, 0, 0, 0, false, true, false},
      {"flush all, cache write fails", true, true, 5, 0, 5, false, false, true},
      {"flush all, agent reports an error", true, true, 0, 28, 22, false, false, true},
      {"flush all without cache", true, false, 0, 0, 0, true, false, false},
  };
  const uint8_t dir_data[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases all use block 5. Without a reset here, an entry or a deleted-cache mark from an
    // earlier case would satisfy or spoil a later one.
    reset_world(1, true);
    Mount m;
    m->flushAllMetadata = c.flush_all;
    // Any handle other than -1 counts as open; 7 has no further meaning.
    m->fsmanage_cache_handle = c.cache_open ? 7 : -1;
    services().cache_write_error = c.cache_error;
    services().cache_agent_error = c.agent_error;
    extended_file_entry efe;
    kvxudfsr_init_extended_file_entry(m.get(), 0755, &efe, 1);
    efe.icbtag.file_type = UDF_FILE_TYPE_DIRECTORY;
    const uint32_t lbn = 5;
    EXPECT_EQ(kvxudfsr_flush_extended_file_entry_in_icb(m.get(), 0, lbn, lbn, KVXUDFSR_PERM_MASK_ALL, &efe, dir_data,
                                                        sizeof dir_data, nullptr),
              c.want);
    auto disc = read_sectors(kvxudfsr_lbn2lsn(m.get(), 0, lbn, nullptr), 1);
    // The tag identifier at the start of the sector tells whether an entry was recorded there, so
    // the same comparison serves the cases that must leave the disc alone.
    EXPECT_EQ(get_le16(disc.data()) == UDF_TAG_ID_EFE, c.on_disc);
    const auto& f = services().fscache;
    // The size is tested first because the cache image may end before the block does. For block 5
    // it must reach 0x103000 before the tag is read.
    const bool cached = f.size() >= kCacheBase + (lbn + 1) * 2048 && get_le16(f.data() + kCacheBase + lbn * 2048) == UDF_TAG_ID_EFE;
    EXPECT_EQ(cached, c.in_cache);
    EXPECT_EQ(services().fscache_deleted, c.cache_dropped);
    // The handle must be -1 exactly when the cache was closed from the start or was dropped during
    // the write; otherwise it has to stay open.
    EXPECT_EQ(m->fsmanage_cache_handle == -1, !c.cache_open || c.cache_dropped);
    if (c.on_disc) {
      extended_file_entry back;
      int na = 0;
      ASSERT_EQ(kvxudfsr_read_extended_file_entry(m.get(), disc.data(), 2048, 0, &back, nullptr, &na, nullptr, 0), 0);
      // The low three bits of the flags hold the descriptor form. Here they say that the
      // descriptor area contains the data itself, so l_ad and the information length are both 9.
      EXPECT_EQ(back.icbtag.flags & 7, UDF_ICBTAG_AD_IN_ICB);
      EXPECT_EQ(back.l_ad, sizeof dir_data);
      EXPECT_EQ(uint64_t{back.inf_len}, sizeof dir_data);
      // There are no extended attributes, so the data starts directly behind the 216-byte fixed
      // part.
      EXPECT_EQ(memcmp(disc.data() + 216, dir_data, sizeof dir_data), 0);
    }
  }
  // Data that does not fit into the block is refused.
  Mount m;
  extended_file_entry efe;
  kvxudfsr_init_extended_file_entry(m.get(), 0755, &efe, 1);
  // A full block of data plus the 216 fixed bytes cannot fit into 2048.
  std::vector<uint8_t> big(2048);
  EXPECT_EQ(kvxudfsr_flush_extended_file_entry_in_icb(m.get(), 0, 5, 5, KVXUDFSR_PERM_MASK_ALL, &efe, big.data(),
                                                      static_cast<uint32_t>(big.size()), nullptr),
            22);
}

// The metadata file's entry and its AEDs are kept in the metadata-entry
// image while the cache file is open: entry at slot 0, AEDs at 1, 2, ...;
// the mirror at 16 onwards.
TEST_F(EfeCacheTest, MetadataEntryImageSlots) {
  reset_world(1, true, 0x2000);  // recorded past the entries' blocks: the drive takes them as rewrites
  Mount m(true, 0x200, 0);
  // A handle other than -1 makes the cache count as open, which the image depends on.
  m->fsmanage_cache_handle = 3;
  kvxudfsr_extent_list list;
  kvxudfsr_extent_list_init(&list);
  // The entry has 2048 - 216 = 1832 bytes for descriptors, at most 229 even in the 8-byte form.
  // 300 extents therefore spill into an AED.
  for (uint32_t i = 0; i < 300; ++i) add_extent(&list, 2048, 0x1000 + 2 * i, KVXUDFSR_PART_PHYSICAL);
  for (int mirror = 0; mirror < 2; ++mirror) {
    extended_file_entry efe;
    kvxudfsr_init_extended_file_entry(m.get(), 0600, &efe, 0);
    efe.icbtag.file_type = mirror ? UDF_FILE_TYPE_METADATA_MIRROR : UDF_FILE_TYPE_METADATA;
    // Main entry and mirror get different blocks, so the tag locations in the image show which of
    // them landed in which slot.
    const uint32_t lbn = mirror ? 0x900 : 0x800;
    ASSERT_EQ(kvxudfsr_flush_extended_file_entry(m.get(), KVXUDFSR_PART_PHYSICAL, lbn, lbn, KVXUDFSR_PERM_MASK_ALL, &efe,
                                                 &list, nullptr, nullptr, 0, nullptr, INVALID_LBN, mirror),
              0);
    // The AED follows the entry on the disc.
    EXPECT_EQ(get_le16(read_sectors(4096 + lbn + 1, 1).data()), UDF_TAG_ID_AED);
  }
  ASSERT_NE(m->metadata_efe_image, nullptr);
  const uint8_t* img = m->metadata_efe_image;
  // Offset 12 of a tag holds the block number it was written for. 0x800 in slot 0 and 0x900 in
  // slot 16 prove that the mirror did not overwrite the main entry.
  EXPECT_EQ(get_le32(img + 12), 0x800u);
  EXPECT_EQ(get_le16(img + 2048), UDF_TAG_ID_AED);
  EXPECT_EQ(get_le32(img + 16 * 2048 + 12), 0x900u);
  EXPECT_EQ(get_le16(img + 17 * 2048), UDF_TAG_ID_AED);
  // One AED for the main entry and one for the mirror.
  EXPECT_EQ(m->metadata_aed_blocks, 2u);
  kvxudfsr_extent_list_destory(&list);
}

// On rewritable media the metadata file's AEDs follow its entry's sector.
TEST_F(EfeCacheTest, RewritableMetadataEntryAedsFollowTheEntrySector) {
  reset_world(1, false);
  Mount m(false, 0x200, 0);
  kvxudfsr_extent_list list;
  kvxudfsr_extent_list_init(&list);
  // At most 229 short descriptors fit into the entry and 253 into an AED, 482 together, so 500
  // extents need a second AED.
  for (uint32_t i = 0; i < 500; ++i) add_extent(&list, 2048, 0x1000 + 2 * i, KVXUDFSR_PART_PHYSICAL);
  extended_file_entry efe;
  kvxudfsr_init_extended_file_entry(m.get(), 0600, &efe, 0);
  efe.icbtag.file_type = UDF_FILE_TYPE_METADATA;
  // Given as the explicit sector for the entry, it decides where the entry goes on the medium,
  // apart from the logical block 0x800.
  const uint32_t sector = 9000;
  ASSERT_EQ(kvxudfsr_flush_extended_file_entry(m.get(), KVXUDFSR_PART_PHYSICAL, 0x800, 0x800, KVXUDFSR_PERM_MASK_ALL,
                                               &efe, &list, nullptr, nullptr, sector, nullptr, INVALID_LBN, 0),
            0);
  EXPECT_EQ(get_le16(read_sectors(sector, 1).data()), UDF_TAG_ID_EFE);
  EXPECT_EQ(get_le16(read_sectors(sector + 1, 1).data()), UDF_TAG_ID_AED);
  EXPECT_EQ(get_le16(read_sectors(sector + 2, 1).data()), UDF_TAG_ID_AED);
  // The sector is 9002, but the tag still carries the logical block: 0x800 for the entry, 0x801
  // and 0x802 for its AEDs.
  EXPECT_EQ(get_le32(read_sectors(sector + 2, 1).data() + 12), 0x802u);
  EXPECT_EQ(m->metadata_aed_blocks, 2u);
  kvxudfsr_extent_list_destory(&list);
}

// A write pointer behind the replace count would make the entry point its
// AED chain at block 0xFFFFFFFF: the write is refused and the volume marked,
// the process goes on.
TEST_F(EfeCacheTest, BrokenChainPointerIsReportedNotFatal) {
  Mount m;
  kvxudfsr_cache_node* n = new_node(m.get(), nullptr, "f", false);
  extended_file_entry& efe = n->udf_data->efe;
  kvxudfsr_init_extended_file_entry(m.get(), 0644, &efe, 1);
  efe.icbtag.file_type = UDF_FILE_TYPE_REGULAR;
  // A file's entry uses 16-byte descriptors, of which 1832 / 16 = 114 fit. 200 extents force an
  // AED chain, and only then is the pointer block worked out.
  for (uint32_t i = 0; i < 200; ++i) add_extent(&n->udf_data->extent_list, 2048, 100 + 2 * i, 1);
  m->metadata_write_start_lbn = 0;
  m->replace_blk_count = 1;
  EXPECT_EQ(kvxudfsr_flush_extended_file_entry(m.get(), 0, 3, 3, KVXUDFSR_PERM_MASK_ALL, &efe,
                                               &n->udf_data->extent_list, nullptr, &n->udf_data->aed_info, 0, n,
                                               INVALID_LBN, 0),
            22);
  // Besides the returned 22, the mount is switched to raw access and marked inconsistent, so the
  // failure stays visible after the call.
  EXPECT_EQ(m->mount_info.AccessMode, KVXFS_ACCESS_MODE_RAW);
  EXPECT_EQ(m->mount_info.MountStatus, KVXFS_MOUNT_STATUS_INCONSISTED_VOLUME);
  // An exhausted write pointer gives 28.
  m->metadata_write_start_lbn = INVALID_LBN;
  // Cleared so that the result 28 comes from the exhausted pointer and not from the replace count
  // of the step before.
  m->replace_blk_count = 0;
  EXPECT_EQ(kvxudfsr_flush_extended_file_entry(m.get(), 0, 3, 3, KVXUDFSR_PERM_MASK_ALL, &efe,
                                               &n->udf_data->extent_list, nullptr, &n->udf_data->aed_info, 0, n,
                                               INVALID_LBN, 0),
            28);
  free_tree(n);
}

// Parity kept as parity information on medium 242: the stream is named by
// the mount's parity stream identifier and the temporary node is gone after.
TEST_F(EfeCacheTest, ParityInformationUsesTheMountsStreamName) {
  Mount m;
  m->medium_type = 242;
  kvxudfsr_cache_node* file = new_node(m.get(), nullptr, "data", false);
  file->parity_info = static_cast<kvxudfsr_parity_info*>(calloc(1, sizeof(kvxudfsr_parity_info)));
  kvxudfsr_extent_list_init(&file->parity_info->extents);
  // The parity is described only by this extent record; no parity node is attached to the file by
  // the test.
  add_extent(&file->parity_info->extents, 65536, 30000, 1);
  extended_file_entry& efe = file->udf_data->efe;
  kvxudfsr_init_extended_file_entry(m.get(), 0644, &efe, 1);
  efe.icbtag.file_type = UDF_FILE_TYPE_REGULAR;
  const uint32_t lbn = kvxudfsr_allocate_metadata_blocks(m.get(), 1, nullptr);
  // The node is told its own block before the flush, as the same number is passed to the call.
  file->udf_data->efe_loc = lbn;
  ASSERT_EQ(kvxudfsr_flush_extended_file_entry(m.get(), 0, lbn, lbn, KVXUDFSR_PERM_MASK_ALL, &efe,
                                               &file->udf_data->extent_list, nullptr, nullptr, 0, file, INVALID_LBN, 0),
            0);
  // The node made for writing the parity stream must not stay attached to the file.
  EXPECT_EQ(file->parity_node, nullptr);
  // The file has no extents of its own, so its object size is the 65536 bytes of parity alone.
  EXPECT_EQ(uint64_t{efe.object_size}, 65536u);
  auto sd = read_sectors(kvxudfsr_lbn2lsn(m.get(), 0, file->stream_dir_loc, nullptr), 1);
  // The first identifier, the one for the parent, takes 38 bytes rounded up to 40. The second
  // therefore starts 40 bytes into the embedded data.
  const uint8_t* fid2 = sd.data() + 216 + 40;
  const uint8_t l_fi = fid2[19];
  ASSERT_EQ(l_fi, 31);  // compression id and 30 characters
  // The compression id is at offset 38 of the identifier, so the characters start at 39 and number
  // one less than l_fi.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(fid2 + 39), 30), "*ECC_Parity_V100_N=2064_K=2048");
  free_tree(file);
}

}  // namespace
