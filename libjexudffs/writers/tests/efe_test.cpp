// Extended file entries: written, read back and compared; descriptor forms,
// extended attributes, symbolic links, stream directories, damaged input.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

#include "kvxudfsr/aed.h"
#include "kvxudfsr/descriptors.h"
#include "kvxudfsr/efe.h"
#include "kvxudfsr/metadata.h"
#include "kvxudfsr/salvage.h"
#include "kvxudfsr/streamdir.h"
#include "standin_services.h"
#include "writers_internal.h"

using namespace writers_test;
using kvxudfsr::get_le32;

namespace {

// Returns a copy in list order, so the extents of a list can still be compared after that list has
// been flushed or refilled.
std::vector<long_ad> entries_of(const kvxudfsr_extent_list* list) {
  std::vector<long_ad> out;
  for (auto* e = TAILQ_FIRST(&list->entries); e; e = TAILQ_NEXT(e, link)) out.push_back(e->extent);
  return out;
}

// Translates a metadata-partition block to its sector and reads it from the disc image. Entries in
// the physical partition need their sector worked out separately.
std::vector<uint8_t> block_at(kvxudfsr_mount* mp, uint32_t lbn) {
  return read_sectors(kvxudfsr_lbn2lsn(mp, KVXUDFSR_PART_METADATA, lbn, nullptr), 1);
}

class EfeTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_world(1, true); }
};

// Reads an entry and follows its AED chain from the disc image.
int read_entry(kvxudfsr_mount* mp, uint32_t lbn, extended_file_entry* efe, kvxudfsr_extent_list* list) {
  // The entry is read first and fills the list; if its descriptors ended in a pointer, the loop
  // below continues from there.
  auto blk = block_at(mp, lbn);
  int na = 0;
  int err = kvxudfsr_read_extended_file_entry(mp, blk.data(), 2048, 0, efe, list, &na, nullptr, 0);
  // Each round looks at the last extent. If it is a pointer, that AED is read and its descriptors
  // take the pointer's place, possibly ending in another pointer. The loop ends at an ordinary
  // last extent, an empty list or the first error.
  while (!err) {
    auto* last = TAILQ_LAST(&list->entries, kvxudfsr_extent_entry_head);
    if (!last || EXTENT_FLAGS(last->extent.len) != EXTENT_FLAGS_NEXT_EXTENT) break;
    auto aed = block_at(mp, last->extent.loc.lb_num);
    // The AED itself does not say which descriptor form it holds, so the flags come from the entry
    // that started the chain.
    err = kvxudfsr_read_allocation_extent_descriptor(mp, aed.data(), 2048 - 24, 2048, 0, efe->icbtag.flags, list,
                                                     &na, nullptr);
  }
  return err;
}

// The sectors written to the drive and their contents, for byte-for-byte
// comparison of two writes.
std::map<uint32_t, std::vector<uint8_t>> snapshot() {
  std::map<uint32_t, std::vector<uint8_t>> out;
  // Keyed by sector, so comparing two snapshots checks both which sectors were written and what
  // they contain.
  for (uint32_t lsn : written_sectors()) out[lsn] = read_sectors(lsn, 1);
  return out;
}

