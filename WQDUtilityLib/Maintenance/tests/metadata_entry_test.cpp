// Acceptance of metadata file entries, the previous-location chain, the
// recording time and the rank numbers of an upward rollback search.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "MetadataEntry.h"
#include "jex/platform/crc16.h"

namespace {

using WqdUtilityLib::MetadataEntry;

void putLE16(uint8_t* p, uint16_t v) {
  p[0] = v & 0xFF;
  p[1] = v >> 8;
}
void putLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// Call this after the bytes behind the tag are final, because the CRC covers everything from byte
// 16 up to length. The checksum comes last, since it sums the other 15 tag bytes, the CRC among
// them, and leaves out its own byte 4. The length must be at least 16; 24 gives a CRC over 8
// bytes.
void sealTag(uint8_t* d, uint16_t id, uint16_t serial, uint32_t length) {
  putLE16(d, id);
  putLE16(d + 2, 3);
  putLE16(d + 6, serial);
  putLE16(d + 10, static_cast<uint16_t>(length - 16));
  putLE16(d + 8, jex::platform::crc16_itu(d + 16, length - 16));
  uint8_t sum = 0;
  for (int i = 0; i < 16; ++i)
    if (i != 4) sum = static_cast<uint8_t>(sum + d[i]);
  d[4] = sum;
}

// The defaults describe an entry the parser accepts, so a test changes just the field it is about
// and a refusal can be traced to that field.
struct EntrySpec {
  uint16_t tag = 266;
  uint8_t fileType = 250;
  uint16_t serial = 7;
  uint16_t flags = 0;  // short descriptors
  uint32_t adPos = 0x20;
  const char* impl = "*Qorv JEXFS";
  uint8_t implByte20 = 1;
  bool prevLoc = true;
  uint32_t prev = 0x1234;
  uint16_t year = 2024, typeTz = 0x1000 | 540;  // local time, UTC+9
  uint8_t month = 3, day = 4, hour = 5;
  uint32_t lAd = 8;
};

// Lays out one sector as the fixed entry, then 80 bytes of extended attributes or none, then one
// short descriptor. The attribute header is sealed before the entry, whose CRC covers it; the
// other order would make every entry with attributes fail.
std::vector<uint8_t> makeEntry(const EntrySpec& s) {
  std::vector<uint8_t> sec(2048, 0);
  extended_file_entry e{};
  e.icbtag.file_type = s.fileType;
  e.icbtag.flags = s.flags;
  e.inf_len = 0x10000;
  e.mtime.type_tz = s.typeTz;
  e.mtime.year = s.year;
  e.mtime.month = s.month;
  e.mtime.day = s.day;
  e.mtime.hour = s.hour;
  std::memcpy(reinterpret_cast<uint8_t*>(&e.imp_id) + 1, s.impl, std::strlen(s.impl));
  reinterpret_cast<uint8_t*>(&e.imp_id)[20] = s.implByte20;
  e.l_ea = s.prevLoc ? 80 : 0;
  e.l_ad = s.lAd;
  std::memcpy(sec.data(), &e, sizeof e);
  uint8_t* ea = sec.data() + sizeof e;
  if (s.prevLoc) {
    putLE32(ea + 16, 24);  // implementation attributes start after the header
    putLE32(ea + 20, 80);
    sealTag(ea, 262, s.serial, 24);
    // The last four of the 80 attribute bytes. They lie outside the header's own 24 sealed bytes,
    // so only the entry's CRC covers them.
    putLE32(ea + 76, s.prev);
  }
  uint8_t* ad = ea + e.l_ea;
  // Written even when lAd is 0. The bytes then lie behind the sealed length, so the parser has to
  // go by l_ad to see that there is no descriptor.
  putLE32(ad, 0x800);
  putLE32(ad + 4, s.adPos);
  sealTag(sec.data(), s.tag, s.serial, static_cast<uint32_t>(sizeof e + e.l_ea + e.l_ad));
  return sec;
}

TEST(MetadataEntry, AcceptanceRules) {
  struct Case {
    const char* what;
    EntrySpec spec;
    std::optional<uint16_t> anchor;
    bool accepted;
  };
  std::vector<Case> cases;
  cases.push_back({"a good entry", {}, 7, true});
  cases.push_back({"no anchor known yet", {}, std::nullopt, true});
  cases.push_back({"not the metadata file", [] { EntrySpec x; x.fileType = 5; return x; }(), 7, false});
  cases.push_back({"another anchor serial", {}, 8, false});
  // A long descriptor takes 16 bytes and l_ad offers only 8.
  cases.push_back({"long descriptors too short", [] { EntrySpec x; x.flags = 1; return x; }(), 7, false});
  cases.push_back({"no descriptor", [] { EntrySpec x; x.lAd = 0; return x; }(), 7, false});
  cases.push_back({"embedded data", [] { EntrySpec x; x.flags = 3; return x; }(), 7, false});
  cases.push_back({"another writer", [] { EntrySpec x; x.impl = "*Other FS"; return x; }(), 7, false});
  cases.push_back({"regid byte 20 of 2", [] { EntrySpec x; x.implByte20 = 2; return x; }(), 7, false});
  cases.push_back({"a space entry tag", [] { EntrySpec x; x.tag = 263; return x; }(), 7, false});
  for (const auto& c : cases) {
    const auto sector = makeEntry(c.spec);
    const auto e = WqdUtilityLib::parseMetadataEntry(sector.data(), c.anchor, 0x100);
    EXPECT_EQ(e.has_value(), c.accepted) << c.what;
    // Descriptor block 0x20 plus 4096 gives sector 4128; the 0x100 passed to the parser takes no
    // part in it.
    if (e) EXPECT_EQ(e->fsdLsn, 0x20u + 4096) << c.what;
  }
  auto broken = makeEntry({});
  // The descriptor starts at 216 + 80 = 296, so byte 300 is the lowest byte of its block number.
  // The entry still looks well formed, and only the CRC shows the change.
  broken[300] ^= 1;  // inside the CRC's range
  EXPECT_FALSE(WqdUtilityLib::parseMetadataEntry(broken.data(), 7, 0).has_value()) << "bad CRC";
}

TEST(MetadataEntry, PreviousLocationNeedsAValidAttributeHeader) {
  uint32_t q = 0;
  auto e = WqdUtilityLib::parseMetadataEntry(makeEntry({}).data(), 7, 0);
  ASSERT_TRUE(e);
  ASSERT_TRUE(WqdUtilityLib::previousLocation(*e, q));
  EXPECT_EQ(q, 0x1234u);
  auto none = WqdUtilityLib::parseMetadataEntry(makeEntry([] { EntrySpec x; x.prevLoc = false; return x; }()).data(), 7, 0);
  ASSERT_TRUE(none);
  EXPECT_FALSE(WqdUtilityLib::previousLocation(*none, q));
  // Changed after parsing, so the entry's CRC is no longer in play and the header's tag checksum,
  // which includes byte 5, has to catch it.
  e->ea[5] ^= 0xFF;  // the header's own tag no longer checks
  EXPECT_FALSE(WqdUtilityLib::previousLocation(*e, q));
}

TEST(MetadataEntry, TimeTextIsLocalTimeAndZerosForADateThatDoesNotExist) {
  const char* oldTz = std::getenv("TZ");
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // TZ is UTC at this point, so the expected texts do not depend on the machine. 05:00 less 540
  // minutes falls on the day before, 3 March at 20:00.
  auto e = WqdUtilityLib::parseMetadataEntry(makeEntry({}).data(), 7, 0);
  ASSERT_TRUE(e);
  EXPECT_EQ(WqdUtilityLib::pointTimeText(*e, "Rollback", 0, 0), "2024/03/03 20:00:00") << "05:00 at UTC+9";
  EntrySpec feb31;
  feb31.month = 2;
  feb31.day = 31;
  e = WqdUtilityLib::parseMetadataEntry(makeEntry(feb31).data(), 7, 0);
  ASSERT_TRUE(e);
  EXPECT_EQ(WqdUtilityLib::pointTimeText(*e, "Rollback", 0, 0), "0000/00/00 00:00:00");
  EntrySpec leap;
  leap.month = 2;
  leap.day = 29;
  leap.typeTz = 0;  // no time zone: taken as UTC
  e = WqdUtilityLib::parseMetadataEntry(makeEntry(leap).data(), 7, 0);
  EXPECT_EQ(WqdUtilityLib::pointTimeText(*e, "Rollback", 0, 0), "2024/02/29 05:00:00");
  if (oldTz) ::setenv("TZ", oldTz, 1); else ::unsetenv("TZ");
  ::tzset();
}

// The result keeps the input order and gives each pair its rank from 1. The higher first number
// wins, then the higher second: in the last line {2, 5} is 1, {2, 1} is 2, {1, 0} is 3 and {0, 9}
// is 4.
TEST(MetadataEntry, RanksOfAnUpwardSearch) {
  EXPECT_EQ(WqdUtilityLib::rankNumbers({{0, 100}, {0, 50}, {1, 80}}), (std::vector<uint32_t>{2, 3, 1}));
  EXPECT_TRUE(WqdUtilityLib::rankNumbers({}).empty());
  EXPECT_EQ(WqdUtilityLib::rankNumbers({{2, 1}, {0, 9}, {2, 5}, {1, 0}}), (std::vector<uint32_t>{2, 4, 1, 3}));
}

}  // namespace
