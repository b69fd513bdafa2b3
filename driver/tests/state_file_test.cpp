// The per-drive state file: the [mount_info] keys, the rule for stored
// write-protect reasons, what start-up carries over, and the file-only keys.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>

#include "drive_fixture.h"

using namespace jex::driver::testing;

namespace {

// Each test starts from an initialized drive with medium type 0xE1, which is write-once. That
// matters for the finalized reason, which rewritable media treat differently.
class StateFile : public ::testing::Test {
 protected:
  StateFile() : rig(spec_of("QRS-K740U", 0xE1)) {}
  void SetUp() override { ASSERT_EQ(rig.dev->init(), 0); }

  // Fills the record with values that mostly differ from one another, so a value stored under the
  // wrong key shows up. Only the reasons vary between callers.
  KVXFS_MOUNT_INFORMATION info(std::uint32_t reasons) {
    KVXFS_MOUNT_INFORMATION mi{};
    mi.MountStatus = KVXFS_MOUNT_STATUS_UNKNOWN_VOLUME;
    mi.WriteProtectReasonFlags = reasons;
    mi.AccessMode = 1;
    mi.MediumType = 0xE1;
    mi.VolumeStatus = 0x90;
    mi.InformationVersion = 2;
    mi.Reserved = 0x5A;
    return mi;
  }
  std::uint32_t stored_reasons() {
    KVXFS_MOUNT_INFORMATION mi{};
    // This has to be EXPECT: a fatal assertion returns without a value and does not compile in a
    // function that returns one.
    EXPECT_EQ(rig.dev->get_mount_info(&mi), 0);
    return mi.WriteProtectReasonFlags;
  }

