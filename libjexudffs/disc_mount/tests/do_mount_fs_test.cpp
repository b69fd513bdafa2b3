// The loaded disc's mount over the real driver on the virtual drive with the
// real cache agent: writable, read-only and refused volumes, and what the
// mount leaves in the mount record and the host's mount.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "disc_fixture.h"
#include "jex/platform/paths.h"
#include "kvxudfsr/descriptors.h"
#include "kvxudfsr/fs_mount.h"
#include "kvxudfsr/node.h"
#include "wqd_ioctl.h"

namespace disc_mount_test {
namespace {

constexpr std::uint64_t kVolumeFlags = 0x10201000ull;

class MountFs : public DiscMount {
 protected:
  // The volume's FS-management cache file as the agent keeps it.
  Bytes management_cache() {
    const auto dir = std::filesystem::path(jex::platform::host_path("/opt/qorv/jexudf/FsCacheFile")) / "Caches" /
                     "FsCache";
    std::error_code ec;
    for (const auto& f : std::filesystem::directory_iterator(dir, ec)) {
      std::ifstream in(f.path(), std::ios::binary);
      return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    return {};
  }
};

TEST_F(MountFs, FreshVolumeMountsWritable) {
  for (const std::uint8_t medium : {0xE1, 0xE2}) {
    SCOPED_TRACE(medium);
    start({.medium = medium});
    EXPECT_EQ(mount_fs(), 0) << log();
    EXPECT_EQ(host.mnt_flag, kVolumeFlags);
    EXPECT_EQ(mp->mount_info.AccessMode, KVXFS_ACCESS_MODE_MOUNTABLE);
    EXPECT_EQ(mp->disc_status, 1u);
    EXPECT_NE(mp->root_node, nullptr);
    EXPECT_GT(mp->partition[KVXUDFSR_PART_METADATA].length, 0u);
    EXPECT_EQ(mp->fs_attr.io_size, 65536u);
    EXPECT_EQ(mp->fs_attr.block_size, kSector);
    EXPECT_EQ(host.mnt_vfsstat.f_bsize, kSector);
    EXPECT_EQ(host.mnt_vfsstat.f_iosize, 65536u);
    EXPECT_NE(mp->fs_attr.create_time.tv_sec, 0);
    // A new FS-management cache gets the cluster around the metadata file's
    // entries as the disc holds it.
    ASSERT_EQ(cache_created, 1);
    const Bytes cache = management_cache();
    const Layout l = layout();
    const std::size_t at = 0x50000 + (l.file_loc % 32) * kSector;
    ASSERT_GE(cache.size(), at + kSector);
    EXPECT_TRUE(std::equal(cache.begin() + at, cache.begin() + at + kSector, sector(main_efe_lsn()).begin()));
  }
}

TEST_F(MountFs, FinalizedDiscMountsReadOnly) {
  start({.medium = 0xE1, .finalized = true});
  EXPECT_EQ(mount_fs(), EROFS) << log();
  EXPECT_NE(reasons() & KVXFS_WRITE_PROTECT_FINALIZED_MEDIA, 0u);
  EXPECT_EQ(host.mnt_flag, kVolumeFlags | MNT_RDONLY);
  EXPECT_EQ(mp->mount_info.AccessMode, KVXFS_ACCESS_MODE_MOUNTABLE);
  EXPECT_EQ(mp->disc_status, 2u);
}

TEST_F(MountFs, BlankDiscIsRefusedWithoutAnErrorReport) {
  start({.medium = 0xE1});
  drive().control({"disc", "0", "blank"});
  std::uint8_t slot = 0;
  ASSERT_EQ(VNOP_IOCTL(device_vnode(), WQDIONEXTSLOTLOAD, &slot, 0, nullptr), 0);
  EXPECT_EQ(mount_fs(), EINVAL);
  EXPECT_EQ(mp->mount_info.MountStatus, KVXFS_MOUNT_STATUS_BLANK_MEDIA);
  EXPECT_EQ(mp->mount_info.AccessMode, KVXFS_ACCESS_MODE_RAW);
  EXPECT_EQ(mp->error_report, 0);
  EXPECT_TRUE(logged("media_status = KVXFS_MEDIA_STATUS_EMPTY. Set RawMount."));
}

// The cartridge's protection: its tab, or the cartridge memory's own setting.
TEST_F(MountFs, ProtectedCartridgeMountsReadOnlyWithItsReason) {
  struct Case {
    const char* name;
    MountOptions options;
    std::uint32_t reason;
  } cases[] = {
      {"tab", {.medium = 0xE1, .tab = true}, KVXFS_WRITE_PROTECT_MEDIA_SETTINGS},
      {"cartridge memory", {.medium = 0xE1, .cm_protect = true}, KVXFS_WRITE_PROTECT_CM_SETTINGS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.options);
    const int r = mount_fs();
    EXPECT_TRUE(r == 0 || r == EROFS) << r << log();
    EXPECT_TRUE(vfs_read_only());
    EXPECT_NE(reasons() & c.reason, 0u) << std::hex << reasons() << log();
    EXPECT_EQ(mp->mount_info.AccessMode, KVXFS_ACCESS_MODE_MOUNTABLE);
  }
}

// Damage to the metadata entries through the whole mount.
TEST_F(MountFs, DamagedMetadataEntriesGiveTheirOutcome) {
  struct Case {
    const char* name;
    bool main, mirror;
    int result;
    bool read_only;
    std::uint32_t access_mode;
  } cases[] = {
      // The entry reader marks a damaged entry raw, even when the other carries the volume.
      {"mirror unreadable", false, true, 0, false, KVXFS_ACCESS_MODE_RAW},
      {"main unreadable", true, false, 0, false, KVXFS_ACCESS_MODE_RAW},
      {"both unreadable", true, true, EINVAL, false, KVXFS_ACCESS_MODE_RAW},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start({.medium = 0xE1});
    const auto crc = [](Bytes& e) { e[40] ^= 0xFF; };
    if (c.main) change(main_efe_lsn(), crc);
    if (c.mirror) change(mirror_efe_lsn(), crc);
    EXPECT_EQ(mount_fs(), c.result) << log();
    EXPECT_EQ(vfs_read_only(), c.read_only);
    EXPECT_EQ(mp->mount_info.AccessMode, c.access_mode);
  }
  // Both lost: the cartridge memory's location names the same entries again.
  EXPECT_TRUE(logged("Failed to init partitions. Retry using the value in cartridge memory."));
  EXPECT_TRUE(logged("Failed to init partitions."));
  EXPECT_EQ(mp->mount_info.MountStatus, KVXFS_MOUNT_STATUS_CORRUPTED_MEDIA);
}

// A read-only verdict of the partitions still needs a tree: one that cannot
// be built refuses the volume instead of mounting it read-only and empty.
TEST_F(MountFs, FailedTreeBuildIsNotMountedReadOnly) {
  start({.medium = 0xE1});
  change(mirror_efe_lsn(), [](Bytes& e) {
    e[kFileType] = 250;
    reseal_efe(e);
  });
  // The file set descriptor: the first block of the metadata file's data.
  const Layout l = layout();
  Bytes main = sector(main_efe_lsn());
  const std::uint32_t first_block = get32(main, kEfeFixed + get32(main, kLea) + 4);
  change(l.partition_start + first_block + l.fsd_block, [](Bytes& d) { d[0] ^= 0xFF; });
  const int r = mount_fs();
  EXPECT_NE(r, 0);
  EXPECT_NE(r, EROFS) << log();
  EXPECT_TRUE(logged("Failed to init cache.")) << log();
}

// Descriptors rewritten while mounting outdate the FS-management cache: it is
// closed and deleted whatever state the local cache file is in.
TEST_F(MountFs, RewrittenDescriptorsDropTheManagementCache) {
  start({.medium = 0xE1});
  ASSERT_NE(mp->fsmanage_cache_handle, -1);
  ASSERT_EQ(mp->local_fscache_handle, -1);
  mp->vds_repaired = 1;
  mount_fs();
  EXPECT_EQ(mp->fsmanage_cache_handle, -1);
  EXPECT_EQ(mp->vds_repaired, 0);
  const auto caches = std::filesystem::path(jex::platform::host_path("/opt/qorv/jexudf/FsCacheFile")) / "Caches" /
                      "FsCache";
  std::error_code ec;
  EXPECT_TRUE(!std::filesystem::exists(caches, ec) || std::filesystem::is_empty(caches, ec));
}

// The descriptors name no readable metadata file: the location the cartridge
// memory keeps for the last written disc carries the mount, and the
// descriptors are written again.
TEST_F(MountFs, CartridgeMemoryLocationCarriesTheVolume) {
  start({.medium = 0xE1});
  const Layout l = layout();
  // The cartridge memory names the metadata file of slot 0.
  Bytes vuvi = drive().attribute(0x1500).value_or(Bytes(128, 0));
  vuvi.resize(128);
  const std::uint32_t word = (l.file_loc + 4096) / 32;
  for (int i = 0; i < 4; ++i) vuvi[56 + i] = static_cast<std::uint8_t>(word >> (24 - 8 * i));
  const std::uint16_t crc = kvxudfsr_calc_udf_crc(vuvi.data(), 126);
  vuvi[126] = static_cast<std::uint8_t>(crc >> 8);
  vuvi[127] = static_cast<std::uint8_t>(crc);
  drive().set_attribute(0x1500, vuvi);
  // The main sequence's metadata partition map points elsewhere in the partition.
  const Bytes anchor = sector(256);
  const std::uint32_t main_vds = get32(anchor, 20);
  bool changed = false;
  for (std::uint32_t i = 0; i < 16 && !changed; ++i) {
    change(main_vds + i, [&](Bytes& d) {
      if (d[0] != 6 || d[1] != 0) return;
      for (std::size_t at = 440; at + 64 <= d.size() && d[at + 1] != 0; at += d[at + 1]) {
        if (d[at] != 2) continue;
        set32(d, at + 40, l.file_loc + 64);
        set32(d, at + 44, l.file_loc + 80);
        changed = true;
      }
      fix_tag(d);
    });
  }
  ASSERT_TRUE(changed);
  EXPECT_EQ(mount_fs(), 0) << log();
  EXPECT_TRUE(logged("Failed to init partitions. Retry using the value in cartridge memory."));
  EXPECT_EQ(mp->vds.pmap.type2_metadata.file_loc, l.file_loc);
  EXPECT_EQ(mp->partition[KVXUDFSR_PART_METADATA].efe.icbtag.file_type, 250);
  EXPECT_EQ(mp->mount_info.AccessMode, KVXFS_ACCESS_MODE_MOUNTABLE);
  EXPECT_EQ(mp->cache_file_state, 1);
  EXPECT_NE(mp->root_node, nullptr);
}

// A disc closed for writing (soft write protect) that is not the cartridge's
// last asks for the next track. The next disc of this fixture cannot take
// the volume: the volume comes up read-only, and the host's mount says so too
// although the flags were set before that decision.
TEST_F(MountFs, FullDiscWithoutANewTrackMountsReadOnly) {
  start({.medium = 0xE1});
  const std::uint32_t main_vds = get32(sector(256), 20);
  bool changed = false;
  for (std::uint32_t i = 0; i < 16 && !changed; ++i) {
    change(main_vds + i, [&](Bytes& d) {
      if (d[0] != 6 || d[1] != 0) return;
      d[216 + 24 + 2] |= 0x02;  // domain identifier suffix: soft write protect
      fix_tag(d);
      changed = true;
    });
  }
  ASSERT_TRUE(changed);
  ASSERT_LT(mp->last_written_slot + 1, mp->num_slots);
  EXPECT_EQ(mount_fs(), EROFS) << log();
  EXPECT_TRUE(logged("failed to kvxudfsr_kvxfsctrl_mount_next_track. err = ")) << log();
  EXPECT_TRUE(vfs_read_only());
  EXPECT_EQ(mp->flush_at_mount_end, 0);
}

TEST_F(MountFs, RollbackPointAtTheMirrorMountsTheVolumeAsItWas) {
  start({.medium = 0xE1, .ext_flags = KVXUDFSR_EXT_EXEC_RB});
  mp->rollback_in_force = 1;
  const Layout l = layout();
  Bytes main = sector(main_efe_lsn());
  const std::uint32_t first_block = get32(main, kEfeFixed + get32(main, kLea) + 4);
  set_rollback_point(0, mirror_efe_lsn(), l.partition_start + first_block + l.fsd_block);
  const int r = mount_fs();
  EXPECT_TRUE(r == 0 || r == EROFS) << r << log();
  EXPECT_EQ(mp->partition[KVXUDFSR_PART_METADATA].efe_loc, l.file_loc);
  EXPECT_NE(reasons() & KVXFS_WRITE_PROTECT_ROLLBACKED_VOLUME, 0u);
  EXPECT_EQ(mp->mount_info.VolumeStatus & 0x94, 0x84);
  EXPECT_NE(mp->root_node, nullptr);
}

}  // namespace
}  // namespace disc_mount_test
