// Descriptor sequences written on both media kinds, and their link and
// unlink through the VUVI word of the cartridge memory.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "kvxudfsr/descriptors.h"
#include "kvxudfsr/tqfsctrl.h"
#include "kvxudfsr/vds_flush.h"
#include "kvxudfsr/volume.h"
#include "wqd_ioctl.h"
#include "standin_services.h"
#include "writers_internal.h"

using namespace writers_test;
using kvxudfsr::get_le16;
using kvxudfsr::get_le32;

namespace {

// The cartridge memory's VUVI: the drive's attribute 1500h.
std::vector<uint8_t> vuvi() { return drive().attribute(0x1500).value_or(std::vector<uint8_t>(128)); }

// The VUVI word as the drive holds it: big-endian at value byte 56.
uint32_t vuvi_word() {
  const auto v = vuvi();
  const uint8_t* w = v.data() + (KVXUDFSR_CM_VUVI_WORD_OFFSET - KVXUDFSR_CM_VUVI_VALUE_OFFSET);
  return uint32_t{w[0]} << 24 | uint32_t{w[1]} << 16 | uint32_t{w[2]} << 8 | w[3];
}

// The value bytes that link and unlink leave alone: all but the word and the CRC.
std::vector<uint8_t> vuvi_rest() {
  auto v = vuvi();
  v.resize(128);
  std::fill(v.begin() + 56, v.begin() + 60, 0);
  std::fill(v.begin() + 126, v.end(), 0);
  return v;
}

// The mount's copy of the cartridge memory, read from the drive as a mount
// fills it.
void load_cm(kvxudfsr_mount* mp) {
  uint8_t record[KVXUDFSR_CM_RECORD_SIZE];
  ASSERT_EQ(kvxudfsr_read_attribute(mp, record, sizeof record, 1, 1, nullptr, 1), 0);
}

// A 1500h value as a used volume leaves it: identity, format time, last
// unique id and one recovery-required file, all big-endian, and its CRC.
std::vector<uint8_t> used_vuvi() {
  std::vector<uint8_t> v(128, 0);
  std::memcpy(v.data(), "JEX", 3);
  v[3] = 1;
  v[7] = 0x78;
  const uint8_t tail[] = {0x12, 0x34, 0x56, 0x78, 0, 0, 0, 0, 0, 0, 0x43, 0x21, 5, 0, 0, 1, 0, 0, 0x40, 0x01};
  std::memcpy(v.data() + 52, tail, sizeof tail);
  const uint16_t crc = kvxudfsr_calc_udf_crc(v.data(), 126);
  v[126] = static_cast<uint8_t>(crc >> 8);
  v[127] = static_cast<uint8_t>(crc);
  return v;
}

// A two-disc cartridge whose last written slot is 1; metadata file at 0x200.
struct Cartridge {
  Mount m;
  explicit Cartridge(bool write_once = true, uint8_t medium = 0) : m(write_once, 0x202, 64) {
    if (medium) m->medium_type = medium;
    m->last_written_slot = 1;
    m->partition[0].efe_loc = 0x200;
    m->partition[1].efe_loc = 0x210;
    m->vds.pd.part_len = 0x40000;
    m->vds.lvd.lb_size = 2048;
    m->vds.pmap.type2_metadata.type = 2;
    m->vds.pmap.type2_metadata.len = 64;
    for (int i = 0; i < 2; ++i) m->vds.pmap.type1[i] = {1, 6, static_cast<uint16_t>(i + 1), 0};
    if (!write_once) {
      m->avdp.main_vds_ex.loc = 272;
      m->avdp.reserve_vds_ex.loc = m->num_logical_sectors - 32;
    }
    drive().set_attribute(0x1500, used_vuvi());
    load_cm(m.get());
  }
  // LVD of the sequence at `loc` as written on slot 1.
  std::vector<uint8_t> lvd(uint32_t loc) { return read_sectors(loc + 3, 1, 1); }
};

class VdsTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_world(2, true); }
};

