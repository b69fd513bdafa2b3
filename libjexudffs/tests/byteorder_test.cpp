// Conversion between disc and host order. The tables are exercised with byte
// swapping forced on, as on a big-endian host, against the integer fields of
// each record listed here by offset and width.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "internal.h"
#include "kvxudfsr/byteorder.h"

namespace {

using kvxudfsr::RecordDesc;
using Fields = std::vector<std::pair<uint32_t, uint32_t>>;  // offset, width

void tag(Fields& f, uint32_t b) { f.insert(f.end(), {{b, 2}, {b + 2, 2}, {b + 6, 2}, {b + 8, 2}, {b + 10, 2}, {b + 12, 4}}); }
void ext(Fields& f, uint32_t b) { f.insert(f.end(), {{b, 4}, {b + 4, 4}}); }
void lba(Fields& f, uint32_t b) { f.insert(f.end(), {{b, 4}, {b + 4, 2}}); }
void lad(Fields& f, uint32_t b) {
  f.push_back({b, 4});
  lba(f, b + 4);
  f.insert(f.end(), {{b + 10, 2}, {b + 12, 4}});
}
void ts(Fields& f, uint32_t b) { f.insert(f.end(), {{b, 2}, {b + 2, 2}}); }
void icb(Fields& f, uint32_t b) {
  f.insert(f.end(), {{b, 4}, {b + 4, 2}, {b + 8, 2}});
  lba(f, b + 12);
  f.push_back({b + 18, 2});
}
void ints(Fields& f, std::initializer_list<std::pair<uint32_t, uint32_t>> l) { f.insert(f.end(), l); }

struct Case {
  const char* name;
  const RecordDesc* table;
  uint32_t size;
  std::function<void(Fields&)> fields;
};

std::vector<Case> cases() {
  using namespace kvxudfsr;
  return {
      {"anchor_vdp", &kAnchorVdp, 512, [](Fields& f) { tag(f, 0); ext(f, 16); ext(f, 24); }},
      {"vol_desc_ptr", &kVolDescPtr, 512, [](Fields& f) { tag(f, 0); ints(f, {{16, 4}}); ext(f, 20); }},
      {"pri_vol_desc", &kPriVolDesc, 512,
       [](Fields& f) {
         tag(f, 0);
         ints(f, {{16, 4}, {20, 4}, {56, 2}, {58, 2}, {60, 2}, {62, 2}, {64, 4}, {68, 4}});
         ext(f, 328);
         ext(f, 336);
         ts(f, 376);
         ints(f, {{484, 4}, {488, 2}});
       }},
      {"imp_use_vol_desc", &kImpUseVolDesc, 512, [](Fields& f) { tag(f, 0); ints(f, {{16, 4}}); }},
      {"part_desc", &kPartDesc, 512,
       [](Fields& f) {
         tag(f, 0);
         ints(f, {{16, 4}, {20, 2}, {22, 2}});
         for (uint32_t i = 0; i < 5; ++i) ext(f, 56 + 8 * i);
         ints(f, {{184, 4}, {188, 4}, {192, 4}});
       }},
      {"part_header_desc", &kPartHeaderDesc, 128,
       [](Fields& f) {
         for (uint32_t i = 0; i < 5; ++i) ext(f, 8 * i);
       }},
      {"logvol_desc", &kLogvolDesc, 440,
       [](Fields& f) {
         tag(f, 0);
         ints(f, {{16, 4}, {212, 4}});
         lad(f, 248);
         ints(f, {{264, 4}, {268, 4}});
         ext(f, 432);
       }},
      {"part_map_type1", &kPartMapType1, 6, [](Fields& f) { ints(f, {{2, 2}, {4, 2}}); }},
      {"part_map_metadata", &kPartMapMetadata, 64,
       [](Fields& f) { ints(f, {{36, 2}, {38, 2}, {40, 4}, {44, 4}, {48, 4}, {52, 4}, {56, 2}}); }},
      {"imp_use_logvol_integrity_desc", &kImpUseLogvolIntegrityDesc, 46,
       [](Fields& f) { ints(f, {{32, 4}, {36, 4}, {40, 2}, {42, 2}, {44, 2}}); }},
      {"fileset_desc", &kFilesetDesc, 512,
       [](Fields& f) {
         tag(f, 0);
         ts(f, 16);
         ints(f, {{28, 2}, {30, 2}, {32, 4}, {36, 4}, {40, 4}, {44, 4}});
         lad(f, 400);
         lad(f, 448);
         lad(f, 464);
       }},
      {"fileid_desc", &kFileidDesc, 38,
       [](Fields& f) {
         tag(f, 0);
         ints(f, {{16, 2}});
         lad(f, 20);
         ints(f, {{36, 2}});
       }},
      {"file_entry", &kFileEntry, 176,
       [](Fields& f) {
         tag(f, 0);
         icb(f, 16);
         ints(f, {{36, 4}, {40, 4}, {44, 4}, {48, 2}, {52, 4}, {56, 8}, {64, 8}});
         ts(f, 72);
         ts(f, 84);
         ts(f, 96);
         ints(f, {{108, 4}});
         lad(f, 112);
         ints(f, {{160, 8}, {168, 4}, {172, 4}});
       }},
      {"extended_file_entry", &kExtendedFileEntry, 216,
       [](Fields& f) {
         tag(f, 0);
         icb(f, 16);
         ints(f, {{36, 4}, {40, 4}, {44, 4}, {48, 2}, {52, 4}, {56, 8}, {64, 8}, {72, 8}});
         for (uint32_t t : {80u, 92u, 104u, 116u}) ts(f, t);
         ints(f, {{128, 4}});
         lad(f, 136);
         lad(f, 152);
         ints(f, {{200, 8}, {208, 4}, {212, 4}});
       }},
      {"alloc_ext_desc", &kAllocExtDesc, 24, [](Fields& f) { tag(f, 0); ints(f, {{16, 4}, {20, 4}}); }},
      {"unalloc_space_entry", &kUnallocSpaceEntry, 40,
       [](Fields& f) {
         tag(f, 0);
         icb(f, 16);
         ints(f, {{36, 4}});
       }},
      {"space_bitmap_desc", &kSpaceBitmapDesc, 24, [](Fields& f) { tag(f, 0); ints(f, {{16, 4}, {20, 4}}); }},
  };
}

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 1);
  return v;
}

