// Disc, track, session and slot commands and their result caches.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "drive_fixture.h"

using namespace jex::driver::testing;

namespace {

// Disc type 0xE1 is the one for which the driver answers OPC queries; type 0xE2 is refused with 22
// further down.
class DiscCommands : public ::testing::Test {
 protected:
  DiscCommands() : rig(spec_of("QRS-K740U", 0xE1)) {}
  void SetUp() override { ASSERT_EQ(rig.dev->init(), 0); }
  DriveRig rig;
};

TEST_F(DiscCommands, DiscInformationIsCachedUntilForcedOrCleared) {
  wqd_disc_info di{};
  di.data_type = 1;
  ASSERT_EQ(rig.dev->read_disc_info(&di, false), 0);
  ASSERT_EQ(rig.dev->read_disc_info(&di, false), 0);
  // The second read was answered from the cache, so the drive saw a single READ DISC INFORMATION
  // (0x51). Passing true below goes to the drive again.
  EXPECT_EQ(rig.drive().command_count(0x51), 1u);
  std::uint16_t assigned;
  std::memcpy(&assigned, di.data + 6, 2);
  EXPECT_EQ(assigned, 1);  // turned to host order
  ASSERT_EQ(rig.dev->read_disc_info(&di, true), 0);
  EXPECT_EQ(rig.drive().command_count(0x51), 2u);
  // scsi_cache_check answers 0 for a filled entry and 61 (ENODATA) for an empty one. The reads
  // with data_type 1 filled this one.
  std::uint8_t index = CACHE_DISC_INFO_TRACK;
  EXPECT_EQ(rig.dev->scsi_cache_check(&index), 0);
  rig.dev->scsi_cache_clear();
  EXPECT_EQ(rig.dev->scsi_cache_check(&index), 61);
  index = 5;
  EXPECT_EQ(rig.dev->scsi_cache_check(&index), 0);  // not a cache: answered as present

  wqd_disc_info bad{};
  // Data types 0 to 2 exist, so 3 is refused with 22 (EINVAL).
  bad.data_type = 3;
  EXPECT_EQ(rig.dev->update_disc_info(&bad), 22);
  di.data_type = 2;
  // A pattern the drive did not send: finding it in the later unforced read, with the command
  // count still at 2, proves that update_disc_info filled the cache.
  std::memset(di.data, 0xAB, sizeof di.data);
  ASSERT_EQ(rig.dev->update_disc_info(&di), 0);
  wqd_disc_info got{};
  got.data_type = 2;
  ASSERT_EQ(rig.dev->read_disc_info(&got, false), 0);
  EXPECT_EQ(got.data[15], 0xAB);
  EXPECT_EQ(rig.drive().command_count(0x51), 2u);
}

TEST_F(DiscCommands, TrackInformationCachesTracksOneAndTwoOnly) {
  wqd_track_info ti{};
  ti.track = 1;
  ASSERT_EQ(rig.dev->read_track_info(&ti), 0);
  ASSERT_EQ(rig.dev->read_track_info(&ti), 0);
  EXPECT_EQ(rig.drive().command_count(0x52), 1u);
  // Copied out because data is a plain byte buffer; the field is already in host order.
  std::uint32_t size;
  std::memcpy(&size, ti.data + 24, 4);
  EXPECT_EQ(size, 65536u);
  ti.track = 3;
  EXPECT_NE(rig.dev->read_track_info(&ti), 0);  // no such track on the disc
  EXPECT_NE(rig.dev->read_track_info(&ti), 0);
  // One command for track 1 and one for each failed read of track 3: failures are not remembered.
  // Storing track 3 by hand is refused as well.
  EXPECT_EQ(rig.drive().command_count(0x52), 3u);
  EXPECT_EQ(rig.dev->update_track_info(&ti), 22);
}

TEST_F(DiscCommands, WritesDropTheCaches) {
  wqd_disc_info di{};
  ASSERT_EQ(rig.dev->read_disc_info(&di, false), 0);
  // 65536 bytes are 32 sectors of 2048, which is why the next writable address ends at 32.
  std::vector<std::uint8_t> data(65536, 1);
  wqd_buf bp{};
  bp.size = bp.count = 65536;
  bp.data = data.data();
  ASSERT_EQ(rig.dev->wqd_write10_for_buf(&bp, 0), 0);
  std::uint8_t index = CACHE_DISC_INFO_SD;
  EXPECT_EQ(rig.dev->scsi_cache_check(&index), 61);
  EXPECT_EQ(rig.drive().nwa(0), 32u);
}

TEST_F(DiscCommands, CapacityAndPerformance) {
  std::uint64_t count = 0;
  std::uint32_t size = 0;
  ASSERT_EQ(rig.dev->get_block_count(&count), 0);
  ASSERT_EQ(rig.dev->get_block_size(&size), 0);
  EXPECT_EQ(count, 65536u);
  EXPECT_EQ(size, 2048u);
  std::uint32_t lba = 100;
  ASSERT_EQ(rig.dev->getPerformance(&lba), 0);
  EXPECT_EQ(lba, 0xFFFFFFFFu);  // no defect descriptor
  // A null argument gives 12 (ENOMEM) here, not the 22 that other calls return for one.
  EXPECT_EQ(rig.dev->read_format_capacity(nullptr), 12);
}

TEST_F(DiscCommands, ReserveRetriesWithFreshAuthenticationThenGivesUp) {
  // The count of 3 equals the driver's attempt limit. With fewer errors the last attempt would
  // succeed; with more, the leftovers would spill into the next call.
  rig.drive().inject_sense(0xD2, 0x05, 0x27, 0x00, 3);
  const wqd_reserve_range r{4096, 32};
  EXPECT_EQ(rig.dev->reserve_write_range(&r), 5);
  EXPECT_EQ(rig.drive().command_count(0xD2), 3u);
  EXPECT_EQ(rig.drive().command_count(0xC7), 3u);  // each attempt fetched a new challenge
  rig.drive().inject_sense(0xD2, 0x03, 0x0C, 0x00, 1);
  EXPECT_EQ(rig.dev->reserve_write_range(&r), 5);
  EXPECT_EQ(rig.drive().command_count(0xD2), 4u);  // a write error is not retried
  // The injected errors are used up, so the same range now goes through.
  EXPECT_EQ(rig.dev->reserve_write_range(&r), 0);
}

TEST_F(DiscCommands, FailedCacheFlushIsCountedAsWriteFailure) {
  // The error is injected once, so the first flush fails with 5 (EIO) and the second one succeeds.
  rig.drive().inject_sense(0x35, 0x03, 0x0C, 0x00, 1);
  EXPECT_EQ(rig.dev->synchronize_cache(), 5);
  std::uint32_t fails = 0;
  ASSERT_EQ(rig.dev->get_write_fail_cnt(&fails), 0);
  EXPECT_EQ(fails, 1u);
  EXPECT_EQ(rig.dev->synchronize_cache(), 0);
}

TEST_F(DiscCommands, SlotInformationFromChangerAndCartridgeMemory) {
  rig.drive().set_attribute(0x0D00, {0x02});
  wqd_slot_info si{};
  ASSERT_EQ(rig.dev->get_slot_info(&si), 0);
  EXPECT_EQ(si.current_slot, 0u);
  EXPECT_EQ(si.last_written_slot, 2u);
  EXPECT_EQ(si.attribute_slot, 2u);
  EXPECT_EQ(rig.dev->state().last_written_slot, 2);

  // Attribute unreadable: the remembered slot stands in when it fits the cartridge.
  const wqd_slot_info remembered{0, 3, 3, 3};
  ASSERT_EQ(rig.dev->set_slot_info(&remembered), 0);
  rig.drive().inject_attribute_read_error(1, 0x0D00);
  wqd_slot_info fallback{};
  // The call reports the read failure but still fills in the slots, so callers can use the
  // fallback despite the error code.
  EXPECT_NE(rig.dev->get_slot_info(&fallback), 0);
  EXPECT_EQ(fallback.last_written_slot, 3u);
  EXPECT_EQ(fallback.attribute_slot, 3u);
}

TEST_F(DiscCommands, SlotLoadAndMechanismStatus) {
  const std::uint8_t slot = 4;
  ASSERT_EQ(rig.dev->next_slot_load(&slot), 0);
  std::uint8_t ms[12] = {};
  ASSERT_EQ(rig.dev->mechanism_status(ms), 0);
  // The current slot sits in the low five bits; the mask drops the flags above it.
  EXPECT_EQ(ms[0] & 0x1F, 4);
  EXPECT_EQ(ms[1] >> 5, 1);
  std::uint16_t table;
  std::memcpy(&table, ms + 6, 2);
  EXPECT_EQ(table, 12 * 4);  // host order
  rig.drive().remove_cartridge();
  EXPECT_NE(rig.dev->mechanism_status(ms), 0);
}

TEST_F(DiscCommands, OpcCountOnlyForWriteOnceMedia) {
  std::uint16_t count = 0;
  ASSERT_EQ(rig.dev->get_opc_resource_data(&count), 0);
  // A real count also has 0xFF in its high byte, so the low byte alone tells it from the 0xFFFF
  // dummy.
  EXPECT_EQ(count & 0xFF00, 0xFF00);
  ASSERT_EQ(rig.dev->get_opc_resource_data(&count), 0);
  // Still one command after two calls: the count is cached.
  EXPECT_EQ(rig.drive().command_count(0xD5), 1u);
  DriveRig re(spec_of("QRS-K740U", 0xE2));
  ASSERT_EQ(re.dev->init(), 0);
  EXPECT_EQ(re.dev->get_opc_resource_data(&count), 22);
}

// The write-unsupported bit belongs to the loaded disc: after another slot is
// loaded the OPC count follows the new disc's bit, not the one read before.
TEST(DiscCommandsSlots, OpcCountFollowsWriteUnsupportedOfTheLoadedDisc) {
  struct Case {
    const char* before;
    const char* after;
    bool dummy_after;  // 0xFFFF without asking the drive
  };
  for (const Case& c : {Case{"0", "1", true}, Case{"1", "0", false}}) {
    SCOPED_TRACE(std::string("write-unsupported ") + c.before + " -> " + c.after);
    DriveRig rig(spec_of("QRS-K740U", 0xE1));
    ASSERT_EQ(rig.dev->init(), 0);
    rig.drive().set("write-unsupported", c.before);
    std::uint16_t count = 0;
    // Makes the driver act on the first disc's bit, so that a stale copy of it would show after
    // the slot change.
    ASSERT_EQ(rig.dev->get_opc_resource_data(&count), 0);

    rig.drive().set("write-unsupported", c.after);
    rig.dev->scsi_cache_clear();  // as a write does
    const std::uint8_t slot = 1;
    ASSERT_EQ(rig.dev->next_slot_load(&slot), 0);
    // Counted as a difference, because whether the first query reached the drive depends on the
    // earlier bit.
    const std::uint64_t asked = rig.drive().command_count(0xD5);
    ASSERT_EQ(rig.dev->get_opc_resource_data(&count), 0);
    EXPECT_EQ(count == 0xFFFF, c.dummy_after);
    EXPECT_EQ(rig.drive().command_count(0xD5) - asked, c.dummy_after ? 0u : 1u);
    wqd_read_write_error_recovery_parameters_mode_page page{};
    ASSERT_EQ(rig.dev->getReadWriteErrorRecoveryParametersModeSense(&page), 0);
    EXPECT_EQ(page.write_unsupported != 0, c.dummy_after);
  }
}

// Each read must succeed whether it finds its entry, misses it, or loses it to the clearing thread
// midway. The index cycles through data types 0, 1 and 2 so that all three disc information
// entries are exercised.
TEST_F(DiscCommands, CachesSurviveConcurrentReplaceAndClear) {
  std::atomic<bool> stop{false};
  std::thread clearer([&] {
    while (!stop) rig.dev->scsi_cache_clear();
  });
  for (int i = 0; i < 200; ++i) {
    wqd_disc_info di{};
    di.data_type = static_cast<std::uint32_t>(i % 3);
    ASSERT_EQ(rig.dev->read_disc_info(&di, false), 0);
    wqd_track_info ti{};
    ti.track = 1;
    ASSERT_EQ(rig.dev->read_track_info(&ti), 0);
  }
  // Must be set before join, or the clearing loop would never end.
  stop = true;
  clearer.join();
}

}  // namespace
