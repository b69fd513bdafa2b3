// The per-drive state file as the driver itself writes and reads it: the
// mount-information keys, the medium unique ID, the serial number, and the
// rollback point a later rollback mount takes.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "DriveCtrl.h"
#include "drive_rig.h"
#include "jex/platform/paths.h"
#include "storage_scsi.h"

using namespace WqdUtilityLib;
using namespace drivecontrol_testing;

namespace {

// Stands up a virtual drive and the real driver on it, so the state file under test is one the
// driver wrote. SetUp gives the driver its sg number and device name before init, and the
// DriveCtrl comes last, once the file holds a rollback point. Members are destroyed in reverse
// order: ctrl goes first, and root, which is built before everything else, goes last.
class StateFile : public ::testing::Test {
 protected:
  StateFile() : drive(driveOptions("QRS-K740U")) {}
  void SetUp() override {
    driver.set_device_number(("sg" + std::to_string(drive.sg_number())).c_str());
    driver.set_device_name(drive.block_device().c_str());
    ASSERT_EQ(driver.init(), 0);
    ASSERT_EQ(driver.init_config(), 0);
    // These values differ from every point the tests write later, so a stale value cannot pass for
    // a new one.
    const wqd_rollback_point start{1, 0x100, 0x20};
    ASSERT_EQ(driver.set_rollback_point(&start), 0);
    ctrl = std::make_unique<DriveCtrl>(drive.sg_node(), false, nullptr);
  }

