// Rewritable cartridges: the format of a blank cartridge on its first mount,
// the all-erase and the backtrack across discs.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "format_fixture.h"

using namespace jex::driver::testing;

namespace {

constexpr std::uint32_t kBlocks = 65536;
constexpr std::uint8_t kRewritable = 0xE2;

void put_be32(std::vector<std::uint8_t>& v, std::size_t at, std::uint32_t x) {
  for (int i = 0; i < 4; ++i) v[at + i] = static_cast<std::uint8_t>(x >> (24 - 8 * i));
}

void load_slot(FormatRig& rig, std::uint8_t slot) {
  ASSERT_EQ(rig.dev->next_slot_load(&slot), 0);
  rig.service->setNextSlotLoad(&slot);
}

// Formats slots 1 to `last` the way the first disc was formatted.
void format_further_slots(FormatRig& rig, std::uint8_t last) {
  for (std::uint8_t slot = 1; slot <= last; ++slot) {
    load_slot(rig, slot);
    rig.service->init_for_auto_format(false, slot);
    std::uint8_t msn = 0;
    ASSERT_EQ(rig.service->auto_format_retry_re(0, &msn, rig.dev.get(), false), 0);
  }
}

bool descriptor_areas_zero(FormatRig& rig, int slot) {
  return all_zero(rig.sectors(slot, 0, 32)) && all_zero(rig.sectors(slot, 256, 32)) &&
         all_zero(rig.sectors(slot, kBlocks - 32, 32));
}

}  // namespace

TEST(BlankRewritable, FirstMountFormatsSlotZero) {
  FormatRig rig(kRewritable, false, kBlocks);
  ASSERT_EQ(rig.mount_last_slot(), 0);
  DecodedDisc d;
  decode_disc(rig, 0, kBlocks, &d);
  EXPECT_EQ(d.first.main_vds_ex.loc, 272u);
  EXPECT_EQ(d.first.reserve_vds_ex.loc, kBlocks - 32);
  EXPECT_EQ(d.lvd.integrity_seq_id.loc, 320u);
  EXPECT_EQ(dstring(d.pvd.vol_id, 32), "JEXFS VOL01");
  EXPECT_EQ(d.pd.access_type, 4u);
  EXPECT_EQ(d.pd.part_len, kBlocks - 4384);
  EXPECT_EQ(d.map.file_loc, 4384u - 4096);
  EXPECT_EQ(d.map.mirror_file_loc, 4400u - 4096);
  EXPECT_EQ(d.map.bitmap_file_loc, 0u);
  EXPECT_EQ(d.metadata_content, 4352u);
  EXPECT_EQ(d.lvid.integrity_type, 0u);
  EXPECT_EQ(d.lvid_iu.min_udf_write_rev, 0x0250);
  EXPECT_EQ(d.lvid_iu.max_udf_write_rev, 0x0250);
  EXPECT_EQ(dstring(d.fsd.fileset_id, 32), "JEXFS");
  auto vuvi = rig.drive().attribute(0x1500);
  ASSERT_TRUE(vuvi.has_value());
  EXPECT_EQ(std::string(vuvi->begin(), vuvi->begin() + 3), "JEX");
  wqd_get_formated_info flag{};
  ASSERT_EQ(rig.service->get_AutoFormatted_flag(&flag), 0);
  EXPECT_EQ(flag.formatted, 1u);
  EXPECT_EQ(flag.nwa, 4416u);
}

// The recognition sequence is written last: a format that stops early
// leaves a disc that is not recognised, and the failure is reported.
TEST(BlankRewritable, FailedBlockEndsTheFormatBeforeTheRecognitionSequence) {
  FormatRig rig(kRewritable, false, kBlocks);
  rig.drive().inject_write_error(320, 1, -1);  // the integrity sequence
  EXPECT_NE(rig.mount_last_slot(), 0);
  EXPECT_TRUE(all_zero(rig.sectors(0, 0, 32)));
  bool formatted = true, cap_error = false;
  ASSERT_EQ(rig.service->isFormatted(&formatted, &cap_error), 0);
  EXPECT_FALSE(formatted);
  KVXFS_MOUNT_INFORMATION info{};
  rig.dev->get_mount_info(&info);
  EXPECT_EQ(info.MountStatus, KVXFS_MOUNT_STATUS_DRIVER_ERROR);
}

