// Allocation descriptor vectors, AED reading and AED chains.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "kvxudfsr/aed.h"
#include "kvxudfsr/descriptors.h"
#include "kvxudfsr/metadata.h"
#include "standin_services.h"
#include "writers_internal.h"

using namespace writers_test;

namespace {

// Copies the extents in list order into a vector, so a test can compare them by index and keep
// them after the list is changed or destroyed.
std::vector<long_ad> entries_of(const kvxudfsr_extent_list* list) {
  std::vector<long_ad> out;
  for (auto* e = TAILQ_FIRST(&list->entries); e; e = TAILQ_NEXT(e, link)) out.push_back(e->extent);
  return out;
}

// Appends one 8-byte short descriptor: the length with its type in the top two bits, then the
// block position. The form has no room for a partition number, which is why read_ad_vector has to
// be told one by its caller.
void put_short(std::vector<uint8_t>& v, uint32_t len, uint32_t pos) {
  uint8_t b[8];
  kvxudfsr::put_le32(b, len);
  kvxudfsr::put_le32(b + 4, pos);
  v.insert(v.end(), b, b + 8);
}

// Appends one 16-byte long descriptor: length at 0, block at 4, partition at 8 in little-endian
// order and the id at 12. Bytes 10 and 11 stay zero from the initialiser.
void put_long(std::vector<uint8_t>& v, uint32_t len, uint32_t pos, uint16_t part, uint32_t id) {
  uint8_t b[16] = {};
  kvxudfsr::put_le32(b, len);
  kvxudfsr::put_le32(b + 4, pos);
  b[8] = static_cast<uint8_t>(part);
  b[9] = static_cast<uint8_t>(part >> 8);
  kvxudfsr::put_le32(b + 12, id);
  v.insert(v.end(), b, b + 16);
}

// Ties the list to a scope. A failing ASSERT returns from the test at once, and the destructor
// still releases the entries then.
struct ListGuard {
  kvxudfsr_extent_list list;
  ListGuard() { kvxudfsr_extent_list_init(&list); }
  ~ListGuard() { kvxudfsr_extent_list_destory(&list); }
};

class AedTest : public ::testing::Test {
 protected:
  // Every test starts from a fresh simulated drive, so block numbers and sectors used by one test
  // cannot influence the next.
  void SetUp() override { reset_world(1, true); }
};

TEST_F(AedTest, ReadVectorShortLongAndStops) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    uint16_t flags;
    size_t expect_count;
    int expect_not_alloc;
    // An error does not imply an empty list: expect_count is checked for failing cases too, while
    // expect_not_alloc is compared only when the read succeeds.
    int expect_err;
  };
  std::vector<Case> cases;
  {
    std::vector<uint8_t> v;
    put_short(v, 2048, 10);
    put_short(v, 4096, 20);
    cases.push_back({"exact fill", v, UDF_ICBTAG_AD_SHORT, 2, 0, 0});
  }
  {
    std::vector<uint8_t> v;
    put_short(v, 2048, 10);
    // A descriptor of length zero ends the vector. The third one, at block 30, must not be taken
    // although its bytes lie within the given size, hence a count of 1.
    put_short(v, 0, 0);
    put_short(v, 2048, 30);
    cases.push_back({"zero length ends", v, UDF_ICBTAG_AD_SHORT, 1, 0, 0});
  }
  {
    std::vector<uint8_t> v;
    put_short(v, 2048, 10);
    // Type 3 is the pointer to the next AED. It ends the vector like a zero length does, but is
    // itself kept as the last entry because a caller following the chain needs its position: two
    // entries, and block 30 is left out.
    put_short(v, EXTENT_MAKE_LEN(2048, 3), 99);
    put_short(v, 2048, 30);
    cases.push_back({"next extent ends and stays", v, UDF_ICBTAG_AD_SHORT, 2, 0, 0});
  }
  {
    std::vector<uint8_t> v;
    put_short(v, 2048, 10);
    // With type 3 in the top bits the raw field is 0xC0000000, which is not zero. It therefore
    // does not count as the terminator but as a pointer to nothing, and the read fails with the
    // first extent already in the list.
    put_short(v, EXTENT_MAKE_LEN(0, 3), 99);
    cases.push_back({"empty next extent refused", v, UDF_ICBTAG_AD_SHORT, 1, 0, EINVAL});
  }
  {
    std::vector<uint8_t> v;
    // Type 2 has no recorded data, yet it still occupies a range of the file. It is taken like the
    // others, and the not-allocated result becomes 1.
    put_short(v, EXTENT_MAKE_LEN(4096, 2), 0);
    put_short(v, 2048, 30);
    cases.push_back({"not allocated taken", v, UDF_ICBTAG_AD_SHORT, 2, 1, 0});
  }
  {
    std::vector<uint8_t> v;
    put_short(v, 2048, 10);
    v.push_back(1);  // a partial descriptor is ignored
    cases.push_back({"partial tail", v, UDF_ICBTAG_AD_SHORT, 1, 0, 0});
  }
  {
    std::vector<uint8_t> v;
    // Partition 3 differs from the 5 passed to the reader, so the check below shows that a long
    // descriptor's own partition number wins.
    put_long(v, 2048, 10, 3, 77);
    cases.push_back({"long", v, UDF_ICBTAG_AD_LONG, 1, 0, 0});
  }
  {
    std::vector<uint8_t> v;
    put_short(v, 2048, 10);
    // A form value of 2 is neither short nor long. The call is refused before anything is taken,
    // so the count is 0 although the bytes would make a valid short descriptor.
    cases.push_back({"extended refused", v, 2, 0, 0, 22});
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ListGuard g;
    // Starts at -1, a value no case expects, so a successful read that leaves the result unset is
    // noticed.
    int na = -1;
    int err = kvxudfsr::read_ad_vector(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), 5, c.flags, &g.list, &na);
    EXPECT_EQ(err, c.expect_err);
    EXPECT_EQ(kvxudfsr_extent_list_get_count(&g.list), c.expect_count);
    if (!c.expect_err) {
      EXPECT_EQ(na, c.expect_not_alloc);
    }
    auto got = entries_of(&g.list);
    if (c.flags == UDF_ICBTAG_AD_SHORT && !got.empty()) {
      EXPECT_EQ(got[0].loc.part_num, 5);
    }
    if (c.flags == UDF_ICBTAG_AD_LONG) {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].loc.part_num, 3);
      EXPECT_EQ(got[0].ad_id, 77u);
    }
    // The case is picked by its text. If the name in the table is changed without this one, the
    // check is silently skipped.
    if (std::string(c.name) == "next extent ends and stays") {
      EXPECT_EQ(EXTENT_FLAGS(got.back().len), 3u);
    }
  }
}

