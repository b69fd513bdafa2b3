// Space bitmaps rebuilt from the node set and written at the NWA.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

#include "kvxudfsr/aed.h"
#include "kvxudfsr/descriptors.h"
#include "kvxudfsr/efe.h"
#include "kvxudfsr/sbmp.h"
#include "standin_services.h"
#include "wqd_ioctl.h"
#include "writers_internal.h"

using namespace writers_test;
using kvxudfsr::get_le32;

namespace {

// SetUp puts a new rewritable one-slot drive in place before each test, so defects, injected
// errors and written sectors do not carry over. A test then builds a Mount by hand, calls the code
// under test and compares what it left in the mount with the sectors read back from the disc.
class SbmpTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_world(1, false); }
};

// A rewritable volume of `blocks` blocks with no metadata file yet.
void bare(kvxudfsr_mount* mp, uint32_t blocks) {
  // The partition length is kept in bytes while the tests count blocks: 10 blocks give 20480. The
  // multiplication is done in 64 bits, as the field can hold sizes past 4 GiB.
  mp->partition[KVXUDFSR_PART_PHYSICAL].length = uint64_t{blocks} * 2048;
  // Entries 0 and 1 are the metadata file and its mirror. Their extents and entry locations would
  // be marked as used blocks, so both are emptied to leave the bitmap descriptor as the sole
  // occupant that the expected counts assume.
  for (int i = 0; i < 2; ++i) {
    kvxudfsr_extent_list_remove_all(&mp->partition[i].extent_list);
    mp->partition[i].efe_loc = INVALID_LBN;
  }
  mp->vds.pmap.type2_metadata.bitmap_file_loc = INVALID_LBN;
}

// The bits start after the 24-byte descriptor header, lowest bit first, and a set bit means free.
// Block 10 is in byte 24 + 1 = 25 under the mask 1 << 2 = 4.
bool is_free(const std::vector<uint8_t>& sbd, uint32_t block) { return sbd[24 + block / 8] & (1u << (block % 8)); }

TEST_F(SbmpTest, TenBlockPartition) {
  Mount m(false, 0, 0);
  bare(m.get(), 10);
  // The physical partition starts at sector 4096, so this address is block 2 of the partition. It
  // need not lie on a 32-sector cluster boundary.
  m->re_nwa = 4096 + 2;
  uint32_t reserved = 0;
  ASSERT_EQ(kvxudfsr_update_usb(m.get(), nullptr, nullptr, nullptr, &reserved, 0), 0);
  // The descriptor needs one block, but space is taken in whole clusters, so 32 sectors are
  // reported and the NWA moves by 32 further down.
  EXPECT_EQ(reserved, 32u);
  auto sbd = read_sectors(4096 + 2, 1);
  EXPECT_EQ(kvxudfsr::get_le16(sbd.data()), UDF_TAG_ID_SBD);
  // Offset 16 holds the number of bits and offset 20 the number of bytes: 10 blocks need (10 + 7)
  // / 8 = 2 bytes.
  EXPECT_EQ(get_le32(sbd.data() + 16), 10u);
  EXPECT_EQ(get_le32(sbd.data() + 20), 2u);
  EXPECT_EQ(sbd[24], 0xFB);  // block 2 holds the descriptor itself
  EXPECT_EQ(sbd[25], 0xFF);  // blocks 8, 9 free; the 6 bits past the end stay 1
  EXPECT_EQ(m->free_space_table[1], 9u);
  EXPECT_EQ(m->re_nwa, 4096u + 2 + 32);
  // The partition descriptor gets a block number relative to the partition and a length in whole
  // blocks, 2048 here, although header and bitmap take just 26 bytes.
  EXPECT_EQ(m->vds.pd.contents_use.phd.unalloc_space_bitmap.pos, 2u);
  EXPECT_EQ(m->vds.pd.contents_use.phd.unalloc_space_bitmap.len, 2048u);
}

