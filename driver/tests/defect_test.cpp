// Defect bitmap of rewritable discs and the search for a clean next
// writable address, against discs with injected defects.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <new>
#include <vector>

#include "drive_fixture.h"

using namespace jex::driver::testing;

// Allocations of this size made without exceptions fail while it is set.
static std::atomic<std::size_t> g_refused_nothrow_size{0};

// Replaces the nothrow array allocator for the whole program, so a test can make one allocation
// inside the driver fail by its size. Other requests go to the throwing form, so the memory still
// matches the usual delete[].
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  // Zero is the idle value of the setting, so a zero-sized request must not count as a match.
  if (n != 0 && n == g_refused_nothrow_size.load()) return nullptr;
  try {
    return ::operator new[](n);
  } catch (...) {
    return nullptr;
  }
}

namespace {

// Lowest bit first: cluster 31 is byte 3, bit 7.
bool bit(const std::vector<std::uint8_t>& bm, std::uint32_t cluster) { return bm[cluster / 8] & (1u << (cluster % 8)); }

class Defects : public ::testing::Test {
 protected:
  explicit Defects(std::uint8_t type = 0xE2) : rig(spec_of("QRS-K740U", type)) {}
  void SetUp() override { ASSERT_EQ(rig.dev->init(), 0); }

  std::vector<std::uint8_t> bitmap() {
    std::vector<std::uint8_t> bm(WQD_DEFECT_BITMAP_SIZE);
    std::uint32_t len = WQD_DEFECT_BITMAP_SIZE;
    EXPECT_EQ(rig.dev->getDefectBitmap(bm.data(), &len), 0);
    return bm;
  }

  struct Found {
    int result;
    std::uint32_t nwa;
    bool replaced;
  };
  // The marker value in nwa shows whether the driver wrote the output, because a search that
  // returns -1 is still expected to fill it in.
  Found search(std::uint32_t nwa, std::uint32_t len) {
    Found f{0, 0xDEADBEEF, false};
    f.result = rig.dev->searchAndFindNwa(nwa, len, &f.nwa, &f.replaced);
    return f;
  }

