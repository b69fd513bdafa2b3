// Disc-slot changes through the real driver on a virtual cartridge, and the
// change-rate guard with the test's clock.
#include <gtest/gtest.h>

#include <cerrno>

#include "cartridge_fixture.h"
#include "kvxudfsr/mountinfo.h"
#include "wqd_ioctl.h"

namespace drive_services_test {
namespace {

// A drive model with the default watch values (10 samples, 10 steps).
constexpr const char* kFirstGeneration = "QRS-K62U";

class SlotChange : public CartridgeTest {
 protected:
  wqd_slot_info driver_slots() {
    wqd_slot_info s{};
    EXPECT_EQ(VNOP_IOCTL(device_vnode(), WQDIOCGETSLOTINFO, &s, 0, nullptr), 0);
    return s;
  }
  // Changes between slots 1 and 2, `seconds` apart, `n` times; the last result.
  int alternate(int n, uint64_t seconds) {
    int r = 0;
    for (int i = 0; i < n; ++i) {
      g_clock_s += seconds;
      r = kvxudfsr_disc_change(mp, 1 + (mp->current_slot == 1), 0, nullptr, 0);
      if (r != 0) return r;
    }
    return r;
  }
};

TEST_F(SlotChange, LoadsTheAskedDiscOfTheCartridge) {
  for (uint32_t slot : {3u, 7u, 0u, 11u}) {
    SCOPED_TRACE(slot);
    ASSERT_EQ(kvxudfsr_disc_change(mp, slot, 1, nullptr, 0), 0);
    EXPECT_EQ(drive().loaded_slot(), static_cast<int>(slot));
    EXPECT_EQ(mp->current_slot, slot);
    EXPECT_EQ(driver_slots().current_slot, slot);
  }
  EXPECT_EQ(mp->DiscChangeNumTotal, 4u);
  EXPECT_EQ(mp->disc_change_count[11], 1u);
  EXPECT_EQ(mp->mount_info.MountStatus, KVXFS_MOUNT_STATUS_NO_ERROR);
}

TEST_F(SlotChange, LastWrittenSlotAndKeepSlotAndCurrentSlot) {
  mp->last_written_slot = 5;
  ASSERT_EQ(kvxudfsr_disc_change(mp, KVXUDFSR_SLOT_LAST_WRITTEN, 0, nullptr, 0), 0);
  EXPECT_EQ(drive().loaded_slot(), 5);
  drive().clear_command_log();
  // No drive command for the slot already loaded or for "no change".
  EXPECT_EQ(kvxudfsr_disc_change(mp, KVXUDFSR_SLOT_LAST_WRITTEN, 0, nullptr, 0), 0);
  EXPECT_EQ(kvxudfsr_disc_change(mp, KVXUDFSR_SLOT_KEEP, 0, nullptr, 0), 0);
  EXPECT_EQ(kvxudfsr_disc_change(mp, 5, 0, nullptr, 0), 0);
  EXPECT_TRUE(drive().command_log().empty());
  EXPECT_EQ(mp->DiscChangeNumTotal, 1u);
}

TEST_F(SlotChange, WrongDiscLoadedIsRefused) {
  drive().inject_wrong_slot(1);
  EXPECT_EQ(kvxudfsr_disc_change(mp, 2, 0, nullptr, 0), EINVAL);
  EXPECT_EQ(mp->mount_info.MountStatus, KVXFS_MOUNT_STATUS_DEVICE_ERROR);
  EXPECT_TRUE(mp->mount_info.WriteProtectReasonFlags & KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION);
  EXPECT_FALSE(mp->read_only);
}

TEST_F(SlotChange, OtherMediumTypeIsRefused) {
  mp->mount_info.MediumType = 0xE3;
  EXPECT_EQ(kvxudfsr_disc_change(mp, 2, 0, nullptr, 0), EINVAL);
  EXPECT_EQ(mp->mount_info.MountStatus, KVXFS_MOUNT_STATUS_DEVICE_ERROR);
}

TEST_F(SlotChange, LaterDriveModelsWatchSixtyChanges) { EXPECT_EQ(mp->WtchSmpls * mp->WtchSteps, 60u); }

TEST_F(SlotChange, HundredChangesWithinTheIntervalStartTheSystemGuard) {
  start(0xE1, kFirstGeneration);
  ASSERT_EQ(mp->WtchSmpls * mp->WtchSteps, 100u);
  // 99 counted changes, 30 seconds apart: 2970 seconds.
  ASSERT_EQ(alternate(99, 30), 0);
  EXPECT_EQ(mp->mount_info.MountStatus, KVXFS_MOUNT_STATUS_NO_ERROR);
  // The 100th within 3600 seconds of the first: the change is made, the guard starts.
  g_clock_s += 30;
  const uint32_t target = mp->current_slot == 1 ? 2 : 1;
  EXPECT_EQ(kvxudfsr_disc_change(mp, target, 0, nullptr, 0), 1);
  EXPECT_EQ(drive().loaded_slot(), static_cast<int>(target));
  EXPECT_EQ(mp->mount_info.MountStatus, KVXFS_MOUNT_STATUS_SYSTEM_GUARD);
  EXPECT_TRUE(mp->mount_info.WriteProtectReasonFlags & KVXFS_WRITE_PROTECT_DEVICE_CONDITIONS);
  EXPECT_EQ(kvxudfsr_mntinfo_is_readonly(mp), 1);
  EXPECT_EQ(mp->mount_info.VolumeStatus, 0);
  // The driver holds the guard's status too.
  KVXFS_MOUNT_INFORMATION held{};
  ASSERT_EQ(VNOP_IOCTL(device_vnode(), WQDIOGETMOUNTINFO, &held, 0, nullptr), 0);
  EXPECT_EQ(held.MountStatus, KVXFS_MOUNT_STATUS_SYSTEM_GUARD);
  // Every later change to another disc is refused, without a drive command.
  drive().clear_command_log();
  g_clock_s += 100000;
  EXPECT_EQ(kvxudfsr_disc_change(mp, 0, 0, nullptr, 0), EINVAL);
  EXPECT_EQ(kvxudfsr_disc_change(mp, target, 0, nullptr, 0), 0);
  EXPECT_TRUE(drive().command_log().empty());
}

TEST_F(SlotChange, HundredChangesOverMoreThanTheIntervalAreFine) {
  start(0xE1, kFirstGeneration);
  EXPECT_EQ(alternate(150, 40), 0);
  EXPECT_EQ(mp->DiscChangeNumTotal, 150u);
  EXPECT_EQ(mp->mount_info.MountStatus, KVXFS_MOUNT_STATUS_NO_ERROR);
  EXPECT_FALSE(mp->disc_change_guard);
  EXPECT_FALSE(mp->disc_change_delay_guard);
}

// One sample, two steps, an hour: the second change within the hour trips.
struct GuardCase {
  const char* name;
  bool privileged;
  bool written;  // opened for writing, volume-status bit 0x10 set
  int second_result;
  bool system_guard;
};

class SmallGuard : public SlotChange, public ::testing::WithParamInterface<GuardCase> {};

TEST_P(SmallGuard, SecondChangeWithinAnHour) {
  const GuardCase& c = GetParam();
  mp->WtchSmpls = 1;
  mp->WtchSteps = 2;
  mp->DscChngWtchIvalSec = 3600;
  mp->privileged_mode = c.privileged;
  mp->write_open_added = c.written;
  mp->mount_info.VolumeStatus = c.written ? 0x10 : 0;
  ASSERT_EQ(kvxudfsr_disc_change(mp, 1, 0, nullptr, 0), 0);
  g_clock_s += 60;
  EXPECT_EQ(kvxudfsr_disc_change(mp, 2, 0, nullptr, 0), c.second_result);
  EXPECT_EQ(mp->disc_change_delay_guard, 1);
  EXPECT_EQ(mp->disc_change_guard, c.system_guard ? 1 : 0);
  // After a delay guard changes go on, no longer counted.
  EXPECT_EQ(kvxudfsr_disc_change(mp, 3, 0, nullptr, 0), c.system_guard ? EINVAL : 0);
  EXPECT_EQ(mp->DiscChangeNumTotal, 2u);
}

INSTANTIATE_TEST_SUITE_P(Cases, SmallGuard,
                         ::testing::Values(GuardCase{"Plain", false, false, 1, true},
                                           GuardCase{"Privileged", true, false, 0, false},
                                           GuardCase{"WrittenVolume", false, true, 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SlotChange, FailedLoadOutsideMountMakesTheVolumeReadOnly) {
  drive().inject_not_ready(-1, 0xA6);
  EXPECT_NE(kvxudfsr_disc_change(mp, 4, 0, nullptr, 1), 0);
  EXPECT_EQ(mp->mount_info.MountStatus, KVXFS_MOUNT_STATUS_NO_ERROR);
  EXPECT_NE(kvxudfsr_disc_change(mp, 4, 0, nullptr, 0), 0);
  EXPECT_EQ(mp->mount_info.MountStatus, KVXFS_MOUNT_STATUS_DEVICE_ERROR);
  EXPECT_TRUE(mp->mount_info.WriteProtectReasonFlags & KVXFS_WRITE_PROTECT_DEVICE_CONDITIONS);
  EXPECT_EQ(kvxudfsr_mntinfo_is_readonly(mp), 1);
}

}  // namespace
}  // namespace drive_services_test