// A metadata block whose write fails once is written again past the failed
// place: the defect bitmap is rebuilt and the next free run after it taken,
// and the volume's structures point at where the blocks really are.
TEST(BlankRewritable, MetadataBlockThatFailsIsWrittenPastIt) {
  struct Case {
    const char* name;
    std::uint32_t failing;  // sector whose first write fails
    std::uint32_t metadata_extent, metadata_file;
  };
  const Case cases[] = {
      {"metadata extent", 4352, 4384, 4416},
      {"metadata file entries", 4384, 4352, 4416},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FormatRig rig(kRewritable, false, kBlocks);
    rig.drive().inject_write_error(c.failing, 1, 1);
    ASSERT_EQ(rig.mount_last_slot(), 0);
    DecodedDisc d;
    decode_disc(rig, 0, kBlocks, &d);
    EXPECT_EQ(d.metadata_content, c.metadata_extent);
    EXPECT_EQ(d.map.file_loc, c.metadata_file - 4096);
    EXPECT_EQ(d.map.mirror_file_loc, c.metadata_file + 16 - 4096);
    wqd_get_formated_info flag{};
    ASSERT_EQ(rig.service->get_AutoFormatted_flag(&flag), 0);
    EXPECT_EQ(flag.nwa, c.metadata_file + 32);
  }
}

TEST(RewritableErase, AllEraseAtTheGivenAddress) {
  FormatRig rig(kRewritable, false, kBlocks);
  ASSERT_EQ(rig.mount_last_slot(), 0);
  auto vuvi = *rig.drive().attribute(0x1500);
  put_be32(vuvi, 60, 999);
  rig.drive().set_attribute(0x1500, vuvi);

  wqd_attribute_data rec{};
  wqd_auto_format_request req{};
  req.all_erase = 1;
  req.erase_nwa = 0x5000;
  req.attribute_data = &rec;
  ASSERT_EQ(rig.service->auto_format_request(&req), 0);
  DecodedDisc d;
  decode_disc(rig, 0, kBlocks, &d);
  EXPECT_EQ(d.metadata_content, 0x5000u);
  EXPECT_EQ(d.map.file_loc, 0x4020u);
  EXPECT_EQ(d.map.mirror_file_loc, 0x4030u);
  EXPECT_EQ(d.lvid.integrity_type, 1u);
  EXPECT_EQ(d.lvid._lvid_use.unique_id, 1000u);
  wqd_get_formated_info flag{};
  ASSERT_EQ(rig.service->get_AutoFormatted_flag(&flag), 0);
  EXPECT_EQ(flag.nwa, 0x5040u);
}

class Backtrack : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(rig.mount_last_slot(), 0);
    format_further_slots(rig, 3);
    rig.drive().set_attribute(0x0D00, {3});
    wqd_slot_info written{3, 3, 3, 3};  // as the core records its move to slot 3
    ASSERT_EQ(rig.dev->set_slot_info(&written), 0);
  }

  // Sets the target of the format record: slot, metadata entry, file set.
  void set_target(std::uint16_t volseq, std::uint32_t fe, std::uint32_t fsd, std::uint32_t last_uid) {
    auto v = *rig.drive().attribute(0x1500);
    v[42] = static_cast<std::uint8_t>(volseq >> 8);
    v[43] = static_cast<std::uint8_t>(volseq);
    put_be32(v, 44, fe);
    put_be32(v, 48, fsd);
    put_be32(v, 60, last_uid);
    const std::uint16_t crc = jex::platform::crc16_itu(v.data(), 126);
    v[126] = static_cast<std::uint8_t>(crc >> 8);
    v[127] = static_cast<std::uint8_t>(crc);
    rig.drive().set_attribute(0x1500, v);
  }

  FormatRig rig{kRewritable, false, kBlocks};
  std::vector<wqd_backtrack_progress> seen;
};

