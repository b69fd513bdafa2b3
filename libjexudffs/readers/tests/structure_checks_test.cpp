// The structure checks of the descriptor sequence and the integrity
// descriptor, on the copies read from a freshly formatted disc and then
// changed one field at a time; the sequence repair and the integrity writes.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "kvxudfsr/tqfsctrl.h"
#include "neighbour_standins.h"
#include "volume_fixture.h"

namespace {

using namespace readers_test;

constexpr std::uint32_t kRaw = 2;

// The result, status and access mode must match exactly, while reasons is only a subset test, so
// extra reason bits do not fail a row. The literal results 22 and 30 are EINVAL and EROFS.
struct Outcome {
  int result;
  std::uint32_t status;
  std::uint32_t reasons;  // bits that must be set
  std::uint32_t access_mode;
};

struct VdsCase {
  const char* name;
  std::function<void(kvxudfsr_mount*)> change;
  Outcome want;
};

class VdsStructure : public ::testing::TestWithParam<VdsCase> {};

// The change is made to the descriptors in the mount's memory after they were read, so no tag has
// to be sealed again and the disc itself stays intact.
TEST_P(VdsStructure, Decides) {
  const VdsCase& c = GetParam();
  Volume v(0xE1);
  ASSERT_EQ(v.read_write_once(), 0);
  // Cleared after the read, so the status, reasons and access mode compared below can only come
  // from the check.
  v.m->mount_info = KVXFS_MOUNT_INFORMATION{};
  c.change(v.m);
  int soft_wp = 0;
  EXPECT_EQ(kvxudfsr_check_vds_structure(v.m, &soft_wp, nullptr), c.want.result);
  EXPECT_EQ(v.m->mount_info.MountStatus, c.want.status);
  EXPECT_EQ(v.m->mount_info.WriteProtectReasonFlags & c.want.reasons, c.want.reasons);
  EXPECT_EQ(v.m->mount_info.AccessMode, c.want.access_mode);
}

constexpr std::uint32_t kUnsupp = KVXFS_MOUNT_STATUS_UNSUPPORTED_VOLUME;
constexpr std::uint32_t kRestr = KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION;

// Rows with 22 expect raw access and rows with 30 keep access mode 0, except AccessTypeWriteOnce,
// which is 30 and raw. MetadataOutOfRange moves only the mirror to part_len, one past the last
// block number, and this direct check refuses it. The mount variant, tested further down, treats
// both locations at part_len as an unlinked sequence instead.
INSTANTIATE_TEST_SUITE_P(
    Fields, VdsStructure,
    ::testing::Values(
        VdsCase{"Intact", [](kvxudfsr_mount*) {}, {0, 0, 0, 0}},
        VdsCase{"InterchangeLevel", [](kvxudfsr_mount* m) { m->vds.pvd.ichg_lvl = 2; }, {22, kUnsupp, kRestr, kRaw}},
        // A newer implementation of this system: read-only, not raw.
        VdsCase{"NewerImplementation", [](kvxudfsr_mount* m) { m->vds.pvd.imp_id.id[19] = 3; },
                {30, kUnsupp, kRestr, 0}},
        VdsCase{"OtherImplementation",
                [](kvxudfsr_mount* m) { std::memcpy(m->vds.pvd.imp_id.id, "*Other Impl", 11); },
                {22, KVXFS_MOUNT_STATUS_UNKNOWN_VOLUME, KVXFS_WRITE_PROTECT_UNRECORDABLE_MEDIA, kRaw}},
        VdsCase{"VolumeSequenceNumber", [](kvxudfsr_mount* m) { m->vds.pvd.vds_num = 2; }, {22, kUnsupp, kRestr, kRaw}},
        VdsCase{"PartitionFlags", [](kvxudfsr_mount* m) { m->vds.pd.flags = 0; }, {22, kUnsupp, kRestr, kRaw}},
        VdsCase{"AccessTypeWriteOnce", [](kvxudfsr_mount* m) { m->vds.pd.access_type = 1; },
                {30, kUnsupp, kRestr, kRaw}},
        VdsCase{"AccessTypeUnknown", [](kvxudfsr_mount* m) { m->vds.pd.access_type = 5; },
                {22, kUnsupp, kRestr, kRaw}},
        VdsCase{"BlockSize", [](kvxudfsr_mount* m) { m->vds.lvd.lb_size = 4096; }, {22, kUnsupp, kRestr, kRaw}},
        VdsCase{"HardWriteProtect", [](kvxudfsr_mount* m) { m->vds.lvd.domain_id.id_suffix[2] |= 1; },
                {30, kUnsupp, kRestr, 0}},
        VdsCase{"SoftWriteProtectOnTheLastDisc",
                [](kvxudfsr_mount* m) {
                  // Bit 2 is the soft write protection, bit 1 in the row above the hard one. With
                  // a single slot the loaded disc is also the last one, so the soft bit makes the
                  // volume read-only.
                  m->vds.lvd.domain_id.id_suffix[2] |= 2;
                  m->num_slots = 1;
                },
                {30, kUnsupp, kRestr, 0}},
        VdsCase{"IntegrityLength", [](kvxudfsr_mount* m) { m->vds.lvd.integrity_seq_id.len = 0; },
                {22, kUnsupp, kRestr, kRaw}},
        VdsCase{"MetadataOutOfRange",
                [](kvxudfsr_mount* m) { m->vds.pmap.type2_metadata.mirror_file_loc = m->vds.pd.part_len; },
                {22, KVXFS_MOUNT_STATUS_UNKNOWN_VOLUME, kRestr, kRaw}},
        VdsCase{"DuplicateBit", [](kvxudfsr_mount* m) { m->vds.pmap.type2_metadata.flags = 1; },
                {22, kUnsupp, kRestr, kRaw}},
        VdsCase{"Type1Sequence", [](kvxudfsr_mount* m) { m->vds.pmap.type1[0].vol_seq_num = 2; },
                {22, kUnsupp, kRestr, kRaw}}),
    [](const auto& info) { return std::string(info.param.name); });

// The same bit as in SoftWriteProtectOnTheLastDisc, but with three slots: the check succeeds and
// the caller learns of the protection only through soft_wp.
TEST(VdsStructure, SoftWriteProtectOnAnEarlierDiscIsOnlyReported) {
  Volume v(0xE1);
  ASSERT_EQ(v.read_write_once(), 0);
  v.m->vds.lvd.domain_id.id_suffix[2] |= 2;
  v.m->num_slots = 3;
  int soft_wp = 0;
  EXPECT_EQ(kvxudfsr_check_vds_structure(v.m, &soft_wp, nullptr), 0);
  EXPECT_EQ(soft_wp, 1);
}

// An unlinked sequence takes the metadata file location from the VUVI word of
// the cartridge memory, or is raw when that word names another slot or no
// place inside the partition.
struct VuviCase {
  // As the rows use it, the upper 6 bits hold the slot and the lower 26 bits a position in units
  // of 32 blocks, counted from 4096 blocks before the partition's first. So 0x90 is 144 * 32 =
  // 4608, less 4096 gives 512 or 0x200, and the mirror is expected 16 blocks later at 0x210.
  std::uint32_t word;
  int result;
  std::uint32_t file_loc, mirror_loc;
  std::uint32_t status;
};
// The whole attribute is read, patched and stored back, so its other fields survive. The word is
// big-endian in bytes 56 to 59: 0x90 is stored as 00 00 00 90.
void set_vuvi(Volume& v, std::uint32_t word) {
  auto value = *v.rig.drive().attribute(0x1500);
  value[56] = static_cast<std::uint8_t>(word >> 24);
  value[57] = static_cast<std::uint8_t>(word >> 16);
  value[58] = static_cast<std::uint8_t>(word >> 8);
  value[59] = static_cast<std::uint8_t>(word);
  v.rig.drive().set_attribute(0x1500, value);
}
class Unlinked : public ::testing::TestWithParam<VuviCase> {};

TEST_P(Unlinked, UsesTheCartridgeMemory) {
  const VuviCase& c = GetParam();
  Volume v(0xE2);
  int cache_valid = 0;
  ASSERT_EQ(kvxudfsr_read_avdp_RE(v.m, nullptr, 1, 0, &cache_valid), 0);
  set_vuvi(v, c.word);
  // Both locations are set to part_len, which no block of the partition has as its number; that is
  // what marks the sequence as unlinked. It must follow the read above, which fills these fields
  // from the disc.
  v.m->vds.pmap.type2_metadata.file_loc = v.m->vds.pd.part_len;
  v.m->vds.pmap.type2_metadata.mirror_file_loc = v.m->vds.pd.part_len;
  int soft_wp = 0, unlinked = 0;
  EXPECT_EQ(kvxudfsr_check_vds_structure_for_mount(v.m, &soft_wp, &unlinked, nullptr), c.result);
  if (c.result == 0) {
    EXPECT_EQ(unlinked, 1);
    EXPECT_EQ(v.m->vds.pmap.type2_metadata.file_loc, c.file_loc);
    EXPECT_EQ(v.m->vds.pmap.type2_metadata.mirror_file_loc, c.mirror_loc);
    EXPECT_EQ(v.m->mount_info.AccessMode, 0u);
  } else {
    EXPECT_EQ(v.m->mount_info.MountStatus, c.status);
    EXPECT_EQ(v.m->mount_info.AccessMode, 2u);
  }
}

// The second row has the same position as the first but slot 2 in its upper bits, and is reported
// as corrupted media rather than as an unknown volume. 0x7F is the last position below the limit,
// 127 * 32 = 4064.
INSTANTIATE_TEST_SUITE_P(
    Vuvi, Unlinked,
    ::testing::Values(VuviCase{0x90, 0, 0x200, 0x210, 0},
                      VuviCase{(2u << 26) | 0x90, EINVAL, 0, 0, KVXFS_MOUNT_STATUS_CORRUPTED_MEDIA},
                      VuviCase{0x10, EINVAL, 0, 0, KVXFS_MOUNT_STATUS_UNKNOWN_VOLUME},      // below 4096
                      VuviCase{0x7F, EINVAL, 0, 0, KVXFS_MOUNT_STATUS_UNKNOWN_VOLUME},      // 4064
                      VuviCase{0x3FFFFFF, EINVAL, 0, 0, KVXFS_MOUNT_STATUS_UNKNOWN_VOLUME}  // past the partition
                      ));

// A sequence repaired in memory is unlinked: the location comes from the
// cartridge memory and must lie in the repaired partition too.
TEST(RepairVds, UnlinkedLocationMustLieInThePartition) {
  const VuviCase cases[] = {{0x90, 0, 0x200, 0x210, 0},
                            {0x10, EINVAL, 0, 0, KVXFS_MOUNT_STATUS_UNKNOWN_VOLUME},
                            {0x3FFFFFF, EINVAL, 0, 0, KVXFS_MOUNT_STATUS_UNKNOWN_VOLUME}};
  for (const VuviCase& c : cases) {
    SCOPED_TRACE(c.word);
    // A new volume for each word, because the pass changes both the cartridge memory and the
    // sequence held by the mount.
    Volume v(0xE1);
    ASSERT_EQ(v.read_write_once(), 0);
    set_vuvi(v, c.word);
    // On its own this value gives EINVAL, as the InterchangeLevel row shows. The mount variant
    // repairs the sequence instead, so a usable word still ends in 0, and an error here comes from
    // the location.
    v.m->vds.pvd.ichg_lvl = 2;  // the check fails, the sequence is repaired
    int soft_wp = 0, unlinked = 0;
    EXPECT_EQ(kvxudfsr_check_vds_structure_for_mount(v.m, &soft_wp, &unlinked, nullptr), c.result);
    if (c.result == 0) {
      EXPECT_EQ(v.m->vds.pmap.type2_metadata.file_loc, c.file_loc);
      EXPECT_EQ(v.m->vds.pmap.type2_metadata.mirror_file_loc, c.mirror_loc);
    } else {
      EXPECT_EQ(v.m->mount_info.MountStatus, c.status);
      EXPECT_EQ(v.m->mount_info.AccessMode, 2u);
    }
  }
}

TEST(RepairVds, BuildsADefaultSequenceInMemory) {
  struct Case {
    std::uint8_t type;
    std::uint32_t base, integrity, deduction;
  } cases[] = {{0xE1, 288, 320, 288}, {0xF2, 384, 640, 2560}};
  // The integrity sequence follows the unit that holds both descriptor sequences: 288 + 32 = 320
  // for the first medium, 384 + 256 = 640 for the second.
  for (const auto& c : cases) {
    Volume v(c.type);
    int missing = 0;
    v.rig.drive().clear_command_log();
    ASSERT_EQ(kvxudfsr_repair_vds(v.m, &missing, nullptr), 0);
    EXPECT_EQ(missing, 0);
    // 0x2A is the WRITE(10) command, so the repair has to stay in memory.
    for (auto& cmd : v.rig.drive().command_log()) EXPECT_NE(cmd[0], 0x2A) << "nothing is written";
    EXPECT_EQ(v.m->vds.pvd.tag.tag_loc, c.base);
    EXPECT_EQ(v.m->vds.usd.tag.tag_loc, c.base + 4);
    EXPECT_EQ(v.m->vds.lvd.integrity_seq_id.loc, c.integrity);
    EXPECT_EQ(v.m->vds.pd.part_len, kBlocks - 4096 - c.deduction);
    EXPECT_EQ(v.m->vds.pmap.type2_metadata.file_loc, v.m->vds.pd.part_len);  // unlinked
    // In this UDF string form the first byte is the compression id, the text follows, and the last
    // byte of the field counts the bytes used: 1 + 11 = 12. The 128-byte volume set identifier
    // ends in 49 by the same rule.
    EXPECT_EQ(std::string(v.m->vds.pvd.vol_id + 1, 11), "JEXFS VOL01");
    EXPECT_EQ(v.m->vds.pvd.vol_id[31], 12);
    EXPECT_EQ(v.m->vds.pvd.volset_id[127], 49);
    // The repaired copies pass the check, read-only only for being unlinked.
    v.m->vds.pmap.type2_metadata.file_loc = 0x200;
    // Left at part_len, the locations would be refused as out of range by the direct check below.
    // The pair used here is the one the word 0x90 yields.
    v.m->vds.pmap.type2_metadata.mirror_file_loc = 0x210;
    v.m->mount_info = KVXFS_MOUNT_INFORMATION{};
    EXPECT_EQ(kvxudfsr_check_vds_structure(v.m, nullptr, nullptr), 0);
  }
}

// reasons_before is in place before the check runs, because a finalized descriptor is judged
// against the write-protect reason already recorded.
struct LvidCase {
  const char* name;
  std::uint32_t integrity_type;
  std::function<void(imp_use_logvol_integrity_desc*)> change;
  std::uint32_t reasons_before;
  Outcome want;
};
class LvidStructure : public ::testing::TestWithParam<LvidCase> {};

TEST_P(LvidStructure, Decides) {
  const LvidCase& c = GetParam();
  Volume v(0xE1);
  ASSERT_EQ(v.read_all(), 0);
  v.m->mount_info = KVXFS_MOUNT_INFORMATION{};
  v.m->mount_info.WriteProtectReasonFlags = c.reasons_before;
  v.m->lvid.integrity_type = c.integrity_type;
  // The implementation use area follows the fixed part and two tables of 4-byte entries, free
  // space and size, hence 8 bytes per partition; three partitions put it 24 bytes further on. The
  // pointer goes into the mount's own buffer, so a row's change is what the check reads.
  auto* iu = reinterpret_cast<imp_use_logvol_integrity_desc*>(v.m->lvid_buf + UDF_LVID_FIXED_LEN +
                                                               8 * v.m->lvid.num_partitions);
  c.change(iu);
  EXPECT_EQ(kvxudfsr_check_lvid_structure(v.m, nullptr), c.want.result);
  EXPECT_EQ(v.m->mount_info.MountStatus, c.want.status);
  EXPECT_EQ(v.m->mount_info.WriteProtectReasonFlags & c.want.reasons, c.want.reasons);
  EXPECT_EQ(v.m->mount_info.AccessMode, c.want.access_mode);
  // Expected in every row, including those that fail: the check sets this bit whatever it decides.
  EXPECT_NE(v.m->mount_info.VolumeStatus & 0x80, 0);
}

constexpr std::uint32_t kOpen = 0, kClosed = 1;
constexpr std::uint32_t kFinalizedReason = KVXFS_WRITE_PROTECT_FINALIZED_MEDIA;

// Some findings count only while the descriptor is open: a foreign system or a newer repair level
// passes once it is closed. A newer format is read-only even when closed. A too-new read revision
// makes the volume raw, whereas a too-new write revision only stops writing. A finalized
// descriptor passes only if the finalized reason was recorded beforehand; otherwise it is
// read-only with status 0.
INSTANTIATE_TEST_SUITE_P(
    Fields, LvidStructure,
    ::testing::Values(
        LvidCase{"OpenIntact", kOpen, [](auto*) {}, 0, {0, 0, 0, 0}},
        LvidCase{"ClosedIntact", kClosed, [](auto*) {}, 0, {0, 0, 0, 0}},
        LvidCase{"OpenForeignSystem", kOpen,
                 [](auto* iu) {
                   // The first two suffix bytes name the operating system class and the system
                   // that wrote the descriptor. The closed row below makes the same change and
                   // passes.
                   iu->imp_use_id.id_suffix[0] = 4;
                   iu->imp_use_id.id_suffix[1] = 1;
                 },
                 0, {22, kUnsupp, kRestr, kRaw}},
        LvidCase{"ClosedForeignSystem", kClosed,
                 [](auto* iu) {
                   iu->imp_use_id.id_suffix[0] = 4;
                   iu->imp_use_id.id_suffix[1] = 1;
                 },
                 0, {0, 0, 0, 0}},
        LvidCase{"ClosedNewerRepair", kClosed, [](auto* iu) { iu->imp_use_id.id_suffix[3] = 3; }, 0, {0, 0, 0, 0}},
        LvidCase{"OpenNewerRepair", kOpen, [](auto* iu) { iu->imp_use_id.id_suffix[3] = 3; }, 0,
                 {30, kUnsupp, kRestr, 0}},
        LvidCase{"NewerFormat", kClosed, [](auto* iu) { iu->imp_use_id.id_suffix[2] = 0x0D; }, 0,
                 {30, kUnsupp, kRestr, 0}},
        LvidCase{"FormatHighBit", kOpen, [](auto* iu) { iu->imp_use_id.id_suffix[2] = 0x8C; }, 0,
                 {22, kUnsupp, kRestr, kRaw}},
        LvidCase{"FinalizedWithoutReason", kClosed, [](auto* iu) { iu->imp_use_id.id_suffix[4] = 3; }, 0,
                 {30, 0, kRestr, 0}},
        LvidCase{"FinalizedWithReason", kClosed, [](auto* iu) { iu->imp_use_id.id_suffix[4] = 3; },
                 kFinalizedReason, {0, 0, kFinalizedReason, 0}},
        LvidCase{"Finalizing", kClosed, [](auto* iu) { iu->imp_use_id.id_suffix[4] = 2; }, 0, {30, 0, kRestr, 0}},
        LvidCase{"ReadRevision", kOpen, [](auto* iu) { iu->min_udf_read_rev = 0x0260; }, 0,
                 {22, kUnsupp, kRestr, kRaw}},
        LvidCase{"WriteRevision", kOpen, [](auto* iu) { iu->min_udf_write_rev = 0x0270; }, 0,
                 {30, kUnsupp, kRestr, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LvidWrite, ClosingWritesTheDescriptorOnceAndMarksDirty) {
  Volume v(0xE1);
  ASSERT_EQ(v.read_all(), 0);
  // The descriptor must start open, or closing it would be no change and, as shown at the end of
  // this test, nothing would be written.
  ASSERT_EQ(kvxudfsr_get_lvid_integrity_type(v.m), UDF_LVID_INTEGRITY_OPEN);
  ASSERT_EQ(kvxudfsr_set_lvid_integrity_type(v.m, 1, 0, nullptr), 0);
  EXPECT_EQ(v.m->volume_dirty, 1);
  // The disc now holds a closed, well-formed descriptor, the terminator behind it.
  v.m->mount_info = KVXFS_MOUNT_INFORMATION{};
  ASSERT_EQ(kvxudfsr_read_lvid(v.m, nullptr, 0, 1, 0, 0), 0);
  EXPECT_EQ(kvxudfsr_get_lvid_integrity_type(v.m), UDF_LVID_INTEGRITY_CLOSE);
  EXPECT_EQ(kvxudfsr_check_lvid_structure(v.m, nullptr), 0);
  EXPECT_EQ(v.m->mount_info.VolumeStatus & 0x10, 0);
  // Setting the recorded type again writes nothing, nor does a flush of an
  // unchanged descriptor.
  v.rig.drive().clear_command_log();
  EXPECT_EQ(kvxudfsr_set_lvid_integrity_type(v.m, 1, 0, nullptr), 0);
  EXPECT_EQ(kvxudfsr_flush_lvid(v.m, 0, nullptr, 1), 0);
  for (auto& cmd : v.rig.drive().command_log()) EXPECT_NE(cmd[0], 0x2A);
}

// The unit this mount wrote and synchronized is compared from memory, not
// read back; a write that failed leaves it unknown, so the same descriptor
// is written again instead of being taken as already there.
TEST(LvidWrite, ComparesWithWhatItWroteAndRereadsAfterAFailedWrite) {
  Volume v(0xE1);
  ASSERT_EQ(v.read_all(), 0);
  // This first close goes through to the disc, which leaves the mount knowing the unit's content.
  // The first step below relies on that when it expects no read.
  ASSERT_EQ(kvxudfsr_set_lvid_integrity_type(v.m, 1, 0, nullptr), 0);
  const std::uint32_t loc = v.m->vds.lvd.integrity_seq_id.loc;
  // Counts commands by opcode and exact first sector, taken from the big-endian bytes 2 to 5, so
  // transfers that start elsewhere are ignored. 0x28 is READ(10) and 0x2A is WRITE(10).
  auto count = [&](std::uint8_t op) {
    unsigned n = 0;
    for (auto& cmd : v.rig.drive().command_log()) {
      const std::uint32_t lba = (std::uint32_t{cmd[2]} << 24) | (cmd[3] << 16) | (cmd[4] << 8) | cmd[5];
      if (cmd[0] == op && lba == loc) ++n;
    }
    return n;
  };
  struct Step {
    const char* what;
    bool change;      // hand out a unique id first: the descriptor differs
    bool fail_write;  // the drive refuses the unit's write
    int result;
    unsigned reads, writes;
  };
  // The steps share one volume and depend on their order. The refused write makes the remembered
  // content unknown, so the fourth step, with no change of its own, needs one read to compare and
  // one write to store the change. The fifth then costs nothing, because the content is known
  // again.
  const Step steps[] = {
      {"changed", true, false, 0, 0, 1},
      {"unchanged", false, false, 0, 0, 0},
      {"changed, write refused", true, true, EIO, 0, 1},
      {"same again after the refusal", false, false, 0, 1, 1},
      {"unchanged after that", false, false, 0, 0, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    // Handing out an id advances the next unique id kept in the descriptor, which is enough to
    // make it differ from the disc.
    if (s.change) kvxudfsr_get_lvid_unique_id(v.m);
    v.rig.drive().clear_command_log();
    // Sense key 3 with code 0x0C is a medium error on writing. It is injected after the log is
    // cleared and before the flush, so it hits this step's write.
    if (s.fail_write) v.rig.drive().inject_sense(0x2A, 0x03, 0x0C, 0x00, 1);
    const int err = kvxudfsr_flush_lvid(v.m, 0, nullptr, 0);
    // Only success against failure is compared; the error value itself is printed if they
    // disagree.
    EXPECT_EQ(err != 0, s.result != 0) << err;
    EXPECT_EQ(count(0x28), s.reads);
    // A lower bound, since a refused write may be tried more than once. Steps that expect no write
    // are held to exactly zero below.
    EXPECT_GE(count(0x2A), s.writes);
    if (s.writes == 0) EXPECT_EQ(count(0x2A), 0u);
  }
  // Read again from the disc, the unit is compared with the disc again.
  ASSERT_EQ(kvxudfsr_read_lvid(v.m, nullptr, 0, 1, 0, 0), 0);
  // Without a change the flush would have nothing new to store. The single read expected
  // afterwards shows that reading the descriptor again dropped the remembered content.
  kvxudfsr_get_lvid_unique_id(v.m);
  v.rig.drive().clear_command_log();
  EXPECT_EQ(kvxudfsr_flush_lvid(v.m, 0, nullptr, 0), 0);
  EXPECT_EQ(count(0x28), 1u);
}

// A rollback takes the next unique id from the last one the cartridge
// memory recorded (big-endian on the drive).
TEST(LvidWrite, RollbackTakesTheUniqueIdFromTheCartridgeMemory) {
  Volume v(0xE1);
  ASSERT_EQ(v.read_all(), 0);
  auto value = *v.rig.drive().attribute(0x1500);
  const std::uint8_t last[] = {0x00, 0x01, 0x23, 0x45};
  // The last id sits directly behind the location word, in bytes 60 to 63.
  std::memcpy(value.data() + 60, last, sizeof last);
  v.rig.drive().set_attribute(0x1500, value);
  std::uint8_t record[KVXUDFSR_CM_RECORD_SIZE];
  // Done after the attribute was changed and before the flush, so that the mount has seen the new
  // value; the local record is not looked at.
  ASSERT_EQ(kvxudfsr_read_attribute(v.m, record, sizeof record, 1, 1, nullptr, 1), 0);
  v.m->ext_flags = KVXUDFSR_EXT_EXEC_RB;
  EXPECT_EQ(kvxudfsr_flush_lvid(v.m, 1, nullptr, 1), 0);
  // The recorded id 0x12345 was already given out, so the first one after the rollback is 0x12346.
  EXPECT_EQ(kvxudfsr_get_lvid_unique_id(v.m), 0x12346u);
}

// The free and size tables hold one entry per partition, the last written
// slot + 2: a slot beyond the cartridge (255 when no disc was written) is
// refused before the tables are laid out, and nothing reaches the disc.
TEST(LvidWrite, LastWrittenSlotBeyondTheCartridgeIsRefused) {
  Volume v(0xE1);
  ASSERT_EQ(v.read_all(), 0);
  // At 8 bytes per partition, slot 255 would mean 257 entries and 2056 bytes of tables, and slot
  // 16 would mean 18 entries and 144 bytes. Both must end in EINVAL with no WRITE(10) in the log.
  for (std::uint32_t slot : {255u, 16u}) {
    SCOPED_TRACE(slot);
    v.m->last_written_slot = slot;
    v.rig.drive().clear_command_log();
    EXPECT_EQ(kvxudfsr_flush_lvid(v.m, 0, nullptr, 1), EINVAL);
    for (auto& cmd : v.rig.drive().command_log()) EXPECT_NE(cmd[0], 0x2A);
  }
}

}  // namespace
