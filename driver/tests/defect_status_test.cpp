// The defect status the drive reports through GET PERFORMANCE: the first
// defective block from a given LBA.
#include <gtest/gtest.h>

#include "drive_fixture.h"

using namespace jex::driver::testing;

namespace {

class DefectStatus : public ::testing::Test {
 protected:
  DefectStatus() : rig(spec_of("QRS-K740U", 0xE2)) {}
  void SetUp() override { ASSERT_EQ(rig.dev->init(), 0); }
  DriveRig rig;
};

TEST_F(DefectStatus, FirstDefectFromTheGivenLba) {
  for (std::uint32_t lsn : {165u, 1000u}) rig.drive().add_defect(0, lsn);  // clusters 5 and 31
  struct Case {
    std::uint32_t from, want;
  };
  const Case cases[] = {
      {0, 160},            // the defective cluster's first block
      {170, 160},          // inside it
      {192, 992},          // the next one
      {1024, 0xFFFFFFFF},  // none left: no descriptor
  };
  for (const auto& c : cases) {
    std::uint32_t lba = c.from;
    ASSERT_EQ(rig.dev->getPerformance(&lba), 0) << c.from;
    EXPECT_EQ(lba, c.want) << c.from;
  }
  EXPECT_EQ(rig.drive().command_count(0xAC), 4u);
}

TEST_F(DefectStatus, NeighbouringDefectsAreAMismatch) {
  // The first status byte then has more than its first bit set.
  for (std::uint32_t lsn : {165u, 200u}) rig.drive().add_defect(0, lsn);
  std::uint32_t lba = 0;
  EXPECT_EQ(rig.dev->getPerformance(&lba), 5);
  EXPECT_EQ(lba, 0u);
  EXPECT_NE(rig.log_text().find("Defect Data Mismatch. PerfDataLen=2052, FirstBitOffset=0, DS#1=0x3"),
            std::string::npos)
      << rig.log_text();
}

}  // namespace
