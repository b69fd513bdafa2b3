// Drive and volume information, cartridge type, protection, eject and alarm
// over the virtual drive with no volume mounted (the state file stands for
// the last mount).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "DriveCtrl.h"
#include "MediaNames.h"
#include "UtilResult.h"
#include "facade_rig.h"

using namespace WqdUtilityLib;
using facade_testing::Rig;
namespace fs = std::filesystem;

namespace {

void writeStateFile(Rig& rig, uint32_t status, uint32_t reasons, uint8_t medium = 0xE1, uint8_t volumeStatus = 0x81) {
  char text[512];
  std::snprintf(text, sizeof text,
                "[mount_info]\nMount Status=0x%08X\nWrite Protect Reason=0x%08X\nAccess Mode=0x00000000\n"
                "Medium Type=0x%02X\nVolume Status=0x%02X\nInformation Version=0x10\n",
                status, reasons, medium, volumeStatus);
  rig.writeSystemFile("/etc/qorv/jexudf/jexudf_" + rig.drive.sg_node().substr(5) + ".conf", text);
}

WQDUtility::GetInformationSelect all() {
  WQDUtility::GetInformationSelect s;
  s.driveInformation = s.hoursMeter = s.alarmCode = s.mountInformation = s.mediaInformation = true;
  return s;
}

// The shell's stand-in for the desktop: records what it was asked to run.
void placeEjectStandIn(Rig& rig) {
  const std::string script = rig.host("/usr/bin/eject");
  fs::create_directories(fs::path(script).parent_path());
  std::ofstream(script) << "#!/bin/sh\nexec '" << jex::sim::VirtualDrive::program_path() << "' remove --dir '"
                        << rig.drive.state_dir().string() << "'\n";
  ::chmod(script.c_str(), 0755);
}

}  // namespace

TEST(Information, NothingSelectedTouchesNoDrive) {
  Rig rig;
  rig.drive.clear_command_log();
  WQDUtility::Information info;
  info.modelName = std::string("stale");
  ASSERT_EQ(rig.utility.getInformation(WQDUtility::GetInformationSelect{}, info, nullptr), 0u);
  EXPECT_FALSE(info.modelName || info.serialNumber || info.mountInfo || info.alarmCode || info.hoursMeter);
  EXPECT_TRUE(rig.drive.command_log().empty());
}

TEST(Information, UnmountedCartridgeGivesIdentityCountersAlarmAndTheStateFilesMountState) {
  Rig rig("QRS-K740U", "1800", true);
  writeStateFile(rig, 0, 0);
  WQDUtility::Information info;
  ASSERT_EQ(rig.utility.getInformation(all(), info, nullptr), 0u);
  EXPECT_EQ(info.modelName.value_or(""), "QRS-K740U");
  EXPECT_EQ(info.serialNumber.value_or(""), "VD0000SERIAL0001");
  EXPECT_EQ(info.firmwareVersion.value_or(""), "1800");
  EXPECT_FALSE(info.mountPath);
  ASSERT_TRUE(info.hoursMeter);
  EXPECT_EQ(info.hoursMeter->kind, 4u);
  ASSERT_TRUE(info.alarmCode);
  EXPECT_EQ(info.alarmCode->mainCode, 0);
  ASSERT_TRUE(info.mountInfo);
  EXPECT_EQ(info.mountInfo->mountStatus.value_or(1), 0u);
  EXPECT_EQ(info.mountInfo->mediumType.value_or(0), 0xE1);
  EXPECT_EQ(info.mountInfo->volumeType.value_or(9), 1);
  EXPECT_FALSE(info.mountInfo->enableAllDelete || info.mountInfo->enableFinalize || info.mountInfo->enableRollback);
  EXPECT_TRUE(info.mountInfo->disableOrEnableCMWrite);
  // Nothing mounted: no figures of the volume.
  EXPECT_FALSE(info.mediaCapacity || info.numberOfFiles || info.volumeLabel || info.vendor);
  const auto meters = rig.commands(0xC4);
  ASSERT_EQ(meters.size(), 1u);
  EXPECT_EQ((meters[0][8] << 8) | meters[0][9], 120);
}

TEST(Information, BlankAndEmptyDrives) {
  {
    Rig rig("QRS-K740U", "1800", true);
    writeStateFile(rig, KVXFS_MOUNT_STATUS_BLANK_MEDIA, 0);
    WQDUtility::GetInformationSelect s;
    s.mountInformation = true;
    WQDUtility::Information info;
    ASSERT_EQ(rig.utility.getInformation(s, info, "QRS-K740U"), 0u);
    ASSERT_TRUE(info.mountInfo);
    EXPECT_EQ(info.mountInfo->mountStatus.value_or(0), KVXFS_MOUNT_STATUS_BLANK_MEDIA);
  }
  Rig rig("QRS-K740U", "1800", false);
  writeStateFile(rig, 0, 0);
  WQDUtility::Information info;
  ASSERT_EQ(rig.utility.getInformation(all(), info, nullptr), 0u);
  EXPECT_TRUE(info.modelName);
  EXPECT_FALSE(info.mountInfo);  // no medium: the state file is not used
}

