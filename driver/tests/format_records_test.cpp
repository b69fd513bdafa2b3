// The cartridge-memory format record, its byte order and parameter lists,
// entity identifiers, packed times and the serial number check.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>

#include "format_service.h"
#include "jex/testing/temp_root.h"

using namespace jex::driver;

namespace {

// The tests check the byte layouts that formatting relies on, mostly by comparing raw offsets with
// literal values. A format record passes through several steps: initializeCMData() fills it in
// host order, convEndianForCMData() swaps it to drive order, and makeAttrListDataForCMWA() or
// updateCMCacheData() then copies the attributes chosen by a mask. The time source is shared
// beyond the fixture, so TearDown() resets it after each test.
class FormatRecords : public ::testing::Test {
 protected:
  void TearDown() override { set_format_time_source(nullptr); }
  jex::testing::TempRoot root;
  format_service_base svc;
};

// tm counts years from 1900 and months from 0. timegm() takes the fields as UTC, so the result
// does not depend on the machine's time zone.
std::time_t utc(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return timegm(&tm);
}

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

TEST_F(FormatRecords, PackedFormatTime) {
  // Years since 1980 start at bit 25, the month at 21, the day at 16, the hour at 11, the minute
  // at 5, and the seconds are halved. Here 45, 1 and 6 give 0x5A26, and 13, 45 and 29 give 0x6DBD.
  EXPECT_EQ(pack_format_time(2025, 1, 6, 13, 45, 58), 0x5A266DBDu);
  EXPECT_EQ(pack_format_time(1980, 1, 1, 0, 0, 0), 0x00210000u);
}

TEST_F(FormatRecords, ApplicationVersionFromVersionText) {
  EXPECT_EQ(parse_application_version("5.53.0d008"), 0x5538);
  // This value follows the build's version text, as do the suffix bytes 0x55, 0x38 in the next
  // test; a version change must update both.
  EXPECT_EQ(reg_id::getApplicationVersion(), 0x5538);  // the build's version text
  EXPECT_EQ(parse_application_version("5.5"), 0);       // too few fields
  EXPECT_EQ(parse_application_version("5.x3.0d008"), 0);
  EXPECT_EQ(parse_application_version("16.5.3.1"), 0);  // a field above 15
}

TEST_F(FormatRecords, EntityIdentifiersByIndexAndKey) {
  std::uint8_t id[32];
  reg_id wo(0, 1), re(1, 0);
  ASSERT_EQ(wo.fill(id, 0, 256), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(id + 1), "*OSTA UDF Compliant");
  // The revision is stored low byte first, so 0x60, 0x02 reads as 0x0260.
  EXPECT_EQ(id[24], 0x60);
  EXPECT_EQ(id[25], 0x02);
  ASSERT_EQ(re.fill(id, 1, 6), 0);
  // This text fills all 23 bytes up to the suffix at byte 24, leaving no room for a terminator, so
  // a string comparison would run on into the suffix.
  EXPECT_EQ(std::memcmp(id + 1, "*UDF Metadata Partition", 23), 0);
  EXPECT_EQ(id[24], 0x50);
  EXPECT_EQ(id[26], 4);
  EXPECT_EQ(id[27], 5);
  ASSERT_EQ(re.fill(id, 2, 266), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(id + 1), "*Qorv JEXFS");
  EXPECT_EQ(id[20], 1);  // volume type
  const std::uint8_t suffix[8] = {0x04, 0x05, 0x0C, 0x02, 0x01, 0x10, 0x55, 0x38};
  EXPECT_EQ(std::memcmp(id + 24, suffix, 8), 0);
  ASSERT_EQ(wo.fill(id, 3, 5), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(id + 1), "+NSR03");
  EXPECT_EQ(id[24], 0);
  // A key without a row still succeeds and clears the text left by the previous call, whereas an
  // index without a table, as below, returns 22.
  ASSERT_EQ(wo.fill(id, 3, 7), 0);  // no row: empty text
  EXPECT_EQ(id[1], 0);
  EXPECT_EQ(wo.fill(id, 4, 1), 22);
}

TEST_F(FormatRecords, FreshRecordInDriveOrder) {
  // The clock is set to a different day from the time passed in. This shows that the date
  // attribute comes from the time source, while the packed time at byte 52 of the vendor data
  // comes from the argument.
  set_format_time_source([] { return utc(2024, 12, 31, 23, 59, 10); });
  wqd_attribute_data rec;
  const format_time t{2025, 1, 6, 13, 45, 58};
  ASSERT_EQ(svc.initializeCMData(&rec, t), 0);
  EXPECT_EQ(std::memcmp(rec.date, "202412312359", 12), 0);
  EXPECT_EQ(std::memcmp(rec.vendor, "QORV    ", 8), 0);
  EXPECT_EQ(std::memcmp(rec.version, "1.0.0   ", 8), 0);
  EXPECT_EQ(rec.locale, 0x80);
  EXPECT_EQ(rec.vuvi.impl_length, 0x78);
  EXPECT_EQ(+rec.vuvi.crc, 0);  // copied out: the packed field is not aligned

  ASSERT_EQ(format_service_base::convEndianForCMData(&rec), 0);
  const auto* b = reinterpret_cast<const std::uint8_t*>(&rec);
  EXPECT_EQ(be32(b), 468u);
  // Each attribute header in drive order at its offset, with its format byte.
  const struct {
    // Each header takes five bytes: two for the id, one for the format, two for the length. The
    // next offset is therefore this one plus 5 plus the length, for example 4 + 5 + 8 = 17.
    std::uint16_t offset, id;
    std::uint8_t format;
    std::uint16_t length;
  } headers[] = {{4, 0x0800, 1, 8},     {17, 0x0801, 1, 32},    {54, 0x0802, 1, 8},   {67, 0x0803, 2, 160},
                 {232, 0x0804, 1, 12},  {249, 0x0805, 0, 1},    {255, 0x0806, 1, 32}, {292, 0x1500, 0, 128},
                 {425, 0x1501, 0, 8},   {438, 0x1502, 0, 8},    {451, 0x1503, 0, 4},  {460, 0x1504, 0, 4}};
  for (const auto& h : headers) {
    SCOPED_TRACE(h.offset);
    EXPECT_EQ((b[h.offset] << 8) | b[h.offset + 1], h.id);
    EXPECT_EQ(b[h.offset + 2], h.format);
    EXPECT_EQ((b[h.offset + 3] << 8) | b[h.offset + 4], h.length);
  }
  const std::uint8_t* vuvi = b + 297;
  EXPECT_EQ(std::memcmp(vuvi, "JEX\x01", 4), 0);
  EXPECT_EQ(std::memcmp(vuvi + 9, "*Qorv JEXFS", 11), 0);
  EXPECT_EQ(be32(vuvi + 52), 0x5A266DBDu);
}

TEST_F(FormatRecords, ConversionSelectsPartsByLengthAndIsItsOwnInverse) {
  wqd_attribute_data rec;
  ASSERT_EQ(svc.initializeCMData(&rec, format_time{2025, 1, 6, 13, 45, 58}), 0);
  // Values that change when their bytes are reversed are needed here, or a skipped swap would go
  // unnoticed.
  rec.vuvi.target_volseq = 2;
  rec.vuvi.target_address = 0x0000123400005678ull;
  wqd_attribute_data copy = rec;
  ASSERT_EQ(format_service_base::convEndianForCMData(&copy), 0);
  // The second pass starts with a swapped length, so the conversion has to recognise the full
  // record's length in either byte order.
  ASSERT_EQ(format_service_base::convEndianForCMData(&copy), 0);
  EXPECT_EQ(std::memcmp(&copy, &rec, sizeof rec), 0);

  // 288 in the other byte order: only the standard part is converted.
  copy = rec;
  copy.param_data_length = 0x20010000u;
  ASSERT_EQ(format_service_base::convEndianForCMData(&copy), 0);
  EXPECT_EQ(copy.param_data_length, 288u);
  // The swap depends on the length alone: this id was in host order and is reversed all the same.
  EXPECT_EQ(copy.vendor_hdr.id, 0x0008);       // swapped
  EXPECT_EQ(copy.vuvi_hdr.id, 0x1500);         // untouched
  EXPECT_EQ(+copy.vuvi.target_volseq, 2);  // copied out: the packed field is not aligned

  // An unknown length swaps only itself.
  copy = rec;
  copy.param_data_length = 7;
  ASSERT_EQ(format_service_base::convEndianForCMData(&copy), 0);
  EXPECT_EQ(copy.param_data_length, 0x07000000u);
  EXPECT_EQ(copy.vendor_hdr.id, 0x0800);
  EXPECT_EQ(format_service_base::convEndianForCMData(nullptr), 22);
}

TEST_F(FormatRecords, ParameterListOfSelectedAttributes) {
  // The sum counts a five-byte header and the value for each attribute, but not the four-byte
  // length in front of the list. The vendor data alone gives 5 + 128 = 133.
  EXPECT_EQ(format_service_base::calcParamDataLenForCMWA(WQD_CM_MASK_ALL), 465u);
  EXPECT_EQ(format_service_base::calcParamDataLenForCMWA(WQD_CM_MASK_VUVI), 133u);
  wqd_attribute_data rec;
  ASSERT_EQ(svc.initializeCMData(&rec, format_time{2025, 1, 6, 13, 45, 58}), 0);
  // The record must be in drive order first, because the list receives its bytes unchanged.
  ASSERT_EQ(format_service_base::convEndianForCMData(&rec), 0);
  std::uint8_t list[140];
  std::memset(list, 0xEE, sizeof list);
  format_service_base::makeAttrListDataForCMWA(WQD_CM_MASK_VUVI, list, sizeof list, &rec);
  EXPECT_EQ(be32(list), 136u);
  EXPECT_EQ(std::memcmp(list + 4, reinterpret_cast<const std::uint8_t*>(&rec) + 292, 133), 0);

  // Two attributes follow each other without a gap.
  const std::uint32_t mask = 0x1 | 0x4;
  std::uint8_t two[32] = {};
  format_service_base::makeAttrListDataForCMWA(mask, two, sizeof two, &rec);
  EXPECT_EQ(two[4], 0x08);
  EXPECT_EQ(two[5], 0x00);
  EXPECT_EQ(two[17], 0x08);
  EXPECT_EQ(two[18], 0x02);

  wqd_attribute_data cached{};
  format_service_base::updateCMCacheData(WQD_CM_MASK_VUVI, &rec, &cached);
  EXPECT_EQ(std::memcmp(&cached.vuvi, &rec.vuvi, sizeof rec.vuvi), 0);
  // An attribute outside the mask keeps its old contents in the cache.
  EXPECT_EQ(cached.vendor_hdr.id, 0);
}

TEST_F(FormatRecords, MediumSerialNumberCheck) {
  const struct {
    const char* text;
    // 0 accepts the text, 1 is a leading dot, 2 an empty text, 3 a tab and 4 a forbidden
    // character, which includes 0x7F. A leading space is accepted.
    int result;
  } cases[] = {{"ABC123", 0}, {" ABC", 0}, {".ABC", 1}, {"", 2}, {"AB\tC", 3}, {"AB*C", 4},
               {"AB?C", 4},   {"A:B", 4},  {"A\x7f", 4}};
  for (const auto& c : cases) EXPECT_EQ(format_service_base::checkMediumSerialNumStr(c.text, 32), c.result) << c.text;
  EXPECT_EQ(format_service_base::checkMediumSerialNumStr(nullptr, 32), 22);
  // Only the first n characters count.
  EXPECT_EQ(format_service_base::checkMediumSerialNumStr("ABCD*", 4), 0);
}

TEST_F(FormatRecords, DescriptorTagChecksumAndCrc) {
  std::uint8_t d[512] = {};
  put_tag(reinterpret_cast<desc_tag*>(d), 2, 7, 256);
  // A non-zero body byte is needed because the CRC of an all-zero body is 0, which looks the same
  // as a field never filled in.
  d[16] = 0x12;
  format_service_base::CalcDescriptorCRCAndChecksum(d, 512);
  const auto* tag = reinterpret_cast<const desc_tag*>(d);
  EXPECT_EQ(tag->desc_crc_len, 496);
  EXPECT_EQ(tag->desc_crc, format_service_base::calculate_crc(d + 16, 496));
  std::uint8_t sum = 0;
  // Byte 4 holds the checksum itself and is left out. The sum does cover the stored CRC, so the
  // CRC has to be in place before the checksum is taken.
  for (int i = 0; i < 16; ++i)
    if (i != 4) sum = static_cast<std::uint8_t>(sum + d[i]);
  EXPECT_EQ(tag->cksum, sum);
  EXPECT_EQ(format_service_base::calculate_crc(nullptr, 4), 0);
  EXPECT_EQ(format_service_base::calculate_checksum_ex(d, 0), 0);
}
