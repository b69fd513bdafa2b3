// Vendor commands, firmware download, drive log and the disc structures.
#include <gtest/gtest.h>

#include <functional>

#include "jex/testing/temp_root.h"
#include "scsi_helpers.h"

namespace {

using vdt::cdb12;
using vdt::Scsi;

// Offset and length go out as 24-bit big-endian numbers, so 32768 becomes 00 80 00 and anything
// above 0xFFFFFF loses its top byte. Empty data makes it a command without a data phase, which is
// how modes 1, 4 and 5 are sent below.
vdt::Result write_buffer(Scsi& s, std::uint8_t mode, std::uint32_t offset, const std::vector<std::uint8_t>& data) {
  auto c = cdb12({0x3B, mode, 1});
  c[3] = static_cast<std::uint8_t>(offset >> 16);
  c[4] = static_cast<std::uint8_t>(offset >> 8);
  c[5] = static_cast<std::uint8_t>(offset);
  const std::uint32_t len = static_cast<std::uint32_t>(data.size());
  c[6] = static_cast<std::uint8_t>(len >> 16);
  c[7] = static_cast<std::uint8_t>(len >> 8);
  c[8] = static_cast<std::uint8_t>(len);
  c[9] = 0x80;
  return data.empty() ? s.none(c) : s.out(c, data);
}

// The modes have to come in order: 4 opens a download, 2 delivers the blocks, 5 starts the update
// and 1 polls it.
TEST(VdriveFirmware, DownloadPolledToCompletion) {
  jex::testing::TempRoot root;
  auto o = vdt::small_drive("QRS-K740U");
  o.spec.cartridge = false;
  jex::sim::VirtualDrive drive(o);
  drive.set("fw-steps", "3");
  drive.set("fw-revision", "1901");
  Scsi s(drive.sg_node());
  EXPECT_EQ(s.none(cdb12({0x00})).kcq(), "2/3A/00");  // the update runs on an empty drive

  EXPECT_EQ(write_buffer(s, 0x05, 0, {}).kcq(), "5/2C/00");  // nothing downloaded
  ASSERT_TRUE(write_buffer(s, 0x04, 0, {}).good());
  std::vector<std::uint8_t> block(32768, 0x5A);
  ASSERT_TRUE(write_buffer(s, 0x02, 0, block).good());
  EXPECT_EQ(write_buffer(s, 0x02, 0, block).kcq(), "5/24/00");  // offsets must follow on
  // The refused repeat must leave the download as it was: 32768 bytes have arrived, so the next
  // accepted offset is still 32768.
  ASSERT_TRUE(write_buffer(s, 0x02, 32768, block).good());
  ASSERT_TRUE(write_buffer(s, 0x05, 0, {}).good());
  // No waiting is needed, since each poll counts as one step: with fw-steps at 3, three polls
  // answer not ready and the fourth is good. The ASSERT keeps the sense bytes from being read
  // after some other answer.
  for (int step = 1; step <= 3; ++step) {
    auto p = write_buffer(s, 0x01, 0, {});
    ASSERT_EQ(p.kcq(), "2/80/00") << step;
    EXPECT_EQ(p.sense[3], 1);     // phase
    EXPECT_EQ(p.sense[4], 3);     // final step
    EXPECT_EQ(p.sense[5], step);  // current step
  }
  EXPECT_TRUE(write_buffer(s, 0x01, 0, {}).good());
  auto inq = s.in(cdb12({0x12, 0, 0, 0, 36}), 36);
  EXPECT_EQ(vdt::text(inq.data, 32, 4), "1901");
  // Reset by drive control (mode 0 model: 0xE6).
  EXPECT_TRUE(s.none(cdb12({0xE6, 1, 0, 0, ' ', ' ', ' ', ' ', 'V', 'D', '1', '2'})).good());
}

TEST(VdriveFirmware, UpdateErrorReportsItsCode) {
  jex::testing::TempRoot root;
  jex::sim::VirtualDrive drive(vdt::small_drive());
  Scsi s(drive.sg_node());
  ASSERT_TRUE(write_buffer(s, 0x04, 0, {}).good());
  ASSERT_TRUE(write_buffer(s, 0x02, 0, std::vector<std::uint8_t>(32768, 1)).good());
  ASSERT_TRUE(write_buffer(s, 0x05, 0, {}).good());
  // Injected once the update has been started, so that the next poll reports it.
  drive.inject_firmware_error(0x1234);
  auto p = write_buffer(s, 0x01, 0, {});
  EXPECT_EQ(p.kcq(), "3/73/04");
  // The code comes back one hex digit to a byte: 0x1234 gives 1, 2, 3, 4 in sense bytes 3 to 6.
  EXPECT_EQ(std::vector<std::uint8_t>(p.sense.begin() + 3, p.sense.begin() + 7),
            (std::vector<std::uint8_t>{1, 2, 3, 4}));
}

// Operation codes that depend on the product. Each product must accept control and log_size and
// refuse other_control, the control code of the other case: 0xE6 and 0xDC trade places between the
// two.
struct VendorCase {
  const char* product;
  std::uint8_t control, log_size, other_control;
};

class VdriveVendor : public ::testing::TestWithParam<VendorCase> {};

TEST_P(VdriveVendor, ControlAlarmAndLog) {
  jex::testing::TempRoot root;
  jex::sim::VirtualDrive drive(vdt::small_drive(GetParam().product));
  drive.set("log-blocks", "2");
  Scsi s(drive.sg_node());
  const auto p = GetParam();
  EXPECT_EQ(s.none(cdb12({p.other_control, 1, 2})).kcq(), "5/20/00");

  // Alarm set by the driver's error report, read back, cleared.
  ASSERT_TRUE(s.none(cdb12({p.control, 1, 1, 0x21, ' ', ' ', ' ', ' ', 'V', 'D', '1', '2'})).good());
  auto a = s.in(cdb12({0xC3}), 336);
  ASSERT_EQ(a.data.size(), 336u);
  EXPECT_EQ(a.data[0], 0x21);
  EXPECT_GT(a.data[3], 4);
  ASSERT_TRUE(s.none(cdb12({p.control, 1, 2, 0})).good());
  a = s.in(cdb12({0xC3}), 16);
  EXPECT_EQ(a.data, std::vector<std::uint8_t>(16, 0));
  EXPECT_EQ(s.none(cdb12({p.control, 0, 2})).kcq(), "5/24/00");

  auto size = s.in(cdb12({p.log_size}), 8);
  ASSERT_TRUE(size.good());
  EXPECT_EQ(vdt::be16(size.data, 2), 2);
  // The command carries no block number, so the drive keeps the read position: two identical
  // commands return two different 64 KiB blocks, and a third finds both log-blocks used up and is
  // refused as out of sequence.
  auto b0 = s.in(cdb12({0xDE}), 65536);
  auto b1 = s.in(cdb12({0xDE}), 65536);
  ASSERT_TRUE(b0.good());
  ASSERT_TRUE(b1.good());
  EXPECT_EQ(b0.data.size(), 65536u);
  EXPECT_NE(b0.data, b1.data);
  EXPECT_EQ(s.in(cdb12({0xDE}), 65536).kcq(), "5/2C/00");
}

INSTANTIATE_TEST_SUITE_P(Modes, VdriveVendor,
                         ::testing::Values(VendorCase{"QRS-K740F", 0xE6, 0xE0, 0xDC},
                                           VendorCase{"QRS-K850F", 0xDC, 0xDD, 0xE6}),
                         [](const auto& i) { return std::string(i.param.control == 0xDC ? "mode1" : "mode0"); });

TEST(VdriveVendorMisc, CountersClockLunsAndEvents) {
  jex::testing::TempRoot root;
  jex::sim::VirtualDrive drive(vdt::small_drive("QRS-K740U", 0xE1, true));
  Scsi s(drive.sg_node());
  std::vector<std::uint8_t> t(12, 0);
  // The clock goes in as seconds and comes back as hours: 18000 is read as 5 below, and 25200 as
  // 7.
  vdt::put_be32(t, 0, 3600u * 5);
  ASSERT_TRUE(s.out(cdb12({0xCF, 0, 0, 0, 0, 0, 0, 0, 0x0C}), t).good());

  auto hm = s.in(cdb12({0xC4, 0x04, 0, 0, 0, 0, 0, 0, 0, 120}), 120);
  ASSERT_TRUE(hm.good());
  EXPECT_EQ(vdt::be16(hm.data, 0), 118);
  EXPECT_EQ(vdt::be32(hm.data, 4), 5u);
  // The clock and the alarm a test sets are what the drive reports.
  drive.set("clock", std::to_string(3600u * 7));
  EXPECT_EQ(vdt::be32(s.in(cdb12({0xC4, 0x04, 0, 0, 0, 0, 0, 0, 0, 120}), 120).data, 4), 7u);
  drive.set("alarm", "0x21,0x345");
  drive.set("alarm-level", "5");
  auto alarm = s.in(cdb12({0xC3}), 16);
  ASSERT_TRUE(alarm.good());
  EXPECT_EQ(std::vector<std::uint8_t>(alarm.data.begin(), alarm.data.begin() + 4),
            (std::vector<std::uint8_t>{0x21, 0x03, 0x45, 5}));
  EXPECT_THROW(drive.set("alarm", "0x21"), std::runtime_error);

  auto opc = s.in(cdb12({0xD5}), 16);
  ASSERT_TRUE(opc.good());
  EXPECT_EQ(opc.data[0], 0xFF);
  EXPECT_EQ(opc.data[1], 0x80);

  ASSERT_TRUE(s.none(cdb12({0xC6, 0x12})).good());
  EXPECT_EQ(s.none(cdb12({0xC6, 0x13})).kcq(), "5/24/00");

  auto luns = s.in(cdb12({0xA0, 0, 0, 0, 0, 0, 0, 0, 1, 0}), 256);
  ASSERT_TRUE(luns.good());
  // The list length counts 8 bytes for each LUN and leaves out the header, hence 8 for one and 16
  // for two.
  EXPECT_EQ(vdt::be32(luns.data, 0), 8u);
  drive.set("luns", "2");
  EXPECT_EQ(vdt::be32(s.in(cdb12({0xA0, 0, 0, 0, 0, 0, 0, 0, 1, 0}), 256).data, 0), 16u);

  // 0x10 selects event class 4 (bit 4), media, which the reply repeats in byte 2. The 8 bytes are
  // a 4-byte header and one event, where bit 1 of byte 5 says that a disc is present.
  auto ev = s.in(cdb12({0x4A, 1, 0, 0, 0x10, 0, 0, 0, 16}), 16);
  ASSERT_TRUE(ev.good());
  EXPECT_EQ(ev.data.size(), 8u);
  EXPECT_EQ(ev.data[2], 0x04);
  EXPECT_EQ(ev.data[5] & 2, 2);

  auto perf = s.in(cdb12({0xAC, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2}), 2056);
  ASSERT_TRUE(perf.good());
  EXPECT_EQ(vdt::be32(perf.data, 0), 4u);

  auto ms = s.in(cdb12({0x1A, 0, 0x01, 0, 16}), 16);
  EXPECT_EQ(ms.data[1], 0xE1);
}

TEST(VdriveVendorMisc, ModeSelectPagesAreKept) {
  jex::testing::TempRoot root;
  jex::sim::VirtualDrive drive(vdt::small_drive("QRS-K740U", 0xE2, true));
  Scsi s(drive.sg_node());
  // An 8-byte mode header followed by a 20-byte page: page code 0x20, then 0x12 for the 18 bytes
  // after these two.
  std::vector<std::uint8_t> p20(28, 0);
  p20[1] = 0x14;
  p20[8] = 0x20;
  p20[9] = 0x12;
  p20[10] = 1;
  p20[11] = 1;
  vdt::put_be32(p20, 16, 65535);
  auto sel = cdb12({0x55, 0x10});
  vdt::put_be16(sel, 7, 28);
  ASSERT_TRUE(s.enable_writes());
  ASSERT_TRUE(s.out(sel, p20).good());
  auto r = s.in(cdb12({0x5A, 0, 0x20, 0, 0, 0, 0, 0, 28}), 28);
  ASSERT_TRUE(r.good());
  EXPECT_EQ(std::vector<std::uint8_t>(r.data.begin() + 8, r.data.end()),
            std::vector<std::uint8_t>(p20.begin() + 8, p20.end()));

  std::vector<std::uint8_t> p0a(20, 0);
  p0a[8] = 0x0A;
  p0a[9] = 0x0A;
  p0a[13] = 1;
  // The command is used again, so its length must follow the shorter list: 8 + 12 = 20.
  vdt::put_be16(sel, 7, 20);
  ASSERT_TRUE(s.out(sel, p0a).good());
  r = s.in(cdb12({0x5A, 0, 0x0A, 0, 0, 0, 0, 0, 20}), 20);
  EXPECT_EQ(r.data[13], 1);

  p0a[8] = 0x33;
  EXPECT_EQ(s.out(sel, p0a).kcq(), "5/26/00");
}

TEST(VdriveStructures, DefectManagementStructuresOfRewritableDiscs) {
  jex::testing::TempRoot root;
  jex::sim::VirtualDrive drive(vdt::small_drive("QRS-K740U", 0xE2, false));
  Scsi s(drive.sg_node());
  auto rds = [&](std::uint8_t format, std::uint16_t alloc, std::uint32_t address = 0) {
    auto c = cdb12({0xAD, 1});
    vdt::put_be32(c, 2, address);
    c[7] = format;
    vdt::put_be16(c, 8, alloc);
    return s.in(c, alloc);
  };
  // Unformatted: no DDS.
  EXPECT_EQ(rds(0x08, 104).kcq(), "5/30/10");
  drive.set_disc_state(0, "formatted");
  drive.add_defect(0, 160);
  drive.add_defect(0, 5000);

  auto di = rds(0x00, 4100);
  ASSERT_TRUE(di.good());
  EXPECT_EQ(vdt::text(di.data, 4, 2), "DI");
  EXPECT_EQ(di.data[8], 1);  // one layer
  const std::uint32_t faa = vdt::be32(di.data, 28), laa = vdt::be32(di.data, 32);
  // These addresses are in units of 8 sectors, and the last one lies 2 units before the end of the
  // layer: laa - faa is 8190, and (8190 + 2) * 8 = 65536.
  EXPECT_EQ((laa - faa + 2) * 8, 65536u);  // the layer holds every LSN

  auto dds = rds(0x08, 104);
  ASSERT_TRUE(dds.good());
  EXPECT_EQ(vdt::text(dds.data, 4, 2), "DS");
  const std::uint32_t l0 = vdt::be32(dds.data, 36);
  EXPECT_EQ(l0, faa * 8);
  EXPECT_EQ(vdt::be32(dds.data, 40), 65535u);

  auto dfl = rds(0x12, 0x8000 + 4);
  ASSERT_TRUE(dfl.good());
  EXPECT_EQ(dfl.data[3], 1);
  // Counts what follows the length field itself: 2 more header bytes, the 64-byte list header and
  // two entries of 8 bytes, 82 in all.
  EXPECT_EQ(vdt::be16(dfl.data, 0), 2 + 64 + 16);
  EXPECT_EQ(vdt::text(dfl.data, 4, 2), "DL");
  // Reads entry i as one big-endian number. Entries start at 68, after the 4-byte response header
  // and the 64-byte list header, so entry 1 is at 76. Below the top 4 bits come 28 bits of
  // physical sector address.
  auto entry = [&](size_t i) {
    std::uint64_t e = 0;
    for (int b = 0; b < 8; ++b) e = (e << 8) | dfl.data[68 + 8 * i + b];
    return e;
  };
  EXPECT_EQ(entry(0) >> 60, 0u);
  EXPECT_EQ((entry(0) >> 32) & 0x0FFFFFFF, l0 + 160);
  // 5000 is not on a cluster boundary (156 * 32 = 4992), yet the entry holds the sector as it was
  // given.
  EXPECT_EQ((entry(1) >> 32) & 0x0FFFFFFF, l0 + 5000);
  EXPECT_EQ(rds(0x12, 64, 1).kcq(), "5/24/00");
  EXPECT_EQ(rds(0x30, 64).kcq(), "5/24/00");
}

TEST(VdriveSimpleCommands, AnswersAndRefusals) {
  jex::testing::TempRoot root;
  jex::sim::VirtualDrive drive(vdt::small_drive("QRS-K740U", 0xE2, true));
  Scsi s(drive.sg_node());
  // All rows run on one drive, and arm runs just before its command. What an arm changes is not
  // undone before the next row, so the order of the rows matters.
  struct Case {
    const char* what;
    std::function<void()> arm;
    std::vector<std::uint8_t> cdb;
    const char* kcq;  // nullptr: GOOD
  };
  // A range is a start and a count: (65535, 2) reaches one sector past the last LSN, and (32, 32)
  // covers 32 to 63 and so the bad block at 40.
  auto verify = [](std::uint32_t lba, std::uint16_t n) {
    auto c = cdb12({0x2F});
    vdt::put_be32(c, 2, lba);
    vdt::put_be16(c, 7, n);
    return c;
  };
  const std::vector<Case> cases = {
      {"verify", [] {}, verify(0, 32), nullptr},
      {"verify past the end", [] {}, verify(65535, 2), "5/21/00"},
      {"verify over a bad block", [&] { drive.inject_read_error(40, 1, 1); }, verify(32, 32), "3/11/00"},
      {"cache flush", [&] { ASSERT_TRUE(s.enable_writes()); }, cdb12({0x35}), nullptr},
      {"update count", [] {}, cdb12({0xC6, 0x12}), nullptr},
      {"opc on rewritable", [] {}, cdb12({0xD5}), "5/30/00"},
      {"reserve track on rewritable", [&] { ASSERT_TRUE(s.enable_writes()); }, cdb12({0x53, 1, 0, 0, 1, 0}), "5/2C/00"},
      {"write unsupported", [&] { drive.set("write-unsupported", "1"); }, cdb12({0xD2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32}),
       "5/30/02"},
      {"close on rewritable", [] {}, cdb12({0x5B, 0, 6, 0, 0, 1}), nullptr},
  };
  for (const auto& c : cases) {
    c.arm();
    auto r = s.none(c.cdb);
    if (c.kcq == nullptr)
      EXPECT_TRUE(r.good()) << c.what << " " << r.kcq();
    else
      EXPECT_EQ(r.kcq(), c.kcq) << c.what;
  }
  auto rs = s.in(cdb12({0x03, 0, 0, 0, 18}), 18);
  ASSERT_TRUE(rs.good());
  EXPECT_EQ(rs.data[0], 0x70);
  EXPECT_EQ(rs.data[2], 0);
  auto pages = s.in(cdb12({0x12, 1, 0, 0, 16}), 16);
  EXPECT_EQ(pages.data, (std::vector<std::uint8_t>{0x05, 0, 0, 3, 0x00, 0x80, 0xC1}));
}

TEST(VdriveSimpleCommands, ReadOnlyMediaAreNotRecorded) {
  jex::testing::TempRoot root;
  jex::sim::VirtualDrive drive(vdt::small_drive("QRS-K740U", 0x51, true));
  Scsi s(drive.sg_node());
  // Without this the write would be refused as write protected, 5/27/00, and the test would say
  // nothing about the disc.
  ASSERT_TRUE(s.enable_writes());
  EXPECT_EQ(s.write10(0, vdt::sectors(32, 1)).kcq(), "5/30/02");
  auto ms = s.in(cdb12({0x5A, 0, 0x01, 0, 0, 0, 0, 0, 18}), 18);
  EXPECT_EQ(ms.data[2], 0x51);
  EXPECT_EQ(ms.data[3] & 0x40, 0x40);
  EXPECT_TRUE(s.read10(0, 32).good());
}

}  // namespace

