// The write session over the real driver on the virtual drive: the integrity
// descriptor, the session bit in the mount's and the driver's mount
// information, the access indicator and the worn-out rule.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "datapath_fixture.h"
#include "kvxudfsr/mountinfo.h"
#include "storage_scsi.h"
#include "udf_ondisc.h"
#include "wqd_ioctl.h"

namespace datapath_test {
namespace {

constexpr uint8_t kBit = KVXUDFSR_VOLUME_STATUS_SESSION_OPEN;

class Session : public DatapathTest {
 protected:
  void SetUp() override {
    // Rewritable: the integrity descriptor is written in place.
    begin(0xE2);
    mp->vds.lvd.integrity_seq_id.loc = 200;
    mp->lvid.integrity_type = UDF_LVID_INTEGRITY_CLOSE;
    mp->vds.pd.start_loc = 4096;
    mp->vds.pd.part_len = drive_services_test::kCapacity - 4096;
    mp->re_nwa = 8192;
    mp->mount_info.VolumeStatus = 0x81;
    driver_status(0x85);
    rig->dev().set_led_period_us(1000);
  }

  KVXFS_MOUNT_INFORMATION driver_info() {
    KVXFS_MOUNT_INFORMATION info{};
    EXPECT_EQ(VNOP_IOCTL(device_vnode(), WQDIOGETMOUNTINFO, &info, 0, nullptr), 0);
    return info;
  }
  void driver_status(uint8_t status) {
    KVXFS_MOUNT_INFORMATION info = driver_info();
    info.VolumeStatus = status;
    ASSERT_EQ(VNOP_IOCTL(device_vnode(), WQDIOSETMOUNTINFO, &info, 0, nullptr), 0);
  }
  // The indicator blinks only after two idle seconds of the driver's clock.
  // A blink the LED thread began before the last change of state may still
  // end after it, so the count is taken once it stays still for 50 ms.
  bool blinking() {
    uint64_t before = rig->dev().blink_count();
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const uint64_t now = rig->dev().blink_count();
      if (now == before) break;
      before = now;
    }
    rig->clock->advance_s(3);
    for (int i = 0; i < 500; ++i) {
      if (rig->dev().blink_count() > before) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  void make_read_only() { mp->read_only = 1; }
};

TEST_F(Session, OpenMarksTheDescriptorTheBitAndTheIndicatorKeepingOtherBits) {
  ASSERT_EQ(kvxudfsr_update_session(mp, nullptr, KVXUDFSR_SESSION_OPEN), 0);
  EXPECT_EQ(mp->lvid.integrity_type, UDF_LVID_INTEGRITY_OPEN);
  EXPECT_EQ(mp->mount_info.VolumeStatus, 0x81 | kBit);
  EXPECT_EQ(driver_info().VolumeStatus, 0x85 | kBit);
  EXPECT_EQ(mp->written, 1);
  EXPECT_GE(commands(0x2A), 1u);
  EXPECT_TRUE(blinking());

  ASSERT_EQ(kvxudfsr_update_session(mp, nullptr, KVXUDFSR_SESSION_CLOSE), 0);
  EXPECT_EQ(mp->lvid.integrity_type, UDF_LVID_INTEGRITY_CLOSE);
  EXPECT_EQ(mp->mount_info.VolumeStatus, 0x81);
  EXPECT_EQ(driver_info().VolumeStatus, 0x85);
  EXPECT_EQ(mp->written, 1);
  EXPECT_FALSE(blinking());
  EXPECT_EQ(mp->read_only, 0);
}

TEST_F(Session, OpeningAnOpenSessionSendsNoMountInformation) {
  ASSERT_EQ(kvxudfsr_update_session(mp, nullptr, KVXUDFSR_SESSION_OPEN), 0);
  driver_status(0x85);
  ASSERT_EQ(kvxudfsr_update_session(mp, nullptr, KVXUDFSR_SESSION_OPEN), 0);
  EXPECT_EQ(driver_info().VolumeStatus, 0x85);
  EXPECT_TRUE(blinking());
}

TEST_F(Session, OpenWinsOverClose) {
  ASSERT_EQ(kvxudfsr_update_session(mp, nullptr, KVXUDFSR_SESSION_OPEN | KVXUDFSR_SESSION_CLOSE), 0);
  EXPECT_EQ(mp->mount_info.VolumeStatus & kBit, kBit);
  EXPECT_EQ(mp->lvid.integrity_type, UDF_LVID_INTEGRITY_OPEN);
}

struct ReadOnlyCase {
  const char* what;
  bool read_only;
  uint32_t ext_flags;
  uint32_t phase;
  uint32_t flags;
  int result;
  bool opened;
};

TEST_F(Session, ReadOnlyRuleAndItsExceptions) {
  const ReadOnlyCase cases[] = {
      {"check on a writable volume", false, 0, 0, KVXUDFSR_SESSION_CHECK, 0, false},
      {"check on a read-only volume", true, 0, 0, KVXUDFSR_SESSION_CHECK, EROFS, false},
      {"open on a read-only volume", true, 0, 0, KVXUDFSR_SESSION_OPEN, EROFS, false},
      {"open on a read-only recovery mount", true, KVXUDFSR_EXT_RECOVER, 0, KVXUDFSR_SESSION_OPEN, 0, true},
      {"open during a backtrack to the initial state", true, 0, KVXUDFSR_MOUNT_PHASE_BACKTRACK_INITIAL,
       KVXUDFSR_SESSION_OPEN, 0, true},
  };
  for (const ReadOnlyCase& c : cases) {
    SCOPED_TRACE(c.what);
    mp->read_only = c.read_only ? 1 : 0;
    mp->ext_flags = c.ext_flags;
    mp->mount_phase = c.phase;
    mp->mount_info.VolumeStatus = 0x81;
    mp->lvid.integrity_type = UDF_LVID_INTEGRITY_CLOSE;
    drive().clear_command_log();
    EXPECT_EQ(kvxudfsr_update_session(mp, nullptr, c.flags), c.result);
    EXPECT_EQ((mp->mount_info.VolumeStatus & kBit) != 0, c.opened);
    if (!c.opened) {
      EXPECT_EQ(commands(0x2A), 0u);
    }
  }
}

struct WornOutCase {
  uint32_t last_written_slot;
  bool read_only;
};

TEST_F(Session, CloseOnTheLastDiscShortOfResourcesMakesTheVolumeReadOnly) {
  for (const WornOutCase c : {WornOutCase{10, false}, WornOutCase{11, true}}) {
    SCOPED_TRACE(c.last_written_slot);
    mp->read_only = 0;
    mp->mount_info.WriteProtectReasonFlags = 0;
    // The loaded disc stands for that slot; its partition is nearly full.
    mp->last_written_slot = mp->current_slot = c.last_written_slot;
    mp->re_nwa = mp->vds.pd.start_loc + mp->vds.pd.part_len - 100;
    ASSERT_EQ(kvxudfsr_update_session(mp, nullptr, KVXUDFSR_SESSION_OPEN), 0);
    EXPECT_EQ(kvxudfsr_update_session(mp, nullptr, KVXUDFSR_SESSION_CLOSE), 0);
    EXPECT_EQ(mp->read_only != 0, c.read_only);
    EXPECT_EQ((mp->mount_info.WriteProtectReasonFlags & KVXFS_WRITE_PROTECT_WORN_OUT_MEDIA) != 0, c.read_only);
  }
}

// A descriptor that cannot be written leaves the session opened; the plain
// call answers the send of the bit, the _Ex variant the descriptor's error;
// under the system guard the update ends with the error and no bit.
TEST_F(Session, DescriptorWriteFailure) {
  drive().inject_write_error(200, 1, -1);
  EXPECT_EQ(kvxudfsr_update_session(mp, nullptr, KVXUDFSR_SESSION_OPEN), 0);
  EXPECT_EQ(mp->mount_info.VolumeStatus & kBit, kBit);

  mp->read_only = 0;
  mp->mount_info.VolumeStatus = 0x81;
  mp->lvid.integrity_type = UDF_LVID_INTEGRITY_CLOSE;
  EXPECT_NE(kvxudfsr_update_session_Ex(mp, nullptr, KVXUDFSR_SESSION_OPEN), 0);
  EXPECT_EQ(mp->mount_info.VolumeStatus & kBit, kBit);
  EXPECT_EQ(driver_info().VolumeStatus & kBit, kBit);

  mp->read_only = 0;
  mp->mount_info.VolumeStatus = 0x81;
  mp->lvid.integrity_type = UDF_LVID_INTEGRITY_CLOSE;
  mp->disc_change_guard = 1;
  EXPECT_NE(kvxudfsr_update_session(mp, nullptr, KVXUDFSR_SESSION_OPEN), 0);
  EXPECT_EQ(mp->mount_info.VolumeStatus, 0x81);
  mp->disc_change_guard = 0;
}

// A close that cannot write the descriptor answers its error from the plain
// call too: the flush that closes the session must not report a volume it
// left open on the disc.
TEST_F(Session, CloseThatCannotWriteTheDescriptorAnswersItsError) {
  ASSERT_EQ(kvxudfsr_update_session(mp, nullptr, KVXUDFSR_SESSION_OPEN), 0);
  drive().inject_write_error(200, 1, -1);
  EXPECT_EQ(kvxudfsr_update_session(mp, nullptr, KVXUDFSR_SESSION_CLOSE), EIO);
  EXPECT_EQ(mp->mount_info.VolumeStatus & kBit, 0);
}

// Writers open and close sessions while another thread marks reasons and
// hands the mount information to the driver, as the agents' reports and the
// read-only marks do: each sees the record whole, and nothing is lost.
TEST_F(Session, UpdatesBesideMountInformationReportsKeepTheRecord) {
  mp->mount_info.WriteProtectReasonFlags = 0;
  std::atomic<bool> done{false};
  std::thread reporter([&] {
    for (int i = 0; !done.load(); ++i) {
      kvxudfsr_update_mntinfo_mntstatus(mp, KVXFS_MOUNT_STATUS_NO_ERROR, 1, nullptr);
      if (i == 0) kvxudfsr_set_mntinfo_wrprot_reason(mp, KVXFS_WRITE_PROTECT_WORN_OUT_MEDIA, 1, nullptr);
      kvxudfsr_send_mntinfo(mp, nullptr);
    }
  });
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(kvxudfsr_update_session(mp, nullptr, KVXUDFSR_SESSION_OPEN), 0);
    ASSERT_EQ(kvxudfsr_update_session(mp, nullptr, KVXUDFSR_SESSION_CLOSE), 0);
  }
  done = true;
  reporter.join();
  const KVXFS_MOUNT_INFORMATION mi = kvxudfsr_mntinfo_copy(mp);
  EXPECT_EQ(mi.VolumeStatus, 0x81);
  EXPECT_EQ(mi.WriteProtectReasonFlags, KVXFS_WRITE_PROTECT_WORN_OUT_MEDIA);
  EXPECT_EQ(mi.MountStatus, KVXFS_MOUNT_STATUS_NO_ERROR);
}

}  // namespace
}  // namespace datapath_test
