// The mount argument record and the mount record's creation.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kvxudfsr/datapath.h"
#include "kvxudfsr/mount.h"
#include "kvxudfsr/mount_args.h"
#include "kvxudfsr/vfsops.h"

namespace {

TEST(MountArgs, WrongMagicIsRefusedBeforeAnythingElse) {
  kvxudfsr_mount_args args;
  kvxudfsr_mount_args_defaults(&args);
  args.magic = 0x46445541;  // the magic in the other byte order
  kvxudfsr_mount_args in;
  EXPECT_EQ(kvxudfsr_mount_args_copyin(&args, &in), EINVAL);
  // The vfs mount refuses it the same way.
  mount m{};
  EXPECT_EQ(kvxudfsr_vfsop_mount(&m, nullptr, &args, nullptr), EINVAL);
  EXPECT_EQ(m.mnt_fsprivate, nullptr);
  EXPECT_EQ(kvxudfsr_mount_args_copyin(nullptr, &in), EINVAL);
}

TEST(MountArgs, RecordIsTakenInWithItsWords) {
  // The record as the mount program passes it, byte for byte.
  uint8_t raw[KVXUDFSR_MOUNT_ARGS_SIZE] = {};
  auto put = [&](size_t at, uint32_t v) { std::memcpy(raw + at, &v, 4); };
  put(0, 0x41554446);
  put(16, 7);
  put(20, 0);
  put(24, 0x2 | 0x40);
  for (size_t at = 28; at <= 56; at += 4) put(at, static_cast<uint32_t>(at));
  kvxudfsr_mount_args args;
  ASSERT_EQ(kvxudfsr_mount_args_copyin(raw, &args), 0);
  kvxudfsr_mount m{};
  kvxudfsr_mount_args_apply(&m, &args);
  EXPECT_EQ(m.args_reserved, 7u);
  EXPECT_EQ(m.ext_flags, 0x42u);
  EXPECT_EQ(m.max_metadata_ad_count, 28u);
  EXPECT_EQ(m.dsc_chng_wtch_smpls, 32u);
  EXPECT_EQ(m.dsc_chng_wtch_smpls_G2later, 36u);
  EXPECT_EQ(m.dsc_chng_wtch_steps, 40u);
  EXPECT_EQ(m.dsc_chng_wtch_steps_G2later, 44u);
  EXPECT_EQ(m.dsc_chng_wtch_ival_sec, 48u);
  EXPECT_EQ(m.clean_vol_inval_sec, 52u);
  EXPECT_EQ(m.port_timeout_sec, 56u);
}

TEST(MountArgs, DefaultsAreTheMountProgramsStartingValues) {
  kvxudfsr_mount_args a;
  kvxudfsr_mount_args_defaults(&a);
  const uint32_t want[] = {1000, 10, 10, 10, 6, 3600, 5, 180};
  const uint32_t got[] = {a.max_fs_meta_flg,     a.dsc_chng_wtch_smpls, a.dsc_chng_wtch_smpls_G2later,
                          a.dsc_chng_wtch_steps, a.dsc_chng_wtch_steps_G2later, a.dsc_chng_wtch_ival_sec,
                          a.clean_vol_inval_sec, a.kvxport_to_sec};
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(got[i], want[i]) << i;
  EXPECT_EQ(a.magic, 0x41554446u);
  EXPECT_EQ(a.trace_level, 0);
}

TEST(MountArgs, ZeroWatchWordsSelectTheBuiltInValues) {
  kvxudfsr_mount m{};
  EXPECT_EQ(kvxudfsr_mount_watch_samples(&m, 0), 10u);
  EXPECT_EQ(kvxudfsr_mount_watch_samples(&m, 1), 10u);
  EXPECT_EQ(kvxudfsr_mount_watch_steps(&m, 0), 10u);
  EXPECT_EQ(kvxudfsr_mount_watch_steps(&m, 1), 6u);
  m.dsc_chng_wtch_steps_G2later = 3;
  EXPECT_EQ(kvxudfsr_mount_watch_steps(&m, 1), 3u);
  EXPECT_TRUE(kvxudfsr_is_second_generation_drive("QRS-K850F       "));
  EXPECT_TRUE(kvxudfsr_is_second_generation_drive("QLX-K960F"));
  EXPECT_FALSE(kvxudfsr_is_second_generation_drive("QRS-K740UX"));
  EXPECT_FALSE(kvxudfsr_is_second_generation_drive("QRS-K640U"));
}

TEST(MountArgs, ChannelNameIsWrittenBackTerminatedWithinTheField) {
  kvxudfsr_mount_args args;
  kvxudfsr_mount_args_defaults(&args);
  std::memset(args.zormdev_name, 'x', sizeof args.zormdev_name);
  ASSERT_EQ(kvxudfsr_mount_args_set_channel_name(&args, "wqdwo3"), 0);
  EXPECT_STREQ(args.zormdev_name, "wqdwo3");
  const std::string long_name(2000, 'n');
  ASSERT_EQ(kvxudfsr_mount_args_set_channel_name(&args, long_name.c_str()), 0);
  EXPECT_EQ(std::strlen(args.zormdev_name), 1023u);
}

TEST(MountRecord, StartsZeroedWithItsInitialValues) {
  kvxudfsr_mount* mp = kvxudfsr_mount_alloc();
  ASSERT_NE(mp, nullptr);
  EXPECT_EQ(mp->mounting, 1);
  EXPECT_EQ(mp->cache_file_state, -1);
  EXPECT_EQ(mp->fsmanage_cache_handle, -1);
  EXPECT_EQ(mp->local_fscache_handle, -1);
  EXPECT_EQ(mp->fs_version[0], 11);
  EXPECT_EQ(mp->fs_version[1], 0);
  EXPECT_EQ(mp->current_slot, 0u);
  EXPECT_EQ(mp->privileged_pid, 0);
  kvxudfsr_mount_free(mp);
}

// A flush that fails after staging its entries leaves them listed for the
// next run; a mount that ends before one frees them, and the held image,
// with the record (a leak check of the test program sees any left).
TEST(MountRecord, StagedClustersGoWithTheRecord) {
  kvxudfsr_mount* mp = kvxudfsr_mount_alloc();
  ASSERT_NE(mp, nullptr);
  for (uint32_t cl : {7u, 8u}) {
    auto* e = static_cast<kvxudfsr_cluster_entry*>(std::calloc(1, sizeof(kvxudfsr_cluster_entry)));
    ASSERT_NE(e, nullptr);
    e->cl = cl;
    e->prev = mp->cluster_tail;
    (mp->cluster_tail ? mp->cluster_tail->next : mp->cluster_head) = e;
    mp->cluster_tail = e;
    ++mp->cluster_count;
  }
  // The last one staged whole is held, its image in memory.
  mp->held_cluster = mp->cluster_tail;
  mp->held_image = static_cast<uint8_t*>(std::malloc(KVXUDFSR_CLUSTER_SIZE));
  ASSERT_NE(mp->held_image, nullptr);
  kvxudfsr_mount_free(mp);
}

}  // namespace
