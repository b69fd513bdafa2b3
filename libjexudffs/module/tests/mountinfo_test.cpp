// Mount information: classification, reasons, raw and read-only marking,
// and what reaches the driver of a virtual drive.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>

#include <jexkern/kern_vfs.h>

#include "client_fixture.h"
#include "core_env.h"
#include "drive_services.h"
#include "kvxudfsr/mountinfo.h"
#include "volume_fixture.h"
#include "wqd_ioctl.h"

using core_test::log_text;
using core_test::oplog_records;

namespace {

// Checks how a volume's mount information is built up and where it goes. Status codes and errno
// values are classified into a stored status, an access mode and write-protect reasons; changes
// become operation-log records, and the result is passed on to the drive. The first fixture starts
// the information afresh on the volume it inherits. The drive fixture puts a virtual drive beneath
// it, so that a test can plant a status in the driver and read back whether it was replaced.
constexpr uint32_t kUnknown = 0xFFFFFFFFu;

class MountInfoTest : public core_test::VolumeFixture {
 protected:
  void SetUp() override {
    VolumeFixture::SetUp();
    // The base set-up has to come first, as mp belongs to it.
    kvxudfsr_init_mntinfo(mp);
  }
};

struct StatusCase {
  uint32_t status;
  uint32_t stored;
  uint32_t access;  // 9: unchanged
  uint32_t reason;
};

class StatusClassTest : public MountInfoTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StatusClassTest, StatusIsClassified) {
  const StatusCase& c = GetParam();
  // 9 is neither of the modes the table expects to be stored, 0 and 2, so a row that ends with 9
  // proves the mode was left alone.
  mp->mount_info.AccessMode = 9;
  EXPECT_EQ(kvxudfsr_update_mntinfo_mntstatus(mp, c.status, 1, nullptr), c.stored);
  EXPECT_EQ(mp->mount_info.MountStatus, c.stored);
  EXPECT_EQ(mp->mount_info.AccessMode, c.access);
  EXPECT_EQ(mp->mount_info.WriteProtectReasonFlags, c.reason);
}

// A code that is not recognised, such as 0x80000003, is stored as 0x80000001 without touching the
// mode, while 0x80000001 passed in itself sets mode 2. Of the error codes here that are stored as
// given, 0x80000020 alone gives mode 0.
INSTANTIATE_TEST_SUITE_P(
    Table, StatusClassTest,
    ::testing::Values(StatusCase{0, 0, 0, 0}, StatusCase{0x80000020, 0x80000020, 0, 0x200},
                      StatusCase{0x80000001, 0x80000001, 2, 0}, StatusCase{0x80000002, 0x80000002, 2, 0},
                      StatusCase{0x80000010, 0x80000010, 2, 0}, StatusCase{0x80000030, 0x80000030, 2, 0},
                      StatusCase{0x80000100, 0x80000100, 2, 0}, StatusCase{0x80000200, 0x80000200, 2, 0},
                      StatusCase{0x80010000, 0x80010000, 2, 0}, StatusCase{0x80030000, 0x80030000, 2, 0},
                      StatusCase{0x80000300, 0x80000300, 2, 0x80000}, StatusCase{0x80000400, 0x80000400, 2, 0x80000},
                      StatusCase{0x80000500, 0x80000500, 2, 0x80000}, StatusCase{0x80020000, 0x80020000, 2, 0x80000},
                      StatusCase{0x80040000, 0x80040000, 2, 0x80000}, StatusCase{0x80000003, 0x80000001, 9, 0},
                      StatusCase{0x80000600, 0x80000001, 9, 0}, StatusCase{0x12345, 0x80000001, 9, 0}));

TEST_F(MountInfoTest, AnErrorStatusIsStickyAgainstNoError) {
  kvxudfsr_update_mntinfo_mntstatus(mp, KVXFS_MOUNT_STATUS_UNKNOWN_VOLUME, 1, nullptr);
  // The return value is the status held after the call, so the older error comes back: a later
  // success must not hide an earlier failure.
  EXPECT_EQ(kvxudfsr_update_mntinfo_mntstatus(mp, 0, 1, nullptr), KVXFS_MOUNT_STATUS_UNKNOWN_VOLUME);
  // Another error replaces it while overwriting is allowed...
  EXPECT_EQ(kvxudfsr_update_mntinfo_mntstatus(mp, KVXFS_MOUNT_STATUS_DEVICE_ERROR, 0, nullptr),
            KVXFS_MOUNT_STATUS_DEVICE_ERROR);
  // ...and not once a caller forbade it.
  EXPECT_EQ(kvxudfsr_update_mntinfo_mntstatus(mp, KVXFS_MOUNT_STATUS_BLANK_MEDIA, 1, nullptr),
            KVXFS_MOUNT_STATUS_DEVICE_ERROR);
  // 0xFFFFFFFF counts as no error.
  mp->mount_info.MountStatus = kUnknown;
  EXPECT_EQ(kvxudfsr_update_mntinfo_mntstatus(mp, 0, 1, nullptr), 0u);
}

