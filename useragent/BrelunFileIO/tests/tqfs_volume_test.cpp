// TQFSVolume over the mount rig: the volume-wide commands of the writers.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>

#include "ctrl_volume.h"
#include "mount_rig.h"
#include "tqfs_volume.h"
#include "win_shims.h"
#include "writer_errors.h"

namespace {

using BrelunFileIO::TQFSVolume;
using jexua::testing::MountRigTest;
using ZORMWriterLastError::ZORMLastErrorManager;

class TqfsVolumeTest : public MountRigTest {
 protected:
  void SetUp() override {
    MountRigTest::SetUp();
    // The error record is reached through static calls and so outlives one fixture object; it is
    // emptied here, or a flag left by an earlier test could decide the checks on writeErrorFlag.
    ZORMLastErrorManager::clear();
    TqfsCtrlVolume::is_rmedia_ = true;
  }
  // The writers send their volume commands while the engine's volume object
  // holds privileged mode.
  void enterPrivilegedMode() {
    ctrl_ = std::make_unique<TqfsCtrlVolume>(xercesc_x::c2w(rig().mount_path()));
    ASSERT_TRUE(ctrl_->openVolumeHandle());
    ASSERT_EQ(ctrl_->enterPrivilegedMode(), 0u);
  }
  void TearDown() override {
    // The control volume holds a handle on the mounted path, so it is released before the base
    // class takes the mount down.
    ctrl_.reset();
    MountRigTest::TearDown();
  }
  std::unique_ptr<TqfsCtrlVolume> ctrl_;
};

TEST_F(TqfsVolumeTest, OpenTakesTheMountPointWhateverThePath) {
  TQFSVolume v;
  EXPECT_FALSE(v.isOpen());
  EXPECT_TRUE(v.openVolume(L"/some/where/else"));
  EXPECT_EQ(v.getVolumePath(), rig().mount_path());
  EXPECT_TRUE(v.closeVolume());
  EXPECT_FALSE(v.isOpen());
}

TEST_F(TqfsVolumeTest, AClosedObjectSendsNothing) {
  TQFSVolume v;
  // The nonzero start value shows that the refused call leaves its output parameter untouched.
  uint64_t counter = 7;
  EXPECT_FALSE(v.getDefectReportCounter(counter));
  EXPECT_EQ(counter, 7u);
  EXPECT_FALSE(v.syncDriveCache());
  EXPECT_EQ(v.getLastError(), 0);
}

TEST_F(TqfsVolumeTest, TrackInformationAndWriteResources) {
  TQFSVolume v;
  v.openVolume(L"");
  uint32_t track = 99, nwa = 0, blocks = 0, maxTracks = 0;
  ASSERT_TRUE(v.getVolumeTrackInfomation(track, nwa, blocks, maxTracks));
  EXPECT_GE(maxTracks, 1u);
  EXPECT_LT(track, maxTracks);
  // The two may be equal: blocks - nwa is the room left, and it is 0 on a full track.
  EXPECT_LE(nwa, blocks);
  KVXFS_TRACK_WRITE_RESOURCE_INFORMATION res{};
  ASSERT_TRUE(v.getVolumeTrackWriteResourceInformation(res));
  EXPECT_EQ(res.TrackId, track);
  uint64_t counter = 0;
  EXPECT_TRUE(v.getDefectReportCounter(counter));
  EXPECT_FALSE(v.isLvidClose());
}

TEST_F(TqfsVolumeTest, ReserveAtTheNextWritableBlock) {
  TQFSVolume v;
  v.openVolume(L"");
  uint32_t track = 0, nwa = 0, blocks = 0, maxTracks = 0;
  ASSERT_TRUE(v.getVolumeTrackInfomation(track, nwa, blocks, maxTracks));
  EXPECT_TRUE(v.reserveWriteRange(track, nwa, 32));
  // Tracks run from 0 to maxTracks - 1, so this one does not exist; block and length repeat the
  // call above.
  EXPECT_FALSE(v.reserveWriteRange(maxTracks + 5, nwa, 32));
  EXPECT_NE(v.getLastError(), 0);
}

TEST_F(TqfsVolumeTest, DirtyMarksAndDriveCacheSync) {
  enterPrivilegedMode();
  TQFSVolume v;
  v.openVolume(L"");
  EXPECT_TRUE(v.markVolumeDirty(KVXFS_FLUSH_POLICY_PARTIAL));
  EXPECT_TRUE(v.markVolumeDirty(KVXFS_FLUSH_POLICY_POSTPONE));
  // The failure mark is set first, so the check below proves that a successful sync takes it away
  // and not merely that it was never there.
  ZORMLastErrorManager::setWriteFailed();
  ASSERT_TRUE(v.syncDriveCache());
  ASSERT_NE(ZORMWriterLastError::lastError(), nullptr);
  EXPECT_EQ(ZORMWriterLastError::lastError()->writeErrorFlag & 0xFF, 0u);
}

TEST_F(TqfsVolumeTest, AFailedSyncMarksTheThread) {
  enterPrivilegedMode();
  TQFSVolume v;
  v.openVolume(L"");
  // SYNCHRONIZE CACHE answered with a medium error.
  rig().drive().inject_sense(0x35, 0x03, 0x0C, 0x00, -1);
  EXPECT_FALSE(v.syncDriveCache());
  EXPECT_NE(v.getLastError(), 0);
  ASSERT_NE(ZORMWriterLastError::lastError(), nullptr);
  // The mark sits in the low byte of the flag. SetUp cleared the record, so a nonzero value here
  // comes from this failed sync.
  EXPECT_NE(ZORMWriterLastError::lastError()->writeErrorFlag & 0xFF, 0u);
  // The fault is lifted before TearDown, so that releasing the control volume and unmounting do
  // not meet it.
  rig().drive().clear_faults();
}

TEST_F(TqfsVolumeTest, PerformanceAndVerifyMode) {
  enterPrivilegedMode();
  TQFSVolume v;
  v.openVolume(L"");
  uint32_t value = 0;
  EXPECT_TRUE(v.getPerformance(value));
  EXPECT_TRUE(v.setWriteVerifyMode(1));
}

}  // namespace