TEST_F(VdsTest, UnlinkAndLinkKeepTheVuviRight) {
  Cartridge c;
  const auto rest = vuvi_rest();
  ASSERT_EQ(kvxudfsr_vds_unlink(c.m.get(), nullptr), 0);
  EXPECT_EQ(vuvi_word(), (1u << 26) | 0x90u);
  EXPECT_EQ(vuvi_rest(), rest);
  EXPECT_EQ(drive_commands(0x8D), 1u);  // WRITE ATTRIBUTE
  EXPECT_EQ(c.m->cm_update_flags, 0u);
  // The mount's copy follows the drive.
  wqd_attribute_data copy{};
  ASSERT_EQ(kvxudfsr_read_attribute(c.m.get(), reinterpret_cast<uint8_t*>(&copy), sizeof copy, 1, 0, nullptr, 0), 0);
  EXPECT_EQ(uint32_t{copy.vuvi.vuvi_word}, (1u << 26) | 0x90u);
  EXPECT_EQ(uint32_t{copy.vuvi.last_unique_id}, 0x4321u);
  for (uint32_t loc : {288u, 304u}) {
    auto lvd = c.lvd(loc);
    EXPECT_EQ(get_le16(lvd.data()), UDF_TAG_ID_LVD);
    EXPECT_EQ(get_le32(lvd.data() + 268), 3u);                 // n_pm = slot + 2
    EXPECT_EQ(get_le32(lvd.data() + 440 + 40), 0x40000u);      // metadata file at the partition end
    EXPECT_EQ(get_le32(lvd.data() + 440 + 44), 0x40000u);
    EXPECT_EQ(kvxudfsr_check_udf_tag_crc(lvd.data(), 2048), 1);
    EXPECT_EQ(get_le16(lvd.data() + 10), 440u + 64 + 12 - 16);  // CRC length covers both type-1 maps
  }
  EXPECT_EQ(c.m->partition[0].efe_loc, 0x200u);  // the mount keeps the real file
  EXPECT_EQ(c.m->partition[1].efe_loc, 0x210u);
  EXPECT_FALSE(kvxudfsr_is_vds_link(c.m.get()));
  // The cartridge memory's VUVI carries its CRC.
  const auto value = vuvi();
  ASSERT_EQ(value.size(), 128u);
  const uint8_t* v = value.data();
  EXPECT_EQ(uint32_t{v[126]} << 8 | v[127], kvxudfsr_calc_udf_crc(v, 126));

  // The word is already right: the link sends no attribute.
  ASSERT_EQ(kvxudfsr_vds_link(c.m.get(), nullptr), 0);
  EXPECT_EQ(vuvi_word(), (1u << 26) | 0x90u);
  EXPECT_EQ(drive_commands(0x8D), 1u);
  EXPECT_TRUE(kvxudfsr_is_vds_link(c.m.get()));
  auto lvd = c.lvd(288);
  EXPECT_EQ(get_le32(lvd.data() + 440 + 40), 0x200u);
  EXPECT_EQ(get_le32(lvd.data() + 440 + 44), 0x210u);

  // The metadata file moved: the next unlink records its new place.
  c.m->partition[0].efe_loc = 0x400;
  ASSERT_EQ(kvxudfsr_vds_unlink(c.m.get(), nullptr), 0);
  EXPECT_EQ(vuvi_word(), (1u << 26) | ((0x400u + 4096) / 32));
  EXPECT_EQ(vuvi_rest(), rest);
  EXPECT_EQ(c.m->partition[0].efe_loc, 0x400u);
}

TEST_F(VdsTest, FailuresAreReportedAndLocationsRestored) {
  Cartridge c;
  // The cartridge memory refuses the new word: nothing goes to the disc and
  // the volume is read-only.
  drive().inject_sense(0x8D, 0x03, 0x0C, 0x00, 1);
  EXPECT_NE(kvxudfsr_vds_unlink(c.m.get(), nullptr), 0);
  EXPECT_TRUE(written_sectors().empty());
  EXPECT_EQ(c.m->mount_info.MountStatus, KVXFS_MOUNT_STATUS_CORRUPTED_MEDIA);
  EXPECT_TRUE(c.m->mount_info.WriteProtectReasonFlags & KVXFS_WRITE_PROTECT_CM_CONDITIONS);
  EXPECT_EQ(c.m->partition[0].efe_loc, 0x200u);
  drive().clear_faults();
  drive().inject_write_error(288);
  EXPECT_EQ(kvxudfsr_vds_unlink(c.m.get(), nullptr), EIO);
  EXPECT_EQ(c.m->partition[0].efe_loc, 0x200u);
  EXPECT_EQ(drive_commands(0x35), 10u);  // each of the ten attempts syncs after its failed write
}