  DriveRig rig;
};

TEST_F(StateFile, MountInformationReachesTheMountInfoKeys) {
  const auto mi = info(KVXFS_WRITE_PROTECT_CM_CONDITIONS);
  ASSERT_EQ(rig.dev->set_mount_info(&mi), 0);
  EXPECT_EQ(rig.state_value("Mount Status"), "2147484160");  // 0x80000200
  EXPECT_EQ(rig.state_value("Write Protect Reason"), "16384");
  EXPECT_EQ(rig.state_value("Access Mode"), "1");
  EXPECT_EQ(rig.state_value("Medium Type"), "225");
  EXPECT_EQ(rig.state_value("Volume Status"), "144");
  EXPECT_EQ(rig.state_value("Information Version"), "2");
  // The keys stay in their section, in the default order.
  const std::string text = rig.state_text();
  const auto section = text.find("[mount_info]\n");
  ASSERT_NE(section, std::string::npos);
  // The offset 13 is the length of the section header, 12 characters and its newline, so the three
  // keys must follow it directly.
  EXPECT_EQ(text.find("Mount Status=2147484160\nWrite Protect Reason=16384\nAccess Mode=1\n"), section + 13);
  EXPECT_LT(text.find("Volume Name="), text.find("[qrs_property]"));

  KVXFS_MOUNT_INFORMATION back{};
  ASSERT_EQ(rig.dev->get_mount_info(&back), 0);
  EXPECT_EQ(back.MountStatus, mi.MountStatus);
  EXPECT_EQ(back.VolumeStatus, 0x90);
}

TEST_F(StateFile, StoredReasonsFollowTheWritableRule) {
  // Writable: any reasons are stored; one outside the kept set ends that.
  auto worn = info(KVXFS_WRITE_PROTECT_WORN_OUT_MEDIA);
  ASSERT_EQ(rig.dev->set_mount_info(&worn), 0);
  EXPECT_EQ(stored_reasons(), KVXFS_WRITE_PROTECT_WORN_OUT_MEDIA);
  // A worn-out reason is stored but leaves the state writable, so the next record may still
  // replace it.
  EXPECT_EQ(rig.dev->state().writable, 1);

  auto cm = info(KVXFS_WRITE_PROTECT_CM_CONDITIONS);
  ASSERT_EQ(rig.dev->set_mount_info(&cm), 0);
  EXPECT_EQ(rig.dev->state().writable, 0);
  auto clear = info(0);
  // The call returns 0 although nothing is stored. A caller that must know whether its reasons
  // were taken has to read them back.
  ASSERT_EQ(rig.dev->set_mount_info(&clear), 0);
  EXPECT_EQ(stored_reasons(), KVXFS_WRITE_PROTECT_CM_CONDITIONS);  // ignored

  auto finalized = info(KVXFS_WRITE_PROTECT_FINALIZED_MEDIA);
  ASSERT_EQ(rig.dev->set_mount_info(&finalized), 0);  // write-once medium: taken
  // The finalized reason replaces the CM one and is not added to it; the rollback reason below
  // replaces it in turn, even though writable is already 0.
  EXPECT_EQ(stored_reasons(), KVXFS_WRITE_PROTECT_FINALIZED_MEDIA);

  auto rollback = info(KVXFS_WRITE_PROTECT_ROLLBACKED_VOLUME);
  ASSERT_EQ(rig.dev->set_mount_info(&rollback), 0);
  EXPECT_EQ(stored_reasons(), KVXFS_WRITE_PROTECT_ROLLBACKED_VOLUME);

  // The unmount notice lets the next record replace them again.
  const std::uint32_t one = 1;
  // Without this notice the clearing record would be ignored, as it was earlier in the test; after
  // it the same record brings the reasons down to 0.
  ASSERT_EQ(rig.dev->notify_unmount(&one), 0);
  ASSERT_EQ(rig.dev->set_mount_info(&clear), 0);
  EXPECT_EQ(stored_reasons(), 0u);
  EXPECT_EQ(rig.state_value("Unmount"), "1");
}

TEST(StateFileRewritable, FinalizedReasonIsIgnoredOnRewritableMedia) {
  // Medium type 0xE2 is the one difference that counts: the same CM-then-finalized order leaves
  // 16384, the CM reason, in place.
  DriveRig rig(spec_of("QRS-K740U", 0xE2));
  ASSERT_EQ(rig.dev->init(), 0);
  KVXFS_MOUNT_INFORMATION mi{};
  mi.WriteProtectReasonFlags = KVXFS_WRITE_PROTECT_CM_CONDITIONS;
  ASSERT_EQ(rig.dev->set_mount_info(&mi), 0);
  mi.WriteProtectReasonFlags = KVXFS_WRITE_PROTECT_FINALIZED_MEDIA;
  ASSERT_EQ(rig.dev->set_mount_info(&mi), 0);
  EXPECT_EQ(rig.state_value("Write Protect Reason"), "16384");
}

TEST_F(StateFile, RawMountAddsReasonsAndKeepsWhatIsNotGiven) {
  auto mi = info(KVXFS_WRITE_PROTECT_WORN_OUT_MEDIA);
  ASSERT_EQ(rig.dev->set_mount_info(&mi), 0);
  // Unlike set_mount_info(), this call ORs its reasons into the stored ones. The two 0xFF
  // arguments mean "not given", so medium type 0xE1 and volume status 0x90 stay, while the access
  // mode goes from 1 to 2.
  ASSERT_EQ(rig.dev->set_raw_mount_status_to_mount_info_no_error_report(
                KVXFS_MOUNT_STATUS_CORRUPTED_MEDIA, KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION, 2, 0xFF, 0xFF),
            0);
  KVXFS_MOUNT_INFORMATION back{};
  ASSERT_EQ(rig.dev->get_mount_info(&back), 0);
  EXPECT_EQ(back.MountStatus, KVXFS_MOUNT_STATUS_CORRUPTED_MEDIA);
  EXPECT_EQ(back.WriteProtectReasonFlags,
            KVXFS_WRITE_PROTECT_WORN_OUT_MEDIA | KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION);
  EXPECT_EQ(back.AccessMode, 2u);
  EXPECT_EQ(back.MediumType, 0xE1);
  EXPECT_EQ(back.VolumeStatus, 0x90);
}

TEST_F(StateFile, StartupCarriesValuesAcrossMounts) {
  const wqd_rollback_point rp{3, 0x1234, 0x5678};
  ASSERT_EQ(rig.dev->set_rollback_point(&rp), 0);
  ASSERT_EQ(rig.dev->set_reformat_flg(1), 0);
  const std::uint32_t before = 2;
  ASSERT_EQ(rig.dev->set_before_access_mode(&before), 0);
  KVXFS_MOUNT_INFORMATION mi{};
  mi.MountStatus = KVXFS_MOUNT_STATUS_SYSTEM_GUARD;
  // Two reasons are set so that the next start can be seen to keep one and drop the other; a
  // single reason could not show that the selection is made bit by bit.
  mi.WriteProtectReasonFlags = KVXFS_WRITE_PROTECT_CM_CONDITIONS | KVXFS_WRITE_PROTECT_DEVICE_CONDITIONS;
  ASSERT_EQ(rig.dev->set_mount_info(&mi), 0);
  const wqd_volume_name vn{0, "ARCHIVE 7"};
  ASSERT_EQ(rig.dev->set_volume_name(&vn), 0);
  EXPECT_EQ(rig.state_value("Volume Name"), "ARCHIVE 7");

  // The values were set through the old object. What the new one holds after init() shows what
  // start-up takes over from the previous mount.
  rig.attach();  // the next mount's drive object
  ASSERT_EQ(rig.dev->init(), 0);
  EXPECT_EQ(rig.dev->state().rollback_slot, 3u);
  EXPECT_EQ(rig.dev->state().rollback_fe_lsn, 0x1234u);
  EXPECT_EQ(rig.dev->state().re_reformat, 1u);
  EXPECT_EQ(rig.dev->state().before_access_mode, 2u);
  // A system guard's reasons survive, the device condition does not.
  EXPECT_EQ(rig.dev->state().mount_info.WriteProtectReasonFlags, KVXFS_WRITE_PROTECT_CM_CONDITIONS);
  // This value was given as 0x5678 and is stored in decimal, as 22136.
  EXPECT_EQ(rig.state_value("Rollback FSD LSN"), std::to_string(0x5678));
  EXPECT_EQ(rig.state_value("Max Fs Mata Flg"), "1000");
  // The volume name is not carried over: ARCHIVE 7 was in the file before the restart, and
  // start-up leaves the key empty.
  EXPECT_EQ(rig.state_value("Volume Name"), "");
  std::uint32_t mode = 0;
  ASSERT_EQ(rig.dev->get_before_access_mode(&mode), 0);
  EXPECT_EQ(mode, 2u);
}

TEST_F(StateFile, ToolSettingsAreTakenAtStartup) {
  const auto conf = rig.root() / "/etc/qorv/jexudf/jexudf-utility.conf";
  // The settings must be on disk before init() runs, since that is when they are taken. The
  // temporary stream closes at the end of this statement.
  std::ofstream(conf) << "Verify On Write=0\nGenerate Parity=0x1\nRec Inhibit=1\n";
  rig.attach();
  ASSERT_EQ(rig.dev->init(), 0);
  EXPECT_EQ(rig.state_value("Verify On Write"), "0");
  EXPECT_EQ(rig.state_value("Rec Inhibit"), "1");
  EXPECT_EQ(rig.state_value("Volume Type"), "1");
  EXPECT_EQ(rig.dev->state().volume_type_conf, 1);
  EXPECT_FALSE(rig.dev->is_verify_on_write());
}

TEST_F(StateFile, VolumeNameFromTheMediumMustStayOneLine) {
  // Stored as it is, the first name would add a line that reads like a second Mount Status key.
  // The others hold a tab and DEL, which shows that control characters other than a newline are
  // refused too.
  for (const char* bad : {"A\nMount Status=0", "tab\there", "del\x7f"}) {
    const wqd_volume_name vn{0, bad};
    EXPECT_EQ(rig.dev->set_volume_name(&vn), 22) << bad;
  }
  const std::string text_before = rig.state_text();
  EXPECT_EQ(rig.state_value("Volume Name"), "");
  EXPECT_EQ(rig.dev->set_volume_name(nullptr), 22);
  // A null argument must leave the whole file byte for byte as it was, not just the volume name.
  EXPECT_EQ(rig.state_text(), text_before);
}

TEST_F(StateFile, RollbackPointLivesInTheFile) {
  wqd_rollback_point rp{1, 2, 3};
  ASSERT_EQ(rig.dev->set_rollback_point(&rp), 0);
  wqd_rollback_point back{};
  ASSERT_EQ(rig.dev->get_rollback_point(&back), 0);
  EXPECT_EQ(back.fsd_lsn, 3u);
  ASSERT_EQ(rig.dev->delete_rollback_point(), 0);
  // Reading after the delete still succeeds and gives zeros, so a caller cannot tell a deleted
  // point from a stored one by the return value.
  ASSERT_EQ(rig.dev->get_rollback_point(&back), 0);
  EXPECT_EQ(back.slot, 0u);
  EXPECT_EQ(back.metadata_fe_lsn, 0u);
}

TEST_F(StateFile, MediumUniqueIdNeedsRoomForItsTerminator) {
  std::uint8_t id[33] = {};
  // The ID takes 32 characters and a terminator: a size of 32 is one short and gives 12 (ENOMEM),
  // 33 is enough.
  EXPECT_EQ(rig.dev->get_config_MediumUniqueID(id, 32), 12);
  EXPECT_EQ(rig.dev->get_config_MediumUniqueID(id, 33), 0);
  EXPECT_EQ(rig.dev->get_config_MediumUniqueID(nullptr, 33), 22);
}

TEST_F(StateFile, DamagedFileFailsReadsWithoutStoppingTheDriver) {
  // The file keeps one key out of many, with a hexadecimal value, which the reader accepts.
  std::ofstream(rig.state_file(), std::ios::trunc) << "[mount_info]\nMount Status=0x1\n";
  EXPECT_EQ(rig.dev->get_config(), 5);
  // A failed read is not undone. Keys found before the missing one have already changed the state,
  // so after a 5 it may mix new and old values.
  EXPECT_EQ(rig.dev->state().mount_info.MountStatus, 1u);  // read before the missing key
  bool failed = false;
  rig.dev->set_volume_type(0xFF);
  EXPECT_EQ(rig.dev->get_volume_type_config(&failed), 0xFF);
  // The failure is reported through the flag, because the return value is the volume type itself.
  EXPECT_TRUE(failed);
  std::filesystem::remove(rig.state_file());
  // set_config() does not succeed without an existing file: once it is removed, the call fails
  // with 5.
  EXPECT_EQ(rig.dev->set_config(), 5);
}

TEST_F(StateFile, SlotInformationAndLockAreShared) {
  const wqd_slot_info si{4, 3, 3, 3};
  ASSERT_EQ(rig.dev->set_slot_info(&si), 0);
  EXPECT_EQ(rig.state_value("Current Slot"), "4");
  EXPECT_EQ(rig.state_value("Last Written Slot"), "3");
  // Other readers hold the state-file lock while they read: the driver's
  // own state-file work waits for them.
  rig.dev->conf_mutex_lock(true);
  // The read runs on another thread because this one holds the lock. Still waiting after 50 ms
  // shows that it is blocked.
  auto reader = std::async(std::launch::async, [&] { return rig.dev->get_config(); });
  EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // The lock must be released before get(), or the test would hang. The check above is EXPECT for
  // the same reason: an early return would leave the future's destructor waiting for a reader that
  // cannot finish.
  rig.dev->conf_mutex_lock(false);
  EXPECT_EQ(reader.get(), 0);
}

}  // namespace

