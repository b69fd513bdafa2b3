// Write-once cartridges: the format of a blank cartridge on its first mount,
// retries and failures, stride format, last anchor and all-erase.
#include <gtest/gtest.h>

#include <cerrno>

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

namespace {

// WRITE(10) commands the drive saw whose range holds `lba`.
std::uint32_t writes_covering(FormatRig& rig, std::uint32_t lba) {
  std::uint32_t n = 0;
  for (const auto& c : rig.commands(0x2A)) {
    const std::uint32_t first = be32(c.data() + 2), count = be16(c.data() + 7);
    if (lba >= first && lba < first + count) ++n;
  }
  return n;
}

std::uint32_t verifies_covering(FormatRig& rig, std::uint32_t lba) {
  std::uint32_t n = 0;
  for (const auto& c : rig.commands(0x2F)) {
    const std::uint32_t first = be32(c.data() + 2), count = be16(c.data() + 7);
    if (lba >= first && lba < first + count) ++n;
  }
  return n;
}

KVXFS_MOUNT_INFORMATION mount_info(FormatRig& rig) {
  KVXFS_MOUNT_INFORMATION info{};
  rig.dev->get_mount_info(&info);
  return info;
}

}  // namespace

TEST(WriteOnceFormatFailure, PersistentWriteErrorIsRetriedThenReported) {
  FormatRig rig(0xE1, false, kBlocks);
  rig.drive().inject_write_error(288, 1, -1);  // inside the zero fill of track 1
  EXPECT_EQ(rig.mount_last_slot(), EIO);
  // Ten attempts of the fill; then the fill of track 1 before the second
  // format attempt meets the same error and ends the retry with it.
  EXPECT_EQ(writes_covering(rig, 288), 11u);
  const auto info = mount_info(rig);
  EXPECT_EQ(info.MountStatus, KVXFS_MOUNT_STATUS_DRIVER_ERROR);
  EXPECT_EQ(info.AccessMode, KVXFS_ACCESS_MODE_RAW);
  EXPECT_NE(info.WriteProtectReasonFlags & KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION, 0u);
  EXPECT_FALSE(rig.service->wo().get_formatted_flg());
}

TEST(WriteOnceFormatFailure, FailedVerificationInBothAttemptsIsReported) {
  FormatRig rig(0xE1, false, kBlocks);
  rig.drive().inject_read_error(288, 1, -1);  // the main volume descriptor sequence
  EXPECT_EQ(rig.mount_last_slot(), EIO);
  EXPECT_EQ(verifies_covering(rig, 288), 20u);
  EXPECT_EQ(rig.commands(0x04).size(), 1u);  // the second attempt skips FORMAT UNIT
  EXPECT_TRUE(rig.commands(0x53).empty());   // the run stopped before the last track
  EXPECT_EQ(mount_info(rig).MountStatus, KVXFS_MOUNT_STATUS_DRIVER_ERROR);
}

TEST(WriteOnceFormatFailure, TransientWriteErrorIsRetriedWithinTheGroup) {
  FormatRig rig(0xE1, false, kBlocks);
  rig.drive().inject_write_error(288, 1, 3);
  ASSERT_EQ(rig.mount_last_slot(), 0);
  // Three failed fills of track 1, the fourth, then the sequence itself.
  EXPECT_EQ(writes_covering(rig, 288), 5u);
  DecodedDisc d;
  decode_disc(rig, 0, kBlocks, &d);
  EXPECT_EQ(mount_info(rig).AccessMode, 0u);
}

// After the last track was reserved the retry finishes the disc itself:
// its result is that of the last anchor it writes.
TEST(WriteOnceFormatFailure, LastAnchorFailureAfterTheTrackReservation) {
  {
    FormatRig rig(0xE1, false, kBlocks);
    rig.drive().inject_write_error(kBlocks - 1, 1, 10);  // the format's ten attempts
    ASSERT_EQ(rig.mount_last_slot(), 0);
    DecodedDisc d;
    decode_disc(rig, 0, kBlocks, &d);
    EXPECT_EQ(rig.commands(0x53).size(), 1u);  // the track was reserved once
  }
  {
    FormatRig rig(0xE1, false, kBlocks);
    rig.drive().inject_write_error(kBlocks - 1, 1, -1);
    EXPECT_EQ(rig.mount_last_slot(), EIO);
    // Ten attempts, then the retry's fill of the last track meets the error.
    EXPECT_EQ(writes_covering(rig, kBlocks - 1), 11u);
    EXPECT_EQ(mount_info(rig).MountStatus, KVXFS_MOUNT_STATUS_DRIVER_ERROR);
  }
}