// A file whose extents need several AEDs: written, read back, written again
// in an identical fresh volume; both writes leave the same bytes.
TEST_F(EfeTest, FileWithAedChainRoundTripsByteForByte) {
  extended_file_entry back = {};
  std::map<uint32_t, std::vector<uint8_t>> first;
  std::vector<long_ad> original;
  uint32_t lbn = 0;
  {
    Mount m;
    kvxudfsr_cache_node* file = new_node(m.get(), nullptr, "big", false);
    extended_file_entry& efe = file->udf_data->efe;
    kvxudfsr_init_extended_file_entry(m.get(), 0644, &efe, 1);
    efe.icbtag.file_type = UDF_FILE_TYPE_REGULAR;
    // Lengths cycle through one to four blocks and positions are eight blocks apart, so extents
    // stay distinct. Partition 1 differs from the metadata partition and must come back with each
    // extent.
    for (uint32_t i = 0; i < 400; ++i) add_extent(&file->udf_data->extent_list, 2048 * (1 + i % 4), 9000 + 8 * i, 1);
    // The information length is set by the caller before the flush. Each group of four extents
    // covers ten blocks, so 100 groups give 1000 blocks, or 2048000 bytes.
    efe.inf_len = kvxudfsr_extent_list_get_selected_length(&file->udf_data->extent_list, 0);
    original = entries_of(&file->udf_data->extent_list);
    lbn = kvxudfsr_allocate_metadata_blocks(m.get(), 1, nullptr);
    ASSERT_EQ(kvxudfsr_flush_extended_file_entry(m.get(), 0, lbn, lbn, KVXUDFSR_PERM_MASK_ALL, &efe,
                                                 &file->udf_data->extent_list, nullptr, &file->udf_data->aed_info,
                                                 0, file, INVALID_LBN, 0),
              0);
    ASSERT_NE(file->udf_data->aed_info, nullptr);
    // Sixteen-byte descriptors leave 114 slots in the entry and 126 in an AED, one of them used
    // for the pointer while more follows. 113 + 125 + 125 covers 363 of the 400 extents, and the
    // last 37 need a third AED.
    EXPECT_GE(file->udf_data->aed_info->count, 3u);
    // Has to be taken before the world is reset, which discards the sectors of the first write.
    first = snapshot();

    kvxudfsr_extent_list list;
    kvxudfsr_extent_list_init(&list);
    ASSERT_EQ(read_entry(m.get(), lbn, &back, &list), 0);
    auto got = entries_of(&list);
    ASSERT_EQ(got.size(), original.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].len, original[i].len) << i;
      EXPECT_EQ(got[i].loc.lb_num, original[i].loc.lb_num) << i;
      EXPECT_EQ(got[i].loc.part_num, 1) << i;
    }
    EXPECT_EQ(uint64_t{back.unique_id}, uint64_t{efe.unique_id});
    EXPECT_EQ(uint64_t{back.inf_len}, uint64_t{efe.inf_len});
    EXPECT_EQ(back.icbtag.flags & 7, UDF_ICBTAG_AD_LONG);

    // The same entry written from what was read leaves the same bytes.
    reset_world(1, true);
    Mount again;
    kvxudfsr_cache_node* copy = new_node(again.get(), nullptr, "big", false);
    // The second write starts from the entry as read, so a field lost in reading shows up as a
    // byte difference.
    copy->udf_data->efe = back;
    // The tags and chain pointers contain block numbers. The comparison only makes sense if the
    // fresh volume hands out the same first block.
    ASSERT_EQ(kvxudfsr_allocate_metadata_blocks(again.get(), 1, nullptr), lbn);
    ASSERT_EQ(kvxudfsr_flush_extended_file_entry(again.get(), 0, lbn, lbn, KVXUDFSR_PERM_MASK_ALL, &copy->udf_data->efe,
                                                 &list, nullptr, &copy->udf_data->aed_info, 0, copy, INVALID_LBN, 0),
              0);
    // Holds only if the sectors, the order of the chain and every tag checksum are the same in
    // both writes.
    EXPECT_EQ(snapshot(), first);
    kvxudfsr_extent_list_destory(&list);
    free_tree(copy);
    free_tree(file);
  }
}

