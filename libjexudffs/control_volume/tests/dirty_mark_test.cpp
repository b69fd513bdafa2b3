// Dirty marking with its rollback data, the backtrack thread's outcome and
// the restart at mount of a backtrack the driver left unfinished.
#include <cstring>

#include "kvxudfsr/backtrack.h"
#include "volctl_rig.h"

namespace volctl_test {
namespace {

using DirtyMark = VolctlRig;

// SCSI WRITE ATTRIBUTE, the command made to fail below so that a mark cannot reach the cartridge
// memory.
constexpr uint8_t kWriteAttribute = 0x8D;

KVXFS_FLUSH_POLICY policy(uint8_t p, uint8_t volume_type = 0) { return KVXFS_FLUSH_POLICY{p, volume_type, {0, 0}}; }

// Attribute fields are big-endian: the bytes 0x12 0x34 read as 0x1234.
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
// Each byte is widened before the shift, since a byte of 0x80 or more promoted to int would
// overflow at 24 bits.
uint32_t be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }

TEST_F(DirtyMark, AnIllegalPolicyIsRefusedAndTheLevelOnlyRises) {
  mount_volume();
  mp()->flushPolicy = 0;
  auto p7 = policy(7);
  EXPECT_EQ(kvxudfsr_kvxfsctrl_mark_volume_dirty(mp(), root_node(), &p7, &ctx, pid()), EINVAL);
  EXPECT_EQ(mp()->flushPolicy, 0);
  // A mark with policy 4 records these two sectors as its target, so they are set before the call.
  mp()->rollback_mfe_lsn = 0x5000;
  mp()->rollback_fsd_lsn = 0x4800;
  auto p4 = policy(4), p1 = policy(1);
  ASSERT_EQ(kvxudfsr_kvxfsctrl_mark_volume_dirty(mp(), root_node(), &p4, &ctx, pid()), 0);
  ASSERT_EQ(kvxudfsr_kvxfsctrl_mark_volume_dirty(mp(), root_node(), &p1, &ctx, pid()), 0);
  // Marking 4 and then 1 leaves 4: the weaker request succeeds without lowering the level.
  EXPECT_EQ(mp()->flushPolicy, 4);
}

TEST_F(DirtyMark, BacktrackMarksRecordTheirTargetInTheCartridgeMemory) {
  mount_volume();
  auto initial = policy(5, 1);
  ASSERT_EQ(kvxudfsr_kvxfsctrl_mark_volume_dirty(mp(), root_node(), &initial, &ctx, pid()), 0);
  auto v = vuvi_value();
  ASSERT_EQ(v.size(), 128u);
  EXPECT_EQ(v[28], 1);
  // Bytes 42-43 hold the volume number, 44-47 the metadata file entry sector and 48-51 the file
  // set descriptor sector. With policy 5 both sectors stay zero.
  EXPECT_EQ(be16(&v[42]), 1);
  EXPECT_EQ(be32(&v[44]), 0u);
  EXPECT_EQ(be32(&v[48]), 0u);
  EXPECT_EQ(be32(&v[56]), KVXUDFSR_BACKTRACK_MARKED_WORD);

  mp()->rollback_mfe_lsn = 0x5000;
  mp()->rollback_fsd_lsn = 0x4800;
  auto back = policy(4);
  ASSERT_EQ(kvxudfsr_kvxfsctrl_mark_volume_dirty(mp(), root_node(), &back, &ctx, pid()), 0);
  // The first read was a copy, so the attribute is fetched again after the second mark.
  v = vuvi_value();
  EXPECT_EQ(be16(&v[42]), mp()->vds.pvd.vds_num);
  EXPECT_EQ(be32(&v[44]), 0x5000u);
  EXPECT_EQ(be32(&v[48]), 0x4800u);
}

TEST_F(DirtyMark, AFailedMarkKeepsTheLevelEarlierMarksAskedForAndIsAnswered) {
  mount_volume();
  auto partial = policy(1);
  ASSERT_EQ(kvxudfsr_kvxfsctrl_mark_volume_dirty(mp(), root_node(), &partial, &ctx, pid()), 0);
  // Sense 03/0C/00 is a medium write error, which the mark must answer as EIO.
  drive().inject_sense(kWriteAttribute, 0x03, 0x0C, 0x00, 10);
  mp()->rollback_mfe_lsn = 0x5000;
  mp()->rollback_fsd_lsn = 0x4800;
  auto back = policy(4);
  EXPECT_EQ(kvxudfsr_kvxfsctrl_mark_volume_dirty(mp(), root_node(), &back, &ctx, pid()), EIO);
  // Level 1 comes from the first mark; the failed one neither raises it to 4 nor clears it.
  EXPECT_EQ(mp()->flushPolicy, 1);
  drive().clear_faults();
}

TEST_F(DirtyMark, ABacktrackTheDriverRefusesIsReportedAsFailed) {
  mount_volume();
  kvxudfsr_reset_backtrack_information(mp(), &ctx);
  // No rollback target is recorded: the driver refuses the start.
  mp()->backtrack_policy = 4;
  // A zero here only means the thread was started; the backtrack's own result arrives later in
  // backtrack_error.
  ASSERT_EQ(kvxudfsr_backtrack_thread_start(mp()), 0);
  // The wait gives up the mutex while it sleeps, and the loop checks the flag again after a
  // spurious wakeup. The error is read before unlocking.
  pthread_mutex_lock(&mp()->backtrack_mutex);
  while (mp()->backtrack_running) pthread_cond_wait(&mp()->backtrack_cond, &mp()->backtrack_mutex);
  const int err = mp()->backtrack_error;
  pthread_mutex_unlock(&mp()->backtrack_mutex);
  EXPECT_NE(err, 0);
  // The pending policy is cleared after a failure too.
  EXPECT_EQ(mp()->backtrack_policy, 0);
  KVXFS_BACKTRACK_INFORMATION info{};
  ASSERT_EQ(kvxudfsr_kvxfsctrl_get_volume_backtrack_information(mp(), root_node(), &info, &ctx, pid()), 0);
  EXPECT_EQ(info.Status, KVXFS_BACKTRACK_STATUS_FAILED);
}

TEST_F(DirtyMark, OnlyABacktrackWhoseTargetTheDriverFinishedIsRestartedAtMount) {
  mount_volume();
  std::vector<uint8_t> v = vuvi_value();
  ASSERT_EQ(v.size(), 128u);
  v[42] = 0;
  v[43] = 3;
  // A target of zeros must not restart anything; the all-ones target set further down must.
  std::memset(&v[44], 0, 8);
  drive().set_attribute(0x1500, v);
  // Starting at -1 shows that the call itself wrote the 0.
  int started = -1;
  EXPECT_EQ(kvxudfsr_backtrack_delete_info(mp(), &ctx, &started), 0);
  EXPECT_EQ(started, 0);
  // The log keeps earlier mounts' and calls' lines, so only the growth of the count shows a
  // restart.
  const size_t before = volume_mount_test::count_of(log_text(), "BacktrackPolicy : 4");
  std::memset(&v[44], 0xFF, 8);
  drive().set_attribute(0x1500, v);
  kvxudfsr_backtrack_delete_info(mp(), &ctx, &started);
  EXPECT_EQ(volume_mount_test::count_of(log_text(), "BacktrackPolicy : 4"), before + 1);
}

}  // namespace
}  // namespace volctl_test
