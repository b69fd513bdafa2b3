// Faults of the drive while the disc writer writes: each leads to a rewrite
// in fresh blocks, a recovery of the pending jobs, or a truncation to what
// is known to be on the disc.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "buffers.h"
#include "tqfs_volume.h"
#include "usb_manager.h"
#include "writer_fixture.h"

namespace writer_testing {
namespace {

using namespace BrelunFileIO;

constexpr uint8_t kWrite10 = 0x2A;
constexpr uint8_t kVerify10 = 0x2F;
constexpr uint8_t kSyncCache = 0x35;

class ImmediateRecoveryTest : public WriterRigTest {};

struct Fault {
  const char* name;
  bool verifyOnWrite;
  uint8_t opcode;
  uint8_t key, asc, ascq;
};

class ImmediateFaultTest : public WriterRigTest, public ::testing::WithParamInterface<Fault> {
 protected:
  // The tools' "Verify On Write", through the mount's verify mode, switches
  // the engine's verification.
  bool verifyOnWrite() const override { return GetParam().verifyOnWrite; }
};

// One failed check of the second job: the job is written again in fresh
// blocks and the file is whole.
TEST_P(ImmediateFaultTest, AFailedCheckWritesTheJobAgainInFreshBlocks) {
  const auto data = pattern((2u << 20) + 5000, 11);
  auto f = openFile("/f", false);
  auto engine = makeEngine(f);
  EXPECT_EQ(engine->needVerifyRange(), GetParam().verifyOnWrite);
  // The first job's check passes, the second's fails once.
  const uint32_t before = nextWritableBlock();
  ASSERT_EQ(writeAll(*engine, data, 1 << 20,
                     [&] {
                       rig().drive().inject_sense(GetParam().opcode, GetParam().key, GetParam().asc,
                                                  GetParam().ascq, 1, 0);
                     }),
            0u);
  ASSERT_NO_FATAL_FAILURE(closeAndExpectBody(engine, f, data));
  // The blocks of the failed attempt belong to no file: more blocks were
  // used than the file's extents hold.
  EXPECT_GT(nextWritableBlock() - before, blocksHeld(f.body));
}

INSTANTIATE_TEST_SUITE_P(Faults, ImmediateFaultTest,
                         ::testing::Values(Fault{"FailedVerify", true, kVerify10, 3, 0x11, 0x00},
                                           Fault{"FailedSynchronizeCache", false, kSyncCache, 3, 0x0C, 0x00}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ImmediateRecoveryTest, AMediumErrorInADataRubWritesTheJobAgain) {
  const auto data = pattern((1u << 20) + 3000, 12);
  auto f = openFile("/m", false);
  auto engine = makeEngine(f);
  // The drive fails a write inside the first job's body, once.
  const uint32_t before = nextWritableBlock();
  rig().drive().inject_write_error(rig().drive().nwa(rig().drive().loaded_slot()) + 40, 1, 1);
  ASSERT_EQ(writeAll(*engine, data, 1 << 20), 0u);
  ASSERT_NO_FATAL_FAILURE(closeAndExpectBody(engine, f, data));
  // A failed WRITE leaves the next writable block where it was, so the job
  // is written again from there.
  EXPECT_EQ(extentsOf(f.body).front().m_startBlock, before);
}

// A failure elsewhere on the drive while a job is written raises the
// drive's defect report counter. The job's own sync passes, but on R media
// the rise counts as a defect: the job is written again in fresh blocks.
TEST_F(ImmediateRecoveryTest, ADefectCounterRiseDuringAJobWritesItAgain) {
  ASSERT_TRUE(TqfsCtrlVolume::isRMedia());
  const auto data = pattern((2u << 20) + 5000, 14);
  auto f = openFile("/d", false);
  auto engine = makeEngine(f);
  const uint32_t before = nextWritableBlock();
  std::thread other;
  ASSERT_EQ(writeAll(*engine, data, 1 << 20,
                     [&] {
                       // The second job's writes are slowed; once the first
                       // of them reached the drive, a sync of the volume by
                       // another user fails.
                       rig().drive().set_speed(4, 0);
                       const uint64_t writes = rig().drive().command_count(kWrite10);
                       other = std::thread([this, writes] {
                         while (rig().drive().command_count(kWrite10) == writes)
                           std::this_thread::sleep_for(std::chrono::milliseconds(1));
                         rig().drive().inject_sense(kSyncCache, 3, 0x0C, 0x00, 1, 0);
                         TQFSVolume v;
                         v.openVolume(volumePath_);
                         EXPECT_FALSE(v.syncDriveCache());
                         rig().drive().set_speed(0, 0);
                       });
                     }),
            0u);
  other.join();
  ASSERT_NO_FATAL_FAILURE(closeAndExpectBody(engine, f, data));
  // The first attempt of the second job, a whole buffer, belongs to no file.
  EXPECT_GE(nextWritableBlock() - before, blocksHeld(f.body) + (1u << 20) / 2048);
}

TEST_F(ImmediateRecoveryTest, PassingTheRetryLimitFailsTheCloseAndCutsTheFileToWhatWasCommitted) {
  TqfsCtrlVolume::m_maxWriteRetryR = 2;
  const auto data = pattern(3u << 20, 13);
  auto f = openFile("/t", false);
  auto engine = makeEngine(f);
  // The first job passes its check; every later drive-cache sync fails.
  const YWE_RESULT r =
      writeAll(*engine, data, 1 << 20, [&] { rig().drive().inject_sense(kSyncCache, 3, 0x0C, 0x00, 1000, 0); });
  EXPECT_EQ(r, 0x82000019u);
  EXPECT_EQ(engine->close(), 0x82000019u);
  const int64_t committed = engine->committedWriteSize();
  EXPECT_EQ(committed, 1 << 20);
  engine.reset();
  rig().drive().clear_faults();
  std::vector<uint8_t> body;
  ASSERT_TRUE(rig().read_all(f.name, body));
  ASSERT_EQ(body.size(), static_cast<size_t>(committed));
  EXPECT_TRUE(std::equal(body.begin(), body.end(), data.begin()));
}

class WindowRecoveryTest : public WriterRigTest {
 protected:
  uint32_t errorWindowBlocks() const override { return 16384; }
};

// The drive reports a write error late: the sync at close fails and the
// drive names a defective block inside a pending job. The jobs before it
// stay, that job and the later ones are written again.
TEST_F(WindowRecoveryTest, ALateErrorRewritesThePendingJobsFromTheDefect) {
  ASSERT_TRUE(TqfsCtrlVolume::getNewWrite());
  const auto data = pattern((4u << 20) + 777, 14);
  auto f = openFile("/w", false);
  auto engine = makeEngine(f);
  const int slot = rig().drive().loaded_slot();
  const uint32_t nwaSector = rig().drive().nwa(slot);
  // Five jobs: four of 1 MiB (512 blocks each), then one RUB. Two stay
  // pending until the close; a defect 100 blocks into the fourth job lies
  // in the older of them.
  const uint32_t defectSector = nwaSector + 3 * 512 + 100;
  rig().drive().add_defect(slot, defectSector);
  // The drive-cache sync of the close fails.
  ASSERT_EQ(writeAll(*engine, data, 1 << 20, [&] { rig().drive().inject_sense(kSyncCache, 3, 0x0C, 0x00, 1, 0); }),
            0u);
  ASSERT_NO_FATAL_FAILURE(closeAndExpectBody(engine, f, data));
  // No extent of the file covers the defective block any more.
  if (partitionSector_ < 0) {
    const auto ext = extentsOf(f.body);
    locatePartition(ext.front().m_startBlock, data.data());
  }
  ASSERT_GE(partitionSector_, 0);
  const int64_t defectBlock = static_cast<int64_t>(defectSector) - partitionSector_;
  const auto extents = extentsOf(f.body);
  for (const auto& e : extents)
    EXPECT_FALSE(defectBlock >= e.m_startBlock && defectBlock < e.m_startBlock + e.m_numBlocks);
  // The three jobs before the defect kept their blocks; the fourth moved.
  const int64_t first = static_cast<int64_t>(nwaSector) - partitionSector_;
  EXPECT_EQ(extents.front().m_startBlock, first);
  EXPECT_GE(extents.front().m_numBlocks, 3u * 512u);
  EXPECT_GT(extents.back().m_startBlock, first + 4 * 512);
}

// A failed sync and no defect the drive can name: none of the pending jobs
// is known to be on the disc, so all of them are written again.
TEST_F(WindowRecoveryTest, AFailedSyncWithoutADefectPositionRewritesEveryPendingJob) {
  const auto data = pattern((4u << 20) + 777, 16);
  auto f = openFile("/v", false);
  auto engine = makeEngine(f);
  const uint32_t before = nextWritableBlock();
  ASSERT_EQ(writeAll(*engine, data, 1 << 20, [&] { rig().drive().inject_sense(kSyncCache, 3, 0x0C, 0x00, 1, 0); }),
            0u);
  ASSERT_NO_FATAL_FAILURE(closeAndExpectBody(engine, f, data));
  // Jobs 1-3 were committed as later reservations pushed them out of the
  // window and stay; the two pending ones (512 + 32 blocks) moved.
  const auto extents = extentsOf(f.body);
  EXPECT_EQ(extents.front().m_startBlock, before);
  EXPECT_GE(extents.front().m_numBlocks, 3u * 512u);
  EXPECT_EQ(nextWritableBlock(), before + 3 * 512 + 2 * (512 + 32));
}

// The next job does not fit the disc (here: its start lies past the
// disc-span threshold), so the pending jobs are committed before the next
// disc is started; that drive-cache sync fails. The straddling recovery puts
// the pending job back, the next disc is started, and every job is written
// there: the file is whole and lies on the new disc only.
TEST_F(WindowRecoveryTest, AFailedSyncBeforeTheNextDiscWritesThePendingJobsThere) {
  struct ThresholdGuard {
    ~ThresholdGuard() { USBManager::m_discSpanThld = 0; }
  } guard;
  // A first file moves the next writable block well past where the next
  // disc starts taking data.
  const auto first = pattern(4u << 20, 18);
  auto f1 = openFile("/s1", false);
  auto e1 = makeEngine(f1);
  ASSERT_EQ(writeAll(*e1, first, 1 << 20), 0u);
  ASSERT_NO_FATAL_FAILURE(closeAndExpectBody(e1, f1, first));

  const auto data = pattern((1u << 20) + 5000, 19);
  auto f = openFile("/s2", false);
  auto engine = makeEngine(f);
  TQFSVolume v;
  v.openVolume(volumePath_);
  uint32_t track = 0, nwa = 0, blocks = 0, maxTracks = 0;
  ASSERT_TRUE(v.getVolumeTrackInfomation(track, nwa, blocks, maxTracks));
  ASSERT_LT(track + 1, maxTracks);
  // The first job (512 blocks) starts at the threshold's side; the second
  // would start past it.
  USBManager::m_discSpanThld = nwa + 511;
  ASSERT_EQ(writeAll(*engine, data, 1 << 20, [&] { rig().drive().inject_sense(kSyncCache, 3, 0x0C, 0x00, 1, 0); }),
            0u);
  ASSERT_NO_FATAL_FAILURE(closeAndExpectBody(engine, f, data));
  const auto extents = extentsOf(f.body);
  ASSERT_FALSE(extents.empty());
  for (const auto& e : extents) EXPECT_EQ(e.m_zoneId, track + 1) << e.m_startBlock;
  expectBody(f1, first);
}

TEST_F(WindowRecoveryTest, AFailedWriteInAPendingJobIsWrittenAgain) {
  const auto data = pattern((3u << 20) + 999, 15);
  auto f = openFile("/x", false);
  auto engine = makeEngine(f);
  // A write of the second job fails.
  const uint32_t before = nextWritableBlock();
  rig().drive().inject_write_error(rig().drive().nwa(rig().drive().loaded_slot()) + 600, 1, 1);
  ASSERT_EQ(writeAll(*engine, data, 1 << 20), 0u);
  ASSERT_NO_FATAL_FAILURE(closeAndExpectBody(engine, f, data));
  // More blocks were used than the file holds: the failed range was left.
  EXPECT_GT(nextWritableBlock() - before, blocksHeld(f.body));
}

}  // namespace
}  // namespace writer_testing
