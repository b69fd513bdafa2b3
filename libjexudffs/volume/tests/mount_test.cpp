// Mounts of whole cartridges through the vfs operations: writable,
// read-only with the reason of each protection, refused (RAW), and the
// texts the driver and the operation log get.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include <jexkern/kern_vnode.h>
#include <jexkern/kern_vnops.h>
#include <jexkern/name_tree.h>

#include "kvxudfsr/volume_ops.h"
#include "volume_rig.h"

namespace volume_mount_test {
namespace {

class Mount : public VolumeRig {};

// The mount that the rest of the system relies on: a fresh cartridge of
// either class is formatted by the last-slot load and mounts writable.
struct FreshCase {
  const char* name;
  uint8_t medium_type;
  const char* media_text;
};
class FreshCartridge : public VolumeRig, public ::testing::WithParamInterface<FreshCase> {};

TEST_P(FreshCartridge, MountsWritableAndLogsTheNormalMount) {
  Cartridge c;
  c.medium_type = GetParam().medium_type;
  ASSERT_EQ(start(c), 0);
  ASSERT_EQ(mount(), 0) << log_text();
  ASSERT_NE(record(), nullptr);
  EXPECT_EQ(host.mnt_flag & MNT_RDONLY, 0u);
  EXPECT_EQ(record()->mounted, 1);
  EXPECT_EQ(record()->mount_info.AccessMode, 0u);
  EXPECT_EQ(record()->mount_info.WriteProtectReasonFlags, 0u);
  EXPECT_EQ(record()->mount_info.MountStatus, 0u);
  EXPECT_NE(record()->root_node, nullptr);
  EXPECT_GT(record()->vol_total_size, 0u);
  const std::string log = log_text();
  EXPECT_NE(log.find("Mount start"), std::string::npos);
  EXPECT_NE(log.find(std::string("Mounting the volume finished. Media Type: ") + GetParam().media_text +
                     " Mount Status: The volume is mounted normally. Write Operations: "),
            std::string::npos)
      << log;
  // The driver keeps what the core decided.
  const KVXFS_MOUNT_INFORMATION kept = driver_mount_info();
  EXPECT_EQ(kept.AccessMode, 0u);
  EXPECT_EQ(kept.MountStatus, 0u);
}

INSTANTIATE_TEST_SUITE_P(Classes, FreshCartridge,
                         ::testing::Values(FreshCase{"WriteOnce", 0xF1, "Lumivault 2 Write-Once 3300GB"},
                                           FreshCase{"Rewritable", 0xE2, "Lumivault 1 Rewritable 300GB"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Protections of the cartridge: read-only, with the reason of each.
struct ProtectCase {
  const char* name;
  bool tab;
  bool cm_protect;
  uint32_t reason;
};
class ProtectedCartridge : public VolumeRig, public ::testing::WithParamInterface<ProtectCase> {};

TEST_P(ProtectedCartridge, MountsReadOnlyWithItsReason) {
  // Formatted first, then protected, as a cartridge comes back to the drive.
  format_volume(Cartridge{});
  if (GetParam().tab) drive().set_write_protect_tab(true);
  if (GetParam().cm_protect) drive().set_attribute(0x0D03, {1});
  ASSERT_EQ(prepare_again(), 0);

  ASSERT_EQ(mount(), 0) << log_text();
  ASSERT_NE(record(), nullptr);
  EXPECT_NE(host.mnt_flag & MNT_RDONLY, 0u);
  EXPECT_NE(record()->mount_info.WriteProtectReasonFlags & GetParam().reason, 0u);
  EXPECT_EQ(record()->mount_info.AccessMode, 0u);
  EXPECT_NE(log_text().find("Mounting the volume finished. The media is read only."), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ProtectedCartridge,
    ::testing::Values(ProtectCase{"Tab", true, false, KVXFS_WRITE_PROTECT_MEDIA_SETTINGS},
                      ProtectCase{"CartridgeMemory", false, true, KVXFS_WRITE_PROTECT_CM_SETTINGS}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Mount, FinalizedDiscMountsReadOnly) {
  format_volume(Cartridge{});
  drive().set_disc_state(0, "finalized");
  ASSERT_EQ(prepare_again(), 0);
  ASSERT_EQ(mount(), 0) << log_text();
  ASSERT_NE(record(), nullptr);
  EXPECT_NE(host.mnt_flag & MNT_RDONLY, 0u);
  EXPECT_NE(record()->mount_info.WriteProtectReasonFlags & KVXFS_WRITE_PROTECT_FINALIZED_MEDIA, 0u);
  const std::string log = log_text();
  EXPECT_NE(log.find("Mounting the volume finished. The media is read only."), std::string::npos) << log;
  EXPECT_NE(log.find("It is not possible to write because the media has been finalized."), std::string::npos);
  // A complete disc has a size but no room.
  EXPECT_GT(record()->vol_total_size, 0u);
  EXPECT_EQ(record()->vol_free_size, 0u);
}

// A first-generation cartridge in a third-generation drive: the mount says
// read-only, and so does every change, the first one included, before the
// write session talks to the drive.
TEST_F(Mount, UnrecordableMediumRefusesEveryChange) {
  Cartridge c;
  c.product = "QRS-K850U";
  c.medium_type = 0xE1;
  start(c);
  ASSERT_EQ(mount(), 0) << log_text();
  ASSERT_NE(record(), nullptr);
  EXPECT_NE(host.mnt_flag & MNT_RDONLY, 0u);
  EXPECT_NE(record()->mount_info.WriteProtectReasonFlags & KVXFS_WRITE_PROTECT_UNRECORDABLE_MEDIA, 0u);
  EXPECT_NE(log_text().find("Mounting the volume finished. The media is read only."), std::string::npos);

  // The vnodes hang under a device entry, as the mount program sets them up.
  auto dev = std::make_shared<vnode>();
  auto devroot = std::make_shared<Entry>("devvp", nullptr, dev);
  dev->v_entry = devroot.get();
  fuse_set_devroot(devroot);
  vnode_t root = nullptr;
  ASSERT_EQ(kvxudfsr_vfsops.vfs_root(&host, &root, &ctx), 0);
  for (const char* name : {"a", "b"}) {
    std::string n = name;
    componentname cn{};
    cn.cn_nameiop = CREATE;
    cn.cn_flags = ISLASTCN;
    cn.cn_nameptr = n.data();
    cn.cn_namelen = static_cast<int32_t>(n.size());
    vnode_attr va{};
    va.va_active = VNODE_ATTR_va_mode;
    va.va_mode = 0755;
    vnode_t vp = nullptr;
    vnop_mkdir_args md{nullptr, root, &vp, &cn, &va, &ctx};
    EXPECT_EQ(kvxudfsr_vnop_mkdir(&md), EROFS) << name;
    EXPECT_EQ(vp, nullptr);
    vnop_create_args cr{nullptr, root, &vp, &cn, &va, &ctx};
    EXPECT_EQ(kvxudfsr_vnop_create(&cr), EROFS) << name;
    EXPECT_EQ(vp, nullptr);
  }
  const std::string log = log_text();
  EXPECT_EQ(log.find("write attribute failed"), std::string::npos) << log;
  EXPECT_EQ(log.find("WQDIOCDISABLEWRPROTECT err"), std::string::npos) << log;
}

TEST_F(Mount, BlankCartridgeThatCannotBeFormattedIsRefusedAsUninitialized) {
  // The tab keeps the driver from formatting it: the disc stays blank.
  Cartridge c;
  c.tab = true;
  start(c);
  EXPECT_EQ(mount(), EINVAL);
  // Refused: no record is left behind.
  EXPECT_EQ(record(), nullptr);
  const KVXFS_MOUNT_INFORMATION kept = driver_mount_info();
  EXPECT_EQ(kept.MountStatus, KVXFS_MOUNT_STATUS_BLANK_MEDIA);
  EXPECT_EQ(kept.AccessMode, KVXFS_ACCESS_MODE_RAW);
  const std::string log = log_text();
  EXPECT_NE(log.find("Mounting the volume finished. The media is uninitialized."), std::string::npos) << log;
  EXPECT_NE(log.find("Mount Status: The media is not formatted."), std::string::npos);
  EXPECT_NE(log.find("force unmount"), std::string::npos);
}

TEST_F(Mount, UnsupportedMediumIsRaw) {
  // Mounted plainly, the driver's last-slot load refuses the medium first; a
  // backtrack mount skips that load, and the core refuses it by its type.
  struct Case {
    uint32_t ext_flags;
    const char* text;
  } const cases[] = {{KVXUDFSR_EXT_NOZORM, "Set RawMount."},
                     {KVXUDFSR_EXT_NOZORM | KVXUDFSR_EXT_EXEC_BT, "Invalid Media Type 000000D2. RawMount. "}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    Cartridge c;
    c.medium_type = 0xD2;
    c.blank = false;
    start(c);
    EXPECT_EQ(mount(k.ext_flags), EINVAL);
    EXPECT_EQ(record(), nullptr);
    EXPECT_EQ(driver_mount_info().AccessMode, KVXFS_ACCESS_MODE_RAW);
    const std::string log = log_text();
    EXPECT_NE(log.find(k.text), std::string::npos) << log;
    EXPECT_NE(log.find("Mounting the volume failed. It is impossible to access the media."), std::string::npos);
  }
}

TEST_F(Mount, ChannelNameIsWrittenBackIntoTheArguments) {
  ASSERT_EQ(start(Cartridge{}), 0);
  ASSERT_EQ(mount(), 0) << log_text();
  EXPECT_STREQ(args.zormdev_name, "wqdwo0");
  EXPECT_NE(record()->ext_flags & KVXUDFSR_EXT_CACHE_AGENT, 0u);
}

TEST_F(Mount, UnmountAndMountAgainGiveTheSameVolume) {
  ASSERT_EQ(start(Cartridge{}), 0);
  ASSERT_EQ(mount(), 0) << log_text();
  const uint32_t files = record()->num_files, dirs = record()->num_dirs, total = record()->vol_total_size;
  char name[128];
  std::memcpy(name, record()->fsd.logvol_id, sizeof name);
  ASSERT_EQ(unmount(), 0);
  EXPECT_EQ(record(), nullptr);
  restart_agent();
  ASSERT_EQ(prepare_again(), 0);
  ASSERT_EQ(mount(), 0) << log_text();
  EXPECT_EQ(record()->num_files, files);
  EXPECT_EQ(record()->num_dirs, dirs);
  EXPECT_EQ(record()->vol_total_size, total);
  EXPECT_EQ(std::memcmp(record()->fsd.logvol_id, name, sizeof name), 0);
}

TEST_F(Mount, UnmountLogsItsRecord) {
  ASSERT_EQ(start(Cartridge{}), 0);
  ASSERT_EQ(mount(), 0) << log_text();
  ASSERT_EQ(unmount(), 0);
  const std::string log = log_text();
  EXPECT_NE(log.find("Unmounting the volume finished. "), std::string::npos) << log;
  EXPECT_NE(log.find("Unmount successful. {Model:"), std::string::npos);
}

}  // namespace
}  // namespace volume_mount_test