TEST_F(Backtrack, FromSlotThreeToTheRollbackPointOnSlotOne) {
  set_target(2, 4384, 4352, 41);
  rig.service->re().set_progress_observer([this](const wqd_backtrack_progress& p) { seen.push_back(p); });
  wqd_backtrack_request req{};
  req.policy = 4;
  ASSERT_EQ(rig.service->startBackTrack(&req, rig.dev.get()), 0);

  std::vector<int> percents;
  for (const auto& p : seen)
    if (p.status == WQD_BACKTRACK_RUNNING && p.progress != 0) percents.push_back(p.progress);
  EXPECT_EQ(percents, (std::vector<int>{16, 33, 50, 66}));
  wqd_backtrack_progress last{};
  ASSERT_EQ(rig.service->getBackTrackInformation(&last), 0);
  EXPECT_EQ(last.status, WQD_BACKTRACK_FINISHED);
  EXPECT_EQ(last.progress, 100);
  EXPECT_EQ(last.start_slot, 3);
  EXPECT_EQ(last.target_slot, 1);

  EXPECT_TRUE(descriptor_areas_zero(rig, 3));
  EXPECT_TRUE(descriptor_areas_zero(rig, 2));
  EXPECT_EQ(rig.drive().attribute(0x0D00), (std::vector<std::uint8_t>{1}));
  EXPECT_EQ(rig.drive().loaded_slot(), 1);
  EXPECT_EQ(rig.service->slot_number(), 1);

  // The target disc points at the rollback point again.
  DecodedDisc d;
  decode_disc(rig, 1, kBlocks, &d);
  EXPECT_EQ(d.map.file_loc, 4384u - 4096);
  EXPECT_EQ(d.lvid.integrity_type, 0u);
  EXPECT_EQ(d.lvid._lvid_use.unique_id, 42u);
  EXPECT_EQ(d.pvd.vds_num, 2);
  EXPECT_EQ(rig.service->re().next_writable_address(), 4384u + 32);
  // The target is marked done, with a valid CRC.
  auto v = *rig.drive().attribute(0x1500);
  EXPECT_EQ(std::vector<std::uint8_t>(v.begin() + 44, v.begin() + 52), std::vector<std::uint8_t>(8, 0xFF));
  EXPECT_EQ(jex::platform::crc16_itu(v.data(), 126), (v[126] << 8) | v[127]);
  EXPECT_EQ((v[42] << 8) | v[43], 2);
}

TEST_F(Backtrack, InvalidTargetsChangeNothing) {
  const struct {
    std::uint8_t policy;
    std::uint16_t volseq;
    std::uint32_t fe, fsd;
    int result;
  } cases[] = {{5, 2, 0, 0, 57}, {4, 13, 4384, 4352, 34}, {4, 2, 100, 4352, 61}, {3, 2, 4384, 4352, 22}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    set_target(c.volseq, c.fe, c.fsd, 0);
    const auto writes = rig.commands(0x2A).size();
    wqd_backtrack_request req{};
    req.policy = c.policy;
    EXPECT_EQ(rig.service->startBackTrack(&req, rig.dev.get()), c.result);
    EXPECT_EQ(rig.commands(0x2A).size(), writes);
    wqd_backtrack_progress p{};
    rig.service->getBackTrackInformation(&p);
    EXPECT_EQ(p.status, WQD_BACKTRACK_FAILED);
  }
}

TEST_F(Backtrack, ToTheInitialStateErasesEveryDiscAndAsksForAReformat) {
  set_target(1, 0, 0, 0);
  rig.service->re().set_progress_observer([this](const wqd_backtrack_progress& p) { seen.push_back(p); });
  wqd_backtrack_request req{};
  req.policy = 5;
  req.clear_target = 1;
  ASSERT_EQ(rig.service->startBackTrack(&req, rig.dev.get()), 0);
  std::vector<int> percents;
  for (const auto& p : seen)
    if (p.status == WQD_BACKTRACK_RUNNING && p.progress != 0) percents.push_back(p.progress);
  EXPECT_EQ(percents, (std::vector<int>{12, 25, 37, 50, 62, 75, 87}));
  for (int slot = 0; slot <= 3; ++slot) EXPECT_TRUE(descriptor_areas_zero(rig, slot)) << slot;
  EXPECT_TRUE(rig.service->re().get_reformat_flg());
  auto v = *rig.drive().attribute(0x1500);
  EXPECT_EQ(std::vector<std::uint8_t>(v.begin() + 42, v.begin() + 52), std::vector<std::uint8_t>(10, 0));

  // The mount that follows formats the blank first disc again.
  rig.service->set_format_flg(false);
  ASSERT_EQ(rig.mount_last_slot(), 0);
  DecodedDisc d;
  decode_disc(rig, 0, kBlocks, &d);
}

TEST_F(Backtrack, SkipAndClearOfADoneTargetOnlyGivesUpTheLaterDiscs) {
  set_target(2, 0xFFFFFFFF, 0xFFFFFFFF, 0);
  const auto target_before = rig.sectors(1, 256, 32);
  wqd_backtrack_request req{};
  req.policy = 4;
  req.skip_target = 1;
  req.clear_target = 1;
  ASSERT_EQ(rig.service->startBackTrack(&req, rig.dev.get()), 0);
  EXPECT_TRUE(descriptor_areas_zero(rig, 3));
  EXPECT_TRUE(descriptor_areas_zero(rig, 2));
  EXPECT_EQ(rig.sectors(1, 256, 32), target_before);
  auto v = *rig.drive().attribute(0x1500);
  EXPECT_EQ(std::vector<std::uint8_t>(v.begin() + 42, v.begin() + 52), std::vector<std::uint8_t>(10, 0));
}