TEST_F(SbmpTest, UnallocatedSpaceRebuiltFromNodes) {
  Mount m(false, 0, 0);
  const uint32_t blocks = 2000;
  bare(m.get(), blocks);
  // The two metadata file entries occupy a block each, outside the extents of the file itself, and
  // have to be marked separately.
  m->partition[0].efe_loc = 98;
  m->partition[1].efe_loc = 99;
  m->metadata_aed_blocks = 0;
  add_extent(&m->partition[0].extent_list, 10 * 2048, 100, 2);
  add_extent(&m->partition[0].extent_list, 3072, 300, 2);  // 1.5 blocks of metadata file: 1 marked
  m->vds.pmap.type2_metadata.bitmap_file_loc = 97;
  m->re_nwa = 4096 + 1600;
  kvxudfsr_cache_node* root = new_node(m.get(), nullptr, "", true);
  auto* f1 = new_node(m.get(), root, "f1", false);
  // File data rounds up: 3072 bytes mark blocks 1000 and 1001. The metadata file extent above has
  // the same length but rounds down to one block.
  add_extent(&f1->udf_data->extent_list, 3072, 1000, 1);                                       // 2 blocks
  add_extent(&f1->udf_data->extent_list, 4096, 1100, 1, EXTENT_FLAGS_NOT_ALLOCATED_NOT_ROCORDED);  // not
  // Partition number 2 in a file's extent is passed over, although the metadata file's own extents
  // above carry 2 and do count.
  add_extent(&f1->udf_data->extent_list, 2048, 1200, 2);                                       // other disc
  auto* gone = new_node(m.get(), root, "gone", false);
  // An inactive node gives up its space, so block 1300 is expected to be free.
  gone->status = KVXUDFSR_NODE_STATUS_INACTIVE;
  add_extent(&gone->udf_data->extent_list, 2048, 1300, 1);
  auto* master = new_node(m.get(), root, "open", false);
  // Whether a master node counts depends on the last argument of the rebuild: block 1350 is free
  // in the first call, which passes 1, and used in the second, which passes 0.
  master->type = KVXUDFSR_NODE_TYPE_MASTER;
  add_extent(&master->udf_data->extent_list, 2048, 1350, 1);
  auto* dir = new_node(m.get(), root, "d", true);
  auto* f2 = new_node(m.get(), dir, "f2", false);
  // Space that is allocated but not yet recorded is taken all the same, unlike the extent at 1100.
  // The file sits one folder down, so this also shows that the walk goes below the root.
  add_extent(&f2->udf_data->extent_list, 4 * 2048, 1400, 1, EXTENT_FLAGS_ALLOCATED_NOT_RECORDED);
  // The rebuild gets the node set through the mount, so the root is hooked in after the tree has
  // been built.
  m->root_node = root;
  const short_ad extra = {3000, 500};  // 2 blocks

  // Block 1600 is the descriptor's own place. With the ten metadata blocks added below, the set
  // has 13 + 10 = 23 entries, which leaves 2000 - 23 = 1977 free blocks.
  std::set<uint32_t> used = {98, 99, 300, 97, 500, 501, 1000, 1001, 1400, 1401, 1402, 1403, 1600};
  for (uint32_t b = 100; b < 110; ++b) used.insert(b);
  uint32_t reserved = 0;
  ASSERT_EQ(kvxudfsr_update_usb(m.get(), &extra, nullptr, nullptr, &reserved, 1), 0);
  const uint32_t bytes = (blocks + 7) / 8;
  auto sbd = read_sectors(4096 + 1600, 1);
  // Comparing block by block catches a wrong mark that a second wrong mark would hide in the free
  // count.
  for (uint32_t b = 0; b < blocks; ++b) ASSERT_EQ(is_free(sbd, b), !used.count(b)) << "block " << b;
  EXPECT_EQ(m->free_space_table[1], blocks - used.size());
  EXPECT_EQ(get_le32(sbd.data() + 20), bytes);
  // Without the skip-master flag the open file's data is marked too.
  ASSERT_EQ(kvxudfsr_update_usb(m.get(), &extra, nullptr, nullptr, &reserved, 0), 0);
  // The first rebuild moved the NWA from block 1600 to 1632, so the second descriptor is found
  // there.
  sbd = read_sectors(4096 + 1632, 1);
  EXPECT_FALSE(is_free(sbd, 1350));
  // The nodes point to the mount, so the tree has to go before the Mount leaves scope at the end
  // of the test.
  free_tree(root);
}