TEST_F(MountInfoTest, AReasonAloneNeverMakesTheVolumeRaw) {
  mp->mount_info.AccessMode = 2;
  kvxudfsr_set_mntinfo_wrprot_reason(mp, KVXFS_WRITE_PROTECT_USER_SETTINGS, 1, nullptr);
  // No error status is held, so a reason to refuse writes can only mean a read-only volume, and
  // raw mode 2 drops to 0.
  EXPECT_EQ(mp->mount_info.AccessMode, 0u);
  // With an error status the access mode stays.
  mp->mount_info.MountStatus = KVXFS_MOUNT_STATUS_CORRUPTED_MEDIA;
  mp->mount_info.AccessMode = 2;
  kvxudfsr_set_mntinfo_wrprot_reason(mp, KVXFS_WRITE_PROTECT_MEDIA_CONDITIONS, 1, nullptr);
  EXPECT_EQ(mp->mount_info.AccessMode, 2u);
}

TEST_F(MountInfoTest, ReasonsStillUnknownAreReplacedNotOred) {
  // Or-ing into 0xFFFFFFFF would leave every bit set and lose the reason, so the first known one
  // takes over the whole word.
  mp->mount_info.WriteProtectReasonFlags = kUnknown;
  kvxudfsr_set_mntinfo_wrprot_reason(mp, KVXFS_WRITE_PROTECT_FINALIZED_MEDIA, 1, nullptr);
  EXPECT_EQ(mp->mount_info.WriteProtectReasonFlags, KVXFS_WRITE_PROTECT_FINALIZED_MEDIA);
  kvxudfsr_set_mntinfo_wrprot_reason(mp, KVXFS_WRITE_PROTECT_CM_SETTINGS, 1, nullptr);
  // From here on reasons add up, 0x2000 becoming 0x3000. The third argument chooses between
  // setting and clearing, and clearing below takes out just 0x1000.
  EXPECT_EQ(mp->mount_info.WriteProtectReasonFlags, 0x3000u);
  kvxudfsr_set_mntinfo_wrprot_reason(mp, KVXFS_WRITE_PROTECT_CM_SETTINGS, 0, nullptr);
  EXPECT_EQ(mp->mount_info.WriteProtectReasonFlags, 0x2000u);
}

TEST_F(MountInfoTest, StateRecordOnlyAfterTheMountAndOnlyForAChange) {
  const size_t before = oplog_records().size();
  mp->mounting = 1;
  kvxudfsr_set_mntinfo_wrprot_reason(mp, KVXFS_WRITE_PROTECT_DEVICE_CONDITIONS, 1, nullptr);
  EXPECT_EQ(oplog_records().size(), before);
  mp->mounting = 0;
  kvxudfsr_set_mntinfo_wrprot_reason(mp, KVXFS_WRITE_PROTECT_WORN_OUT_MEDIA, 1, nullptr);
  ASSERT_EQ(oplog_records().size(), before + 1);
  EXPECT_NE(oplog_records().back().find("[2]"), std::string::npos);
  // The text names the drive error although worn-out media was the change: the reason set while
  // mounting was stored without a record, is still in the word, and goes before the worn-out text.
  EXPECT_NE(oplog_records().back().find(
                ":Changing the state of the volume finished. Media Type: Lumivault 2 Write-Once 3300GB Mount "
                "Status: The volume is mounted normally. Write Operations: It is not possible to write because some "
                "error occurred in the drive."),
            std::string::npos);
  // Setting a bit that is already set changes nothing, so no second record follows.
  kvxudfsr_set_mntinfo_wrprot_reason(mp, KVXFS_WRITE_PROTECT_WORN_OUT_MEDIA, 1, nullptr);
  EXPECT_EQ(oplog_records().size(), before + 1);
}