  DriveRig rig;
};

TEST_F(Defects, NwaSearchSkipsDefectiveClusters) {
  rig.drive().add_defect(0, 170);   // cluster 5 (LSN 160-191)
  rig.drive().add_defect(0, 200);   // cluster 6
  rig.drive().add_defect(0, 1000);  // cluster 31

  // Without a map the caller writes where it meant to.
  Found none = search(150, 64);
  EXPECT_EQ(none.result, -1);
  EXPECT_EQ(none.nwa, 150u);

  // The search above ran after add_defect and still got -1: injected defects count once the map
  // has been built from the disc.
  ASSERT_EQ(rig.dev->rebuildDefectBitmap(), 0);
  const auto bm = bitmap();
  EXPECT_TRUE(bit(bm, 5));
  EXPECT_TRUE(bit(bm, 6));
  EXPECT_TRUE(bit(bm, 31));
  EXPECT_FALSE(bit(bm, 4));
  EXPECT_FALSE(bit(bm, 7));

  // Clusters are 32 sectors. 150 with length 64 covers 150-213, clusters 4 to 6; passing 5 gives
  // 192, passing 6 gives 224. 900 with length 128 ends at 1027, so cluster 31 (992-1023) moves it
  // to 1024. 161 stays put although cluster 5 is defective.
  struct Case {
    std::uint32_t nwa, len, want;
    bool replaced;
  } cases[] = {
      {150, 64, 224, true},    // hits 5, then 6
      {224, 64, 224, false},   // clean from here
      {900, 128, 1024, true},  // hits 31
      {161, 8, 161, false},    // inside one cluster: the map is not looked at
      {0, 128, 0, false},
  };
  for (const auto& c : cases) {
    Found f = search(c.nwa, c.len);
    EXPECT_EQ(f.result, 0) << c.nwa;
    EXPECT_EQ(f.nwa, c.want) << c.nwa;
    EXPECT_EQ(f.replaced, c.replaced) << c.nwa;
  }

  // A map is loaded by now, yet this start address gets the same answer as having none: -1 and the
  // address unchanged.
  Found over = search(0x4000000, 64);
  EXPECT_EQ(over.result, -1);
  EXPECT_EQ(over.nwa, 0x4000000u);
  bool replaced = false;
  EXPECT_EQ(rig.dev->searchAndFindNwa(0, 64, nullptr, &replaced), 22);
}

TEST_F(Defects, BitmapTransferChecksItsLength) {
  std::vector<std::uint8_t> bm(WQD_DEFECT_BITMAP_SIZE);
  std::uint32_t len = 0x20000;
  // The length is judged before the presence of a map: a wrong size gives 22 (EINVAL) even though
  // none is built, the right size gives 16 (EBUSY).
  EXPECT_EQ(rig.dev->getDefectBitmap(bm.data(), &len), 22);
  len = WQD_DEFECT_BITMAP_SIZE;
  EXPECT_EQ(rig.dev->getDefectBitmap(bm.data(), &len), 16);  // none built yet
  bm[1] = 0x01;                                               // cluster 8
  EXPECT_EQ(rig.dev->setDefectBitmap(bm.data(), &len), 0);
  // Sectors 250-289 touch cluster 8 (256-287), so the search moves on to 288 = 9 * 32.
  Found f = search(250, 40);
  EXPECT_EQ(f.result, 0);
  EXPECT_EQ(f.nwa, 288u);
  EXPECT_TRUE(f.replaced);
}

TEST_F(Defects, BitmapThatCannotBeKeptIsAnError) {
  std::vector<std::uint8_t> bm(WQD_DEFECT_BITMAP_SIZE, 0x01);
  std::uint32_t len = WQD_DEFECT_BITMAP_SIZE;
  g_refused_nothrow_size = WQD_DEFECT_BITMAP_SIZE;
  const int res = rig.dev->setDefectBitmap(bm.data(), &len);
  // Disarmed before the checks, so that the refusal covers just the one driver call.
  g_refused_nothrow_size = 0;
  EXPECT_EQ(res, ENOMEM);
  EXPECT_EQ(rig.dev->getDefectBitmap(bm.data(), &len), 16);  // still none
}

class TwoLayerDefects : public Defects {
 protected:
  TwoLayerDefects() : Defects(0xE4) {}
};

TEST_F(TwoLayerDefects, DefectOnSecondLayerMapsToItsLogicalSector) {
  // 65536 sectors in two layers of 32768: LSN 40000 lies on layer 1.
  rig.drive().add_defect(0, 40000);
  rig.drive().add_defect(0, 100);
  ASSERT_EQ(rig.dev->rebuildDefectBitmap(), 0);
  const auto bm = bitmap();
  EXPECT_TRUE(bit(bm, 40000 / 32));
  EXPECT_TRUE(bit(bm, 100 / 32));
  EXPECT_EQ(rig.dev->state().dds_state, 0u);
  EXPECT_EQ(rig.dev->state().di_state, 0u);
}

TEST_F(Defects, UnformattedDiscHasNoDefectStructuresButNoError) {
  // The fixture's own disc is formatted, so this case needs a second rig.
  DriveRig blank(spec_of("QRS-K740U", 0xE2, false));
  ASSERT_EQ(blank.dev->init(), 0);
  EXPECT_EQ(blank.dev->updateMediaInformation(), 0);
  EXPECT_EQ(blank.dev->state().dds_state, kDdsStateNotRead);
}

TEST_F(Defects, PhysicalToLogicalOnOneLayer) {
  ASSERT_EQ(rig.dev->updateMediaInformation(), 0);
  std::uint32_t s1 = 0, last1 = 0, s2 = 0;
  // faa counts in units of eight sectors; times 8 it gives the physical sector that holds LSN 0.
  const std::uint32_t lsn0 = rig.dev->state().faa[0] * 8;
  EXPECT_EQ(rig.dev->convertPSNtoLSN(lsn0 + 100, &s1, &last1, &s2), 100u);
  EXPECT_EQ(s1, 0xFFFFFFFFu);
  EXPECT_EQ(rig.dev->convertPSNtoLSN(lsn0 - 1, &s1, &last1, &s2), 0xFFFFFFFFu);
  EXPECT_EQ(rig.dev->convertPSNtoLSN(lsn0 + 65536, &s1, &last1, &s2), 0xFFFFFFFFu);  // past the last LSN
}

TEST_F(Defects, FixedLayerRangesOfTripleLayerRewritable) {
  DriveRig e6(spec_of("QRS-K740U", 0xE6));
  ASSERT_EQ(e6.dev->init(), 0);
  ASSERT_EQ(e6.dev->updateMediaInformation(), 0);
  // These layer bounds are constants of the disc type: they lie far above the 65536 sectors the
  // simulated disc has.
  EXPECT_EQ(e6.dev->state().faa[1], 0x5EEC80u);
  EXPECT_EQ(e6.dev->state().laa[2], 0xA1137Eu);
}

}  // namespace