TEST(Information, AlarmsOfTheDriveTheSystemGuardAndTheTransferLength) {
  {
    Rig rig("QRS-K740U", "1800", true);
    writeStateFile(rig, KVXFS_MOUNT_STATUS_SYSTEM_GUARD, 0);
    WQDUtility::GetInformationSelect s;
    s.alarmCode = true;
    WQDUtility::Information info;
    ASSERT_EQ(rig.utility.getInformation(s, info, nullptr), 0u);
    ASSERT_TRUE(info.alarmCode);
    EXPECT_EQ(info.alarmCode->mainCode, 0x22);
    EXPECT_EQ(info.alarmCode->subCode, 0x001);
    // A drive alarm of its own wins, and clearing it is checked on the drive.
    {
      DriveCtrl ctrl(rig.drive.sg_node(), false, nullptr);
      ASSERT_EQ(ctrl.open(), 0u);
      ASSERT_EQ(ctrl.driveControl(ctrl.serialNumber(), 1, 0x5A), 0u);
    }
    ASSERT_EQ(rig.utility.getInformation(s, info, nullptr), 0u);
    EXPECT_EQ(info.alarmCode->mainCode, 0x5A);
    ASSERT_EQ(rig.utility.doClearAlarm(), 0u);
    ASSERT_EQ(rig.utility.getInformation(s, info, nullptr), 0u);
    EXPECT_EQ(info.alarmCode->mainCode, 0x22);  // the guard again
  }
  Rig rig("QRS-K850F", "1800", false);
  WQDUtility byBlock(rig.drive.block_device(), nullptr);
  WQDUtility::GetInformationSelect s;
  s.alarmCode = true;
  WQDUtility::Information info;
  ASSERT_EQ(byBlock.getInformation(s, info, nullptr), 0u);
  EXPECT_EQ(info.alarmCode.value_or(WQDUtility::AlarmCode{}).mainCode, 0);
  std::ofstream(rig.host("/sys/block/" + rig.drive.block_name() + "/queue/max_sectors_kb")) << "256\n";
  ASSERT_EQ(byBlock.getInformation(s, info, nullptr), 0u);
  ASSERT_TRUE(info.alarmCode);
  EXPECT_EQ(info.alarmCode->mainCode, 0x91);
  EXPECT_EQ(info.alarmCode->subCode, 0x558);
}

TEST(Information, HoursMeterRequestFollowsTheModel) {
  Rig rig("QRS-K61U", "1300", false);
  WQDUtility::GetInformationSelect s;
  s.hoursMeter = true;
  WQDUtility::Information info;
  ASSERT_EQ(rig.utility.getInformation(s, info, "QRS-K61U"), 0u);
  ASSERT_TRUE(info.hoursMeter);
  EXPECT_EQ(info.hoursMeter->kind, 0u);
  EXPECT_EQ(info.hoursMeter->dataStructureLength, 54);
  const auto meters = rig.commands(0xC4);
  ASSERT_EQ(meters.size(), 1u);
  EXPECT_EQ((meters[0][8] << 8) | meters[0][9], 56);
}

TEST(MediaNames, IdentifiersAndNamesByAttributeAndTable) {
  struct Case {
    uint64_t capacity;
    uint8_t generation, kind;
    const char* shortId;
    const char* longId;
  } cases[] = {
      {300303777792ULL, 1, 0x00, "QCR1-RE-300", "Lumivault 1 Rewritable 300GB"},
      {1201240276992ULL, 1, 0x00, "QCR1-RE-1200", "Lumivault 1 Rewritable 1200GB"},
      {1536021233664ULL, 1, 0x80, "QCR1-WO-1500", "Lumivault 1 Write-Once 1500GB"},
      {999999999ULL, 1, 0x80, "QCR1-WO-0", "Lumivault 1 Write-Once 0GB"},
      {5500062920704ULL, 3, 0x01, "QCR3-CL-5500", "Lumivault 3 Cleaning 5500GB"},
      {12000000000ULL, 2, 0x42, "QCR2-??-12", "Lumivault 2 Unknown-Type 12GB"},
  };
  for (const auto& c : cases) {
    jexmam_mpid_set_t set{};
    derive_umpid_formal(set, c.generation, c.kind, c.capacity);
    EXPECT_STREQ(set.umpid_short, c.shortId);
    EXPECT_STREQ(set.umpid_long, c.longId);
  }
  std::map<uint16_t, std::vector<uint8_t>> attrs = {{0x1101, {1}}, {0x1102, {12}}};
  auto reader = [&](uint16_t id) -> std::optional<std::vector<uint8_t>> {
    auto it = attrs.find(id);
    if (it == attrs.end()) return std::nullopt;
    return it->second;
  };
  WQDUtility::Information info;
  nameMedia("QRS-K62U", "QORV    ", 0xE2, reader, info);
  EXPECT_EQ(info.productName.value_or(""), "QCR101RE");
  EXPECT_EQ(info.umpid_short.value_or(""), "QCR1-RE-300");
  EXPECT_EQ(info.umpid_long.value_or(""), "Lumivault 1 Rewritable 300GB");
  // Another model: the medium's own name and figures, blanks of a name ignored.
  attrs[0x1104] = {' ', ' ', 'N', 'A', 'M', 'E', ' ', 0, 'x'};
  attrs[0x1105] = {2};
  attrs[0x0408] = {0x80};
  attrs[0x1103] = {0, 0, 0x03, 0x00, 0x5E, 0xD8, 0x1F, 0x00};
  WQDUtility::Information other;
  nameMedia("QRS-K850U", "QORV    ", 0xF1, reader, other);
  EXPECT_EQ(other.productName.value_or(""), "NAME");
  EXPECT_EQ(other.umpid_short.value_or(""), "QCR2-WO-3300");
  attrs[0x1104] = {' ', ' '};
  attrs.erase(0x1103);
  attrs[0x1102] = {11};
  WQDUtility::Information byTable;
  nameMedia("QRS-K850U", "QORV    ", 0xF1, reader, byTable);
  EXPECT_EQ(byTable.productName.value_or(""), "QCR6060R");
  EXPECT_EQ(byTable.umpid_short.value_or(""), "QCR2-WO-3300");
  attrs[0x1101] = {0};
  WQDUtility::Information unknown;
  nameMedia("QRS-K850U", "QORV    ", 0xF1, reader, unknown);
  EXPECT_EQ(unknown.productName.value_or(""), "UNKNOWN MEDIA");
  EXPECT_EQ(unknown.umpid_short.value_or(""), "UnknownMedia");
  EXPECT_EQ(unknown.umpid_long.value_or(""), "Unknown Media");
}

