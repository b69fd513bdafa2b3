// The coherency counter in the cartridge memory's 1500h value, bumped over
// the real driver on the virtual drive.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "cartridge_fixture.h"
#include "kvxudfsr/descriptors.h"
#include "kvxudfsr/metacache.h"
#include "kvxudfsr/tqfsctrl.h"

namespace drive_services_test {
namespace {

// Checks that a coherency update adds one to a three-byte counter, lowest byte first, both in the
// mount's in-memory CM record and on the drive. seed puts the same start value in both places, the
// update runs, and the drive's value is read back for comparison. The counter fills bytes 64 to 66
// of the 128-byte value, hence the 64 added here.
constexpr size_t kCounter = offsetof(wqd_attribute_data, vuvi) + 64;

class CoherencyCounter : public CartridgeTest {
 protected:
  void SetUp() override {
    CartridgeTest::SetUp();
    describe_written_volume();
    int ro = 0;
    ASSERT_EQ(kvxudfsr_read_write_attribute_for_mount(mp, &ro, nullptr), 0);
    ASSERT_EQ(ro, 0);
  }

  // Puts `c` (lowest first) into the CM copy and on the drive.
  void seed(const uint8_t c[3]) {
    std::memcpy(mp->cm_record + kCounter, c, 3);
    uint8_t record[KVXUDFSR_CM_RECORD_SIZE];
    ASSERT_EQ(kvxudfsr_read_attribute(mp, record, sizeof record, 0, 0, nullptr, 0), 0);
    mp->cm_update_flags = KVXUDFSR_CM_BIT_VUVI;
    ASSERT_EQ(kvxudfsr_write_attribute(mp, record, sizeof record, 0, nullptr, 0), 0);
    // Reading back from the drive makes a seed that did not land fail here, not later as a wrong
    // increment.
    const std::vector<uint8_t> v = vuvi_on_drive();
    ASSERT_EQ(v.size(), 128u);
    ASSERT_EQ(std::vector<uint8_t>(v.begin() + 64, v.begin() + 67), std::vector<uint8_t>(c, c + 3));
  }
};

struct CounterCase {
  uint8_t before[3];
  uint8_t after[3];
};

TEST_F(CoherencyCounter, CarriesFromTheLowestByteAndWrapsAtTheTop) {
  // In {255, 255, 7} both low bytes overflow to 0 and the carry makes the top byte 8. With all
  // three at 255 the carry is dropped and the update still succeeds.
  const CounterCase cases[] = {
      {{0, 0, 0}, {1, 0, 0}},       {{255, 0, 0}, {0, 1, 0}},       {{255, 255, 7}, {0, 0, 8}},
      {{254, 255, 7}, {255, 255, 7}}, {{255, 255, 255}, {0, 0, 0}},
  };
  for (const CounterCase& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.before[0]) << "," << int(c.before[1]) << "," << int(c.before[2]));
    seed(c.before);
    const std::vector<uint8_t> before = vuvi_on_drive();
    ASSERT_EQ(kvxudfsr_metacache_update_coherent(mp, nullptr), 0);
    const std::vector<uint8_t> after = vuvi_on_drive();
    ASSERT_EQ(after.size(), 128u);
    EXPECT_EQ(std::vector<uint8_t>(after.begin() + 64, after.begin() + 67), std::vector<uint8_t>(c.after, c.after + 3));
    EXPECT_EQ(std::memcmp(mp->cm_record + kCounter, c.after, 3), 0);
    // Only the counter (and the value's check sum) moves.
    EXPECT_TRUE(std::equal(after.begin(), after.begin() + 64, before.begin()));
    // Stops at 126 because the last two bytes change along with the counter.
    EXPECT_TRUE(std::equal(after.begin() + 67, after.begin() + 126, before.begin() + 67));
  }
}

TEST_F(CoherencyCounter, FailedWriteIsReturned) {
  drive().inject_sense(0x8D, 0x03, 0x0C, 0x00, 1);
  EXPECT_NE(kvxudfsr_metacache_update_coherent(mp, nullptr), 0);
  // A null mount is answered with an error as well.
  EXPECT_NE(kvxudfsr_metacache_update_coherent(nullptr, nullptr), 0);
}

}  // namespace
}  // namespace drive_services_test