TEST_F(EfeTest, DescriptorFormByTypeAndPartition) {
  struct Case {
    const char* name;
    bool dir;
    int extents;
    uint16_t part;
    bool with_node;
    uint16_t want_form;
    uint32_t want_l_ad;
  };
  // A directory uses short descriptors and a regular file long ones, even in the same partition
  // and even when empty. Without a node the entry is treated as a metadata entry and gets short
  // ones. Two extents thus take 2 * 8 = 16 or 2 * 16 = 32 bytes.
  const Case cases[] = {
      {"empty file", false, 0, 0, true, UDF_ICBTAG_AD_LONG, 0},
      {"empty directory", true, 0, 0, true, UDF_ICBTAG_AD_SHORT, 0},
      {"directory in metadata partition", true, 2, 0, true, UDF_ICBTAG_AD_SHORT, 16},
      {"file in another partition", false, 2, 1, true, UDF_ICBTAG_AD_LONG, 32},
      {"file in the same partition", false, 2, 0, true, UDF_ICBTAG_AD_LONG, 32},
      {"metadata entry without node", false, 2, 0, false, UDF_ICBTAG_AD_SHORT, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_world(1, true);
    Mount m;
    kvxudfsr_cache_node* n = new_node(m.get(), nullptr, "n", c.dir);
    extended_file_entry& efe = n->udf_data->efe;
    kvxudfsr_init_extended_file_entry(m.get(), 0755, &efe, 1);
    efe.icbtag.file_type = c.dir ? UDF_FILE_TYPE_DIRECTORY : UDF_FILE_TYPE_REGULAR;
    for (int i = 0; i < c.extents; ++i) add_extent(&n->udf_data->extent_list, 2048, 100 + 4 * i, c.part);
    uint32_t lbn = kvxudfsr_allocate_metadata_blocks(m.get(), 1, nullptr);
    // The node argument takes part in choosing the form. The last case describes a regular file
    // just as the one before it does, but passes null and expects short descriptors.
    ASSERT_EQ(kvxudfsr_flush_extended_file_entry(m.get(), 0, lbn, lbn, KVXUDFSR_PERM_MASK_ALL, &efe,
                                                 &n->udf_data->extent_list, nullptr, &n->udf_data->aed_info, 0,
                                                 c.with_node ? n : nullptr, INVALID_LBN, 0),
              0);
    auto blk = block_at(m.get(), lbn);
    const auto* disk = reinterpret_cast<const extended_file_entry*>(blk.data());
    EXPECT_EQ(disk->icbtag.flags & 7, c.want_form);
    EXPECT_EQ(disk->l_ad, c.want_l_ad);
    // The tag must name the block it was written to.
    EXPECT_EQ(disk->tag.tag_loc, lbn);
    // A result of 1 means that the CRC matches.
    EXPECT_EQ(kvxudfsr_check_udf_tag_crc(blk.data(), 2048), 1);
    free_tree(n);
  }
}

TEST_F(EfeTest, PreviousLocationAttributeOfMetadataEntry) {
  Mount m;
  extended_file_entry efe;
  kvxudfsr_init_extended_file_entry(m.get(), 0600, &efe, 0);
  efe.icbtag.file_type = UDF_FILE_TYPE_METADATA;
  // Set together with a previous location of 0x1234 in the call below; the attribute is expected
  // under these conditions.
  m->cartridge_svg_status = 1;
  const uint32_t lbn = m->partition[0].efe_loc;
  ASSERT_EQ(kvxudfsr_flush_extended_file_entry(m.get(), KVXUDFSR_PART_PHYSICAL, lbn, lbn, KVXUDFSR_PERM_MASK_ALL, &efe,
                                               &m->partition[0].extent_list, nullptr, nullptr, 0, nullptr, 0x1234, 0),
            0);
  // This entry lies in the physical partition, which begins at sector 4096, so block_at with its
  // metadata mapping would read the wrong sector.
  auto blk = read_sectors(4096 + lbn, 1);
  const uint8_t* ea = blk.data() + 216;
  // 24 bytes of attribute header descriptor plus one attribute of 56 bytes.
  EXPECT_EQ(get_le32(blk.data() + 208), 80u);                // l_ea
  EXPECT_EQ(kvxudfsr::get_le16(ea), UDF_TAG_ID_EAHD);
  // Implementation attributes start right after the header at 24. The next field is 0xFFFFFFFF
  // because there are no application attributes.
  EXPECT_EQ(get_le32(ea + 16), 24u);
  EXPECT_EQ(get_le32(ea + 20), 0xFFFFFFFFu);
  EXPECT_EQ(kvxudfsr_check_udf_tag_crc(ea, 24), 1);
  const uint8_t* a = ea + 24;
  EXPECT_EQ(get_le32(a), 2048u);
  EXPECT_EQ(a[4], 1);
  // 48 bytes of attribute header plus 8 bytes of implementation use. Those 8 begin with a checksum
  // at 48, and the previous location follows at 52.
  EXPECT_EQ(get_le32(a + 8), 56u);
  EXPECT_EQ(get_le32(a + 12), 8u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(a + 17), 19), "*Qorv JEXFS PrevLoc");
  // The checksum covers the attribute's header, so it is recomputed here from the bytes on the
  // disc.
  EXPECT_EQ(kvxudfsr::get_le16(a + 48), kvxudfsr::ea_header_checksum(a));
  EXPECT_EQ(a[50], 1);
  EXPECT_EQ(get_le32(a + 52), 0x1234u);
}

