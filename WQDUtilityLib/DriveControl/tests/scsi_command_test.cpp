// The command sender against the virtual drive: identity in both command
// modes, attributes in both CDB forms, the unit-attention retry, firmware
// download, the write-enable exchange.
#include <gtest/gtest.h>

#include <cstring>

#include "WQDUtilityLibException.h"
#include "drive_rig.h"

using namespace WqdUtilityLib;
using namespace drivecontrol_testing;

namespace {

// What differs between the command modes: the serial number allocation, the attribute operation
// codes and the length of their CDBs. Each test below runs once for every case.
struct ModeCase {
  const char* product;
  int mode;
  uint8_t serialAllocation;
  uint8_t readAttribute, writeAttribute;
  size_t attributeCdbLength;
};

class BothModes : public ::testing::TestWithParam<ModeCase> {};

TEST_P(BothModes, InquiryAndSerialNumber) {
  const ModeCase& c = GetParam();
  DriveRig rig(c.product);
  // Opens the sender alone. rig.open() would also ask for the product ID, which this test does
  // itself.
  ASSERT_TRUE(rig.spti.open("drive", true));
  std::string product, revision, serial;
  ASSERT_EQ(rig.spti.getProductIDFromINQUIRY(product, revision), 0);
  EXPECT_EQ(product, c.product);
  EXPECT_EQ(revision, "1800");
  EXPECT_EQ(rig.spti.productID(), c.product);
  EXPECT_EQ(SptiCtrl::getCommandMode(product), c.mode);
  ASSERT_EQ(rig.spti.getSerialNoFromINQUIRY(serial), 0);
  // Mode 0 asks only 20 bytes: the 16-character serial still fits.
  EXPECT_EQ(serial, "VD0000SERIAL0001");
  // Taken before getDeviceInformation sends another INQUIRY, so the last entry is the serial
  // number request. In it byte 1 asks for a vital product page, byte 2 names page 0x80 and byte 4
  // is the allocation.
  const auto inquiries = rig.commands(0x12);
  ASSERT_FALSE(inquiries.empty());
  const auto& page = inquiries.back();
  EXPECT_EQ(page[1], 1);
  EXPECT_EQ(page[2], 0x80);
  EXPECT_EQ(page[4], c.serialAllocation);
  // INQUIRY is a 6-byte command, yet it reaches the drive in a CDB of 12 bytes.
  EXPECT_EQ(page.size(), 12u);

  wqd_get_devinfo info{};
  ASSERT_EQ(rig.spti.getDeviceInformation(info), 0);
  const char* bytes = reinterpret_cast<const char*>(&info);
  // The vendor follows the product's prefix. The offsets 0, 9 and 26 are those that
  // getDeviceInformation writes to.
  EXPECT_STREQ(bytes, std::string(c.product).rfind("QLX", 0) == 0 ? "KERDAX" : "QORV");
  EXPECT_STREQ(bytes + 9, c.product);
  EXPECT_STREQ(bytes + 26, "1800");
}

TEST_P(BothModes, AttributesReadAndWritten) {
  const ModeCase& c = GetParam();
  DriveRig rig(c.product);
  ASSERT_TRUE(rig.open());
  // Writing the cartridge memory needs the write-enable exchange first.
  ASSERT_TRUE(rig.spti.disableWriteProtect());
  ASSERT_EQ(rig.spti.setWriteProtect(1), 0);
  uint8_t value = 0;
  ASSERT_EQ(rig.spti.getWriteProtect(value), 0);
  EXPECT_EQ(value, 1);
  // Looks into the drive itself, so the value is proven to have arrived there and not just to read
  // back through the sender.
  EXPECT_EQ(rig.drive.attribute(ATTR_WRITE_PROTECT), std::vector<uint8_t>{1});
  ASSERT_EQ(rig.spti.setWriteProtect(0), 0);

  rig.drive.set_attribute(ATTR_LAST_WRITTEN_DISC, {7});
  uint8_t slot = 0;
  ASSERT_EQ(rig.spti.getLastWrittenDisc(slot), 0);
  EXPECT_EQ(slot, 7);

  std::vector<uint8_t> counters(24);
  // The high byte is 1 throughout and the low byte counts from 1 to 12, so swapped bytes or
  // shifted entries would show: the last counter is 01 0C, or 0x010C.
  for (int i = 0; i < 12; ++i) counters[2 * i + 1] = static_cast<uint8_t>(i + 1), counters[2 * i] = 0x01;
  rig.drive.set_attribute(ATTR_REWRITE_COUNT, counters);
  uint16_t counts[12] = {};
  ASSERT_EQ(rig.spti.getMediumRewriteCountInformation(counts), 0);
  EXPECT_EQ(counts[0], 0x0101);
  EXPECT_EQ(counts[11], 0x010C);

  std::string medium;
  ASSERT_EQ(rig.spti.getMediumSerialNumber(medium), 0);
  EXPECT_EQ(medium.size(), 32u);

  const auto reads = rig.commands(c.readAttribute);
  ASSERT_FALSE(reads.empty());
  EXPECT_EQ(reads.front().size(), c.attributeCdbLength);
  const auto writes = rig.commands(c.writeAttribute);
  // The two writes are the setting to 1 and the resetting to 0 above.
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes.front().size(), c.attributeCdbLength);
  // The allocation of a read is (value length + 12) rounded down to 4: 12, 36, 44.
  std::vector<uint32_t> allocations;
  // The allocation starts at byte 6 in the 12-byte form and at byte 10 in the 16-byte form. The
  // one-byte values give 1 + 12 = 13, rounded down to 12; the counters give 24 + 12 = 36 and the
  // serial number 32 + 12 = 44.
  for (const auto& r : reads) allocations.push_back(c.mode == 1 ? be32(&r[6]) : be32(&r[10]));
  EXPECT_NE(std::find(allocations.begin(), allocations.end(), 12u), allocations.end());
  EXPECT_NE(std::find(allocations.begin(), allocations.end(), 36u), allocations.end());
  EXPECT_NE(std::find(allocations.begin(), allocations.end(), 44u), allocations.end());
}