// The drive object does not read an unchanged file again, but whatever
// another process writes is seen at the next read: also a rewrite of the
// same length that puts the old modification time back.
TEST_F(StateFile, AnotherProcesssWriteIsReadAtTheNextCall) {
  struct Case {
    const char* what;
    bool old_mtime;
  };
  const Case cases[] = {{"rewritten", false}, {"rewritten with its old modification time", true}};
  // The value goes to 1000000002 in the first case and 1000000003 in the second. The second
  // rewrite therefore keeps the file's length, and with the old time restored neither size nor
  // modification time gives it away.
  std::uint32_t status = 1000000001;  // same number of digits every time
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A file untouched for a while, read once.
    const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::seconds(10);
    std::filesystem::last_write_time(rig.state_file(), old);
    // This read has to come before the rewrite: it makes the drive object know the file, so that
    // the next call could wrongly take it as unchanged.
    ASSERT_EQ(rig.dev->get_config(), 0);
    std::string text = rig.state_text();
    const std::string key = "Mount Status=";
    const auto at = text.find(key);
    ASSERT_NE(at, std::string::npos);
    const auto end = text.find('\n', at);
    ++status;
    text.replace(at + key.size(), end - at - key.size(), std::to_string(status));
    std::ofstream(rig.state_file(), std::ios::trunc) << text;
    // The time is put back after the stream above has closed; a later flush would set a new time
    // and spoil the case.
    if (c.old_mtime) std::filesystem::last_write_time(rig.state_file(), old);
    ASSERT_EQ(rig.dev->get_config(), 0);
    EXPECT_EQ(rig.dev->state().mount_info.MountStatus, status);
  }
}
