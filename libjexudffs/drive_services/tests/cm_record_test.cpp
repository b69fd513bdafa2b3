// Byte order of the cartridge-memory record.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "kvxudfsr/drive_services.h"

namespace {

// Checks the in-place conversion of a record between drive order and host order, and the packing
// of a time into 32 bits, without a drive. The pattern steps by 7 modulo 256, so bytes less than
// 256 apart differ and a swap inside a field always shows.
std::vector<uint8_t> patterned_record() {
  std::vector<uint8_t> r(sizeof(wqd_attribute_data));
  for (size_t i = 0; i < r.size(); ++i) r[i] = static_cast<uint8_t>(i * 7 + 3);
  return r;
}

// The inequality after the first pass matters: a conversion that did nothing would also restore
// the record.
TEST(CmRecord, ConversionIsItsOwnInverse) {
  for (int full : {0, 1}) {
    std::vector<uint8_t> r = patterned_record();
    kvxudfsr_conv_endian_cm_data(r.data(), full);
    EXPECT_NE(r, patterned_record());
    kvxudfsr_conv_endian_cm_data(r.data(), full);
    EXPECT_EQ(r, patterned_record());
  }
}

TEST(CmRecord, FullConversionSwapsValuesButNotTheCounterListCountOrSalvageBytes) {
  std::vector<uint8_t> r(sizeof(wqd_attribute_data), 0);
  auto* rec = reinterpret_cast<wqd_attribute_data*>(r.data());
  uint8_t* v = r.data() + offsetof(wqd_attribute_data, vuvi);
  // Drive order: counter 0x010203 (lowest first), two list entries.
  v[64] = 1, v[65] = 2, v[66] = 3, v[67] = 2;
  v[68] = 0x00, v[69] = 0x00, v[70] = 0x12, v[71] = 0x34;
  v[72] = 0xAB, v[73] = 0xCD, v[74] = 0xEF, v[75] = 0x01;
  v[124] = 1;
  v[56] = 0x14, v[57] = 0x00, v[58] = 0x00, v[59] = 0x90;
  // The first header starts at byte 4, after the four-byte length of the record.
  r[4] = 0x08, r[5] = 0x00;  // 0800h
  const uint8_t a1503[4] = {0, 0, 1, 0};
  std::memcpy(r.data() + offsetof(wqd_attribute_data, a1503), a1503, 4);

  // A 1 converts the values as well as the headers. The bytes 00 00 12 34 become 0x1234 and the
  // bytes 00 00 01 00 become 256, while the single-byte fields and the three counter bytes stay in
  // place.
  kvxudfsr_conv_endian_cm_data(r.data(), 1);
  EXPECT_EQ(uint16_t{rec->vendor_hdr.id}, 0x0800);
  EXPECT_EQ(uint32_t{rec->vuvi.words[0]}, 0x1234u);
  EXPECT_EQ(uint32_t{rec->vuvi.words[1]}, 0xABCDEF01u);
  EXPECT_EQ(uint32_t{rec->vuvi.vuvi_word}, 0x14000090u);
  EXPECT_EQ(uint32_t{rec->a1503}, 256u);
  EXPECT_EQ(v[64], 1);
  EXPECT_EQ(v[65], 2);
  EXPECT_EQ(v[66], 3);
  EXPECT_EQ(v[67], 2);
  EXPECT_EQ(v[124], 1);
}

// With 0 the 128-byte value stays untouched, so a CRC computed over its drive-order bytes still
// holds, but the two id bytes at 4 and 5 trade places.
TEST(CmRecord, HeadersOnlyLeaveValuesInDriveOrder) {
  std::vector<uint8_t> r = patterned_record();
  const std::vector<uint8_t> before = r;
  kvxudfsr_conv_endian_cm_data(r.data(), 0);
  const size_t v = offsetof(wqd_attribute_data, vuvi);
  EXPECT_TRUE(std::equal(r.begin() + v, r.begin() + v + 128, before.begin() + v));
  EXPECT_EQ(r[4], before[5]);
  EXPECT_EQ(r[5], before[4]);
}

// The fields take 4, 5, 5, 6, 6 and 6 bits from the top down, and the sixth is stored halved. So
// 0x7E becomes 0x3F and fills its bits, and 1, 2, 3, 4, 5, 6 gives 0x110C4143. A null pointer
// gives 0.
TEST(CmRecord, UpdateTimeInfoPacksSixFields) {
  const uint8_t t[6] = {0xF, 0x1F, 0x1F, 0x3F, 0x3F, 0x7E};
  EXPECT_EQ(kvxudfsr_create_volume_update_time_info(t), 0xFFFFFFFFu);
  const uint8_t u[6] = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(kvxudfsr_create_volume_update_time_info(u), (1u << 28) | (2u << 23) | (3u << 18) | (4u << 12) | (5u << 6) | 3u);
  EXPECT_EQ(kvxudfsr_create_volume_update_time_info(nullptr), 0u);
}

}  // namespace
