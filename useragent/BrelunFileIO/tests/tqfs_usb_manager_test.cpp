// Block reservation per track over the mount rig: every run starts at the
// track's next writable block, the disc margin stays free behind the whole
// request, a full or spent disc moves to the next track, and the first error
// of a track change is the one returned.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "ctrl_volume.h"
#include "mount_rig.h"
#include "tqfs_volume.h"
#include "usb_manager.h"
#include "win_shims.h"
#include "writer_errors.h"

namespace {

using BrelunFileIO::ReservationClient;
using BrelunFileIO::TQFSVolume;
using BrelunFileIO::UsbBlockArea;
using BrelunFileIO::USBManager;
using BrelunFileIO::USBManagerR;
using jexua::testing::MountRigTest;

// The writer's side of a track change, recorded.
class RecordingClient : public ReservationClient {
 public:
  YWE_RESULT syncResult = 0;
  YWE_RESULT recoveryResult = 0;
  std::vector<std::string> calls;

  YWE_RESULT doSyncCache() override {
    calls.push_back("sync");
    return syncResult;
  }
  YWE_RESULT runWriteStraddlingErrorRecovery() override {
    calls.push_back("recovery");
    return recoveryResult;
  }
  YWE_RESULT updateDiskFreeSpaceInfo() override {
    calls.push_back("freespace");
    return 0;
  }
  void clearWriteOk() override { calls.push_back("clearWriteOk"); }
};

class TqfsUsbManagerTest : public MountRigTest {
 protected:
  // Discs of the medium's real size (sparse): the margins are the fixed
  // ones there; smaller discs keep a share of themselves instead.
  jexua::testing::RigOptions options() const override {
    jexua::testing::RigOptions o;
    o.capacity = 12219392;
    return o;
  }
  void SetUp() override {
    MountRigTest::SetUp();
    TqfsCtrlVolume::m_bNewWrite = false;
    USBManager::m_discSpanThld = 0;
    // Track changes are made by the privileged writer.
    ctrl_ = std::make_unique<TqfsCtrlVolume>(xercesc_x::c2w(rig().mount_path()));
    ASSERT_TRUE(ctrl_->openVolumeHandle());
    ASSERT_EQ(ctrl_->enterPrivilegedMode(), 0u);
    volume_ = std::make_shared<TQFSVolume>();
    volume_->openVolume(L"");
    manager_ = USBManager::factory(volume_, USBManager::MODE_1);
    USBManager::USBParam param;
    USBManager::getDefaultParam(param, USBManager::MODE_1);
    ASSERT_EQ(manager_->readUSB(param), 0u);
    ASSERT_TRUE(refresh());
  }
  void TearDown() override {
    TqfsCtrlVolume::m_bNewWrite = false;
    USBManager::m_discSpanThld = 0;
    ctrl_.reset();
    MountRigTest::TearDown();
  }
  // The device's track information, as the core reports it now.
  bool refresh() {
    return volume_->getVolumeTrackInfomation(track_, nwa_, blocks_, maxTracks_);
  }
  uint32_t freeBlocks() const { return blocks_ - nwa_; }

