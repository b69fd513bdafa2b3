// Identification and readiness: TEST UNIT READY, INQUIRY and its pages,
// READ CAPACITY, MODE SENSE, and the device tree the drive publishes.
#include <gtest/gtest.h>

#include <fstream>

#include "jex/platform/paths.h"
#include "jex/testing/temp_root.h"
#include "scsi_helpers.h"

namespace {

using vdt::cdb12;
using vdt::Scsi;
using vdt::slurp;

// Compares what a simulated drive says about itself with fixed expected bytes, first in its SCSI
// replies and then in the sysfs, proc and dev files it places under the temporary root. Model,
// serial, medium type and loaded slot are set through the options or the drive object, and the
// tests follow each of them into the answers. The drive must be created after the TempRoot, which
// has to outlive it for the checks that nothing is left behind.
TEST(VdriveIdentity, StandardInquiryByteByByte) {
  jex::testing::TempRoot root;
  jex::sim::VirtualDrive drive(vdt::small_drive("QRS-K850F"));
  Scsi s(drive.sg_node());
  auto r = s.in(cdb12({0x12, 0, 0, 0, 36}), 36);
  ASSERT_TRUE(r.good());
  ASSERT_EQ(r.data.size(), 36u);
  EXPECT_EQ(r.data[0], 0x05);
  EXPECT_EQ(r.data[1], 0x80);
  // The additional length counts what follows byte 4: 36 - 5 = 31.
  EXPECT_EQ(r.data[4], 31);
  EXPECT_EQ(vdt::text(r.data, 8, 8), "QORV    ");
  EXPECT_EQ(vdt::text(r.data, 16, 16), "QRS-K850F       ");
  EXPECT_EQ(vdt::text(r.data, 32, 4), "1800");
  // A shorter allocation gets a shorter answer and the residual count.
  auto shortr = s.in(cdb12({0x12, 0, 0, 0, 20}), 36);
  EXPECT_EQ(shortr.data.size(), 20u);
  // The buffer holds 36 bytes and 20 arrive, which leaves 16.
  EXPECT_EQ(shortr.resid, 16);
}

TEST(VdriveIdentity, VendorFollowsTheModelFamily) {
  jex::testing::TempRoot root;
  jex::sim::VirtualDrive drive(vdt::small_drive("QLX-K960F"));
  Scsi s(drive.sg_node());
  auto r = s.in(cdb12({0x12, 0, 0, 0, 36}), 36);
  // The vendor changes with the model name alone. Names are padded with blanks to the fixed field
  // width, here 8.
  EXPECT_EQ(vdt::text(r.data, 8, 8), "KERDAX  ");
  EXPECT_EQ(vdt::text(r.data, 16, 9), "QLX-K960F");
}

TEST(VdriveIdentity, VitalProductDataPages) {
  jex::testing::TempRoot root;
  jex::sim::VirtualDrive drive(vdt::small_drive());
  Scsi s(drive.sg_node());
  // The allocation of 20, not the buffer of 32, limits the answer: 4 header bytes and the serial
  // padded with blanks to 16.
  auto serial = s.in(cdb12({0x12, 1, 0x80, 0, 20}), 32);
  ASSERT_TRUE(serial.good());
  ASSERT_EQ(serial.data.size(), 20u);
  EXPECT_EQ(serial.data[1], 0x80);
  EXPECT_EQ(serial.data[3], 16);
  EXPECT_EQ(vdt::text(serial.data, 4, 16), "VD123456        ");

  auto uid = s.in(cdb12({0x12, 1, 0xC1, 0, 18}), 18);
  ASSERT_TRUE(uid.good());
  EXPECT_EQ(uid.data[3], 14);
  // The id is built from CM, the 8-character serial and the slot in four digits, 14 characters in
  // all. Loading slot 3 therefore changes just the ending, to 0003.
  EXPECT_EQ(vdt::text(uid.data, 4, 14), "CMVD1234560000");
  // Another slot has another disc id.
  ASSERT_TRUE(s.load(3).good());
  uid = s.in(cdb12({0x12, 1, 0xC1, 0, 18}), 18);
  EXPECT_EQ(vdt::text(uid.data, 4, 14), "CMVD1234560003");

  auto bad = s.in(cdb12({0x12, 1, 0x99, 0, 18}), 18);
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.kcq(), "5/24/00");
}

