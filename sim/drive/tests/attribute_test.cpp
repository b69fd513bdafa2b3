// Cartridge memory through READ/WRITE ATTRIBUTE in both command forms.
#include <gtest/gtest.h>

#include "jex/testing/temp_root.h"
#include "scsi_helpers.h"

namespace {

using vdt::cdb12;
using vdt::Scsi;

struct Form {
  const char* product;
  bool vendor;  // 12-byte 0xDA/0xDB instead of 16-byte 0x8C/0x8D
};

class VdriveAttributes : public ::testing::TestWithParam<Form> {
 protected:
  std::vector<std::uint8_t> read_cdb(std::uint16_t id, std::uint32_t alloc, std::uint8_t sa = 0) const {
    if (GetParam().vendor) {
      auto c = cdb12({0xDA, sa});
      vdt::put_be16(c, 4, id);
      vdt::put_be32(c, 6, alloc);
      return c;
    }
    std::vector<std::uint8_t> c(16, 0);
    c[0] = 0x8C;
    c[1] = sa;
    vdt::put_be16(c, 8, id);
    vdt::put_be32(c, 10, alloc);
    return c;
  }
  std::vector<std::uint8_t> write_cdb(std::uint32_t len) const {
    if (GetParam().vendor) {
      auto c = cdb12({0xDB});
      vdt::put_be32(c, 6, len);
      return c;
    }
    std::vector<std::uint8_t> c(16, 0);
    c[0] = 0x8D;
    vdt::put_be32(c, 10, len);
    return c;
  }
  // The host's parameter list: (value length + 12) rounded down to 4.
  static std::vector<std::uint8_t> list(std::uint16_t id, const std::vector<std::uint8_t>& value) {
    std::vector<std::uint8_t> l((value.size() + 12) & ~size_t{3}, 0);
    vdt::put_be32(l, 0, static_cast<std::uint32_t>(l.size() - 4));
    vdt::put_be16(l, 4, id);
    vdt::put_be16(l, 7, static_cast<std::uint32_t>(value.size()));
    std::copy(value.begin(), value.end(), l.begin() + 9);
    return l;
  }
  vdt::Result write(Scsi& s, std::uint16_t id, const std::vector<std::uint8_t>& value) {
    auto l = list(id, value);
    return s.out(write_cdb(static_cast<std::uint32_t>(l.size())), l);
  }
};

TEST_P(VdriveAttributes, ReadsWritesAndProtection) {
  jex::testing::TempRoot root;
  jex::sim::VirtualDrive drive(vdt::small_drive(GetParam().product));
  Scsi s(drive.sg_node());
  ASSERT_TRUE(s.enable_writes());

  // The other form does not exist on this model.
  std::vector<std::uint8_t> other = GetParam().vendor ? std::vector<std::uint8_t>(16, 0) : cdb12({0xDA});
  other[0] = GetParam().vendor ? 0x8C : 0xDA;
  EXPECT_EQ(s.in(other, 12).kcq(), "5/20/00");

  // 0x0D03 with a 12-byte allocation: header, attribute header, value, then
  // the start of the next attribute.
  auto r = s.in(read_cdb(0x0D03, 12), 12);
  ASSERT_TRUE(r.good()) << r.kcq();
  ASSERT_EQ(r.data.size(), 12u);
  EXPECT_GE(vdt::be32(r.data, 0), 6u);
  EXPECT_EQ(vdt::be16(r.data, 4), 0x0D03);
  EXPECT_EQ(r.data[6], 0x00);
  EXPECT_EQ(vdt::be16(r.data, 7), 1);
  EXPECT_EQ(r.data[9], 0);

  // Medium serial number: 32 ASCII bytes, read-only.
  r = s.in(read_cdb(0x0401, 44), 44);
  ASSERT_TRUE(r.good());
  EXPECT_EQ(vdt::be16(r.data, 4), 0x0401);
  EXPECT_EQ(r.data[6], 0x81);
  EXPECT_EQ(vdt::be16(r.data, 7), 32);
  EXPECT_EQ(vdt::text(r.data, 9, 10), "CMVD123456");
  EXPECT_EQ(write(s, 0x0401, std::vector<std::uint8_t>(32, 'x')).kcq(), "5/26/00");

  // The cartridge descriptors come in one read.
  r = s.in(read_cdb(0x1100, 24), 24);
  ASSERT_TRUE(r.good());
  EXPECT_EQ(vdt::be16(r.data, 4), 0x1100);
  EXPECT_EQ(r.data[9], 1);
  EXPECT_EQ(vdt::be16(r.data, 10), 0x1101);
  EXPECT_EQ(r.data[15], 1);
  EXPECT_EQ(vdt::be16(r.data, 16), 0x1102);
  EXPECT_EQ(r.data[21], 12);

  // A host attribute written and read back; an absent one answers with the next.
  std::vector<std::uint8_t> vuvi(128, 0);
  vuvi[0] = 'J';
  vuvi[127] = 0x5A;
  ASSERT_TRUE(write(s, 0x1500, vuvi).good());
  r = s.in(read_cdb(0x1500, 140), 140);
  ASSERT_TRUE(r.good());
  EXPECT_EQ(vdt::be16(r.data, 7), 128);
  EXPECT_EQ(std::vector<std::uint8_t>(r.data.begin() + 9, r.data.begin() + 137), vuvi);
  EXPECT_EQ(drive.attribute(0x1500), vuvi);
  r = s.in(read_cdb(0x14FF, 140), 140);
  EXPECT_EQ(vdt::be16(r.data, 4), 0x1500);

  // Protected cartridge memory: only the protect attribute itself may change.
  ASSERT_TRUE(write(s, 0x0D03, {1}).good());
  EXPECT_EQ(write(s, 0x0D00, {3}).kcq(), "7/27/00");
  ASSERT_TRUE(write(s, 0x0D03, {0}).good());
  ASSERT_TRUE(write(s, 0x0D00, {3}).good());
  EXPECT_EQ(drive.attribute(0x0D00), std::vector<std::uint8_t>{3});

  // Attribute list (service action 1).
  r = s.in(read_cdb(0, 64, 1), 64);
  ASSERT_TRUE(r.good());
  EXPECT_EQ(vdt::be16(r.data, 4), 0x0007);

  // Failing reads, once.
  drive.inject_attribute_read_error(1, 0x0D00);
  EXPECT_EQ(s.in(read_cdb(0x0D03, 12), 12).status, 0);
  EXPECT_EQ(s.in(read_cdb(0x0D00, 12), 12).kcq(), "3/11/00");
  EXPECT_TRUE(s.in(read_cdb(0x0D00, 12), 12).good());

  // For ever, until cleared.
  drive.inject_attribute_read_error(-1, 0x0D00);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(s.in(read_cdb(0x0D00, 12), 12).kcq(), "3/11/00");
  drive.clear_faults();
  EXPECT_TRUE(s.in(read_cdb(0x0D00, 12), 12).good());
}

INSTANTIATE_TEST_SUITE_P(Forms, VdriveAttributes,
                         ::testing::Values(Form{"QRS-K740F", false}, Form{"QRS-K61U", false},
                                           Form{"QRS-K850U", true}, Form{"QLX-K960F", true}),
                         [](const auto& i) {
                           std::string n = i.param.product;
                           n.erase(std::remove(n.begin(), n.end(), '-'), n.end());
                           return n;
                         });

TEST(VdriveAttributesWrite, FormatRecordOf472Bytes) {
  jex::testing::TempRoot root;
  jex::sim::VirtualDrive drive(vdt::small_drive("QRS-K740U"));
  Scsi s(drive.sg_node());
  // Two attributes and three trailing zero bytes, as the formatter sends them.
  std::vector<std::uint8_t> l(4 + 13 + 9 + 3, 0);
  vdt::put_be32(l, 0, static_cast<std::uint32_t>(l.size() - 4));
  vdt::put_be16(l, 4, 0x0800);
  l[6] = 1;
  vdt::put_be16(l, 7, 8);
  std::copy_n("QORV    ", 8, l.begin() + 9);
  vdt::put_be16(l, 17, 0x0805);
  vdt::put_be16(l, 20, 1);
  l[22] = 0x80;
  std::vector<std::uint8_t> c(16, 0);
  c[0] = 0x8D;
  vdt::put_be32(c, 10, static_cast<std::uint32_t>(l.size()));
  ASSERT_TRUE(s.enable_writes());
  ASSERT_TRUE(s.out(c, l).good());
  EXPECT_EQ(vdt::text(*drive.attribute(0x0800), 0, 8), "QORV    ");
  EXPECT_EQ(drive.attribute(0x0805), std::vector<std::uint8_t>{0x80});
}

}  // namespace