INSTANTIATE_TEST_SUITE_P(Models, BothModes,
                         ::testing::Values(ModeCase{"QRS-K740U", 0, 20, 0x8C, 0x8D, 16},
                                           ModeCase{"QRS-K850U", 1, 32, 0xDA, 0xDB, 12},
                                           ModeCase{"QLX-K960F", 1, 32, 0xDA, 0xDB, 12}));

// The product text must match as a whole. One character less or more falls back to mode 0, and so
// does an empty text.
TEST(CommandMode, OnlyTheWholeModeOneTexts) {
  EXPECT_EQ(SptiCtrl::getCommandMode("QRS-K850F"), 1);
  EXPECT_EQ(SptiCtrl::getCommandMode("QLX-K960F"), 1);
  EXPECT_EQ(SptiCtrl::getCommandMode("QRS-K850"), 0);
  EXPECT_EQ(SptiCtrl::getCommandMode("QRS-K850UX"), 0);
  EXPECT_EQ(SptiCtrl::getCommandMode("QRS-K740F"), 0);
  EXPECT_EQ(SptiCtrl::getCommandMode(""), 0);
}

TEST(CommandTimeout, ByOperationCode) {
  for (uint8_t op : {0x04, 0x5B, 0xDE}) EXPECT_EQ(SptiCtrl::timeoutFor(op), 120000u) << int(op);
  for (uint8_t op : {0xA6, 0xDC, 0xDD, 0xE0, 0xE6}) EXPECT_EQ(SptiCtrl::timeoutFor(op), 360000u) << int(op);
  // An operation code in neither list, such as READ(10) here, gets the general limit.
  EXPECT_EQ(SptiCtrl::timeoutFor(0x28), 60000u);
}

