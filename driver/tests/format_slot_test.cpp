// The last-written-slot search and the outcomes of the mount of the last
// written slot that forbid a normal mount.
#include <gtest/gtest.h>

#include "format_fixture.h"

using namespace jex::driver::testing;

namespace {

// The tests run the search for the last written disc, and the mount built on it, against a
// simulated drive. They prepare discs, record which slot was written last, set up a failure or
// state, then judge the return code, the mount information and the logged commands: 0xA6 loads a
// disc, 0x04 formats one. Failures are injected after the preparation, which would otherwise run
// into them.
constexpr std::uint32_t kBlocks = 65536;
constexpr std::uint8_t kRewritable = 0xE2;

// Mounting the blank cartridge formats slot 0; the loop then loads, initialises and formats each
// further slot, leaving `last` in the drive. With `last` 0 the loop does not run. A failed ASSERT
// leaves only this helper, and the calling test carries on.
void format_slots(FormatRig& rig, std::uint8_t last) {
  ASSERT_EQ(rig.mount_last_slot(), 0);
  for (std::uint8_t slot = 1; slot <= last; ++slot) {
    ASSERT_EQ(rig.dev->next_slot_load(&slot), 0);
    rig.service->init_for_auto_format(false, slot);
    std::uint8_t msn = 0;
    ASSERT_EQ(rig.service->auto_format_retry_re(0, &msn, rig.dev.get(), false), 0);
  }
}

// The slot goes into both the cartridge attribute and the device's slot information, so the two
// agree when the search starts.
void record_last_written(FormatRig& rig, std::uint8_t slot) {
  rig.drive().set_attribute(0x0D00, {slot});
  wqd_slot_info info{slot, slot, slot, slot};
  ASSERT_EQ(rig.dev->set_slot_info(&info), 0);
}

KVXFS_MOUNT_INFORMATION mount_info(FormatRig& rig) {
  KVXFS_MOUNT_INFORMATION info{};
  rig.dev->get_mount_info(&info);
  return info;
}

}  // namespace

TEST(LastWrittenSlot, RecordedSlotLoadedAndFormattedIsFoundWithoutALoad) {
  FormatRig rig(kRewritable, false, kBlocks);
  format_slots(rig, 2);
  record_last_written(rig, 2);
  rig.drive().clear_command_log();
  std::uint8_t last = 0xFF;
  bool unknown = false;
  ASSERT_EQ(rig.service->last_written_disc_search(rig.dev.get(), &last, &unknown), 0);
  EXPECT_EQ(last, 2);
  // format_slots() left disc 2 in the drive, so no load is needed.
  EXPECT_TRUE(rig.commands(0xA6).empty());
  EXPECT_EQ(rig.service->slot_number(), 2);
}

TEST(LastWrittenSlot, WalksDownOverBlankDiscsFromTheHighestSlot) {
  FormatRig rig(kRewritable, false, kBlocks);
  format_slots(rig, 0);
  record_last_written(rig, 15);  // above the slots the cartridge has
  rig.drive().clear_command_log();
  std::uint8_t last = 0xFF;
  bool unknown = false;
  ASSERT_EQ(rig.service->last_written_disc_search(rig.dev.get(), &last, &unknown), 0);
  EXPECT_EQ(last, 0);
  auto loads = rig.commands(0xA6);
  ASSERT_FALSE(loads.empty());
  // Byte 8 of the load command carries the slot. The recorded 15 becomes 11, and the blank discs
  // are passed over until formatted slot 0 is reached.
  EXPECT_EQ(loads.front()[8], 11);  // lowered to the highest slot
  EXPECT_EQ(loads.back()[8], 0);
  EXPECT_EQ(rig.drive().loaded_slot(), 0);
}

TEST(MountLastSlot, RawMountInformationEndsBeforeTheFormat) {
  FormatRig rig(0xE1, false, kBlocks);
  ASSERT_EQ(rig.dev->set_raw_mount_status_to_mount_info(KVXFS_MOUNT_STATUS_DRIVER_ERROR, 0, KVXFS_ACCESS_MODE_RAW,
                                                        0xFF, 0xFF),
            0);
  EXPECT_EQ(rig.mount_last_slot(), 95);
  EXPECT_TRUE(rig.commands(0x04).empty());
}

TEST(MountLastSlot, BlankCartridgeWithAWriteProtectReasonIsNotFormatted) {
  FormatRig rig(0xE1, false, kBlocks);
  ASSERT_EQ(rig.dev->set_read_only_status_to_mount_info(KVXFS_WRITE_PROTECT_USER_SETTINGS), 0);
  EXPECT_EQ(rig.mount_last_slot(), 123);
  EXPECT_TRUE(rig.commands(0x04).empty());
  const auto info = mount_info(rig);
  EXPECT_EQ(info.MountStatus, KVXFS_MOUNT_STATUS_BLANK_MEDIA);
  EXPECT_EQ(rig.drive().disc_state(0), "blank");
}