TEST_F(SbmpTest, MetadataBitmapFromEntries) {
  Mount m(false, 0x200, 64);
  // 4096 bytes from block 0 put the file set descriptor in blocks 0 and 1 of the metadata
  // partition.
  m->vds.lvd._lvd_use.fsd_loc.len = 4096;
  m->vds.lvd._lvd_use.fsd_loc.loc.lb_num = 0;
  m->re_nwa = 4096 + 0x400;
  kvxudfsr_cache_node* root = new_node(m.get(), nullptr, "", true);
  root->udf_data->efe_loc = 2;
  // With its data inside the entry, the root has no extents to mark and accounts for block 2
  // alone.
  root->udf_data->efe.icbtag.flags = UDF_ICBTAG_AD_IN_ICB;
  auto* d = new_node(m.get(), root, "d", true);
  d->udf_data->efe_loc = 3;
  d->udf_data->efe.icbtag.flags = UDF_ICBTAG_AD_SHORT;
  add_extent(&d->udf_data->extent_list, 2 * 2048, 10, 0);
  auto* f = new_node(m.get(), d, "f", false);
  f->udf_data->efe_loc = 4;
  // The allocation descriptors of this file continue in blocks 5 and 6, which count as used next
  // to the entry in block 4. The stream directory's entry set below adds block 7.
  f->udf_data->aed_info = kvxudfsr_aed_info_add(kvxudfsr_aed_info_add(kvxudfsr_aed_info_alloc(), 5), 6);
  f->udf_data->efe.stream_directory_icb.len = 2048;
  f->udf_data->efe.stream_directory_icb.loc.lb_num = 7;
  auto* gone = new_node(m.get(), d, "gone", false);
  gone->status = KVXUDFSR_NODE_STATUS_INACTIVE;
  gone->udf_data->efe_loc = 8;
  m->root_node = root;
  short_ad out = {};
  uint32_t reserved = 0;
  ASSERT_EQ(kvxudfsr_update_metadata_bitmap(m.get(), &out, nullptr, &reserved, 0), 0);
  // The length here is exact, 24 header bytes plus 64 / 8 = 8 bitmap bytes, while the partition
  // descriptor's length in the other rebuild is rounded up to whole blocks.
  EXPECT_EQ(out.len, 24u + 8);
  EXPECT_EQ(out.pos, 0x400u);
  auto sbd = read_sectors(4096 + 0x400, 1);
  const std::set<uint32_t> used = {0, 1, 2, 3, 4, 5, 6, 7, 10, 11};
  for (uint32_t b = 0; b < 64; ++b) EXPECT_EQ(is_free(sbd, b), !used.count(b)) << b;
  // Slot 0 of the table belongs to the metadata partition and slot 1 to the physical one. Ten used
  // blocks leave 54 free.
  EXPECT_EQ(m->free_space_table[0], 64u - used.size());

  // A directory recorded with extended descriptors cannot be marked.
  d->udf_data->efe.icbtag.flags = 2;
  EXPECT_EQ(kvxudfsr_update_metadata_bitmap(m.get(), &out, nullptr, &reserved, 0), -1);
  free_tree(root);
}

TEST_F(SbmpTest, DescriptorSizeAndNwaStep) {
  Mount m(false, 0, 0);
  bare(m.get(), 4096 * 8);  // 4096 bytes of bitmap: 24 + 4096 bytes, 3 blocks
  m->re_nwa = 4096 + 5000;
  uint32_t reserved = 0;
  ASSERT_EQ(kvxudfsr_update_usb(m.get(), nullptr, nullptr, nullptr, &reserved, 0), 0);
  EXPECT_EQ(reserved, 32u);
  EXPECT_EQ(m->re_nwa, 4096u + 5000 + 32);
  EXPECT_EQ(m->vds.pd.contents_use.phd.unalloc_space_bitmap.len, 3 * 2048u);
  auto sbd = read_sectors(4096 + 5000, 3);
  for (uint32_t b = 5000; b < 5003; ++b) EXPECT_FALSE(is_free(sbd, b));
  EXPECT_TRUE(is_free(sbd, 5003));
  // One 0x2F command has to cover the whole 32-sector step, not just the three blocks that the
  // descriptor fills.
  const auto verified = drive_ranges(0x2F);
  ASSERT_EQ(verified.size(), 1u);
  EXPECT_EQ(verified[0].second, 32u);
}

TEST_F(SbmpTest, FailedWriteKeepsNwa) {
  Mount m(false, 0, 0);
  bare(m.get(), 100);
  m->re_nwa = 4096 + 50;
  // The cluster buffer first collects the data in memory, so the drive reports this error when the
  // cluster is flushed. The rebuild still has to return it and leave the NWA where it was.
  drive().inject_write_error(4096 + 50);
  uint32_t reserved = 0;
  EXPECT_EQ(kvxudfsr_update_usb(m.get(), nullptr, nullptr, nullptr, &reserved, 0), EIO);
  EXPECT_EQ(m->re_nwa, 4096u + 50);
  EXPECT_EQ(world().defect_refreshes, 1);
  EXPECT_GE(world().defect_counter, 1u);  // the driver counted the failed write
}

