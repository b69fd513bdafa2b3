// Salvage's judgement of an entry's writer and version, and the medium names
// of its summary.
#include <gtest/gtest.h>

#include "Salvage.h"

namespace {

using WqdUtilityLib::Salvage;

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
    int kind = -1;
    bool windows = false;
    EXPECT_EQ(Salvage::candidateWriter(impl, kind, windows), c.candidate) << c.what;
    EXPECT_EQ(kind, c.kind) << c.what;
    EXPECT_EQ(windows, c.windows) << c.what;
  }
}

TEST(SalvageSummary, MediumNames) {
  EXPECT_STREQ(Salvage::mediumName(0xF2), "AD2R 500GB");
  EXPECT_STREQ(Salvage::mediumName(0xE1), "R 25GB");
  EXPECT_STREQ(Salvage::mediumName(0xF1), "ADR 300GB");
  EXPECT_STREQ(Salvage::mediumName(0xC3), "KWRE100GB");
  EXPECT_STREQ(Salvage::mediumName(0x00), "Unknown");
}

}  // namespace
