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

// Lists the 16-byte tag that opens most descriptors. Bytes b+4 and b+5 are left out on purpose:
// they are single bytes and must come through a conversion unchanged.
void tag(Fields& f, uint32_t b) { f.insert(f.end(), {{b, 2}, {b + 2, 2}, {b + 6, 2}, {b + 8, 2}, {b + 10, 2}, {b + 12, 4}}); }
void ext(Fields& f, uint32_t b) { f.insert(f.end(), {{b, 4}, {b + 4, 4}}); }
void lba(Fields& f, uint32_t b) { f.insert(f.end(), {{b, 4}, {b + 4, 2}}); }
// Covers 16 bytes without a gap. For b = 248 it lists 248 (4), 252 (4), 256 (2), 258 (2) and 260
// (4), so a field after it starts at 264.
void lad(Fields& f, uint32_t b) {
  f.push_back({b, 4});
  lba(f, b + 4);
  f.insert(f.end(), {{b + 10, 2}, {b + 12, 4}});
}
// Just the first four bytes hold multi-byte integers. The other eight of the 12-byte record are
// single bytes and have no byte order.
void ts(Fields& f, uint32_t b) { f.insert(f.end(), {{b, 2}, {b + 2, 2}}); }
// Bytes b+6, b+7, b+10 and b+11 are not listed, so the tests require them to stay as they are. The
// embedded address takes b+12 to b+17, which puts the last field at b+18.
void icb(Fields& f, uint32_t b) {
  f.insert(f.end(), {{b, 4}, {b + 4, 2}, {b + 8, 2}});
  lba(f, b + 12);
  f.push_back({b + 18, 2});
}
void ints(Fields& f, std::initializer_list<std::pair<uint32_t, uint32_t>> l) { f.insert(f.end(), l); }

// One fixed-size record: the conversion table under test, the length expected of it, and a
// callback that appends the integer fields. The callback's offsets are written out by hand, so
// they check the table independently.
struct Case {
  const char* name;
  const RecordDesc* table;
  uint32_t size;
  std::function<void(Fields&)> fields;
};

// Holds the records whose layout does not depend on a count. The unallocated space and logical
// volume integrity descriptors end in tables of variable length, so they have tests of their own
// below.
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
         // Five extents of eight bytes start at 56, 64, 72, 80 and 88, so the last one ends at 96.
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
         // The four timestamps are 12 bytes apart and fill bytes 80 to 127, directly before the
         // integer at 128.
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

// Neighbouring bytes differ by 7 modulo 256 (1, 8, 15, 22 and so on), so no field reads the same
// backwards and a missed or extra swap always shows. The sequence repeats after 256 bytes.
std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 1);
  return v;
}

// Builds the expected image on its own copy of the input. The fields must not repeat or overlap: a
// field listed twice would be reversed back to where it began.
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
    // The last argument forces the swap whatever the host's order is, so the tables are also
    // exercised on a little-endian machine. The one before it gives the direction.
    kvxudfsr::swap_record(*c.table, converted.data(), true, true);
    EXPECT_EQ(converted, expect);
    kvxudfsr::swap_record(*c.table, converted.data(), false, true);
    EXPECT_EQ(converted, img);  // the two directions are inverse
    auto unchanged = img;
    kvxudfsr::swap_record(*c.table, unchanged.data(), true, false);
    EXPECT_EQ(unchanged, img);  // a little-endian host changes nothing
  }
}

// Swaps without asking for the host's order, to match the conversions that are forced on in the
// tests below.
uint32_t bswap(uint32_t v) { return __builtin_bswap32(v); }

