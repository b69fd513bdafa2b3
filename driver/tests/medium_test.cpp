// Medium classification, condition and write-protect reasons, and the
// cartridge-memory checks, against the virtual drive.
#include <gtest/gtest.h>

#include <cstring>

#include "drive_fixture.h"
#include "jex/platform/crc16.h"

using namespace jex::driver::testing;

namespace {

// One medium type byte and the state expected from it. condition and writable are compared after
// reset_medium_properties, the last four fields after util_check_medium_condition has run as well,
// so the order of calls in the test is part of what a row means.
struct MediumCase {
  std::uint8_t type;
  bool formatted;
  std::uint8_t write_once;
  std::uint32_t condition;
  std::uint8_t writable;        // after the properties are set
  int util_result;              // util_check_medium_condition
  std::uint32_t mount_status;
  std::uint32_t access_mode;
  std::uint32_t reasons;
};

// gtest finds this by argument-dependent lookup and prints it for a failing row; the cast keeps
// the type from being printed as a character.
void PrintTo(const MediumCase& c, std::ostream* os) { *os << "type " << int(c.type); }

class MediumClass : public ::testing::TestWithParam<MediumCase> {};

TEST_P(MediumClass, ClassifiesTheMediumTypeByte) {
  const MediumCase& c = GetParam();
  DriveRig rig(spec_of("QRS-K740U", c.type, c.formatted));
  ASSERT_EQ(rig.dev->init(), 0);
  EXPECT_EQ(rig.dev->medium_type(), c.type);
  // Checked before the properties are reset, because init alone already has to settle it.
  EXPECT_EQ(rig.dev->state().write_once, c.write_once);
  ASSERT_EQ(rig.dev->reset_medium_properties(), 0);
  EXPECT_EQ(rig.dev->state().medium_condition, c.condition);
  EXPECT_EQ(rig.dev->state().writable, c.writable);
  EXPECT_EQ(rig.dev->state().mount_info.InformationVersion, 2);
  EXPECT_EQ(rig.dev->util_check_medium_condition(), c.util_result);
  EXPECT_EQ(rig.dev->state().mount_info.MountStatus, c.mount_status);
  EXPECT_EQ(rig.dev->state().mount_info.AccessMode, c.access_mode);
  EXPECT_EQ(rig.dev->state().mount_info.WriteProtectReasonFlags, c.reasons);
  // For media that are not write-once, media_status is 0 when the disc is blank (condition 1) and
  // 1 for every other condition in the table, including the unsupported types.
  if (!c.write_once) {
    EXPECT_EQ(rig.dev->state().media_status, c.condition == 1 ? 0u : 1u);
  }
}

// The access mode expected for unsupported and blank media; all other rows, read-only types
// included, expect 0.
constexpr std::uint32_t kRaw = 2;
// Example rows: 0x51 gets condition 2, which clears writable and sets a reason flag, but the check
// still returns 0 and the mount status stays 0. 0x50 gets a condition with the top bit set, and
// there the check returns 25 and changes mount status and access mode, while writable stays 1.
INSTANTIATE_TEST_SUITE_P(
    Types, MediumClass,
    ::testing::Values(
        MediumCase{0xE1, true, 1, 0, 1, 0, 0, 0, 0}, MediumCase{0xE2, true, 0, 0, 1, 0, 0, 0, 0},
        MediumCase{0xE3, true, 1, 0, 1, 0, 0, 0, 0}, MediumCase{0xE4, true, 0, 0, 1, 0, 0, 0, 0},
        MediumCase{0xE5, true, 1, 0, 1, 0, 0, 0, 0}, MediumCase{0xE6, true, 0, 0, 1, 0, 0, 0, 0},
        MediumCase{0xE7, true, 1, 0, 1, 0, 0, 0, 0}, MediumCase{0xE8, true, 0, 0, 1, 0, 0, 0, 0},
        MediumCase{0xF1, true, 1, 0, 1, 0, 0, 0, 0}, MediumCase{0xF2, true, 1, 0, 1, 0, 0, 0, 0},
        MediumCase{0x53, true, 0, 0, 1, 0, 0, 0, 0},
        // Not write-once for the driver, and marked: writing stops at the next computation.
        MediumCase{0xD2, true, 0, 0, 0, 0, 0, 0, 0}, MediumCase{0xC2, true, 0, 0, 0, 0, 0, 0, 0},
        MediumCase{0x10, true, 0, 0, 0, 0, 0, 0, 0},
        // Read-only types.
        MediumCase{0x51, true, 0, 2, 0, 0, 0, 0, KVXFS_WRITE_PROTECT_MEDIA_CONDITIONS},
        MediumCase{0x56, true, 0, 2, 0, 0, 0, 0, KVXFS_WRITE_PROTECT_MEDIA_CONDITIONS},
        // Unsupported types.
        MediumCase{0x50, true, 0, 0x80000000u, 1, 25, KVXFS_MOUNT_STATUS_UNSUPPORTED_MEDIA, kRaw,
                   KVXFS_WRITE_PROTECT_MEDIA_CONDITIONS},
        MediumCase{0x5A, true, 0, 0x80000000u, 1, 25, KVXFS_MOUNT_STATUS_UNSUPPORTED_MEDIA, kRaw,
                   KVXFS_WRITE_PROTECT_MEDIA_CONDITIONS},
        // Blank media.
        MediumCase{0xE2, false, 0, 1, 1, 0, KVXFS_MOUNT_STATUS_BLANK_MEDIA, kRaw, 0},
        MediumCase{0xE1, false, 1, 1, 1, 0, KVXFS_MOUNT_STATUS_BLANK_MEDIA, kRaw, 0}),
    [](const auto& info) {
      char n[32];
      // Test names must be unique and alphanumeric. 0xE1 and 0xE2 each occur formatted and
      // unformatted, so the suffix separates TypeE1 from TypeE1Blank.
      std::snprintf(n, sizeof n, "Type%02X%s", info.param.type, info.param.formatted ? "" : "Blank");
      return std::string(n);
    });

TEST(MediumCondition, RecordingInhibitMakesEveryConditionReadOnly) {
  DriveRig rig(spec_of("QRS-K740U", 0xE2, false));
  ASSERT_EQ(rig.dev->init(), 0);
  ASSERT_EQ(rig.dev->reset_medium_properties(), 0);
  rig.dev->set_rec_inhibit(1);
  // Blank 0xE2 media return 0 in the table above; with the inhibit set the result turns into 30
  // (EROFS on Linux), while the stored mount status below still says blank.
  EXPECT_EQ(rig.dev->util_check_medium_condition(), 30);
  EXPECT_EQ(rig.dev->state().mount_info.WriteProtectReasonFlags, KVXFS_WRITE_PROTECT_USER_SETTINGS);
  EXPECT_EQ(rig.state_value("Mount Status"), std::to_string(KVXFS_MOUNT_STATUS_BLANK_MEDIA));
}

TEST(MediumCondition, BadMediumIsCorruptedAndRaw) {
  DriveRig rig(spec_of("QRS-K740U", 0xE2));
  ASSERT_EQ(rig.dev->init(), 0);
  // A single READ(10) fails with sense key 5 and 30h/02h, an incompatible medium format. The
  // condition check itself returns 0 and reports the finding only through medium_condition. Its
  // top bit leads to 25, as for unsupported types; the mount status and reason flag tell the two
  // apart.
  rig.drive().inject_sense(0x28, 0x05, 0x30, 0x02, 1);
  ASSERT_EQ(rig.dev->check_medium_condition(), 0);
  EXPECT_EQ(rig.dev->state().medium_condition, 0x80000001u);
  EXPECT_EQ(rig.dev->util_check_medium_condition(), 25);
  EXPECT_EQ(rig.dev->state().mount_info.MountStatus, KVXFS_MOUNT_STATUS_CORRUPTED_MEDIA);
  EXPECT_EQ(rig.dev->state().mount_info.WriteProtectReasonFlags, KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION);
}

TEST(MediumReasons, TabAndCartridgeMemoryProtection) {
  auto spec = spec_of("QRS-K740U", 0xE1);
  spec.write_protect_tab = true;
  DriveRig rig(spec);
  // Tab and attribute are both in place before init, since the two state flags below are expected
  // straight after it.
  rig.drive().set_attribute(0x0D03, {0x01});
  ASSERT_EQ(rig.dev->init(), 0);
  EXPECT_EQ(rig.dev->state().cartridge_write_protect, 1);
  EXPECT_EQ(rig.dev->state().medium_write_protected, 1);
  ASSERT_EQ(rig.dev->reset_medium_properties(), 0);
  // Each source of protection adds its own flag, so neither hides the other.
  EXPECT_EQ(rig.dev->state().mount_info.WriteProtectReasonFlags,
            KVXFS_WRITE_PROTECT_MEDIA_SETTINGS | KVXFS_WRITE_PROTECT_CM_SETTINGS);
  EXPECT_TRUE(rig.dev->isProtectFormCMorCartridge());
}

TEST(MediumTypeQuery, OnlyKnownTypesAreTakenFromTheStateFile) {
  DriveRig rig(spec_of("QRS-K740U", 0x53));
  ASSERT_EQ(rig.dev->init(), 0);
  // Drops the commands init sent, so that the counts below belong to the query alone.
  rig.drive().clear_command_log();
  std::uint8_t t = 0;
  ASSERT_EQ(rig.dev->get_medium_type(&t), 0);
  EXPECT_EQ(t, 0x53);
  EXPECT_EQ(rig.commands(0x5A).size(), 1u);  // asked the drive again

  DriveRig rig2(spec_of("QRS-K740U", 0xE4));
  ASSERT_EQ(rig2.dev->init(), 0);
  rig2.drive().clear_command_log();
  ASSERT_EQ(rig2.dev->get_medium_type(&t), 0);
  EXPECT_EQ(t, 0xE4);
  EXPECT_EQ(rig2.commands(0x5A).size(), 0u);
}

// --- cartridge memory ---

std::vector<std::uint8_t> vuvi(int volume_type) {
  // Builds the 128-byte value of attribute 0x1500. The last two bytes stay zero here; with_crc
  // fills them, so a case can alter the record first and still end up with a matching CRC.
  std::vector<std::uint8_t> v(128, 0);
  std::memcpy(v.data(), "JEX", 3);
  v[3] = 1;
  v[7] = 0x78;
  std::memcpy(v.data() + 9, "*Qorv JEXFS", 11);
  // Byte 28 holds the volume type; type 0 is already there from the zero fill.
  if (volume_type == 1) v[28] = 1;
  return v;
}

std::vector<std::uint8_t> with_crc(std::vector<std::uint8_t> v) {
  // The CRC covers the first 126 bytes and is stored high byte first in the last two.
  const std::uint16_t crc = jex::platform::crc16_itu(v.data(), 126);
  v[126] = static_cast<std::uint8_t>(crc >> 8);
  v[127] = static_cast<std::uint8_t>(crc);
  return v;
}

// One stored record and what isCorrespondFormat makes of it: state is the cm1500h_result it leaves
// behind, result its return value. newer is compared only when a value could be read.
struct CrcCase {
  const char* name;
  std::vector<std::uint8_t> value;  // empty: the read fails
  std::uint8_t state;
  int result;
  std::uint8_t volume_type;  // 0xFF: not decided
  std::uint8_t newer;
};

std::vector<CrcCase> crc_cases() {
  std::vector<CrcCase> cases;
  cases.push_back({"Type0", with_crc(vuvi(0)), 5, 0, 0, 0});
  cases.push_back({"Type1", with_crc(vuvi(1)), 5, 0, 1, 0});
  auto swapped = with_crc(vuvi(0));
  // The contents stay intact and only the CRC bytes change places, so this case also pins down
  // their order. The mismatch shows in state 2, not in the return value.
  std::swap(swapped[126], swapped[127]);
  cases.push_back({"CrcMismatch", swapped, 2, 0, 0xFF, 0});
  auto other = vuvi(0);
  // Overwrites the first character of the identifier. The CRC is computed afterwards, so the
  // refusal comes from the identifier and not from a mismatch.
  other[9] = 0x20;
  cases.push_back({"NotOurs", with_crc(other), 4, 5, 0xFF, 0});
  auto newer = vuvi(1);
  // Volume type 3 with a good identifier gives the same state 4 and result 5 as a foreign record;
  // only the newer flag distinguishes them.
  newer[28] = 3;
  cases.push_back({"NewerFormat", with_crc(newer), 4, 5, 0xFF, 1});
  auto legacy = vuvi(0);
  // The identifier is spoiled exactly as in NotOurs; the bytes set from 32 to 39 are what turn the
  // refusal into acceptance with state 1.
  legacy[9] = 0x20;
  legacy[32] = 3, legacy[33] = 1, legacy[37] = 16, legacy[38] = 16, legacy[39] = 31;
  cases.push_back({"EarlyFormatAccepted", with_crc(legacy), 1, 0, 0xFF, 0});
  cases.push_back({"ReadFails", {}, 1, 0, 0xFF, 0});
  return cases;
}

void PrintTo(const CrcCase& c, std::ostream* os) { *os << c.name; }

class Crc1500 : public ::testing::TestWithParam<CrcCase> {};

TEST_P(Crc1500, FormatRecordStates) {
  const CrcCase& c = GetParam();
  DriveRig rig(spec_of("QRS-K850U", 0xE1));
  ASSERT_EQ(rig.dev->init(), 0);
  if (c.value.empty())
    rig.drive().inject_attribute_read_error(1, 0x1500);
  else
    rig.drive().set_attribute(0x1500, c.value);
  // Room for the five-byte attribute header and the 128-byte value.
  std::uint8_t record[133] = {};
  // A start value that is neither 0 nor 1, so the comparison below fails if the call never writes
  // the flag.
  std::uint8_t newer = 0xEE;
  EXPECT_EQ(rig.dev->isCorrespondFormat(record, &newer), c.result);
  EXPECT_EQ(rig.dev->state().cm1500h_result, c.state);
  if (c.volume_type != 0xFF) {
    EXPECT_EQ(rig.dev->state().volume_type, c.volume_type);
  }
  if (!c.value.empty()) {
    EXPECT_EQ(newer, c.newer);
    // The record begins with the attribute id, high byte first; the value follows the header at
    // offset 5.
    EXPECT_EQ(record[0], 0x15);
    EXPECT_EQ(record[1], 0x00);
    EXPECT_EQ(std::memcmp(record + 5, c.value.data(), 128), 0);
  }
  // The check itself stores the state: the report reads the file again.
  EXPECT_EQ(rig.state_value("1500H_FAILREAD_OR_CRC"), std::to_string(c.state));
  std::uint8_t reported = 0;
  EXPECT_EQ(rig.dev->report_1500H_CRC_result(&reported), 0);
  EXPECT_EQ(reported, c.state);
}

INSTANTIATE_TEST_SUITE_P(States, Crc1500, ::testing::ValuesIn(crc_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Crc1500Read, AttributeReadChecksTheRecordToo) {
  DriveRig rig(spec_of("QRS-K740U", 0xE1));
  ASSERT_EQ(rig.dev->init(), 0);
  auto v = with_crc(vuvi(0));
  // One flipped bit in the low CRC byte is enough for the mismatch state.
  v[127] ^= 1;
  rig.drive().set_attribute(0x1500, v);
  // A whole answer needs 4 bytes of list length, 5 of attribute header and 128 of value, 137 in
  // all, so 140 is enough and the 20 bytes used further down are not.
  std::uint8_t buf[140] = {};
  wqd_attribute_request req{};
  req.attribute_id = 0x1500;
  req.allocation_length = sizeof buf;
  req.buffer = buf;
  EXPECT_EQ(rig.dev->wqd_read_attribute(&req), 0);
  EXPECT_EQ(rig.dev->state().cm1500h_result, 2);
  std::uint8_t reported = 0;
  EXPECT_EQ(rig.dev->report_1500H_CRC_result(&reported), 0);
  EXPECT_EQ(reported, 2);

  // A caller's short buffer holds no whole record: it is not checked past its end.
  std::uint8_t small[20] = {};
  req.allocation_length = sizeof small;
  req.buffer = small;
  EXPECT_EQ(rig.dev->wqd_read_attribute(&req), 0);
  // State 1 replaces the 2 left by the previous read, so a result from an earlier record does not
  // linger.
  EXPECT_EQ(rig.dev->state().cm1500h_result, 1);
}

TEST(CartridgeMemory, MediaAttributesDecideTheCartridge) {
  {
    DriveRig rig(spec_of("QRS-K740U", 0xF2));
    ASSERT_EQ(rig.dev->init(), 0);
    std::uint8_t kind = 0, mt = 0, slot_read = 0;
    std::uint16_t info = 0;
    EXPECT_EQ(rig.dev->isCorrespondMedia(&kind, &mt, &info, &slot_read), 0);
    EXPECT_EQ(slot_read, 1);
    rig.drive().set_attribute(0x1102, {12}, true);
    EXPECT_EQ(rig.dev->isCorrespondMedia(&kind, &mt, &info, &slot_read), 5);
    // Kind 0 means that the value was read and rejected; kind 1, in the last check of this test,
    // means that it could not be read.
    EXPECT_EQ(kind, 0);
  }
  {
    DriveRig rig(spec_of("QRS-K740U", 0xE1));
    ASSERT_EQ(rig.dev->init(), 0);
    std::uint8_t kind = 0, mt = 0, slot_read = 0;
    std::uint16_t info = 0;
    rig.drive().set_attribute(0x0408, {0x01}, true);
    EXPECT_EQ(rig.dev->isCorrespondMedia(&kind, &mt, &info, &slot_read), 5);
    EXPECT_EQ(kind, 0);
    EXPECT_EQ(mt, 0x01);
    // Puts an accepted value back, so that the check gets past this attribute and fails on the
    // unreadable 0x0D00 instead.
    rig.drive().set_attribute(0x0408, {0x80}, true);
    rig.drive().inject_attribute_read_error(1, 0x0D00);
    EXPECT_EQ(rig.dev->isCorrespondMedia(&kind, &mt, &info, &slot_read), 5);
    EXPECT_EQ(kind, 1);  // unreadable, not invalid
  }
}

TEST(CartridgeMemory, WriteOnProtectedMediumReportsTheProtection) {
  auto spec = spec_of("QRS-K740U", 0xE1);
  DriveRig rig(spec);
  ASSERT_EQ(rig.dev->init(), 0);
  // The first four bytes give the length of the rest, 8. Attribute 0x0806 follows with a format
  // byte, a length of 1 and the value 0x42, which is 6 bytes; two zero bytes fill the list up.
  std::uint8_t list[12] = {0, 0, 0, 8, 0x08, 0x06, 0x00, 0x00, 0x01, 0x42};
  rig.dev->set_medium_write_protected(true);
  EXPECT_EQ(rig.dev->wqd_write_attribute(list), 30);
  EXPECT_FALSE(rig.drive().attribute(0x0806).has_value());
  // The medium is still marked protected; this flag alone lets the same list through.
  rig.dev->set_cartridge_svg_flg(true);
  EXPECT_EQ(rig.dev->wqd_write_attribute(list), 0);
  auto v = rig.drive().attribute(0x0806);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, std::vector<std::uint8_t>{0x42});
  // The list's own length decides how much is sent: 8 + 4 bytes.
  auto writes = rig.commands(0x8D);
  // Exactly one command for two calls: the refused one never reached the drive.
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(be32(&writes[0][10]), 12u);
  // A length word larger than any attribute record is refused, not sent.
  std::uint8_t huge[12] = {0, 1, 0, 0, 0x08, 0x06, 0x00, 0x00, 0x01, 0x42};
  // The length word reads 0x00010000, or 65536, far beyond the 12-byte array, so sending that much
  // would read past its end.
  EXPECT_EQ(rig.dev->wqd_write_attribute(huge), 22);
  EXPECT_EQ(rig.commands(0x8D).size(), 1u);
}

TEST(CartridgeMemory, ProtectAttributeRoundTrip) {
  DriveRig rig(spec_of("QRS-K850F", 0xE1));
  ASSERT_EQ(rig.dev->init(), 0);
  const std::uint8_t on = 1;
  ASSERT_EQ(rig.dev->media_protect(&on), 0);
  std::uint8_t read = 0;
  ASSERT_EQ(rig.dev->isCMWriteProtect(&read), 0);
  EXPECT_EQ(read, 1);
  EXPECT_EQ(rig.commands(0xDB).size(), 1u);
}

TEST(CartridgeMemory, UniqueIdFromSerialAttributeOrVpdPage) {
  auto spec = spec_of("QRS-K740U", 0xE1);
  spec.cartridge_serial = "CART0001";
  DriveRig rig(spec);
  ASSERT_EQ(rig.dev->init(), 0);
  std::uint8_t id[32];
  ASSERT_EQ(rig.dev->getMediumUniqueID(id, sizeof id), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(id), 8), "CART0001");

  // Without this the serial attribute could be answered from the cache and the injected read error
  // would never be met.
  rig.dev->scsi_cache_clear();
  rig.drive().inject_attribute_read_error(1, 0x0401);
  std::memset(id, 'x', sizeof id);
  ASSERT_EQ(rig.dev->getMediumUniqueID(id, sizeof id), 0);
  // The fallback has the fixed form of ten characters padded with underscores plus "0000":
  // CART0001, two underscores, 0000.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(id), 14), "CART0001__0000");
  EXPECT_EQ(id[14], 'x');  // the rest is left as it was
  // The buffer must hold 32 bytes even though the fallback fills just 14; one byte less is
  // refused.
  EXPECT_EQ(rig.dev->getMediumUniqueID(id, 31), 22);
}

}  // namespace
