// The changer and the cartridge: loads, mechanism status, readiness, faults.
#include <gtest/gtest.h>

#include <errno.h>

#include <chrono>
#include <functional>
#include <thread>

#include "jex/platform/scsi_transport.h"

#include "jex/testing/temp_root.h"
#include "scsi_helpers.h"

namespace {

using vdt::cdb12;
using vdt::Scsi;

// Plays host to a simulated disc changer: SCSI commands go in through the drive's sg node, while
// faults and cartridge changes are made on the drive object itself. A TempRoot is created first,
// then the drive, then the Scsi descriptor, so they are torn down in the opposite order. Outcomes
// are read as a sense triple such as 2/3A/00 (key, code, qualifier), or as errno and host status
// when the command fails below SCSI level. The mechanism status asked for here has an 8-byte
// header with slot and state, followed by 4 bytes per slot.
vdt::Result mechanism(Scsi& s, std::uint16_t alloc = 12) {
  auto c = cdb12({0xBD});
  vdt::put_be16(c, 8, alloc);
  return s.in(c, alloc);
}

// One medium type with what the drive must derive from it. The cartridge type is expected in two
// places, the mode header and the attribute reply, and the two must agree.
struct Cartridge {
  std::uint8_t medium;
  int slots;
  int cartridge_type;
};

class VdriveChanger : public ::testing::TestWithParam<Cartridge> {};

TEST_P(VdriveChanger, EverySlotLoadsAndReportsItself) {
  jex::testing::TempRoot root;
  auto o = vdt::small_drive("QRS-K850U", GetParam().medium, true);
  jex::sim::VirtualDrive drive(o);
  Scsi s(drive.sg_node());
  // Leaves room for the header and 12 slot entries. The length field at byte 6 counts the entries
  // alone: 48 for 12 slots, 44 for 11.
  auto m = mechanism(s, 8 + 4 * 12);
  ASSERT_TRUE(m.good());
  EXPECT_EQ(m.data[5], GetParam().slots);
  EXPECT_EQ(vdt::be16(m.data, 6), 4 * GetParam().slots);
  for (int slot = 0; slot < GetParam().slots; ++slot) {
    ASSERT_TRUE(s.load(slot).good()) << slot;
    m = mechanism(s, 8);
    ASSERT_EQ(m.data.size(), 8u);
    // The slot number is split: its low five bits are in byte 0 and its high three in the low bits
    // of byte 1. Slot 11 gives 0x0B and 0. The top three bits of byte 1 are a separate state, 1
    // with a disc loaded and 0 after the unload below.
    EXPECT_EQ((m.data[0] & 0x1F) | ((m.data[1] & 7) << 5), slot);
    EXPECT_EQ(m.data[1] >> 5, 1);
    // A disc change ends write enabling; each disc has its own content.
    EXPECT_FALSE(drive.write_enabled());
    // Has to be repeated after every load, since the load has just ended write enabling. The fill
    // is slot + 1, so that even slot 0 differs from an unrecorded sector, which reads as zero.
    ASSERT_TRUE(s.enable_writes());
    ASSERT_TRUE(s.write10(0, vdt::sectors(32, static_cast<std::uint8_t>(slot + 1))).good());
  }
  // Reads the stored images without loading the slots, once all writes are done, so a write that
  // landed on another slot's disc would show up here.
  for (int slot = 0; slot < GetParam().slots; ++slot) EXPECT_EQ(drive.read_image(slot, 0, 1)[0], slot + 1);
  EXPECT_EQ(drive.loaded_slot(), GetParam().slots - 1);
  // Slots count from 0, so the slot count itself is the first number out of range: 12 for a
  // 12-slot cartridge.
  EXPECT_EQ(s.load(GetParam().slots).kcq(), "5/24/00");

  auto ms6 = s.in(cdb12({0x1A, 0, 0x01, 0, 16}), 16);
  ASSERT_TRUE(ms6.good());
  EXPECT_EQ(ms6.data[1], GetParam().medium);
  // Bits 1 and 2 of the third header byte hold the cartridge type; type 2 appears as 0x04 before
  // the shift.
  EXPECT_EQ((ms6.data[2] >> 1) & 3, GetParam().cartridge_type);
  // Reads attributes from id 0x1100 on. After a 4-byte length, a one-byte attribute takes 6 bytes
  // (two of id, one of format, two of length, one of value), so the values stand at bytes 9, 15
  // and 21.
  auto a = s.in([] {
    auto c = cdb12({0xDA});
    vdt::put_be16(c, 4, 0x1100);
    vdt::put_be32(c, 6, 24);
    return c;
  }(), 24);
  EXPECT_EQ(a.data[9], GetParam().cartridge_type);
  EXPECT_EQ(a.data[21], GetParam().slots);

  // Unloading leaves no disc in the drive.
  ASSERT_TRUE(s.none(cdb12({0xA6, 0, 0, 0, 2})).good());
  m = mechanism(s);
  EXPECT_EQ(m.data[1] >> 5, 0);
  EXPECT_EQ(s.read10(0, 32).kcq(), "2/3A/00");
}

INSTANTIATE_TEST_SUITE_P(Cartridges, VdriveChanger,
                         ::testing::Values(Cartridge{0xE1, 12, 1}, Cartridge{0xE2, 12, 1}, Cartridge{0xF1, 11, 2},
                                           Cartridge{0xF2, 11, 2}, Cartridge{0xE5, 11, 2}),
                         [](const auto& i) {
                           // Names each case after its medium type, for example mE1. GoogleTest
                           // accepts only letters, digits and underscores in such names, and they
                           // must be unique.
                           char b[8];
                           std::snprintf(b, sizeof b, "m%02X", i.param.medium);
                           return std::string(b);
                         });

// An empty drive reports no medium and no slots. A newly inserted cartridge leaves one unit
// attention pending, which has to be taken by a command before the drive reports ready.
TEST(VdriveCartridge, RemovalInsertionAndUnitAttention) {
  jex::testing::TempRoot root;
  jex::sim::VirtualDrive drive(vdt::small_drive("QRS-K740U", 0xE1, true));
  Scsi s(drive.sg_node());
  drive.remove_cartridge();
  EXPECT_EQ(s.none(cdb12({0x00})).kcq(), "2/3A/00");
  auto m = mechanism(s);
  EXPECT_EQ(m.data[5], 0);
  EXPECT_EQ(m.data[1] >> 5, 0);
  // Identification still works without a cartridge.
  EXPECT_TRUE(s.in(cdb12({0x12, 0, 0, 0, 36}), 36).good());

  drive.insert_cartridge();
  // INQUIRY does not consume the unit attention; the next medium command does.
  EXPECT_TRUE(s.in(cdb12({0x12, 0, 0, 0, 36}), 36).good());
  EXPECT_EQ(s.none(cdb12({0x00})).kcq(), "6/28/00");
  EXPECT_TRUE(s.none(cdb12({0x00})).good());
}

TEST(VdriveCartridge, NotReadyWhileLoading) {
  jex::testing::TempRoot root;
  jex::sim::VirtualDrive drive(vdt::small_drive("QRS-K740U", 0xE1, true));
  Scsi s(drive.sg_node());
  // Without IMMED the load completes before the answer.
  drive.set("load-time-ms", "1");
  ASSERT_TRUE(s.load(3).good());
  EXPECT_TRUE(s.none(cdb12({0x00})).good());
  // With IMMED the drive answers at once and is busy loading.
  drive.set("load-time-ms", "60000");
  // Byte 1 holds IMMED and byte 8 the slot. The 60-second load time far outlasts the two checks
  // that follow, so they can't race with the end of the load.
  ASSERT_TRUE(s.none(cdb12({0xA6, 1, 0, 0, 3, 0, 0, 0, 2})).good());
  EXPECT_EQ(s.none(cdb12({0x00})).kcq(), "2/04/01");
  EXPECT_EQ(s.read10(0, 32).kcq(), "2/04/01");
}

TEST(VdriveCartridge, EjectHonoursPreventRemoval) {
  jex::testing::TempRoot root;
  jex::sim::VirtualDrive drive(vdt::small_drive());
  Scsi s(drive.sg_node());
  ASSERT_TRUE(s.none(cdb12({0x1E, 0, 0, 0, 1})).good());
  // The same eject command is sent twice. It is refused while removal is prevented and accepted
  // once that is lifted, after which the drive reports no medium.
  EXPECT_EQ(s.none(cdb12({0x1B, 0, 0, 0, 2})).kcq(), "5/53/02");
  ASSERT_TRUE(s.none(cdb12({0x1E, 0, 0, 0, 0})).good());
  ASSERT_TRUE(s.none(cdb12({0x1B, 0, 0, 0, 2})).good());
  EXPECT_EQ(s.none(cdb12({0x00})).kcq(), "2/3A/00");
}

TEST(VdriveFaults, WrongSlotAfterALoad) {
  jex::testing::TempRoot root;
  jex::sim::VirtualDrive drive(vdt::small_drive());
  Scsi s(drive.sg_node());
  drive.inject_wrong_slot(1);
  // The faulty load still answers good, so the host learns of the wrong disc from the mechanism
  // status: slot 4 was asked for and slot 5 is in the drive. The fault is spent after one load,
  // and the repeated load reaches slot 4.
  ASSERT_TRUE(s.load(4).good());
  auto m = mechanism(s);
  EXPECT_EQ(m.data[0] & 0x1F, 5);
  ASSERT_TRUE(s.load(4).good());
  EXPECT_EQ(mechanism(s).data[0] & 0x1F, 4);
}

TEST(VdriveFaults, SenseFaultsFireTheirCountThenStop) {
  jex::testing::TempRoot root;
  jex::sim::VirtualDrive drive(vdt::small_drive("QRS-K740U", 0xE2, true));
  Scsi s(drive.sg_node());
  ASSERT_TRUE(s.enable_writes());
  // The arming is kept as a closure so that it runs just before its own commands. Were all faults
  // armed up front, several cases sharing TEST UNIT READY would mix.
  struct Case {
    std::function<void()> arm;
    std::vector<std::uint8_t> cdb;
    int times;
    const char* kcq;
  };
  // In inject_sense the first argument is the opcode to hit and the last is the number of times. A
  // unit attention without explicit codes is 28/00.
  const std::vector<Case> cases = {
      {[&] { drive.inject_not_ready(3); }, cdb12({0x00}), 3, "2/04/01"},
      {[&] { drive.inject_unit_attention(2); }, cdb12({0x00}), 2, "6/28/00"},
      {[&] { drive.inject_unit_attention(1, 0x29, 0x00); }, cdb12({0x25}), 1, "6/29/00"},
      {[&] { drive.inject_sense(0x35, 3, 0x0C, 0x00, 2); }, cdb12({0x35}), 2, "3/0C/00"},
      {[&] { drive.inject_sense(0x00, 5, 0x27, 0x00, 1); }, cdb12({0x00}), 1, "5/27/00"},
  };
  for (const auto& c : cases) {
    c.arm();
    // Sends exactly as many commands as were armed, then one more that must succeed. For the first
    // case that is three answers of 2/04/01 and a good one, so nothing is left over for the next
    // case.
    for (int i = 0; i < c.times; ++i) EXPECT_EQ(s.none(c.cdb).kcq(), c.kcq) << c.kcq;
    EXPECT_TRUE(s.none(c.cdb).good()) << c.kcq;
  }
}

TEST(VdriveFaults, MediumErrorsOnChosenBlocks) {
  jex::testing::TempRoot root;
  jex::sim::VirtualDrive drive(vdt::small_drive("QRS-K740U", 0xE2, true));
  Scsi s(drive.sg_node());
  ASSERT_TRUE(s.enable_writes());
  // Block 100 fails once. The read of 96 to 127 runs into it, and the same read succeeds the
  // second time.
  drive.inject_read_error(100, 1, 1);
  auto r = s.read10(96, 32);
  EXPECT_EQ(r.kcq(), "3/11/00");
  // Sense bytes 3 to 6 name the failing block itself, 100, and not the start of the transfer, 96.
  EXPECT_EQ(vdt::be32(r.sense, 3), 100u);
  EXPECT_TRUE(s.read10(96, 32).good());
  EXPECT_TRUE(s.read10(64, 32).good());
  // Given no count, the write fault on blocks 200 to 203 stays until clear_faults.
  drive.inject_write_error(200, 4);
  auto w = s.write10(192, vdt::sectors(32, 9));
  EXPECT_EQ(w.kcq(), "3/0C/00");
  EXPECT_EQ(vdt::be32(w.sense, 3), 200u);
  EXPECT_EQ(s.write10(192, vdt::sectors(32, 9)).kcq(), "3/0C/00");  // for ever
  // A failed write stores nothing, not even block 192, which lies before the first bad block.
  EXPECT_EQ(drive.read_image(0, 192, 1)[0], 0);
  drive.clear_faults();
  EXPECT_TRUE(s.write10(192, vdt::sectors(32, 9)).good());
}

TEST(VdriveFaults, HostErrorAndIoctlFailure) {
  jex::testing::TempRoot root;
  jex::sim::VirtualDrive drive(vdt::small_drive("QRS-K740U", 0xE2, true));
  Scsi s(drive.sg_node());
  // Hits one READ(10), opcode 0x28. The ioctl returns 0 and the SCSI status is 0 as well; the
  // failure shows in host_status and the info bit alone, so a caller has to check those too.
  drive.inject_host_error(1, 0x28);
  auto r = s.read10(0, 32);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.host_status, 0x07);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.info & 1u, 1u);
  EXPECT_TRUE(s.read10(0, 32).good());

  // Here the ioctl itself fails, with -1 and errno, for two commands in a row. The third goes
  // through on the same descriptor.
  drive.inject_enomem(2);
  auto e = s.none(cdb12({0x00}));
  EXPECT_EQ(e.rc, -1);
  EXPECT_EQ(e.err, ENOMEM);
  EXPECT_EQ(s.none(cdb12({0x00})).err, ENOMEM);
  EXPECT_TRUE(s.none(cdb12({0x00})).good());
}