namespace {

// GET PERFORMANCE, defect status: the defective clusters from a starting LBA.
TEST(VdriveDefectStatus, ReportsDefectiveClustersFromTheStartingLba) {
  jex::testing::TempRoot root;
  jex::sim::VirtualDrive drive(vdt::small_drive("QRS-K740U", 0xE2, true));
  Scsi s(drive.sg_node());
  for (std::uint32_t lsn : {165u, 200u, 1000u}) drive.add_defect(0, lsn);  // clusters 5, 6 and 31
  // Allows one descriptor, and 2056 bytes hold it in full: an 8-byte header and 2048 bytes of
  // descriptor.
  auto perf = [&](std::uint32_t lba, std::uint8_t type) {
    auto c = cdb12({0xAC});
    vdt::put_be32(c, 2, lba);
    vdt::put_be16(c, 8, 1);
    c[10] = type;
    return s.in(c, 2056);
  };
  // One status bit stands for one 32-sector cluster, lowest bit first, counted from the cluster at
  // start. From 0 the descriptor begins at 160, cluster 5: clusters 5 and 6 give 0x03 in byte 0,
  // and cluster 31 is bit 26, 0x04 in byte 3. From 170 it still begins at 160, as an LBA inside a
  // defective cluster is rounded down to its first sector. From 192 cluster 31 is bit 25, 0x02,
  // and 1024 lies past the last defect.
  struct Case {
    std::uint32_t from;
    std::uint32_t start;                  // 0: no descriptor
    std::vector<std::uint8_t> statuses;   // the first status bytes
  };
  const Case cases[] = {
      {0, 160, {0x03, 0x00, 0x00, 0x04, 0x00}},
      {170, 160, {0x03, 0x00, 0x00, 0x04}},
      {192, 192, {0x01, 0x00, 0x00, 0x02}},
      {224, 992, {0x01, 0x00}},
      {1024, 0, {}},
  };
  for (const auto& c : cases) {
    auto r = perf(c.from, 2);
    ASSERT_TRUE(r.good()) << c.from << " " << r.kcq();
    if (c.start == 0) {
      EXPECT_EQ(vdt::be32(r.data, 0), 4u) << c.from;
      continue;
    }
    ASSERT_EQ(r.data.size(), 2056u) << c.from;
    EXPECT_EQ(vdt::be32(r.data, 0), 2052u);
    EXPECT_EQ(vdt::be32(r.data, 8), c.start) << c.from;
    EXPECT_EQ(r.data[8 + 8], 32) << "blocking factor";
    EXPECT_EQ(r.data[8 + 9] & 7, 0) << "first bit offset";
    EXPECT_EQ(std::vector<std::uint8_t>(r.data.begin() + 18, r.data.begin() + 18 + c.statuses.size()), c.statuses)
        << c.from;
  }
  // Other performance types have no defect descriptors.
  EXPECT_EQ(vdt::be32(perf(0, 0).data, 0), 4u);
}

}  // namespace
