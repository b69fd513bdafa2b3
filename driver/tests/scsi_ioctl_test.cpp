// The single SG_IO exchange: sense mapping, retries and host-adapter errors.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "drive_fixture.h"
#include "drv_log.h"

using namespace jex::driver::testing;

namespace {

// Each row ties a key, ASC and ASCQ to two results: the returned errno and the code written
// through the pointer. All three bytes can decide: 06/28/00 gives 13 and 728, while 06/28/01 gives
// 5 and 1.
TEST(SenseMapping, WithIoReturnTable) {
  struct Case {
    std::uint8_t key, asc, ascq;
    int err;
    std::uint32_t io;
  } cases[] = {
      {0x00, 0, 0, 0, 0},        {0x01, 0x17, 0, 0, 0},     {0x02, 0x04, 0x01, 13, 728},
      {0x03, 0x11, 0, 5, 714},   {0x04, 0x44, 0, 5, 745},   {0x05, 0x30, 0x10, 6, 741},
      {0x05, 0x30, 0x02, 1, 721}, {0x05, 0x31, 0x01, 1, 721}, {0x05, 0x24, 0, 5, 714},
      {0x06, 0x28, 0x00, 13, 728}, {0x06, 0x28, 0x01, 5, 1}, {0x06, 0x29, 0x00, 5, 1},
      {0x07, 0x27, 0, 1, 707},   {0x08, 0, 0, 1, 719},      {0x09, 0, 0, 5, 1},
      {0x0B, 0x47, 0, 5, 747},   {0x0C, 0, 0, 5, 1},
      // Byte 2 is taken whole: ILLEGAL REQUEST with the length bit is "above 11".
      {0x25, 0x30, 0x10, 5, 1},
  };
  for (const auto& c : cases) {
    std::uint8_t sense[16] = {0x70};
    // Fixed-format sense data keeps the key in byte 2, the ASC in byte 12 and the ASCQ in byte 13;
    // the other bytes stay zero after the 0x70 response code.
    sense[2] = c.key;
    sense[12] = c.asc;
    sense[13] = c.ascq;
    // The 0xDEAD start value shows that the code is written even on success: the rows with key 0
    // and 1 expect it to be replaced by 0.
    std::uint32_t io = 0xDEAD;
    EXPECT_EQ(storage_scsi::get_err_from_sensekey_with_ioreturn(sense, &io), c.err) << std::hex << int(c.key);
    EXPECT_EQ(io, c.io) << std::hex << int(c.key) << "/" << int(c.asc);
  }
  EXPECT_EQ(storage_scsi::get_err_from_sensekey_with_ioreturn(nullptr, nullptr), 22);
}

// The two mappings part on ASC/ASCQ 27/00 under keys 03 and 05, where the write form returns 11
// instead of 5. A different ASCQ (27/01) or key 07 brings both back to 5.
TEST(SenseMapping, PlainAndWrite) {
  struct Case {
    std::uint8_t key, asc, ascq;
    int plain, write;
  } cases[] = {
      {0x00, 0, 0, 0, 0}, {0x01, 0, 0, 0, 0}, {0x02, 0x04, 0, 5, 5}, {0x05, 0x27, 0x00, 5, 11},
      {0x03, 0x27, 0x00, 5, 11}, {0x05, 0x27, 0x01, 5, 5}, {0x07, 0x27, 0x00, 5, 5}, {0x05, 0x24, 0x00, 5, 5},
  };
  for (const auto& c : cases) {
    std::uint8_t sense[16] = {0x70};
    sense[2] = c.key;
    sense[12] = c.asc;
    sense[13] = c.ascq;
    EXPECT_EQ(storage_scsi::get_err_from_sensekey(sense), c.plain);
    EXPECT_EQ(storage_scsi::get_err_from_sensekey_for_write(sense), c.write);
  }
}

class Exchange : public ::testing::Test {
 protected:
  Exchange() : rig(spec_of("QRS-K740U", 0xE2)) {}
  void SetUp() override { ASSERT_EQ(rig.dev->init(), 0); }

