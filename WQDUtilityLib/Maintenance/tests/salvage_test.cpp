// Salvage's judgement of an entry's writer and version, and the medium names
// of its summary.
#include <gtest/gtest.h>

#include "Salvage.h"

namespace {

using WqdUtilityLib::Salvage;

// Feeds tables of cases to three static judgements of Salvage: who wrote an entry, whether a
// metadata file's extents can be used, and which name a medium type gets. No cartridge or drive is
// involved. Each failed check prints its case's label, so one bad row can be told from the rest.
TEST(SalvageWriter, CandidatesByOperatingSystemAndVersion) {
  struct Case {
    const char* what;
    uint8_t osClass, osId, v30, v31;
    bool candidate;
    int kind;
    bool windows;
  } cases[] = {
      {"Linux 4.0.1", 4, 5, 0x40, 0x10, true, 2, false},
      {"Linux 4.0.2", 4, 5, 0x40, 0x20, false, 2, false},
      {"Linux 4.1", 4, 5, 0x41, 0x00, false, 2, false},
      {"Linux 3.x", 4, 5, 0x39, 0x99, true, 2, false},
      {"Linux 5.x goes on to the allocation checks", 4, 5, 0x50, 0x00, true, 2, false},
      {"Mac OS X 4.0.0", 3, 1, 0x40, 0x00, true, 1, false},
      {"Windows", 6, 0, 0x40, 0x00, false, 0, true},
      {"something else", 1, 0, 0x40, 0x00, false, 0, false},
  };
  for (const auto& c : cases) {
    uint8_t impl[32] = {};
    impl[24] = c.osClass;
    impl[25] = c.osId;
    impl[30] = c.v30;
    impl[31] = c.v31;
    // Starts at -1, a kind no row expects, so the check on kind also proves that candidateWriter
    // sets it for writers it turns down.
    int kind = -1;
    bool windows = false;
    EXPECT_EQ(Salvage::candidateWriter(impl, kind, windows), c.candidate) << c.what;
    EXPECT_EQ(kind, c.kind) << c.what;
    EXPECT_EQ(windows, c.windows) << c.what;
  }
}

// The metadata file as flushes leave it on a write-once disc: the first
// extent with one block moved out, then one appended extent per flush.
TEST(SalvageCandidate, MetadataExtentsAsFlushesLeaveThemAreTakenDamagedOnesAreNot) {
  using E = Salvage::Extents;
  // In blocks of 0x800 bytes the first run covered 0x1100 to 0x111F; block 0x1102 now lives at
  // 0x13C0, which splits the run in two. The last extent is 31 blocks from 0x13C1 and ends right
  // before 0x13E0, the entry's block passed below.
  const E written = {{0x1100, 0x1000}, {0x13C0, 0x800}, {0x1103, 0xE800}, {0x1181, 0xF800}, {0x13C1, 0xF800}};
  const uint64_t writtenLength = 0x1000 + 0x800 + 0xE800 + 2 * 0xF800;
  struct Case {
    const char* what;
    E ads;
    uint64_t infoLength;
    bool usable;
  } cases[] = {
      {"one run", {{0x1100, 0x10000}}, 0x10000, true},
      {"several flushes, extents apart", written, writtenLength, true},
      {"a last extent of part of a block", {{0x1100, 0x1000}, {0x1200, 0x10}}, 0x1010, true},
      {"no extent", {}, 0, false},
      {"lengths do not add up", written, writtenLength + 0x800, false},
      {"an empty extent", {{0x1100, 0x1000}, {0x1200, 0}}, 0x1000, false},
      {"a part block before the end", {{0x1100, 0x10}, {0x1200, 0x800}}, 0x810, false},
      {"overlapping extents", {{0x1100, 0x2000}, {0x1101, 0x800}}, 0x2800, false},
      {"an extent past the entry", {{0x1100, 0x1000}, {0x13E0, 0x800}}, 0x1800, false},
      {"an extent ending at the entry", {{0x13C1, 0xF800}}, 0xF800, true},
  };
  // The verdict must be the same for both generations, so every row runs twice.
  for (bool gen2 : {false, true})
    for (const auto& c : cases)
      EXPECT_EQ(Salvage::metadataExtentsUsable(c.ads, c.infoLength, 0x13E0, gen2), c.usable)
          << c.what << (gen2 ? " (second generation)" : " (first generation)");
}

// An unlisted type must still give a printable name.
TEST(SalvageSummary, MediumNames) {
  EXPECT_STREQ(Salvage::mediumName(0xF2), "AD2R 500GB");
  EXPECT_STREQ(Salvage::mediumName(0xE1), "R 25GB");
  EXPECT_STREQ(Salvage::mediumName(0xF1), "ADR 300GB");
  EXPECT_STREQ(Salvage::mediumName(0xC3), "KWRE100GB");
  EXPECT_STREQ(Salvage::mediumName(0x00), "Unknown");
}

}  // namespace
