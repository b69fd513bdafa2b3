/*
 * Pins down the facade's plain records and defaults: the packed copy progress, fixed enumeration
 * values, the order of log dates and the default answer of a callback. None of it needs a mounted
 * volume.
 */
#include <gtest/gtest.h>

#include "WQDUtility.h"

using namespace WqdUtilityLib;

namespace {
// Overrides nothing but the progress call, so nortifyUserModeCommand keeps the answer of the base
// class.
class QuietCallback : public ProcessCallback {
 public:
  void nortifyProgress(uint8_t, FunctionKind) override {}
};
}  // namespace

TEST(Callbacks, UserModeCommandsAreRefusedUnlessTheCallerRunsThem) {
  QuietCallback cb;
  EXPECT_FALSE(cb.nortifyUserModeCommand("/usr/bin/udisksctl mount -b /dev/sdb"));
}

TEST(Records, CopyProgressCarriesThePhaseInTheTopBits) {
  WQDUtility::FilesInfo info;
  // Phase 2 sits from bit 60 upwards and the byte count below it, so one field gives back both 2
  // and 123456789.
  info.size = (uint64_t{2} << 60) | 123456789;
  EXPECT_EQ(info.progressType(), 2u);
  EXPECT_EQ(info.bytes(), 123456789u);
  // The largest byte count must not spill over into the phase.
  info.size = WQDUtility::FilesInfo::kSizeMask;
  EXPECT_EQ(info.progressType(), 0u);
}

TEST(Records, ValuesAreTheFixedOnes) {
  // Checked while compiling, so a renumbered value breaks the build.
  static_assert(WQDUtility::MOUNT_WRITABLE == 4 && WQDUtility::WRITABLE == 4 && WQDUtility::RESTART == 3);
  static_assert(WQDUtility::TEMP_TO_DEST == 2 && WQDUtility::MC_MIGRATE_IMMEDIATELY == 2);
  static_assert(ProcessCallback::SALVAGE == 5 && ProcessCallback::FILE_RECOVERY == 4);
  static_assert(WQDUtility::FileResult::READ_ERROR == 0x80 && WQDUtility::FileResult::PENDING == 0x08);
  WQDUtility::UserSetting s;
  EXPECT_FALSE(s.recInhibit);
  EXPECT_TRUE(s.verifyOnWrite);
}

TEST(Records, LogDatesRunNewestFirst) {
  WQDUtility::LogDateSet dates;
  dates.insert(WQDUtility::LogDate(2026, 1, 2));
  dates.insert(WQDUtility::LogDate(2026, 12, 1));
  dates.insert(WQDUtility::LogDate(2025, 12, 31));
  ASSERT_EQ(dates.size(), 3u);
  // 1 December comes before 2 January of the same year, so the month is compared before the day.
  EXPECT_EQ(*dates.begin(), WQDUtility::LogDate(2026, 12, 1));
  EXPECT_EQ(*dates.rbegin(), WQDUtility::LogDate(2025, 12, 31));
}

TEST(Facade, ARecoveryCounterResetNeedsNoDrive) {
  WQDUtility utility("/dev/sdz", nullptr);
  utility.initializeRecoveryFile();
  WQDUtility::UserSetting s;
  // Set to the opposite first, so the false below must have been written by the call.
  s.recInhibit = true;
  EXPECT_EQ(WQDUtility::getUserSettingDefault(s), 0u);
  EXPECT_FALSE(s.recInhibit);
}
