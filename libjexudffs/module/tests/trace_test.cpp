// Trace switches: start defaults, the reset at mount and the test itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

#include "kvxudfsr/trace.h"

namespace {

constexpr uint32_t kCF = KVXUDFSR_TRACE_CONTROLFLOW, kErr = KVXUDFSR_TRACE_ERROR, kInfo = KVXUDFSR_TRACE_INFO,
                   kWarn = KVXUDFSR_TRACE_WARNING;

class TraceTest : public ::testing::Test {
 protected:
  // The switches are process-wide globals, so each test clears the lock and reloads the start
  // defaults instead of inheriting levels from the test before it.
  void SetUp() override {
    g_kvxudfsr_trace_lock_levels = 0;
    kvxudfsr_trace_init();
  }
  void TearDown() override { g_kvxudfsr_trace_lock_levels = 0; }
};

TEST_F(TraceTest, OutOfRangeKindOrModuleIsFalse) {
  // With every switch wide open, a false answer can only come from the range check, not from a low
  // level. Kinds 0 to 3 and modules 0 to 24 are valid, so 4 and 25 are the first values refused.
  for (auto& kinds : g_kvxudfsr_trace_levels)
    for (auto& l : kinds) l = 65535;
  EXPECT_FALSE(kvxudfsr_trace_me(4, -100, 0));
  EXPECT_FALSE(kvxudfsr_trace_me(0, -100, 25));
  EXPECT_FALSE(kvxudfsr_trace_me(0xFFFFFFFFu, 0, 0));
  EXPECT_TRUE(kvxudfsr_trace_me(3, 0, 24));
}

TEST_F(TraceTest, StartDefaults) {
  // A line passes when its level is not above the stored one: warning is stored as 1, so level 1
  // passes and level 2 does not.
  EXPECT_TRUE(kvxudfsr_trace_me(kWarn, 1, KVXUDFSR_TRC_VNOPS));
  EXPECT_FALSE(kvxudfsr_trace_me(kWarn, 2, KVXUDFSR_TRC_VNOPS));
  EXPECT_FALSE(kvxudfsr_trace_me(kErr, 1, KVXUDFSR_TRC_PROCESS));
  EXPECT_TRUE(kvxudfsr_trace_me(kErr, 1, KVXUDFSR_TRC_VNOPS));
  // Modules whose error and info switches start at 1. The others start at -1, which refuses even
  // level 0.
  const uint32_t on[] = {0, 4, 7, 9, 11, 12, 17, 18, 19, 20, 21};
  for (uint32_t m = 0; m < KVXUDFSR_TRACE_MODULES; ++m) {
    const bool want = std::find(std::begin(on), std::end(on), m) != std::end(on);
    EXPECT_EQ(g_kvxudfsr_trace_levels[m][kErr], want ? 1 : -1) << m;
    EXPECT_EQ(g_kvxudfsr_trace_levels[m][kInfo], want ? 1 : -1) << m;
    EXPECT_EQ(g_kvxudfsr_trace_levels[m][kCF], 65535) << m;
    EXPECT_EQ(g_kvxudfsr_trace_levels[m][kWarn], 1) << m;
  }
}

struct MountCase {
  // Level handed to the mount. Controlflow and error take it over, with anything below -1 raised
  // to -1, so 5 stays 5 and -7 becomes -1.
  int32_t level;
  int32_t cf_err;  // controlflow and error after the mount
  int32_t info_warn;
};

class TraceMountTest : public TraceTest, public ::testing::WithParamInterface<MountCase> {};

TEST_P(TraceMountTest, MountResetsEveryModule) {
  // Set beforehand so that the 0 expected at the end proves the mount cleared it.
  g_kvxudfsr_fake_write = 1;
  kvxudfsr_trace_mount_init(GetParam().level);
  for (uint32_t m = 0; m < KVXUDFSR_TRACE_MODULES; ++m) {
    EXPECT_EQ(g_kvxudfsr_trace_levels[m][kCF], GetParam().cf_err);
    EXPECT_EQ(g_kvxudfsr_trace_levels[m][kErr], GetParam().cf_err);
    EXPECT_EQ(g_kvxudfsr_trace_levels[m][kInfo], GetParam().info_warn);
    EXPECT_EQ(g_kvxudfsr_trace_levels[m][kWarn], GetParam().info_warn);
  }
  EXPECT_EQ(g_kvxudfsr_fake_write, 0);
}

INSTANTIATE_TEST_SUITE_P(Levels, TraceMountTest,
                         ::testing::Values(MountCase{0, 0, -1}, MountCase{5, 5, -1}, MountCase{-1, -1, -1},
                                           MountCase{-7, -1, -1}));

TEST_F(TraceTest, OrdinaryMountKeepsTheOperationLogAndDropsVerboseLines) {
  kvxudfsr_trace_mount_init(0);
  // Controlflow is now stored as 0, which still lets level 0 through; the mount with -1 below
  // shuts that out too.
  EXPECT_TRUE(kvxudfsr_trace_me(kCF, 0, KVXUDFSR_TRC_VFSOPS));
  for (uint32_t m = 0; m < KVXUDFSR_TRACE_MODULES; ++m) EXPECT_FALSE(kvxudfsr_trace_me(kWarn, 0, m));
  kvxudfsr_trace_mount_init(-1);
  EXPECT_FALSE(kvxudfsr_trace_me(kCF, 0, KVXUDFSR_TRC_VFSOPS));
  kvxudfsr_trace_mount_init(5);
  EXPECT_TRUE(kvxudfsr_trace_me(kCF, 5, 3));
  EXPECT_TRUE(kvxudfsr_trace_me(kErr, 5, 3));
  EXPECT_FALSE(kvxudfsr_trace_me(kInfo, 0, 3));
  EXPECT_FALSE(kvxudfsr_trace_me(kWarn, 0, 3));
}

TEST_F(TraceTest, LockedLevelsSurviveAMount) {
  // With the lock set, the mount must leave both the levels and the fake-write flag alone. Warning
  // at level 1 still passes because the start default of 1 survived; a reset would have made it
  // -1.
  g_kvxudfsr_trace_lock_levels = 1;
  g_kvxudfsr_fake_write = 1;
  kvxudfsr_trace_mount_init(-1);
  EXPECT_EQ(g_kvxudfsr_fake_write, 1);
  EXPECT_TRUE(kvxudfsr_trace_me(kWarn, 1, KVXUDFSR_TRC_VNOPS));
  // SetUp does not reset this flag, so it is put back by hand for the tests that follow.
  g_kvxudfsr_fake_write = 0;
  // Start clears the lock again.
  kvxudfsr_trace_init();
  EXPECT_EQ(g_kvxudfsr_trace_lock_levels, 0);
}

}  // namespace
