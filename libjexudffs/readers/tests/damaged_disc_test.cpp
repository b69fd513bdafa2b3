// Discs the driver formatted, damaged with tags that still check (as a
// damaged, foreign or crafted cartridge may be), read twice the way a mount
// reads them: a repair writes only inside the disc and never over the
// recognition sequence or a sound twin, the metadata copy stays within the
// partition, and a disc readable before the first mount is still readable
// after it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "damage.h"

namespace {

using namespace readers_test;

constexpr std::uint32_t kLast = kBlocks - 1;

// A damage, the first mount's outcome, and the sectors that must come
// through both mounts unchanged.
struct DamageCase {
  const char* name;
  std::uint8_t type;
  std::function<void(Volume&)> damage;
  int first;
  std::uint32_t access_mode;
  std::vector<std::uint32_t> kept;
  std::function<void(Volume&)> after;  // more checks of the repaired disc
};
void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

// Anchor fields: main sequence length and location, reserve length and location.
constexpr std::size_t kMainLen = 16, kMainLoc = 20, kReserveLen = 24, kReserveLoc = 28;

std::function<void(Volume&)> anchor_field(std::uint32_t lba, std::size_t at, std::uint32_t value) {
  return [=](Volume& v) { edit_sealed(v, lba, [&](std::vector<std::uint8_t>& s) { put32(s, at, value); }); };
}
std::function<void(Volume&)> both(std::function<void(Volume&)> a, std::function<void(Volume&)> b) {
  return [=](Volume& v) {
    a(v);
    b(v);
  };
}
std::function<void(Volume&)> spoil(std::uint32_t lba) {
  return [=](Volume& v) { v.spoil(lba); };
}
std::function<void(Volume&)> main_location_is(std::uint32_t lba, std::uint32_t want) {
  return [=](Volume& v) { EXPECT_EQ(get32(v.sector(lba), kMainLoc), want) << "anchor at " << lba; };
}

// Partition descriptor fields: first sector and length in blocks.
constexpr std::size_t kPartStart = 188, kPartLength = 192;

std::function<void(Volume&)> partition_field(std::uint32_t lba, std::size_t at, std::uint32_t value) {
  return [=](Volume& v) { edit_sealed(v, lba, [&](std::vector<std::uint8_t>& s) { put32(s, at, value); }); };
}

class DamagedDisc : public ::testing::TestWithParam<DamageCase> {};

TEST_P(DamagedDisc, MountsTwiceWithoutSpreadingTheDamage) {
  const DamageCase& c = GetParam();
  Volume v(c.type);
  std::vector<std::uint32_t> kept = c.kept;
  for (std::uint32_t lba : {16u, 17u, 18u}) kept.push_back(lba);
  c.damage(v);
  std::vector<std::vector<std::uint8_t>> before;
  for (std::uint32_t lba : kept) before.push_back(v.sector(lba));

  v.rig.drive().clear_command_log();
  const MountRead first = read_mount(v);
  EXPECT_EQ(first.volume, c.first);
  EXPECT_EQ(v.m->mount_info.AccessMode, c.access_mode);
  for (const WriteRange& w : writes(v)) EXPECT_EQ(misplaced(w, kBlocks), "");
  for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(v.sector(kept[i]), before[i]) << "sector " << kept[i];
  if (c.after) c.after(v);

  // The second mount reads what the first left: as readable as before, and
  // nothing left to repair.
  v.rig.drive().clear_command_log();
  const MountRead second = read_mount(v);
  if (c.first == 0) {
    EXPECT_EQ(second.volume, 0);
    EXPECT_EQ(second.metadata.copy, 0);
    EXPECT_TRUE(writes(v).empty()) << "a second repair";
  } else {
    EXPECT_EQ(second.volume, c.first);
    for (const WriteRange& w : writes(v)) EXPECT_EQ(misplaced(w, kBlocks), "");
  }
  for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(v.sector(kept[i]), before[i]) << "sector " << kept[i];
}

const DamageCase kAnchorCases[] = {
    // Write-once: an anchor whose extents no writer lays out is the damaged
    // one, whatever its tag says; its sound twin is kept and copied back.
    {"FirstAnchorMainAt16", 0xE1, anchor_field(256, kMainLoc, 16), 0, 0, {kLast}, main_location_is(256, 288)},
    {"FirstAnchorMainAt17", 0xE1, anchor_field(256, kMainLoc, 17), 0, 0, {kLast}, main_location_is(256, 288)},
    {"FirstAnchorMainNowhere", 0xE1, anchor_field(256, kMainLoc, 0xFFFFFFFFu), 0, 0, {kLast},
     main_location_is(256, 288)},
    {"FirstAnchorShortMainSequence", 0xE1, anchor_field(256, kMainLen, 0x100), 0, 0, {kLast},
     [](Volume& v) { EXPECT_EQ(get32(v.sector(256), kMainLen), 32768u); }},
    {"FirstAnchorOverTheLastAnchor", 0xE1,
     both(anchor_field(256, kMainLoc, kBlocks - 32), anchor_field(256, kReserveLoc, kBlocks - 16)), 0, 0, {kLast},
     main_location_is(256, 288)},
    {"FirstAnchorReserveApart", 0xE1, anchor_field(256, kReserveLoc, 1000), 0, 0, {kLast},
     [](Volume& v) { EXPECT_EQ(get32(v.sector(256), kReserveLoc), 304u); }},
    {"LastAnchorMainAt16", 0xE1, anchor_field(kLast, kMainLoc, 16), 0, 0, {256}, main_location_is(kLast, 288)},
    {"BothAnchorsMainAt16", 0xE1, both(anchor_field(256, kMainLoc, 16), anchor_field(kLast, kMainLoc, 16)), EINVAL,
     KVXFS_ACCESS_MODE_RAW, {256, kLast}, nullptr},
    {"FirstAnchorMainAt16On242", 0xF2, anchor_field(256, kMainLoc, 16), 0, 0, {kLast}, main_location_is(256, 384)},
    // The main sequence is rebuilt as one unit; a unit that would cover the
    // integrity sequence is not written, and the mount is read-only.
    {"SequenceRebuildOverTheIntegritySequence", 0xE1,
     both(spoil(288 + 3),
          [](Volume& v) { edit_sealed(v, 304 + 3, [](std::vector<std::uint8_t>& s) { put32(s, 436, 310); }); }),
     EROFS, 0, {288 + 3, 320}, nullptr},
    // Rewritable: the anchors must name their own blocks.
    {"MainAnchorMainAt16", 0xE2, anchor_field(256, kMainLoc, 16), 0, 0, {kLast}, main_location_is(256, 272)},
    {"MainAnchorReserveNowhere", 0xE2, anchor_field(256, kReserveLoc, 0xFFFFFFFFu), 0, 0, {kLast},
     [](Volume& v) { EXPECT_EQ(get32(v.sector(256), kReserveLoc), kBlocks - 32); }},
    {"ReserveAnchorShortMainSequence", 0xE2, both(spoil(272 + 3), anchor_field(kLast, kMainLen, 0x100)), EINVAL,
     KVXFS_ACCESS_MODE_RAW, {256, 272 + 3, kLast}, nullptr},
    {"ReserveAnchorReserveAt0", 0xE2, both(spoil(272 + 3), anchor_field(kLast, kReserveLoc, 0)), EINVAL,
     KVXFS_ACCESS_MODE_RAW, {256, 272 + 3, kLast}, nullptr},
    // A partition that does not lie on the disc leaves the volume raw.
    {"PartitionLongerThanTheDisc", 0xE2, partition_field(272 + 2, kPartLength, kBlocks), EINVAL,
     KVXFS_ACCESS_MODE_RAW, {272 + 2}, nullptr},
    {"PartitionStartsPastTheDisc", 0xE2, partition_field(272 + 2, kPartStart, kBlocks + 1), EINVAL,
     KVXFS_ACCESS_MODE_RAW, {272 + 2}, nullptr},
    {"PartitionLengthWrapsOn32Bits", 0xE2, partition_field(272 + 2, kPartLength, 0xFFFFFFFFu), EINVAL,
     KVXFS_ACCESS_MODE_RAW, {272 + 2}, nullptr},
    {"BothPartitionsLongerThanTheDisc", 0xE1,
     both(partition_field(288 + 2, kPartLength, kBlocks), partition_field(304 + 2, kPartLength, kBlocks)), EINVAL,
     KVXFS_ACCESS_MODE_RAW, {288 + 2, 304 + 2}, nullptr},
};

INSTANTIATE_TEST_SUITE_P(Anchors, DamagedDisc, ::testing::ValuesIn(kAnchorCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The metadata file's entry: an extent list that does not fit the entry,
// the partition or the disc copies nothing at all.
struct EntryCase {
  const char* name;
  std::uint8_t type;
  std::function<void(std::vector<std::uint8_t>&)> change;
  int copy;
};
void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.name; }
class DamagedMetadataEntry : public ::testing::TestWithParam<EntryCase> {};

// Entry fields: information length, length of the descriptors, the first
// short descriptor (length, position).
constexpr std::size_t kInfLen = 56, kLad = 212, kAd = 216;

TEST_P(DamagedMetadataEntry, CopiesOnlyWhatTheEntryAndThePartitionHold) {
  const EntryCase& c = GetParam();
  Volume v(c.type);
  const MetadataPlace at = metadata_place(v);
  edit_sealed(v, at.entry, c.change);
  v.rig.drive().clear_command_log();
  const MountRead r = read_mount(v);
  ASSERT_EQ(r.volume, 0);
  ASSERT_EQ(r.metadata.entry, 0);
  EXPECT_EQ(r.metadata.copy, c.copy);
  if (c.copy == 0) {
    EXPECT_LE(r.metadata.cache_bytes, KVXUDFSR_FSCACHE_METADATA_OFFSET + r.metadata.partition_bytes);
  } else {
    EXPECT_EQ(r.metadata.cache_bytes, 0u) << "copied before the map was checked";
  }
  EXPECT_LT(reads(v), 64u);
  EXPECT_TRUE(writes(v).empty());
}

const EntryCase kEntryCases[] = {
    {"Intact", 0xE1, [](std::vector<std::uint8_t>&) {}, 0},
    {"ExtentBeyondTheEntryLength", 0xE1, [](std::vector<std::uint8_t>& s) { put32(s, kAd, 0x3FFFF800u); }, EINVAL},
    {"ExtentNowhere", 0xE1, [](std::vector<std::uint8_t>& s) { put32(s, kAd + 4, 0xFFFFFFFFu); }, EINVAL},
    {"EntryAndExtentClaimAGibibyte", 0xE1,
     [](std::vector<std::uint8_t>& s) {
       put32(s, kInfLen, 0x3FFFF800u);
       put32(s, kAd, 0x3FFFF800u);
     },
     EINVAL},
    {"ExtentPastThePartitionEnd", 0xE2,
     [](std::vector<std::uint8_t>& s) { put32(s, kAd + 4, get32(s, kAd + 4) + kBlocks); }, EINVAL},
    {"TwoExtentsShareBlocks", 0xE1,
     [](std::vector<std::uint8_t>& s) {
       put32(s, kInfLen, 2 * 65536);
       put32(s, kLad, 16);
       std::memcpy(s.data() + kAd + 8, s.data() + kAd, 8);
       put16(s, 10, static_cast<std::uint16_t>(kAd + 16 - 16));  // the tag's CRC covers the new descriptor
     },
     EINVAL},
};

INSTANTIATE_TEST_SUITE_P(Metadata, DamagedMetadataEntry, ::testing::ValuesIn(kEntryCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