TEST(VdriveIdentity, ReadyAndCapacity) {
  jex::testing::TempRoot root;
  jex::sim::VirtualDrive drive(vdt::small_drive());
  Scsi s(drive.sg_node());
  EXPECT_TRUE(s.none(cdb12({0x00})).good());
  auto cap = s.in(cdb12({0x25}), 8);
  ASSERT_TRUE(cap.good());
  // READ CAPACITY gives the last address and not the count, so 65535 means 65536 sectors.
  EXPECT_EQ(vdt::be32(cap.data, 0), 65535u);
  EXPECT_EQ(vdt::be32(cap.data, 4), 2048u);
}

TEST(VdriveIdentity, CheckConditionFillsTheHeaderAsTheKernelDoes) {
  jex::testing::TempRoot root;
  jex::sim::VirtualDrive drive(vdt::small_drive());
  Scsi s(drive.sg_node());
  // An unknown opcode with room for 16 sense bytes. The ioctl itself succeeds; the error is in the
  // header fields.
  auto r = s.in(cdb12({0xFF}), 0, 16);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.status, 2);
  // The masked status is the status byte shifted right by one: 2 becomes 1.
  EXPECT_EQ(r.masked_status, 1);
  EXPECT_EQ(r.host_status, 0);
  EXPECT_EQ(r.driver_status, 0x08);
  EXPECT_EQ(r.info & 1u, 1u);
  ASSERT_EQ(r.sense.size(), 16u);  // cut to mx_sb_len
  EXPECT_EQ(r.sense[0], 0x70);
  EXPECT_EQ(r.kcq(), "5/20/00");
  // A good command afterwards must show none of the earlier error: no info bit, no driver status
  // and no sense.
  auto ok = s.none(cdb12({0x00}));
  EXPECT_EQ(ok.info, 0u);
  EXPECT_EQ(ok.driver_status, 0);
  EXPECT_TRUE(ok.sense.empty());
}

TEST(VdriveIdentity, ModeSenseHeaderAndPages) {
  jex::testing::TempRoot root;
  auto o = vdt::small_drive("QRS-K740U", 0xE2);
  jex::sim::VirtualDrive drive(o);
  // The three bytes of this value must come back in order at the end of page 0x01, as 0x12, 0x34
  // and 0x56.
  drive.set("recovery", "0x123456");
  Scsi s(drive.sg_node());
  auto p1 = s.in(cdb12({0x5A, 0, 0x01, 0, 0, 0, 0, 0, 20}), 20);
  ASSERT_TRUE(p1.good());
  ASSERT_EQ(p1.data.size(), 20u);
  // The length leaves out its own two bytes: 20 - 2 = 18. The page itself starts at byte 8, after
  // the header.
  EXPECT_EQ(vdt::be16(p1.data, 0), 18);
  EXPECT_EQ(p1.data[2], 0xE2);
  EXPECT_EQ(p1.data[3], 0x00);
  EXPECT_EQ(p1.data[8], 0x01);
  EXPECT_EQ(p1.data[9], 0x0A);
  EXPECT_EQ(p1.data[17], 0x12);
  EXPECT_EQ(p1.data[18], 0x34);
  EXPECT_EQ(p1.data[19], 0x56);

  drive.set_write_protect_tab(true);
  drive.set("write-unsupported", "1");
  auto wp = s.in(cdb12({0x5A, 0, 0x01, 0, 0, 0, 0, 0, 18}), 18);
  // The two settings together raise the top two bits of a byte that was 0x00 before.
  EXPECT_EQ(wp.data[3], 0xC0);

  auto p22 = s.in(cdb12({0x5A, 0, 0x22, 0, 0, 0, 0, 0, 20}), 20);
  ASSERT_TRUE(p22.good());
  EXPECT_EQ(p22.data[8], 0x22);
  EXPECT_EQ(vdt::be16(p22.data, 12), 8);
  EXPECT_EQ(vdt::be16(p22.data, 16), 8);

  auto swp = s.in(cdb12({0x5A, 0, 0x1C, 0, 0, 0, 0, 0, 16}), 16);
  ASSERT_TRUE(swp.good());
  EXPECT_EQ(swp.data[8], 0x1C);
  EXPECT_EQ(swp.data[12] & 1, 1);  // writing not enabled yet

  auto none = s.in(cdb12({0x5A, 0, 0x2B, 0, 0, 0, 0, 0, 16}), 16);
  EXPECT_EQ(none.kcq(), "5/24/00");
}