  std::filesystem::path file() const {
    return std::filesystem::path(jex::platform::host_path("/etc/qorv/jexudf/jexudf_sg" +
                                                          std::to_string(drive.sg_number()) + ".conf"));
  }
  std::string text(const std::filesystem::path& p) const {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The temporary stream truncates the file and closes it at the end of the statement, so the new
  // text is in place before the next call reads it.
  void rewrite(const std::string& t) { std::ofstream(file()) << t; }
  // The file without the lines beginning with any of `keys`.
  std::string without(std::initializer_list<const char*> keys) {
    std::istringstream in(text(file()));
    std::string out;
    for (std::string line; std::getline(in, line);) {
      bool drop = false;
      // rfind with position 0 can match only at the start of the line, so a key found further
      // along does not drop it.
      for (const char* k : keys) drop = drop || line.rfind(k, 0) == 0;
      // The newline is put back on each kept line, even if the last one had none in the file.
      if (!drop) out += line + "\n";
    }
    return out;
  }

  jex::testing::TempRoot root;
  jex::sim::VirtualDrive drive;
  storage_scsi driver;
  std::unique_ptr<DriveCtrl> ctrl;
};

TEST_F(StateFile, RollbackPointReachesTheDriver) {
  // Taken before the write, because the backup must hold the text as it was then and not the new
  // point.
  const std::string before = text(file());
  const wqd_rollback_point point{2, 0x12345, 0x40};
  EXPECT_EQ(ctrl->setRollbackPointIO(point, false), 0u);
  // The slot is stored as 0x and eight digits; the newline in the search text also proves that
  // nothing follows them.
  EXPECT_NE(text(file()).find("Rollback Slot Number=0x00000002\n"), std::string::npos);
  EXPECT_EQ(text(file().string() + ".back"), before);

  wqd_rollback_point back{};
  ASSERT_EQ(driver.get_rollback_point(&back), 0);
  EXPECT_EQ(back.slot, 2u);
  EXPECT_EQ(back.metadata_fe_lsn, 0x12345u);
  EXPECT_EQ(back.fsd_lsn, 0x40u);
  // Nothing else of the file changed, and no temporary file stays behind.
  EXPECT_EQ(without({"Rollback "}), [&] {
    // The earlier text goes through the same line filter as without(), so both sides get the same
    // line endings and only real differences show.
    std::istringstream in(before);
    std::string out;
    for (std::string line; std::getline(in, line);)
      if (line.rfind("Rollback ", 0) != 0) out += line + "\n";
    return out;
  }());
  // A name without ".conf." gives npos on both sides, and a ".conf.back" name gives the same
  // offset twice. A leftover such as "x.conf.tmp" gives 1 against npos and fails.
  for (const auto& e : std::filesystem::directory_iterator(file().parent_path()))
    EXPECT_EQ(e.path().filename().string().find(".conf."), e.path().filename().string().rfind(".conf.back"))
        << e.path();
}

TEST_F(StateFile, MissingRollbackKeysAreAdded) {
  // Only two of the keys go, so the write has to add lines as well as cope with what is left of
  // the old point.
  rewrite(without({"Rollback Slot Number=", "Rollback FSD LSN="}));
  wqd_rollback_point back{};
  ASSERT_NE(driver.get_rollback_point(&back), 0);  // the driver cannot read a point now

  const wqd_rollback_point point{3, 0x777, 0x88};
  EXPECT_EQ(ctrl->setRollbackPointIO(point, true), 0u);
  ASSERT_EQ(driver.get_rollback_point(&back), 0);
  EXPECT_EQ(back.slot, 3u);
  EXPECT_EQ(back.metadata_fe_lsn, 0x777u);
  EXPECT_EQ(back.fsd_lsn, 0x88u);
  // Added once, inside the section the driver keeps them in.
  const std::string t = text(file());
  // Equal first and last offsets mean the key does not appear twice.
  EXPECT_EQ(t.find("Rollback Slot Number="), t.rfind("Rollback Slot Number="));
  EXPECT_LT(t.find("[qrs_property]"), t.find("Rollback FSD LSN="));
}

TEST_F(StateFile, MissingFileThrowsTheFlagsCode) {
  std::filesystem::remove(file());
  for (bool backtrack : {false, true}) {
    try {
      ctrl->setRollbackPointIO(wqd_rollback_point{1, 2, 3}, backtrack);
      // FAIL returns from the test, so a missing exception for the first flag also skips the
      // second flag and the checks below.
      FAIL() << "no exception";
    } catch (const WQDUtilityLibException& e) {
      EXPECT_EQ(e.getResult(), backtrack ? 0x00150600u : 0x00150500u);
    }
  }
  DriveCtrl::MountInfo info;
  // Without the file this call reports false and the next one returns a code; neither throws as
  // setRollbackPointIO does.
  EXPECT_FALSE(ctrl->getMountInformationFromIO(info));
  wqd_get_devinfo dev{};
  EXPECT_EQ(ctrl->getDeviceInformation(dev), 0x00150100u);
}

TEST_F(StateFile, MountInformationKeys) {
  std::string t = without({"Volume Status=", "Information Version=", "Mount Status="});
  t += "Mount Status=zz\nInformation Version=0x25\nAccess Mode=0x00000003\n";
  rewrite(t);
  DriveCtrl::MountInfo info;
  ASSERT_TRUE(ctrl->getMountInformationFromIO(info));
  EXPECT_FALSE(info.hasVolumeStatus);
  EXPECT_FALSE(info.hasMountStatus);  // no digits
  EXPECT_TRUE(info.hasVolumeType);
  EXPECT_EQ(info.volumeType, 2);
  EXPECT_TRUE(info.hasAccessMode);
  EXPECT_EQ(info.accessMode, 3u);  // the later line wins
  EXPECT_TRUE(info.hasMediumType);
}

TEST_F(StateFile, DeviceInformationAndSerialNumber) {
  std::string t = without({"Medium Unique ID=", "Product Serial Number="});
  t += "Medium Unique ID=41 42 43 44\nProduct Serial Number=VD0000SERIAL0001\n";
  rewrite(t);
  wqd_get_devinfo dev{};
  // The fill covers bytes 48 to 79, which makes bytes the call leaves alone visible afterwards.
  std::memset(reinterpret_cast<uint8_t*>(&dev) + 48, 0xEE, 32);
  ASSERT_EQ(ctrl->getDeviceInformation(dev), 0u);
  const auto* bytes = reinterpret_cast<const uint8_t*>(&dev);
  EXPECT_STREQ(reinterpret_cast<const char*>(bytes + 9), "QRS-K740U");
  // The serial has 16 characters, so it fills bytes 31 to 46 and its terminator sits at 47, right
  // before the unique ID.
  EXPECT_STREQ(reinterpret_cast<const char*>(bytes + 31), "VD0000SERIAL0001");
  // The file holds the ID as hex numbers: 41 42 43 44 become the bytes of "ABCD" at 48 to 51.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes + 48), 4), "ABCD");
  EXPECT_EQ(bytes[52], 0xEE);  // numbers that are missing leave their bytes

  const std::string sg = "sg" + std::to_string(drive.sg_number());
  EXPECT_TRUE(ctrl->compareSerialNoFromIO(sg, "VD0000SERIAL0001"));
  // One character short, so a mere prefix of the stored serial must not count as a match.
  EXPECT_FALSE(ctrl->compareSerialNoFromIO(sg, "VD0000SERIAL000"));
  EXPECT_FALSE(ctrl->compareSerialNoFromIO("sg99", "VD0000SERIAL0001"));
}

}  // namespace
