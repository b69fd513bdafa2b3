// The drive controller on the virtual drive: binding by block device, sg node
// and serial number, result codes, sector reads and writes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "DriveCtrl.h"
#include "PathResolution.h"
#include "drive_rig.h"

using namespace WqdUtilityLib;
using namespace drivecontrol_testing;

namespace {

constexpr const char* kSerial = "VD0000SERIAL0001";

// root comes before drive because the drive's nodes are created under it. Members are destroyed in
// reverse, so the drive goes first.
struct Bound {
  jex::testing::TempRoot root;
  jex::sim::VirtualDrive drive;
  explicit Bound(const std::string& product = "QRS-K740U", uint8_t mediumType = 0xE1)
      : drive(driveOptions(product, mediumType)) {}
};

TEST(DriveCtrlBinding, BySgNodeBlockDeviceAndSerialNumber) {
  Bound b;
  const std::string sg = b.drive.sg_node();
  // Drops the five characters of "/dev/", leaving the bare node name that deviceSgName() returns.
  const std::string sgName = sg.substr(5);
  // Three names for one drive must lead to the same serial number and the same generic node.
  for (const std::string& designation : {sg, b.drive.block_device(), std::string(kSerial)}) {
    SCOPED_TRACE(designation);
    DriveCtrl ctrl(designation, false, nullptr);
    EXPECT_EQ(ctrl.serialNumber(), kSerial);
    EXPECT_EQ(ctrl.deviceSgName(), sgName);
    EXPECT_TRUE(ctrl.mountPath().empty());
    EXPECT_TRUE(ctrl.unmounted());
    // Not mounted: every kind ends on the generic node.
    EXPECT_EQ(ctrl.devicePath(), designation == b.drive.block_device() ? designation : sg);
    EXPECT_TRUE(ctrl.isOpend());
    std::string product;
    EXPECT_EQ(ctrl.getProductID(product), 0u);
    EXPECT_EQ(product, "QRS-K740U");
  }
}

TEST(DriveCtrlBinding, NoMatchingDriveThrows) {
  // A drive is present on purpose, so the search has a candidate to turn down instead of an empty
  // list.
  Bound b;
  for (const std::string& designation : {std::string("/dev/sdzz"), std::string("NO-SUCH-SERIAL"),
                                         std::string("/dev/sg77")}) {
    SCOPED_TRACE(designation);
    try {
      DriveCtrl ctrl(designation, false, nullptr);
      FAIL() << "bound";
    } catch (const WQDUtilityLibException& e) {
      EXPECT_EQ(e.getResult(), 0x00220001u);
    }
  }
}

// Another root's drive, in another user's folder outside the system's paths
// and mounted as an archive volume, is never opened: not for a serial number,
// not for a mount path.
TEST(DriveCtrlBinding, ADriveOfAnotherRootIsNeverOpened) {
  // Giving files to another uid takes root, so without it the setup cannot be built and the test
  // is skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "the other root belongs to uid 65534; run as root";
  const char* tmpdir = std::getenv("TMPDIR");
  // Copied at once, because the setenv below may invalidate the pointer that getenv returned.
  const std::string savedTmpdir = tmpdir != nullptr ? tmpdir : "";
  ::setenv("TMPDIR", "/var/tmp", 1);
  jex::testing::TempRoot other;
  // TMPDIR is changed only while other is built, and put back before anything else reads it.
  if (savedTmpdir.empty()) ::unsetenv("TMPDIR"); else ::setenv("TMPDIR", savedTmpdir.c_str(), 1);
  auto o = driveOptions("QRS-K740U");
  o.spec.serial = "FOREIGN00SERIAL1";
  // Built before ours exists, so its nodes land under other, as the path joined below relies on.
  jex::sim::VirtualDrive foreign(o);
  // Its generic node: a mount table names whatever its source was.
  const std::string node = other.path().string() + foreign.sg_node();
  // lchown changes a symbolic link itself and not its target. The iterator does not visit the
  // starting directory, which is why that one is handed over separately below.
  for (const auto& e : std::filesystem::recursive_directory_iterator(other.path()))
    ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0) << e.path();
  ASSERT_EQ(::chown(other.path().c_str(), 65534, 65534), 0);

