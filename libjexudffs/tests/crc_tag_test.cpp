// Tag fill and check, CRCs and sums.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "kvxudfsr/descriptors.h"
#include "kvxudfsr/mount.h"

namespace {

TEST(Crc, KnownValues) {
  struct Case {
    const char* text;
    uint32_t crc16;
    uint32_t crc32;
  } cases[] = {
      {"123456789", 0x31C3, 0xCBF43926},
      {"abc", 0x9DD6, 0x352441C2},
      {"", 0, 0},
      {"The quick brown fox jumps over the lazy dog", 0xF0C8, 0x414FA339},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // strlen leaves out the closing NUL, so the empty text is a zero-length run and both CRCs must
    // come out as 0.
    uint32_t len = static_cast<uint32_t>(std::strlen(c.text));
    EXPECT_EQ(kvxudfsr_calc_udf_crc(c.text, len), c.crc16);
    EXPECT_EQ(udf_cksum(reinterpret_cast<const uint8_t*>(c.text), static_cast<int>(len)), c.crc16);
    EXPECT_EQ(kvxudfsr_calc_crc32(c.text, len), c.crc32);
  }
  // The length is signed here, so a negative count must give 0 like an empty one instead of
  // turning into a huge unsigned value.
  EXPECT_EQ(udf_cksum(reinterpret_cast<const uint8_t*>("abc"), 0), 0);
  EXPECT_EQ(udf_cksum(reinterpret_cast<const uint8_t*>("abc"), -1), 0);
}

TEST(Crc, UnicodeUnitsAreFedHighByteFirst) {
  const uint16_t units[] = {0x3132, 0x3334};  // "1234" as two units
  // 0x3132 is fed as 0x31 then 0x32 whatever the host's byte order, so two units hash like the
  // four bytes "1234". The count is in units, not bytes.
  EXPECT_EQ(udf_unicode_cksum(units, 2), kvxudfsr_calc_udf_crc("1234", 4));
  EXPECT_EQ(udf_unicode_cksum(units, 0), 0);
}

TEST(Crc, NameHashFoldsAsciiCapitalsAndStopsAtNul) {
  // The maximum of 255 is only a bound: the NUL after ten characters ends the name, which is why
  // the right side hashes 10 bytes.
  EXPECT_EQ(kvxudfsr_calc_str_crc("ReadMe.TXT", 255), kvxudfsr_calc_udf_crc("readme.txt", 10));
  EXPECT_EQ(kvxudfsr_calc_str_crc("ABC", 255), kvxudfsr_calc_str_crc("abc", 255));
  EXPECT_EQ(kvxudfsr_calc_str_crc("abc", 255), 0x9DD6u);
  // NUL ends the name even with a larger maximum; the maximum cuts too.
  EXPECT_EQ(kvxudfsr_calc_str_crc("ab\0zz", 5), kvxudfsr_calc_udf_crc("ab", 2));
  EXPECT_EQ(kvxudfsr_calc_str_crc("abcdef", 3), 0x9DD6u);
  // Bytes above 127 are hashed unchanged ("\xC3\x89" is not folded).
  EXPECT_EQ(kvxudfsr_calc_str_crc("\xC3\x89", 2), kvxudfsr_calc_udf_crc("\xC3\x89", 2));
  EXPECT_NE(kvxudfsr_calc_str_crc("\xC3\x89", 2), kvxudfsr_calc_str_crc("\xC3\xA9", 2));
}

TEST(Crc, ByteSum) {
  const uint8_t bytes[] = {0xFF, 0xFF, 0x01, 0x00};
  // 0xFF + 0xFF + 0x01 = 0x1FF, so this sum keeps its carry beyond one byte, unlike the tag
  // checksum, which is cut to eight bits.
  EXPECT_EQ(kvxudfsr_calc_checksum(bytes, 4), 0x1FFu);
  EXPECT_EQ(kvxudfsr_calc_checksum(bytes, 0), 0u);
}

class TagTest : public ::testing::Test {
 protected:
  // The mount is all zero but for the anchor's serial number, which kvxudfsr_init_desc_tag puts
  // into new tags.
  void SetUp() override {
    std::memset(&mount_, 0, sizeof(mount_));
    mount_.avdp.tag.serial_num = 0x1234;
  }
  struct kvxudfsr_mount mount_;
};

TEST_F(TagTest, InitFillsTheFixedFields) {
  struct desc_tag tag;
  // Starting from 0xAA bytes exposes a field that init leaves unset; zeroed memory would hide it
  // for the four fields expected to be 0.
  std::memset(&tag, 0xAA, sizeof(tag));
  EXPECT_EQ(kvxudfsr_init_desc_tag(&mount_, &tag, UDF_TAG_ID_LVID, 320), 0);
  EXPECT_EQ(tag.id, UDF_TAG_ID_LVID);
  EXPECT_EQ(tag.descriptor_ver, 3);
  EXPECT_EQ(tag.cksum, 0);
  EXPECT_EQ(tag.reserved, 0);
  EXPECT_EQ(tag.serial_num, 0x1234);
  EXPECT_EQ(tag.desc_crc, 0);
  EXPECT_EQ(tag.desc_crc_len, 0);
  EXPECT_EQ(tag.tag_loc, 320u);
}

// A 512-byte anchor filled over its little-endian image.
TEST_F(TagTest, FillWritesCrcAndChecksumIntoTheLittleEndianImage) {
  std::vector<uint8_t> img(512, 0);
  auto* avdp = reinterpret_cast<struct anchor_vdp*>(img.data());
  kvxudfsr_init_desc_tag(&mount_, &avdp->tag, UDF_TAG_ID_AVDP, 256);
  avdp->main_vds_ex = {32768, 288};
  avdp->reserve_vds_ex = {32768, 304};
  // Fill must run last: the CRC covers the extents set above, and the checksum covers the CRC
  // fields. A later change to bytes 16 to 511 would make the stored CRC wrong.
  kvxudfsr_fill_udf_tag_checksum_and_crc(img.data(), 512);

  // The CRC range starts after the 16-byte tag, so 512 bytes give 512 - 16 = 496.
  uint16_t crc = static_cast<uint16_t>(kvxudfsr_calc_udf_crc(img.data() + 16, 496));
  EXPECT_EQ(img[10] | img[11] << 8, 496);  // desc_crc_len, little-endian
  EXPECT_EQ(img[8] | img[9] << 8, crc);    // desc_crc
  uint8_t sum = 0;
  for (int i = 0; i < 16; ++i)
    if (i != 4) sum = static_cast<uint8_t>(sum + img[i]);
  EXPECT_EQ(img[4], sum);

  EXPECT_EQ(kvxudfsr_check_udf_tag_crc(img.data(), 512), 1);
  EXPECT_EQ(kvxudfsr_check_udf_tag_crc(img.data(), 511), 0);  // CRC range beyond the bytes held
  // This check returns 0 for a good descriptor and an errno value such as EBADF for a bad one,
  // while the narrower checks around it return 1 for good and 0 for bad.
  EXPECT_EQ(kvxudfsr_check_udf_tag_and_checksum(&mount_, img.data(), UDF_TAG_ID_AVDP, 512), 0);
  EXPECT_EQ(kvxudfsr_check_udf_tag(&avdp->tag, UDF_TAG_ID_AVDP), 1);
}

TEST_F(TagTest, FillWithZeroOrShortLengthCoversNothing) {
  // Both lengths are below the 16 bytes of the tag. In uint32_t, 8 - 16 would wrap to 4294967288,
  // so the covered length has to become 0 instead.
  for (uint32_t n : {0u, 8u}) {
    std::vector<uint8_t> img(32, 0x5A);
    kvxudfsr_init_desc_tag(&mount_, reinterpret_cast<struct desc_tag*>(img.data()), UDF_TAG_ID_TD, 1);
    kvxudfsr_fill_udf_tag_checksum_and_crc(img.data(), n);
    EXPECT_EQ(img[10] | img[11] << 8, 0);
    EXPECT_EQ(img[8] | img[9] << 8, 0);
    EXPECT_EQ(kvxudfsr_check_udf_tag_checksum(reinterpret_cast<struct desc_tag*>(img.data())), 1);
  }
}

TEST_F(TagTest, SpaceBitmapCrcCoversOnlyTheCounts) {
  std::vector<uint8_t> img(24 + 64, 0);
  auto* sbd = reinterpret_cast<struct space_bitmap_desc*>(img.data());
  kvxudfsr_init_desc_tag(&mount_, &sbd->tag, UDF_TAG_ID_SBD, 0);
  sbd->num_of_bits = 512;
  sbd->num_of_bytes = 64;
  kvxudfsr_fill_udf_tag_checksum_and_crc(img.data(), UDF_SBD_FIXED_LEN);
  img[24] = 0xFF;  // bitmap changes
  img[87] = 0x0F;
  EXPECT_EQ(kvxudfsr_check_udf_tag_and_checksum(&mount_, img.data(), UDF_TAG_ID_SBD, 2048), 0);
  // Byte 20 lies in num_of_bytes, inside the CRC range but outside the tag, so the checksum still
  // matches and the CRC alone leads to EBADF.
  img[20] ^= 1;  // a count changes
  EXPECT_EQ(kvxudfsr_check_udf_tag_and_checksum(&mount_, img.data(), UDF_TAG_ID_SBD, 2048), EBADF);
}

TEST_F(TagTest, ChecksumIgnoresItsOwnByteOnly) {
  struct desc_tag tag;
  kvxudfsr_init_desc_tag(&mount_, &tag, UDF_TAG_ID_PVD, 17);
  uint8_t base = kvxudfsr_calc_udf_tag_checksum(&tag);
  auto* b = reinterpret_cast<uint8_t*>(&tag);
  for (int i = 0; i < 16; ++i) {
    struct desc_tag t = tag;
    // Adding 1 moves the sum by exactly 1 modulo 256, even when the byte wraps from 255 to 0, so a
    // changed result is certain for each byte that counts.
    reinterpret_cast<uint8_t*>(&t)[i] = static_cast<uint8_t>(b[i] + 1);
    if (i == 4)
      EXPECT_EQ(kvxudfsr_calc_udf_tag_checksum(&t), base) << i;
    else
      EXPECT_NE(kvxudfsr_calc_udf_tag_checksum(&t), base) << i;
  }
}

TEST_F(TagTest, IdentifierCheckSkipsChecksumOfEntriesAndFileSet) {
  struct Case {
    uint16_t id;
    bool checksum_checked;
  } cases[] = {
      {UDF_TAG_ID_EFE, false}, {UDF_TAG_ID_FE, false},   {UDF_TAG_ID_FSD, false},
      {UDF_TAG_ID_FID, false}, {UDF_TAG_ID_PVD, true},   {UDF_TAG_ID_LVID, true},
      {UDF_TAG_ID_AED, true},  {UDF_TAG_ID_SBD, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    struct desc_tag tag;
    kvxudfsr_init_desc_tag(&mount_, &tag, c.id, 5);
    tag.cksum = static_cast<uint8_t>(kvxudfsr_calc_udf_tag_checksum(&tag) + 1);  // wrong checksum
    // For file entries, the file set and file identifiers a matching identifier is enough and the
    // wrong checksum passes; the other types are refused. The separate checksum check below still
    // fails in every case.
    EXPECT_EQ(kvxudfsr_check_udf_tag(&tag, c.id), c.checksum_checked ? 0 : 1);
    EXPECT_EQ(kvxudfsr_check_udf_tag(&tag, static_cast<uint16_t>(c.id + 1)), 0);  // wrong identifier
    EXPECT_EQ(kvxudfsr_check_udf_tag_checksum(&tag), 0);
  }
}

TEST_F(TagTest, FullCheckFindsEachFault) {
  std::vector<uint8_t> good(216 + 16, 0);
  auto* efe = reinterpret_cast<struct extended_file_entry*>(good.data());
  kvxudfsr_init_desc_tag(&mount_, &efe->tag, UDF_TAG_ID_EFE, 7);
  efe->l_ad = 16;
  kvxudfsr_fill_udf_tag_checksum_and_crc(good.data(), 216 + 16);
  ASSERT_EQ(kvxudfsr_check_udf_tag_and_checksum(&mount_, good.data(), UDF_TAG_ID_EFE, 2048), 0);

  struct Fault {
    const char* what;
    // Byte 0 breaks the identifier and byte 230 the CRC. Byte 12 is left to the checksum: the CRC
    // starts at byte 16 and cannot see it, so the full check must verify the checksum for file
    // entries too.
    size_t byte;
  } faults[] = {{"identifier", 0}, {"body covered by the CRC", 230}, {"tag location", 12}};
  for (const auto& f : faults) {
    SCOPED_TRACE(f.what);
    auto bad = good;
    bad[f.byte] ^= 0x40;
    EXPECT_EQ(kvxudfsr_check_udf_tag_and_checksum(&mount_, bad.data(), UDF_TAG_ID_EFE, 2048), EBADF);
  }
  // The bytes held must cover the CRC range.
  EXPECT_EQ(kvxudfsr_check_udf_tag_and_checksum(&mount_, good.data(), UDF_TAG_ID_EFE, 231), EBADF);
  EXPECT_EQ(kvxudfsr_check_udf_tag_and_checksum(&mount_, good.data(), UDF_TAG_ID_EFE, 232), 0);
}

}  // namespace
