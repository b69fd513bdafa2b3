// The drive list and the operators over the real daemon, which runs the real
// operations program, on virtual drives.
// The drive simulator first: its records use names Qt takes as keywords.
#include "jex/sim/virtual_drive.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "DriveInfoManager.h"
#include "JEXBridgeObject.h"
#include "OperatorHarness.h"
#include "DaemonRig.h"
#include "Operators.h"
#include "SocketFrame.h"
#include "jex/platform/paths.h"

namespace {

namespace fs = std::filesystem;
using jexutility_testing::OperatorRun;
using jexutility_testing::waitUntil;
using jexutility_testing::Daemon;
using jexutility_testing::link;
using jexutility_testing::runToEnd;

// Runs the drive list, the settings and log operators and a firmware update against a daemon
// process, with virtual drives as the hardware. The fixture links the programs under the test root
// and creates two drives, but each test starts the daemon itself, so it can first arrange what the
// daemon will find. Results arrive through the Qt event loop, as rows of a DriveInfoManager or as
// notices in an OperatorRun, which is why the tests wait before they read them.
jex::sim::VirtualDrive::Options driveOptions(const char* product, const char* serial) {
  jex::sim::VirtualDrive::Options o;
  o.spec.product = product;
  o.spec.serial = serial;
  return o;
}

class RealDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp at once, so nothing is linked and no drive is created.
    if (geteuid() != 0) GTEST_SKIP() << "the daemon serves root; run as root";
    for (const char* d : {"/usr/sbin", "/usr/bin", "/tmp", "/opt/qorv/jexudf"})
      fs::create_directories(jex::platform::host_path(d));
    link(JEX_TOOL_PATH, "/usr/sbin/jexutility-tools");
    link(JEX_DRIVE_ALL_PATH, "/usr/bin/jex-drive.all");
    link(JEX_DRIVE_ADD_PATH, "/usr/bin/jex-drive.add");
    // The creation order is the reverse of the list order: this drive is drives[0] but lands in
    // row 1, because rows are ordered by model and QRS-K740U sorts before QRS-K850U.
    drives.push_back(std::make_unique<jex::sim::VirtualDrive>(driveOptions("QRS-K850U", "VDB00002")));
    drives.push_back(std::make_unique<jex::sim::VirtualDrive>(driveOptions("QRS-K740U", "VDA00001")));
  }
  // Also runs after a skipped SetUp, so both calls have to cope with a model never initialized and
  // a daemon never started. The model is shut down while the daemon is still there.
  void TearDown() override {
    model.shutdown();
    daemon.stop();
  }
  // Tests for an exact count and returns at once if it already holds. It therefore shows a change
  // only where the count was different before, as when a restart takes the list from 2 rows to 1.
  bool waitRows(size_t n, int seconds = 120) {
    return waitUntil([&] { return static_cast<size_t>(model.getDriveInfos().size()) == n; }, seconds);
  }
  // Builds the operator from the given arguments, shares it with a new bridge and starts the run.
  // The bridge is not deleted here; callers see it go through waitGone.
  template <class Op, class... A>
  OperatorRun& runOperator(OperatorRun& run, A&&... args) {
    auto* b = new JEXSpecificOperationBridge();
    b->setOperator(std::make_shared<Op>(std::forward<A>(args)...));
    run.start(b);
    return run;
  }

  // Members are destroyed in reverse order, so the drives outlast both the daemon and the model.
  std::vector<std::unique_ptr<jex::sim::VirtualDrive>> drives;
  Daemon daemon;
  DriveInfoManager model;
};