TEST_F(EfeTest, HashAttributeSizes) {
  Mount m;
  kvxudfsr_cache_node* n = new_node(m.get(), nullptr, "hashed", false);
  auto* h = static_cast<kvxudfsr_hash_record*>(calloc(1, sizeof(kvxudfsr_hash_record)));
  h->hash_id = 3;
  // hash_len and the size of the buffer must agree, as the hash is copied into the attribute by
  // that length.
  h->hash_len = 32;
  h->hash = static_cast<uint8_t*>(malloc(32));
  memset(h->hash, 0xAB, 32);
  TAILQ_INSERT_TAIL(&n->hash_list, h, link);
  extended_file_entry& efe = n->udf_data->efe;
  kvxudfsr_init_extended_file_entry(m.get(), 0644, &efe, 1);
  efe.icbtag.file_type = UDF_FILE_TYPE_REGULAR;
  uint32_t lbn = kvxudfsr_allocate_metadata_blocks(m.get(), 1, nullptr);
  ASSERT_EQ(kvxudfsr_flush_extended_file_entry(m.get(), 0, lbn, lbn, KVXUDFSR_PERM_MASK_ALL, &efe,
                                               &n->udf_data->extent_list, nullptr, nullptr, 0, n, INVALID_LBN, 0),
            0);
  // The flush updates the caller's entry too. 24 bytes are the header descriptor, and 88 are 48 of
  // attribute header plus 40 of implementation use.
  EXPECT_EQ(efe.l_ea, 24u + 88u);
  auto blk = block_at(m.get(), lbn);
  const uint8_t* a = blk.data() + 216 + 24;
  EXPECT_EQ(get_le32(a + 8), 88u);
  // Checksum, hash id, hash length and padding take 8 bytes, and the hash 32. The hash therefore
  // starts at 48 + 8 = 56 and ends exactly at 88.
  EXPECT_EQ(get_le32(a + 12), 40u);
  EXPECT_EQ(kvxudfsr::get_le16(a + 50), 3);
  EXPECT_EQ(kvxudfsr::get_le16(a + 52), 32);
  EXPECT_EQ(a[56], 0xAB);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(a + 17), 16), "*Qorv JEXFS Hash");
  // Read back: a file may carry attributes.
  extended_file_entry back;
  int na = 0;
  // A null list is accepted when the caller does not want the extents.
  EXPECT_EQ(kvxudfsr_read_extended_file_entry(m.get(), blk.data(), 2048, 0, &back, nullptr, &na, nullptr, 0), 0);
  free_tree(n);
}

