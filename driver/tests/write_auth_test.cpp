// The write-enable handshake as writers use it: renewal when due, forced
// renewal after a refusal for protection, and local refusals.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "drive_fixture.h"
#include "jex/platform/write_key.h"

using namespace jex::driver::testing;

namespace {

class WriteAuth : public ::testing::Test {
 protected:
  WriteAuth() : rig(spec_of("QRS-K740U", 0xE2)) {}
  void SetUp() override { ASSERT_EQ(rig.dev->init(), 0); }

  int write_clusters(std::uint32_t lba, int clusters, std::uint8_t fill = 0x11) {
    std::vector<std::uint8_t> data(65536u * clusters, fill);
    wqd_buf bp{};
    bp.blkno = lba;
    bp.size = bp.count = static_cast<std::uint32_t>(data.size());
    bp.data = data.data();
    return rig.dev->wqd_write10_for_buf(&bp, 0);
  }
  std::uint64_t answers() { return rig.drive().command_count(0xC8); }
  std::uint64_t challenges() { return rig.drive().command_count(0xC7); }

  DriveRig rig;
};

TEST_F(WriteAuth, AnswerServesWritersForEightSeconds) {
  ASSERT_EQ(write_clusters(0, 1), 0);
  const auto after_first = answers();
  EXPECT_GE(after_first, 1u);
  rig.clock->advance_s(3);
  ASSERT_EQ(write_clusters(32, 1), 0);
  EXPECT_EQ(answers(), after_first);  // still valid
  rig.clock->advance_s(9);
  ASSERT_EQ(write_clusters(64, 1), 0);
  EXPECT_EQ(answers(), after_first + 1);  // renewed
}

TEST_F(WriteAuth, ForcedRenewalAlwaysFetchesAFreshChallenge) {
  ASSERT_EQ(rig.dev->write_authentication_extension(false), 0);
  const auto c = challenges();
  ASSERT_EQ(rig.dev->write_authentication_extension(true), 0);
  EXPECT_EQ(challenges(), c + 1);
  EXPECT_TRUE(rig.dev->isAuthenticated());
  EXPECT_TRUE(rig.drive().write_enabled());
}

TEST_F(WriteAuth, ProtectionRefusalOfFirstPieceRenewsAndResendsOnce) {
  ASSERT_EQ(rig.dev->write_authentication_extension(false), 0);
  rig.drive().clear_command_log();
  rig.drive().inject_sense(0x2A, 0x05, 0x27, 0x00, 1);
  ASSERT_EQ(write_clusters(128, 2, 0x77), 0);
  // Write refused, fresh challenge and answer, the same write again, the second piece.
  std::vector<std::uint8_t> ops;
  for (auto& c : rig.drive().command_log())
    if (c[0] == 0x2A || c[0] == 0xC7 || c[0] == 0xC8) ops.push_back(c[0]);
  EXPECT_EQ(ops, (std::vector<std::uint8_t>{0x2A, 0xC7, 0xC8, 0x2A, 0x2A}));
  const auto writes = rig.commands(0x2A);
  EXPECT_EQ(be32(&writes[0][2]), 128u);
  EXPECT_EQ(be32(&writes[1][2]), 128u);
  EXPECT_EQ(be32(&writes[2][2]), 160u);
  EXPECT_EQ(rig.drive().read_image(0, 160, 1)[0], 0x77);
}

TEST_F(WriteAuth, ProtectionRefusalOfLaterPieceEndsTheWrite) {
  ASSERT_EQ(write_clusters(0, 1), 0);
  rig.drive().clear_command_log();
  // The second WRITE(10) of the next write only is refused for protection.
  rig.drive().inject_sense(0x2A, 0x05, 0x27, 0x00, 1, 1);
  EXPECT_EQ(write_clusters(512, 2), 5);
  // Neither renewed nor sent again: one write per piece.
  std::vector<std::uint8_t> ops;
  for (auto& c : rig.drive().command_log())
    if (c[0] == 0x2A || c[0] == 0xC7 || c[0] == 0xC8) ops.push_back(c[0]);
  EXPECT_EQ(ops, (std::vector<std::uint8_t>{0x2A, 0x2A}));
  const auto writes = rig.commands(0x2A);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(be32(&writes[1][2]), 544u);
}

TEST_F(WriteAuth, CartridgeTabRefusesRenewalWithoutCommands) {
  rig.drive().set_write_protect_tab(true);
  rig.attach();
  ASSERT_EQ(rig.dev->init(), 0);
  ASSERT_EQ(rig.dev->reset_medium_properties(), 0);
  EXPECT_EQ(rig.dev->state().mount_info.WriteProtectReasonFlags, KVXFS_WRITE_PROTECT_MEDIA_SETTINGS);
  const auto c = challenges();
  EXPECT_EQ(rig.dev->write_authentication_extension(false), 25);
  EXPECT_EQ(challenges(), c);
  rig.dev->set_cartridge_svg_flg(true);
  EXPECT_NE(rig.dev->write_authentication_extension(false), 25);  // the drive itself refuses now
}

TEST_F(WriteAuth, ControlModePageWithdrawsWritingIfItWasNotEnabled) {
  ASSERT_FALSE(rig.dev->isAuthenticated());
  ASSERT_EQ(rig.dev->setControlMode(false), 0);
  EXPECT_EQ(rig.commands(0x55).size(), 3u);
  EXPECT_FALSE(rig.dev->isAuthenticated());
  EXPECT_FALSE(rig.drive().write_enabled());
}

TEST_F(WriteAuth, UnmountFlushRenewsThenWithdraws) {
  ASSERT_EQ(rig.dev->write_authentication_extension(false), 0);
  rig.clock->advance_s(20);  // the answer is due again: the flush renews it first
  const std::uint32_t one = 1;
  ASSERT_EQ(rig.dev->notify_unmount(&one), 0);
  ASSERT_EQ(rig.dev->synchronize_cache(), 0);
  EXPECT_FALSE(rig.drive().write_enabled());
  EXPECT_FALSE(rig.dev->isAuthenticated());
  EXPECT_EQ(rig.dev->state().unmount, 0);
}

TEST_F(WriteAuth, ConcurrentWritersShareOneRenewal) {
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < 4; ++i)
        if (write_clusters(static_cast<std::uint32_t>(1024 + 32 * (4 * t + i)), 1) != 0) ++failures;
    });
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(answers(), 1u);
}

