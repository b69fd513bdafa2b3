// Field-by-field dumps, read back from the captured log records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "kvxudfsr/byteorder.h"
#include "kvxudfsr/descriptors.h"
#include "log_spy.h"

namespace {

using Lines = std::vector<std::string>;

class DumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The dumps below are logged at level 7, so the threshold must let that level through; the
    // clear then drops records left by an earlier test.
    udffs_test::set_log_threshold(7);
    udffs_test::log_lines().clear();
  }
  Lines dumped() { return udffs_test::texts_at(7); }
};

TEST_F(DumpTest, NestedRecordsAreIndentedByBarLines) {
  struct anchor_vdp avdp;
  std::memset(&avdp, 0, sizeof(avdp));
  avdp.tag.id = 2;
  avdp.tag.descriptor_ver = 3;
  avdp.tag.serial_num = 7;
  avdp.tag.tag_loc = 256;
  avdp.main_vds_ex = {32768, 288};
  avdp.reserve_vds_ex = {32768, 304};
  // Each nesting level puts one bar record before a line. The heading at depth 0 has none, the
  // nested tag heading has one and the tag's fields two, since fields sit one level below their
  // heading.
  __kvxudfsr_dump_anchor_vdp(7, 0, &avdp, "avdp", 0);
  const Lines expect = {
      "+-------[avdp:anchor_vdp]-------\n",
      "|", "+-------[&( p->tag ):desc_tag]-------\n",
      "|", "|", "p->id=2\n",
      "|", "|", "p->descriptor_ver=3\n",
      "|", "|", "p->cksum=0\n",
      "|", "|", "p->reserved=0\n",
      "|", "|", "p->serial_num=7\n",
      "|", "|", "p->desc_crc=0\n",
      "|", "|", "p->desc_crc_len=0\n",
      "|", "|", "p->tag_loc=256\n",
      "|", "+-------[&( p->main_vds_ex ):extent_ad]-------\n",
      "|", "|", "p->len=32768\n",
      "|", "|", "p->loc=288\n",
      "|", "+-------[&( p->reserve_vds_ex ):extent_ad]-------\n",
      "|", "|", "p->len=32768\n",
      "|", "|", "p->loc=304\n",
  };
  EXPECT_EQ(dumped(), expect);
  for (const auto& l : udffs_test::log_lines()) EXPECT_EQ(l.module, 0);
}

TEST_F(DumpTest, DepthDecidesTheBarLines) {
  struct extent_ad ex = {8, 9};
  // Depth 2 gives two bars before the heading and 2 + 1 = 3 before each field; depth -1 further
  // down gives none for either.
  __kvxudfsr_dump_extent_ad(7, 2, &ex, "x", 0);
  EXPECT_EQ(dumped(), (Lines{"|", "|", "+-------[x:extent_ad]-------\n", "|", "|", "|", "p->len=8\n", "|", "|", "|",
                             "p->loc=9\n"}));
  udffs_test::log_lines().clear();
  __kvxudfsr_dump_extent_ad(7, -1, &ex, "x", 0);
  EXPECT_EQ(dumped(), (Lines{"+-------[x:extent_ad]-------\n", "p->len=8\n", "p->loc=9\n"}));
}

TEST_F(DumpTest, TextFieldsPrintTheirWholeWidthAndNoMore) {
  struct regid id;
  std::memset(&id, 'Z', sizeof(id));  // no NUL anywhere
  id.flags = 0;
  __kvxudfsr_dump_regid(7, -1, &id, "id", 0);
  auto lines = dumped();
  // Heading, flags, 23-byte id and 8-byte suffix. With no NUL to stop it, a print not limited to
  // the field width would run from id on into the suffix.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], "p->id=" + std::string(23, 'Z') + "\n");
  EXPECT_EQ(lines[3], "p->id_suffix=" + std::string(8, 'Z') + "\n");
}

TEST_F(DumpTest, SixtyFourBitFieldsAndTheEntryEnd) {
  struct extended_file_entry efe;
  std::memset(&efe, 0, sizeof(efe));
  // This value needs 33 bits: cut to 32 it would print as 591751049, and unique_id below would
  // print as 0.
  efe.inf_len = 0x123456789ull;
  efe.unique_id = 1ull << 40;
  __kvxudfsr_dump_extended_file_entry(7, 0, &efe, "efep", 0);
  auto lines = dumped();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "p->inf_len=4886718345\n"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "p->unique_id=1099511627776\n"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "+-------[&( p->stream_directory_icb ):long_ad]-------\n"),
            lines.end());
  EXPECT_EQ(lines.back(), "\n");
}

TEST_F(DumpTest, FileIdentifierLeavesTheNameOut) {
  uint8_t buf[64] = {};
  auto* fid = reinterpret_cast<struct fileid_desc*>(buf);
  fid->file_num = 1;
  fid->l_fi = 4;
  // The name starts right after the 38 fixed bytes, as l_iu is 0. The literal is split because in
  // "\x08abc" the letters a, b and c would be read as further hex digits of the escape.
  std::memcpy(buf + 38, "\x08" "abc", 4);
  __kvxudfsr_dump_fileid_desc(7, 0, fid, "fidp", 1);
  Lines fields;
  // Keeps field records only and cuts each at '=', so names and their order are compared but
  // values, bars and headings are not. The names from p->len to p->ad_id come from the nested
  // address.
  for (const auto& l : dumped())
    if (l.rfind("p->", 0) == 0) fields.push_back(l.substr(0, l.find('=')));
  const Lines expect = {"p->id", "p->descriptor_ver", "p->cksum", "p->reserved", "p->serial_num", "p->desc_crc",
                        "p->desc_crc_len", "p->tag_loc", "p->file_num", "p->file_char", "p->l_fi", "p->len",
                        "p->lb_num", "p->part_num", "p->ad_flags", "p->ad_id", "p->l_iu"};
  EXPECT_EQ(fields, expect);
}