TEST(VdriveIdentity, OldModelsHaveNoTransferUnitPage) {
  jex::testing::TempRoot root;
  jex::sim::VirtualDrive drive(vdt::small_drive("QRS-K61U"));
  Scsi s(drive.sg_node());
  // The same request succeeds on the QRS-K740U above. An older model refuses it with the same
  // sense as an unknown page.
  EXPECT_EQ(s.in(cdb12({0x5A, 0, 0x22, 0, 0, 0, 0, 0, 20}), 20).kcq(), "5/24/00");
}

TEST(VdriveIdentity, DeviceTreeWhileRunningAndNothingAfter) {
  jex::testing::TempRoot root;
  {
    jex::sim::VirtualDrive drive(vdt::small_drive("QRS-K850U"));
    const std::string sg = "sg" + std::to_string(drive.sg_number());
    const std::string sd = drive.block_name();
    EXPECT_EQ(drive.sg_node(), "/dev/" + sg);
    EXPECT_EQ(drive.block_device(), "/dev/" + sd);
    // The drive gives its device names without the root, so the root has to be put in front to
    // find the files.
    const std::string r = root.path().string();
    EXPECT_TRUE(std::filesystem::exists(r + "/dev/" + sg));
    EXPECT_TRUE(std::filesystem::exists(r + "/dev/" + sd));
    EXPECT_TRUE(std::filesystem::is_directory(r + "/sys/block/" + sd + "/device/scsi_generic/" + sg));
    // The files keep the INQUIRY padding, 8 characters for the vendor and 16 for the model,
    // followed by a newline.
    EXPECT_EQ(slurp(r + "/sys/block/" + sd + "/device/vendor"), "QORV    \n");
    EXPECT_EQ(slurp(r + "/sys/block/" + sd + "/device/model"), "QRS-K850U       \n");
    EXPECT_EQ(slurp(r + "/sys/block/" + sd + "/queue/max_sectors_kb"), "512\n");
    EXPECT_EQ(slurp(r + "/sys/class/scsi_generic/" + sg + "/device/model"), "QRS-K850U       \n");
    EXPECT_EQ(slurp(r + "/proc/scsi/sg/device_strs"), "QORV    \tQRS-K850U       \t1800\n");
  }
  // The inner scope has destroyed the drive while the root is still there, so whatever remains now
  // was left by the drive.
  EXPECT_TRUE(std::filesystem::is_empty(root.path()));
}

TEST(VdriveIdentity, SeveralDrivesAtOnce) {
  jex::testing::TempRoot root;
  jex::sim::VirtualDrive a(vdt::small_drive("QRS-K740U"));
  auto ob = vdt::small_drive("QRS-K850F");
  // A serial of its own lets the replies show which drive answered.
  ob.spec.serial = "VD999999";
  jex::sim::VirtualDrive b(ob);
  EXPECT_NE(a.sg_node(), b.sg_node());
  EXPECT_NE(a.block_device(), b.block_device());
  EXPECT_EQ(slurp(root.path().string() + "/proc/scsi/sg/device_strs"),
            "QORV    \tQRS-K740U       \t1800\nQORV    \tQRS-K850F       \t1800\n");
  Scsi sa(a.sg_node()), sb(b.sg_node());
  auto ra = sa.in(cdb12({0x12, 1, 0x80, 0, 20}), 20);
  auto rb = sb.in(cdb12({0x12, 1, 0x80, 0, 20}), 20);
  EXPECT_EQ(vdt::text(ra.data, 4, 8), "VD123456");
  EXPECT_EQ(vdt::text(rb.data, 4, 8), "VD999999");
  a.stop();
  // A line's position in this list stands for the sg number. The stopped drive therefore leaves a
  // placeholder, and the second drive stays on the second line.
  EXPECT_EQ(slurp(root.path().string() + "/proc/scsi/sg/device_strs"),
            "<no active device>\nQORV    \tQRS-K850F       \t1800\n");
}

}  // namespace