// A failed verification of the last track's fill takes back nothing from the
// step counter (its write and flush count nothing), so when the last anchor
// then fails the retry still sees a reserved last track and finishes the
// disc instead of formatting it anew.
TEST(WriteOnceFormatFailure, FailedFillVerificationKeepsTheReservedTrackDecision) {
  FormatRig rig(0xE1, false, kBlocks);
  rig.drive().inject_read_error(kBlocks - 64, 1, 1);
  rig.drive().inject_write_error(kBlocks - 1, 1, 10);
  ASSERT_EQ(rig.mount_last_slot(), 0);
  EXPECT_EQ(rig.commands(0x53).size(), 1u);
  DecodedDisc d;
  decode_disc(rig, 0, kBlocks, &d);
}

TEST(WriteOnceFormat, StepCounterOfCompleteRuns) {
  const struct {
    std::uint8_t type;
    bool drive_verify;
    std::uint32_t steps;
  } cases[] = {{0xE1, false, 36}, {0xF1, false, 35}, {0xE1, true, 36 - 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.type));
    FormatRig rig(c.type, false, kBlocks);
    std::uint8_t ms[12] = {};
    ASSERT_EQ(rig.dev->mechanism_status(ms), 0);
    rig.service->init_for_auto_format(true, 0);
    scsi_service_wo& wo = rig.service->wo();
    std::uint32_t steps = 0;
    std::uint8_t msn = 0;
    ASSERT_EQ(wo.auto_format(&steps, false, &msn, rig.dev.get(), c.drive_verify), 0);
    EXPECT_EQ(steps, c.steps);
    EXPECT_EQ(msn, 1);
    if (c.drive_verify) {
      EXPECT_TRUE(rig.commands(0x2F).empty());
    }
  }
}

TEST(WriteOnceFormat, RejectedSerialNumberStopsBeforeWriting) {
  FormatRig rig(0xE1, false, kBlocks);
  std::vector<std::uint8_t> serial(32, ' ');
  std::memcpy(serial.data(), "AB?CD", 5);
  rig.drive().set_attribute(0x0401, serial, true);
  EXPECT_EQ(rig.mount_last_slot(), 22);
  EXPECT_TRUE(rig.commands(0x2A).empty());
  const auto info = mount_info(rig);
  EXPECT_EQ(info.MountStatus, KVXFS_MOUNT_STATUS_UNSUPPORTED_MEDIA);
  EXPECT_NE(info.WriteProtectReasonFlags & KVXFS_WRITE_PROTECT_CM_CONDITIONS, 0u);
}

namespace {

// The cartridge-memory record as the core caches it (drive order).
wqd_attribute_data cached_record(FormatRig& rig) {
  wqd_attribute_data rec;
  format_service_base base;
  EXPECT_EQ(base.initializeCMData(&rec, jex::driver::format_time{2025, 1, 1, 0, 0, 0}), 0);
  EXPECT_EQ(format_service_base::convEndianForCMData(&rec), 0);
  auto vuvi = rig.drive().attribute(0x1500);
  EXPECT_TRUE(vuvi.has_value());
  if (vuvi) std::memcpy(&rec.vuvi, vuvi->data(), sizeof rec.vuvi);
  return rec;
}

void load_slot(FormatRig& rig, std::uint8_t slot) {
  ASSERT_EQ(rig.dev->next_slot_load(&slot), 0);
  rig.service->setNextSlotLoad(&slot);
}

}  // namespace

class WriteOnceFamilies : public ::testing::TestWithParam<std::uint8_t> {};