// An agent's mount information arrives while writers renew: the renewal's
// decision and every command's time-out read that state as it changes.
TEST_F(WriteAuth, MountInformationChangesWhileWritersRenew) {
  std::thread agent([&] {
    KVXFS_MOUNT_INFORMATION info{};
    info.MediumType = 0xE2;
    for (std::uint32_t i = 0; i < 16; ++i) {
      info.VolumeStatus = static_cast<std::uint8_t>(i);
      EXPECT_EQ(rig.dev->set_mount_info(&info), 0);
    }
  });
  for (int i = 0; i < 16; ++i) EXPECT_EQ(rig.dev->write_authentication_extension(true), 0);
  agent.join();
  EXPECT_EQ(rig.dev->state().mount_info.VolumeStatus, 15);
}

TEST_F(WriteAuth, FileSystemAnswersTheChallengeItWasGiven) {
  jex::platform::ProtectKey challenge{};
  ASSERT_EQ(rig.dev->report_protect_key(challenge.data()), 0);
  const auto answer = jex::platform::write_enable_answer(challenge);
  wqd_protect_key_request req{};
  std::memcpy(req.key, answer.data(), 4);
  req.reuse_challenge = 1;
  const auto c = challenges();
  ASSERT_EQ(rig.dev->write_authentication_extension_for_wqdioc(&req), 0);
  EXPECT_EQ(challenges(), c);  // the held challenge was answered
  EXPECT_TRUE(rig.drive().write_enabled());

  // A stale answer, once the period is over, is refused by the drive; the
  // driver starts afresh once.
  rig.clock->advance_s(9);
  req.key[0] ^= 0xFF;
  ASSERT_EQ(rig.dev->write_authentication_extension_for_wqdioc(&req), 0);
  EXPECT_EQ(challenges(), c + 1);
  EXPECT_EQ(rig.dev->write_authentication_extension_for_wqdioc(nullptr), 22);
}

// The file system asks before every integrity write: within the answer's
// period the request is served without a command, after it the held
// challenge is answered again and the protect state read back.
TEST_F(WriteAuth, FileSystemRequestWithinThePeriodSendsNothing) {
  auto request = [&] {
    jex::platform::ProtectKey challenge{};
    EXPECT_EQ(rig.dev->report_protect_key(challenge.data()), 0);
    const auto answer = jex::platform::write_enable_answer(challenge);
    wqd_protect_key_request req{};
    std::memcpy(req.key, answer.data(), 4);
    req.reuse_challenge = 1;
    return rig.dev->write_authentication_extension_for_wqdioc(&req);
  };
  ASSERT_EQ(request(), 0);
  const auto a = answers();
  const auto senses = rig.drive().command_count(0x5A);
  rig.clock->advance_s(3);
  ASSERT_EQ(request(), 0);
  EXPECT_EQ(answers(), a);
  EXPECT_EQ(rig.drive().command_count(0x5A), senses);
  ASSERT_EQ(write_clusters(0, 1), 0);  // and the answer still lets writes through
  rig.clock->advance_s(9);
  ASSERT_EQ(request(), 0);
  EXPECT_EQ(answers(), a + 1);
  EXPECT_TRUE(rig.drive().write_enabled());

  // A unit attention or a disc load ends the drive's write enabling: the
  // next request answers again, within the period too.
  rig.drive().inject_unit_attention(1);
  rig.dev->test_unit_ready();
  ASSERT_EQ(request(), 0);
  EXPECT_EQ(answers(), a + 2);
  const std::uint8_t slot = 1;
  ASSERT_EQ(rig.dev->next_slot_load(&slot), 0);
  ASSERT_EQ(request(), 0);
  EXPECT_EQ(answers(), a + 3);
  EXPECT_TRUE(rig.drive().write_enabled());
  ASSERT_EQ(write_clusters(32, 1), 0);

  // A request that does not reuse the challenge always answers afresh.
  wqd_protect_key_request fresh{};
  ASSERT_EQ(rig.dev->write_authentication_extension_for_wqdioc(&fresh), 0);
  EXPECT_EQ(answers(), a + 4);
}

}  // namespace