  // Writes one 65536-byte cluster with a single fill value and returns the driver's result
  // unchanged, so a test can tell from the first byte of the image whether the data arrived.
  int write_cluster(std::uint32_t lba, std::uint8_t fill) {
    std::vector<std::uint8_t> data(65536, fill);
    wqd_buf bp{};
    bp.blkno = lba;
    bp.size = bp.count = 65536;
    bp.data = data.data();
    return rig.dev->wqd_write10_for_buf(&bp, 0);
  }

  DriveRig rig;
};

TEST_F(Exchange, GoodStatusThroughFailingHostAdapterIsSentAgain) {
  rig.drive().inject_host_error(1, 0x2A);
  ASSERT_EQ(write_cluster(64, 0x5A), 0);
  // One failed try plus the one that gets through makes two commands; the image check then proves
  // that the second carried the same data.
  EXPECT_EQ(rig.drive().command_count(0x2A), 2u);
  EXPECT_EQ(rig.drive().read_image(0, 64, 1)[0], 0x5A);
  // The retry names the command it sends again, not a read.
  const std::string log = rig.log_text();
  EXPECT_NE(log.find("SCSI [2A] ioctl err_no = 0 retry 0"), std::string::npos) << log;
  EXPECT_EQ(log.find("READ_10 SCSI [2A]"), std::string::npos) << log;
}

TEST_F(Exchange, WriteThatNeverGetsThroughTheHostAdapterFailsWithEio) {
  // A thousand faults outlast the driver's ten tries, so the call ends at the retry limit and not
  // because the faults run out.
  rig.drive().inject_host_error(1000, 0x2A);
  EXPECT_EQ(write_cluster(64, 0x5A), 5);
  EXPECT_EQ(rig.drive().command_count(0x2A), 10u);
  EXPECT_EQ(rig.drive().read_image(0, 64, 1)[0], 0x00);  // nothing was written
}

TEST_F(Exchange, ReadThatNeverGetsThroughTheHostAdapterFailsAfterTenTries) {
  rig.drive().inject_host_error(1000, 0x28);
  std::vector<std::uint8_t> data(65536);
  wqd_buf bp{};
  bp.blkno = 0;
  bp.size = bp.count = 65536;
  bp.data = data.data();
  // The read reports -1 where the write above reports 5 after the same ten tries, so callers
  // cannot expect one errno from both paths.
  EXPECT_EQ(rig.dev->wqd_read10(&bp), -1);
  EXPECT_EQ(rig.drive().command_count(0x28), 10u);
}

TEST_F(Exchange, OutOfMemoryInTheExchangeIsRetried) {
  // Two failures are used up by the first two tries and the third brings the real capacity; the
  // caller sees 0 and no trace of the shortage.
  rig.drive().inject_enomem(2, 0x25);
  std::uint64_t count = 0;
  EXPECT_EQ(rig.dev->get_block_count(&count), 0);
  EXPECT_EQ(count, 65536u);
}

TEST_F(Exchange, CheckConditionIsMappedByTheCaller) {
  // The fault lasts for one command. The first verify turns 03/11/00 into 5, and the second
  // succeeds, so no error sticks to the drive object.
  rig.drive().inject_sense(0x2F, 0x03, 0x11, 0x00, 1);
  const wqd_verify_range range{0, 32, 0};
  EXPECT_EQ(rig.dev->verify_range(&range), 5);
  EXPECT_EQ(rig.dev->verify_range(&range), 0);
}

// The drive ends a command with CHECK CONDITION but its sense data is lost
// on a failing host adapter: nothing tells why, and it is not a success.
TEST_F(Exchange, CheckConditionWithoutSenseIsNeverASuccess) {
  // The lambdas in the table capture these locals by reference, so they must be declared before it
  // and outlive each run.
  std::vector<std::uint8_t> data(65536);
  wqd_buf read_bp{};
  read_bp.size = read_bp.count = 65536;
  read_bp.data = data.data();
  const wqd_verify_range range{0, 32, 0};
  std::uint64_t count = 0;
  std::uint32_t io = 0;
  const struct Case {
    const char* name;
    std::uint8_t opcode;
    std::function<int()> run;
  } cases[] = {
      {"WRITE(10)", 0x2A, [&] { return write_cluster(64, 0x5A); }},
      {"READ(10)", 0x28, [&] { return rig.dev->wqd_read10(&read_bp); }},
      {"SYNCHRONIZE CACHE", 0x35, [&] { return rig.dev->synchronize_cache(); }},
      {"VERIFY(10)", 0x2F, [&] { return rig.dev->verify_range(&range); }},
      {"READ CAPACITY", 0x25, [&] { return rig.dev->get_block_count(&count); }},
      {"TEST UNIT READY", 0x00, [&] { return rig.dev->test_unit_ready(); }},
      {"medium check", 0x28, [&] { return rig.dev->check_medium_status(&io); }},
  };
  for (const auto& c : cases) {
    rig.drive().inject_host_check(-1, c.opcode);
    // Any nonzero result will do, because the calls do not share one error value.
    EXPECT_NE(c.run(), 0) << c.name;
    // The faults must be cleared before the second run. Its success shows that the failure came
    // from the injected check and not from the call's own arguments.
    rig.drive().clear_faults();
    EXPECT_EQ(c.run(), 0) << c.name;
  }
}

TEST_F(Exchange, PassThroughAnswersWithoutSendingForLoadAndCapacities) {
  wqd_scsi_passthrough rec{};
  for (std::uint8_t op : {0x23, 0xA6}) {
    rec.cdb[0] = op;
    EXPECT_EQ(rig.dev->scsi_passthrough(&rec), 0);
  }
  rec.cdb[0] = 0x12;
  // INQUIRY (0x12) is refused with 56, whereas TEST UNIT READY (0x00) returns 0 and a null record
  // gives 22.
  EXPECT_EQ(rig.dev->scsi_passthrough(&rec), 56);
  rec.cdb[0] = 0x00;
  EXPECT_EQ(rig.dev->scsi_passthrough(&rec), 0);
  EXPECT_EQ(rig.dev->scsi_passthrough(nullptr), 22);
}

TEST(ExchangeNode, MissingNodeGivesNoDevice) {
  jex::testing::TempRoot root;
  storage_scsi dev;
  dev.set_device_number("sg7");
  std::uint8_t ms[12];
  // The empty temporary root has no sg7 node, so the opening step gives 19 (ENODEV). The direct
  // call below, with -1 as its first argument, gives 22 (EINVAL) instead.
  EXPECT_EQ(dev.mechanism_status(ms), 19);
  EXPECT_EQ(dev.scsi_ioctl(-1, 12, ms, SCSI_DIR_NONE, 0, nullptr, 16, ms, nullptr), 22);
}

// A record that is off costs no evaluation of its arguments; one that is on
// is written with them.
TEST(DriverLog, ARecordThatIsOffEvaluatesNoArgument) {
  // The log level outlasts this test, so it is saved here and put back at the end. The checks
  // between are EXPECT, not ASSERT, so a failure still reaches the restore.
  const int saved = GetLogLevel();
  SetLogLevel(JEXLOG_DEFAULT_LEVEL_WORD);  // syslog and file up to NOTI
  int evaluated = 0;
  DRV_DEBG("%d\n", ++evaluated);
  EXPECT_EQ(evaluated, 0);
  // The count must be exactly 1: the argument is evaluated once although the level word turns on
  // both syslog and file.
  DRV_ERR("%d\n", ++evaluated);
  EXPECT_EQ(evaluated, 1);
  SetLogLevel(saved);
}

}  // namespace
