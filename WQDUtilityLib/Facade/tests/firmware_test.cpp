// Firmware download over the virtual drive's WRITE BUFFER: pieces, the busy
// poll with its time limit, and the reset rule.
#include <gtest/gtest.h>

#include <algorithm>

#include "UtilResult.h"
#include "WQDUtilityImpl.h"
#include "facade_rig.h"

using namespace WqdUtilityLib;
using facade_testing::Rig;

namespace {

// Joins three bytes, highest first, so 00 80 00 gives 32768. The tests use it on the buffer offset
// at byte 3 and the length at byte 6 of a WRITE BUFFER command.
uint32_t be24(const std::vector<uint8_t>& c, size_t at) { return (uint32_t{c[at]} << 16) | (c[at + 1] << 8) | c[at + 2]; }

// The mode sits in the low five bits of byte 1, so the upper bits are masked off before comparing.
// The matches keep the order of the log, which lets a test index the pieces in the order they were
// sent.
std::vector<std::vector<uint8_t>> mode(Rig& rig, uint8_t m) {
  std::vector<std::vector<uint8_t>> out;
  for (auto& c : rig.commands(0x3B))
    if ((c[1] & 0x1F) == m) out.push_back(c);
  return out;
}

}  // namespace

// The return code and the flag answer different questions. K62U needs revision 1408: 1407 fails,
// 1408A passes despite its letter, and X999, which does not start with a number, fails. A fibre
// model is an error unless allowFibre is set. With it set, the unknown K999U returns 0 but still
// leaves ok false.
TEST(FirmwareVersion, ResetRuleByModelAndRevision) {
  struct Case {
    const char* product;
    const char* revision;
    bool allowFibre;
    UTIL_RESULT result;
    bool ok;
  } cases[] = {
      {"QRS-K61U", "1197", false, 0, false},         {"QRS-K61U", "1198", false, 0, true},
      {"QRS-K62U", "1407", false, 0, false},         {"QRS-K62U", "1408A", false, 0, true},
      {"QRS-K62U", "X999", false, 0, false},         {"QRS-K740U", "0001", false, 0, true},
      {"QRS-K850U", "", false, 0, true},             {"QRS-K850F", "9999", false, 0x00220002, false},
      {"QRS-K850F", "9999", true, 0, true},          {"QLX-K960F", "1", true, 0, true},
      {"QRS-K999U", "9999", false, 0x00220002, false}, {"QRS-K999U", "9999", true, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.product) + " " + c.revision);
    // Starting from the opposite of the expected value makes a call that never writes ok fail the
    // test.
    bool ok = !c.ok;
    EXPECT_EQ(WQDUtilityImpl::isOKVersion(c.product, c.revision, ok, c.allowFibre), c.result);
    EXPECT_EQ(ok, c.ok);
  }
}

// The old revision decides only about the reset, not about the download: all three rows must
// return 0 and send the same commands, including the two that end without a reset.
TEST(FirmwareUpdate, SendsPaddedPiecesPollsToTheEndAndResetsWhenTheOldRevisionAllows) {
  struct Case {
    const char* product;
    const char* revision;
    bool reset;
  } cases[] = {{"QRS-K62U", "1407", false}, {"QRS-K62U", "1408", true}, {"QRS-K850F", "9999", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.product + std::string(" ") + c.revision);
    Rig rig(c.product, c.revision, false);
    rig.drive.set("fw-steps", "3");
    // A reset may show up as either of two opcodes, so both are added up. Taking the count
    // beforehand keeps commands sent while the rig was set up out of the difference.
    const uint64_t resetsBefore = rig.drive.command_count(0xE6) + rig.drive.command_count(0xDC);
    // One byte more than a full piece of 32768. The second piece therefore carries a single image
    // byte, yet must still announce the full 32768 at offset 32768.
    std::vector<uint8_t> image(32769, 0xA5);
    bool reseted = !c.reset;
    ASSERT_EQ(rig.utility.doUpdateFirmware(image.data(), image.size(), &reseted), 0u);
    EXPECT_EQ(reseted, c.reset);
    const auto pieces = mode(rig, 0x02);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(be24(pieces[0], 3), 0u);
    EXPECT_EQ(be24(pieces[1], 3), 32768u);
    for (auto& p : pieces) {
      EXPECT_EQ(be24(p, 6), 32768u);
      EXPECT_EQ(p[2], 1);
      EXPECT_EQ(p[9], 0x80);
    }
    EXPECT_EQ(mode(rig, 0x04).size(), 1u);
    EXPECT_EQ(mode(rig, 0x05).size(), 1u);
    EXPECT_EQ(mode(rig, 0x01).size(), 4u);  // three steps, then the end
    const uint64_t resets = rig.drive.command_count(0xE6) + rig.drive.command_count(0xDC) - resetsBefore;
    EXPECT_EQ(resets, c.reset ? 1u : 0u);
    const auto progress = rig.recorder.progress();
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front(), 0);
    EXPECT_EQ(progress.back(), 100);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    // With three steps, the first one done is 100 / 3, reported as 33, so progress has to follow
    // the poll and not jump from 0 to 100.
    EXPECT_TRUE(std::find(progress.begin(), progress.end(), 33) != progress.end());
  }
}