TEST(AttributeRead, AnswerForAnotherAttributeOrTooShort) {
  DriveRig rig("QRS-K740U");
  ASSERT_TRUE(rig.open());
  // Asking a 0x0D00 value longer than the drive holds is a short answer.
  uint8_t big[8] = {};
  SF_SENSE_DATA sense{};
  // The drive holds one byte for this attribute and eight are wanted, so the call must report a
  // short answer instead of passing on a partly filled value.
  EXPECT_EQ(rig.spti.ExecReadAttribute(ATTR_LAST_WRITTEN_DISC, big, sizeof(big), &sense), SCSI_RESULT_SHORT);
}

TEST(UnitAttention, RetriedTenTimesThenReported) {
  DriveRig rig("QRS-K740U");
  ASSERT_TRUE(rig.open());
  rig.drive.clear_command_log();
  // One more than the ten retries, so the first command and every repeat fail: 11 commands, and
  // the last sense 06/28 is reported.
  rig.drive.inject_unit_attention(11);
  SF_SENSE_DATA sense{};
  EXPECT_EQ(rig.spti.ExecTestUnitReady(&sense), 2);
  EXPECT_EQ(sense.SenseKey, 6);
  EXPECT_EQ(sense.ASC, 0x28);
  EXPECT_EQ(rig.commands(0x00).size(), 11u);

  rig.drive.clear_command_log();
  rig.drive.inject_unit_attention(3);
  EXPECT_EQ(rig.spti.ExecTestUnitReady(&sense), 0);
  // Three failures and the success make four commands.
  EXPECT_EQ(rig.commands(0x00).size(), 4u);
  // sense still held key 6 from the first half, so a zero here shows that it was rewritten.
  EXPECT_EQ(sense.SenseKey, 0);
}

TEST(UnitAttention, NotReadyIsNotRetried) {
  DriveRig rig("QRS-K740U");
  ASSERT_TRUE(rig.open());
  rig.drive.clear_command_log();
  rig.drive.inject_not_ready(1);
  // Only unit attention is repeated. Not ready is returned after a single command.
  SF_SENSE_DATA sense{};
  EXPECT_EQ(rig.spti.ExecTestUnitReady(&sense), 2);
  EXPECT_EQ(sense.SenseKey, 2);
  EXPECT_EQ(rig.commands(0x00).size(), 1u);
  // Starts as true so that the false below must come from the call. The fault covers one command,
  // so the next check finds the medium.
  bool present = true;
  rig.drive.inject_not_ready(1);
  EXPECT_EQ(rig.spti.checkMediaExist(present), 0);
  EXPECT_FALSE(present);
  EXPECT_EQ(rig.spti.checkMediaExist(present), 0);
  EXPECT_TRUE(present);
}

TEST(Transport, FailedIoctlIsMinusOneWithClearedSense) {
  DriveRig rig("QRS-K740U");
  ASSERT_TRUE(rig.open());
  rig.drive.inject_enomem(1);
  // Filled with 9s to show that a failed ioctl clears the sense data and leaves no stale values to
  // be read as the drive's answer.
  SF_SENSE_DATA sense{9, 9, 9};
  EXPECT_EQ(rig.spti.ExecTestUnitReady(&sense), SCSI_RESULT_NOT_ISSUED);
  EXPECT_EQ(sense.SenseKey, 0);
}

TEST(Transport, UnopenedOrMissingDeviceThrows) {
  // The rig is built but not opened. The two exceptions differ in their code: 0x00FF0001 for a
  // closed device and 0x00FF0002 for none at all.
  DriveRig rig("QRS-K740U");
  SF_SENSE_DATA sense{};
  try {
    rig.spti.ExecTestUnitReady(&sense);
    FAIL() << "no exception";
  } catch (const WQDUtilityLibException& e) {
    EXPECT_EQ(e.getResult(), 0x00FF0001u);
  }
  SptiCtrlDevice orphan(nullptr, rig.drive.sg_node());
  try {
    orphan.ExecTestUnitReady(&sense);
    FAIL() << "no exception";
  } catch (const WQDUtilityLibException& e) {
    EXPECT_EQ(e.getResult(), 0x00FF0002u);
  }
  EXPECT_TRUE(rig.spti.close());
  EXPECT_TRUE(rig.spti.close());  // twice is harmless
}