TEST_F(EfeTest, SymbolicLinkKeepsTargetInEntry) {
  Mount m;
  kvxudfsr_cache_node* n = new_node(m.get(), nullptr, "link", false);
  // The doubled slash must be gone after the round trip, since only names make records.
  n->symlink_target = strdup("dir//name");
  extended_file_entry& efe = n->udf_data->efe;
  kvxudfsr_init_extended_file_entry(m.get(), 0777, &efe, 1);
  efe.icbtag.file_type = UDF_FILE_TYPE_SYMLINK;
  uint32_t lbn = kvxudfsr_allocate_metadata_blocks(m.get(), 1, nullptr);
  ASSERT_EQ(kvxudfsr_flush_extended_file_entry(m.get(), 0, lbn, lbn, KVXUDFSR_PERM_MASK_ALL, &efe,
                                               &n->udf_data->extent_list, nullptr, nullptr, 0, n, INVALID_LBN, 0),
            0);
  auto blk = block_at(m.get(), lbn);
  EXPECT_EQ(efe.icbtag.flags & 7, UDF_ICBTAG_AD_IN_ICB);
  // Two name records: 4 + 4 ("dir" in 8-bit form) and 4 + 5.
  EXPECT_EQ(efe.l_ad, 17u);
  // The target is stored in the entry itself, so the information length equals the length of the
  // records.
  EXPECT_EQ(uint64_t{efe.inf_len}, 17u);
  EXPECT_EQ(blk[216], UDF_PATH_COMPONENT_NAME);
  // The first record takes 4 header bytes, a compression id and three letters, so the second
  // begins 8 bytes on.
  EXPECT_EQ(blk[216 + 8], UDF_PATH_COMPONENT_NAME);
  free(n->symlink_target);
  // The old target is released and cleared first, so the string compared below can only come from
  // the records in the block.
  n->symlink_target = nullptr;
  ASSERT_EQ(kvxudfsr_reverse_lookup_path_component(n, blk.data()), 0);
  EXPECT_STREQ(n->symlink_target, "dir/name");
  free_tree(n);
}