  std::unique_ptr<TqfsCtrlVolume> ctrl_;
  std::shared_ptr<TQFSVolume> volume_;
  std::shared_ptr<USBManager> manager_;
  uint32_t track_ = 0, nwa_ = 0, blocks_ = 0, maxTracks_ = 0;
};

TEST_F(TqfsUsbManagerTest, RunsStartAtTheNextWritableBlockAndFollowEachOther) {
  manager_->setDiscMarginBlocks(0, 0);
  UsbBlockArea a, b;
  ASSERT_EQ(manager_->reservFreeBlock(96, a, 0, nullptr), 0u);
  EXPECT_EQ(a, UsbBlockArea(track_, nwa_, 96));
  ASSERT_EQ(manager_->reservFreeBlock(32, b, 0, nullptr), 0u);
  EXPECT_EQ(b, UsbBlockArea(track_, nwa_ + 96, 32));
  // The range the writer then reserves in the core starts at the NWA.
  EXPECT_TRUE(volume_->reserveWriteRange(a.m_zoneId, a.m_startBlock, a.m_numBlocks + b.m_numBlocks));
  // Once stale, the cached position is the device's again.
  USBManagerR::trackInfomationDirty();
  UsbBlockArea c;
  ASSERT_EQ(manager_->reservFreeBlock(32, c, 0, nullptr), 0u);
  ASSERT_TRUE(refresh());
  EXPECT_EQ(c.m_startBlock, nwa_);
}

TEST_F(TqfsUsbManagerTest, FreeBytesLeaveTheMargin) {
  const int64_t margin = freeBlocks() / 2;
  manager_->setDiscMarginBlocks(margin, margin);
  uint64_t bytes = 0;
  ASSERT_EQ(manager_->getCurruentFreeBlockBytes(bytes), 0u);
  EXPECT_EQ(bytes, static_cast<uint64_t>(freeBlocks() - margin) * 2048);
  manager_->setDiscMarginBlocks(freeBlocks() + 1, freeBlocks() + 1);
  ASSERT_EQ(manager_->getCurruentFreeBlockBytes(bytes), 0u);
  EXPECT_EQ(bytes, 0u);
}

TEST_F(TqfsUsbManagerTest, SpanThresholdBelowTheNwaLeavesNoFreeSpace) {
  manager_->setDiscMarginBlocks(0, 0);
  ASSERT_GT(nwa_, 0u);
  manager_->setDiscMarginBlocksFromDiscSpanThld(nwa_ - 1);
  uint64_t bytes = 1;
  ASSERT_EQ(manager_->getCurruentFreeBlockBytes(bytes), 0u);
  EXPECT_EQ(bytes, 0u);
}

// The margin is kept behind the end of the request: a request that would
// reach into it goes to the next disc (on the last disc: disc full).
TEST_F(TqfsUsbManagerTest, TheMarginStaysFreeBehindTheRequest) {
  const int64_t margin = freeBlocks() - 1000;
  manager_->setDiscMarginBlocks(margin, margin);
  UsbBlockArea fits;
  ASSERT_EQ(manager_->reservFreeBlock(1000, fits, 0, nullptr), 0u);
  EXPECT_EQ(fits, UsbBlockArea(track_, nwa_, 1000));
  UsbBlockArea over;
  const YWE_RESULT r = manager_->reservFreeBlock(1, over, 0, nullptr);
  if (track_ + 1 >= maxTracks_) {
    EXPECT_EQ(r, 0x82000023u);
  } else {
    ASSERT_EQ(r, 0u);
    EXPECT_EQ(over.m_zoneId, track_ + 1);
    ASSERT_TRUE(refresh());
    EXPECT_EQ(track_, over.m_zoneId);
    EXPECT_EQ(over.m_startBlock, nwa_);
  }
}

TEST_F(TqfsUsbManagerTest, AFailedSyncBeforeATrackChangeIsTheErrorReturned) {
  TqfsCtrlVolume::m_bNewWrite = true;
  manager_->setDiscMarginBlocks(freeBlocks(), freeBlocks());
  RecordingClient client;
  client.syncResult = 0x82000015;
  UsbBlockArea area;
  const YWE_RESULT r = manager_->reservFreeBlock(32, area, 0, &client);
  EXPECT_EQ(r, 0x82000015u);
  ASSERT_GE(client.calls.size(), 3u);
  EXPECT_EQ(client.calls[0], "sync");
  EXPECT_EQ(client.calls[1], "recovery");
  EXPECT_EQ(client.calls.back(), "clearWriteOk");
}

TEST_F(TqfsUsbManagerTest, WindowModeCommitsBeforeTheNextDisc) {
  TqfsCtrlVolume::m_bNewWrite = true;
  manager_->setDiscMarginBlocks(freeBlocks(), freeBlocks());
  RecordingClient client;
  UsbBlockArea area;
  const YWE_RESULT r = manager_->reservFreeBlock(32, area, 0, &client);
  ASSERT_FALSE(client.calls.empty());
  EXPECT_EQ(client.calls[0], "sync");
  if (track_ + 1 >= maxTracks_) {
    EXPECT_EQ(r, 0x82000023u);
  } else if (r == 0) {
    EXPECT_GT(area.m_zoneId, track_);
    ASSERT_TRUE(refresh());
    EXPECT_EQ(area.m_zoneId, track_);
  } else {
    EXPECT_EQ(r, 0x82000023u);
  }
}

TEST_F(TqfsUsbManagerTest, DefaultMarginsOfMedia) {
  // The policy of this volume (the process keeps the first one it read).
  KVXFS_WRITE_POLICY_INFORMATION policy{};
  ASSERT_EQ(ctrl_->getWritePolicyInformation(policy), 0u);
  TqfsCtrlVolume::applyWritePolicy(policy);
  USBManager::USBParam r, other0, other1;
  USBManager::getDefaultParam(r, USBManager::MODE_1, USBManager::MEDIA_R);
  EXPECT_EQ(r.discMarginBlocks, 524288);
  EXPECT_EQ(r.discMarginBlocksForLastDisc, 524288);
  USBManager::getDefaultParam(other1, USBManager::MODE_1, USBManager::MEDIA_OTHER);
  EXPECT_EQ(other1.discMarginBlocks, 0);
  USBManager::getDefaultParam(other0, USBManager::MODE_0, USBManager::MEDIA_OTHER);
  EXPECT_EQ(other0.discMarginBlocks, 129120);
  EXPECT_EQ(USBManager::getRubBytes(), 65536u);
}

}  // namespace
