// The volume structure readers on discs that the driver's formatters wrote on
// the virtual drive, intact and with a damaged anchor, sequence or integrity
// descriptor.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <vector>

#include "neighbour_standins.h"
#include "volume_fixture.h"
#include "wqd_format_records.h"


namespace {

using namespace readers_test;

struct WoLayout {
  std::uint8_t type;
  std::uint32_t main_vds, reserve_vds, lvid;
};
void PrintTo(const WoLayout& c, std::ostream* os) { *os << "type " << int(c.type); }
class WriteOnceLayouts : public ::testing::TestWithParam<WoLayout> {};

TEST_P(WriteOnceLayouts, ReadWhatTheFormatterWrote) {
  const WoLayout& c = GetParam();
  Volume v(c.type);
  ASSERT_EQ(v.read_write_once(), 0);
  EXPECT_EQ(v.m->avdp.main_vds_ex.loc, c.main_vds);
  EXPECT_EQ(v.m->avdp.reserve_vds_ex.loc, c.reserve_vds);
  EXPECT_EQ(v.m->vds.pvd.vds_num, 1);
  EXPECT_EQ(v.m->vds.lvd.n_pm, 2u);
  EXPECT_EQ(v.m->n_type1_maps, 1u);
  EXPECT_EQ(v.m->vds.lvd.integrity_seq_id.loc, c.lvid);
  int soft_wp = 0, unlinked = 0;
  EXPECT_EQ(kvxudfsr_check_vds_structure_for_mount(v.m, &soft_wp, &unlinked, nullptr), 0);
  EXPECT_EQ(unlinked, 0);
  EXPECT_EQ(soft_wp, 0);
  EXPECT_EQ(v.m->volume_type_code, KVXUDFSR_VOLUME_TYPE_0);
  ASSERT_EQ(kvxudfsr_read_lvid(v.m, nullptr, 0, 1, 0, 0), 0);
  EXPECT_EQ(kvxudfsr_check_lvid_structure(v.m, nullptr), 0);
  EXPECT_EQ(kvxudfsr_get_lvid_integrity_type(v.m), UDF_LVID_INTEGRITY_OPEN);
  EXPECT_EQ(v.m->mount_info.VolumeStatus & 0x90, 0x90);  // checked, open
  EXPECT_EQ(v.m->mount_info.AccessMode, 0u);
  // Unique ids continue from the recorded one.
  const std::uint64_t first = kvxudfsr_get_lvid_unique_id(v.m);
  EXPECT_EQ(kvxudfsr_get_lvid_unique_id(v.m), first + 1);
}

INSTANTIATE_TEST_SUITE_P(Formatter, WriteOnceLayouts,
                         ::testing::Values(WoLayout{0xE1, 288, 304, 320}, WoLayout{0xF1, 288, 304, 320},
                                           WoLayout{0xF2, 384, 512, 640}));

class RewritableTypes : public ::testing::TestWithParam<int> {};

TEST_P(RewritableTypes, ReadWhatTheFormatterWrote) {
  Volume v(static_cast<std::uint8_t>(GetParam()));
  int cache_valid = 0;
  ASSERT_EQ(kvxudfsr_check_zerofillarea(v.m, nullptr), 0);
  ASSERT_EQ(kvxudfsr_check_vrs_RE(v.m, nullptr), 0);
  ASSERT_EQ(kvxudfsr_read_avdp_RE(v.m, nullptr, 1, 0, &cache_valid), 0);
  EXPECT_EQ(v.m->avdp.main_vds_ex.loc, 272u);
  EXPECT_EQ(v.m->avdp.reserve_vds_ex.loc, kBlocks - 32);
  EXPECT_NE(v.m->re_nwa, 0u);
  int soft_wp = 0, unlinked = 0;
  EXPECT_EQ(kvxudfsr_check_vds_structure_for_mount(v.m, &soft_wp, &unlinked, nullptr), 0);
  ASSERT_EQ(kvxudfsr_read_lvid(v.m, nullptr, 0, 1, 0, 0), 0);
  EXPECT_EQ(kvxudfsr_check_lvid_structure(v.m, nullptr), 0);
}

INSTANTIATE_TEST_SUITE_P(Formatter, RewritableTypes, ::testing::Values(0xE2, 0x53));

// A medium-formatted disc that holds no volume reads back zeros.
TEST(RewritableVolume, EmptyDiscIsUnformatted) {
  auto spec = Volume::spec(0xE2);
  spec.formatted = true;
  ClientRig rig(spec);
  kvxudfsr_mount m{};
  m.devvp = device_vnode();
  m.logical_sector_size = 2048;
  m.num_logical_sectors = kBlocks;
  m.medium_type = 0xE2;
  m.rewritable_media = 1;
  pthread_mutex_init(&m.disc_mutex, nullptr);
  EXPECT_EQ(kvxudfsr_check_vrs_RE(&m, nullptr), EBADF);
  EXPECT_EQ(m.mount_info.MountStatus, KVXFS_MOUNT_STATUS_BLANK_MEDIA);
  EXPECT_EQ(m.mount_info.AccessMode, 2u);
}

// Damage to one copy is rebuilt from its twin and the disc repaired.
TEST(WriteOnceVolume, DamagedFirstAnchorIsRebuilt) {
  Volume v(0xE1);
  v.put(256, std::vector<std::uint8_t>(2048, 0));
  ASSERT_EQ(v.read_write_once(), 0);
  EXPECT_EQ(v.m->avdp.main_vds_ex.loc, 288u);
  EXPECT_EQ(v.tag_id(256), UDF_TAG_ID_AVDP);
  EXPECT_EQ(v.m->mount_info.AccessMode, 0u);
}

TEST(WriteOnceVolume, DamagedMainSequenceIsRebuiltFromTheReserve) {
  Volume v(0xE1);
  const auto reserve_lvd = v.sector(304 + 3);
  v.spoil(288 + 3);
  ASSERT_EQ(v.read_write_once(), 0);
  auto lvd = v.sector(288 + 3);
  // The copy carries its own location and a good CRC again.
  EXPECT_EQ(lvd[12] | (lvd[13] << 8), 291);
  std::vector<std::uint8_t> before(reserve_lvd.begin() + 16, reserve_lvd.end());
  std::vector<std::uint8_t> after(lvd.begin() + 16, lvd.end());
  EXPECT_EQ(before, after);
  EXPECT_EQ(v.m->mount_info.AccessMode, 0u);
}

TEST(WriteOnceVolume, BothSequencesDamagedIsRaw) {
  Volume v(0xE1);
  v.spoil(288 + 1);
  v.spoil(304 + 1);
  EXPECT_EQ(v.read_write_once(), EINVAL);
  EXPECT_EQ(v.m->mount_info.AccessMode, 2u);
  EXPECT_EQ(v.m->mount_info.MountStatus, KVXFS_MOUNT_STATUS_UNSUPPORTED_VOLUME);
}

TEST(WriteOnceVolume, BothAnchorsDamagedIsRaw) {
  Volume v(0xE1);
  v.spoil(256);
  v.spoil(kBlocks - 1);
  int cache_valid = 0;
  EXPECT_EQ(kvxudfsr_read_avdp(v.m, nullptr, 1, 0, &cache_valid), EINVAL);
  EXPECT_EQ(v.m->mount_info.AccessMode, 2u);
  EXPECT_EQ(v.m->mount_info.MountStatus, KVXFS_MOUNT_STATUS_UNKNOWN_VOLUME);
}

TEST(WriteOnceVolume, DamagedIntegrityDescriptorIsRaw) {
  Volume v(0xE1);
  v.spoil(320);
  ASSERT_EQ(v.read_write_once(), 0);
  EXPECT_EQ(kvxudfsr_read_lvid(v.m, nullptr, 0, 1, 0, 0), EINVAL);
  EXPECT_EQ(v.m->mount_info.AccessMode, 2u);
  EXPECT_EQ(v.m->mount_info.MountStatus, KVXFS_MOUNT_STATUS_CORRUPTED_MEDIA);
}

TEST(WriteOnceVolume, MissingTerminatorAfterIntegrityIsRaw) {
  Volume v(0xE1);
  v.put(321, std::vector<std::uint8_t>(v.sector(320)));  // a second integrity descriptor
  ASSERT_EQ(v.read_write_once(), 0);
  EXPECT_EQ(kvxudfsr_read_lvid(v.m, nullptr, 0, 1, 0, 0), EINVAL);
  EXPECT_EQ(v.m->mount_info.MountStatus, KVXFS_MOUNT_STATUS_UNSUPPORTED_VOLUME);
}

// A repair is a write: on a write-protected medium nothing is written and the
// mount goes on from the good twin.
TEST(WriteOnceVolume, NoRepairWriteOnAProtectedMedium) {
  Volume v(0xE1);
  v.put(256, std::vector<std::uint8_t>(2048, 0));
  v.spoil(288 + 3);
  v.m->mount_info.WriteProtectReasonFlags = KVXFS_WRITE_PROTECT_MEDIA_SETTINGS;
  v.rig.drive().clear_command_log();
  ASSERT_EQ(v.read_write_once(), 0);
  for (auto& c : v.rig.drive().command_log()) EXPECT_NE(c[0], 0x2A) << "WRITE(10) sent";
  EXPECT_EQ(v.tag_id(256), 0);
  EXPECT_EQ(v.m->avdp.main_vds_ex.loc, 288u);
  EXPECT_EQ(v.m->vds.lvd.n_pm, 2u);
}

// An unreadable recognition sequence is rewritten on the disc that was read,
// and reported as a corrupted medium (2).
TEST(WriteOnceVolume, UnreadableVrsIsRewrittenOnTheCheckedDisc) {
  Volume v(0xE1);
  v.put(16, std::vector<std::uint8_t>(3 * 2048, 0));
  v.rig.drive().inject_read_error(16, 3, 1);
  EXPECT_EQ(kvxudfsr_check_vrs(v.m, nullptr), 2);
  EXPECT_EQ(v.m->mount_info.MountStatus, KVXFS_MOUNT_STATUS_CORRUPTED_MEDIA);
  EXPECT_EQ(v.m->mount_info.AccessMode, 0u);
  auto s = v.sector(16);
  EXPECT_EQ(std::string(s.begin() + 1, s.begin() + 6), "BEA01");
  EXPECT_EQ(kvxudfsr_check_vrs(v.m, nullptr), 0);
}

TEST(WriteOnceVolume, UnreadableVrsOnAProtectedMediumIsNotWritten) {
  Volume v(0xE1);
  v.m->mount_info.WriteProtectReasonFlags = KVXFS_WRITE_PROTECT_CM_SETTINGS;
  v.rig.drive().inject_read_error(16, 3, 1);
  v.rig.drive().clear_command_log();
  EXPECT_EQ(kvxudfsr_check_vrs(v.m, nullptr), 2);
  for (auto& c : v.rig.drive().command_log()) EXPECT_NE(c[0], 0x2A) << "WRITE(10) sent";
}

TEST(Vrs, ByteInZeroAreaOrSequenceMarksRaw) {
  struct Case {
    std::uint32_t lba;
    std::size_t offset;
    int result;
  } cases[] = {{3, 100, 22}, {16, 2000, 22}, {18, 7, 22}};
  for (const auto& c : cases) {
    Volume v(0xE1);
    auto s = v.sector(c.lba);
    s[c.offset] = 1;
    v.put(c.lba, s);
    const int r = c.lba < 16 ? kvxudfsr_check_zerofillarea(v.m, nullptr) : kvxudfsr_check_vrs(v.m, nullptr);
    EXPECT_EQ(r, c.result) << c.lba;
    EXPECT_EQ(v.m->mount_info.MountStatus, KVXFS_MOUNT_STATUS_UNKNOWN_VOLUME);
    EXPECT_EQ(v.m->mount_info.AccessMode, 2u);
  }
}

TEST(Lvid, UniqueIdsSkipLowWordsBelow16) {
  kvxudfsr_mount m{};
  pthread_mutex_init(&m.lvid_mutex, nullptr);
  m.lvid._lvid_use.unique_id = 0xFFFFFFFFull;
  EXPECT_EQ(kvxudfsr_get_lvid_unique_id(&m), 0xFFFFFFFFull);
  EXPECT_EQ(kvxudfsr_get_lvid_unique_id(&m), 0x100000010ull);
  EXPECT_EQ(kvxudfsr_get_lvid_unique_id(&m), 0x100000011ull);
}

// A main block whose sequence fails its CRC: the reserve block is used and
// the main block rewritten with tag locations from the main sequence on.
TEST(RewritableVolume, BrokenMainBlockIsRebuiltFromTheReserve) {
  Volume v(0xE2);
  v.spoil(272 + 3);
  int cache_valid = 0;
  ASSERT_EQ(kvxudfsr_read_avdp_RE(v.m, nullptr, 1, 0, &cache_valid), 0);
  EXPECT_EQ(v.m->mount_info.AccessMode, 0u);
  EXPECT_EQ(v.m->mount_info.MountStatus, 0u);
  EXPECT_EQ(v.m->avdp.tag.tag_loc, kBlocks - 1);
  for (std::uint32_t i = 0; i < 6; ++i) {
    auto d = v.sector(272 + i);
    EXPECT_EQ(d[12] | (d[13] << 8), static_cast<int>(272 + i)) << i;
  }
  // The rebuilt block reads cleanly on its own.
  v.m->mount_info = KVXFS_MOUNT_INFORMATION{};
  ASSERT_EQ(kvxudfsr_read_avdp_RE(v.m, nullptr, 1, 0, &cache_valid), 0);
  EXPECT_EQ(v.m->avdp.tag.tag_loc, 256u);
}

TEST(RewritableVolume, RollbackViewDoesNotRestore) {
  Volume v(0xE2);
  v.spoil(272 + 3);
  v.m->ext_flags = KVXUDFSR_EXT_EXEC_RB;
  v.rig.drive().clear_command_log();
  int cache_valid = 0;
  ASSERT_EQ(kvxudfsr_read_avdp_RE(v.m, nullptr, 1, 0, &cache_valid), 0);
  for (auto& c : v.rig.drive().command_log()) EXPECT_NE(c[0], 0x2A) << "WRITE(10) sent";
}

// Reading from the FS-management cache file: a good file serves the reader,
// damage that needs a rebuild gives 22 and nothing is written.
TEST(WriteOnceVolume, CacheFileServesAndNeverRebuilds) {
  Volume v(0xE1);
  v.m->fsmanage_cache_handle = 1;
  neighbours().fscache.clear();
  int cache_valid = 1;
  ASSERT_EQ(v.read_write_once_with(0, &cache_valid), 0);  // fills the cache file
  ASSERT_GE(neighbours().fscache.size(), 0x40000u);
  // Served from the file alone.
  v.put(256, std::vector<std::uint8_t>(2048, 0));
  ASSERT_EQ(v.read_write_once_with(1, &cache_valid), 0);
  // The file's first anchor damaged: a rebuild would be needed.
  neighbours().fscache[0x10000 + 20] ^= 0xFF;
  v.rig.drive().clear_command_log();
  EXPECT_EQ(kvxudfsr_read_avdp(v.m, nullptr, 1, 1, &cache_valid), EINVAL);
  for (auto& c : v.rig.drive().command_log()) EXPECT_NE(c[0], 0x2A) << "WRITE(10) sent";
}

// The loaded disc is not the last written one (a disc-change refresh): the
// repairs go to the disc that was read, and no other disc is loaded.
TEST(WriteOnceVolume, RepairsGoToTheDiscThatWasRead) {
  Volume v(0xE1);
  v.m->last_written_slot = 1;
  v.put(256, std::vector<std::uint8_t>(2048, 0));
  v.rig.drive().inject_read_error(16, 3, 1);
  EXPECT_EQ(kvxudfsr_check_vrs(v.m, nullptr), 2);
  int cache_valid = 0;
  EXPECT_EQ(kvxudfsr_read_avdp(v.m, nullptr, 1, 0, &cache_valid), 0);
  EXPECT_EQ(v.rig.drive().loaded_slot(), 0);
  EXPECT_EQ(v.tag_id(256), UDF_TAG_ID_AVDP);
  auto vrs = v.sector(16);
  EXPECT_EQ(std::string(vrs.begin() + 1, vrs.begin() + 6), "BEA01");
}

TEST(WriteOnceVolume, LastAnchorWithOtherExtentsIsRebuilt) {
  Volume v(0xE1);
  auto a2 = v.sector(kBlocks - 1);
  a2[28] = 0x40;  // reserve extent location
  Volume::fix_tag(a2);
  v.put(kBlocks - 1, a2);
  int cache_valid = 0;
  ASSERT_EQ(kvxudfsr_read_avdp(v.m, nullptr, 1, 0, &cache_valid), 0);
  EXPECT_EQ(v.m->avdp.reserve_vds_ex.loc, 304u);
  auto after = v.sector(kBlocks - 1);
  EXPECT_EQ(after[28] | (after[29] << 8), 304);
}

TEST(WriteOnceVolume, OneAnchorUnreadableTheOtherInvalidIsAnUnknownVolume) {
  Volume v(0xE1);
  v.spoil(kBlocks - 1);
  v.rig.drive().inject_read_error(256, 1, -1);
  int cache_valid = 0;
  EXPECT_EQ(kvxudfsr_read_avdp(v.m, nullptr, 1, 0, &cache_valid), 2);
  EXPECT_EQ(v.m->mount_info.MountStatus, KVXFS_MOUNT_STATUS_UNKNOWN_VOLUME);
  EXPECT_EQ(v.m->mount_info.AccessMode, 2u);
}

// Rewrites the main sequence as the given list of its own descriptors (by
// index: 0 PVD, 1 IUVD, 2 PD, 3 LVD, 4 USD, 5 TD), with `edit` applied to
// the n-th entry of the list.
void rewrite_main(Volume& v, const std::vector<int>& order,
                  const std::function<void(std::size_t, std::vector<std::uint8_t>&)>& edit) {
  std::vector<std::vector<std::uint8_t>> d;
  for (int i = 0; i < 6; ++i) d.push_back(v.sector(288 + i));
  for (std::size_t n = 0; n < order.size(); ++n) {
    auto s = d[order[n]];
    edit(n, s);
    Volume::fix_tag(s);
    v.put(288 + static_cast<std::uint32_t>(n), s);
  }
}

TEST(WriteOnceVolume, LaterPrimaryDescriptorWinsByItsSequenceNumber) {
  for (const bool greater_first : {true, false}) {
    Volume v(0xE1);
    rewrite_main(v, {0, 0, 1, 2, 3, 4, 5}, [&](std::size_t n, std::vector<std::uint8_t>& s) {
      if (n > 1) return;
      s[16] = static_cast<std::uint8_t>((n == 0) == greater_first ? 5 : 3);
    });
    ASSERT_EQ(v.read_write_once(), 0);
    EXPECT_EQ(v.m->vds.pvd.seq_num, 5u);
  }
}

TEST(WriteOnceVolume, SecondPartitionDescriptorMakesTheMountReadOnly) {
  Volume v(0xE1);
  rewrite_main(v, {0, 1, 2, 2, 3, 4, 5}, [](std::size_t, std::vector<std::uint8_t>&) {});
  ASSERT_EQ(v.read_write_once(), 0);
  EXPECT_NE(v.m->mount_info.WriteProtectReasonFlags & KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION, 0u);
  EXPECT_EQ(v.m->mount_info.AccessMode, 0u);
}

TEST(WriteOnceVolume, LogicalVolumeWithoutAType1MapIsNotCounted) {
  Volume v(0xE1);
  rewrite_main(v, {0, 1, 2, 3, 4, 5}, [](std::size_t n, std::vector<std::uint8_t>& s) {
    if (n == 3) s[268] = 1;  // n_pm: the metadata map alone
  });
  EXPECT_EQ(v.read_write_once(), EINVAL);
  EXPECT_EQ(v.m->mount_info.MountStatus, KVXFS_MOUNT_STATUS_CORRUPTED_MEDIA);
  EXPECT_EQ(v.m->mount_info.AccessMode, 2u);
}

// WRITE(10) commands the drive saw whose first sector is `lba`.
int writes_at(Volume& v, std::uint32_t lba) {
  int n = 0;
  for (auto& c : v.rig.drive().command_log())
    if (c[0] == 0x2A && ((c[2] << 24) | (c[3] << 16) | (c[4] << 8) | c[5]) == static_cast<int>(lba)) ++n;
  return n;
}

TEST(VrsRepair, WriteThatAlwaysFailsIsTriedTenTimes) {
  Volume v(0xE1);
  v.rig.drive().inject_write_error(0, 32, -1);
  v.rig.drive().clear_command_log();
  EXPECT_NE(kvxudfsr_repair_vrs(v.m, nullptr), 0);
  EXPECT_EQ(writes_at(v, 0), 10);
}

TEST(VrsRepair, RollbackViewOfAnotherSlotWritesNothing) {
  Volume v(0xE1);
  v.m->ext_flags = KVXUDFSR_EXT_EXEC_RB;
  v.m->last_written_slot = 1;
  v.rig.drive().clear_command_log();
  EXPECT_EQ(kvxudfsr_repair_vrs(v.m, nullptr), 0);
  EXPECT_EQ(writes_at(v, 0), 0);
}

TEST(VrsRepair, Medium242WritesAReservedQuarterMegabyte) {
  Volume v(0xF2);
  v.put(16, std::vector<std::uint8_t>(3 * 2048, 0));
  v.rig.drive().clear_command_log();
  ASSERT_EQ(kvxudfsr_repair_vrs(v.m, nullptr), 0);
  std::uint32_t written = 0;
  bool reserved_first = false;
  for (auto& c : v.rig.drive().command_log()) {
    if (c[0] == 0x2A) written += (c[7] << 8) | c[8];
    if (c[0] == 0xD2 && written == 0) reserved_first = true;  // the vendor reserve-write-range command
  }
  EXPECT_TRUE(reserved_first);
  EXPECT_EQ(written, 128u);
  auto s = v.sector(16);
  EXPECT_EQ(std::string(s.begin() + 1, s.begin() + 6), "BEA01");
}

TEST(NextWritableAddress, FromBitmapAndMetadataLocations) {
  kvxudfsr_mount m{};
  m.logical_sector_size = 2048;
  m.vds.pd.start_loc = 4096;
  m.vds.pd.part_len = 60000;
  m.vds.pd.contents_use.phd.unalloc_space_bitmap.pos = 0x40;
  m.vds.pd.contents_use.phd.unalloc_space_bitmap.len = 0x1000;
  m.vds.pmap.type2_metadata.file_loc = 0x10;
  m.vds.pmap.type2_metadata.mirror_file_loc = 0x20;
  m.vds.pmap.type2_metadata.bitmap_file_loc = 0xFFFFFFFFu;
  kvxudfsr_set_nwa_from_vds(&m, nullptr);
  EXPECT_EQ(m.re_nwa, 4096u + 0x40 + 32);
  m.vds.pmap.type2_metadata.mirror_file_loc = 0x100;
  kvxudfsr_set_nwa_from_vds(&m, nullptr);
  EXPECT_EQ(m.re_nwa, 4096u + 0x100 + 32);
  m.vds.pmap.type2_metadata.bitmap_file_loc = 0x200;
  kvxudfsr_set_nwa_from_vds(&m, nullptr);
  EXPECT_EQ(m.re_nwa, 4096u + 0x200 + 32);
  // Out of range: left as it was.
  m.vds.pmap.type2_metadata.file_loc = 60000;
  kvxudfsr_set_nwa_from_vds(&m, nullptr);
  EXPECT_EQ(m.re_nwa, 4096u + 0x200 + 32);
}

// A rebuild whose write fails is no repair: the mount goes on from the good
// twin, read-only, with the damage recorded.
TEST(WriteOnceVolume, FailedAnchorRebuildIsReadOnly) {
  Volume v(0xE1);
  v.put(256, std::vector<std::uint8_t>(2048, 0));
  v.rig.drive().inject_write_error(256, 32, -1);
  int cache_valid = 0;
  EXPECT_EQ(kvxudfsr_read_avdp(v.m, nullptr, 1, 0, &cache_valid), EROFS);
  EXPECT_EQ(v.m->avdp.main_vds_ex.loc, 288u);
  EXPECT_EQ(v.m->mount_info.MountStatus, KVXFS_MOUNT_STATUS_CORRUPTED_MEDIA);
  EXPECT_NE(v.m->mount_info.WriteProtectReasonFlags & KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION, 0u);
  EXPECT_EQ(v.m->mount_info.AccessMode, 0u);
}

TEST(RewritableVolume, FailedMainBlockRestoreIsReadOnly) {
  Volume v(0xE2);
  v.spoil(272 + 3);
  v.rig.drive().inject_write_error(256, 32, -1);
  int cache_valid = 0;
  EXPECT_EQ(kvxudfsr_read_avdp_RE(v.m, nullptr, 1, 0, &cache_valid), EROFS);
  EXPECT_EQ(v.m->avdp.tag.tag_loc, kBlocks - 1);
  EXPECT_EQ(v.m->mount_info.MountStatus, KVXFS_MOUNT_STATUS_CORRUPTED_MEDIA);
  EXPECT_EQ(v.m->mount_info.AccessMode, 0u);
}

TEST(VrsRepair, UnreadableZeroAreaIsRewritten) {
  Volume v(0xE1);
  v.put(0, std::vector<std::uint8_t>(2048, 0xAB));
  v.rig.drive().inject_read_error(0, 32, 1);
  EXPECT_EQ(kvxudfsr_check_zerofillarea(v.m, nullptr), 2);
  EXPECT_EQ(v.m->mount_info.MountStatus, KVXFS_MOUNT_STATUS_CORRUPTED_MEDIA);
  EXPECT_EQ(v.sector(0), std::vector<std::uint8_t>(2048, 0));
  EXPECT_EQ(kvxudfsr_check_zerofillarea(v.m, nullptr), 0);
}

TEST(VrsRepair, NewTrackOfARewritableDiscGetsItsFirstCluster) {
  Volume v(0xE2);
  v.put(16, std::vector<std::uint8_t>(3 * 2048, 0));
  EXPECT_EQ(kvxudfsr_flush_vrs_RE(v.m, nullptr), 0);
  EXPECT_EQ(kvxudfsr_check_vrs_RE(v.m, nullptr), 0);
}

// The readers also read what the all-erase of a rewritable cartridge writes
// (sent through the ioctl set with its cartridge-memory record address).
TEST(RewritableVolume, ReadsAnErasedVolume) {
  Volume v(0xE2);
  wqd_attribute_data rec{};
  wqd_auto_format_request req{};
  req.all_erase = 1;
  req.erase_nwa = 0x5000;
  req.attribute_data = &rec;
  ASSERT_EQ(VNOP_IOCTL(nullptr, WQDIOAUTOFORMATREQUEST, &req, 0, nullptr), 0);
  ASSERT_EQ(v.read_all(), 0);
  EXPECT_EQ(kvxudfsr_check_lvid_structure(v.m, nullptr), 0);
  EXPECT_EQ(kvxudfsr_get_lvid_integrity_type(v.m), UDF_LVID_INTEGRITY_CLOSE);
  EXPECT_EQ(v.m->vds.pmap.type2_metadata.file_loc, 0x4020u);
}

// An exported image of a formatted disc, damaged in one place and put into a
// fresh drive: the anchor and the sequence are rebuilt from their twins, a
// damaged integrity descriptor leaves only a raw mount.
struct ImageCase {
  const char* name;
  std::uint32_t lba;
  int result;
  std::uint32_t access_mode;
};
class DamagedImage : public ::testing::TestWithParam<ImageCase> {};

TEST_P(DamagedImage, Outcome) {
  const ImageCase& c = GetParam();
  jex::testing::TempRoot files;
  const auto image = files.path() / "slot0.img";
  {
    Volume formatted(0xE1);
    formatted.rig.drive().export_slot(0, image);
  }
  {
    std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(c.lba) * 2048 + 20);
    f.put('\x5A');
  }
  Volume v(0xE1, image);
  EXPECT_EQ(v.read_all(), c.result);
  EXPECT_EQ(v.m->mount_info.AccessMode, c.access_mode);
  if (c.result == 0) {
    // Repaired on the disc: a second mount finds nothing to rebuild.
    v.m->mount_info = KVXFS_MOUNT_INFORMATION{};
    v.rig.drive().clear_command_log();
    EXPECT_EQ(v.read_all(), 0);
    for (auto& cmd : v.rig.drive().command_log()) EXPECT_NE(cmd[0], 0x2A) << "WRITE(10) sent";
  } else {
    EXPECT_EQ(v.m->mount_info.MountStatus, KVXFS_MOUNT_STATUS_CORRUPTED_MEDIA);
  }
}

INSTANTIATE_TEST_SUITE_P(Exported, DamagedImage,
                         ::testing::Values(ImageCase{"Anchor", 256, 0, 0}, ImageCase{"Sequence", 288 + 3, 0, 0},
                                           ImageCase{"Integrity", 320, 22, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
