// Commands that change the drive, the disc or the cartridge memory are
// refused as write protected until the host has enabled writing, and again
// once that has expired.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "jex/testing/temp_root.h"
#include "scsi_helpers.h"

namespace {

using vdt::cdb12;
using vdt::Scsi;

struct Command {
  const char* what;
  std::vector<std::uint8_t> cdb;
  std::vector<std::uint8_t> data;  // sent to the drive; empty: no data
};

std::vector<Command> commands() {
  std::vector<std::uint8_t> wa(16, 0);  // WRITE ATTRIBUTE of 0x1500, one byte
  wa[0] = 0x8D;
  vdt::put_be32(wa, 10, 12);
  std::vector<std::uint8_t> list(12, 0);
  vdt::put_be32(list, 0, 8);
  vdt::put_be16(list, 4, 0x1500);
  vdt::put_be16(list, 7, 1);
  list[9] = 0x5A;

  auto sel = cdb12({0x55, 0x10});  // MODE SELECT(10), control page
  vdt::put_be16(sel, 7, 20);
  std::vector<std::uint8_t> page(20, 0);
  page[8] = 0x0A;
  page[9] = 0x0A;

  auto write = cdb12({0x2A});
  vdt::put_be16(write, 7, 32);

  auto reserve = cdb12({0xD2});
  vdt::put_be32(reserve, 8, 32);

  return {
      {"write attribute", wa, list},
      {"synchronize cache", cdb12({0x35}), {}},
      {"mode select", sel, page},
      {"write", write, vdt::sectors(32, 1)},
      {"reserve write range", reserve, {}},
  };
}

TEST(VdriveWriteEnabling, ChangingCommandsNeedIt) {
  jex::testing::TempRoot root;
  jex::sim::VirtualDrive drive(vdt::small_drive("QRS-K740U", 0xE2, true));
  drive.set("auth-validity-ms", "500");
  Scsi s(drive.sg_node());
  auto send = [&](const Command& c) { return c.data.empty() ? s.none(c.cdb) : s.out(c.cdb, c.data); };

  for (const auto& c : commands()) EXPECT_EQ(send(c).kcq(), "5/27/00") << c.what << " before enabling";
  EXPECT_FALSE(drive.attribute(0x1500).has_value());

  ASSERT_TRUE(s.enable_writes());
  for (const auto& c : commands()) {
    auto r = send(c);
    EXPECT_TRUE(r.good()) << c.what << " " << r.kcq();
  }
  EXPECT_EQ(drive.attribute(0x1500), std::vector<std::uint8_t>{0x5A});

  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  for (const auto& c : commands()) EXPECT_EQ(send(c).kcq(), "5/27/00") << c.what << " after expiry";
}

}  // namespace
