// The volume label through the controls: the name rules, what is stored,
// the cartridge memory and the file set descriptor reading it back, and
// who may change it.
#include <cstring>
#include <string>

#include "kvxudfsr/process.h"
#include "volctl_rig.h"

namespace volctl_test {
namespace {

using VolumeLabel = VolctlRig;

// Builds the record a caller would pass. A negative name_len takes the length from the units, two
// bytes each; another value is stored as given, so a case can claim a length that does not match
// its text.
KVXFS_LOGICAL_VOLUME_IDENTIFIER label_record(const std::vector<uint16_t>& units, int name_len = -1) {
  KVXFS_LOGICAL_VOLUME_IDENTIFIER rec{};
  // Name takes 64 units, so a longer text is cut here to keep the copy inside the field.
  std::memcpy(rec.Name, units.data(), std::min<size_t>(units.size(), 64) * 2);
  rec.NameLen = static_cast<uint8_t>(name_len < 0 ? units.size() * 2 : name_len);
  return rec;
}

// NameLen counts bytes, hence the halving. Units are narrowed to char, so the result is only
// meaningful for ASCII labels.
std::string text_of(const KVXFS_LOGICAL_VOLUME_IDENTIFIER& rec) {
  std::string s;
  for (int i = 0; i < rec.NameLen / 2; ++i) s += static_cast<char>(rec.Name[i]);
  return s;
}

TEST_F(VolumeLabel, NameRules) {
  mount_volume();
  struct Case {
    const char* what;
    std::vector<uint16_t> units;
    int name_len;
    int result;
  };
  // The empty case has a unit in Name but a length of 0, and the length 200 exceeds the field's
  // 128 bytes, so both are refused for NameLen alone. 0xFF1A passes although ':' does not: the
  // look-alike is a different character.
  const Case cases[] = {
      {"plain", units_of("ARCHIVE_2026"), -1, 0},
      {"colon", units_of("A:B"), -1, EINVAL},
      {"leading dot", units_of(".hidden"), -1, EINVAL},
      {"control character", {'A', 0x0009, 'B'}, -1, EINVAL},
      {"DEL", {'A', 0x007F}, -1, EINVAL},
      {"asterisk", units_of("A*"), -1, EINVAL},
      {"wide colon-like character", {'A', 0xFF1A, 'B'}, -1, 0},
      {"empty", units_of("X"), 0, EINVAL},
      {"length past the field", units_of("X"), 200, EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto rec = label_record(c.units, c.name_len);
    EXPECT_EQ(kvxudfsr_kvxfsctrl_set_logical_volume_identifier(mp(), root_node(), &rec, &ctx, pid()), c.result);
  }
}

TEST_F(VolumeLabel, SixtyFourCharactersAreStoredAsSixtyThree) {
  mount_volume();
  // 64 characters make a NameLen of 128, the longest that fits the field, so the call accepts the
  // label and shortens it.
  const std::string long_label(64, 'L');
  auto rec = label_record(units_of(long_label));
  ASSERT_EQ(kvxudfsr_kvxfsctrl_set_logical_volume_identifier(mp(), root_node(), &rec, &ctx, pid()), 0);
  const auto* id = reinterpret_cast<const uint8_t*>(mp()->fsd.logvol_id);
  // Compression code 8 means one byte for each character; the last of the 128 bytes holds the used
  // length.
  EXPECT_EQ(id[0], 8);
  EXPECT_EQ(id[127], 64);  // the compression byte and 63 characters
  // The label is kept in three descriptors, and a change has to reach all of them or they would
  // disagree.
  EXPECT_EQ(std::memcmp(mp()->vds.lvd.logvol_id, mp()->fsd.logvol_id, 128), 0);
  EXPECT_EQ(std::memcmp(mp()->vds.iuvd.logvol_id, mp()->fsd.logvol_id, 128), 0);
}

TEST_F(VolumeLabel, ALabelIsReadBackAfterTheFlushAndAfterARemount) {
  mount_volume();
  auto rec = label_record(units_of("Vault 7"));
  ASSERT_EQ(kvxudfsr_kvxfsctrl_set_logical_volume_identifier(mp(), root_node(), &rec, &ctx, pid()), 0);
  ASSERT_EQ(sync(), 0) << log_text().substr(log_text().size() - 3000);
  KVXFS_LOGICAL_VOLUME_IDENTIFIER back{};
  ASSERT_EQ(kvxudfsr_kvxfsctrl_get_logical_volume_identifier(mp(), root_node(), &back, &ctx, pid()), 0);
  EXPECT_EQ(text_of(back), "Vault 7");
  remount();
  // Looks at the file set descriptor read by the new mount directly, because the control can
  // answer from the cartridge memory and would hide a label missing on the disc.
  const auto* id = reinterpret_cast<const uint8_t*>(mp()->fsd.logvol_id);
  // The length byte counts the compression code too: 8 for the 7 characters of this label.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(id) + 1, id[127] - 1), "Vault 7");
  back = {};
  ASSERT_EQ(kvxudfsr_kvxfsctrl_get_logical_volume_identifier(mp(), root_node(), &back, &ctx, pid()), 0);
  EXPECT_EQ(text_of(back), "Vault 7");
}

TEST_F(VolumeLabel, WithoutTheCartridgeMemoryTheLabelComesFromTheFileSetDescriptorAndTheErrorIsAnswered) {
  mount_volume();
  auto rec = label_record(units_of("FromFSD"));
  ASSERT_EQ(kvxudfsr_kvxfsctrl_set_logical_volume_identifier(mp(), root_node(), &rec, &ctx, pid()), 0);
  // Set after the label is stored, so only the reading back meets the fault.
  drive().inject_attribute_read_error(10);
  KVXFS_LOGICAL_VOLUME_IDENTIFIER back{};
  // The caller gets both: a non-zero result for the failed attribute read and a record filled from
  // the descriptor.
  EXPECT_NE(kvxudfsr_kvxfsctrl_get_logical_volume_identifier(mp(), root_node(), &back, &ctx, pid()), 0);
  EXPECT_EQ(text_of(back), "FromFSD");
  drive().clear_faults();
}

// Stands in for the process lookup and reports an ordinary user whatever process is asked about.
int unprivileged_uid(int, uid_t* uid) {
  *uid = 1000;
  return 0;
}

TEST_F(VolumeLabel, OnlyRootChangesTheLabelOrTheMediaWriteSwitch) {
  mount_volume();
  const kvxudfsr_process_provider provider{nullptr, nullptr, unprivileged_uid};
  kvxudfsr_set_process_provider(&provider);
  // A process id other than the mount context's own, so that the caller's rights are looked up
  // through the provider.
  const int other = pid() + 1;
  auto rec = label_record(units_of("Mine"));
  EXPECT_EQ(kvxudfsr_kvxfsctrl_set_logical_volume_identifier(mp(), root_node(), &rec, &ctx, other), EPERM);
  EXPECT_EQ(kvxudfsr_kvxfsctrl_disable_media_write(mp(), root_node(), nullptr, &ctx, other), EPERM);
  // The stub is removed before the calls that have to succeed as root.
  kvxudfsr_set_process_provider(nullptr);
  // The refused switch must leave the write-protect reason untouched, not merely return EPERM.
  EXPECT_EQ(mp()->mount_info.WriteProtectReasonFlags & KVXFS_WRITE_PROTECT_CM_SETTINGS, 0u);
  // Root switches media writes off and on again.
  ASSERT_EQ(kvxudfsr_kvxfsctrl_disable_media_write(mp(), root_node(), nullptr, &ctx, pid()), 0);
  EXPECT_NE(mp()->mount_info.WriteProtectReasonFlags & KVXFS_WRITE_PROTECT_CM_SETTINGS, 0u);
  ASSERT_EQ(kvxudfsr_kvxfsctrl_enable_media_write(mp(), root_node(), nullptr, &ctx, pid()), 0);
  EXPECT_EQ(mp()->mount_info.WriteProtectReasonFlags & KVXFS_WRITE_PROTECT_CM_SETTINGS, 0u);
}

}  // namespace
}  // namespace volctl_test