TEST(Cartridge, TypeIsAskedOnlyOfModelsThatKnowIt) {
  {
    Rig rig("QRS-K61U", "1300", true);
    uint8_t type = 0xFF;
    ASSERT_EQ(rig.utility.getCartridgeType(type), 0u);
    EXPECT_EQ(type, 0);
    EXPECT_TRUE(rig.commands(0x1A).empty());
  }
  Rig rig("QRS-K740U", "1800", true);
  uint8_t type = 0xFF;
  ASSERT_EQ(rig.utility.getCartridgeType(type), 0u);
  EXPECT_NE(type, 0xFF);
  EXPECT_EQ(rig.commands(0x1A).size(), 1u);
}

TEST(Cartridge, ProtectionIsSetAndClearedOnTheCartridgeAndTheDesktopIsAskedBack) {
  Rig rig("QRS-K740U", "1800", true);
  writeStateFile(rig, 0, 0);
  WQDUtility byBlock(rig.drive.block_device(), &rig.recorder);
  ASSERT_EQ(byBlock.doCMWriteProtect(true, true), 0u);
  ASSERT_TRUE(rig.drive.attribute(0x0D03));
  EXPECT_EQ(rig.drive.attribute(0x0D03)->at(0), 1);
  // Already protected: refused without a command.
  rig.drive.clear_command_log();
  EXPECT_EQ(byBlock.doCMWriteProtect(true, true), 0x0C000001u);
  EXPECT_TRUE(rig.commands(0x8D).empty());
  EXPECT_TRUE(rig.commands(0xDB).empty());
  // The volume's mount state names the protection: it may be cleared.
  writeStateFile(rig, 0, KVXFS_WRITE_PROTECT_CM_SETTINGS);
  ASSERT_EQ(byBlock.doCMWriteProtect(false, true), 0u);
  EXPECT_EQ(rig.drive.attribute(0x0D03)->at(0), 0);
  EXPECT_FALSE(rig.drive.write_enabled());  // the drive's protection is back
  ASSERT_FALSE(rig.recorder.commands.empty());
  EXPECT_EQ(rig.recorder.commands.back(), "/usr/bin/udisksctl mount -b " + rig.drive.block_device());
}

TEST(Cartridge, ProtectionWithoutKeepingTheCartridgeEjectsItAfterTheChange) {
  Rig rig("QRS-K740U", "1800", true);
  writeStateFile(rig, 0, 0);
  placeEjectStandIn(rig);
  ASSERT_EQ(rig.utility.doCMWriteProtect(true, false), 0u);
  EXPECT_EQ(rig.drive.attribute(0x0D03)->at(0), 1);
  EXPECT_EQ(rig.utility.doEject(), result::MEDIA_NOT_EXIST);  // already out
}

TEST(Cartridge, EjectNeedsACartridgeAndRemovesIt) {
  Rig rig("QRS-K740U", "1800", true);
  placeEjectStandIn(rig);
  ASSERT_EQ(rig.utility.doEject(), 0u);
  EXPECT_EQ(rig.utility.doEject(), result::MEDIA_NOT_EXIST);
  Rig empty("QRS-K740U", "1800", false);
  placeEjectStandIn(empty);
  EXPECT_EQ(empty.utility.doEject(), result::MEDIA_NOT_EXIST);
}