  jex::testing::TempRoot ours;
  const std::string table = (ours.path() / "mounts").string();
  // The temporary stream is closed at the end of this statement, so the table is complete on disk
  // before it is put to use.
  std::ofstream(table) << node << " /mnt/foreign fuseblk rw 0 0\n";
  WqdUtilityLib::testing::setMountTable(table);
  // Emptied so that any command found at the end must come from the two binding attempts.
  foreign.clear_command_log();
  for (const std::string designation : {"FOREIGN00SERIAL1", "/mnt/foreign"}) {
    SCOPED_TRACE(designation);
    try {
      DriveCtrl ctrl(designation, false, nullptr);
      // ADD_FAILURE and not FAIL, which would return from the test and skip the mount table call
      // after the loop.
      ADD_FAILURE() << "bound to " << ctrl.devicePath();
    } catch (const WQDUtilityLibException& e) {
      EXPECT_EQ(e.getResult(), 0x00220001u);
    }
  }
  WqdUtilityLib::testing::setMountTable("");
  EXPECT_TRUE(foreign.command_log().empty());
}

// A result of 0 succeeds whatever the code. Results -1, -2 and -3 have codes of their own,
// 0x00210008 to 0x0021000A with the flag set and three higher without it. Other results, such as 2
// and -7, return the caller's code.
TEST(DriveCtrlResults, ResultCheckTable) {
  struct Case {
    int result;
    UTIL_RESULT code;
    bool flag;
    UTIL_RESULT expected;
  } cases[] = {
      {0, 0x00110E01, true, 0},          {2, 0x00110600, true, 0x00110600}, {-1, 1, true, 0x00210008},
      {-1, 1, false, 0x0021000B},        {-2, 0x00110E01, true, 0x00210009}, {-2, 0x00110E01, false, 0x0021000C},
      {-3, 1, true, 0x0021000A},         {-3, 1, false, 0x0021000D},        {-7, 0x00110100, true, 0x00110100},
  };
  for (const auto& c : cases) EXPECT_EQ(DriveCtrl::resultCheck(c.result, c.code, c.flag), c.expected) << c.result;
}

TEST(DriveCtrlGeometry, RubFollowsTheMediumType) {
  Bound b;
  DriveCtrl ctrl(b.drive.sg_node(), false, nullptr);
  // The end of the range is rounded up to a whole unit: 0 + 1 gives 32, while 64 + 0 already lies
  // on a boundary and stays.
  EXPECT_EQ(ctrl.NextRUB(0, 1), 32u);
  EXPECT_EQ(ctrl.NextRUB(64, 0), 64u);
  // 242 is 0xF2. The unit grows to 262144 bytes, which is 128 sectors of 2048, so sector 300 lies
  // in the unit at 256 with offset 44, and 128 + 64 = 192 rounds up to 256.
  ctrl.setMediumType(242);
  EXPECT_EQ(ctrl.getRUBSize(), 262144u);
  EXPECT_EQ(ctrl.NextRUB(0, 1), 128u);
  EXPECT_EQ(ctrl.getRUBTopLSN(300), 256u);
  EXPECT_EQ(ctrl.getOffsetInRUB(300), 44u);
  EXPECT_EQ(ctrl.NextRUB(sectorData{64, 128}), 256u);  // length, then location
}

TEST(DriveCtrlShell, EscAndGetVal) {
  // A single quote cannot be escaped inside single quotes, so the text is closed, the quote added
  // within double quotes, and the text opened again.
  EXPECT_EQ(DriveCtrl::esc("a'b"), "'a'\"'\"'b'");
  EXPECT_EQ(DriveCtrl::esc("plain"), "'plain'");
  std::string value = "keep";
  EXPECT_TRUE(getVal("Mount Status=0x1", "Mount Status=", value));
  EXPECT_EQ(value, "0x1");
  value = "keep";
  // The text is shorter than the key here. A miss of either kind must leave value untouched, which
  // the last check proves.
  EXPECT_FALSE(getVal("Mount", "Mount Status=", value));
  EXPECT_FALSE(getVal("Access Mode=1", "Mount Status=", value));
  EXPECT_EQ(value, "keep");
}

