// The descriptor views and the format data on built buffers, checked against
// the file system core's own tag, checksum and CRC functions.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <random>
#include <stdexcept>

#include "DriveCtrl.h"
#include "udf_ondisc.h"
#include "UDFReader.h"
#include "UdfDescriptors.h"
#include "kvxudfsr/descriptors.h"
#include "jex/sim/virtual_drive.h"
#include "jex/testing/temp_root.h"

namespace {

using namespace WqdUtilityLib;

// A sector holding a descriptor with random contents, a tag id and a valid tag.
void makeDescriptor(DataArray& buffer, uint32_t sector, uint16_t id, uint16_t serial, uint16_t crcLength = 496) {
  // The seed depends on sector and id only, so each run gives the same bytes, and two calls that
  // differ in serial differ only in the tag. Sector 1 with id 6 always uses seed 137. All fields
  // behind the tag stay random: a test that needs one sets it and makes the tag again.
  std::mt19937 rng(sector * 131 + id);
  uint8_t* p = buffer.getArray(sector * 2048, 2048);
  for (int i = 0; i < 2048; ++i) p[i] = static_cast<uint8_t>(rng());
  auto* tag = reinterpret_cast<KWD_DESC_TAG*>(p);
  tag->TagIdentifier = id;
  tag->DescriptorVersion = 3;
  tag->TagSerialNumber = serial;
  // The length has to be set before makeDescriptorTag, since it decides how many bytes the CRC
  // covers.
  tag->DescriptorCRCLength = crcLength;
  tag->TagLocation = sector;
  UnknownDescriptor(buffer, sector * 2048, 2048).makeDescriptorTag();
}

TEST(UdfTag, ChecksumAndCrcAgreeWithTheCore) {
  DataArray buffer(2048 * 4);
  // From no body at all to the whole rest of the sector: 2048 - 16 tag bytes = 2032.
  for (uint16_t len : {0, 1, 17, 496, 2032}) {
    makeDescriptor(buffer, 1, 6, 1, len);
    UnknownDescriptor view(buffer, 2048, 2048);
    ASSERT_TRUE(view.checkDescriptorTag()) << len;
    const uint8_t* p = buffer.getArray(2048, 2048);
    const auto* tag = reinterpret_cast<const KWD_DESC_TAG*>(p);
    EXPECT_EQ(DescriptorBase::CalcCRC(tag), kvxudfsr_calc_udf_crc(p + 16, len)) << len;
    EXPECT_EQ(DescriptorBase::CalcChecksum(tag), kvxudfsr_calc_udf_tag_checksum(reinterpret_cast<const desc_tag*>(p)));
    EXPECT_EQ(kvxudfsr_check_udf_tag_crc(p, 2048), 1) << len;
    EXPECT_EQ(kvxudfsr_check_udf_tag_checksum(reinterpret_cast<const desc_tag*>(p)), 1);
  }
  // The null answer for the CRC lies outside the 16-bit range, so it cannot be taken for a real
  // CRC. The checksum's null answer, 0, can also be a real checksum.
  EXPECT_EQ(DescriptorBase::CalcCRC(nullptr), 0xFFFFFFFFu);
  EXPECT_EQ(DescriptorBase::CalcChecksum(nullptr), 0);
}

TEST(UdfTag, WhatBreaksATag) {
  DataArray buffer(2048);
  // A CRC length of 100 covers bytes 16 to 115, which puts byte 200 outside it and byte 50 inside.
  makeDescriptor(buffer, 0, 1, 1, 100);
  UnknownDescriptor view(buffer, 0, 2048);
  uint8_t* p = buffer.getArray(0, 2048);
  p[200] ^= 0xFF;  // past the CRC length
  EXPECT_TRUE(view.checkDescriptorTag());
  p[50] ^= 0xFF;  // inside it
  EXPECT_FALSE(view.checkDescriptorTag());
  // Byte 50 is not restored: the new tag takes the changed contents as they are.
  view.makeDescriptorTag();
  EXPECT_TRUE(view.checkDescriptorTag());
  p[4] ^= 1;  // the checksum alone
  EXPECT_FALSE(view.checkDescriptorTag());
  p[4] ^= 1;
  // Bytes 12 to 15 belong to the tag, so the checksum catches this and not the CRC, which starts
  // at byte 16.
  p[12] ^= 1;  // the tag location, unrecomputed
  EXPECT_FALSE(view.checkDescriptorTag());
  p[12] ^= 1;
  // A CRC length of 2033 leaves the 2048-byte view.
  auto* tag = reinterpret_cast<KWD_DESC_TAG*>(p);
  tag->DescriptorCRCLength = 2033;
  // The checksum is made to fit the new length, so it cannot be the cause of the refusal. 16 +
  // 2033 = 2049 is one byte too many; 2032 below ends exactly at 2048.
  tag->TagChecksum = DescriptorBase::CalcChecksum(tag);
  EXPECT_FALSE(view.checkDescriptorTag());
  tag->DescriptorCRCLength = 2032;
  view.makeDescriptorTag();
  EXPECT_TRUE(view.checkDescriptorTag());
  // A view past the buffer raises the buffer's range error.
  UnknownDescriptor outside(buffer, 2040, 2048);
  try {
    outside.getTagId();
    FAIL() << "no exception";
  } catch (const WQDUtilityLibException& e) {
    EXPECT_EQ(e.getResult(), 0x00FF0003u);
  }
}

// A drive controller for the readers; checkVDS itself reads nothing.
struct Drive {
  // Members are built in the order of their declaration, so drive must stay declared before ctrl,
  // which takes its block device.
  Drive() : drive(options()), ctrl(drive.block_device(), false, nullptr) {}
  static jex::sim::VirtualDrive::Options options() {
    jex::sim::VirtualDrive::Options o;
    o.spec.formatted = true;
    o.spec.capacity = 65536;
    return o;
  }
  jex::testing::TempRoot root;
  jex::sim::VirtualDrive drive;
  DriveCtrl ctrl;
};

TEST(UdfVds, NewestCopyWinsAndTheSequenceStopsAtItsEnd) {
  Drive d;
  DataArray buffer(2048 * 8);
  struct Case {
    uint16_t first, second;
    uint32_t kept;  // sector whose PVD is kept
  };
  // The higher serial wins wherever it stands, and on equal serials the later sector replaces the
  // earlier one.
  for (const Case c : {Case{5, 3, 0}, Case{3, 5, 1}, Case{5, 5, 1}}) {
    makeDescriptor(buffer, 0, 1, c.first);
    makeDescriptor(buffer, 1, 1, c.second);
    for (uint32_t s : {0u, 1u}) {
      PVDDescriptor pvd(buffer, s * 2048);
      uint8_t* r = pvd.record();
      // Slot N expects volume sequence number N + 1, stored low byte first. The field was random
      // until now, so the tag is made again below.
      r[56] = 1, r[57] = 0;  // volume sequence number 1: slot 0
      pvd.makeDescriptorTag();
    }
    makeDescriptor(buffer, 2, 6, 1);
    {
      uint8_t* r = buffer.getArray(2 * 2048, 2048);
      // The partition map count is a 32-bit field; its random upper bytes must be cleared before
      // the low byte is set.
      std::memset(r + 268, 0, 4);
      r[268] = 2;  // two partition maps: slot 0
      LVDDescriptor(buffer, 2 * 2048).makeDescriptorTag();
    }
    makeDescriptor(buffer, 3, 5, 1);
    std::unique_ptr<PVDDescriptor> pvd;
    std::unique_ptr<LVDDescriptor> lvd;
    std::unique_ptr<PDDescriptor> pd;
    auto reader = std::make_unique<UDFReader>(d.ctrl, false, 0);
    ASSERT_TRUE(reader->checkVDS(buffer, 0, 6, pvd, lvd, &pd));
    // The offset tells which of the two PVDs was kept: sector 1 gives 2048.
    EXPECT_EQ(pvd->offset(), c.kept * 2048);
    // Without a holder the PD is not needed.
    std::unique_ptr<PVDDescriptor> pvd2;
    std::unique_ptr<LVDDescriptor> lvd2;
    EXPECT_TRUE(reader->checkVDS(buffer, 0, 6, pvd2, lvd2));
    // A terminator before the LVD hides it.
    makeDescriptor(buffer, 2, 8, 1);
    makeDescriptor(buffer, 3, 6, 1);
    std::unique_ptr<PVDDescriptor> pvd3;
    std::unique_ptr<LVDDescriptor> lvd3;
    EXPECT_FALSE(reader->checkVDS(buffer, 0, 6, pvd3, lvd3));
    EXPECT_FALSE(lvd3);
    // The slot numbering: the same sequence is not slot 1's.
    UDFReader slot1(d.ctrl, false, 1);
    makeDescriptor(buffer, 2, 6, 1);
    {
      uint8_t* r = buffer.getArray(2 * 2048, 2048);
      std::memset(r + 268, 0, 4);
      r[268] = 2;
      LVDDescriptor(buffer, 2 * 2048).makeDescriptorTag();
    }
    std::unique_ptr<PVDDescriptor> pvd4;
    std::unique_ptr<LVDDescriptor> lvd4;
    EXPECT_FALSE(slot1.checkVDS(buffer, 0, 6, pvd4, lvd4));
  }
}

TEST(UdfFileEntry, AllocationDescriptorsAndExtendedAttributes) {
  DataArray buffer(2048);
  makeDescriptor(buffer, 0, 266, 1);
  uint8_t* p = buffer.getArray(0, 2048);
  auto put32 = [&](size_t at, uint32_t v) { std::memcpy(p + at, &v, 4); };
  // The area of extended attributes starts at byte 216 and the allocation descriptors follow it,
  // here at 216 + 80 = 296. These writes leave the tag's CRC stale, so the calls tested here must
  // work without a valid tag.
  put32(208, 80);  // L_EA
  put32(212, 8);   // L_AD: one short descriptor
  put32(216 + 76, 0x1234);
  EXFEDescriptor efe(buffer);
  EXPECT_TRUE(efe.checkADSize());
  EXPECT_EQ(efe.getShortAD(0), p + 216 + 80);
  // L_AD of 8 holds exactly one short descriptor, so index 1 is out of range, and so is even the
  // first long one.
  EXPECT_THROW(efe.getShortAD(1), std::out_of_range);
  EXPECT_THROW(efe.getLongAD(0), std::out_of_range);
  std::unique_ptr<EAHDescriptor> ea;
  ASSERT_TRUE(efe.getEAHeaderDescriptor(ea));
  EXPECT_EQ(ea->getPreviousLocation(), 0x1234u);
  // The header's field at 76 is 4 bytes long and ends at 80, so 79 is one byte too short. The
  // holder must stay empty.
  put32(208, 79);
  std::unique_ptr<EAHDescriptor> none;
  EXPECT_FALSE(efe.getEAHeaderDescriptor(none));
  EXPECT_FALSE(none);
  // 216 + 79 + 4000 = 4295 runs past the 2048-byte sector.
  put32(212, 4000);
  EXPECT_FALSE(efe.checkADSize());
}

TEST(UdfLvd, MetadataFileLocationOfTheFirstTypeTwoMap) {
  DataArray buffer(2048);
  uint8_t* p = buffer.getArray(0, 2048);
  std::memset(p, 0, 2048);
  p[268] = 2;
  // The maps start at byte 440. The second begins at 440 + 6 = 446, so it is reached only by
  // stepping over the first by its length byte. The location sits 40 bytes into the type 2 map.
  p[440] = 1, p[441] = 6;                 // type 1, 6 bytes
  p[446] = 2, p[447] = 64;                // type 2, 64 bytes
  const uint32_t where = 0xABCDE;
  std::memcpy(p + 446 + 40, &where, 4);
  LVDDescriptor lvd(buffer);
  uint32_t location = 7;
  ASSERT_TRUE(lvd.getMFLocation(location));
  EXPECT_EQ(location, where);
  // With no type 2 map left the call fails and must not touch the caller's value.
  p[446] = 1;
  location = 7;
  EXPECT_FALSE(lvd.getMFLocation(location));
  EXPECT_EQ(location, 7u);
}

TEST(UdfText, DstringCharsetAndTimeZone) {
  uint8_t field[32];
  DescriptorBase::SetDstring(field, "ABC", sizeof field);
  EXPECT_EQ(field[0], 8);
  EXPECT_EQ(std::memcmp(field + 1, "ABC", 3), 0);
  for (int i = 4; i < 31; ++i) EXPECT_EQ(field[i], 0);
  // The last byte counts the used bytes with the leading 8: 1 + 3 = 4.
  EXPECT_EQ(field[31], 4);
  // The checks answer 0 for a match and 1 for a difference. A mere prefix such as "AB" is a
  // difference.
  EXPECT_EQ(DescriptorBase::CheckDstring(field, "ABC", sizeof field), 0);
  EXPECT_EQ(DescriptorBase::CheckDstring(field, "ABD", sizeof field), 1);
  EXPECT_EQ(DescriptorBase::CheckDstring(field, "AB", sizeof field), 1);
  KWD_CHARSET_SPEC cs{};
  DescriptorBase::SetCharSet(cs, "OSTA Compressed Unicode");
  EXPECT_EQ(DescriptorBase::CheckCharSet(cs, "OSTA Compressed Unicode"), 0);
  EXPECT_EQ(DescriptorBase::CheckCharSet(cs, "OSTA"), 1);

  const char* old = getenv("TZ");
  // A copy is needed, because setenv can invalidate the pointer that getenv gave.
  const std::string saved = old ? old : "";
  // The top four bits hold type 1, the lower twelve the signed minutes from UTC. TZ counts
  // westward, so IST-5:30 is +330 = 0x14A, and NST3:30 is -210, which is 4096 - 210 = 0xF2E.
  for (const auto& [zone, expected] : {std::pair<const char*, uint16_t>{"IST-5:30", 0x114A}, {"NST3:30", 0x1F2E}}) {
    setenv("TZ", zone, 1);
    EXPECT_EQ(DescriptorBase::getCurrentTimeStamp().TypeAndTimezone, expected) << zone;
  }
  // An unset TZ is not the same as an empty one, so it is removed again rather than set to "".
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
}

TEST(UdfFormatData, VersionBytesAndFinalizeMargin) {
  const uint16_t v = FormatData::getVersion();
  uint8_t two[2];
  // Copied out to compare the bytes in memory order, whatever the value is as a number.
  std::memcpy(two, &v, 2);
  EXPECT_EQ(two[0], 0x55);
  EXPECT_EQ(two[1], 0x38);
  EXPECT_EQ(FormatData::getVersion(), v);
  // The limit itself is still enough and one less is not. It depends on the medium type: 0x180000
  // for 0xF1, while 0xE2 needs only 0x40000, a sixth of that.
  EXPECT_TRUE(FormatData::isEnoughToFinalize(0x180000, 0xF1));
  EXPECT_FALSE(FormatData::isEnoughToFinalize(0x17FFFF, 0xF1));
  EXPECT_TRUE(FormatData::isEnoughToFinalize(0x180000, 0xE5));
  EXPECT_FALSE(FormatData::isEnoughToFinalize(0x17FFFF, 0xF2));
  EXPECT_TRUE(FormatData::isEnoughToFinalize(0x40000, 0xE2));
  EXPECT_FALSE(FormatData::isEnoughToFinalize(0x3FFFF, 0xE2));
  // The largest 32-bit value must pass as well, so a calculation that wrapped around would show
  // here.
  for (uint8_t t : {0xE1, 0xE5, 0xF1, 0xF2, 0x53}) EXPECT_TRUE(FormatData::isEnoughToFinalize(0xFFFFFFFF, t));
}

}  // namespace