TEST_F(EfeTest, DamagedEntriesAreRefused) {
  Mount m;
  extended_file_entry efe;
  kvxudfsr_init_extended_file_entry(m.get(), 0755, &efe, 1);
  efe.icbtag.file_type = UDF_FILE_TYPE_DIRECTORY;
  kvxudfsr_extent_list list;
  kvxudfsr_extent_list_init(&list);
  // One short descriptor, so the good block has an l_ad of 8.
  add_extent(&list, 2048, 40, 0);
  uint32_t lbn = kvxudfsr_allocate_metadata_blocks(m.get(), 1, nullptr);
  ASSERT_EQ(kvxudfsr_flush_extended_file_entry(m.get(), 0, lbn, lbn, KVXUDFSR_PERM_MASK_ALL, &efe, &list, nullptr,
                                               nullptr, 0, nullptr, INVALID_LBN, 0),
            0);
  const auto good = block_at(m.get(), lbn);
  // Recomputes the tag over the fixed part, attributes and descriptors, so that a deliberate
  // change is not caught by the CRC first. It takes the lengths from the block itself, so they
  // must be usable; the cases with oversized lengths seal only the 216 fixed bytes instead.
  auto reseal = [](std::vector<uint8_t>& b) {
    auto* e = reinterpret_cast<extended_file_entry*>(b.data());
    kvxudfsr_fill_udf_tag_checksum_and_crc(b.data(), 216 + e->l_ea + e->l_ad);
  };
  struct Case {
    const char* name;
    void (*corrupt)(std::vector<uint8_t>&);
    uint32_t avail;
    int want;
    bool marks_raw;
  };
  // Two kinds of damage are told apart. A wrong tag, CRC or checksum gives 9 and makes the normal
  // reader mark the volume. A buffer that is too short or a length that does not fit gives 22 and
  // leaves the mount as it was.
  const Case cases[] = {
      {"file entry tag", [](std::vector<uint8_t>& b) { b[0] = 261 & 0xFF; b[1] = 261 >> 8; }, 2048, 9, true},
      {"crc", [](std::vector<uint8_t>& b) { b[100] ^= 1; }, 2048, 9, true},
      {"checksum", [](std::vector<uint8_t>& b) { b[4] ^= 1; }, 2048, 9, true},
      {"shorter than the fixed part", [](std::vector<uint8_t>&) {}, 100, 22, false},
      {"l_ad beyond the block",
       [](std::vector<uint8_t>& b) {
         // Chosen close to the 32-bit limit: 216 + 0xFFFFFFF0 wraps to 200, which would pass a
         // check done in 32 bits.
         kvxudfsr::put_le32(b.data() + 212, 0xFFFFFFF0u);
         auto* e = reinterpret_cast<extended_file_entry*>(b.data());
         kvxudfsr_fill_udf_tag_checksum_and_crc(b.data(), 216);
         (void)e;
       },
       2048, 22, false},
      {"l_ea beyond the block",
       [](std::vector<uint8_t>& b) {
         kvxudfsr::put_le32(b.data() + 208, 0x7FFFFFFFu);
         kvxudfsr_fill_udf_tag_checksum_and_crc(b.data(), 216);
       },
       2048, 22, false},
  };
  (void)reseal;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both readers must return the same error for the same damage. They differ only in that the
    // salvage reader leaves the mount information alone.
    for (bool salvage : {false, true}) {
      // Cleared for each run, otherwise a mark from the previous case would be taken for one set
      // by this call.
      m->mount_info = {};
      auto b = good;
      c.corrupt(b);
      extended_file_entry out;
      int na = 0;
      // Makes sure that the list is not empty before the call, so a reader that clears it and then
      // fails with 9 is noticed.
      add_extent(&list, 2048, 1, 0);
      int err = salvage ? kvxudfsr_read_extended_file_entry_for_salvage(m.get(), b.data(), c.avail, 0, &out, &list,
                                                                        &na, nullptr, 0)
                        : kvxudfsr_read_extended_file_entry(m.get(), b.data(), c.avail, 0, &out, &list, &na, nullptr, 0);
      EXPECT_EQ(err, c.want);
      if (c.want == 9) {
        EXPECT_GE(kvxudfsr_extent_list_get_count(&list), 1u);  // list untouched
      }
      const bool raw = m->mount_info.MountStatus == KVXFS_MOUNT_STATUS_INCONSISTED_VOLUME;
      // The volume is marked only when the case asks for it and the normal reader was used.
      EXPECT_EQ(raw, c.marks_raw && !salvage);
    }
  }
  // A directory with attributes: unsupported, read-only, extents still read.
  {
    m->mount_info = {};
    auto b = good;
    auto* e = reinterpret_cast<extended_file_entry*>(b.data());
    // The descriptors are copied out first, because the 24 attribute bytes are about to be written
    // over the place where they now stand.
    std::vector<uint8_t> moved(b.begin() + 216, b.begin() + 216 + e->l_ad);
    e->l_ea = 24;
    memset(b.data() + 216, 0, 24);
    memcpy(b.data() + 216 + 24, moved.data(), moved.size());
    // l_ea is already 24 here, so the tag is computed over the new layout and the reader gets past
    // the integrity checks.
    reseal(b);
    extended_file_entry out;
    int na = 0;
    EXPECT_EQ(kvxudfsr_read_extended_file_entry(m.get(), b.data(), 2048, 0, &out, &list, &na, nullptr, 0), EROFS);
    // Exactly one, so none of the extents added in the loop above remain in the list.
    EXPECT_EQ(kvxudfsr_extent_list_get_count(&list), 1u);
    EXPECT_EQ(m->mount_info.MountStatus, KVXFS_MOUNT_STATUS_UNSUPPORTED_VOLUME);
    EXPECT_TRUE(m->mount_info.WriteProtectReasonFlags & KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION);
    // Cleared so that the final check shows the salvage reader returning the same 30 without
    // marking anything.
    m->mount_info = {};
    EXPECT_EQ(kvxudfsr_read_extended_file_entry_for_salvage(m.get(), b.data(), 2048, 0, &out, &list, &na, nullptr, 0),
              30);
    EXPECT_EQ(m->mount_info.MountStatus, 0u);
  }
  kvxudfsr_extent_list_destory(&list);
}