TEST_F(VdsTest, NothingChangedNothingWritten) {
  Cartridge c;
  int skipped = -1;
  ASSERT_EQ(kvxudfsr_flush_vds(c.m.get(), &skipped, nullptr, 0), 0);
  EXPECT_EQ(skipped, 0);
  const size_t written = written_sectors().size();
  c.m->track_change_state = KVXUDFSR_TRACK_CHANGE_WRITTEN;
  ASSERT_EQ(kvxudfsr_flush_vds(c.m.get(), &skipped, nullptr, 0), 0);
  EXPECT_EQ(skipped, 1);
  EXPECT_TRUE(rewritten_sectors().empty());
  EXPECT_EQ(written_sectors().size(), written);
  // A change is written.
  c.m->partition[0].efe_loc = 0x300;
  ASSERT_EQ(kvxudfsr_flush_vds(c.m.get(), &skipped, nullptr, 0), 0);
  EXPECT_EQ(skipped, 0);
  EXPECT_EQ(get_le32(c.lvd(288).data() + 440 + 40), 0x300u);
}

TEST_F(VdsTest, SoftWriteProtectAndLargeUnit) {
  // On this medium the drive rewrites recorded blocks only inside a reservation.
  reset_world(2, true, kNwa, 242);
  Cartridge c(true, 242);
  c.m->vds.lvd.domain_id.id_suffix[2] = 0x01;
  ASSERT_EQ(kvxudfsr_flush_vds(c.m.get(), nullptr, nullptr, 1), 0);
  EXPECT_EQ(drive_commands(0xD2), 1u);
  const auto verified = drive_ranges(0x2F);
  ASSERT_EQ(verified.size(), 1u);
  EXPECT_EQ(verified[0].second, 256u);  // 512 KiB
  // The reserve sequence sits at sector 128 of the unit.
  auto reserve_lvd = read_sectors(288 + 128 + 3, 1, 1);
  EXPECT_EQ(get_le16(reserve_lvd.data()), UDF_TAG_ID_LVD);
  EXPECT_EQ(get_le32(reserve_lvd.data() + 12), 304u + 3);
  EXPECT_EQ(reserve_lvd[216 + 24 + 2], 0x03);
  ASSERT_EQ(kvxudfsr_flush_vds(c.m.get(), nullptr, nullptr, 0), 0);
  EXPECT_EQ(read_sectors(288 + 3, 1, 1)[216 + 24 + 2], 0x00);
}

TEST_F(VdsTest, RewritableAnchorBlocks) {
  reset_world(2, false);
  Cartridge c(false);
  const uint32_t n = c.m->num_logical_sectors;
  ASSERT_EQ(kvxudfsr_vds_unlink(c.m.get(), nullptr), 0);
  auto anchor = read_sectors(256, 1, 1);
  EXPECT_EQ(get_le16(anchor.data()), UDF_TAG_ID_AVDP);
  EXPECT_EQ(get_le32(anchor.data() + 12), 256u);
  auto last = read_sectors(n - 1, 1, 1);
  EXPECT_EQ(get_le16(last.data()), UDF_TAG_ID_AVDP);
  EXPECT_EQ(get_le32(last.data() + 12), n - 1);
  auto lvd = read_sectors(272 + 3, 1, 1);
  EXPECT_EQ(get_le32(lvd.data() + 440 + 40), 0x40000u);
  EXPECT_EQ(get_le32(lvd.data() + 440 + 48), 0x40000u);  // bitmap file too
  EXPECT_EQ(get_le16(read_sectors(n - 32, 1, 1).data()), UDF_TAG_ID_PVD);
  EXPECT_TRUE(drive_ranges(0x2F).empty());
}

}  // namespace