TEST_F(AedTest, WriteVectorPointsToNextAedWhenFull) {
  ListGuard g;
  const uint32_t room = 4;  // descriptors of 8 bytes
  // One extent more than there are slots. Each is one block long and they start two blocks apart,
  // so no two of them adjoin.
  for (uint32_t i = 0; i < room + 1; ++i) add_extent(&g.list, 2048, 100 + 2 * i, 0);
  std::vector<uint8_t> out(room * 8);
  int err = -1;
  // With five extents for four slots the last slot has to become the pointer. Slots 0 to 2 hold
  // blocks 100, 102 and 104, and slot 3 holds type 3, length 2048, position 555. The extents at
  // 106 and 108 are left for the next AED. The result is the number of bytes filled, 32.
  uint32_t n = kvxudfsr::write_ad_vector(out.data(), room * 8, 555, 2048, 0, TAILQ_FIRST(&g.list.entries), &err);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(n, room * 8);
  for (uint32_t i = 0; i + 1 < room; ++i) EXPECT_EQ(kvxudfsr::get_le32(&out[i * 8 + 4]), 100 + 2 * i);
  EXPECT_EQ(kvxudfsr::get_le32(&out[(room - 1) * 8]), EXTENT_MAKE_LEN(2048, 3));
  EXPECT_EQ(kvxudfsr::get_le32(&out[(room - 1) * 8 + 4]), 555u);

  // Without a next block the writer refuses instead of stopping the process.
  n = kvxudfsr::write_ad_vector(out.data(), room * 8, INVALID_LBN, 2048, 0, TAILQ_FIRST(&g.list.entries), &err);
  EXPECT_EQ(err, EINVAL);
}