std::vector<uint8_t> reversed_fields(std::vector<uint8_t> img, const Fields& fields) {
  for (auto [off, width] : fields) std::reverse(img.begin() + off, img.begin() + off + width);
  return img;
}

TEST(ByteOrder, EveryIntegerFieldAndNothingElseIsConverted) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.table->size, c.size);
    Fields fields;
    c.fields(fields);
    auto img = pattern(c.size + 32);  // the bytes after the fixed part never change
    auto expect = reversed_fields(img, fields);
    auto converted = img;
    kvxudfsr::swap_record(*c.table, converted.data(), true, true);
    EXPECT_EQ(converted, expect);
    kvxudfsr::swap_record(*c.table, converted.data(), false, true);
    EXPECT_EQ(converted, img);  // the two directions are inverse
    auto unchanged = img;
    kvxudfsr::swap_record(*c.table, unchanged.data(), true, false);
    EXPECT_EQ(unchanged, img);  // a little-endian host changes nothing
  }
}

uint32_t bswap(uint32_t v) { return __builtin_bswap32(v); }

TEST(ByteOrder, UnallocatedSpaceDescriptorConvertsExactlyItsExtents) {
  const uint32_t n = 3;
  Fields fields;
  tag(fields, 0);
  ints(fields, {{16, 4}, {20, 4}});
  for (uint32_t i = 0; i < n; ++i) ext(fields, 24 + 8 * i);
  for (bool to_host : {true, false}) {
    SCOPED_TRACE(to_host ? "to host" : "to disc");
    auto img = pattern(24 + 8 * (n + 2));
    // The count is read in host order: after converting when reading,
    // before converting when writing.
    const uint32_t stored = to_host ? bswap(n) : n;
    std::memcpy(img.data() + 20, &stored, 4);
    auto expect = reversed_fields(img, fields);
    kvxudfsr::swap_record(kvxudfsr::kUnallocSpaceDesc, img.data(), to_host, true);
    EXPECT_EQ(img, expect);
  }
}

TEST(ByteOrder, IntegrityDescriptorConvertsItsTablesAndImplementationUse) {
  for (uint32_t n : {2u, 5u}) {
    Fields fields;
    tag(fields, 0);
    ts(fields, 16);
    ints(fields, {{28, 4}});
    ext(fields, 32);
    ints(fields, {{40, 8}, {72, 4}, {76, 4}});
    for (uint32_t i = 0; i < 2 * n; ++i) fields.push_back({80 + 4 * i, 4});
    const uint32_t iu = 80 + 8 * n;  // implementation use follows the tables
    ints(fields, {{iu + 32, 4}, {iu + 36, 4}, {iu + 40, 2}, {iu + 42, 2}, {iu + 44, 2}});
    for (bool to_host : {true, false}) {
      SCOPED_TRACE(::testing::Message() << n << (to_host ? " to host" : " to disc"));
      auto img = pattern(80 + 8 * n + 46 + 16);
      const uint32_t stored = to_host ? bswap(n) : n;
      std::memcpy(img.data() + 72, &stored, 4);
      auto expect = reversed_fields(img, fields);
      kvxudfsr::swap_record(kvxudfsr::kLogvolIntegrityDesc, img.data(), to_host, true);
      EXPECT_EQ(img, expect);
    }
  }
}