TEST(MountLastSlot, UnreadFormatAttributeGivesAnUnknownVolumeOnce) {
  FormatRig rig(0xE1, false, kBlocks);
  ASSERT_EQ(rig.mount_last_slot(), 0);
  rig.fmt_attr_unread = true;
  EXPECT_EQ(rig.mount_last_slot(), 95);
  // The mount clears the flag itself, so one unread attribute affects a single mount.
  EXPECT_FALSE(rig.fmt_attr_unread);
  EXPECT_EQ(mount_info(rig).MountStatus, KVXFS_MOUNT_STATUS_UNKNOWN_VOLUME);
}

// The written-slot attribute cannot be read: the mount gives the drive the
// last written slot through its control page, with writing enabled for it.
TEST(MountLastSlot, UnreadSlotAttributeSetsTheDriveControlPage) {
  FormatRig rig(kRewritable, false, kBlocks);
  format_slots(rig, 1);
  record_last_written(rig, 1);
  // Writing is disabled beforehand so that the final check cannot be confused by a state left over
  // from formatting.
  ASSERT_EQ(rig.dev->withdraw_write_enable(), 0);
  ASSERT_FALSE(rig.drive().write_enabled());
  rig.drive().inject_attribute_read_error(-1, 0x0D00);
  // The result is deliberately not checked; only the control page and the write state matter here.
  rig.mount_last_slot();
  std::uint8_t page[20] = {};
  ASSERT_EQ(rig.dev->wqd_mode_sense10(0x21, page, sizeof page), 0);
  // The reply starts with an eight-byte header, so index 8 is the page's first byte and indexes 10
  // and 12 are its bytes 2 and 4.
  EXPECT_EQ(page[8], 0x21);
  EXPECT_EQ(page[10], 2);  // the slot number is set
  EXPECT_EQ(page[12], 1);
  EXPECT_FALSE(rig.drive().write_enabled());  // withdrawn again afterwards
}

TEST(MountLastSlot, FailedSearchIsADeviceError) {
  FormatRig rig(0xE1, false, kBlocks);
  rig.drive().inject_sense(0xBD, 0x04, 0x44, 0x00, 100);  // MECHANISM STATUS
  EXPECT_EQ(rig.mount_last_slot(), 19);
  const auto info = mount_info(rig);
  EXPECT_EQ(info.MountStatus, KVXFS_MOUNT_STATUS_DEVICE_ERROR);
  EXPECT_EQ(info.AccessMode, KVXFS_ACCESS_MODE_RAW);
  // The cartridge is blank, yet a failed search must not lead to a format.
  EXPECT_TRUE(rig.commands(0x04).empty());
}

TEST(LastWrittenSlot, UnloadableSlotMarksReadOnlyAndWalksOn) {
  FormatRig rig(kRewritable, false, kBlocks);
  format_slots(rig, 2);
  record_last_written(rig, 2);
  std::uint8_t other = 0;
  // With slot 2 still in the drive the search would find it without a load, and the injected wrong
  // slot would never come into play.
  ASSERT_EQ(rig.dev->next_slot_load(&other), 0);  // another disc in the drive
  rig.drive().inject_wrong_slot(1);               // the load of slot 2 brings slot 3
  std::uint8_t last = 0xFF;
  bool unknown = false;
  ASSERT_EQ(rig.service->last_written_disc_search(rig.dev.get(), &last, &unknown), 0);
  EXPECT_EQ(last, 1);
  EXPECT_EQ(rig.drive().loaded_slot(), 1);
  EXPECT_NE(mount_info(rig).WriteProtectReasonFlags & KVXFS_WRITE_PROTECT_DEVICE_CONDITIONS, 0u);
}

TEST(LastWrittenSlot, FinalizedCheckReadsTheIntegrityStatus) {
  FormatRig rig(0xE1, false, kBlocks);
  ASSERT_EQ(rig.mount_last_slot(), 0);
  std::uint32_t out = 0xFF;
  EXPECT_FALSE(rig.service->isLVIDFinalized(&out));
  EXPECT_EQ(out, 0u);  // the primary volume descriptor's maximum volume sequence number
  // Operation status 3 at 108 + 8 x partitions marks a finalized volume.
  auto lvid = rig.sector(0, 320);
  // The first disc has two partitions, which puts the status at byte 108 + 16 = 124.
  lvid[108 + 8 * 2] = 3;
  rig.drive().write_image(0, 320, lvid);
  EXPECT_TRUE(rig.service->isLVIDFinalized(&out));
  // A null output pointer gives false even though this volume is now finalized, so false alone
  // does not mean the volume is open.
  EXPECT_FALSE(rig.service->isLVIDFinalized(nullptr));
}