class SectorIo : public ::testing::Test {
 protected:
  SectorIo() : ctrl(b.drive.sg_node(), false, nullptr) {}
  void SetUp() override {
    ASSERT_EQ(ctrl.open(), 0u);
    // The drive starts write-protected, so the write tests depend on this step.
    ASSERT_EQ(ctrl.disableWriteProtect(), 0u);
  }
  // 0x28 is READ(10), so this counts the reads that really reached the drive.
  std::vector<std::vector<uint8_t>> reads() {
    std::vector<std::vector<uint8_t>> out;
    for (auto& c : b.drive.command_log())
      if (c[0] == 0x28) out.push_back(c);
    return out;
  }
  Bound b{"QRS-K740U", 0xE2};  // rewritable: overwrite anywhere
  // Declared after b, because its constructor needs the drive's node; it is also destroyed before
  // the drive.
  DriveCtrl ctrl;
};

TEST_F(SectorIo, WriteSectorPadsItsUnitAndReadSectorCachesOneChunk) {
  DataArray data(10 * 2048);
  // Each sector is filled with its own number from 1 to 10, so a wrong offset shows up in the
  // value read.
  for (size_t i = 0; i < data.size(); ++i) *data.getArray(i, 1) = static_cast<uint8_t>(i / 2048 + 1);
  ASSERT_EQ(ctrl.writeSector(69, 10, data), 0u);  // offset 5 in the unit at 64
  const auto image = b.drive.read_image(b.drive.loaded_slot(), 64, 32);
  // Sectors 69 to 78 are indexes 5 to 14 of the unit. Indexes 4 and 15 are the neighbours that
  // must show zero padding.
  EXPECT_EQ(image[4 * 2048], 0);
  EXPECT_EQ(image[5 * 2048], 1);
  EXPECT_EQ(image[14 * 2048 + 2047], 10);
  EXPECT_EQ(image[15 * 2048], 0);

  b.drive.clear_command_log();
  DataArray back(0);
  ASSERT_EQ(ctrl.readSector(70, 3, back), 0u);
  ASSERT_EQ(back.size(), 3u * 2048);
  // Sector 70 is the second one written and holds 2; sector 72 below is the fourth and holds 4.
  EXPECT_EQ(*back.getArray(0, 1), 2);
  ASSERT_EQ(ctrl.readSector(72, 1, back), 0u);
  EXPECT_EQ(*back.getArray(0, 1), 4);
  EXPECT_EQ(reads().size(), 1u);  // the second call came from the cache
}

TEST_F(SectorIo, ReadBufferReportsAFailedRead) {
  DataArray buffer(0);
  uint32_t offset = 0;
  ASSERT_EQ(ctrl.readBuffer(70, 40, buffer, offset), 0u);
  // The range 70 to 110 is widened to whole units, 64 to 128. That makes 64 sectors, with the
  // wanted data 6 sectors in.
  EXPECT_EQ(offset, 6u);
  EXPECT_EQ(buffer.size(), 64u * 2048);

  // Sector 100 lies inside the unit range read next. The readSector call must fail as well, so
  // nothing of the failed read may be served as data.
  b.drive.inject_read_error(100, 1);
  EXPECT_EQ(ctrl.readBuffer(64, 64, buffer, offset), 0x00110500u);
  uint32_t offset2 = 0;
  EXPECT_EQ(ctrl.readSector(100, 1, buffer), 0x00110500u);
  b.drive.clear_faults();
  EXPECT_EQ(ctrl.readBuffer(64, 64, buffer, offset2), 0u);
}

