// The facade's own state between calls and the system check mask.
#include <gtest/gtest.h>

#include "WQDUtility.h"
#include "jex/testing/temp_root.h"

using namespace WqdUtilityLib;

// The drive does not exist, yet the calls that need an open duplicate, salvage list or file list
// answer with their own codes, so that state is checked before the drive is bound. Closing with
// false succeeds even when nothing is open, while closing with true does not.
TEST(FacadeFrame, StepsWithoutTheirOpenStateAnswerTheirCodes) {
  jex::testing::TempRoot root;
  WQDUtility utility("/dev/sdz", nullptr);
  WQDUtility::DuplicateResult result;
  std::vector<WQDUtility::FileResult> files;
  bool flag = false;
  WQDUtility::CheckResult check{};
  EXPECT_EQ(utility.checkDuplicateMedia(WQDUtility::DRIVE_OTHER, "/x", false, flag, check, nullptr), 0x06000303u);
  EXPECT_EQ(utility.doDuplicateMedia(WQDUtility::END, WQDUtility::SRC_TO_DEST, WQDUtility::DRIVE_OTHER, "/x", result,
                                     files, false, nullptr, nullptr),
            0x06000303u);
  EXPECT_EQ(utility.isSameMedia(flag), 0x06000303u);
  EXPECT_EQ(utility.closeDuplicateMedia(true, nullptr), 0x06000303u);
  EXPECT_EQ(utility.closeDuplicateMedia(false, nullptr), 0u);
  WQDUtility::VecRecoveryRequiredFile list;
  EXPECT_EQ(utility.getSalvageRequiredFile(list), 0x0F000103u);
  uint64_t size = 0;
  EXPECT_EQ(utility.getFileSize("/a", size), 0x04000301u);
  EXPECT_EQ(utility.deleteFileList(), 0x04000301u);
  // An unknown drive: the binding's code, no exception.
  EXPECT_EQ(utility.createFileList(), 0x00220001u);
  EXPECT_EQ(utility.doEject(), 0x00220001u);
  // Has no result to check; it only has to return when there is no recovery state.
  utility.initializeRecoveryFile();
}

TEST(SystemCheckFacade, DriveCountAndSkippedBenchmarkBits) {
  jex::testing::TempRoot root;
  // Four and five lie on either side of the limit: bit 0x2 must be clear for 4 drives and set for
  // 5.
  for (uint32_t drives : {4u, 5u}) {
    std::string caused, causedG3;
    // Starts with all bits set, so a mask that is never written fails the checks below.
    uint32_t mask = 0xFFFFFFFF;
    EXPECT_EQ(WQDUtility::systemCheck(drives, 1, {}, {}, "", true, caused, causedG3, mask), 0u);
    // These three bits also belong to the table mask 0x000FF6BF, so the check for stray bits below
    // would not catch them.
    EXPECT_EQ(mask & 0x00010408u, 0u);
    EXPECT_EQ((mask & 0x2u) != 0, drives >= 5);
    EXPECT_EQ(mask & ~0x000FF6BFu, 0u);  // no bit outside the table
  }
  const UTIL_RESULT usb = WQDUtility::checkUSB();
  // Asserts no particular result, only that nothing beyond these four bits is reported.
  EXPECT_EQ(usb & ~(0x1u | 0x2000u | 0x4000u | 0x80000u), 0u);
}
