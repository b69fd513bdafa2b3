// The image builders: the values that depend on the slot, the medium serial
// number and the buffer, built directly.
#include <gtest/gtest.h>

#include "format_fixture.h"

using namespace jex::driver::testing;

namespace {

// These tests let the image builders fill a block of memory and decode descriptors from fixed
// sector offsets in it. A test initialises a builder with the rig's device and a slot, overwrites
// the exposed serial number if it needs one, then passes a request whose data pointer leads into
// the fixture's buffer. That buffer is shared, so each new request destroys the image built before
// it.
struct Wo : scsi_service_wo {
  using format_service_base::m_medium_serial;
};

struct Re : scsi_service_re {
  using format_service_base::m_medium_serial;
};

class Images : public ::testing::Test {
 protected:
  // The 0xAA fill makes bytes the builder leaves alone visible, so an all-zero result proves they
  // were written. The returned request points into the member vector, so finish with one request
  // before asking for another: a longer length may move the storage.
  format_buffer_request request(std::uint32_t kind, std::uint32_t length = 65536) {
    buffer.assign(length, 0xAA);
    format_buffer_request rq;
    rq.kind = kind;
    rq.buffer = buffer.data();
    rq.length = length;
    jex::driver::fill_request_time(&rq, jex::driver::format_time{2025, 1, 6, 13, 45, 58});
    rq.block_count = 65536;
    return rq;
  }

  FormatRig rig{0xE1, true};
  wqd_attribute_data rec{};
  std::vector<std::uint8_t> buffer;
};

const char kSerial[] = "ABC                             ";  // 32 characters

}  // namespace

TEST_F(Images, SlotThreeHasFivePartitionsAndTheSerialNumberLabel) {
  Wo wo;
  wo.init(rig.dev.get(), 3, 7, "PREFIX01", &rec);
  std::memcpy(wo.m_medium_serial, kSerial, 32);
  auto rq = request(6);
  ASSERT_TRUE(wo.autoFormatSetUpWriteBuffer(&rq, 0, nullptr, 0, 0, true));
  const auto lvd = record_at<logvol_desc>(buffer, 3 * 2048);
  // The tag location 291 is the sequence's start, 288, plus sector 3. Length 528 is the 440-byte
  // fixed part plus 88 bytes of maps: one of 64 and four of 6.
  EXPECT_TRUE(good_tag(buffer.data() + 3 * 2048, UDF_TAG_ID_LVD, 291, 528));
  EXPECT_EQ(lvd.n_pm, 5u);
  EXPECT_EQ(lvd.mt_l, 88u);
  for (int i = 0; i < 4; ++i) {
    const auto map = record_at<part_map_type1>(buffer, 3 * 2048 + 440 + 64 + 6 * i);
    EXPECT_EQ(map.type, 1);
    EXPECT_EQ(map.vol_seq_num, i + 1);
  }
  // The volume name loses the serial number's padding, while the volume set name below keeps all
  // 32 characters.
  EXPECT_EQ(dstring(lvd.logvol_id, 128), "ABC");
  const auto pvd = record_at<pri_vol_desc>(buffer);
  EXPECT_EQ(dstring(pvd.vol_id, 32), "JEXFS VOL04");
  EXPECT_EQ(dstring(pvd.volset_id, 128), std::string("5A266DBDJEXFS   ") + kSerial);
  EXPECT_EQ(pvd.tag.serial_num, 7);

  rq = request(7);
  ASSERT_TRUE(wo.autoFormatSetUpWriteBuffer(&rq, 0, nullptr, 0, 0, false));
  EXPECT_TRUE(good_tag(buffer.data(), UDF_TAG_ID_LVID, 320, 166));
  EXPECT_EQ(record_at<logvol_integrity_desc>(buffer).integrity_type, 1u);
}