TEST_P(WriteOnceFamilies, FurtherDiscGetsItsRecognitionAreaThenItsLastAnchor) {
  const std::uint8_t type = GetParam();
  FormatRig rig(type, false, kBlocks);
  ASSERT_EQ(rig.mount_last_slot(), 0);
  DecodedDisc first;
  decode_disc(rig, 0, kBlocks, &first);
  wqd_attribute_data rec = cached_record(rig);
  const auto vuvi_before = rig.drive().attribute(0x1500);

  load_slot(rig, 1);
  wqd_auto_format_request req{};
  std::memcpy(req.volset_prefix, first.pvd.volset_id + 1, 8);
  req.tag_serial = first.pvd.tag.serial_num;
  req.attribute_data = &rec;
  ASSERT_EQ(rig.service->auto_format_request(&req), 0);
  EXPECT_FALSE(rig.service->wo().get_StrideFormat_flg());  // cleared at the end of the request

  EXPECT_EQ(rig.drive().disc_state(1), "formatted");
  EXPECT_TRUE(all_zero(rig.sectors(1, 0, 16)));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(rig.sector(1, 17).data() + 1), 5), "NSR03");
  auto anchor = rig.sector(1, 256);
  EXPECT_TRUE(good_tag(anchor.data(), UDF_TAG_ID_AVDP, 256, 512));
  EXPECT_EQ(reinterpret_cast<const desc_tag*>(anchor.data())->serial_num, req.tag_serial);
  // No descriptors, no last track, no cartridge-memory change: the core
  // writes the new disc's descriptors itself.
  EXPECT_TRUE(all_zero(rig.sector(1, 288)));
  EXPECT_EQ(rig.drive().tracks(1).size(), 1u);
  EXPECT_EQ(rig.drive().attribute(0x1500), vuvi_before);

  // The last anchor, then again with the track already reserved.
  wqd_auto_format_last_info last{};
  last.tag_serial = req.tag_serial;
  ASSERT_EQ(rig.service->reserveTrackAndWriteLastAVDP(&last), 0);
  EXPECT_EQ(+last.track_reserved, 1u);  // copied out of the packed record
  auto tracks = rig.drive().tracks(1);
  ASSERT_EQ(tracks.size(), 2u);
  EXPECT_EQ(tracks[1].start, kBlocks - (type == 0xF2 ? 512u : 288u));
  EXPECT_TRUE(good_tag(rig.sector(1, kBlocks - 1).data(), UDF_TAG_ID_AVDP, kBlocks - 1, 512));
  const auto reserves = rig.commands(0x53).size();
  ASSERT_EQ(rig.service->reserveTrackAndWriteLastAVDP(&last), 0);
  EXPECT_EQ(rig.commands(0x53).size(), reserves);
}