TEST_F(EfeTest, DescriptorCheckIgnoresRecordingTimesOnly) {
  Mount m;
  extended_file_entry efe;
  kvxudfsr_init_extended_file_entry(m.get(), 0644, &efe, 1);
  efe.icbtag.file_type = UDF_FILE_TYPE_REGULAR;
  std::vector<uint8_t> img(2048);
  memcpy(img.data(), &efe, sizeof efe);
  kvxudfsr_fill_udf_tag_checksum_and_crc(img.data(), 216);
  // Puts the sealed entry on the disc as the recorded copy that the later calls compare against.
  write_sectors(5000, img.data(), 2048);
  int exist = -1;
  auto expected = img;
  expected[80] ^= 0x5;  // access time differs
  // Sealing again changes the tag as well, because the CRC covers the access time. The comparison
  // must therefore tolerate the tag's check values differing too.
  kvxudfsr_fill_udf_tag_checksum_and_crc(expected.data(), 216);
  ASSERT_EQ(kvxudfsr_is_writing_descriptor_exist(m.get(), expected.data(), 5000, 1, &exist, nullptr), 0);
  EXPECT_EQ(exist, 1);
  expected[60] ^= 0x1;  // information length differs
  // A mismatch is not a failure: the call returns 0 and reports the difference only through exist.
  ASSERT_EQ(kvxudfsr_is_writing_descriptor_exist(m.get(), expected.data(), 5000, 1, &exist, nullptr), 0);
  EXPECT_EQ(exist, 0);
  EXPECT_EQ(kvxudfsr_is_writing_descriptor_exist(m.get(), expected.data(), 5000, 1, nullptr, nullptr), EINVAL);
  // The driver's buffer read answers 12 for any failed read; it is passed on.
  drive().inject_read_error(5000);
  EXPECT_EQ(kvxudfsr_is_writing_descriptor_exist(m.get(), expected.data(), 5000, 1, &exist, nullptr), ENOMEM);
}