namespace {

struct FreshCartridge {
  const char* product;
  std::uint8_t medium;
  std::uint8_t kind, generation, discs;
  std::uint64_t bytes;
  const char* name;
};

class VdriveFreshCartridge : public ::testing::TestWithParam<FreshCartridge> {};

// What the tools name and derive a medium from.
TEST_P(VdriveFreshCartridge, DescribesItsMedium) {
  jex::testing::TempRoot root;
  auto o = vdt::small_drive(GetParam().product, GetParam().medium);
  o.spec.capacity = 0;  // nominal size
  jex::sim::VirtualDrive drive(o);
  const auto p = GetParam();
  EXPECT_EQ(drive.attribute(0x0408), std::vector<std::uint8_t>{p.kind});
  EXPECT_EQ(drive.attribute(0x0409), (std::vector<std::uint8_t>{0, 0}));
  EXPECT_EQ(drive.attribute(0x1101), std::vector<std::uint8_t>{1});
  EXPECT_EQ(drive.attribute(0x1102), std::vector<std::uint8_t>{p.discs});
  EXPECT_EQ(drive.attribute(0x1105), std::vector<std::uint8_t>{p.generation});
  auto cap = *drive.attribute(0x1103);
  std::uint64_t bytes = 0;
  for (auto b : cap) bytes = (bytes << 8) | b;
  EXPECT_EQ(bytes, p.bytes);
  auto name = *drive.attribute(0x1104);
  std::string n(name.begin(), name.end());
  EXPECT_EQ(n.substr(0, n.find_last_not_of(' ') + 1), p.name);
}

INSTANTIATE_TEST_SUITE_P(Media, VdriveFreshCartridge,
                         ::testing::Values(FreshCartridge{"QRS-K740U", 0xE1, 0x80, 1, 12, 300303777792ull, "QCR101R"},
                                           FreshCartridge{"QRS-K740U", 0xE6, 0x00, 1, 12, 1201240276992ull, "QCR4040RE"},
                                           FreshCartridge{"QRS-K850U", 0xF1, 0x80, 2, 11, 3300062920704ull, "QCR6060R"},
                                           FreshCartridge{"QLX-K960F", 0xF2, 0x80, 3, 11, 5500062920704ull, "QMV8080R"}),
                         [](const auto& i) {
                           char b[8];
                           std::snprintf(b, sizeof b, "m%02X", i.param.medium);
                           return std::string(b);
                         });

}  // namespace
