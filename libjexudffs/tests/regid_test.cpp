// Entity identifier table and the application version word.
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "internal.h"
#include "kvxudfsr/descriptors.h"
#include "kvxudfsr/mount.h"

namespace {

using Suffix = std::array<uint8_t, 8>;

// Copies the suffix into an array type, so that all eight bytes compare and print as one value.
Suffix suffix_of(const struct regid& id) {
  Suffix s;
  std::memcpy(s.data(), id.id_suffix, 8);
  return s;
}

struct kvxudfsr_mount make_mount(int rewritable, uint8_t volume_type) {
  struct kvxudfsr_mount m;
  std::memset(&m, 0, sizeof(m));
  m.rewritable_media = rewritable;
  m.volume_type_code = volume_type;
  return m;
}

// The word holds one hexadecimal digit per field: 5.53.0d008 gives 5, then 5 and 3 from the minor,
// then 8. Versions that do not fit the rule give 0xC800.
TEST(ApplicationVersion, ParsesTheBuildRule) {
  struct Case {
    const char* version;
    uint32_t word;
  } cases[] = {
      {"5.53.0d008", 0x5538},
      {"1.23.4", 0x1234},       // position 2 splits the two-digit minor
      {"5.53.0d031", 0x553F},   // last field modulo 16
      {"5.53.0d032", 0x5530},
      {"5.53.0x008", 0xC800},   // a letter other than 'd'
      {"16.5.3.8", 0xC800},     // first field above 15
      {"12.34.5.6", 0xC800},    // second field above 15
      {"1.2345.6", 0xC800},     // third field above 15
      {"12.3.4.5", 0xC345},     // fields up to 15 pass
      {"5.53", 0xC800},         // too few fields
      {"5.53.0.1.2", 0xC800},   // too many fields
      {"", 0xC800},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(kvxudfsr::parse_application_version(c.version), c.word);
  }
  EXPECT_EQ(get_application_version(), kvxudfsr::parse_application_version(JEX_VERSION_STRING));
}

TEST(Regid, RowsCompletedFromTheMount) {
  // The expected version bytes are derived from the build's own version string, so this table
  // holds for other versions too.
  const uint32_t word = kvxudfsr::parse_application_version(JEX_VERSION_STRING);
  const uint8_t hi = static_cast<uint8_t>(word >> 8), lo = static_cast<uint8_t>(word);
  struct Case {
    int row;
    int rewritable;
    uint8_t volume_type;
    const char* id;
    Suffix suffix;
    uint8_t byte20;
  } cases[] = {
      {0, 1, 0x02, "*OSTA UDF Compliant", {0x50, 0x02, 0, 0, 0, 0, 0, 0}, 0},
      {0, 0, 0x02, "*OSTA UDF Compliant", {0x60, 0x02, 0, 0, 0, 0, 0, 0}, 0},
      {1, 0, 0x12, "*Qorv JEXFS", {0, 0, 0, 0, 0, 0, 0, 0}, 0},
      {2, 0, 0x02, "*Qorv JEXFS", {0x04, 0x05, 0x0C, 0x02, 0x01, 0x10, hi, lo}, 0},
      {2, 1, 0x12, "*Qorv JEXFS", {0x04, 0x05, 0x0C, 0x02, 0x01, 0x10, hi, lo}, 1},
      {3, 1, 0x12, "*Qorv JEXFS PrevLoc", {0x04, 0x05, 0, 0, 0, 0, 0, 0}, 0},
      {4, 1, 0x02, "*UDF LV Info", {0x50, 0x02, 0x04, 0x05, 0, 0, 0, 0}, 0},
      {4, 0, 0x02, "*UDF LV Info", {0x60, 0x02, 0x04, 0x05, 0, 0, 0, 0}, 0},
      {5, 0, 0x12, "*UDF Metadata Partition", {0x60, 0x02, 0x04, 0x05, 0, 0, 0, 0}, 0},
      {6, 1, 0x12, "*Qorv JEXFS Hash", {0x04, 0x05, 0, 0, 0, 0, 0, 0}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "row " << c.row << " rewritable " << c.rewritable);
    auto m = make_mount(c.rewritable, c.volume_type);
    struct regid id;
    // Filled with a non-zero pattern, so that flags, padding and suffix bytes the function failed
    // to write would show up.
    std::memset(&id, 0xEE, sizeof(id));
    ASSERT_EQ(kvxudfsr_init_regid(&m, &id, c.row), 0);
    EXPECT_EQ(id.flags, 0);
    // The length is bounded because the text may fill the field: "*UDF Metadata Partition" is
    // exactly 23 characters and leaves no room for a terminator.
    EXPECT_EQ(std::string(id.id, strnlen(id.id, 23)), c.id);
    EXPECT_EQ(suffix_of(id), c.suffix);
    // Padding after the text is zero, except the volume type mark at byte 20.
    for (size_t i = std::strlen(c.id); i < 23; ++i) {
      // Index 19 of the text is byte 20 of the whole identifier, since the flags byte comes first.
      EXPECT_EQ(static_cast<uint8_t>(id.id[i]), i == 19 ? c.byte20 : 0) << i;
    }
  }
}

TEST(Regid, ImplementationSuffixOfThisVersion) {
  // The literal suffix below ends in 0x55, 0x38, the word 0x5538 with its high byte first. That
  // holds only for this version, so another one stops the test here.
  ASSERT_STREQ(JEX_VERSION_STRING, "5.53.0d008");
  auto m = make_mount(0, 0x02);
  struct regid id;
  kvxudfsr_init_regid(&m, &id, KVXUDFSR_REGID_IMPLEMENTATION);
  EXPECT_EQ(suffix_of(id), (Suffix{0x04, 0x05, 0x0C, 0x02, 0x01, 0x10, 0x55, 0x38}));
}

TEST(Regid, RowOutsideTheTableWritesNothing) {
  auto m = make_mount(0, 0x02);
  struct regid id;
  std::memset(&id, 0xEE, sizeof(id));
  // The table cases use rows 0 to 6, so 7 and -1 are the nearest indexes outside on either side.
  EXPECT_EQ(kvxudfsr_init_regid(&m, &id, 7), EINVAL);
  EXPECT_EQ(kvxudfsr_init_regid(&m, &id, -1), EINVAL);
  EXPECT_EQ(id.flags, 0xEE);
}

}  // namespace