struct ErrnoCase {
  int error;
  uint32_t status;
  uint32_t reasons;
};

class ErrnoTest : public MountInfoTest, public ::testing::WithParamInterface<ErrnoCase> {};

TEST_P(ErrnoTest, ErrnoUpdatesStatusAndReasons) {
  kvxudfsr_update_mntinfo_with_error(mp, GetParam().error, nullptr);
  EXPECT_EQ(mp->mount_info.MountStatus, GetParam().status);
  EXPECT_EQ(mp->mount_info.WriteProtectReasonFlags, GetParam().reasons);
}

// Status and reasons move independently: EROFS adds a reason and keeps the status, EBUSY sets a
// status without a reason, and EFBIG changes neither.
INSTANTIATE_TEST_SUITE_P(Table, ErrnoTest,
                         ::testing::Values(ErrnoCase{0, 0, 0}, ErrnoCase{ENOENT, 0x80000200, 0x80000},
                                           ErrnoCase{EINVAL, 0x80000200, 0x80000}, ErrnoCase{EIO, 0x80000002, 0x1},
                                           ErrnoCase{ENOMEM, 0x80000001, 0x80000},
                                           ErrnoCase{EOPNOTSUPP, 0x80000001, 0x80000}, ErrnoCase{EFBIG, 0, 0},
                                           ErrnoCase{EROFS, 0, 0x80000}, ErrnoCase{EBUSY, 0x80000200, 0}));

TEST_F(MountInfoTest, RawMarksStoreTheWordsAsGiven) {
  kvxudfsr_mark_volume_raw_no_error_report(mp, 0, KVXFS_MOUNT_STATUS_INCONSISTED_VOLUME, 0x80000);
  EXPECT_EQ(mp->error_report, 0);
  // Mode 0 leaves the volume mountable even with an error status held; the raw mark with mode 2
  // below does not.
  EXPECT_TRUE(kvxudfsr_mntinfo_is_mountable(mp));
  kvxudfsr_mark_volume_raw(mp, 2, KVXFS_MOUNT_STATUS_CORRUPTED_MEDIA, 0);
  EXPECT_EQ(mp->error_report, 1);
  EXPECT_EQ(mp->mount_info.MountStatus, KVXFS_MOUNT_STATUS_CORRUPTED_MEDIA);
  EXPECT_FALSE(kvxudfsr_mntinfo_is_mountable(mp));
}

// --- What reaches the driver ---------------------------------------------------

class MountInfoDriveTest : public MountInfoTest {
 protected:
  void SetUp() override {
    // The rig is built before the volume and taken down after it, so that the drive is there
    // through the volume's whole set-up and tear-down.
    rig_ = std::make_unique<jex::driver::testing::ClientRig>(jex::driver::testing::spec_of("QRS-K740U", 0xE1));
    MountInfoTest::SetUp();
    mp->devvp = udffs_test::device_vnode();
    mp->host_mount = &host_;
  }
  void TearDown() override {
    MountInfoTest::TearDown();
    rig_.reset();
  }
  // The mount status the driver holds now.
  uint32_t driver_status() {
    KVXFS_MOUNT_INFORMATION info{};
    EXPECT_EQ(VNOP_IOCTL(mp->devvp, WQDIOGETMOUNTINFO, &info, 0, nullptr), 0);
    return info.MountStatus;
  }
  // Plants a status so that a test can tell a later send from none. A failing ASSERT leaves only
  // this helper; the calling test goes on.
  void set_driver_status(uint32_t status) {
    KVXFS_MOUNT_INFORMATION info{};
    info.MountStatus = status;
    ASSERT_EQ(VNOP_IOCTL(mp->devvp, WQDIOSETMOUNTINFO, &info, 0, nullptr), 0);
  }

  mount host_{};
  std::unique_ptr<jex::driver::testing::ClientRig> rig_;
};

