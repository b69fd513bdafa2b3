// The access-LED thread: a blink command only after 2 s without I/O.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "drive_fixture.h"

using namespace jex::driver::testing;

namespace {

class Led : public ::testing::Test {
 protected:
  Led() : rig(spec_of("QRS-K740U", 0xE1)) {}
  void SetUp() override {
    ASSERT_EQ(rig.dev->init(), 0);
    rig.dev->set_led_period_us(2000);
    rig.dev->touch_last_access();
  }
  // Waits (in real time) until the blink count reaches `n`.
  bool blinks_reach(std::uint64_t n) {
    for (int i = 0; i < 2000 && rig.dev->blink_count() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return rig.dev->blink_count() >= n;
  }
  DriveRig rig;
};

TEST_F(Led, BusyDriveIsNotDisturbed) {
  const std::uint32_t on = 1;
  ASSERT_EQ(rig.dev->blink_access_led(&on), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // many periods, no idle time passes
  EXPECT_EQ(rig.dev->blink_count(), 0u);
  EXPECT_EQ(rig.drive().command_count(0x4A), 0u);
}

TEST_F(Led, IdleDriveBlinksOncePerPeriod) {
  const std::uint32_t on = 1;
  ASSERT_EQ(rig.dev->blink_access_led(&on), 0);
  rig.clock->advance_s(2.5);
  ASSERT_TRUE(blinks_reach(3));
  auto blinks = rig.commands(0x4A);
  ASSERT_GE(blinks.size(), 3u);
  EXPECT_EQ(blinks[0][8], 16);
  EXPECT_EQ(blinks[0][9], 0x40);

  // I/O makes the drive busy again.
  rig.dev->touch_last_access();
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto settled = rig.dev->blink_count();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_LE(rig.dev->blink_count(), settled + 1);

  const std::uint32_t off = 0;
  ASSERT_EQ(rig.dev->blink_access_led(&off), 0);
  rig.clock->advance_s(10);
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto stopped = rig.dev->blink_count();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(rig.dev->blink_count(), stopped);
}

TEST_F(Led, InvalidStatesAreRefused) {
  const std::uint32_t three = 3;
  EXPECT_EQ(rig.dev->blink_access_led(&three), 22);
  EXPECT_EQ(rig.dev->blink_access_led(nullptr), 22);
}

TEST_F(Led, DestroyingTheDriveObjectEndsTheThread) {
  const std::uint32_t on = 1;
  ASSERT_EQ(rig.dev->blink_access_led(&on), 0);
  rig.clock->advance_s(5);
  ASSERT_TRUE(blinks_reach(1));
  rig.dev->set_led_period_us(60000000);  // the thread now waits a minute between blinks
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto t0 = std::chrono::steady_clock::now();
  rig.dev.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

// The drive object goes away while the thread is sending: the thread ends
// before the node it sends on is closed.
TEST_F(Led, DestroyingTheDriveObjectWhileItBlinks) {
  rig.dev->set_led_period_us(1);
  const std::uint32_t on = 1;
  ASSERT_EQ(rig.dev->blink_access_led(&on), 0);
  rig.clock->advance_s(5);
  ASSERT_TRUE(blinks_reach(3));
  rig.dev.reset();
  const auto sent = rig.drive().command_count(0x4A);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(rig.drive().command_count(0x4A), sent);
}

}  // namespace
