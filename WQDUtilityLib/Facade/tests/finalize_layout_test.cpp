// The RUB ranges finalize reads and writes, and the changes it makes to an
// integrity descriptor.
#include <gtest/gtest.h>

#include <cstring>

#include "FinalizeDescriptors.h"

using namespace WqdUtilityLib;

// Each row is worked in blocks with an alignment of 32. In the first, main covers 32 to 47 and
// reserve 48 to 63, so both fall in the aligned range 32 to 63: top 32, size 32, offsets 0 and 16.
// In the third, main rounds out to 0 to 31 and reserve to 32 to 63, so nothing is shared and the
// reserve offset is 40 - 32 = 8.
TEST(FinalizeLayout, SequencesShareARangeOnlyWhenTheyOverlapIt) {
  struct Case {
    uint32_t mainAt, mainBlocks, reserveAt, reserveBlocks;
    bool shared;
    uint32_t mainTop, mainSize, mainOffset, reserveOffset, reserveSize;
  } cases[] = {
      {32, 16, 48, 16, true, 32, 32, 0, 16, 32},
      {16, 32, 40, 16, true, 0, 64, 16, 40, 32},
      {16, 16, 40, 16, false, 0, 32, 16, 8, 32},
      {40, 16, 16, 32, true, 0, 64, 40, 16, 64},
      {256, 16, 256, 16, true, 256, 32, 0, 0, 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.mainAt) + "/" + std::to_string(c.reserveAt));
    // The extent takes its length in bytes first and its block position second, hence the factor
    // 2048 on the first value only.
    const SequenceLayout l = layoutSequences(32, KWD_EXTENT_ADR{c.mainBlocks * 2048, c.mainAt},
                                             KWD_EXTENT_ADR{c.reserveBlocks * 2048, c.reserveAt});
    EXPECT_EQ(l.shared, c.shared);
    EXPECT_EQ(l.mainTop, c.mainTop);
    EXPECT_EQ(l.mainSize, c.mainSize);
    EXPECT_EQ(l.mainOffset, c.mainOffset);
    EXPECT_EQ(l.reserveOffset, c.reserveOffset);
    EXPECT_EQ(l.reserveSize, c.reserveSize);
  }
}

TEST(FinalizeLayout, IntegrityDescriptorMarkedFinalizedKeepsItsOtherFields) {
  DataArray block(2048);
  uint8_t* d = block.getArray(0, 2048);
  d[0] = 9;                       // tag identifier
  d[2] = 2;                       // descriptor version
  const uint32_t partitions = 1, implUse = 46;
  std::memcpy(d + 72, &partitions, 4);
  std::memcpy(d + 76, &implUse, 4);
  // The length leaves out the 16-byte tag: 80 + 8 * 1 + 46 - 16 = 118.
  const uint16_t crcLength = static_cast<uint16_t>(80 + 8 * partitions + implUse - 16);
  std::memcpy(d + 10, &crcLength, 2);
  // The implementation use area follows two tables of 4 bytes per partition, so with one partition
  // it starts at byte 88.
  uint8_t* iu = d + 80 + 8 * partitions;
  std::memcpy(iu + 1, "*QORV", 5);
  iu[24] = 6;  // OS class of another system
  iu[25] = 0;
  iu[26] = 0x55;  // suffix bytes 2 and 3 stay
  iu[27] = 0x66;
  iu[32] = 0x77;  // past the identifier: untouched
  LVIDDescriptor lvid(block, 0, 2048);
  ASSERT_TRUE(lvid.checkLength());
  setLVIDFinalize(lvid, 1, 3);
  EXPECT_EQ(lvid.getIntegrityType(), 1u);
  EXPECT_EQ(lvid.getOperationalStatus(), 3);
  EXPECT_EQ(iu[24], 4);
  EXPECT_EQ(iu[25], 5);
  EXPECT_EQ(iu[26], 0x55);
  EXPECT_EQ(iu[27], 0x66);
  EXPECT_EQ(iu[29], 0x13);
  EXPECT_EQ(iu[32], 0x77);
  EXPECT_EQ(std::memcmp(iu + 1, "*QORV", 5), 0);
  const uint16_t version = FormatData::getVersion();
  EXPECT_EQ(std::memcmp(iu + 30, &version, 2), 0);
  // The test fills in the CRC length but no checksum or CRC, so a valid tag here has to come from
  // setLVIDFinalize rebuilding it after its edits.
  EXPECT_TRUE(lvid.checkDescriptorTag());
  EXPECT_EQ(d[16 + 1] >> 4, 1);  // recording time: type 1 (local time)
}