TEST_F(SectorIo, ClosedControllerThrowsNotOpen) {
  ASSERT_EQ(ctrl.close(), 0u);
  DataArray buffer(0);
  try {
    // A closed controller raises an exception, unlike a failed command, which returns a code.
    ctrl.readSector(0, 1, buffer);
    FAIL() << "no exception";
  } catch (const WQDUtilityLibException& e) {
    EXPECT_EQ(e.getResult(), 0x00FF0001u);
  }
}

TEST_F(SectorIo, AttributeWrappersAndFirmware) {
  uint8_t slot = 0;
  // 0x0D00 is the attribute behind getLastWrittenDisc.
  b.drive.set_attribute(0x0D00, {3});
  EXPECT_EQ(ctrl.getLastWrittenDisc(slot), 0u);
  EXPECT_EQ(slot, 3);
  EXPECT_EQ(ctrl.disableMediaWrite(), 0u);
  uint8_t wp = 0;
  EXPECT_EQ(ctrl.getWriteProtect(wp), 0u);
  EXPECT_EQ(wp, 1);
  EXPECT_EQ(ctrl.enableMediaWrite(), 0u);

  // One step makes the drive answer busy once, so the first poll leaves finished false and the
  // second sets it.
  b.drive.set("fw-steps", "1");
  std::vector<uint8_t> image(70000, 0x5A);
  ASSERT_EQ(ctrl.writeBufferSetPolling(), 0u);
  ASSERT_EQ(ctrl.writeBufferWriteData(image.data(), 70000), 0u);
  ASSERT_EQ(ctrl.writeBufferStartPolling(), 0u);
  bool finished = false;
  uint8_t phase, fin, cur;
  ASSERT_EQ(ctrl.writeBufferDoPolling(finished, phase, fin, cur), 0u);
  EXPECT_FALSE(finished);
  ASSERT_EQ(ctrl.writeBufferDoPolling(finished, phase, fin, cur), 0u);
  EXPECT_TRUE(finished);
}

TEST_F(SectorIo, LoadSlotAndCheck) {
  uint8_t slots = 0;
  EXPECT_EQ(ctrl.loadSlotAndCheck(2, slots), 0u);
  EXPECT_GT(slots, 0);
  // The load command itself goes through but ends on another slot, so only the check afterwards
  // can notice it.
  b.drive.inject_wrong_slot(1);
  EXPECT_EQ(ctrl.loadSlotAndCheck(4, slots), 0x00220005u);
}

}  // namespace

namespace {

TEST(OverWrite, ThirdGenerationReservesBeforeEveryAttemptAndStopsAfterTen) {
  Bound b{"QRS-K850U", 0xF2};
  DriveCtrl ctrl(b.drive.sg_node(), false, nullptr);
  ASSERT_EQ(ctrl.open(), 0u);
  ASSERT_EQ(ctrl.disableWriteProtect(), 0u);
  ctrl.setMediumType(0xF2);
  DataArray data(2 * 2048);
  // The count of -1 keeps the error in place for good, so the attempts end through the
  // controller's own limit.
  b.drive.inject_write_error(0, 256, -1);
  b.drive.clear_command_log();
  EXPECT_NE(ctrl.LogicalOverWrite(0, 2, data), 0u);
  std::vector<uint8_t> ops;
  for (const auto& c : b.drive.command_log()) ops.push_back(c[0]);
  // 0x2A is WRITE(10), 0xD2 the reservation and 0x35 SYNCHRONIZE CACHE. Equal counts show that the
  // reservation is repeated for every attempt and not made once.
  EXPECT_EQ(std::count(ops.begin(), ops.end(), 0x2A), 10);
  EXPECT_EQ(std::count(ops.begin(), ops.end(), 0xD2), 10);
  EXPECT_EQ(std::count(ops.begin(), ops.end(), 0x35), 10);  // one retry sync after each failed write
  // The log was emptied after write protection was lifted, so its first entry belongs to the
  // overwrite and must be a reservation.
  EXPECT_EQ(ops.front(), 0xD2);
}

}  // namespace
