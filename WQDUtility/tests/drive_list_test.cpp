// The drive list over a scripted command channel: what the real tool cannot
// be made to do on demand (a read that fails for one drive).
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "DriveInfoManager.h"
#include "FakeDaemon.h"
#include "QtTestSupport.h"
#include "jex/platform/paths.h"

namespace {

namespace fs = std::filesystem;
using jexutility_testing::FakeDaemon;
using jexutility_testing::waitUntil;

// A drive whose read fails keeps its last row, marked stale, and the page is
// told; it comes back fresh with the next good read.
TEST(DriveList, ADriveWhoseReadFailsKeepsItsRowMarkedStale) {
  if (geteuid() != 0) GTEST_SKIP() << "operators believe only a daemon that runs as root; run as root";
  for (const char* d : {"/dev/sdq", "/dev/sdr"}) {
    fs::create_directories(fs::path(jex::platform::host_path(d)).parent_path());
    std::ofstream(jex::platform::host_path(d));
  }
  std::atomic<bool> failSdr{false};
  FakeDaemon daemon([&](FakeDaemon::Session& s) {
    const bool sdr = s.command.find("/dev/sdr") != std::string::npos;
    if (sdr && failSdr) {
      s.line("error=0x00220001");
    } else {
      s.line(sdr ? "modelName:\"QRS-K740U\"" : "modelName:\"QRS-K850U\"");
      s.line(sdr ? "serialNumber:\"R1\"" : "serialNumber:\"Q1\"");
      s.line("success");
    }
    s.exit();
  });
  qRegisterMetaType<QList<DeviceInformation>>("QList<DeviceInformation>");
  DriveInfoManager model;
  int updates = 0;
  QObject::connect(&model, &DriveInfoManager::onUpdateDevices, [&] { ++updates; });
  QList<DeviceInformation> devices{{"/dev/sdq", "/dev/sg7", ""}, {"/dev/sdr", "/dev/sg8", ""}};
  ASSERT_TRUE(QMetaObject::invokeMethod(&model, "on_update_devices_from_DeviceListener",
                                        Q_ARG(QList<DeviceInformation>, devices)));
  ASSERT_TRUE(waitUntil([&] { return model.getDriveInfos().size() == 2 && updates == 1; }));

  failSdr = true;
  model.updateAllDrives();
  ASSERT_TRUE(waitUntil([&] { return updates == 2; }));
  QVariantList rows = model.getDriveInfos();
  ASSERT_EQ(rows.size(), 2);
  EXPECT_EQ(rows[0].toMap().value("serialNumber").toString(), QString("R1"));
  EXPECT_EQ(rows[0].toMap().value("stale"), QVariant(true));
  EXPECT_FALSE(rows[1].toMap().contains("stale"));

  failSdr = false;
  model.updateAllDrives();
  ASSERT_TRUE(waitUntil([&] { return updates == 3; }));
  rows = model.getDriveInfos();
  ASSERT_EQ(rows.size(), 2);
  EXPECT_FALSE(rows[0].toMap().contains("stale"));

  // Requests during a cycle are coalesced into one more cycle.
  model.updateAllDrives();
  model.updateAllDrives();
  model.updateAllDrives();
  ASSERT_TRUE(waitUntil([&] { return updates >= 5; }));
  QThread::msleep(500);
  QCoreApplication::processEvents();
  EXPECT_EQ(updates, 5);
  model.shutdown();
}

}  // namespace