TEST_F(DumpTest, IntegrityDescriptorDumpsItsTables) {
  const uint32_t n = 3;
  alignas(8) uint8_t buf[2048] = {};
  auto* lvid = reinterpret_cast<struct logvol_integrity_desc*>(buf);
  lvid->num_partitions = n;
  lvid->length_imp_use = 46;
  // Two tables of n values follow the 80 fixed bytes, so 100 to 105 fill bytes 80 to 103 and the
  // implementation use starts at 80 + 8 * 3 = 104.
  for (uint32_t i = 0; i < 2 * n; ++i) {
    uint32_t v = 100 + i;
    std::memcpy(buf + 80 + 4 * i, &v, 4);
  }
  auto* iu = reinterpret_cast<struct imp_use_logvol_integrity_desc*>(buf + 80 + 8 * n);
  iu->num_files = 42;
  iu->min_udf_read_rev = 0x250;
  // The values are stored in host order, so both settings print the same only where the host is
  // little-endian and conversion leaves the bytes alone.
  for (int convert : {0, 1}) {
    SCOPED_TRACE(convert);
    udffs_test::log_lines().clear();
    __kvxudfsr_dump_logvol_integrity_desc(7, 0, lvid, "lvid", convert);
    Lines tables;
    for (const auto& l : dumped())
      if (l.rfind("*p2=", 0) == 0) tables.push_back(l);
    EXPECT_EQ(tables, (Lines{"*p2=100\n", "*p2=101\n", "*p2=102\n", "*p2=103\n", "*p2=104\n", "*p2=105\n"}));
    auto lines = dumped();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "+-------[( struct imp_use_logvol_integrity_desc* )p2:imp_use_logvol_integrity_desc]-------\n"),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "p->num_files=42\n"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "p->min_udf_read_rev=592\n"), lines.end());
  }
}

TEST_F(DumpTest, ConvertFlagPrintsTheConvertedCopyAndKeepsTheRecord) {
  alignas(8) uint8_t disc[512];
  // 13 is odd, so the pattern repeats only after 256 bytes and neighbouring bytes differ; a field
  // read from the wrong place or in the wrong byte order prints another value.
  for (int i = 0; i < 512; ++i) disc[i] = static_cast<uint8_t>(i * 13 + 5);
  alignas(8) uint8_t host[512];
  std::memcpy(host, disc, sizeof(host));
  kvxudfsr_swap_le2host_pri_vol_desc(reinterpret_cast<struct pri_vol_desc*>(host));

  __kvxudfsr_dump_pri_vol_desc(7, 0, reinterpret_cast<struct pri_vol_desc*>(disc), "pvd", 1);
  const Lines from_disc = dumped();
  udffs_test::log_lines().clear();
  __kvxudfsr_dump_pri_vol_desc(7, 0, reinterpret_cast<struct pri_vol_desc*>(host), "pvd", 0);
  EXPECT_EQ(dumped(), from_disc);
  // The conversion must happen on a copy: the record handed to the dump keeps its disc bytes.
  for (int i = 0; i < 512; ++i) ASSERT_EQ(disc[i], static_cast<uint8_t>(i * 13 + 5));
}

TEST_F(DumpTest, NothingIsBuiltWhenDebugLinesAreDropped) {
  udffs_test::set_log_threshold(5);
  struct part_desc pd;
  std::memset(&pd, 0, sizeof(pd));
  __kvxudfsr_dump_part_desc(7, 0, &pd, "pd", 0);
  EXPECT_TRUE(udffs_test::log_lines().empty());
}

TEST_F(DumpTest, PartitionDescriptorNestsItsHeader) {
  struct part_desc pd;
  std::memset(&pd, 0, sizeof(pd));
  // The top two bits carry the extent type. The dump prints the raw word, 1073741824 + 2048 =
  // 1073743872, without splitting it.
  pd.contents_use.phd.unalloc_space_bitmap = {0x40000000u | 2048, 77};
  __kvxudfsr_dump_part_desc(7, 0, &pd, "&kvxudfsrmp->vds.pd", 0);
  auto lines = dumped();
  auto header = std::find(lines.begin(), lines.end(), "+-------[&( p->contents_use.phd ):part_header_desc]-------\n");
  ASSERT_NE(header, lines.end());
  auto bitmap = std::find(header, lines.end(), "+-------[&( p->unalloc_space_bitmap ):short_ad]-------\n");
  ASSERT_NE(bitmap, lines.end());
  // Depth 2 header: two bars before it, three before each field.
  EXPECT_EQ(*(bitmap - 1), "|");
  EXPECT_EQ(*(bitmap - 2), "|");
  EXPECT_NE(*(bitmap - 3), "|");
  EXPECT_EQ(Lines(bitmap + 1, bitmap + 5), (Lines{"|", "|", "|", "p->len=1073743872\n"}));
  // Three bars, len, three bars, then pos: the eighth record after the heading.
  EXPECT_EQ(*(bitmap + 8), "p->pos=77\n");
}

}  // namespace
