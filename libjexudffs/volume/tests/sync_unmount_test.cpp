// The timed flush (vfs sync) and the unmount: when they flush, when they
// refuse, and what a failed final flush leaves behind.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kvxudfsr/datapath.h"
#include "kvxudfsr/process.h"
#include "kvxudfsr/timestamp.h"
#include "kvxudfsr/volume_ops.h"
#include "volume_rig.h"

namespace volume_mount_test {
namespace {

constexpr uint64_t kSecond = 1000000;

// A mount record of a volume that is not on a drive, for the decisions sync
// and unmount take before they touch the disc.
class Decisions : public ::testing::Test {
 protected:
  void SetUp() override {
    log_every_level();
    mark = jex::driver::testing::LogMark();
    ASSERT_EQ(com_qorv_filesystems_kvxudfsr_start(nullptr, nullptr), KVXUDFSR_MODULE_SUCCESS);
    mp = kvxudfsr_mount_alloc();
    ASSERT_NE(mp, nullptr);
    mp->mounting = 0;
    mp->mounted = 1;
    mp->clean_vol_inval_sec = 5;
    mp->host_mount = &host;
    host.mnt_fsprivate = mp;
  }
  void TearDown() override {
    kvxudfsr_set_process_provider(nullptr);
    if (host.mnt_fsprivate != nullptr) kvxudfsr_mount_free(mp);
    com_qorv_filesystems_kvxudfsr_stop(nullptr, nullptr);
  }
  // A change `seconds_ago`.
  void changed(uint64_t seconds_ago) {
    kvxudfsr_update_vol_last_partial_flush_time(mp);
    mp->vol_last_partial_flush_time -= seconds_ago * kSecond;
    mp->volume_dirty = 1;
  }
  int sync() { return kvxudfsr_vfsops.vfs_sync(&host, 1, &ctx); }

