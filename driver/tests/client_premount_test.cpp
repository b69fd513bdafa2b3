// Mount preparation on the virtual drive: the three flags, the result and the
// [mount_info] keys of the state file for each kind of cartridge, and the
// life of the process's single client.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client_fixture.h"
#include "jex/platform/crc16.h"
#include "storage_scsi.h"
#include "wqd_ioctl.h"

using namespace jex::driver::testing;

namespace {

// 7 is neither of the values the flags are given, so a flag still at 7 shows that the call did not
// write it.
struct Flags {
  int finalized = 7, wp = 7, wu = 7;
};

// Runs the mount preparation on the rig's drive. It creates the global client if there is none and
// otherwise reuses it, so a test that wants a fresh start has to call clientif_delete first.
int premount(ClientRig& rig, Flags* f) {
  return premount_operation(rig.sg_name().c_str(), rig.drive().block_device().c_str(), &f->finalized, &f->wp,
                            &f->wu);
}

std::string u32(std::uint32_t v) { return std::to_string(v); }

// A format attribute (1500h value, 128 bytes) of this system with the given
// backtrack slot and address; `good_crc` false spoils its CRC.
std::vector<std::uint8_t> format_record(std::uint16_t bt_slot, std::uint64_t bt_address, bool good_crc,
                                        std::uint8_t id_byte20 = 0) {
  // Multi-byte fields are big-endian: slot 2 gives bytes 0 and 2 at 42 and 43, and address 0x1234
  // ends with 0x12 and 0x34 at 50 and 51.
  std::vector<std::uint8_t> v(128, 0);
  v[0] = 'J', v[1] = 'E', v[2] = 'X', v[3] = 1, v[7] = 0x78;
  // Copies the 11 characters without their terminator; the bytes after them stay zero.
  std::memcpy(&v[9], "*Qorv JEXFS", 11);
  v[8 + 20] = id_byte20;
  v[42] = static_cast<std::uint8_t>(bt_slot >> 8);
  v[43] = static_cast<std::uint8_t>(bt_slot);
  for (int i = 0; i < 8; ++i) v[44 + i] = static_cast<std::uint8_t>(bt_address >> (56 - 8 * i));
  // Covers the 126 bytes before the CRC field, so it has to be computed after every other field is
  // filled in.
  std::uint16_t crc = storage_scsi::calculate_crc(v.data(), 126);
  // XOR with a non-zero constant always changes the value, so the spoiled CRC can never match by
  // accident.
  if (!good_crc) crc ^= 0x5555;
  v[126] = static_cast<std::uint8_t>(crc >> 8);
  v[127] = static_cast<std::uint8_t>(crc);
  return v;
}

TEST(Premount, NullArgumentReturnsMinusOneAndCreatesNothing) {
  jex::testing::TempRoot root;
  int a = 0, b = 0, c = 0;
  const char* sg = "sg0";
  const char* dev = "/dev/sda";
  struct Case {
    const char* sg;
    const char* dev;
    int *f, *w, *u;
  } cases[] = {{nullptr, dev, &a, &b, &c}, {sg, nullptr, &a, &b, &c}, {sg, dev, nullptr, &b, &c},
               {sg, dev, &a, nullptr, &c}, {sg, dev, &a, &b, nullptr}};
  // Each case leaves out exactly one of the five arguments. The result is -1, not an errno value,
  // and no client may be left behind.
  for (const auto& k : cases) {
    EXPECT_EQ(premount_operation(k.sg, k.dev, k.f, k.w, k.u), -1);
    EXPECT_EQ(pclient_if, nullptr);
  }
}

TEST(Premount, LocksAndOverrideNeedAClient) {
  jex::testing::TempRoot root;
  // Without a client the two setters answer 0; once premount has made one, the same calls answer
  // 1. The last lines check that deleting the client brings the 0 back.
  EXPECT_EQ(sgconf_lock(true), 0);
  EXPECT_EQ(set_cartridge_svg_flg(true), 0);
  disable_eject();  // only logged
  ClientRig rig(spec_of("QRS-K740U", 0xE1, true), false);
  Flags f;
  ASSERT_EQ(premount(rig, &f), 0);
  client_if* first = pclient_if;
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(sgconf_lock(true), 1);
  EXPECT_EQ(sgconf_lock(false), 1);
  EXPECT_EQ(set_cartridge_svg_flg(true), 1);
  EXPECT_EQ(pclient_if->m_storage_scsi->state().cartridge_svg, 1);
  // A second preparation reuses the client.
  ASSERT_EQ(premount(rig, &f), 0);
  EXPECT_EQ(pclient_if, first);
  clientif_delete();
  EXPECT_EQ(pclient_if, nullptr);
  EXPECT_EQ(sgconf_lock(true), 0);
  EXPECT_EQ(set_cartridge_svg_flg(false), 0);
}

TEST(Premount, StartUpFailureLeavesTheFlags) {
  ClientRig rig(spec_of("QRS-K740U", 0xE1, true), false);
  Flags f;
  // Names a device other than the rig's drive, so start-up fails and the flags must keep their
  // initial 7.
  const int r = premount_operation("sg99", "/dev/sdz", &f.finalized, &f.wp, &f.wu);
  EXPECT_NE(r, 0);
  EXPECT_EQ(f.finalized, 7);
  EXPECT_EQ(f.wp, 7);
  EXPECT_EQ(f.wu, 7);
}

TEST(Premount, EjectLockSendsPreventAllow) {
  ClientRig rig(spec_of("QRS-K740U", 0xE1, true), false);
  Flags f;
  ASSERT_EQ(premount(rig, &f), 0);
  // Leaves out whatever the mount preparation itself sent, so the list holds only the two calls
  // below.
  rig.drive().clear_command_log();
  disable_eject();
  enable_eject_and_remove_media();
  std::vector<std::uint8_t> prevents;
  for (auto& c : rig.drive().command_log())
    if (!c.empty() && c[0] == 0x1E) prevents.push_back(c[4] & 1);
  // 0x1E is PREVENT ALLOW MEDIUM REMOVAL, and the lowest bit of byte 4 is its prevent bit: set by
  // the first call, cleared by the second.
  EXPECT_EQ(prevents, (std::vector<std::uint8_t>{1, 0}));
}

// The first fields set up the cartridge, those from result on are what is expected. Cases are
// filled by position, so a new field must be added to each of them in the same place.
struct CartridgeCase {
  const char* name;
  std::uint8_t medium_type;
  bool formatted;
  bool tab;
  bool cm_protect;
  bool rec_inhibit;
  int result;
  int wp;
  std::uint32_t status;
  std::uint32_t reason_set;    // these bits must be set
  std::uint32_t access_mode;
  const char* medium_condition;  // the state file's value
};

class Cartridge : public ::testing::TestWithParam<CartridgeCase> {};

TEST_P(Cartridge, FlagsResultAndMountInfo) {
  const auto& c = GetParam();
  ClientRig rig(spec_of("QRS-K740U", c.medium_type, c.formatted), false);
  // All protection is put in place before premount, which evaluates it while preparing the mount.
  if (c.tab) rig.drive().set_write_protect_tab(true);
  if (c.cm_protect) rig.drive().set_attribute(0x0D03, {1});
  if (c.rec_inhibit) rig.utility_setting("Rec Inhibit=1\n");
  Flags f;
  EXPECT_EQ(premount(rig, &f), c.result);
  // Of the cases below only the write-protect tab raises this flag. Protection by cartridge memory
  // or by the user's setting shows up in the reason bits alone.
  EXPECT_EQ(f.wp, c.wp);
  EXPECT_EQ(f.wu, 0);
  EXPECT_EQ(f.finalized, 0);
  KVXFS_MOUNT_INFORMATION info{};
  ASSERT_EQ(pclient_if->m_storage_scsi->get_mount_info(&info), 0);
  EXPECT_EQ(info.MountStatus, c.status);
  // Checks only that the expected bits are present; others may be set too, and a case with 0
  // expects nothing in particular.
  EXPECT_EQ(info.WriteProtectReasonFlags & c.reason_set, c.reason_set);
  EXPECT_EQ(info.AccessMode, c.access_mode);
  EXPECT_EQ(rig.state_value("Mount Status"), u32(c.status));
  EXPECT_EQ(rig.state_value("Access Mode"), u32(c.access_mode));
  // Base 0 lets the number be read whether the state file holds it in decimal or with a 0x prefix.
  EXPECT_EQ(std::stoul(rig.state_value("Write Protect Reason"), nullptr, 0) & c.reason_set, c.reason_set);
  EXPECT_EQ(rig.state_value("Medium Condition"), c.medium_condition);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, Cartridge,
    ::testing::Values(
        // A blank medium is recorded as condition 1; its blank-media status
        // stays in memory until the last-slot mount formats or marks it.
        CartridgeCase{"Blank", 0xE1, false, false, false, false, 0, 0, 0, 0, 0, "1"},
        CartridgeCase{"Formatted", 0xE1, true, false, false, false, 0, 0, 0, 0, 0, "0"},
        CartridgeCase{"Tab", 0xE1, true, true, false, false, 0, 1, 0, KVXFS_WRITE_PROTECT_MEDIA_SETTINGS, 0, "0"},
        CartridgeCase{"CartridgeMemory", 0xE1, true, false, true, false, 0, 0, 0, KVXFS_WRITE_PROTECT_CM_SETTINGS,
                      0, "0"},
        CartridgeCase{"RecInhibit", 0xE1, true, false, false, true, 0, 0, 0, KVXFS_WRITE_PROTECT_USER_SETTINGS, 0,
                      "0"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Premount, UnsupportedCartridgeFillsFlagsAndAnswers95) {
  ClientRig rig(spec_of("QRS-K740U", 0xE1, true), false);
  rig.drive().set_attribute(0x0408, {0x81});  // MEDIUM TYPE with low bits set
  Flags f;
  // 95 is EOPNOTSUPP on Linux. Unlike a failed start-up, this refusal still fills in all three
  // flags and leaves a usable client to query.
  EXPECT_EQ(premount(rig, &f), 95);
  EXPECT_EQ(f.wp, 0);
  EXPECT_EQ(f.wu, 0);
  EXPECT_EQ(f.finalized, 0);
  EXPECT_EQ(rig.state_value("Mount Status"), u32(KVXFS_MOUNT_STATUS_UNSUPPORTED_MEDIA));
  EXPECT_EQ(rig.state_value("Access Mode"), "2");
  // Marked unusable, in memory and in the state file, and a later read of
  // the state file (as every write-enable renewal does) keeps it.
  EXPECT_EQ(pclient_if->m_storage_scsi->state().medium_condition, 0xFFFFu);
  EXPECT_EQ(rig.state_value("Medium Condition"), "65535");
  KVXFS_MOUNT_INFORMATION again{};
  ASSERT_EQ(pclient_if->m_storage_scsi->get_mount_info(&again), 0);
  EXPECT_EQ(pclient_if->m_storage_scsi->state().medium_condition, 0xFFFFu);
  EXPECT_NE(rig.log_text().find("Unsupported Media. err=5"), std::string::npos);
}

TEST(Premount, NewerFormatIsAnUnsupportedVolume) {
  ClientRig rig(spec_of("QRS-K740U", 0xE1, true), false);
  // The record is well formed, with a good CRC and no backtrack slot; only the 3 in byte 28 makes
  // the volume unsupported.
  rig.drive().set_attribute(0x1500, format_record(0, 0, true, 3));
  Flags f;
  EXPECT_EQ(premount(rig, &f), 95);
  EXPECT_EQ(f.wp, 0);
  EXPECT_EQ(rig.state_value("Mount Status"), u32(KVXFS_MOUNT_STATUS_UNSUPPORTED_VOLUME));
  EXPECT_NE(std::stoul(rig.state_value("Write Protect Reason"), nullptr, 0) & KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION,
            0u);
}

// On a rewritable cartridge whose medium-type attributes are 0 the format
// attribute is looked at for an interrupted backtrack; a slot of 0 or a bad
// CRC resumes none.
struct NoBacktrackCase {
  std::uint16_t slot;
  bool good_crc;
};
class NoBacktrack : public ::testing::TestWithParam<NoBacktrackCase> {};

TEST_P(NoBacktrack, MountsOn) {
  const auto& k = GetParam();
  ClientRig rig(spec_of("QRS-K740U", 0xE2, true), false);
  // The first case has a good CRC but slot 0, the second has slot 2 but a spoiled CRC, so each
  // fails exactly one of the two conditions.
  rig.drive().set_attribute(0x1500, format_record(k.slot, 0x1234, k.good_crc));
  Flags f;
  EXPECT_EQ(premount(rig, &f), 0);
  const std::string log = rig.log_text();
  // The slot is logged in both cases, so this line only proves that the attribute was looked at.
  // The missing end message shows that no backtrack ran.
  EXPECT_NE(log.find("backtrack restart slot:" + std::to_string(k.slot)), std::string::npos);
  EXPECT_EQ(log.find("end backtrack"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(SlotOrCrc, NoBacktrack,
                         ::testing::Values(NoBacktrackCase{0, true}, NoBacktrackCase{2, false}));

TEST(Premount, InterruptedBacktrackOnAProtectedCartridgeIsRaw) {
  ClientRig rig(spec_of("QRS-K740U", 0xE2, true), false);
  // Slot 2 and a good CRC together would call for a resume. The tab forbids the writing it needs,
  // so the mount is refused with 95 instead.
  rig.drive().set_attribute(0x1500, format_record(2, 0x1234, true));
  rig.drive().set_write_protect_tab(true);
  Flags f;
  EXPECT_EQ(premount(rig, &f), 95);
  EXPECT_EQ(f.wp, 1);
  EXPECT_EQ(rig.state_value("Mount Status"), u32(KVXFS_MOUNT_STATUS_INCONSISTED_VOLUME));
  EXPECT_EQ(rig.state_value("Access Mode"), "2");
}

// A volume whose integrity descriptor records the finalized state (operation
// status 3) is reported finalized.
TEST(Premount, FinalizedVolumeIsReported) {
  auto spec = spec_of("QRS-K740U", 0xE1, false);
  spec.capacity = 65536;
  ClientRig rig(spec);
  std::uint32_t verify = 0;
  // Starts from a blank medium and lets the last-slot mount format it, so that there is a real
  // volume whose descriptor can be edited.
  ASSERT_EQ(VNOP_IOCTL(nullptr, WQDIOMOUNTLASTSLOT, &verify, 0, nullptr), 0);
  Flags f;
  // premount would reuse a living client, so the old one is deleted to make it read the medium
  // afresh.
  clientif_delete();
  ASSERT_EQ(premount(rig, &f), 0);
  EXPECT_EQ(f.finalized, 0);

  auto lvid = rig.drive().read_image(0, 320, 1);
  // The partition count decides where the status byte lies, because two tables with 4 bytes per
  // partition come before it. With one partition it is byte 116.
  const std::uint32_t parts = lvid[72] | (lvid[73] << 8);
  lvid[108 + 8 * parts] = 3;
  // The tag gives the length its CRC covers, counted from the end of the 16-byte tag. The status
  // byte has just changed, so the CRC must be renewed or the descriptor no longer checks out.
  const std::uint16_t crc_len = static_cast<std::uint16_t>(lvid[10] | (lvid[11] << 8));
  const std::uint16_t crc = jex::platform::crc16_itu(lvid.data() + 16, crc_len);
  lvid[8] = static_cast<std::uint8_t>(crc);
  lvid[9] = static_cast<std::uint8_t>(crc >> 8);
  // The tag checksum adds up the tag's 16 bytes except its own, byte 4. It includes the CRC in
  // bytes 8 and 9, so it has to be computed last.
  std::uint8_t sum = 0;
  for (int i = 0; i < 16; ++i)
    if (i != 4) sum = static_cast<std::uint8_t>(sum + lvid[i]);
  lvid[4] = sum;
  rig.drive().write_image(0, 320, lvid);
  clientif_delete();
  ASSERT_EQ(premount(rig, &f), 0);
  EXPECT_EQ(f.finalized, 1);
}

TEST(Premount, WriteUnsupportedMediumIsReported) {
  ClientRig rig(spec_of("QRS-K740U", 0xE1, true), false);
  rig.drive().set("write-unsupported", "1");
  Flags f;
  EXPECT_EQ(premount(rig, &f), 0);
  // An unsupported medium for writing is reported through its own flag; the mount still succeeds
  // and is not called write-protected.
  EXPECT_EQ(f.wu, 1);
  EXPECT_EQ(f.wp, 0);
}

// Cartridge-memory attributes that cannot be read on a cartridge of this
// system: a corrupted medium whose access mode stays, and the mount
// preparation goes on.
TEST(Premount, UnreadableCartridgeMemoryIsACorruptedMedium) {
  ClientRig rig(spec_of("QRS-K740U", 0xE1, false));
  std::uint32_t verify = 0;
  // Formats the blank cartridge while its attributes can still be read. The error is injected only
  // afterwards, so it hits the mount preparation alone.
  ASSERT_EQ(VNOP_IOCTL(nullptr, WQDIOMOUNTLASTSLOT, &verify, 0, nullptr), 0);
  clientif_delete();
  rig.drive().inject_attribute_read_error(1, 0x0408);
  Flags f;
  EXPECT_EQ(premount(rig, &f), 0);
  EXPECT_EQ(f.wp, 0);
  EXPECT_EQ(rig.state_value("Mount Status"), u32(KVXFS_MOUNT_STATUS_CORRUPTED_MEDIA));
  EXPECT_NE(std::stoul(rig.state_value("Write Protect Reason"), nullptr, 0) & KVXFS_WRITE_PROTECT_CM_CONDITIONS, 0u);
  // An unsupported cartridge ends with access mode 2 and result 95; here the mode stays 0 and the
  // result is 0, although the status says corrupted.
  EXPECT_EQ(rig.state_value("Access Mode"), "0");
}

}  // namespace