// The descriptor carries its own extent count at offset 20, and the conversion must stop after
// that many. With n = 3 the extents start at 24, 32 and 40.
TEST(ByteOrder, UnallocatedSpaceDescriptorConvertsExactlyItsExtents) {
  const uint32_t n = 3;
  Fields fields;
  tag(fields, 0);
  ints(fields, {{16, 4}, {20, 4}});
  for (uint32_t i = 0; i < n; ++i) ext(fields, 24 + 8 * i);
  for (bool to_host : {true, false}) {
    SCOPED_TRACE(to_host ? "to host" : "to disc");
    // There is room for two extents more than the count says. The image is 64 bytes long but
    // conversion must end at 48, so reading too far changes bytes that are expected to stay.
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

// The count at offset 72 fixes the length of the two tables and with it the place of the
// implementation use. Two counts are tried so that a fixed offset could not pass for both.
TEST(ByteOrder, IntegrityDescriptorConvertsItsTablesAndImplementationUse) {
  for (uint32_t n : {2u, 5u}) {
    Fields fields;
    tag(fields, 0);
    ts(fields, 16);
    ints(fields, {{28, 4}});
    ext(fields, 32);
    ints(fields, {{40, 8}, {72, 4}, {76, 4}});
    // Two tables of n four-byte entries follow each other from offset 80. For n = 2 the entries
    // are at 80, 84, 88 and 92, and the implementation use begins at 96.
    for (uint32_t i = 0; i < 2 * n; ++i) fields.push_back({80 + 4 * i, 4});
    const uint32_t iu = 80 + 8 * n;  // implementation use follows the tables
    // The first 32 bytes of the implementation use hold no listed integer, so the fields begin at
    // iu + 32.
    ints(fields, {{iu + 32, 4}, {iu + 36, 4}, {iu + 40, 2}, {iu + 42, 2}, {iu + 44, 2}});
    for (bool to_host : {true, false}) {
      SCOPED_TRACE(::testing::Message() << n << (to_host ? " to host" : " to disc"));
      // The 46 bytes are the fixed part of the implementation use; the 16 after it must not
      // change. For n = 2 the image has 158 bytes.
      auto img = pattern(80 + 8 * n + 46 + 16);
      // When reading, the count has to be stored swapped, so that it becomes n once its field is
      // converted. When writing, it must be n beforehand because the routine needs it before it
      // swaps the field.
      const uint32_t stored = to_host ? bswap(n) : n;
      std::memcpy(img.data() + 72, &stored, 4);
      auto expect = reversed_fields(img, fields);
      kvxudfsr::swap_record(kvxudfsr::kLogvolIntegrityDesc, img.data(), to_host, true);
      EXPECT_EQ(img, expect);
    }
  }
}

// The layout of an unallocated space descriptor with n extents. The caller must store the same n
// at offset 20 of the image, or the list and the conversion cover different lengths.
Fields usd_fields(uint32_t n) {
  Fields f;
  tag(f, 0);
  ints(f, {{16, 4}, {20, 4}});
  for (uint32_t i = 0; i < n; ++i) ext(f, 24 + 8 * i);
  return f;
}

// The layout of an integrity descriptor with a count of n, which must agree with the value at
// offset 72. For n = 3 the tables end at 104, where the implementation use begins.
Fields lvid_fields(uint32_t n) {
  Fields f;
  tag(f, 0);
  ts(f, 16);
  ints(f, {{28, 4}});
  ext(f, 32);
  ints(f, {{40, 8}, {72, 4}, {76, 4}});
  for (uint32_t i = 0; i < 2 * n; ++i) f.push_back({80 + 4 * i, 4});
  const uint32_t iu = 80 + 8 * n;
  ints(f, {{iu + 32, 4}, {iu + 36, 4}, {iu + 40, 2}, {iu + 42, 2}, {iu + 44, 2}});
  return f;
}

// Assembles the value by shifts, so the result does not depend on the host's order. The bytes 01
// 08 with width 2 give 0x0801.
uint64_t little_endian_at(const uint8_t* p, uint32_t width) {
  uint64_t v = 0;
  for (uint32_t i = 0; i < width; ++i) v |= uint64_t{p[i]} << (8 * i);
  return v;
}

// Reads the field as the running machine would. The bytes are copied into a variable because a
// field may lie at an unaligned address. A width other than 2 or 4 is read as 8 bytes.
uint64_t host_order_at(const uint8_t* p, uint32_t width) {
  uint16_t v16;
  uint32_t v32;
  uint64_t v64;
  switch (width) {
    case 2:
      std::memcpy(&v16, p, 2);
      return v16;
    case 4:
      std::memcpy(&v32, p, 4);
      return v32;
    default:
      std::memcpy(&v64, p, 8);
      return v64;
  }
}

// The exported routines against a disc image of known bytes: reading gives
// every integer field its little-endian value as the host reads it, leaves
// every other byte alone, and writing gives the disc bytes back. Whatever
// the host's order, a routine that swaps wrongly or not at all fails here.
TEST(ByteOrder, ExportedRoutinesReadAndWriteLittleEndianFields) {
  // Type-erased pair of conversions for one record, so that routines with different parameter
  // types can be run by one loop.
  struct Exported {
    const char* name;
    void (*to_host)(void*);
    void (*to_disc)(void*);
  };
// The lambdas capture nothing and so convert to plain function pointers. The record name also
// becomes a string, which must match the name in cases() for the lookup below to succeed.
#define EXPORTED(rec)                                                                       \
  Exported{#rec, [](void* p) { kvxudfsr_swap_le2host_##rec(static_cast<struct rec*>(p)); }, \
           [](void* p) { kvxudfsr_swap_host2le_##rec(static_cast<struct rec*>(p)); }}
  const Exported exported[] = {
      EXPORTED(anchor_vdp),       EXPORTED(vol_desc_ptr),
      EXPORTED(pri_vol_desc),     EXPORTED(imp_use_vol_desc),
      EXPORTED(part_desc),        EXPORTED(part_header_desc),
      EXPORTED(logvol_desc),      EXPORTED(part_map_type1),
      EXPORTED(part_map_metadata), EXPORTED(unalloc_space_desc),
      EXPORTED(logvol_integrity_desc), EXPORTED(imp_use_logvol_integrity_desc),
      EXPORTED(fileset_desc),     EXPORTED(fileid_desc),
      EXPORTED(file_entry),       EXPORTED(extended_file_entry),
      EXPORTED(alloc_ext_desc),   EXPORTED(unalloc_space_entry),
      EXPORTED(space_bitmap_desc),
  };
#undef EXPORTED
  const auto table = cases();
  for (const Exported& e : exported) {
    SCOPED_TRACE(e.name);
    // One image size serves each record. The bytes past a record's fields belong to no listed
    // field, so the test also requires them to stay unchanged.
    auto img = pattern(2048);
    Fields fields;
    const std::string name = e.name;
    // The raw pattern would be an enormous count here: bytes 20 to 23 are 8D 94 9B A2, or
    // 0xA29B948D in disc order. A small count has to be stored before converting.
    if (name == "unalloc_space_desc") {
      kvxudfsr::put_le32(img.data() + 20, 4);  // counts in disc order keep the tails inside the image
      fields = usd_fields(4);
    } else if (name == "logvol_integrity_desc") {
      kvxudfsr::put_le32(img.data() + 72, 3);
      fields = lvid_fields(3);
    } else {
      auto c = std::find_if(table.begin(), table.end(), [&](const Case& x) { return name == x.name; });
      // A record without an entry in the table stops the test here, before the end iterator is
      // dereferenced.
      ASSERT_NE(c, table.end());
      c->fields(fields);
    }
    auto host = img;
    e.to_host(host.data());
    std::vector<bool> in_field(img.size());
    for (auto [off, width] : fields) {
      // Both sides yield a number: the converted field as this host reads it, and the original
      // bytes taken as little-endian.
      EXPECT_EQ(host_order_at(host.data() + off, width), little_endian_at(img.data() + off, width))
          << "field at " << off;
      for (uint32_t i = 0; i < width; ++i) in_field[off + i] = true;
    }
    // The bytes outside the listed fields are compared one by one, so a swap of the wrong place or
    // width is reported with its position.
    for (size_t i = 0; i < img.size(); ++i)
      if (!in_field[i]) ASSERT_EQ(host[i], img[i]) << "byte " << i;
    // Writing starts from the converted image, so the counts are now in host order, as the
    // routines for the other direction expect.
    auto disc = host;
    e.to_disc(disc.data());
    EXPECT_EQ(disc, img);
  }
}

TEST(Layout, RecordedLengthsFollowTheSlotsAndNames) {
  struct Case {
    // The lengths add up from the fixed parts. For n = 5 the map table is 64 + 4 * 6 = 88, the
    // volume descriptor 440 + 88 = 528 and the integrity descriptor 80 + 8 * 5 + 46 = 166.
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
  // The length is the 38-byte fixed part plus both variable parts, rounded up to a multiple of 4.
  // The last case below is 38 + 2 + 10 = 50, which becomes 52.
  EXPECT_EQ(UDF_FID_LENGTH(0, 9), 48u);  // 47 rounded up
  EXPECT_EQ(UDF_FID_LENGTH(0, 0), 40u);  // the parent entry
  EXPECT_EQ(UDF_FID_LENGTH(2, 10), 52u);
}

// Goes through the exported routines without forcing a swap, so it depends on the host's real
// order and is skipped where that is big-endian.
TEST(ByteOrder, LittleEndianHostLeavesRecordsUnchanged) {
  if (!kvxudfsr::kHostIsLittleEndian) GTEST_SKIP() << "big-endian host";
  const auto img = pattern(512);
  auto copy = img;
  kvxudfsr_swap_le2host_extended_file_entry(reinterpret_cast<struct extended_file_entry*>(copy.data()));
  EXPECT_EQ(copy, img);
  kvxudfsr_swap_host2le_extended_file_entry(reinterpret_cast<struct extended_file_entry*>(copy.data()));
  EXPECT_EQ(copy, img);
}

}  // namespace