  jex::driver::testing::LogMark mark;
  std::string log() const { return mark.text_since(); }
  mount host{};
  vfs_context ctx{static_cast<int32_t>(getpid())};
  kvxudfsr_mount* mp = nullptr;
};

TEST_F(Decisions, SyncWithinTheCleanIntervalFlushesNothingAndNamesIt) {
  struct Case {
    uint32_t interval;
    uint64_t ago;
    const char* text;
  } const cases[] = {{5, 1, "flushtime < 5 Sec. no metadata flush"},
                     {5000, 4000, "flushtime < 5000 Sec. no metadata flush"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interval);
    jex::driver::testing::LogMark here;
    mp->clean_vol_inval_sec = c.interval;
    changed(c.ago);
    EXPECT_EQ(sync(), 0);
    const std::string text = here.text_since();
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
    EXPECT_EQ(text.find("rootnode is NULL"), std::string::npos);
  }
}

TEST_F(Decisions, SyncWithoutAChangeSaysSo) {
  EXPECT_EQ(sync(), 0);
  EXPECT_NE(log().find("flushtime is 0. flushPolicy=0"), std::string::npos);
}

TEST_F(Decisions, SyncRefusesWhileAnotherActivityHoldsTheVolume) {
  struct Case {
    int32_t kvxudfsr_mount::*flag;
    int32_t value;
    const char* text;
  } const cases[] = {{&kvxudfsr_mount::lvid_type_change_running, 1, "set lvid integrity type, busy "},
                     {&kvxudfsr_mount::agent_flush_running, 1, "packed flush, busy "},
                     {&kvxudfsr_mount::privileged_mode, 1, "privileged_mode, busy "},
                     {&kvxudfsr_mount::sync_state, 2, "already syncing, busy "}};
  changed(60);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    jex::driver::testing::LogMark here;
    mp->*c.flag = c.value;
    EXPECT_EQ(sync(), EBUSY);
    EXPECT_NE(here.text_since().find(c.text), std::string::npos);
    mp->*c.flag = 0;
  }
}

TEST_F(Decisions, SyncFromUmountAfterAWriteOpenWaits) {
  static const kvxudfsr_process_provider umount_caller = {
      [](int, char* buf, int size) { std::snprintf(buf, static_cast<size_t>(size), "UMOUNT"); }, nullptr, nullptr};
  kvxudfsr_set_process_provider(&umount_caller);
  changed(60);
  mp->write_open_added = 1;
  EXPECT_EQ(sync(), EBUSY);
  mp->write_open_added = 0;
  EXPECT_EQ(sync(), 0);  // clean interval passed, volume dirty: on to the flush
}

// A mount made without a user agent is flushed like any other: the agent
// test must not take it for an agent that stopped.
TEST_F(Decisions, SyncOfAMountWithoutUserAgentGoesOnToTheFlush) {
  mp->ext_flags = KVXUDFSR_EXT_NOZORM;
  changed(60);
  EXPECT_EQ(kvxudfsr_check_zormuseragent(mp), 0);
  EXPECT_EQ(sync(), 0);
  const std::string text = log();
  EXPECT_EQ(text.find("ZORM User Agent stop unexpected"), std::string::npos);
  // The flush step is reached; with no tree it stops at the root.
  EXPECT_NE(text.find("rootnode is NULL"), std::string::npos) << text;
}

TEST_F(Decisions, SyncOfACleanVolumeFlushesNothing) {
  changed(60);
  mp->volume_dirty = 0;
  EXPECT_EQ(sync(), 0);
  EXPECT_EQ(log().find("rootnode is NULL"), std::string::npos);
}

TEST_F(Decisions, UnforcedUnmountWaitsForOpenWritesAndTheAgent) {
  struct Case {
    const char* name;
    uint32_t ext_flags;
    int32_t write_open;
  } const cases[] = {{"agent not mounted yet", 0, 0}, {"file open for writing", KVXUDFSR_EXT_NOZORM, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    jex::driver::testing::LogMark here;
    mp->ext_flags = c.ext_flags;
    mp->write_open_added = c.write_open;
    mp->vol_total_size = 100;
    mp->vol_free_size = 50;
    EXPECT_EQ(kvxudfsr_vfsops.vfs_unmount(&host, 0, &ctx), EBUSY);
    EXPECT_EQ(host.mnt_fsprivate, mp);
    EXPECT_EQ(mp->unmounting, 0);
    EXPECT_EQ(mp->vol_total_size, 0u);
    EXPECT_EQ(mp->vol_free_size, 0u);
    EXPECT_NE(here.text_since().find("Unmounting the volume failed. Error: 0x00000010"), std::string::npos);
  }
}

TEST_F(Decisions, UnmountWithoutARecordIsDone) {
  mount empty{};
  EXPECT_EQ(kvxudfsr_vfsops.vfs_unmount(&empty, 0, &ctx), 0);
}

// Over a mounted volume.
class SyncAndUnmount : public VolumeRig {};

TEST_F(SyncAndUnmount, SyncInsideFiveSecondsOfAChangeWaits) {
  ASSERT_EQ(start(Cartridge{}), 0);
  ASSERT_EQ(mount(), 0) << log_text();
  kvxudfsr_update_vol_last_partial_flush_time(record());
  record()->volume_dirty = 1;
  EXPECT_EQ(kvxudfsr_vfsops.vfs_sync(&host, 1, &ctx), 0);
  EXPECT_NE(log_text().find("flushtime < 5 Sec. no metadata flush"), std::string::npos);
}

// A final flush that fails is answered and keeps the volume and its cache
// files; it is never turned into a quiet forced unmount.
TEST_F(SyncAndUnmount, FailedFinalFlushIsReported) {
  ASSERT_EQ(start(Cartridge{}), 0);
  ASSERT_EQ(mount(), 0) << log_text();
  // A change: the write session opens the integrity descriptor on the disc.
  ASSERT_EQ(kvxudfsr_update_session(record(), &ctx, 1), 0) << log_text();
  kvxudfsr_update_vol_last_partial_flush_time(record());
  record()->volume_dirty = 1;
  drive().inject_write_error(0, Cartridge{}.capacity, -1);
  const int err = unmount();
  EXPECT_NE(err, 0);
  ASSERT_NE(record(), nullptr);
  EXPECT_EQ(record()->unmounting, 0);
  EXPECT_NE(log_text().find("Unmounting the volume failed."), std::string::npos);
  // Forced, the volume goes.
  unmount(1);
  EXPECT_EQ(record(), nullptr);
}

}  // namespace
}  // namespace volume_mount_test