TEST(VdriveFaults, DriveVanishesMidCommand) {
  jex::testing::TempRoot root;
  jex::sim::VirtualDrive drive(vdt::small_drive());
  Scsi s(drive.sg_node());
  // The count includes the command that fails: the first command passes and the second finds the
  // drive gone.
  drive.inject_vanish(2);
  EXPECT_TRUE(s.none(cdb12({0x00})).good());
  auto r = s.read10(0, 32);
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.err, ENODEV);
  EXPECT_EQ(s.none(cdb12({0x00})).err, ENODEV);
  // The node is gone with the drive.
  EXPECT_FALSE(std::filesystem::exists(root.path().string() + drive.sg_node()));
  // Called by hand so that the root can be inspected while it still exists; stopping must clear
  // the rest of the tree even after the node has vanished.
  drive.stop();
  EXPECT_TRUE(std::filesystem::is_empty(root.path()));
}

TEST(VdriveFaults, CommandDurationFollowsTheSpeedModel) {
  jex::testing::TempRoot root;
  jex::sim::VirtualDrive drive(vdt::small_drive("QRS-K740U", 0xE2, true));
  // The second argument is a fixed time per command in microseconds. 30000 gives the 30 ms
  // expected below, even though TEST UNIT READY transfers no data.
  drive.set_speed(0, 30000);
  Scsi s(drive.sg_node());
  // The header is filled in by hand because the test needs its own time-out and the duration
  // field.
  sg_io_hdr_t h{};
  std::uint8_t cdb[12] = {0};
  std::uint8_t sense[32];
  h.interface_id = 'S';
  h.cmd_len = 12;
  h.cmdp = cdb;
  h.dxfer_direction = SG_DXFER_NONE;
  h.sbp = sense;
  h.mx_sb_len = 32;
  h.timeout = 60000;
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(jex::platform::sg_io(s.fd(), &h), 0);
  EXPECT_GE(h.duration, 30u);
  // The drive answers at once; the answer is handed on when the command completes.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(30));
  // A command that outlasts its time-out is aborted by the host.
  h.timeout = 5;
  // With 5 ms allowed for a 30 ms command, the call still returns 0, and the time-out is reported
  // as host status 0x03.
  ASSERT_EQ(jex::platform::sg_io(s.fd(), &h), 0);
  EXPECT_EQ(h.host_status, 0x03);
}

// Commands sent at once on two descriptors queue at the drive: the second
// transfer starts when the first has ended, not alongside it.
TEST(VdriveFaults, OverlappingCommandsQueueTheirTransferTime) {
  jex::testing::TempRoot root;
  jex::sim::VirtualDrive drive(vdt::small_drive("QRS-K740U", 0xE2, true));
  // The first argument is a rate in MB/s: 256 sectors of 2048 bytes are 524288 bytes, which take
  // 52.4 ms at 10 MB/s.
  drive.set_speed(10, 0);  // 256 sectors: 52 ms each
  Scsi a(drive.sg_node()), b(drive.sg_node());
  const auto t0 = std::chrono::steady_clock::now();
  std::thread other([&] { EXPECT_TRUE(b.read10(0, 256).good()); });
  EXPECT_TRUE(a.read10(256, 256).good());
  other.join();
  // One after the other, the transfers need 104.8 ms; side by side they would end after about 52.
  // It doesn't matter which thread gets in first.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(104));
}

}  // namespace