TEST_F(AedTest, WriteVectorTurnsUnallocatedAndPointersIntoType2) {
  ListGuard g;
  add_extent(&g.list, 4096, 77, 2, EXTENT_FLAGS_NOT_ALLOCATED_NOT_ROCORDED);
  add_extent(&g.list, 2048, 78, 2, EXTENT_FLAGS_NEXT_EXTENT);
  std::vector<uint8_t> out(32);
  int err = 0;
  // Two descriptors of 16 bytes fill the 32 bytes exactly, so no pointer is needed and INVALID_LBN
  // is acceptable here.
  ASSERT_EQ(kvxudfsr::write_ad_vector(out.data(), 32, INVALID_LBN, 0, 1, TAILQ_FIRST(&g.list.entries), &err), 32u);
  for (int i = 0; i < 2; ++i) {
    // Both input types leave the writer as type 2 with position and partition zeroed, although the
    // list gave blocks 77 and 78 in partition 2.
    EXPECT_EQ(EXTENT_FLAGS(kvxudfsr::get_le32(&out[i * 16])), 2u);
    EXPECT_EQ(kvxudfsr::get_le32(&out[i * 16 + 4]), 0u);
    EXPECT_EQ(out[i * 16 + 8], 0);
  }
}

TEST_F(AedTest, AedInfoGrowsAndKeepsOrder) {
  kvxudfsr_aed_info* info = kvxudfsr_aed_info_alloc();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->capacity, 64u);
  for (uint32_t i = 0; i < 15; ++i) {
    // The record may move when it grows, so the returned pointer must replace the old one.
    info = kvxudfsr_aed_info_add(info, 1000 + i);
    ASSERT_NE(info, nullptr);
    // Capacity is not an entry count: fourteen entries fit at 64, and the fifteenth takes it to
    // 128.
    EXPECT_EQ(info->capacity, i < 14 ? 64u : 128u);
  }
  for (uint32_t i = 0; i < 15; ++i) EXPECT_EQ(info->lbn[i], 1000 + i);
  kvxudfsr_aed_info_free(info);
}

// A chain of AEDs written into the metadata partition and read back from the
// disc image gives the same extents.
TEST_F(AedTest, ChainRoundTripThroughDisc) {
  Mount m(true, 0x200, 64);
  ListGuard g;
  const uint32_t count = 700;  // three AEDs of short descriptors
  // Lengths cycle through one, two and three blocks while positions are ten blocks apart, so a
  // swapped or lost descriptor shows up in the comparison.
  for (uint32_t i = 0; i < count; ++i) add_extent(&g.list, 2048 * (1 + i % 3), 5000 + 10 * i, 0);
  // Only the first block is allocated here. The flush finds the later ones itself, and the test
  // expects them directly behind the first.
  const uint32_t first = kvxudfsr_allocate_metadata_blocks(m.get(), 1, nullptr);
  kvxudfsr_aed_info* info = kvxudfsr_aed_info_alloc();
  // The caller records the first block; the flush appends the others through the pointer's
  // address, since the record may move. That gives the count of 3 below.
  info = kvxudfsr_aed_info_add(info, first);
  ASSERT_EQ(kvxudfsr_flush_allocation_extent_descriptor(m.get(), 0, first, first, TAILQ_FIRST(&g.list.entries),
                                                        nullptr, &info, nullptr, 0, 0),
            0);
  ASSERT_EQ(info->count, 3u);

  ListGuard back;
  // The reader expects a list ending in the pointer that led to the block, so a made-up pointer to
  // the first AED starts the chain.
  add_extent(&back.list, 2048, first, 0, EXTENT_FLAGS_NEXT_EXTENT);
  for (uint32_t i = 0; i < info->count; ++i) {
    ASSERT_EQ(info->lbn[i], first + i);
    uint32_t lsn = kvxudfsr_lbn2lsn(m.get(), 0, info->lbn[i], nullptr);
    auto blk = read_sectors(lsn, 1);
    int na = 0;
    // Each read replaces the trailing pointer with the block's own descriptors. An AED has 2048 -
    // 24 = 2024 bytes, or 253 short slots, the last used for the pointer when more follows. The
    // list thus grows from 1 to 253, then 505, then 700 entries.
    ASSERT_EQ(kvxudfsr_read_allocation_extent_descriptor(m.get(), blk.data(), 2048 - 24, 2048, 0,
                                                         UDF_ICBTAG_AD_SHORT, &back.list, &na, nullptr),
              0);
  }
  auto want = entries_of(&g.list);
  auto got = entries_of(&back.list);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].len, want[i].len) << i;
    EXPECT_EQ(got[i].loc.lb_num, want[i].loc.lb_num) << i;
  }
  EXPECT_TRUE(rewritten_sectors().empty());
  kvxudfsr_aed_info_free(info);
}