TEST(Firmware, SeventyThousandBytesInThirtyTwoKiBPiecesWithBusyPoll) {
  DriveRig rig("QRS-K850U");
  ASSERT_TRUE(rig.open());
  rig.drive.set("fw-steps", "3");
  rig.drive.clear_command_log();
  std::vector<uint8_t> image(70000);
  // A changing pattern, so the three blocks do not carry the same bytes.
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + 1);

  ASSERT_EQ(rig.spti.writeBufferSetPolling(), 0);
  ASSERT_EQ(rig.spti.writeBufferWriteData(image.data(), static_cast<uint32_t>(image.size())), 0);
  ASSERT_EQ(rig.spti.writeBufferStartPolling(), 0);
  bool finished = false;
  uint8_t phase = 0, finish = 0, current = 0;
  std::vector<uint8_t> seen;
  // The limit of 20 polls keeps a drive that never finishes from hanging the test; three busy
  // answers and the final one need only four.
  for (int i = 0; i < 20 && !finished; ++i) {
    ASSERT_EQ(rig.spti.writeBufferDoPolling(finished, phase, finish, current), 0);
    if (!finished) {
      EXPECT_EQ(phase, 1);
      EXPECT_EQ(finish, 3);
      seen.push_back(current);
    }
  }
  EXPECT_TRUE(finished);
  EXPECT_EQ(seen, (std::vector<uint8_t>{1, 2, 3}));

  std::vector<uint32_t> offsets;
  for (const auto& cdb : rig.commands(0x3B)) {
    // The low five bits of byte 1 are the WRITE BUFFER mode. Only mode 2 carries data; the set,
    // start and poll commands share the operation code and are skipped.
    if ((cdb[1] & 0x1F) != 0x02) continue;
    offsets.push_back(be24(&cdb[3]));
    // Bytes 6 to 8 are the length. It is 32768 even for the last block, which holds only 4464
    // bytes of the image.
    EXPECT_EQ(be24(&cdb[6]), 32768u);
    EXPECT_EQ(cdb[2], 1);
    EXPECT_EQ(cdb[9], 0x80);
  }
  EXPECT_EQ(offsets, (std::vector<uint32_t>{0, 32768, 65536}));
}

TEST(Firmware, PollReportsTheDrivesErrorCode) {
  DriveRig rig("QRS-K740U");
  ASSERT_TRUE(rig.open());
  rig.drive.set("fw-steps", "2");
  std::vector<uint8_t> image(100, 0xAB);
  ASSERT_EQ(rig.spti.writeBufferSetPolling(), 0);
  ASSERT_EQ(rig.spti.writeBufferWriteData(image.data(), 100), 0);
  ASSERT_EQ(rig.spti.writeBufferStartPolling(), 0);
  // Injected after the start step, so the transfer succeeds and the poll is the first command to
  // meet the error.
  rig.drive.inject_firmware_error(0x1234);
  bool finished = false;
  uint8_t phase = 0, finish = 0, current = 0;
  // The drive's own status 2 is passed on, and finished stays false, so a polling loop has to test
  // the result as well.
  EXPECT_EQ(rig.spti.writeBufferDoPolling(finished, phase, finish, current), 2);
  EXPECT_FALSE(finished);
}

TEST(WriteEnable, ExchangeUsesThePlatformAnswer) {
  DriveRig rig("QRS-K740U");
  ASSERT_TRUE(rig.open());
  EXPECT_FALSE(rig.drive.write_enabled());
  ASSERT_TRUE(rig.spti.disableWriteProtect());
  EXPECT_TRUE(rig.drive.write_enabled());
  ASSERT_TRUE(rig.spti.enableWriteProtect());
  EXPECT_FALSE(rig.drive.write_enabled());
  const auto sends = rig.commands(0xC8);
  ASSERT_EQ(sends.size(), 2u);
  // The first exchange lifted the protection and the second restored it: byte 1 is 0 to allow
  // writing and 1 to protect.
  EXPECT_EQ(sends[0][1], 0);
  EXPECT_EQ(sends[1][1], 1);
}

}  // namespace
