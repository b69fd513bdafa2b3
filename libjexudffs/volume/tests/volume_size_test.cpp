// Volume size across the slots of a cartridge, the volume name rules and
// the volume-isolation marks, on mount records of volumes described by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "kvxudfsr/volume_ops.h"
#include "volume_rig.h"

namespace volume_mount_test {
namespace {

// A rewritable volume: its track size comes from the partition and its next
// writable address from the mount, so no drive is asked.
std::unique_ptr<kvxudfsr_mount> rewritable_volume(uint32_t slots, uint32_t nwa, uint8_t volume_type_code) {
  auto mp = std::make_unique<kvxudfsr_mount>();
  mp->medium_type = 0xE2;
  mp->rewritable_media = 1;
  mp->logical_block_size = mp->logical_sector_size = 2048;
  mp->partition[KVXUDFSR_PART_PHYSICAL].length = uint64_t{1000000} * 2048;
  mp->re_nwa = nwa;
  mp->num_slots = slots;
  mp->disc_status = 1;
  mp->num_tracks = 1;
  mp->volume_type_code = volume_type_code;
  return mp;
}

struct SizeCase {
  const char* name;
  uint32_t slots;
  uint32_t nwa;
  uint8_t volume_type_code;
  uint32_t disc_status;
  uint32_t lvid_type;
  uint32_t total, free_size;
};

class VolumeSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(VolumeSize, Figures) {
  const SizeCase& c = GetParam();
  auto mp = rewritable_volume(c.slots, c.nwa, c.volume_type_code);
  mp->disc_status = c.disc_status;
  mp->lvid.integrity_type = c.lvid_type;
  uint32_t total = 7, free_size = 7, capacity = 7, disc_free = 7;
  ASSERT_EQ(kvxudfsr_get_volume_size_info(mp.get(), nullptr, &total, &free_size, &capacity, &disc_free, 0), 0);
  EXPECT_EQ(total, c.total);
  EXPECT_EQ(free_size, c.free_size);
  EXPECT_EQ(total % 32, 0u);
  EXPECT_EQ(free_size % 32, 0u);
}

// Track of 1004096 sectors: 31378 clusters, 128 held back (31250); a disc of
// fewer than eight reserves of 0x4000 keeps an eighth (3906) back instead.
INSTANTIATE_TEST_SUITE_P(
    Cases, VolumeSize,
    ::testing::Values(
        // One slot: the whole cartridge is the last slot's disc; an empty disc
        // (under 8192 sectors recorded) is free as a whole.
        SizeCase{"OneSlotEmpty", 1, 4096 + 100, 0x12, 1, 0, 866816, 866816},
        // Volume type 0 keeps 2048 of every 2064 sectors for data.
        SizeCase{"ParityShrinks", 1, 4096 + 100, 0x02, 1, 0, 860096, 860096},
        SizeCase{"PartlyWritten", 1, 4096 + 32768, 0x12, 1, 0, 866816, 842240},
        // A closed integrity descriptor on a partly written disc keeps one
        // cluster back at the end.
        SizeCase{"EndMargin", 1, 4096 + 32768, 0x12, 1, 1, 866816, 842208},
        SizeCase{"ThreeSlots", 3, 4096 + 100, 0x12, 1, 0, 2600448, 2600448},
        SizeCase{"Finalized", 1, 4096 + 100, 0x12, 2, 0, 866816, 0},
        SizeCase{"EmptyDisc", 1, 4096 + 100, 0x12, 0, 0, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VolumeSizeUnits, LongTrackMediumCountsIn128Sectors) {
  auto mp = rewritable_volume(1, 4096 + 100, 0x12);
  mp->medium_type = 0xF2;
  // Long enough for the last slot's reserve of this medium.
  mp->partition[KVXUDFSR_PART_PHYSICAL].length = uint64_t{8000000} * 2048;
  uint32_t total = 0, free_size = 0;
  ASSERT_EQ(kvxudfsr_get_volume_size_info(mp.get(), nullptr, &total, &free_size, nullptr, nullptr, 0), 0);
  EXPECT_GT(total, 0u);
  EXPECT_EQ(total % 128, 0u);
  EXPECT_EQ(free_size % 128, 0u);
}

// A disc of eight reserves or more holds back the whole fixed reserve; one
// just large enough for it holds back an eighth, so the figures never drop
// as the disc grows.
TEST(VolumeSizeReserve, GrowsWithTheDisc) {
  uint32_t previous = 0;
  for (uint64_t clusters : {16384u + 256 + 100, 16384u + 256 + 2000, 8u * 16384, 8u * 16384 + 5000, 400000u}) {
    auto mp = rewritable_volume(1, 4096 + 100, 0x12);
    mp->partition[KVXUDFSR_PART_PHYSICAL].length = (clusters + 128) * 32 * 2048 - uint64_t{4127} * 2048;
    uint32_t total = 0;
    ASSERT_EQ(kvxudfsr_get_volume_size_info(mp.get(), nullptr, &total, nullptr, nullptr, nullptr, 0), 0);
    const uint64_t reserve = std::min<uint64_t>(16384, clusters / 8);
    EXPECT_EQ(total, (clusters - 256 - reserve) * 32) << clusters;
    EXPECT_GT(total, previous) << clusters;
    previous = total;
  }
}

// A disc smaller than the fixed reserve keeps an eighth of itself back
// instead of having no room at all; one written on has less room left.
TEST(VolumeSizeSmallDisc, KeepsRoomAndCountsWhatIsWritten) {
  auto mp = rewritable_volume(2, 4096 + 100, 0x12);
  mp->partition[KVXUDFSR_PART_PHYSICAL].length = uint64_t{0x60000} * 2048;
  uint32_t total = 0, free_size = 0, capacity = 0, disc_free = 0;
  ASSERT_EQ(kvxudfsr_get_volume_size_info(mp.get(), nullptr, &total, &free_size, &capacity, &disc_free, 0), 0);
  // Track of 397312 sectors: 12416 clusters, 128 held back, 1536 kept.
  EXPECT_EQ(capacity, (12288u - 256 - 1536) * 32);
  EXPECT_EQ(total, 2 * capacity);
  EXPECT_EQ(free_size, total);
  mp->re_nwa = 4096 + 65536;
  uint32_t after = 0, disc_after = 0;
  ASSERT_EQ(kvxudfsr_get_volume_size_info(mp.get(), nullptr, nullptr, &after, nullptr, &disc_after, 0), 0);
  EXPECT_EQ(disc_after, (12288u - 1536 - 65536 / 32) * 32);
  EXPECT_LT(after, free_size);
}

TEST(VolumeIsolation, RevisionsDecide) {
  struct Case {
    uint16_t min_read, min_write, max_write;
    int result;
    uint32_t access_mode;
  } const cases[] = {{0x250, 0x250, 0x260, 1, 0}, {0x260, 0x250, 0x260, 4, 2}, {0x250, 0x250, 0x250, 5, 0}};
  for (const Case& c : cases) {
    auto mp = std::make_unique<kvxudfsr_mount>();
    mp->lvid.num_partitions = 1;
    imp_use_logvol_integrity_desc iu{};
    iu.min_udf_read_rev = c.min_read;
    iu.min_udf_write_rev = c.min_write;
    iu.max_udf_write_rev = c.max_write;
    std::memcpy(mp->lvid_buf + sizeof(logvol_integrity_desc) + 8, &iu, sizeof iu);
    EXPECT_EQ(kvxudfsr_get_volume_isolation(mp.get(), nullptr), c.result);
    EXPECT_EQ(mp->mount_info.AccessMode, c.access_mode);
    kvxudfsr_mark_volume_awaiting_isolation_check(mp.get());
    std::memcpy(&iu, mp->lvid_buf + sizeof(logvol_integrity_desc) + 8, sizeof iu);
    EXPECT_EQ(iu.min_udf_read_rev, 0xFFFF);
    EXPECT_EQ(iu.min_udf_write_rev, 0xCACA);
    EXPECT_EQ(iu.max_udf_write_rev, 0x0260);
  }
}

// The names refused before anything is changed.
TEST(VolumeName, RefusedNames) {
  ASSERT_EQ(com_qorv_filesystems_kvxudfsr_start(nullptr, nullptr), KVXUDFSR_MODULE_SUCCESS);
  auto mp = std::make_unique<kvxudfsr_mount>();
  mount host{};
  host.mnt_fsprivate = mp.get();
  vfs_context ctx{static_cast<int32_t>(getpid())};
  std::string sixty_four(64 * 3, '\0');
  for (int i = 0; i < 64; ++i) std::memcpy(&sixty_four[i * 3], "\xE3\x81\x82", 3);  // 64 UTF-16 units
  struct Case {
    std::string name;
    int result;
  } const cases[] = {{".hidden", EINVAL}, {"a|b", EINVAL}, {"a:b", EINVAL}, {"", EINVAL},
                     {"\xED\xB0\x80", EILSEQ},  // a lone low surrogate: not UTF-8 to the decoder
                     {sixty_four, ENAMETOOLONG}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string buf = c.name;
    buf.resize(KVXUDFSR_VOLNAME_BUF, '\0');
    vfs_attr a{};
    a.f_active = KVXUDFSR_VFSATTR_VOL_NAME;
    a.f_vol_name = buf.data();
    EXPECT_EQ(kvxudfsr_vfsops.vfs_setattr(&host, &a, &ctx), c.result);
  }
  mp->ext_flags = KVXUDFSR_EXT_NOEDIT;
  std::string ok = "LABEL";
  ok.resize(KVXUDFSR_VOLNAME_BUF, '\0');
  vfs_attr a{};
  a.f_active = KVXUDFSR_VFSATTR_VOL_NAME;
  a.f_vol_name = ok.data();
  EXPECT_EQ(kvxudfsr_vfsops.vfs_setattr(&host, &a, &ctx), 1);
  com_qorv_filesystems_kvxudfsr_stop(nullptr, nullptr);
}

}  // namespace
}  // namespace volume_mount_test