TEST_F(EfeTest, FileWithParityGetsStreamDirectory) {
  Mount m;
  kvxudfsr_cache_node* file = new_node(m.get(), nullptr, "data", false);
  kvxudfsr_cache_node* parity = new_node(m.get(), nullptr, "data#*ECC_Parity", false);
  parity->parity_owner = file;
  // File and parity node refer to each other; both links are set before the flush.
  file->parity_node = parity;
  // Three extents of 32 blocks each, starting 64 blocks apart.
  for (int i = 0; i < 3; ++i) add_extent(&parity->udf_data->extent_list, 65536, 20000 + 64 * i, 1);
  extended_file_entry& efe = file->udf_data->efe;
  kvxudfsr_init_extended_file_entry(m.get(), 0644, &efe, 1);
  efe.icbtag.file_type = UDF_FILE_TYPE_REGULAR;
  add_extent(&file->udf_data->extent_list, 4096, 100, 1);
  uint32_t lbn = kvxudfsr_allocate_metadata_blocks(m.get(), 1, nullptr);
  // The node's own location is set to the block that the flush is given.
  file->udf_data->efe_loc = lbn;
  ASSERT_EQ(kvxudfsr_flush_extended_file_entry(m.get(), 0, lbn, lbn, KVXUDFSR_PERM_MASK_ALL, &efe,
                                               &file->udf_data->extent_list, nullptr, nullptr, 0, file, INVALID_LBN, 0),
            0);
  // The object size counts the main data and the parity stream together: 4096 + 196608 = 200704.
  EXPECT_EQ(uint64_t{efe.object_size}, 4096u + 3 * 65536u);
  EXPECT_EQ(efe.link_cnt, 2);
  // The flush chose this block and stored it in the file's node. The entry's stream directory
  // address must name the same one.
  const uint32_t std_loc = file->stream_dir_loc;
  ASSERT_NE(std_loc, INVALID_LBN);
  EXPECT_EQ(efe.stream_directory_icb.loc.lb_num, std_loc);

  // Stream directory entry with both identifiers embedded.
  auto sd = block_at(m.get(), std_loc);
  extended_file_entry sde;
  int na = 0;
  // The stream directory's data is embedded, so there are no extents to collect and the list may
  // be null.
  ASSERT_EQ(kvxudfsr_read_extended_file_entry(m.get(), sd.data(), 2048, 0, &sde, nullptr, &na, nullptr, 0), 0);
  EXPECT_EQ(sde.icbtag.file_type, UDF_FILE_TYPE_STREAMDIR);
  EXPECT_EQ(sde.icbtag.flags & 7, UDF_ICBTAG_AD_IN_ICB);
  // The stream directory shares the unique id of the file it belongs to.
  EXPECT_EQ(uint64_t{sde.unique_id}, uint64_t{efe.unique_id});
  const uint8_t* fid1 = sd.data() + 216;
  EXPECT_EQ(kvxudfsr::get_le16(fid1), UDF_TAG_ID_FID);
  // The first identifier must be the one for the parent; the stream's own comes after it.
  EXPECT_TRUE(fid1[18] & UDF_FILE_CHAR_PARENT);
  const uint8_t* fid2 = fid1 + 40;  // 38 rounded up to 4, no implementation use
  EXPECT_EQ(kvxudfsr::get_le16(fid2), UDF_TAG_ID_FID);
  EXPECT_EQ(get_le32(fid2 + 24), std_loc + 1);  // parity stream entry
  EXPECT_EQ(fid2[18], 0);
  // This field has only 32 bits, so the file's unique id is compared in its lower half.
  EXPECT_EQ(get_le32(fid2 + 32), static_cast<uint32_t>(efe.unique_id));

  // Parity stream entry one block after the directory entry.
  auto pe = block_at(m.get(), std_loc + 1);
  extended_file_entry pse;
  kvxudfsr_extent_list plist;
  kvxudfsr_extent_list_init(&plist);
  ASSERT_EQ(kvxudfsr_read_extended_file_entry(m.get(), pe.data(), 2048, 0, &pse, &plist, &na, nullptr, 0), 0);
  // Besides the long form, the entry carries the flag that marks it as a stream.
  EXPECT_EQ(pse.icbtag.flags, UDF_ICBTAG_AD_LONG | UDF_ICBTAG_FLAG_STREAM);
  EXPECT_EQ(uint64_t{pse.inf_len}, 3 * 65536u);
  // 65536 / 2048 = 32 blocks for each of the three extents, 96 in all.
  EXPECT_EQ(pse.logblks_rec, 3 * 32u);
  EXPECT_EQ(kvxudfsr_extent_list_get_count(&plist), 3u);
  // The flush writes the chosen block back into the parity node.
  EXPECT_EQ(parity->udf_data->efe_loc, std_loc + 1);
  kvxudfsr_extent_list_destory(&plist);

  // Written again outside flush-all mode: the directory keeps its place and
  // the replaced blocks are counted.
  m->flush_sizing_pass = 1;
  // Earlier steps may already have counted blocks, so only the difference is checked below.
  const uint32_t before = m->replace_blk_count;
  ASSERT_EQ(kvxudfsr_flush_extended_file_entry(m.get(), 0, lbn, lbn, KVXUDFSR_PERM_MASK_ALL, &efe,
                                               &file->udf_data->extent_list, nullptr, nullptr, 0, file, INVALID_LBN, 0),
            0);
  EXPECT_EQ(file->stream_dir_loc, std_loc);
  // The new location is kept in a separate field while stream_dir_loc stays valid as the
  // directory's address.
  EXPECT_NE(file->replace_stream_dir_loc, INVALID_LBN);
  // Two blocks are replaced: the stream directory entry and the parity stream entry.
  EXPECT_EQ(m->replace_blk_count, before + 2);
  free_tree(file);
}

}  // namespace
