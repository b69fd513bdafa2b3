// Settings read before mounting, the read-only decision and the mount
// argument record built from them.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "jex/testing/temp_root.h"
#include "jexconfig_setting.h"
#include "settings.h"
#include "volume.h"

namespace {

namespace fs = std::filesystem;

// Each test gets its own temporary root and option record. Settings are put in place with
// utility() and global() first; read() then loads them, so a value written after it is not seen.
class SettingsTest : public ::testing::Test {
 protected:
  jex::testing::TempRoot root_;
  FuseMountOptions o_{};
  // Starts at a value that the tests never expect, so a 0 after read() proves that it was written.
  int rec_inhibit_ = -1;

  // Replaces the whole file, so a test passes its lines in one call.
  void utility(const std::string& text) {
    const fs::path f = root_ / JEXCONF_UTILITY_FILE;
    fs::create_directories(f.parent_path());
    std::ofstream(f) << text;
  }
  // Adds one key at a time, with the lock held around the change; the keys of earlier calls stay.
  void global(const char* key, long value) {
    ConfigInitial(nullptr);
    ConfigLock();
    setConfigLong(key, value);
    ConfigUnlock();
  }
  void read() {
    // Clears what an earlier read left, so that apart from zorm the checked values come from
    // read_settings().
    std::memset(&o_, 0, sizeof o_);
    o_.zorm = 1;
    read_settings(o_, rec_inhibit_);
  }
};

TEST_F(SettingsTest, DefaultsWithoutSettingsFiles) {
  read();
  EXPECT_EQ(o_.dsc_chng_wtch_smpls, 10);
  EXPECT_EQ(o_.dsc_chng_wtch_smpls_G2later, 10);
  EXPECT_EQ(o_.dsc_chng_wtch_steps, 10);
  EXPECT_EQ(o_.dsc_chng_wtch_steps_G2later, 6);
  EXPECT_EQ(o_.dsc_chng_wtch_ival_sec, 3600);
  EXPECT_EQ(o_.clean_vol_inval_sec, 5);
  EXPECT_EQ(o_.kvxport_to_sec, 180);
  EXPECT_EQ(o_.max_fs_meta_flg, 1000);  // no drive state file to read
  EXPECT_EQ(o_.autoVerify, 1);
  EXPECT_EQ(rec_inhibit_, 0);
}

TEST_F(SettingsTest, OutOfRangeValuesAndZeroWords) {
  // Zero is handled at two stages. For the interval and the timeout read_settings() already puts
  // the defaults 5 and 180 in place. The watch steps pass through it as 0, and build_mount_args()
  // then leaves 10 in the record.
  global("Clean Volume Interval Seconds", 0);
  global("Kvxport TO Sec", -3);
  global("Disc Change Watch Steps", 0);
  global("Disc Change Watch Samples", 0);
  read();
  EXPECT_EQ(o_.clean_vol_inval_sec, 5);
  EXPECT_EQ(o_.kvxport_to_sec, 180);
  EXPECT_EQ(o_.dsc_chng_wtch_steps, 0);
  // A zero word keeps the record's built-in value.
  kvxudfsr_mount_args args;
  build_mount_args(o_, args);
  EXPECT_EQ(args.dsc_chng_wtch_steps, 10u);
  EXPECT_EQ(args.dsc_chng_wtch_smpls, 10u);
  EXPECT_EQ(args.clean_vol_inval_sec, 5u);
  EXPECT_EQ(args.kvxport_to_sec, 180u);
  EXPECT_EQ(args.max_fs_meta_flg, 1000u);
}

TEST_F(SettingsTest, ToolSettingsGiveVerifyAndRecordingInhibit) {
  utility("Verify On Write=0\nRec Inhibit=2\n");
  read();
  EXPECT_EQ(o_.autoVerify, 0);
  EXPECT_EQ(rec_inhibit_, 2);
  kvxudfsr_mount_args args;
  build_mount_args(o_, args);
  // Verify is off, so its bit stays clear; with autoVerify at 1 the bit is expected in
  // MountArguments below.
  EXPECT_EQ(args.ext_flags & 0x200u, 0u);
}

TEST(ReadOnlyDecision, OnlyTheValueOneCounts) {
  EXPECT_FALSE(mount_read_only(0, 0, 0, 0));
  EXPECT_TRUE(mount_read_only(1, 0, 0, 0));
  EXPECT_TRUE(mount_read_only(0, 1, 0, 0));
  EXPECT_TRUE(mount_read_only(0, 0, 1, 0));
  EXPECT_TRUE(mount_read_only(0, 0, 0, 1));
  // The arguments are compared with 1 and not tested for being non-zero, so 2 in all four places
  // still gives a writable mount.
  EXPECT_FALSE(mount_read_only(2, 2, 2, 2));
  EXPECT_EQ(mount_mode_option(true), "-oro,noatime,noexec,allow_other,blkdev,blksize=2048");
  EXPECT_EQ(mount_mode_option(false), "-onoexec,allow_other,big_writes,blkdev,blksize=2048");
}

TEST(MountArguments, ExtensionFlagsFromTheOptions) {
  FuseMountOptions o{};
  o.zorm = 1;
  o.noedit = 1;
  o.autoVerify = 1;
  kvxudfsr_mount_args args;
  build_mount_args(o, args);
  EXPECT_EQ(args.magic, KVXUDFSR_MOUNT_ARGS_MAGIC);
  // "zorm" set: the agent is wanted, so no no-agent flag.
  EXPECT_EQ(args.ext_flags, 0x40u | 0x200u);
  o = FuseMountOptions{};
  o.execRB = o.checkEFE = o.mergeEFE = o.execBT = o.recover = o.ignoreLVID = o.ignoreIsolation = 1;
  o.kvxport_to_sec = 60;
  // Reuses the record of the first build, so this also shows that 0x40 and 0x200 are cleared and
  // not carried over. Seven options give eight bits: zorm is 0 now, which adds the no-agent flag.
  build_mount_args(o, args);
  EXPECT_EQ(args.ext_flags, 0x2u | 0x20u | 0x40000u | 0x80000u | 0x80u | 0x10u | 0x10000u | 0x20000u);
  EXPECT_EQ(args.kvxport_to_sec, 60u);
  const auto* bytes = reinterpret_cast<const uint8_t*>(&args);
  // From offset 0x3c to its end the record must stay zero; the loop stops at the first other byte
  // and prints its offset.
  for (size_t i = 0x3c; i < sizeof args; ++i) ASSERT_EQ(bytes[i], 0) << i;
}

}  // namespace
