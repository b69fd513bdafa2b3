// Recording: write enabling, write-once and rewritable semantics, tracks.
#include <gtest/gtest.h>

#include "jex/platform/write_key.h"
#include "jex/testing/temp_root.h"
#include "scsi_helpers.h"

namespace {

using vdt::cdb12;
using vdt::Scsi;

vdt::Result format_wo(Scsi& s) {
  std::vector<std::uint8_t> list = {0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0};
  return s.out(cdb12({0x04, 0x11}), list);
}

TEST(VdriveMedia, WritesNeedTheWriteEnableExchange) {
  jex::testing::TempRoot root;
  jex::sim::VirtualDrive drive(vdt::small_drive("QRS-K740U", 0xE2, true));
  Scsi s(drive.sg_node());
  EXPECT_EQ(s.write10(0, vdt::sectors(32, 1)).kcq(), "5/27/00");

  // A challenge answered with the wrong key is refused; a key without a challenge too.
  auto c8 = cdb12({0xC8});
  EXPECT_EQ(s.none(c8).kcq(), "5/2C/00");
  auto key = s.in(cdb12({0xC7}), 8);
  ASSERT_TRUE(key.good());
  ASSERT_EQ(key.data.size(), 8u);
  EXPECT_EQ(vdt::be16(key.data, 0), 6);
  jex::platform::ProtectKey ch{key.data[4], key.data[5], key.data[6], key.data[7]};
  auto ans = jex::platform::write_enable_answer(ch);
  c8[6] = static_cast<std::uint8_t>(ans[0] ^ 0xFF);
  EXPECT_EQ(s.none(c8).kcq(), "5/6F/00");
  EXPECT_FALSE(drive.write_enabled());

  // The right answer lifts the protection, the SWP bit says so, writes pass.
  std::copy(ans.begin(), ans.end(), c8.begin() + 6);
  ASSERT_TRUE(s.none(c8).good());
  EXPECT_TRUE(drive.write_enabled());
  auto swp = s.in(cdb12({0x5A, 0, 0x1C, 0, 0, 0, 0, 0, 16}), 16);
  EXPECT_EQ(swp.data[12] & 1, 0);
  EXPECT_TRUE(s.write10(0, vdt::sectors(32, 7)).good());
  // The held challenge may be answered again.
  EXPECT_TRUE(s.none(c8).good());

  // Byte 1 = 1 with the same answer restores the protection.
  c8[1] = 1;
  ASSERT_TRUE(s.none(c8).good());
  EXPECT_FALSE(drive.write_enabled());
  EXPECT_EQ(s.write10(0, vdt::sectors(32, 1)).kcq(), "5/27/00");
  EXPECT_EQ(drive.read_image(0, 0, 1)[0], 7);
}

TEST(VdriveMedia, CartridgeTabRefusesWrites) {
  jex::testing::TempRoot root;
  jex::sim::VirtualDrive drive(vdt::small_drive("QRS-K740U", 0xE2, true));
  Scsi s(drive.sg_node());
  ASSERT_TRUE(s.enable_writes());
  drive.set_write_protect_tab(true);
  EXPECT_EQ(s.write10(0, vdt::sectors(32, 1)).kcq(), "7/27/00");
  auto mech = s.in(cdb12({0xBD, 0, 0, 0, 0, 0, 0, 0, 0, 12}), 12);
  EXPECT_EQ(mech.data[9] & 1, 1);
}

TEST(VdriveMedia, WriteOnceDiscFromBlankToFinalized) {
  jex::testing::TempRoot root;
  jex::sim::VirtualDrive drive(vdt::small_drive("QRS-K740U", 0xE1, false));
  Scsi s(drive.sg_node());
  const std::uint32_t n = 65536;

  // Blank: reads say unformatted, the format capacity says type 1.
  EXPECT_EQ(s.read10(0, 32).kcq(), "5/30/10");
  auto fc = s.in(cdb12({0x23, 0, 0, 0, 0, 0, 0, 0, 12}), 12);
  ASSERT_TRUE(fc.good());
  EXPECT_EQ(fc.data[3], 8);
  EXPECT_EQ(vdt::be32(fc.data, 4), n);
  EXPECT_EQ(fc.data[8] & 3, 1);
  auto di = s.in(cdb12({0x51, 0, 0, 0, 0, 0, 0, 0, 32}), 32);
  EXPECT_EQ(di.data[2] & 3, 0);

  EXPECT_EQ(format_wo(s).kcq(), "5/27/00");
  ASSERT_TRUE(s.enable_writes());
  ASSERT_TRUE(format_wo(s).good());
  EXPECT_EQ(format_wo(s).kcq(), "5/2C/00");  // a write-once disc formats once
  di = s.in(cdb12({0x51, 0, 0, 0, 0, 0, 0, 0, 32}), 32);
  EXPECT_EQ(di.data[2] & 3, 1);  // incomplete
  EXPECT_EQ(di.data[6], 1);      // last track in last session

  // Sequential recording at the NWA; away from it is refused.
  ASSERT_TRUE(s.write10(0, vdt::sectors(32, 0xA1)).good());
  EXPECT_EQ(drive.nwa(0), 32u);
  auto far = s.write10(64, vdt::sectors(32, 0xA2));
  EXPECT_EQ(far.kcq(), "5/21/02");
  EXPECT_EQ(vdt::be32(far.sense, 3), 64u);
  EXPECT_EQ(far.sense[0], 0xF0);
  ASSERT_TRUE(s.write10(32, vdt::sectors(64, 0xA3)).good());
  EXPECT_EQ(drive.nwa(0), 96u);

  // Recorded blocks may be written again (pseudo-overwrite), the count of
  // replacements goes down.
  auto pow = s.in(cdb12({0x51, 2, 0, 0, 0, 0, 0, 0, 16}), 16);
  const std::uint32_t before = vdt::be32(pow.data, 8);
  ASSERT_TRUE(s.write10(0, vdt::sectors(32, 0xB1)).good());
  pow = s.in(cdb12({0x51, 2, 0, 0, 0, 0, 0, 0, 16}), 16);
  EXPECT_EQ(vdt::be32(pow.data, 8), before - 1);
  auto back = s.read10(0, 32);
  ASSERT_TRUE(back.good());
  EXPECT_EQ(back.data, vdt::sectors(32, 0xB1));
  EXPECT_EQ(drive.read_image(0, 40, 1), vdt::sectors(1, 0xA3));

  // The last track: a reservation at N-288 splits the disc.
  auto rt = cdb12({0x53, 1});
  vdt::put_be32(rt, 2, n - 288);
  ASSERT_TRUE(s.none(rt).good());
  auto t1 = s.in(cdb12({0x52, 1, 0, 0, 0, 1, 0, 0, 52}), 52);
  ASSERT_TRUE(t1.good());
  EXPECT_EQ(vdt::be32(t1.data, 8), 0u);
  EXPECT_EQ(vdt::be32(t1.data, 12), 96u);
  EXPECT_EQ(t1.data[7] & 1, 1);
  EXPECT_EQ(vdt::be32(t1.data, 24), n - 288);
  auto t2 = s.in(cdb12({0x52, 1, 0, 0, 0, 2, 0, 0, 52}), 52);
  EXPECT_EQ(vdt::be32(t2.data, 8), n - 288);
  EXPECT_EQ(vdt::be32(t2.data, 12), n - 288);
  EXPECT_EQ(vdt::be32(t2.data, 16), 288u);
  di = s.in(cdb12({0x51, 0, 0, 0, 0, 0, 0, 0, 32}), 32);
  EXPECT_EQ(di.data[6], 2);
  auto tr = s.in(cdb12({0x51, 1, 0, 0, 0, 0, 0, 0, 12}), 12);
  EXPECT_EQ(vdt::be16(tr.data, 6), 2);
  // Track 0: the track being appended to, from its NWA.
  auto t0 = s.in(cdb12({0x52, 1, 0, 0, 0, 0, 0, 0, 52}), 52);
  ASSERT_TRUE(t0.good());
  EXPECT_EQ(vdt::be32(t0.data, 8), 96u);
  // A write across the track boundary is refused.
  EXPECT_EQ(s.write10(n - 288 - 16, vdt::sectors(32, 1)).kcq(), "5/21/02");
  ASSERT_TRUE(s.write10(n - 288, vdt::sectors(32, 1)).good());

  // Finalizing closes the disc for good.
  ASSERT_TRUE(s.none(cdb12({0x5B, 0, 6, 0, 0, 1})).good());
  di = s.in(cdb12({0x51, 0, 0, 0, 0, 0, 0, 0, 32}), 32);
  EXPECT_EQ(di.data[2] & 3, 2);
  EXPECT_EQ(s.write10(96, vdt::sectors(32, 1)).kcq(), "7/27/00");
  EXPECT_EQ(drive.disc_state(0), "finalized");
}

TEST(VdriveMedia, ThirdGenerationOverwriteNeedsAReservedRange) {
  jex::testing::TempRoot root;
  jex::sim::VirtualDrive drive(vdt::small_drive("QRS-K850U", 0xF2, true));
  Scsi s(drive.sg_node());
  ASSERT_TRUE(s.enable_writes());
  ASSERT_TRUE(s.write10(0, vdt::sectors(128, 1)).good());
  EXPECT_EQ(s.write10(0, vdt::sectors(32, 2)).kcq(), "5/21/02");
  auto d2 = cdb12({0xD2});
  vdt::put_be32(d2, 4, 0);
  vdt::put_be32(d2, 8, 128);
  ASSERT_TRUE(s.none(d2).good());
  EXPECT_TRUE(s.write10(0, vdt::sectors(32, 2)).good());
  // A reservation covers the whole recording units it touches.
  vdt::put_be32(d2, 4, 300);
  vdt::put_be32(d2, 8, 10);
  ASSERT_TRUE(s.none(d2).good());
  EXPECT_EQ(s.write10(0, vdt::sectors(32, 3)).kcq(), "5/21/02");
  ASSERT_TRUE(s.write10(128, vdt::sectors(128, 4)).good());
  ASSERT_TRUE(s.write10(256, vdt::sectors(128, 4)).good());
  EXPECT_TRUE(s.write10(256, vdt::sectors(32, 5)).good());
  // Pseudo-overwrite replacements run out.
  drive.set("pow-remaining", "1");
  EXPECT_TRUE(s.write10(288, vdt::sectors(32, 6)).good());
  EXPECT_EQ(s.write10(320, vdt::sectors(32, 6)).kcq(), "3/0C/00");
}

TEST(VdriveMedia, RewritableFormatEraseAndRandomWrites) {
  jex::testing::TempRoot root;
  jex::sim::VirtualDrive drive(vdt::small_drive("QRS-K740U", 0xE2, false));
  Scsi s(drive.sg_node());
  ASSERT_TRUE(s.enable_writes());
  EXPECT_EQ(s.write10(0, vdt::sectors(32, 1)).kcq(), "5/30/10");
  std::vector<std::uint8_t> list = {0, 0x02, 0, 8, 0, 0, 0xFF, 0xFF, 0, 0, 0x08, 0};
  ASSERT_TRUE(s.out(cdb12({0x04, 0x17}), list).good());
  ASSERT_TRUE(s.write10(1000, vdt::sectors(32, 5)).good());
  ASSERT_TRUE(s.write10(64, vdt::sectors(32, 6)).good());
  EXPECT_EQ(s.read10(1000, 32).data, vdt::sectors(32, 5));
  auto fc = s.in(cdb12({0x23, 0, 0, 0, 0, 0, 0, 0, 12}), 12);
  EXPECT_EQ(fc.data[8] & 3, 2);
  // A new format erases the disc.
  ASSERT_TRUE(s.out(cdb12({0x04, 0x17}), list).good());
  EXPECT_EQ(s.read10(1000, 32).data, vdt::sectors(32, 0));
  EXPECT_EQ(s.read10(65536 - 16, 32).kcq(), "5/21/00");
}

}  // namespace