// The exported routines: disc -> host -> disc gives the same bytes.
template <typename T>
void round_trip(void (*to_host)(T*), void (*to_disc)(T*), std::vector<uint8_t> img) {
  auto copy = img;
  to_host(reinterpret_cast<T*>(copy.data()));
  to_disc(reinterpret_cast<T*>(copy.data()));
  EXPECT_EQ(copy, img);
}

TEST(ByteOrder, ExportedRoutinesRoundTripByteForByte) {
  auto img = pattern(2048);
  // Counts that keep the variable tails inside the image.
  const uint32_t usd_n = 4, lvid_n = 3;
  std::memcpy(img.data() + 20, &usd_n, 4);
  auto lvid = pattern(2048);
  std::memcpy(lvid.data() + 72, &lvid_n, 4);
#define ROUND_TRIP(rec)                                                                      \
  {                                                                                          \
    SCOPED_TRACE(#rec);                                                                      \
    round_trip<struct rec>(kvxudfsr_swap_le2host_##rec, kvxudfsr_swap_host2le_##rec, img);   \
  }
  ROUND_TRIP(anchor_vdp)
  ROUND_TRIP(vol_desc_ptr)
  ROUND_TRIP(pri_vol_desc)
  ROUND_TRIP(imp_use_vol_desc)
  ROUND_TRIP(part_desc)
  ROUND_TRIP(part_header_desc)
  ROUND_TRIP(logvol_desc)
  ROUND_TRIP(part_map_type1)
  ROUND_TRIP(part_map_metadata)
  ROUND_TRIP(unalloc_space_desc)
  ROUND_TRIP(imp_use_logvol_integrity_desc)
  ROUND_TRIP(fileset_desc)
  ROUND_TRIP(fileid_desc)
  ROUND_TRIP(file_entry)
  ROUND_TRIP(extended_file_entry)
  ROUND_TRIP(alloc_ext_desc)
  ROUND_TRIP(unalloc_space_entry)
  ROUND_TRIP(space_bitmap_desc)
#undef ROUND_TRIP
  round_trip<struct logvol_integrity_desc>(kvxudfsr_swap_le2host_logvol_integrity_desc,
                                           kvxudfsr_swap_host2le_logvol_integrity_desc, lvid);
}

TEST(Layout, RecordedLengthsFollowTheSlotsAndNames) {
  struct Case {
    uint32_t last_slot, n_pm, mt_l, lvd, lvid;
  } cases[] = {{0, 2, 70, 510, 142}, {3, 5, 88, 528, 166}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.last_slot);
    const uint32_t n = c.last_slot + 2;  // the metadata partition and one per disc
    EXPECT_EQ(n, c.n_pm);
    EXPECT_EQ(UDF_LVD_MAP_TABLE_LEN(n), c.mt_l);
    EXPECT_EQ(UDF_LVD_LENGTH(n), c.lvd);
    EXPECT_EQ(UDF_LVID_LENGTH(n, UDF_LVID_IMP_USE_LEN), c.lvid);
    EXPECT_EQ(UDF_LVID_IMP_USE_OFFSET(n), 80 + 8 * n);
  }
  EXPECT_EQ(UDF_FID_LENGTH(0, 9), 48u);  // 47 rounded up
  EXPECT_EQ(UDF_FID_LENGTH(0, 0), 40u);  // the parent entry
  EXPECT_EQ(UDF_FID_LENGTH(2, 10), 52u);
}

TEST(ByteOrder, LittleEndianHostLeavesRecordsUnchanged) {
  if (!kvxudfsr::kHostIsLittleEndian) GTEST_SKIP() << "big-endian host";
  auto img = pattern(512);
  auto copy = img;
  kvxudfsr_swap_le2host_extended_file_entry(reinterpret_cast<struct extended_file_entry*>(copy.data()));
  kvxudfsr_swap_le2host_extended_file_entry(reinterpret_cast<struct extended_file_entry*>(copy.data()));
  EXPECT_EQ(copy, img);
}

}  // namespace
