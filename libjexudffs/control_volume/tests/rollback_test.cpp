// A rewritable volume rolled back: the point of an earlier flush is marked
// as the backtrack target, the driver restores it, and a new mount shows
// the files of that point only.
#include "kvxudfsr/backtrack.h"
#include "kvxudfsr/extent.h"
#include "volctl_rig.h"

namespace volctl_test {
namespace {

using Rollback = VolctlRig;

// Sectors of the metadata file entry and of the file set descriptor now.
std::pair<uint32_t, uint32_t> metadata_point(kvxudfsr_mount* mp) {
  const uint32_t fe = kvxudfsr_lbn2lsn(mp, KVXUDFSR_PART_PHYSICAL, mp->partition[KVXUDFSR_PART_METADATA].efe_loc, nullptr);
  const uint32_t fsd = kvxudfsr_lbn2lsn(mp, KVXUDFSR_PART_METADATA, mp->vds.lvd._lvd_use.fsd_loc.loc.lb_num, nullptr);
  return {fe, fsd};
}

TEST_F(Rollback, FilesAfterThePointAreGoneAndTheEarlierOnesStay) {
  Cartridge c;
  c.medium_type = 0xE2;
  c.product = "QRS-K740U";
  mount_volume(c);
  ASSERT_EQ(make("/before", true), 0);
  ASSERT_EQ(make("/before/kept"), 0);
  ASSERT_EQ(sync(), 0) << log_text().substr(log_text().size() - 4000);
  const auto point = metadata_point(mp());
  ASSERT_NE(point.first, 0xFFFFFFFFu);
  ASSERT_NE(point.second, 0xFFFFFFFFu);

  ASSERT_EQ(make("/after", true), 0);
  ASSERT_EQ(make("/after/dropped"), 0);
  ASSERT_EQ(sync(), 0);
  ASSERT_NE(metadata_point(mp()).first, point.first);

  mp()->rollback_mfe_lsn = point.first;
  mp()->rollback_fsd_lsn = point.second;
  KVXFS_FLUSH_POLICY back{KVXFS_FLUSH_POLICY_BACKTRACK, 0, {0, 0}};
  ASSERT_EQ(kvxudfsr_kvxfsctrl_mark_volume_dirty(mp(), root_node(), &back, &ctx, pid()), 0);
  // As the privileged-mode exit leaves it: the dirty level names the backtrack.
  ASSERT_EQ(mp()->flushPolicy, KVXFS_FLUSH_POLICY_BACKTRACK);
  ASSERT_EQ(kvxudfsr_backtrack_thread_start(mp()), 0);
  pthread_mutex_lock(&mp()->backtrack_mutex);
  while (mp()->backtrack_running) pthread_cond_wait(&mp()->backtrack_cond, &mp()->backtrack_mutex);
  const int err = mp()->backtrack_error;
  pthread_mutex_unlock(&mp()->backtrack_mutex);
  ASSERT_EQ(err, 0) << log_text().substr(log_text().size() - 6000);
  KVXFS_BACKTRACK_INFORMATION info{};
  ASSERT_EQ(kvxudfsr_kvxfsctrl_get_volume_backtrack_information(mp(), root_node(), &info, &ctx, pid()), 0);
  EXPECT_EQ(info.Status, 2);

  remount();
  EXPECT_TRUE(exists("/before"));
  EXPECT_TRUE(exists("/before/kept"));
  EXPECT_FALSE(exists("/after"));
  EXPECT_FALSE(exists("/after/dropped"));
}

}  // namespace
}  // namespace volctl_test