TEST_F(Images, WithoutSerialNumberTheLabelIsThePackedTime) {
  ASSERT_EQ(rig.dev->init_config(), 0);  // the drive state's medium unique id, as at mount preparation
  Wo wo;
  wo.init(rig.dev.get(), 0, 1, "PREFIX01", &rec);
  auto rq = request(6);
  ASSERT_TRUE(wo.autoFormatSetUpWriteBuffer(&rq, 0, nullptr, 0, 0, true));
  EXPECT_EQ(dstring(record_at<logvol_desc>(buffer, 3 * 2048).logvol_id, 128), "_5A266DBD");
  EXPECT_EQ(dstring(record_at<pri_vol_desc>(buffer).volset_id, 128), "5A266DBDJEXFS   ");
  // The stride form takes the prefix.
  wo.set_StrideFormat_flg(true);
  // The request is reused without a refill, so the second image overwrites the first and only the
  // leading eight characters of this name change.
  ASSERT_TRUE(wo.autoFormatSetUpWriteBuffer(&rq, 0, nullptr, 0, 0, true));
  EXPECT_EQ(dstring(record_at<pri_vol_desc>(buffer).volset_id, 128), "PREFIX01JEXFS   ");
}

TEST_F(Images, BufferRules) {
  ASSERT_EQ(rig.dev->init_config(), 0);
  Wo wo;
  wo.init(rig.dev.get(), 0, 1, "PREFIX01", &rec);
  // Two sectors cannot hold this image, whose logical volume descriptor alone starts at byte 6144.
  auto small = request(6, 4096);
  EXPECT_FALSE(wo.autoFormatSetUpWriteBuffer(&small, 0, nullptr, 0, 0, true));
  auto zeros = request(8, 6144);
  ASSERT_TRUE(wo.autoFormatSetUpWriteBuffer(&zeros, 0, nullptr, 0, 0, true));
  EXPECT_TRUE(all_zero(buffer));
  EXPECT_FALSE(wo.autoFormatSetUpWriteBuffer(nullptr, 0, nullptr, 0, 0, true));

  Re re;
  re.init(rig.dev.get(), 0, 1, "PREFIX01", &rec);
  auto unknown = request(9);
  ASSERT_TRUE(re.autoFormatSetUpWriteBuffer(&unknown, 0, nullptr, 0, 0, true));
  EXPECT_TRUE(all_zero(buffer));
}

TEST_F(Images, RewritableSequencesShareTheirBlocksWithTheAnchors) {
  Re re;
  re.init(rig.dev.get(), 3, 9, "PREFIX01", &rec);
  std::memcpy(re.m_medium_serial, "0123456789ABCDEFGHIJ", 20);
  auto rq = request(3);
  rq.block_count = 65535;  // the last sector
  ASSERT_TRUE(re.autoFormatSetUpWriteBuffer(&rq, 0x5020, nullptr, 0, 0, true));
  EXPECT_TRUE(good_tag(buffer.data(), UDF_TAG_ID_PVD, 65535 - 31, 512));
  EXPECT_TRUE(good_tag(buffer.data() + 31 * 2048, UDF_TAG_ID_AVDP, 65535, 512));
  const auto map = record_at<part_map_metadata>(buffer, 3 * 2048 + 440);
  // The address passed in is absolute, the map's is relative to the partition start at 4096:
  // 0x5020 - 0x1000 = 0x4020. The mirror follows 16 blocks later.
  EXPECT_EQ(map.file_loc, 0x4020u);
  EXPECT_EQ(map.mirror_file_loc, 0x4030u);
  EXPECT_EQ(map.bitmap_file_loc, 0u);
  // A 20-character serial number is right-aligned in its 32-character field.
  const std::string volset = dstring(record_at<pri_vol_desc>(buffer).volset_id, 128);
  // This must stop the test on a short name, because substr(16) throws when the string has fewer
  // than 16 characters.
  ASSERT_EQ(volset.size(), 48u);
  EXPECT_EQ(volset.substr(16), "            0123456789ABCDEFGHIJ");
}