// A defect where the descriptor would go moves it to the next clean cluster,
// and the bitmap marks the blocks it really took.
TEST_F(SbmpTest, DefectAtTheNwaMovesTheDescriptor) {
  Mount m(false, 0, 0);
  bare(m.get(), 200);
  m->re_nwa = 4096 + 32;
  drive().add_defect(0, 4096 + 40);
  // The drive was set up before the defect was added, so the map has to be built again for the
  // search to see it.
  ASSERT_EQ(VNOP_IOCTL(device_vnode(), WQDIOREBUILDDFLMAP, nullptr, 0, nullptr), 0);
  uint32_t reserved = 0;
  ASSERT_EQ(kvxudfsr_update_usb(m.get(), nullptr, nullptr, nullptr, &reserved, 0), 0);
  // Sector 4096 + 40 spoils the cluster of blocks 32 to 63, so the descriptor goes to block 64 and
  // the NWA ends one cluster after that. Block 32 stays free because nothing was put there.
  EXPECT_EQ(m->vds.pd.contents_use.phd.unalloc_space_bitmap.pos, 64u);
  EXPECT_EQ(m->re_nwa, 4096u + 64 + 32);
  auto sbd = read_sectors(4096 + 64, 1);
  ASSERT_EQ(kvxudfsr::get_le16(sbd.data()), UDF_TAG_ID_SBD);
  EXPECT_FALSE(is_free(sbd, 64));
  EXPECT_TRUE(is_free(sbd, 32));
  EXPECT_EQ(kvxudfsr::get_le16(read_sectors(4096 + 32, 1).data()), 0);  // nothing where the defect is
}

TEST_F(SbmpTest, WriteOnceMediaHaveNoBitmaps) {
  // SetUp has already built a rewritable drive, which is replaced here by a write-once one.
  reset_world(1, true);
  Mount m(true, 0x200, 64);
  uint32_t reserved = 0;
  short_ad out = {};
  for (int op = 0; op < 4; ++op) {
    // Clearing the state on each pass makes every one of the four calls prove that it sets the raw
    // mode itself.
    m->mount_info = {};
    int err = op == 0   ? kvxudfsr_update_usb(m.get(), nullptr, nullptr, nullptr, &reserved, 0)
              : op == 1 ? kvxudfsr_update_metadata_bitmap(m.get(), &out, nullptr, &reserved, 0)
              : op == 2 ? kvxudfsr_read_usb(m.get(), nullptr)
                        : kvxudfsr_read_metadata_bmp(m.get(), nullptr);
    EXPECT_EQ(err, EINVAL);
    EXPECT_EQ(m->mount_info.AccessMode, KVXFS_ACCESS_MODE_RAW);
    EXPECT_EQ(m->mount_info.MountStatus, KVXFS_MOUNT_STATUS_UNKNOWN_VOLUME);
  }
}