// The full format with the stride flag set writes no new cartridge record:
// it only brings the volume attribute of the cached record up to date (its
// format identifier, version, implementation length and identifier), writes
// that attribute when something changed, and fails when the drive refuses
// the write.
TEST(WriteOnceStride, FullFormatWritesTheVolumeAttributeOnlyWhenItChanged) {
  struct Case {
    const char* name;
    bool stale;
    bool refused;
  };
  const Case cases[] = {{"up to date", false, false}, {"stale", true, false}, {"write refused", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FormatRig rig(0xE1, false, kBlocks);
    ASSERT_EQ(rig.mount_last_slot(), 0);
    DecodedDisc first;
    decode_disc(rig, 0, kBlocks, &first);
    wqd_attribute_data rec = cached_record(rig);
    if (c.stale) {
      std::memcpy(rec.vuvi.format_id, "OLD", 3);
      rec.vuvi.format_version = 0;
    }
    ASSERT_NO_FATAL_FAILURE(load_slot(rig, 1));
    rig.service->init_for_auto_format(true, 1);
    scsi_service_wo& wo = rig.service->wo();
    wo.init(rig.dev.get(), 1, first.pvd.tag.serial_num, first.pvd.volset_id + 1, &rec);
    wo.set_StrideFormat_flg(true);
    if (c.refused) rig.drive().inject_sense(0x8D, 0x05, 0x24, 0x00, -1);
    const auto writes = rig.commands(0x8D).size();
    std::uint32_t steps = 0;
    std::uint8_t msn = 0;
    const int r = wo.auto_format(&steps, false, &msn, rig.dev.get(), false);
    rig.drive().clear_faults();
    if (c.refused) {
      EXPECT_NE(r, 0);
      EXPECT_EQ(std::string(rec.vuvi.format_id, 3), "OLD");  // the cache keeps what the drive holds
      continue;
    }
    ASSERT_EQ(r, 0);
    EXPECT_EQ(rig.commands(0x8D).size() - writes, c.stale ? 1u : 0u);
    EXPECT_EQ(std::string(rec.vuvi.format_id, 3), "JEX");
    EXPECT_EQ(rec.vuvi.format_version, 1);
    EXPECT_EQ(rec.vuvi.impl_length, 0x78);
    const auto vuvi = rig.drive().attribute(0x1500);
    ASSERT_TRUE(vuvi.has_value());
    EXPECT_EQ(std::memcmp(vuvi->data(), &rec.vuvi, 40), 0);
  }
}

TEST_P(WriteOnceFamilies, AllEraseWritesAnEmptyVolumeKeepingItsIdentity) {
  FormatRig rig(GetParam(), false, kBlocks);
  ASSERT_EQ(rig.mount_last_slot(), 0);
  DecodedDisc before;
  decode_disc(rig, 0, kBlocks, &before);
  auto vuvi = *rig.drive().attribute(0x1500);
  vuvi[60] = 0;
  vuvi[61] = 0;
  vuvi[62] = 0x03;
  vuvi[63] = 0xE7;  // last unique id 999
  rig.drive().set_attribute(0x1500, vuvi);
  wqd_attribute_data rec = cached_record(rig);

  wqd_auto_format_request req{};
  std::memcpy(req.volset_prefix, before.pvd.volset_id + 1, 8);
  req.all_erase = 1;
  req.tag_serial = before.pvd.tag.serial_num;
  req.attribute_data = &rec;
  ASSERT_EQ(rig.service->auto_format_request(&req), 0);

  DecodedDisc after;
  decode_disc(rig, 0, kBlocks, &after);
  EXPECT_EQ(after.lvid.integrity_type, 1u);  // closed
  EXPECT_EQ(after.lvid._lvid_use.unique_id, 1000u);
  EXPECT_EQ(dstring(after.pvd.volset_id, 128), dstring(before.pvd.volset_id, 128));
  EXPECT_GT(after.map.file_loc, before.map.file_loc);  // new entries at the next writable address
  EXPECT_GT(after.metadata_content, before.metadata_content);
  EXPECT_EQ(rig.drive().tracks(0).size(), 2u);  // no new track
  wqd_get_formated_info flag{};
  ASSERT_EQ(rig.service->get_AutoFormatted_flag(&flag), 0);
  EXPECT_EQ(flag.formatted, 1u);
}

INSTANTIATE_TEST_SUITE_P(BdAndAd, WriteOnceFamilies, ::testing::Values(0xE1, 0xF2),
                         [](const auto& info) { return info.param == 0xE1 ? std::string("BD") : std::string("AD2"); });

TEST(WriteOnceErase, EraseWithoutFormatRecordWritesNothing) {
  FormatRig rig(0xE1, false, kBlocks);
  ASSERT_EQ(rig.mount_last_slot(), 0);
  wqd_attribute_data rec = cached_record(rig);
  rig.drive().inject_attribute_read_error(100, 0x1500);
  const auto writes = rig.commands(0x2A).size();
  wqd_auto_format_request req{};
  req.all_erase = 1;
  req.attribute_data = &rec;
  EXPECT_EQ(rig.service->auto_format_request(&req), EIO);
  EXPECT_EQ(rig.commands(0x2A).size(), writes);
}

// FORMAT UNIT refused and the disc still blank: the format failed, whatever
// the disc checks that follow say.
TEST(WriteOnceFormatFailure, RefusedFormatUnitIsNotASuccess) {
  FormatRig rig(0xE1, false, kBlocks);
  rig.drive().inject_sense(0x04, 0x03, 0x31, 0x00, 100);
  EXPECT_EQ(rig.mount_last_slot(), EIO);
  EXPECT_EQ(rig.drive().disc_state(0), "blank");
  EXPECT_TRUE(rig.commands(0x2A).empty());
}

// An erase step that fails ten times ends the erase: the integrity sequence
// is not rewritten to describe a volume whose descriptors were not written.
TEST(WriteOnceErase, FailedSequenceStepEndsTheErase) {
  FormatRig rig(0xE1, false, kBlocks);
  ASSERT_EQ(rig.mount_last_slot(), 0);
  wqd_attribute_data rec = cached_record(rig);
  const auto lvid_before = rig.sector(0, 320);
  wqd_get_formated_info flag{0, 0, 1};
  ASSERT_EQ(rig.service->get_AutoFormatted_flag(&flag), 0);  // read and cleared
  EXPECT_EQ(flag.formatted, 1u);
  rig.drive().inject_read_error(288, 1, -1);  // verification of the new sequence
  wqd_auto_format_request req{};
  req.all_erase = 1;
  req.attribute_data = &rec;
  EXPECT_EQ(rig.service->auto_format_request(&req), EIO);
  EXPECT_EQ(rig.sector(0, 320), lvid_before);
  flag = wqd_get_formated_info{};
  ASSERT_EQ(rig.service->get_AutoFormatted_flag(&flag), 0);
  EXPECT_EQ(flag.formatted, 0u);
}
