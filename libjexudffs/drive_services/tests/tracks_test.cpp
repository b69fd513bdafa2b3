// Tracks, disc information, media resources, verify and the drive cache
// through the real driver on the virtual drive.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "cartridge_fixture.h"
#include "kvxudfsr/mountinfo.h"
#include "wqd_ioctl.h"

namespace drive_services_test {
namespace {

// Compares the track, disc and resource figures that the library reports with the driver's raw
// answers, and checks the verify and cache-flush commands that reach the drive. raw_track() and
// at() give the unprocessed figures, so a test can show which adjustment the library made. The
// figures for rewritable discs come from the partition and the mount record instead. Tests that
// need another medium call start() again, which replaces the drive and mount record made by
// SetUp().
class Tracks : public CartridgeTest {
 protected:
  // Track 1 as the driver answers it.
  wqd_track_info raw_track() {
    wqd_track_info ti{};
    ti.track = 1;
    EXPECT_EQ(VNOP_IOCTL(device_vnode(), WQDIOCREADTRACKINFO, &ti, 0, nullptr), 0);
    return ti;
  }
  // Copies four bytes instead of casting, since an offset into a byte array need not be aligned
  // for a 32-bit read. The bytes are taken in host order.
  static uint32_t at(const wqd_track_info& ti, int offset) {
    uint32_t v;
    std::memcpy(&v, ti.data + offset, 4);
    return v;
  }
};

// Medium types 241 and 242 keep a reserve at the end of the track.
struct HoldBackCase {
  const char* name;
  uint8_t medium_type;
  uint32_t held_back;
};

class TrackRemaining : public Tracks, public ::testing::WithParamInterface<HoldBackCase> {};

// The next writable address and the size must pass through unchanged, while the free blocks are
// reduced by the medium's reserve. For type 0xF1, 10000 free blocks would be reported as 8464.
TEST_P(TrackRemaining, FromTheDrivesTrackInformation) {
  start(GetParam().medium_type);
  const wqd_track_info ti = raw_track();
  uint32_t nwa = 0, remaining = 0, size = 0;
  ASSERT_EQ(kvxudfsr_read_track_information(mp, 1, &nwa, &remaining, &size, nullptr, 0), 0);
  EXPECT_EQ(nwa, drive().nwa(0));
  EXPECT_EQ(nwa, at(ti, WQD_TRACK_INFO_NWA));
  EXPECT_EQ(size, at(ti, 24));
  EXPECT_EQ(remaining, at(ti, WQD_TRACK_INFO_FREE_BLOCKS) - GetParam().held_back);
  EXPECT_EQ(mp->mount_info.MountStatus, KVXFS_MOUNT_STATUS_NO_ERROR);
}

INSTANTIATE_TEST_SUITE_P(Cases, TrackRemaining,
                         ::testing::Values(HoldBackCase{"BdR", 0xE1, 0}, HoldBackCase{"Type241", 0xF1, 1536},
                                           HoldBackCase{"Type242", 0xF2, 2560}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Tracks, DiscInformationAndOpcCount) {
  // The status starts at 9, a value the check does not accept, so the test fails if the call
  // leaves it alone.
  uint32_t status = 9, tracks = 0, map = 0, updates = 0;
  ASSERT_EQ(kvxudfsr_read_disc_information(mp->devvp, &status, &tracks, &map, &updates, nullptr), 0);
  EXPECT_EQ(status, 1u);  // appendable
  EXPECT_EQ(tracks, drive().tracks(0).size());
  EXPECT_EQ(map, 0x40000u);
  EXPECT_EQ(updates, 0x40000u);
  uint16_t opc = 0, raw = 0;
  ASSERT_EQ(kvxudfsr_get_opc_resource_count(mp->devvp, &opc, nullptr), 0);
  ASSERT_EQ(VNOP_IOCTL(device_vnode(), WQDIOCGETOPCRESOURCEDATA, &raw, 0, nullptr), 0);
  EXPECT_EQ(opc, raw);
}

TEST_F(Tracks, ResourcesOfAFreshDiscSuffice) {
  int enough = 0;
  ASSERT_EQ(kvxudfsr_check_media_resources(mp, 0, nullptr, &enough), 0);
  EXPECT_EQ(enough, 1);
}

// Being short of resources is an answer and not an error, so both calls return 0. The first merely
// reports through its output and leaves the volume's flags alone.
TEST_F(Tracks, WornOutLastDiscMakesTheVolumeReadOnly) {
  drive().set("pow-remaining", "100");
  int enough = 1;
  ASSERT_EQ(kvxudfsr_check_media_resources(mp, 0, nullptr, &enough), 0);
  EXPECT_EQ(enough, 0);
  EXPECT_FALSE(mp->mount_info.WriteProtectReasonFlags & KVXFS_WRITE_PROTECT_WORN_OUT_MEDIA);
  // Short on the cartridge's last disc, without an output: worn out.
  mp->num_slots = 1;
  ASSERT_EQ(kvxudfsr_check_media_resources(mp, 0, nullptr, nullptr), 0);
  EXPECT_TRUE(mp->mount_info.WriteProtectReasonFlags & KVXFS_WRITE_PROTECT_WORN_OUT_MEDIA);
}

// re_nwa is an absolute address, so the partition start is subtracted first: 1000 blocks in leaves
// part_len - 1000.
TEST_F(Tracks, RewritableFiguresComeFromThePartition) {
  start(0xE2);
  mp->re_nwa = mp->vds.pd.start_loc + 1000;
  uint32_t nwa = 0, remaining = 0, size = 0;
  ASSERT_EQ(kvxudfsr_read_track_information_re(mp, 1, &nwa, &remaining, &size, nullptr), 0);
  EXPECT_EQ(nwa, mp->re_nwa);
  EXPECT_EQ(remaining, mp->vds.pd.part_len - 1000);
  EXPECT_EQ(size, mp->vds.pd.part_len);
  // An NWA past the partition's end leaves nothing.
  mp->re_nwa = mp->vds.pd.start_loc + mp->vds.pd.part_len + 5;
  ASSERT_EQ(kvxudfsr_read_track_information_re(mp, 1, &nwa, &remaining, &size, nullptr), 0);
  EXPECT_EQ(remaining, 0u);
  uint32_t map = 1, updates = 1;
  // Null outputs are allowed here for figures the caller does not want.
  ASSERT_EQ(kvxudfsr_read_disc_information_re(mp, mp->devvp, nullptr, nullptr, &map, &updates, nullptr), 0);
  EXPECT_EQ(map, 0u);
  uint16_t opc = 0;
  ASSERT_EQ(kvxudfsr_get_opc_resource_count_re(mp, mp->devvp, &opc, nullptr), 0);
  EXPECT_EQ(opc, 128);
}

// Asking for rewritable figures on the default 0xE1 medium does more than fail: it also changes
// the access mode and the mount status.
TEST_F(Tracks, RewritableFiguresOfAWriteOnceDiscMarkTheVolumeRaw) {
  uint32_t nwa = 0;
  EXPECT_EQ(kvxudfsr_read_track_information_re(mp, 1, &nwa, nullptr, nullptr, nullptr), EINVAL);
  EXPECT_EQ(mp->mount_info.AccessMode, KVXFS_ACCESS_MODE_RAW);
  EXPECT_EQ(mp->mount_info.MountStatus, KVXFS_MOUNT_STATUS_UNKNOWN_VOLUME);
}

struct VerifyCase {
  const char* name;
  uint32_t lsn;
  uint32_t blocks;
  bool drive_verifies;
  int result;
  size_t requests;
};

class Verify : public Tracks, public ::testing::WithParamInterface<VerifyCase> {};

// When the drive verifies its own writes, the call succeeds without sending a request, so the
// coverage check is left out for that case.
TEST_P(Verify, SendsTheRangeInWholePieces) {
  const VerifyCase& c = GetParam();
  mp->write_verify_mode = c.drive_verifies;
  EXPECT_EQ(kvxudfsr_verify_range(mp->devvp, c.lsn, c.blocks, nullptr, mp), c.result);
  const auto sent = command_list(0x2F);
  ASSERT_EQ(sent.size(), c.requests);
  uint64_t covered = 0;
  // Bytes 7 and 8 of the command are a 16-bit block count, so one request covers at most 65535
  // blocks. The long range, 0x11170 or 70000 blocks, therefore needs two, and their counts must
  // add up to the whole.
  for (const auto& cdb : sent) covered += uint32_t{cdb[7]} << 8 | cdb[8];
  if (c.result == 0 && !c.drive_verifies) EXPECT_EQ(covered, c.blocks);
}

// An address of 0xFFFFFFFF stands for no address and a count of 0 for no range; both are refused
// before a command is sent.
INSTANTIATE_TEST_SUITE_P(Cases, Verify,
                         ::testing::Values(VerifyCase{"OneRequest", 100, 32, false, 0, 1},
                                           VerifyCase{"LongRange", 100, 0x11170, false, 0, 2},
                                           VerifyCase{"DriveVerifiesItself", 100, 32, true, 0, 0},
                                           VerifyCase{"NoLsn", 0xFFFFFFFF, 32, false, EINVAL, 0},
                                           VerifyCase{"NoBlocks", 100, 0, false, EINVAL, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Tracks, SyncDriveCache) {
  ASSERT_EQ(kvxudfsr_sync_drive_cache(mp, nullptr), 0);
  EXPECT_EQ(commands(0x35), 1u);
}

TEST_F(Tracks, TrackInformationControl) {
  // The control reports on the last written slot, so the test points it at the loaded disc, the
  // one raw_track() reads.
  mp->last_written_slot = 0;
  KVXFS_TRACK_INFORMATION_BUFFER info{};
  ASSERT_EQ(kvxudfsr_kvxfsctrl_get_volume_track_information(mp, &info, nullptr), 0);
  const wqd_track_info ti = raw_track();
  EXPECT_EQ(uint32_t{info.MaxCreatableTrackCount}, 12u);
  EXPECT_EQ(uint32_t{info.TrackId}, 0u);
  const uint32_t nwa = at(ti, WQD_TRACK_INFO_NWA);
  // Offsets count from block 4096, so an address of 5000 is reported as 904. An address below 4096
  // would wrap, and 0xFFFFFFFF is reported in its place.
  EXPECT_EQ(uint32_t{info.NextWritableBlockOffset}, nwa < 4096 ? 0xFFFFFFFFu : nwa - 4096);
  EXPECT_EQ(uint32_t{info.NumberOfBlocks}, at(ti, 24) - 4096);

  KVXFS_TRACK_WRITE_RESOURCE_INFORMATION res{};
  ASSERT_EQ(kvxudfsr_kvxfsctrl_get_volume_track_write_resource_information(mp, &res, nullptr), 0);
  uint16_t raw = 0;
  ASSERT_EQ(VNOP_IOCTL(device_vnode(), WQDIOCGETOPCRESOURCEDATA, &raw, 0, nullptr), 0);
  EXPECT_EQ(uint32_t{res.OpcResourceCount}, raw);
  EXPECT_EQ(uint32_t{res.RemainingPowReallocationMapEntries}, 0x40000u);
}

// Zones number the cartridge's slots from 0 to 11, so 12 is refused, as is a null entry. A valid
// request first loads the disc of its zone, which leaves slot 3 in the drive afterwards.
TEST_F(Tracks, VerifyControlChecksTheZone) {
  KVXFS_SPACE_ENTRY e{12, 0, 32};
  EXPECT_EQ(kvxudfsr_kvxfsctrl_verify_range(mp, &e, nullptr), EINVAL);
  EXPECT_EQ(kvxudfsr_kvxfsctrl_verify_range(mp, nullptr, nullptr), EINVAL);
  e = {3, 10, 32};
  EXPECT_EQ(kvxudfsr_kvxfsctrl_verify_range(mp, &e, nullptr), 0);
  EXPECT_EQ(drive().loaded_slot(), 3);
}

}  // namespace
}  // namespace drive_services_test