TEST(RewritableStride, FormatRequestFormatsTheDiscAndWritesNoStructure) {
  FormatRig rig(kRewritable, false, kBlocks);
  ASSERT_EQ(rig.mount_last_slot(), 0);
  load_slot(rig, 1);
  rig.drive().clear_command_log();
  wqd_attribute_data rec{};
  wqd_auto_format_request req{};
  req.attribute_data = &rec;
  ASSERT_EQ(rig.service->auto_format_request(&req), 0);
  EXPECT_EQ(rig.drive().disc_state(1), "formatted");
  EXPECT_EQ(rig.commands(0x04).size(), 1u);
  EXPECT_TRUE(rig.commands(0x2A).empty());
}

TEST(RewritableErase, FailedBlockEndsTheErase) {
  FormatRig rig(kRewritable, false, kBlocks);
  ASSERT_EQ(rig.mount_last_slot(), 0);
  const auto first_anchor = rig.sectors(0, 256, 32);
  rig.drive().inject_write_error(kBlocks - 32, 1, -1);  // the reserve sequence
  wqd_attribute_data rec{};
  wqd_auto_format_request req{};
  req.all_erase = 1;
  req.erase_nwa = 0x5000;
  req.attribute_data = &rec;
  EXPECT_NE(rig.service->auto_format_request(&req), 0);
  EXPECT_EQ(rig.sectors(0, 256, 32), first_anchor);  // the main sequence was not rewritten
}

// The rollback point is on the loaded disc (slot 3): nothing is erased and
// the first write of the backtrack is the flush of the rollback point.
TEST_F(Backtrack, FailedRollbackFlushIsReportedAndTheTargetKept) {
  set_target(4, 4384, 4352, 41);
  rig.drive().inject_write_error(256, 1, -1);
  rig.drive().clear_command_log();
  wqd_backtrack_request req{};
  req.policy = 4;
  EXPECT_NE(rig.service->startBackTrack(&req, rig.dev.get()), 0);
  const auto writes = rig.commands(0x2A);
  ASSERT_FALSE(writes.empty());
  EXPECT_EQ(be32(&writes[0][2]), 256u);  // the flush's first block
  EXPECT_TRUE(rig.commands(0xA6).empty());  // no other disc was loaded
  wqd_backtrack_progress p{};
  ASSERT_EQ(rig.service->getBackTrackInformation(&p), 0);
  EXPECT_EQ(p.status, WQD_BACKTRACK_FAILED);
  auto v = *rig.drive().attribute(0x1500);
  EXPECT_EQ((v[42] << 8) | v[43], 4);  // resumed at the next mount
  EXPECT_NE(std::vector<std::uint8_t>(v.begin() + 44, v.begin() + 52), std::vector<std::uint8_t>(8, 0xFF));
}

// A disc holding data this system cannot record is formatted only on an
// administrator's request, and the request is used up by the disc it
// formats: a disc prepared later by the same process is judged anew.
TEST(BlankRewritable, TheFormatRequestErasesOnlyTheDiscItWasMadeFor) {
  FormatRig rig(kRewritable, false, kBlocks);
  ASSERT_EQ(rig.mount_last_slot(), 0);
  // Its start damaged, the volume left: the recognition sequence zeroed and
  // the first anchor's own location changed.
  const auto damage_start = [&] {
    rig.drive().write_image(0, 16, std::vector<std::uint8_t>(3 * 2048, 0));
    std::vector<std::uint8_t> anchor = rig.sector(0, 256);
    anchor[12] ^= 0x01;
    rig.drive().write_image(0, 256, anchor);
  };
  damage_start();
  rig.service->set_format_requested(true);
  rig.drive().clear_command_log();
  ASSERT_EQ(rig.mount_last_slot(), 0);
  EXPECT_GE(rig.drive().command_count(0x04), 1u) << "the requested format";

  damage_start();
  rig.drive().clear_command_log();
  EXPECT_EQ(rig.mount_last_slot(), 0);
  EXPECT_EQ(rig.drive().command_count(0x04), 0u) << "a second disc formatted on the same request";
  EXPECT_NE(std::string(rig.service->mount_note()).find("never formatted automatically"), std::string::npos);
}
