// The command sequence of a first format of a write-once disc, as the
// driver's automatic format sends it, on both disc families.
#include <gtest/gtest.h>

#include "jex/testing/temp_root.h"
#include "scsi_helpers.h"

namespace {

using vdt::cdb12;
using vdt::Scsi;

// Takes a blank simulated disc through formatting, the fixed areas, metadata, an attribute write,
// the track split and the closing anchor, then checks the stored image and the next writable
// address. The order matters: sequential writes must meet the next writable address, and the later
// writes into fixed areas go over sectors already recorded. The family decides the write sizes and
// whether a range is reserved before each group.
struct Family {
  std::uint8_t medium;
  std::uint32_t tail;    // size of the last track
  std::uint32_t unit;    // sectors per write of the fixed areas
  bool reserve;          // overwrites need a reserved range
};

class VdriveFormatFlow : public ::testing::TestWithParam<Family> {};

TEST_P(VdriveFormatFlow, FirstFormatOfAWriteOnceDisc) {
  jex::testing::TempRoot root;
  const auto f = GetParam();
  jex::sim::VirtualDrive drive(vdt::small_drive("QRS-K850U", f.medium, false));
  Scsi s(drive.sg_node());
  const std::uint32_t n = 65536;
  // Turns a result into text so that a failed check prints the sense triple.
  auto ok = [](const vdt::Result& r) { return r.good() ? std::string("GOOD") : r.kcq(); };
  auto reserve = [&](std::uint32_t lba, std::uint32_t count) {
    if (!f.reserve) return;
    auto c = cdb12({0xD2});
    vdt::put_be32(c, 4, lba);
    vdt::put_be32(c, 8, count);
    ASSERT_EQ(ok(s.none(c)), "GOOD");
  };
  // Reserve, write, flush, then verify. The verify covers at most 32 sectors, even for a group of
  // 256.
  auto group = [&](std::uint32_t lba, std::uint32_t count, std::uint8_t fill) {
    reserve(lba, count);
    ASSERT_EQ(ok(s.write10(lba, vdt::sectors(count, fill))), "GOOD") << lba;
    ASSERT_EQ(ok(s.none(cdb12({0x35}))), "GOOD");
    auto v = cdb12({0x2F});
    vdt::put_be32(v, 2, lba);
    vdt::put_be16(v, 7, std::min<std::uint32_t>(count, 32));
    ASSERT_EQ(ok(s.none(v)), "GOOD");
  };
  // Asks for track 1 afresh on each call, as the address moves with the writes; it stands at bytes
  // 12 to 15.
  auto nwa1 = [&] {
    auto t = s.in(cdb12({0x52, 1, 0, 0, 0, 1, 0, 0, 52}), 52);
    return vdt::be32(t.data, 12);
  };

  auto di = s.in(cdb12({0x51, 0, 0, 0, 0, 0, 0, 0, 32}), 32);
  ASSERT_EQ(di.data[6], 1);
  ASSERT_TRUE(s.enable_writes());
  ASSERT_EQ(ok(s.out(cdb12({0x04, 0x11}), {0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0})), "GOOD");
  di = s.in(cdb12({0x51, 0, 0, 0, 0, 0, 0, 0, 32}), 32);
  ASSERT_EQ(di.data[2] & 3, 1);
  EXPECT_EQ(nwa1(), 0u);
  auto cap = s.in(cdb12({0x25}), 8);
  ASSERT_EQ(vdt::be32(cap.data, 0) + 1, n);
  // An 8-byte header and a 20-byte page: 0x12 is 18, the page length without its first two bytes.
  std::vector<std::uint8_t> p20(28, 0);
  p20[1] = 0x14;
  p20[8] = 0x20;
  p20[9] = 0x12;
  vdt::put_be32(p20, 16, n - 1);
  auto sel = cdb12({0x55, 0x10});
  vdt::put_be16(sel, 7, 28);
  ASSERT_EQ(ok(s.out(sel, p20)), "GOOD");

  if (f.reserve) {
    // The AD family pads the start of track 1 first.
    for (std::uint32_t lba = 0; lba < 4352; lba += 128) ASSERT_EQ(ok(s.write10(lba, vdt::sectors(128, 0))), "GOOD");
  }
  // On BD these groups fill sectors 0 to 4351 in order without a gap. On AD they overwrite the
  // padding. Either way track 1 continues at 4352.
  group(0, f.unit, 0x11);                                           // recognition sequence
  if (!f.reserve)
    for (std::uint32_t lba = 32; lba < 256; lba += 32) group(lba, 32, 0);
  group(256, f.unit, 0x22);                                         // first anchor
  if (!f.reserve)
    for (std::uint32_t lba = 288; lba < 4352; lba += 32) group(lba, 32, 0);
  const std::uint32_t n1 = nwa1();
  EXPECT_EQ(n1, 4352u);
  group(n1, 32, 0x33);                                              // metadata
  const std::uint32_t n2 = nwa1();
  EXPECT_EQ(n2, n1 + 32);
  group(n2, 32, 0x44);                                              // metadata entries
  // Both ranges are already recorded, so these are overwrites and leave the next writable address
  // alone.
  group(f.reserve ? 384 : 288, f.reserve ? 256 : 32, 0x55);         // descriptor sequences
  group(f.reserve ? 640 : 320, f.reserve ? 128 : 32, 0x66);         // integrity sequence

  std::vector<std::uint8_t> cm(472, 0);
  // The length field doesn't count its own four bytes: 472 - 4 = 468.
  vdt::put_be32(cm, 0, 468);
  vdt::put_be16(cm, 4, 0x0800);
  vdt::put_be16(cm, 7, 8);
  auto wa = cdb12({0xDB});
  vdt::put_be32(wa, 6, 472);
  ASSERT_EQ(ok(s.out(wa, cm)), "GOOD");

  auto rt = cdb12({0x53, 1});
  // The address where the second track begins: 65248 with a tail of 288, 65024 with 512.
  vdt::put_be32(rt, 2, n - f.tail);
  ASSERT_EQ(ok(s.none(rt)), "GOOD");
  if (f.reserve) {
    for (std::uint32_t lba = n - f.tail; lba < n; lba += 128) ASSERT_EQ(ok(s.write10(lba, vdt::sectors(128, 0))), "GOOD");
  } else {
    // Stops 32 sectors short of the end, which the last anchor fills. The AD branch pads to the
    // end and overwrites.
    for (std::uint32_t lba = n - 288; lba < n - 32; lba += 32) ASSERT_EQ(ok(s.write10(lba, vdt::sectors(32, 0))), "GOOD");
  }
  group(n - f.unit, f.unit, 0x77);                                  // last anchor

  di = s.in(cdb12({0x51, 0, 0, 0, 0, 0, 0, 0, 32}), 32);
  EXPECT_EQ(di.data[6], 2);  // formatted: two tracks in the last session
  EXPECT_EQ(di.data[2] & 3, 1);
  EXPECT_EQ(drive.read_image(0, f.reserve ? 384 : 288, 1)[0], 0x55);
  EXPECT_EQ(drive.read_image(0, n - 1, 1)[0], 0x77);
  // 4352 + 32 + 32 = 4416: just the two metadata groups have moved it.
  EXPECT_EQ(drive.nwa(0), n2 + 32);
}

INSTANTIATE_TEST_SUITE_P(Families, VdriveFormatFlow,
                         ::testing::Values(Family{0xE1, 288, 32, false}, Family{0xF2, 512, 128, true}),
                         [](const auto& i) { return std::string(i.param.reserve ? "AD2" : "BD"); });

}  // namespace
