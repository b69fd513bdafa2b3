// Partition set-up over a volume the driver formatted: the metadata file and
// its mirror read from their entries on the disc, damage to either entry, and
// the set-up at a rollback point.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "disc_fixture.h"
#include "kvxudfsr/extent.h"
#include "kvxudfsr/fs_mount.h"
#include "kvxudfsr/volume.h"

namespace disc_mount_test {
namespace {

class Partitions : public DiscMount {
 protected:
  // The readers of the volume structure, as the mount runs them first.
  int read_structure() {
    int cache_valid = 0, r;
    if (mp->rewritable_media) {
      r = kvxudfsr_check_vrs_RE(mp, nullptr);
      if (r == 0) r = kvxudfsr_read_avdp_RE(mp, nullptr, 1, 0, &cache_valid);
    } else {
      r = kvxudfsr_check_vrs(mp, nullptr);
      if (r == 0) r = kvxudfsr_read_avdp(mp, nullptr, 1, 0, &cache_valid);
      if (r == 0) r = kvxudfsr_read_vds(mp, nullptr, 0, 1, 0, &cache_valid);
    }
    int new_track = 0, rewrite = 0;
    if (r == 0) r = kvxudfsr_check_vds_structure_for_mount(mp, &new_track, &rewrite, nullptr);
    mp->logical_block_size = mp->vds.lvd.lb_size;
    if (r == 0) r = kvxudfsr_read_lvid(mp, nullptr, 0, 1, 0, 0);
    return r;
  }
  int set_up() {
    const int r = read_structure();
    if (r != 0) return r;
    return kvxudfsr_init_partitions(mp, nullptr, 0, 0);
  }
  std::uint32_t first_extent_block(int which) {
    auto* e = TAILQ_FIRST(&mp->partition[which].extent_list.entries);
    return e ? e->extent.loc.lb_num : 0xFFFFFFFFu;
  }
};

TEST_F(Partitions, FreshVolumeSetsUpAllThree) {
  for (const std::uint8_t medium : {0xE1, 0xE2}) {
    SCOPED_TRACE(medium);
    start({.medium = medium});
    const Layout l = layout();
    ASSERT_EQ(set_up(), 0) << log();
    EXPECT_EQ(mp->first_physical_lsn, l.partition_start);
    EXPECT_EQ(mp->partition[KVXUDFSR_PART_PHYSICAL].start_lsn, l.partition_start);
    EXPECT_EQ(mp->partition[KVXUDFSR_PART_PHYSICAL].length, uint64_t{l.partition_blocks} * kSector);
    EXPECT_EQ(mp->partition[KVXUDFSR_PART_METADATA].efe_loc, l.file_loc);
    EXPECT_EQ(mp->partition[KVXUDFSR_PART_METADATA_MIRROR].efe_loc, l.mirror_loc);
    EXPECT_EQ(mp->partition[KVXUDFSR_PART_METADATA].efe.icbtag.file_type, 250);
    EXPECT_EQ(mp->partition[KVXUDFSR_PART_METADATA_MIRROR].efe.icbtag.file_type, 251);
    EXPECT_GT(mp->partition[KVXUDFSR_PART_METADATA].length, 0u);
    EXPECT_EQ(mp->partition[KVXUDFSR_PART_METADATA].length, mp->partition[KVXUDFSR_PART_METADATA_MIRROR].length);
    EXPECT_EQ(mp->partition[KVXUDFSR_PART_METADATA].start_lsn, first_extent_block(KVXUDFSR_PART_METADATA));
    EXPECT_EQ(mp->mount_info.AccessMode, KVXFS_ACCESS_MODE_MOUNTABLE);
    // Metadata block 0 maps to the first extent's sector.
    EXPECT_EQ(kvxudfsr_lbn2lsn(mp, KVXUDFSR_PART_METADATA, 0, nullptr),
              l.partition_start + first_extent_block(KVXUDFSR_PART_METADATA));
  }
}

// One damaged metadata entry at a time, and both.
struct EntryDamage {
  const char* name;
  bool main, mirror;             // which entries get the damage
  std::function<void(Bytes&)> edit;
  int result;
  std::uint32_t access_mode;
  std::uint32_t status;          // 0: not looked at
  const char* message;
};

TEST_F(Partitions, DamagedEntriesGiveTheirOutcome) {
  const auto crc = [](Bytes& e) { e[40] ^= 0xFF; };
  const auto type250 = [](Bytes& e) {
    e[kFileType] = 250;
    reseal_efe(e);
  };
  const auto longer = [](Bytes& e) {
    std::uint64_t inf;
    std::memcpy(&inf, e.data() + kInfLen, 8);
    inf += 4 * kSector;
    std::memcpy(e.data() + kInfLen, &inf, 8);
    reseal_efe(e);
  };
  const auto unrecorded = [](Bytes& e) {
    const std::size_t ad = kEfeFixed + get32(e, kLea);
    set32(e, ad, (get32(e, ad) & 0x3FFFFFFFu) | (2u << 30));
    reseal_efe(e);
  };
  const EntryDamage cases[] = {
      // The entry reader marks a damaged entry raw; the set-up itself goes on
      // with the other entry.
      {"main entry unreadable", true, false, crc, 0, KVXFS_ACCESS_MODE_RAW, KVXFS_MOUNT_STATUS_INCONSISTED_VOLUME,
       "metadata efe is invalid. Partition=1"},
      {"mirror entry unreadable", false, true, crc, 0, KVXFS_ACCESS_MODE_RAW, KVXFS_MOUNT_STATUS_INCONSISTED_VOLUME,
       "Metadata Main FE ok,Mirror FE error."},
      {"both entries unreadable", true, true, crc, EINVAL, KVXFS_ACCESS_MODE_RAW, KVXFS_MOUNT_STATUS_CORRUPTED_MEDIA,
       "Failed to read main and mirror metadata."},
      {"mirror of the main file's type", false, true, type250, EROFS, KVXFS_ACCESS_MODE_MOUNTABLE, 0, nullptr},
      {"length beyond its extents", true, false, longer, 0, KVXFS_ACCESS_MODE_MOUNTABLE,
       KVXFS_MOUNT_STATUS_INCONSISTED_VOLUME, "AD length is invalid."},
      {"unrecorded extent", true, false, unrecorded, EROFS, KVXFS_ACCESS_MODE_MOUNTABLE, 0,
       "EFE contains type2 extent(s) - mount read-only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start({.medium = 0xE1});
    if (c.main) change(main_efe_lsn(), c.edit);
    if (c.mirror) change(mirror_efe_lsn(), c.edit);
    EXPECT_EQ(set_up(), c.result);
    EXPECT_EQ(mp->mount_info.AccessMode, c.access_mode);
    if (c.status) {
      EXPECT_EQ(mp->mount_info.MountStatus, c.status);
    }
    if (c.message) {
      EXPECT_TRUE(logged(c.message)) << log();
    }
  }
}

TEST_F(Partitions, UnrecordedExtentIsToleratedForDiscRecovery) {
  start({.medium = 0xE1, .ext_flags = KVXUDFSR_EXT_IGNORE_ISOLATION});
  change(main_efe_lsn(), [](Bytes& e) {
    const std::size_t ad = kEfeFixed + get32(e, kLea);
    set32(e, ad, (get32(e, ad) & 0x3FFFFFFFu) | (2u << 30));
    reseal_efe(e);
  });
  EXPECT_EQ(set_up(), 0);
  EXPECT_TRUE(logged("EFE contains type2 extent(s) - ignored for disk recovery"));
}

// The main entry's descriptors continue in an AED that names itself: the
// chain is followed fifteen times, then the volume is read-only.
TEST_F(Partitions, LoopingAedChainStopsAtSixteen) {
  start({.medium = 0xE1});
  const Layout l = layout();
  const std::uint32_t aed_block = l.file_loc + 4;
  ASSERT_LT(l.file_loc % 32 + 4, 32u);
  Bytes e = sector(main_efe_lsn());
  ASSERT_EQ(get32(e, kIcbFlags) & 7, 0u) << "short allocation descriptors";
  const std::size_t ad_end = kEfeFixed + get32(e, kLea) + get32(e, kLad);
  set32(e, ad_end, (3u << 30) | kSector);
  set32(e, ad_end + 4, aed_block);
  set32(e, kLad, get32(e, kLad) + 8);
  reseal_efe(e);
  put(main_efe_lsn(), e);
  Bytes aed(kSector, 0);
  aed[0] = 2, aed[1] = 1;  // tag 258
  aed[2] = 3;
  set32(aed, 12, aed_block);
  set32(aed, 20, 8);
  set32(aed, 24, (3u << 30) | kSector);
  set32(aed, 28, aed_block);
  aed[10] = 16;  // CRC over the 8 bytes after the tag and the descriptor
  fix_tag(aed);
  put(l.partition_start + aed_block, aed);

  EXPECT_EQ(set_up(), EROFS);
  EXPECT_TRUE(logged("metadata AED is invalid. Num=16")) << log();
  // What the entry itself described is kept.
  EXPECT_EQ(mp->partition[KVXUDFSR_PART_METADATA].length, mp->partition[KVXUDFSR_PART_METADATA_MIRROR].length);
}

class Rollback : public Partitions {
 protected:
  // The volume as set up normally; the rollback point names its entries.
  void SetUp() override {
    start({.medium = 0xE1, .ext_flags = KVXUDFSR_EXT_EXEC_RB});
    ASSERT_EQ(set_up(), 0);
    fsd_block_ = mp->vds.lvd._lvd_use.fsd_loc.loc.lb_num;
    fsd_lsn_ = mp->first_physical_lsn + first_extent_block(KVXUDFSR_PART_METADATA) + fsd_block_;
    mp->vds.lvd._lvd_use.fsd_loc.loc.lb_num = 0x7777;
  }
  std::uint32_t fsd_block_ = 0, fsd_lsn_ = 0;
};

TEST_F(Rollback, PointAtTheMetadataFileEntry) {
  set_rollback_point(0, main_efe_lsn(), fsd_lsn_);
  EXPECT_EQ(kvxudfsr_init_partitions_rollback(mp, nullptr, 1), 0);
  EXPECT_EQ(mp->partition[KVXUDFSR_PART_METADATA].efe_loc, layout().file_loc);
  EXPECT_EQ(mp->partition[KVXUDFSR_PART_METADATA_MIRROR].efe_loc, layout().file_loc + 16);
  EXPECT_EQ(mp->vds.lvd._lvd_use.fsd_loc.loc.lb_num, fsd_block_);
  EXPECT_NE(reasons() & KVXFS_WRITE_PROTECT_ROLLBACKED_VOLUME, 0u);
  EXPECT_NE(reasons() & KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION, 0u);
}

TEST_F(Rollback, PointAtTheMirrorNeedsTheSecondGuess) {
  set_rollback_point(0, mirror_efe_lsn(), fsd_lsn_);
  EXPECT_EQ(kvxudfsr_init_partitions_rollback(mp, nullptr, 1), EINVAL);
  EXPECT_EQ(kvxudfsr_init_partitions_rollback(mp, nullptr, 0), 0);
  EXPECT_EQ(mp->partition[KVXUDFSR_PART_METADATA].efe_loc, layout().mirror_loc - 16);
  EXPECT_EQ(mp->partition[KVXUDFSR_PART_METADATA].efe.icbtag.file_type, 250);
}

TEST_F(Rollback, PointBeforeThePartitionIsRefused) {
  set_rollback_point(0, mp->first_physical_lsn - 1, fsd_lsn_);
  EXPECT_EQ(kvxudfsr_init_partitions_rollback(mp, nullptr, 1), EINVAL);
  EXPECT_TRUE(logged("rollback Metadata FE NG"));
  set_rollback_point(0, main_efe_lsn(), mp->first_physical_lsn - 1);
  EXPECT_EQ(kvxudfsr_init_partitions_rollback(mp, nullptr, 1), EINVAL);
  EXPECT_TRUE(logged("rollback FSD_LSN NG"));
}

TEST(ObjectLimit, RowsOfBothVolumeTypes) {
  struct Case {
    std::uint8_t medium, type_code;
    std::uint32_t objects;
    int result;
  } cases[] = {
      {0xE1, KVXUDFSR_VOLUME_TYPE_0, 60000, 0},      {0xE1, KVXUDFSR_VOLUME_TYPE_0, 60001, EINVAL},
      {0xE1, KVXUDFSR_VOLUME_TYPE_1, 240000, 0},     {0xE1, KVXUDFSR_VOLUME_TYPE_1, 240001, EINVAL},
      {0xF2, KVXUDFSR_VOLUME_TYPE_0, 800000, 0},     {0xF2, KVXUDFSR_VOLUME_TYPE_1, 240001, EINVAL},
      {0x51, KVXUDFSR_VOLUME_TYPE_0, 5000, 0},       {0x51, KVXUDFSR_VOLUME_TYPE_0, 5001, EROFS},
      {0x51, KVXUDFSR_VOLUME_TYPE_0, 8000, EROFS},   {0x51, KVXUDFSR_VOLUME_TYPE_0, 8001, EINVAL},
      {0xD2, KVXUDFSR_VOLUME_TYPE_1, 20000, 0},      {0x40, KVXUDFSR_VOLUME_TYPE_0, 1, EINVAL},
  };
  for (const auto& c : cases) {
    kvxudfsr_mount m{};
    m.medium_type = c.medium;
    m.volume_type_code = c.type_code;
    EXPECT_EQ(kvxudfsr_check_object_limit(&m, c.objects), c.result)
        << std::hex << int(c.medium) << " " << int(c.type_code) << std::dec << " " << c.objects;
  }
}

}  // namespace
}  // namespace disc_mount_test
