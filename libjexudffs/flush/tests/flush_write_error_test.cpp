// Write errors at each write of a flush: one failure is retried and the
// flush succeeds; failures on every try leave the volume read-only, and the
// next mount finds what the last finished flush wrote.
#include <gtest/gtest.h>

#include <jex/sim/virtual_drive.h>

#include <sys/resource.h>

#include <csignal>
#include <string>

#include "client_fixture.h"
#include "flush_rig.h"
#include "kvxfs_mount_info.h"
#include "kvxudfsr/datapath.h"
#include "kvxudfsr/flush.h"
#include "kvxudfsr/node_cache.h"
#include "kvxudfsr/tree.h"
#include "kvxudfsr/volume.h"

namespace flush_test {
namespace {

constexpr uint8_t kWrite10 = 0x2A;
constexpr int kForever = 100000;

class WriteErrorTest : public FlushRig {
 protected:
  // WRITE(10) commands one flush of one new file sends.
  size_t writes_of_one_flush() {
    open_session();
    create(mp->root_node, "probe");
    drive().clear_command_log();
    EXPECT_EQ(flush(KVXUDFSR_FLUSH_POLICY_PARTIAL), 0);
    const size_t n = writes().size();
    EXPECT_GE(n, 3u);  // the node extent, the metadata entries, the integrity descriptor
    return n;
  }
  void fail_writes_from(size_t step, int times) {
    drive().inject_sense(kWrite10, 0x03, 0x0C, 0x00, times, static_cast<int>(step));
  }
};

TEST_F(WriteErrorTest, OneFailedWriteAtAnyStepIsRetried) {
  const size_t steps = writes_of_one_flush();
  for (size_t step = 0; step < steps; ++step) {
    SCOPED_TRACE("write " + std::to_string(step));
    open_session();
    const std::string name = "retried " + std::to_string(step);
    create(mp->root_node, name);
    fail_writes_from(step, 1);
    EXPECT_EQ(flush(KVXUDFSR_FLUSH_POLICY_PARTIAL), 0);
    drive().clear_faults();
    EXPECT_EQ(mp->read_only, 0);
    ASSERT_NO_FATAL_FAILURE(remount());
    EXPECT_NE(at("/" + name), nullptr);
    EXPECT_NE(at("/probe"), nullptr);
  }
}

// A file already on the disc, changed, and flushed by an attempt that fails
// at one of its writes: the retry writes its entry again at the block its
// folder names, and the next mount finds the change. Placed anew instead,
// its entry went where no folder entry points, and the change was lost.
TEST_F(WriteErrorTest, AChangedFileWrittenAgainAfterAFailedWriteKeepsItsChange) {
  const size_t steps = writes_of_one_flush();
  open_session();
  kvxudfsr_cache_node* dir = create(mp->root_node, "d", true);
  ASSERT_NE(dir, nullptr);
  for (size_t step = 0; step < steps; ++step) {
    SCOPED_TRACE("write " + std::to_string(step));
    const std::string name = "/d/changed " + std::to_string(step);
    open_session();
    ASSERT_NE(create(at("/d"), name.substr(3)), nullptr);
    ASSERT_EQ(flush(KVXUDFSR_FLUSH_POLICY_PARTIAL), 0);

    open_session();
    kvxudfsr_cache_node* n = at(name);
    ASSERT_NE(n, nullptr);
    const uint16_t year = static_cast<uint16_t>(2001 + step);
    n->udf_data->efe.mtime.year = year;
    ASSERT_EQ(kvxudfsr_cache_set_dirty(n), 0);  // as a change of its times marks it
    fail_writes_from(step, 1);
    EXPECT_EQ(flush(KVXUDFSR_FLUSH_POLICY_PARTIAL), 0);
    drive().clear_faults();
    ASSERT_NO_FATAL_FAILURE(remount());
    n = at(name);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->udf_data->efe.mtime.year, year) << "the change is not where the folder points";
  }
}

TEST_F(WriteErrorTest, WritesFailingOnEveryTryLeaveTheVolumeReadOnlyAndTheLastSyncIntact) {
  const size_t steps = writes_of_one_flush();
  for (size_t step = 0; step < steps; ++step) {
    SCOPED_TRACE("write " + std::to_string(step));
    open_session();
    create(mp->root_node, "synced " + std::to_string(step));
    ASSERT_EQ(flush(KVXUDFSR_FLUSH_POLICY_PARTIAL), 0);

    open_session();
    create(mp->root_node, "lost " + std::to_string(step));
    fail_writes_from(step, kForever);
    EXPECT_NE(flush(KVXUDFSR_FLUSH_POLICY_PARTIAL), 0);
    EXPECT_EQ(mp->read_only, 1);
    EXPECT_EQ(mp->sync_state, KVXUDFSR_SYNC_FAILED);
    EXPECT_NE(mp->mount_info.WriteProtectReasonFlags & KVXFS_WRITE_PROTECT_DEVICE_CONDITIONS, 0u);
    // A read-only volume is not flushed again, and what it could not write
    // is not answered as written.
    EXPECT_EQ(flush(KVXUDFSR_FLUSH_POLICY_PARTIAL), EROFS);
    drive().clear_faults();

    // The next mount starts with a new driver client, as a new mount does.
    fx->release_mount();
    mp = nullptr;
    fx->rig().attach();
    ASSERT_NO_FATAL_FAILURE(mount());
    for (size_t s = 0; s <= step; ++s) EXPECT_NE(at("/synced " + std::to_string(s)), nullptr) << s;
    EXPECT_NE(at("/probe"), nullptr);
  }
}

// The node-cache step of a flush stops part-way: the drive refuses the
// new extent, or the cache file that stages its clusters takes the first
// and refuses the next (the process may write no file beyond 64 KiB
// meanwhile). What the step had taken from the tree goes back to it: once
// the fault is gone, the next flush writes every change since the last good
// one, and a new mount finds them all.
TEST_F(WriteErrorTest, ANodeFlushThatStopsPartWayLeavesEveryChangeToTheNext) {
  struct Case {
    const char* name;
    bool cache_full;  // else the drive refuses the writes
  };
  for (const Case& c : {Case{"cache file full", true}, Case{"drive refuses", false}}) {
    SCOPED_TRACE(c.name);
    const std::string tag = c.cache_full ? "c" : "w";
    open_session();
    create(mp->root_node, "kept" + tag);
    ASSERT_EQ(flush(KVXUDFSR_FLUSH_POLICY_PARTIAL), 0);

    open_session();
    kvxudfsr_cache_node* dir = create(mp->root_node, "d" + tag, true);
    for (int i = 0; i < 80; ++i) create(dir, "f" + std::to_string(i));
    create(mp->root_node, "g" + tag);
    const uint32_t dirty = kvxudfsr_cache_count_cache_dirty(mp->root_node);
    ASSERT_GT(dirty, 80u);

    // The node step as a flush runs it, in a cache file of its own.
    ASSERT_EQ(kvxudfsr_cache_lock_all_nodes(mp, KVXUDFSR_NO_TIME_LIMIT), 0);
    mp->cluster_cache_next = 0;
    ASSERT_EQ(kvxudfsr_cache_local_cache_open(mp, KVXUDFSR_LOCAL_CACHE_OPEN_MODE, nullptr), 0);
    kvxudfsr_clear_all_clusters(mp);
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    const auto old_signal = std::signal(SIGXFSZ, SIG_IGN);
    if (c.cache_full) {
      rlimit small = before;
      small.rlim_cur = 64u << 10;
      ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    } else {
      drive().inject_write_error(drive().nwa(drive().loaded_slot()), 1u << 20, -1);
    }
    int32_t grew = 0, retry = 0;
    const int err = kvxudfsr_cache_flush(mp, nullptr, &grew, nullptr, 0, &retry, 0);
    setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, old_signal);
    drive().clear_faults();
    kvxudfsr_clear_all_clusters(mp);
    kvxudfsr_cache_local_fs_cache_del(mp, 1, nullptr);
    kvxudfsr_cache_unlock_all_nodes(mp);
    ASSERT_NE(err, 0);
    EXPECT_EQ(retry, c.cache_full ? 0 : 1);
    EXPECT_GE(kvxudfsr_cache_count_cache_dirty(mp->root_node), dirty) << "changes the failed step took are lost";

    ASSERT_EQ(flush(KVXUDFSR_FLUSH_POLICY_PARTIAL), 0);
    EXPECT_EQ(kvxudfsr_cache_count_cache_dirty(mp->root_node), 0u);
    ASSERT_NO_FATAL_FAILURE(remount());
    EXPECT_NE(at("/kept" + tag), nullptr);
    EXPECT_NE(at("/g" + tag), nullptr);
    for (int i = 0; i < 80; ++i) EXPECT_NE(at("/d" + tag + "/f" + std::to_string(i)), nullptr) << i;
  }
}

}  // namespace
}  // namespace flush_test