// Two drives give two rows, ordered by model, each with its device and the
// information the tool read.
TEST_F(RealDaemon, TheDriveListShowsEachVirtualDrive) {
  daemon.start();
  int updates = 0;
  // Connected before initialize, so the first update is counted too.
  QObject::connect(&model, &DriveInfoManager::onUpdateDevices, [&] { ++updates; });
  model.initialize();
  ASSERT_TRUE(waitRows(2));
  const QVariantList rows = model.getDriveInfos();
  const QVariantMap first = rows[0].toMap(), second = rows[1].toMap();
  EXPECT_EQ(first.value("modelName").toString(), QString("QRS-K740U"));
  EXPECT_EQ(first.value("serialNumber").toString(), QString("VDA00001"));
  EXPECT_EQ(first.value("deviceName").toString(), QString::fromStdString(drives[1]->block_device()));
  EXPECT_EQ(second.value("modelName").toString(), QString("QRS-K850U"));
  EXPECT_EQ(second.value("firmwareVersion").toString(), QString("1800"));
  EXPECT_EQ(second.value("mainCode").typeId(), QMetaType::UInt);
  EXPECT_FALSE(second.contains("mediaCapacity")) << "no volume is mounted: the figure has no value";
  // Only a lower bound, because the number of updates it takes to reach two rows is not fixed.
  EXPECT_GE(updates, 1);
  EXPECT_EQ(model.getBlockDeviceNameFormSerialNumber("VDB00002"),
            QString::fromStdString(drives[0]->block_device()));
  EXPECT_EQ(model.getBlockDeviceNameFormSerialNumber("nope"), QString());

  // A drive held by an operation keeps its row and is not read again.
  model.specificDriveOperationStart("VDB00002");
  EXPECT_TRUE(model.hasLockedDrive());
  model.updateAllDrives();
  ASSERT_TRUE(waitRows(2));
  model.specificDriveOperationFinished();
  EXPECT_FALSE(model.hasLockedDrive());
  ASSERT_TRUE(waitRows(2));
}

// A program started before the daemon, and one whose daemon restarts, learns
// of the drives once the daemon is there.
TEST_F(RealDaemon, TheListenerReconnectsUntilTheDaemonIsThere) {
  model.initialize();
  // Gives the listener time without a daemon. The sleep handles no events in this thread, and the
  // list must still be empty afterwards.
  QThread::msleep(1500);
  EXPECT_EQ(model.getDriveInfos().size(), 0);
  daemon.start();
  ASSERT_TRUE(waitRows(2));
  daemon.stop();
  // Drops the last drive, VDA00001, while no daemon runs. The count has to fall from 2 to 1, so
  // the old list cannot satisfy the next wait.
  drives.pop_back();
  daemon.start();
  ASSERT_TRUE(waitRows(1)) << "the restarted daemon's list did not arrive";
  EXPECT_EQ(model.getDriveInfos()[0].toMap().value("serialNumber").toString(), QString("VDB00002"));
}

// Writes four settings through one bridge and reads them through another, so the values must have
// outlived the first operation. Writing yields only a result notice; reading yields one notice per
// setting and then the result, 4 + 1 = 5.
TEST_F(RealDaemon, SettingsAreWrittenAndReadBack) {
  daemon.start();
  {
    OperatorRun run;
    auto* b = new JEXSpecificOperationBridge();
    b->initializeForSetUserSetting({{"recInhibit", true}, {"verifyOnWrite", false}, {"defaultVolType", 1.0},
                                    {"dfltFsFlshPlcy", 1}});
    run.start(b);
    ASSERT_TRUE(run.waitGone());
    ASSERT_EQ(run.notices.size(), 1u);
    EXPECT_EQ(run.notices[0].value("result").toUInt(), 0u);
  }
  OperatorRun run;
  auto* b = new JEXSpecificOperationBridge();
  b->initializeForGetUserSetting();
  run.start(b);
  ASSERT_TRUE(run.waitGone());
  ASSERT_EQ(run.notices.size(), 5u);
  EXPECT_EQ(run.notices[0].value("recInhibit"), QVariant(true));
  EXPECT_EQ(run.notices[1].value("verifyOnWrite"), QVariant(false));
  // Sent as the double 1.0, read back as the unsigned number 1.
  EXPECT_EQ(run.notices[2].value("defaultVolType").toUInt(), 1u);
  EXPECT_EQ(run.notices[3].value("dfltFsFlshPlcy").toUInt(), 1u);
  EXPECT_EQ(run.notices[4].value("result").toUInt(), 0u);
}