// Only the rewritable medium bytes have bitmaps; a member value whose low
// byte is a rewritable one is not taken for it.
TEST_F(SbmpTest, BitmapsOnlyOnRewritableMediumTypes) {
  Mount m(false, 0, 0);
  bare(m.get(), 10);
  struct Case {
    uint32_t type;
    bool rewritable;
  };
  const Case cases[] = {{0x53, true},  {0x57, true},  {0xC3, true},  {0xD3, true},  {0xE2, true},
                        {0xE4, true},  {0xE6, true},  {0xE8, true},  {0x00, false}, {0xD2, false},
                        {0xE1, false}, {0xE7, false}, {0xF2, false}, {0x153, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    m->medium_type = c.type;
    m->mount_info = {};
    // No bitmap is recorded on this bare volume and the read still succeeds, so the result depends
    // on the medium type alone.
    EXPECT_EQ(kvxudfsr_read_usb(m.get(), nullptr), c.rewritable ? 0 : EINVAL);
    EXPECT_EQ(m->mount_info.AccessMode, c.rewritable ? 0u : KVXFS_ACCESS_MODE_RAW);
  }
}

// The partition lengths come from the disc: a partition that does not lie
// on the disc sizes no bitmap and writes nothing. Lengths of 2^32 - 7 blocks
// and more once gave a 0-byte bitmap that the marking wrote far past.
TEST_F(SbmpTest, PartitionBeyondTheDiscIsRefused) {
  struct Case {
    const char* name;
    uint64_t physical_bytes;
    uint32_t first_lsn;
    uint64_t metadata_bytes;
    bool metadata_bitmap;
  };
  const uint64_t disc = uint64_t{kCapacity} * kSector;
  // With the start at sector 4096, a length of disc minus 4095 sectors ends exactly one sector too
  // far. For 2^32 - 7 blocks, adding 7 before the division by 8 gives 2^32, which is 0 in 32 bits.
  const Case cases[] = {
      {"partition of 2^32 - 7 blocks", (uint64_t{1} << 32) * kSector - 7 * kSector, 4096, 0, false},
      {"partition of 2^32 blocks", (uint64_t{1} << 32) * kSector, 4096, 0, false},
      {"partition one block past the disc end", disc - 4095 * uint64_t{kSector}, 4096, 0, false},
      {"partition starting past the disc end", kSector, kCapacity + 1, 0, false},
      {"metadata file longer than the partition", 100 * kSector, 4096, 101 * kSector, true},
      {"metadata file of 2^32 - 7 blocks", disc - 4096 * uint64_t{kSector}, 4096,
       (uint64_t{1} << 32) * kSector - 7 * kSector, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mount m(false, 0x200, 64);
    bare(m.get(), 0);
    m->partition[KVXUDFSR_PART_PHYSICAL].length = c.physical_bytes;
    m->first_physical_lsn = c.first_lsn;
    m->partition[KVXUDFSR_PART_METADATA].length = c.metadata_bytes;
    m->re_nwa = 4096 + 64;
    m->vds.lvd._lvd_use.fsd_loc.len = 2048;
    m->vds.lvd._lvd_use.fsd_loc.loc.lb_num = 0xFFFFFFF0u;  // marks the last bytes of a wrapped bitmap
    // Commands from the set-up are dropped, so an empty list of 0x2A ranges below speaks for this
    // call alone.
    drive().clear_command_log();
    uint32_t reserved = 0;
    short_ad out = {};
    const int err = c.metadata_bitmap ? kvxudfsr_update_metadata_bitmap(m.get(), &out, nullptr, &reserved, 0)
                                      : kvxudfsr_update_usb(m.get(), nullptr, nullptr, nullptr, &reserved, 0);
    EXPECT_EQ(err, EINVAL);
    EXPECT_TRUE(drive_ranges(0x2A).empty());
    EXPECT_EQ(m->re_nwa, 4096u + 64);
  }
}

TEST_F(SbmpTest, BitmapSizeIsCountedBeyond32Bits) {
  EXPECT_EQ(kvxudfsr::bitmap_bytes(10), 2u);
  EXPECT_EQ(kvxudfsr::bitmap_bytes(0xFFFFFFF8u), 0x1FFFFFFFu);
  // This is the first count where adding 7 passes 32 bits: 0xFFFFFFF9 + 7 = 2^32, and an eighth of
  // that is 0x20000000. One block fewer gives 0xFFFFFFFF / 8 = 0x1FFFFFFF.
  EXPECT_EQ(kvxudfsr::bitmap_bytes(0xFFFFFFF9u), 0x20000000u);
  EXPECT_EQ(kvxudfsr::bitmap_bytes(0xFFFFFFFFu), 0x20000000u);
}

// A next writable address outside the partition has no block there: the
// descriptor is not written, least of all in the sector before the
// partition.
TEST_F(SbmpTest, NwaOutsideThePartitionWritesNothing) {
  struct Case {
    const char* name;
    uint32_t nwa;
  };
  const Case cases[] = {
      {"before the partition", 4000},
      {"past the partition end", 4096 + 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mount m(false, 0, 0);
    bare(m.get(), 100);
    m->re_nwa = c.nwa;
    drive().clear_command_log();
    uint32_t reserved = 0;
    EXPECT_EQ(kvxudfsr_update_usb(m.get(), nullptr, nullptr, nullptr, &reserved, 0), EINVAL);
    EXPECT_TRUE(drive_ranges(0x2A).empty());
    EXPECT_EQ(m->re_nwa, c.nwa);
    EXPECT_EQ(m->vds.pd.contents_use.phd.unalloc_space_bitmap.pos, 0u);
  }
}

// The mount-time checks read what the rebuilds wrote: the partition
// descriptor's bitmap and the metadata bitmap file's entry and descriptor.
TEST_F(SbmpTest, MountChecksReadWhatWasWritten) {
  Mount m(false, 0x200, 64);
  m->partition[KVXUDFSR_PART_PHYSICAL].length = 3000 * 2048ull;
  m->re_nwa = 4096 + 0x400;
  uint32_t reserved = 0;
  // Both rebuilds run before the NWA is read for the file entry, so the entry lands behind the two
  // bitmaps and overwrites neither.
  ASSERT_EQ(kvxudfsr_update_usb(m.get(), nullptr, nullptr, nullptr, &reserved, 0), 0);
  short_ad sbd = {};
  ASSERT_EQ(kvxudfsr_update_metadata_bitmap(m.get(), &sbd, nullptr, &reserved, 0), 0);
  // The bitmap file's entry, with one descriptor to the bitmap.
  const uint32_t entry = m->re_nwa - 4096;
  extended_file_entry efe;
  kvxudfsr_init_extended_file_entry(m.get(), 0600, &efe, 0);
  efe.icbtag.file_type = UDF_FILE_TYPE_METADATA_BITMAP;
  ASSERT_EQ(kvxudfsr_flush_metadata_EFE(m.get(), entry, KVXUDFSR_PERM_MASK_ALL, &efe, &sbd, nullptr), 0);
  auto blk = read_sectors(4096 + entry, 1);
  // Offset 212 holds the length of the allocation descriptors, 8 bytes for one short descriptor,
  // and they start at 216. Its first 4 bytes are the extent length, so the position follows at +
  // 4.
  EXPECT_EQ(get_le32(blk.data() + 212), 8u);
  EXPECT_EQ(get_le32(blk.data() + 216 + 4), sbd.pos);
  // The read of the metadata bitmap finds the file through this location, so it has to be set
  // before the checks run.
  m->vds.pmap.type2_metadata.bitmap_file_loc = entry;
  EXPECT_EQ(kvxudfsr_read_usb(m.get(), nullptr), 0);
  EXPECT_EQ(kvxudfsr_read_metadata_bmp(m.get(), nullptr), 0);
  EXPECT_EQ(m->metadata_bitmap_efe.icbtag.file_type, UDF_FILE_TYPE_METADATA_BITMAP);
  EXPECT_EQ(m->mount_info.MountStatus, 0u);
  // A damaged bitmap file entry is only logged.
  drive().inject_read_error(4096 + entry);
  EXPECT_EQ(kvxudfsr_read_metadata_bmp(m.get(), nullptr), 0);
}

TEST_F(SbmpTest, DescriptorHeaderChecks) {
  Mount m(false, 0, 0);
  bare(m.get(), 100);
  std::vector<uint8_t> sbd(2048);
  auto* h = reinterpret_cast<space_bitmap_desc*>(sbd.data());
  h->tag.id = UDF_TAG_ID_SBD;
  h->num_of_bits = 100;
  h->num_of_bytes = 13;
  // The checksum and CRC cover the 24 header bytes, so they are computed after the fields are
  // filled in.
  kvxudfsr_fill_udf_tag_checksum_and_crc(sbd.data(), 24);
  kvxudfsr_extent_list list;
  kvxudfsr_extent_list_init(&list);
  add_extent(&list, 2048, 40, 2);
  struct Case {
    const char* name;
    void (*change)(std::vector<uint8_t>&);
    int want;
  };
  // Bytes 10 and 11 make a CRC length of 0xFFF0 = 65520, more than the 2048 bytes at hand, and the
  // descriptor is still accepted. Byte 17 belongs to the number of bits, so flipping it under an
  // intact CRC length gives 22, the value of EINVAL.
  const Case cases[] = {
      {"good", [](std::vector<uint8_t>&) {}, 0},
      {"crc length beyond the data", [](std::vector<uint8_t>& b) { b[10] = 0xF0; b[11] = 0xFF; }, 0},
      {"wrong crc", [](std::vector<uint8_t>& b) { b[17] ^= 1; }, 22},
      {"wrong tag", [](std::vector<uint8_t>& b) { b[0] = 1; }, 22},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case damages its own copy, so one change does not leak into the next.
    auto b = sbd;
    c.change(b);
    write_sectors(4096 + 40, b.data(), 2048);
    space_bitmap_desc out = {};
    EXPECT_EQ(kvxudfsr_sbmp_read_sbd(m.get(), &list, nullptr, &out), c.want);
    if (!c.want) {
      EXPECT_EQ(out.num_of_bits, 100u);
    }
  }
  kvxudfsr_extent_list_destory(&list);
}

}  // namespace