TEST_F(MountInfoDriveTest, ForcingReadOnlyAlwaysTellsTheDriver) {
  mp->mounted = 1;
  // With the volume mounted and this flag set, an ordinary send is held back unless the media is
  // worn out, as the rows of SendTest show. The forced change must get through regardless.
  mp->ext_flags = KVXUDFSR_EXT_NOZORM;
  EXPECT_FALSE(kvxudfsr_mntinfo_is_readonly(mp));
  EXPECT_EQ(kvxudfsr_set_readonly_mount(mp, KVXFS_MOUNT_STATUS_DEVICE_ERROR, KVXFS_WRITE_PROTECT_DEVICE_CONDITIONS,
                                        nullptr),
            0);
  EXPECT_EQ(mp->mount_info.MountStatus, KVXFS_MOUNT_STATUS_DEVICE_ERROR);
  EXPECT_EQ(mp->mount_info.WriteProtectReasonFlags, KVXFS_WRITE_PROTECT_DEVICE_CONDITIONS);
  EXPECT_EQ(vfs_flags(&host_) & MNT_RDONLY, MNT_RDONLY);
  EXPECT_TRUE(kvxudfsr_mntinfo_is_readonly(mp));
  EXPECT_EQ(driver_status(), KVXFS_MOUNT_STATUS_DEVICE_ERROR);
}

TEST_F(MountInfoDriveTest, ReadOnlyTestNeedsKnownReasons) {
  vfs_setflags(&host_, MNT_RDONLY);
  // The host's read-only flag is not enough while the reasons are unknown. Once they are known,
  // even as 0, the flag decides.
  mp->mount_info.WriteProtectReasonFlags = kUnknown;
  EXPECT_FALSE(kvxudfsr_mntinfo_is_readonly(mp));
  mp->mount_info.WriteProtectReasonFlags = 0;
  EXPECT_TRUE(kvxudfsr_mntinfo_is_readonly(mp));
}

struct SendCase {
  // Becomes the last part of the test's name, so it has to be unique and made of characters
  // googletest accepts there.
  const char* name;
  int mounted;
  uint32_t ext;
  int ua_mounted;
  uint32_t reasons;
  bool sent;
};

class SendTest : public MountInfoDriveTest, public ::testing::WithParamInterface<SendCase> {};

TEST_P(SendTest, MountedVolumeTellsTheDriverOnlyWhenItMust) {
  const SendCase& c = GetParam();
  // A marker that differs from the status sent below: finding it afterwards means nothing was
  // sent. The return value cannot tell, being 0 either way.
  set_driver_status(0x11111111);
  mp->mounted = c.mounted;
  mp->ext_flags = c.ext;
  mp->ua_mounted = c.ua_mounted;
  mp->mount_info.WriteProtectReasonFlags = c.reasons;
  mp->mount_info.MountStatus = KVXFS_MOUNT_STATUS_UNSUPPORTED_MEDIA;
  EXPECT_EQ(kvxudfsr_send_mntinfo(mp, nullptr), 0);
  EXPECT_EQ(driver_status(), c.sent ? KVXFS_MOUNT_STATUS_UNSUPPORTED_MEDIA : 0x11111111u);
}

// Without KVXUDFSR_EXT_NOZORM a mounted volume sends until ua_mounted is set. With the flag it
// sends when the reasons equal 0x800 exactly; 0x900 holds 0x100 as well and is kept back.
INSTANTIATE_TEST_SUITE_P(Rules, SendTest,
                         ::testing::Values(SendCase{"Mounting", 0, 0, 0, 0, true},
                                           SendCase{"AgentNotMountedYet", 1, 0, 0, 0, true},
                                           SendCase{"AgentMounted", 1, 0, 1, 0, false},
                                           SendCase{"NoAgent", 1, KVXUDFSR_EXT_NOZORM, 0, 0x200, false},
                                           SendCase{"WornOutOnly", 1, KVXUDFSR_EXT_NOZORM, 1, 0x800, true},
                                           SendCase{"WornOutAndMore", 1, KVXUDFSR_EXT_NOZORM, 1, 0x900, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MountInfoDriveTest, ErrorReportsOfKnownClassesReachTheDriver) {
  EXPECT_EQ(kvxudfsr_report_error(mp, 1, nullptr), 0);
  EXPECT_NE(log_text().find("ErrorType:0x01"), std::string::npos);
  EXPECT_EQ(kvxudfsr_report_error(mp, 3, nullptr), EINVAL);
  EXPECT_NE(log_text().find("Unknown error info [0x03]"), std::string::npos);
  // Class 3 is turned back with EINVAL before it gets to the drive, so the line seen for class 1
  // must be absent.
  EXPECT_EQ(log_text().find("ErrorType:0x03"), std::string::npos);
}

}  // namespace