TEST(FirmwareUpdate, RefusedBeforeAnyPieceWithACartridgeOrAnImageOfTheWrongSize) {
  {
    // The image size is valid here, so the cartridge alone causes the refusal.
    Rig rig("QRS-K740U", "1800", true);
    std::vector<uint8_t> image(1000, 1);
    EXPECT_EQ(rig.utility.doUpdateFirmware(image.data(), image.size(), nullptr), result::MEDIA_EXIST);
    EXPECT_TRUE(rig.commands(0x3B).empty());
  }
  Rig rig("QRS-K740U", "1800", false);
  // One byte above 2^24, the span that the 24-bit offset field can address. The empty image and
  // the null pointer below must give the same code.
  std::vector<uint8_t> big((size_t{1} << 24) + 1, 1);
  EXPECT_EQ(rig.utility.doUpdateFirmware(big.data(), big.size(), nullptr), 0x09000002u);
  EXPECT_EQ(rig.utility.doUpdateFirmware(big.data(), 0, nullptr), 0x09000002u);
  EXPECT_EQ(rig.utility.doUpdateFirmware(nullptr, 10, nullptr), 0x09000002u);
  EXPECT_TRUE(rig.commands(0x3B).empty());
}

TEST(FirmwareUpdate, ABusyPollThatNeverEndsStopsAtTheConfiguredLimit) {
  Rig rig("QRS-K740U", "1800", false);
  // The drive would need 250 steps, so a limit of 1 has to end the poll first. The file has to be
  // in place before the update starts.
  rig.writeSystemFile("/etc/qorv/jexudf/jexudf-utility.conf", "FirmwarePollLimit=1\n");
  rig.drive.set("fw-steps", "250");
  std::vector<uint8_t> image(100, 1);
  bool reseted = true;
  EXPECT_EQ(rig.utility.doUpdateFirmware(image.data(), image.size(), &reseted), 0x09000003u);
  EXPECT_FALSE(reseted);
  EXPECT_LT(mode(rig, 0x01).size(), 250u);
  // An update that was cut short must not leave the caller with a finished progress bar.
  EXPECT_NE(rig.recorder.progress().back(), 100);
}

TEST(FirmwareUpdate, AFailingPollEndsWithThePollCodeAndNoReset) {
  Rig rig("QRS-K740U", "1800", false);
  rig.drive.set("fw-steps", "2");
  rig.drive.inject_firmware_error(0x1234);
  std::vector<uint8_t> image(100, 1);
  // Set to true so that the check below proves the failure path clears it.
  bool reseted = true;
  EXPECT_EQ(rig.utility.doUpdateFirmware(image.data(), image.size(), &reseted), 0x00110901u);
  EXPECT_FALSE(reseted);
  EXPECT_EQ(rig.drive.command_count(0xE6), 0u);
}

TEST(FirmwareUpdate, AnUnknownDriveGivesTheBindingCode) {
  jex::testing::TempRoot root;
  WQDUtility utility("/dev/sg99", nullptr);
  // A valid one-byte image, so the answer comes from the missing drive and not from the argument
  // check with its code 0x09000002.
  uint8_t byte = 0;
  EXPECT_EQ(utility.doUpdateFirmware(&byte, 1, nullptr), 0x00220001u);
}