// Runs four operators in turn against one daemon, each in its own scope, so one run's bridge is
// gone and its notices are dropped before the next begins.
TEST_F(RealDaemon, FirmwareVersionsAndLogOperations) {
  std::ofstream(jex::platform::host_path("/opt/qorv/jexudf/JEXUtility.dat"))
      << "QRS-K850U Version=1900\nQRS-K740U Version=1700\n";
  daemon.start();
  {
    OperatorRun run;
    runOperator<FirmwareVersionCollector>(run);
    ASSERT_TRUE(run.waitGone());
    ASSERT_EQ(run.notices.size(), 2u);
    const QVariantList versions = run.notices[0].value("updatedVersions").toList();
    ASSERT_EQ(versions.size(), 2);
    // The data file names QRS-K850U first, yet the list starts with QRS-K740U, so version 1900 is
    // expected at index 1.
    EXPECT_EQ(versions[0].toMap().value("modelName").toString(), QString("QRS-K740U"));
    EXPECT_EQ(versions[1].toMap().value("versionNumber").toString(), QString("1900"));
    EXPECT_EQ(run.notices[1].value("result").toUInt(), 0u);
  }
  {
    OperatorRun run;
    runOperator<GetLogExportDestination>(run);
    ASSERT_TRUE(run.waitGone());
    ASSERT_EQ(run.notices.size(), 2u);
    EXPECT_EQ(run.notices[0].value("notifyLogExportDestination").toString(), QString("/"));
    EXPECT_EQ(run.notices[1].value("result").toUInt(), 0u);
  }
  {
    OperatorRun run;
    runOperator<LogFileGC>(run);
    ASSERT_TRUE(run.waitGone());
    ASSERT_EQ(run.notices.size(), 1u);
    EXPECT_TRUE(run.notices[0].contains("result"));
  }
  {
    OperatorRun run;
    runOperator<LogCollector>(run, nullptr, nullptr);
    ASSERT_TRUE(run.waitGone());
    // The number of notices is left open here; what counts is that the last one carries the
    // result.
    ASSERT_FALSE(run.notices.empty());
    EXPECT_TRUE(run.notices.back().contains("result"));
  }
}

// The update succeeds in the tool; the bridge completes only when the daemon
// reports the same drive again.
TEST_F(RealDaemon, AFirmwareUpdateCompletesWhenTheDriveIsReportedAgain) {
  {
    // The enclosing braces close the stream, so the whole image is written out before the daemon
    // starts.
    std::ofstream image(jex::platform::host_path("/opt/qorv/jexudf/fw.bin"), std::ios::binary);
    // The cast keeps the low eight bits: i = 37 gives 259, stored as 3. Since 7 is odd, the
    // pattern runs through all 256 byte values before it repeats.
    for (int i = 0; i < 200000; ++i) image.put(static_cast<char>(i * 7));
  }
  std::ofstream(jex::platform::host_path("/opt/qorv/jexudf/JEXUtility.dat"))
      << "QRS-K850U Version=1900\nQRS-K850UApl=fw.bin\n";
  // The drive refuses a firmware download with a cartridge inside.
  drives.clear();
  auto o = driveOptions("QRS-K850U", "VDB00002");
  o.spec.cartridge = false;
  // Must stay the first drive added, because the arrival sent further down takes its block name
  // from drives[0].
  drives.push_back(std::make_unique<jex::sim::VirtualDrive>(o));
  drives.push_back(std::make_unique<jex::sim::VirtualDrive>(driveOptions("QRS-K740U", "VDA00001")));
  daemon.start();
  // The lock taken for the update shows on this shared manager, not on the fixture's model.
  // TearDown only handles the model, so the test shuts this one down itself.
  auto& shared = DriveInfoManager::instance();
  shared.initialize();
  ASSERT_TRUE(waitUntil([&] { return shared.getDriveInfos().size() == 2; }, 120));
  JEXBridgeObject bridgeObject(nullptr);
  auto* bridge = qobject_cast<JEXFirmwareUpdateBridge*>(bridgeObject.doFirmwareUpdate("VDB00002"));
  ASSERT_NE(bridge, nullptr);
  OperatorRun run;
  run.start(bridge);
  EXPECT_TRUE(shared.hasLockedDrive());
  // Waits for the operator's end, which comes before the bridge's: the bridge must still be there
  // afterwards.
  ASSERT_TRUE(run.waitFinished(120));
  ASSERT_TRUE(run.has("notifyReseted")) << "the tool's update did not succeed: "
                                        << (run.notices.empty() ? 0u : run.notices.back().value("result").toUInt())
                                        << (run.errors.empty() ? "" : run.errors.back());
  // A result sent too early gets 300 ms and a pass of the event loop to show up; without them its
  // absence would say little.
  QThread::msleep(300);
  QCoreApplication::processEvents();
  EXPECT_FALSE(run.has("result"));
  ASSERT_FALSE(run.bridge.isNull());
  // The drive is back: its arrival as the drive report program sends it.
  ASSERT_EQ(runToEnd({JEX_DRIVE_ADD_PATH, drives[0]->block_name()}), 0);
  ASSERT_TRUE(run.waitGone(120));
  EXPECT_EQ(run.notices.back().value("result"), QVariant(0));
  // Waited for rather than read once, since the lock may be released after the bridge has gone.
  EXPECT_TRUE(waitUntil([&] { return !shared.hasLockedDrive(); }));
  shared.shutdown();
}

}  // namespace