TEST_F(AedTest, DamagedAedIsRefusedAndMarksVolume) {
  Mount m;
  std::vector<uint8_t> good(2048);
  {
    ListGuard g;
    add_extent(&g.list, 2048, 9, 0);
    uint32_t first = kvxudfsr_allocate_metadata_blocks(m.get(), 1, nullptr);
    ASSERT_EQ(kvxudfsr_flush_allocation_extent_descriptor(m.get(), 0, first, first, TAILQ_FIRST(&g.list.entries),
                                                          nullptr, nullptr, nullptr, 0, 0),
              0);
    good = read_sectors(kvxudfsr_lbn2lsn(m.get(), 0, first, nullptr), 1);
  }
  struct Case {
    const char* name;
    int corrupt;  // 0 wrong tag, 1 crc, 2 l_ad too large, 3 null block, 4 short buffer
  };
  for (Case c : {Case{"tag", 0}, Case{"crc", 1}, Case{"length", 2}, Case{"unreadable", 3}, Case{"short", 4}}) {
    SCOPED_TRACE(c.name);
    // Clears the marks left by the previous case, so each one has to set them itself.
    m->mount_info = {};
    auto blk = good;
    uint32_t avail = 2048;
    if (c.corrupt == 0) blk[0] = 0x01;
    // Byte 30 lies behind the 24-byte header, in the first descriptor. The tag's own checksum
    // stays right and only the CRC over the contents fails.
    if (c.corrupt == 1) blk[30] ^= 0xFF;
    if (c.corrupt == 2) {
      kvxudfsr::put_le32(&blk[20], 0x7FFFFFF0u);
      // The tag is sealed again over the header alone, so it passes its checks and the oversized
      // length at offset 20 is what gets refused.
      kvxudfsr_fill_udf_tag_checksum_and_crc(blk.data(), 24);
    }
    // Twenty bytes are fewer than the 24-byte header, so the length field could not be read whole.
    if (c.corrupt == 4) avail = 20;
    ListGuard g;
    add_extent(&g.list, 2048, 1, 0);
    add_extent(&g.list, 2048, 2, 0, EXTENT_FLAGS_NEXT_EXTENT);
    int na = 0;
    EXPECT_EQ(kvxudfsr_read_allocation_extent_descriptor(m.get(), c.corrupt == 3 ? nullptr : blk.data(), 2048 - 24,
                                                         avail, 0, 0, &g.list, &na, nullptr),
              30);
    EXPECT_EQ(kvxudfsr_extent_list_get_count(&g.list), 1u);  // the pointer is gone, the rest kept
    EXPECT_EQ(m->mount_info.MountStatus, KVXFS_MOUNT_STATUS_INCONSISTED_VOLUME);
    EXPECT_EQ(m->mount_info.AccessMode, KVXFS_ACCESS_MODE_RAW);
    EXPECT_EQ(m->mount_info.WriteProtectReasonFlags, KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION);
  }
  // Without the pointer that led there the read is refused with 22.
  ListGuard g;
  add_extent(&g.list, 2048, 1, 0);
  int na = 0;
  EXPECT_EQ(kvxudfsr_read_allocation_extent_descriptor(m.get(), good.data(), 2048, 2048, 0, 0, &g.list, &na, nullptr),
            22);
}

}  // namespace
