// Write-once cartridges: the format of a blank cartridge on its first mount,
// retries and failures, stride format, last anchor and all-erase.
#include <gtest/gtest.h>

#include "format_fixture.h"

using namespace jex::driver::testing;

namespace {

constexpr std::uint32_t kBlocks = 65536;

struct WoLayoutCase {
  std::uint8_t type;
  std::uint32_t main_vds, reserve_vds, lvid, deduction;
};

void PrintTo(const WoLayoutCase& c, std::ostream* os) { *os << "type " << int(c.type); }

class BlankWriteOnce : public ::testing::TestWithParam<WoLayoutCase> {};

std::uint32_t count_of(FormatRig& rig, std::uint8_t opcode) { return static_cast<std::uint32_t>(rig.commands(opcode).size()); }

}  // namespace

TEST_P(BlankWriteOnce, FirstMountFormatsSlotZero) {
  const WoLayoutCase& c = GetParam();
  FormatRig rig(c.type, false, kBlocks);
  ASSERT_EQ(rig.mount_last_slot(), 0);
  EXPECT_EQ(rig.drive().disc_state(0), "formatted");

  DecodedDisc d;
  decode_disc(rig, 0, kBlocks, &d);
  EXPECT_EQ(d.first.main_vds_ex.loc, c.main_vds);
  EXPECT_EQ(d.first.reserve_vds_ex.loc, c.reserve_vds);
  EXPECT_EQ(d.lvd.integrity_seq_id.loc, c.lvid);
  EXPECT_EQ(dstring(d.pvd.vol_id, 32), "JEXFS VOL01");
  EXPECT_EQ(d.pvd.vds_num, 1);
  EXPECT_EQ(d.pd.access_type, 0u);
  EXPECT_EQ(d.pd.start_loc, 4096u);
  EXPECT_EQ(d.pd.part_len, kBlocks - 4096 - c.deduction);
  EXPECT_EQ(d.lvd.n_pm, 2u);
  EXPECT_EQ(d.lvd.mt_l, 70u);
  EXPECT_EQ(d.map.mirror_file_loc, d.map.file_loc + 16);
  EXPECT_EQ(d.map.bitmap_file_loc, 0xFFFFFFFFu);
  EXPECT_EQ(d.lvid.integrity_type, 0u);  // open
  EXPECT_EQ(d.lvid._lvid_use.unique_id, 28u);
  ASSERT_EQ(d.size_table.size(), 2u);
  EXPECT_EQ(d.size_table[0], 32u);
  EXPECT_EQ(d.size_table[1], d.pd.part_len);
  EXPECT_EQ(d.lvid_iu.min_udf_read_rev, 0x0250);
  EXPECT_EQ(d.lvid_iu.max_udf_write_rev, 0x0260);
  EXPECT_EQ(d.metadata_fe.icbtag.file_type, UDF_FILE_TYPE_METADATA_MIRROR);
  EXPECT_EQ(dstring(d.fsd.fileset_id, 32), "JEXFS");
  EXPECT_EQ(d.root.icbtag.file_type, UDF_FILE_TYPE_DIRECTORY);
  EXPECT_EQ(d.root_fid.file_char, UDF_FILE_CHAR_DIR | UDF_FILE_CHAR_PARENT);
  // The volume label is the cartridge's medium serial number.
  EXPECT_FALSE(dstring(d.fsd.logvol_id, 128).empty());
  EXPECT_EQ(dstring(d.fsd.logvol_id, 128), dstring(d.lvd.logvol_id, 128));

  // Two tracks: the volume and the last track with the last anchor.
  auto tracks = rig.drive().tracks(0);
  ASSERT_EQ(tracks.size(), 2u);
  EXPECT_EQ(tracks[1].start, kBlocks - (c.type == 0xF2 ? 512u : c.type == 0xE1 ? 288u : 128u));

  // The cartridge memory as a fresh format writes it.
  auto vuvi = rig.drive().attribute(0x1500);
  ASSERT_TRUE(vuvi.has_value());
  ASSERT_EQ(vuvi->size(), 128u);
  EXPECT_EQ(std::string(vuvi->begin(), vuvi->begin() + 3), "JEX");
  EXPECT_EQ((*vuvi)[7], 0x78);
  auto vendor = rig.drive().attribute(0x0800);
  ASSERT_TRUE(vendor.has_value());
  EXPECT_EQ(std::string(vendor->begin(), vendor->end()), "QORV    ");
  auto name = rig.drive().attribute(0x0801);
  ASSERT_TRUE(name.has_value());
  EXPECT_EQ(std::string(name->begin(), name->begin() + 18), "Lumivault Software");

  // The next mount finds the disc formatted and formats nothing.
  const auto formats = count_of(rig, 0x04);
  const auto writes = count_of(rig, 0x2A);
  ASSERT_EQ(rig.mount_last_slot(), 0);
  EXPECT_EQ(count_of(rig, 0x04), formats);
  EXPECT_EQ(count_of(rig, 0x2A), writes);
}

INSTANTIATE_TEST_SUITE_P(Layouts, BlankWriteOnce,
                         ::testing::Values(WoLayoutCase{0xE1, 288, 304, 320, 288},
                                           WoLayoutCase{0xF1, 288, 304, 320, 1152},
                                           WoLayoutCase{0xF2, 384, 512, 640, 2560}));