namespace {

// A mount record of the driver-formatted disc as the volume readers fill it
// at mount, with the metadata file's entries where the sequence points.
struct ReadBack {
  kvxudfsr_mount m{};
  int unlinked = -1;
  int result = -1;
  ReadBack() {
    uint64_t count = 0;
    uint8_t type = 0;
    VNOP_IOCTL(device_vnode(), DKIOCBLOCKCOUNT, &count, 0, nullptr);
    VNOP_IOCTL(device_vnode(), WQDIOGETMEDIUMTYPE, &type, 0, nullptr);
    m.devvp = device_vnode();
    m.logical_sector_size = m.logical_block_size = kSector;
    m.num_logical_sectors = static_cast<uint32_t>(count);
    m.medium_type = type;
    m.num_slots = 12;
    m.fsmanage_cache_handle = m.local_fscache_handle = -1;
    for (auto& p : m.partition) kvxudfsr_extent_list_init(&p.extent_list);
    pthread_mutex_init(&m.disc_mutex, nullptr);
    pthread_mutex_init(&m.lvid_mutex, nullptr);
    int cache_valid = 0, soft_wp = 0;
    m.rewritable_media = type == 0xE2 || type == 0x53;
    result = kvxudfsr_check_zerofillarea(&m, nullptr);
    if (m.rewritable_media) {
      if (result == 0) result = kvxudfsr_check_vrs_RE(&m, nullptr);
      if (result == 0) result = kvxudfsr_read_avdp_RE(&m, nullptr, 1, 0, &cache_valid);
    } else {
      if (result == 0) result = kvxudfsr_check_vrs(&m, nullptr);
      if (result == 0) result = kvxudfsr_read_avdp(&m, nullptr, 1, 0, &cache_valid);
      if (result == 0) result = kvxudfsr_read_vds(&m, nullptr, 0, 1, 0, &cache_valid);
    }
    if (result == 0) result = kvxudfsr_check_vds_structure_for_mount(&m, &soft_wp, &unlinked, nullptr);
    m.partition[KVXUDFSR_PART_METADATA].efe_loc = m.vds.pmap.type2_metadata.file_loc;
    m.partition[KVXUDFSR_PART_METADATA_MIRROR].efe_loc = m.vds.pmap.type2_metadata.mirror_file_loc;
    if (result == 0) load_cm(&m);
  }
  ~ReadBack() {
    for (auto& p : m.partition) kvxudfsr_extent_list_destory(&p.extent_list);
    free(m.metadata_efe_image);
    free(m.vds_copy);
    free(m.vds_re_main_copy);
    free(m.vds_re_reserve_copy);
    free(m.lvid_copy);
    pthread_mutex_destroy(&m.disc_mutex);
    pthread_mutex_destroy(&m.lvid_mutex);
  }
};

// The writers' unlink and link on a disc the driver formatted, each read back
// by the volume readers in a fresh mount: unlinked, the readers find the
// metadata file through the cartridge memory; linked, through the sequence.
class VdsOnFormattedDisc : public ::testing::TestWithParam<int> {};

TEST_P(VdsOnFormattedDisc, UnlinkAndLinkReadBackThroughTheReaders) {
  reset_formatted_world(static_cast<uint8_t>(GetParam()));
  uint32_t file_loc = 0;
  std::vector<uint8_t> formatted;  // what the format wrote besides the word
  {
    ReadBack mounted;
    ASSERT_EQ(mounted.result, 0);
    EXPECT_EQ(mounted.unlinked, 0);
    file_loc = mounted.m.vds.pmap.type2_metadata.file_loc;
    ASSERT_NE(file_loc, 0u);
    formatted = vuvi_rest();
    ASSERT_EQ(kvxudfsr_vds_unlink(&mounted.m, nullptr), 0);
    EXPECT_EQ(vuvi_word(), (file_loc + 4096) / 32);
    EXPECT_EQ(vuvi_rest(), formatted);
  }
  {
    ReadBack unlinked;
    ASSERT_EQ(unlinked.result, 0);
    EXPECT_EQ(unlinked.unlinked, 1);
    EXPECT_EQ(unlinked.m.vds.pmap.type2_metadata.file_loc, file_loc);
    ASSERT_EQ(kvxudfsr_vds_link(&unlinked.m, nullptr), 0);
    EXPECT_EQ(vuvi_word(), (file_loc + 4096) / 32);
    EXPECT_EQ(vuvi_rest(), formatted);
  }
  ReadBack linked;
  ASSERT_EQ(linked.result, 0);
  EXPECT_EQ(linked.unlinked, 0);
  EXPECT_EQ(linked.m.vds.pmap.type2_metadata.file_loc, file_loc);
  EXPECT_TRUE(kvxudfsr_is_vds_link(&linked.m));
}

INSTANTIATE_TEST_SUITE_P(Media, VdsOnFormattedDisc, ::testing::Values(0xE1, 0xE2));

}  // namespace
