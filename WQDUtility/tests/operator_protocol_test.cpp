// Operators over a scripted stand-in of the daemon's command channel: the
// dialogue details the real tool cannot be made to show on demand.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "DriveInfoManager.h"
#include "FakeDaemon.h"
#include "FileAccessServer.h"
#include "OperatorHarness.h"
#include "Operators.h"
#include "jex/platform/paths.h"
#include "jex/testing/inherit_marker.h"

namespace {

namespace fs = std::filesystem;
using jexutility_testing::FakeDaemon;
using jexutility_testing::OperatorRun;
using jexutility_testing::waitUntil;
using Session = FakeDaemon::Session;

// The program's own file-access server, listening while this lives (once
// per test process).
class ListeningFileServer {
 public:
  ListeningFileServer() {
    FileAccessServer::instance().initialize();
    listening_ = waitUntil([] { return FileAccessServer::instance().listening(); }, 60);
  }
  ~ListeningFileServer() { FileAccessServer::instance().terminate(); }
  bool listening() const { return listening_; }

 private:
  bool listening_ = false;
};

class OperatorProtocol : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "operators believe only a daemon that runs as root; run as root";
    fs::create_directories(jex::platform::host_path("/tmp"));
  }
  template <class Op, class... A>
  JEXSpecificOperationBridge* bridgeFor(A&&... args) {
    auto* b = new JEXSpecificOperationBridge();
    b->setOperator(std::make_shared<Op>(std::forward<A>(args)...));
    return b;
  }
};

TEST_F(OperatorProtocol, WithoutTheDaemonOneErrorResultThenTheEnd) {
  JEXUtility::SocketServer::delete_socketfile(31400);
  OperatorRun run;
  run.start(bridgeFor<Finalizer>("S1"));
  ASSERT_TRUE(run.waitGone());
  EXPECT_TRUE(run.finished);
  EXPECT_EQ(run.errors.size(), 1u);
  ASSERT_EQ(run.notices.size(), 1u);
  EXPECT_EQ(run.notices[0].value("result"), QVariant::fromValue<uint>(RunFailure::kDaemonUnreachable));
}

TEST_F(OperatorProtocol, TheRunEndsAtCommandExitEvenWhenTheConnectionStaysOpen) {
  FakeDaemon daemon([](Session& s) {
    s.line("nortifyProgress:\"50\"");
    s.line("success");
    s.line("nortifyProgress:\"99\"");  // after the result: dropped
    s.exit();
    // The connection is left open: the operator must not wait for its end.
    s.input(5);
  });
  OperatorRun run;
  run.start(bridgeFor<Finalizer>("S1"));
  ASSERT_TRUE(run.waitGone());
  ASSERT_EQ(run.notices.size(), 2u);
  EXPECT_EQ(run.notices[0].value("nortifyProgress").toUInt(), 50u);
  EXPECT_EQ(run.notices[1].value("result"), QVariant::fromValue<uint>(0));
  EXPECT_TRUE(run.errors.empty());
  EXPECT_EQ(daemon.commands(), std::vector<std::string>{"/usr/sbin/jexutility-tools -jexdaemon 'finalize' 'S1'"});
}

// The page may answer after the tool has ended (a button clicked as the
// result arrives): the answer no loop will run must not keep the operator,
// its connection and what it parsed alive once the bridge has gone.
TEST_F(OperatorProtocol, AnAnswerAfterTheRunEndedLeavesNothingBehind) {
  FakeDaemon daemon([](Session& s) {
    s.line("success");
    s.exit();
  });
  auto op = std::make_shared<Finalizer>("S1");
  std::weak_ptr<JEXSpecificOperator> seen = op;
  auto* b = new JEXSpecificOperationBridge();
  b->setOperator(std::move(op));
  // Answered on the operator's thread, its loop over, before the bridge can go.
  QObject::connect(b->operation(), &JEXSpecificOperator::onOperationFinished, b->operation(),
                   [b] { b->operationBridgeSlot(QVariantMap{{"function", "CONTINUE"}}); }, Qt::DirectConnection);
  {
    OperatorRun run;
    run.start(b);
    ASSERT_TRUE(run.waitGone());
    EXPECT_TRUE(run.finished);
  }
  EXPECT_TRUE(seen.expired()) << "the operator outlived its bridge";
}

TEST_F(OperatorProtocol, AnErrorResultAndAnEarlyEnd) {
  {
    FakeDaemon daemon([](Session& s) {
      s.line("error=0x00020003");
      s.exit();
    });
    OperatorRun run;
    run.start(bridgeFor<ClearAlarm>("S1"));
    ASSERT_TRUE(run.waitGone());
    ASSERT_EQ(run.notices.size(), 1u);
    EXPECT_EQ(run.notices[0].value("result").toUInt(), 131075u);
    EXPECT_EQ(run.errors, std::vector<std::string>{"0x00020003"});
  }
}

// A command that ends without the tool's result line still ends the page's
// operation: one result notice with the program's own code, and one error.
TEST_F(OperatorProtocol, ACommandWithoutAResultLineEndsWithAnErrorResult) {
  const struct {
    const char* what;
    std::function<void(Session&)> script;
    uint32_t code;
  } cases[] = {
      {"refused by the daemon", [](Session& s) { s.exit(L"command_error:command refused"); s.close(); },
       RunFailure::kCommandRefused},
      {"tool ended without a result", [](Session& s) { s.line("nortifyProgress:\"5\""); s.exit(L"command_eof"); s.close(); },
       RunFailure::kNoResult},
      {"daemon could not read from the program", [](Session& s) { s.exit(L"receive_error:End of file"); },
       RunFailure::kConnectionLost},
      {"connection dropped", [](Session& s) { s.close(); }, RunFailure::kConnectionLost},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeDaemon daemon(c.script);
    OperatorRun run;
    run.start(bridgeFor<ClearAlarm>("S1"));
    ASSERT_TRUE(run.waitGone());
    ASSERT_FALSE(run.notices.empty());
    EXPECT_EQ(run.notices.back(), (QVariantMap{{"result", QVariant::fromValue<uint>(c.code)}}));
    int results = 0;
    for (const auto& n : run.notices) results += n.contains("result") ? 1 : 0;
    EXPECT_EQ(results, 1);
    EXPECT_EQ(run.errors.size(), 1u);
  }
  // The file recovery keeps its operator between commands: a refused
  // command gives its result and the next one still runs.
  auto daemon = std::make_unique<FakeDaemon>([](Session& s) {
    if (s.command.find("'getRecoveryRequiredFile'") != std::string::npos) {
      s.exit(L"command_error:command refused");
      s.close();
      return;
    }
    s.line("success");
    s.exit();
  });
  OperatorRun run;
  auto* bridge = new JEXSpecificDriveOperationBridge("S1");
  bridge->initializeForRecoverFile();
  run.start(bridge);
  run.answer({{"command", "recoveryRequiredFiles"}});
  ASSERT_TRUE(waitUntil([&] { return run.has("result"); }));
  EXPECT_EQ(run.notices.back().value("result"), QVariant::fromValue<uint>(RunFailure::kCommandRefused));
  run.answer({{"command", "doRecoverFile"}, {"args", QVariantMap{{"file", "/a"}, {"outputPath", "/home/u"}}}});
  ASSERT_TRUE(waitUntil([&] { return run.notices.size() == 2 && run.notices.back().contains("result"); }));
  EXPECT_EQ(run.notices.back().value("result"), QVariant::fromValue<uint>(0));
  // With the daemon gone the next command fails at once, and the page can still quit.
  daemon.reset();
  run.answer({{"command", "doRecoverFile"}, {"args", QVariantMap{{"file", "/b"}, {"outputPath", "/home/u"}}}});
  ASSERT_TRUE(waitUntil([&] { return run.notices.size() == 3; }));
  EXPECT_EQ(run.notices.back().value("result"), QVariant::fromValue<uint>(RunFailure::kDaemonUnreachable));
  run.answer({{"function", "quit"}});
  ASSERT_TRUE(run.waitGone());
}

// The search question is answered at once; a suspend waits for it; the
// acknowledgement of an error notice is kept from the program, which reads
// none there and would take it as a cancel at its next question.
TEST_F(OperatorProtocol, RollbackAnswersSearchSuspendsAndAcknowledgesErrors) {
  std::vector<std::string> replies;
  std::mutex m;
  auto got = [&](std::optional<std::string> r) {
    std::lock_guard<std::mutex> l(m);
    replies.push_back(r ? *r : "<none>");
  };
  std::atomic<bool> acknowledged{false}, suspendAsked{false};
  auto until = [](std::atomic<bool>& f) {
    for (int i = 0; i < 6000 && !f; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  FakeDaemon daemon([&](Session& s) {
    s.line("status:\"SEARCHING\"");
    got(s.input());                      // automatic
    s.line("notifyError:\"0x00000102\"");  // the page acknowledges it
    until(acknowledged);
    s.line("status:\"SEARCHING\"");
    got(s.input());                      // still SEARCHING: the CONTINUE never arrived
    until(suspendAsked);
    s.line("status:\"SEARCHING\"");
    got(s.input());                      // SUSPEND, asked by the page meanwhile
    s.line("status:\"SUSPEND\"");
    got(s.input());                      // the page's next choice
    s.line("notifyCloseOther:\"MOUNT\"");
    got(s.input());                      // the acknowledgement of a close-other question is sent
    s.line("rollbackPointIndexes:[");
    s.line("index:\"1\"");
    s.line("index:\"2\"");
    s.line("]");
    s.line("error=0x0500FFFF");
    s.exit();
  });
  OperatorRun run;
  auto* bridge = new JEXSpecificDriveOperationBridge("S1");
  bridge->setOperator(std::make_shared<Rollbacker>("S1"));
  auto* op = static_cast<Rollbacker*>(bridge->operation());
  int starts = 0, ends = 0;
  QObject::connect(op, &SearchOperator::emit_operation_start, &run.context, [&](QString) { ++starts; },
                   Qt::QueuedConnection);
  QObject::connect(op, &SearchOperator::emit_operation_finished, &run.context, [&] { ++ends; }, Qt::QueuedConnection);
  run.start(bridge);
  ASSERT_TRUE(waitUntil([&] { return run.has("notifyError"); }));
  run.answer({{"function", "CONTINUE"}});
  QThread::msleep(200);
  acknowledged = true;
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard<std::mutex> l(m);
    return replies.size() >= 2;
  }));
  run.answer({{"function", "SUSPEND"}});
  QThread::msleep(200);
  suspendAsked = true;
  ASSERT_TRUE(waitUntil([&] {
    for (auto& n : run.notices)
      if (n.value("status") == "SUSPEND") return true;
    return false;
  }));
  run.answer({{"function", "SEARCHING"}});
  ASSERT_TRUE(run.has("status"));
  ASSERT_TRUE(waitUntil([&] { return run.has("notifyCloseOther"); }));
  run.answer({{"function", "CONTINUE"}});
  ASSERT_TRUE(run.waitGone());
  EXPECT_EQ(replies, (std::vector<std::string>{"function:SEARCHING", "function:SEARCHING", "function:SUSPEND",
                                               "function:SEARCHING,", "function:CONTINUE,"}));
  QVariantList indexes;
  for (auto& n : run.notices)
    if (n.contains("rollbackPointIndexes")) indexes = n.value("rollbackPointIndexes").toList();
  ASSERT_EQ(indexes.size(), 2);
  EXPECT_EQ(indexes[1].toMap().value("index").toUInt(), 2u);
  EXPECT_EQ(run.notices.back().value("result").toUInt(), 0x0500FFFFu);
  EXPECT_EQ(starts, 2);  // SEARCHING and the close-other acknowledgement; not the error acknowledgement
  EXPECT_EQ(ends, 2);    // SUSPEND and the close-other notice
}

TEST_F(OperatorProtocol, VolumeCopyAnswersCopyingUnlessSuspendedAndKeepsFolderNamesWhole) {
  std::vector<std::string> replies;
  std::mutex m;
  auto got = [&](std::optional<std::string> r) {
    std::lock_guard<std::mutex> l(m);
    replies.push_back(r ? *r : "<none>");
  };
  std::atomic<bool> suspendedSeen{false}, heldChecked{false};
  FakeDaemon daemon([&](Session& s) {
    s.line("status:\"READY\"");
    got(s.input());  // START with a folder name holding "," and ":"
    s.line("status:\"COPYING\"");
    got(s.input());  // automatic CONTINUE
    while (!suspendedSeen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    s.line("status:\"COPYING\"");
    got(s.inputWithin(1500) ? std::optional<std::string>("unexpected") : std::optional<std::string>("<held>"));
    heldChecked = true;
    got(s.input());  // the page's CONTINUE
    s.line("success");
    s.exit();
  });
  ListeningFileServer files;
  ASSERT_TRUE(files.listening());
  OperatorRun run;
  auto* bridge = new JEXSpecificDriveOperationBridge("S1");
  bridge->setOperator(std::make_shared<VolumeDuplicate>("S1", "/", false, "/mnt/a,b", "OTHER", true, false, false));
  run.start(bridge);
  ASSERT_TRUE(waitUntil([&] { return run.has("status"); }));
  run.answer({{"function", "START"}, {"destDir", "/home/u/a,b:c"}, {"policy", "END"}});
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard<std::mutex> l(m);
    return replies.size() >= 2;
  }));
  run.answer({{"function", "SUSPEND"}});
  // The suspend is posted to the operator's thread before the next question.
  QThread::msleep(200);
  suspendedSeen = true;
  ASSERT_TRUE(waitUntil([&] {
    for (auto& n : run.notices)
      if (n.value("status") == "SUSPENDED") return true;
    return false;
  }));
  ASSERT_TRUE(waitUntil([&] { return heldChecked.load(); }));
  run.answer({{"function", "CONTINUE"}});
  ASSERT_TRUE(run.waitGone());
  EXPECT_EQ(replies, (std::vector<std::string>{"destDir:/home/u/a\\,b\\:c,function:START,policy:END,",
                                               "function:CONTINUE", "<held>", "function:CONTINUE,"}));
  EXPECT_EQ(daemon.commands().at(0),
            "/usr/sbin/jexutility-tools -jexdaemon 'duplicate' 'S1' '/' '0' '/mnt/a,b' 'OTHER' '31403' '0' '0'");
}

TEST_F(OperatorProtocol, MediaCheckPausesResumesAndStopsWithSignals) {
  std::vector<std::string> sent;
  std::mutex m;
  auto got = [&](std::optional<std::string> r) {
    std::lock_guard<std::mutex> l(m);
    sent.push_back(r.value_or("<none>"));
  };
  FakeDaemon daemon([&](Session& s) {
    s.line("nortifyProgress:\"10\"");
    for (int i = 0; i < 3; ++i) got(s.nextSignal());
    s.line("mediaCheckResult:\"MC_OK\"");
    s.line("error=0x0700FFFF");
    s.exit();
  });
  OperatorRun run;
  run.start(bridgeFor<MediaCheck>("S1", false));
  ASSERT_TRUE(run.waitNotices(1));
  run.answer({{"signal", "SIGSTOP"}});
  run.answer({{"signal", "SIGINT"}});
  ASSERT_TRUE(run.waitGone());
  EXPECT_TRUE(run.has("mediaCheckResult"));
  EXPECT_EQ(run.notices.back().value("result").toUInt(), 0x0700FFFFu);
  // A stop of a paused check resumes it first, so that it can end.
  EXPECT_EQ(sent, (std::vector<std::string>{"SIGSTOP", "SIGCONT", "SIGINT"}));
}

TEST_F(OperatorProtocol, FileRecoveryRunsCommandsUntilQuit) {
  FakeDaemon daemon([](Session& s) {
    if (s.command.find("'getRecoveryRequiredFile'") != std::string::npos) {
      s.line("recoveryRequiredFiles:[");
      s.line("fileName:\"/d/a.txt\",fileIndex:\"7\"");
      s.line("fileName:\"/d/it's,b.txt\",fileIndex:\"8\"");
      s.line("]");
      s.line("success");
    } else {
      s.line("nortifyProgress:\"100\"");
      s.line("recoveredFileName:\"a.txt\"");
      s.line("success");
    }
    s.exit();
    // The connection stays open until the page quits: stopping its receive
    // then is no error.
    s.input(5);
  });
  ListeningFileServer files;
  ASSERT_TRUE(files.listening());
  OperatorRun run;
  auto* bridge = new JEXSpecificDriveOperationBridge("S1");
  bridge->initializeForRecoverFile();
  run.start(bridge);
  run.answer({{"command", "recoveryRequiredFiles"}});
  ASSERT_TRUE(waitUntil([&] { return run.has("result"); }));
  run.answer({{"command", "doRecoverFile"}, {"args", QVariantMap{{"file", "/d/it's,b.txt"}, {"outputPath", "/home/u"}}}});
  ASSERT_TRUE(waitUntil([&] { return run.has("recoveredFileName"); }));
  ASSERT_TRUE(waitUntil([&] { return run.notices.back().contains("result"); }));
  run.answer({{"sendSignal", "SIGINT"}});  // after the result: nothing is sent
  run.answer({{"function", "quit"}});
  ASSERT_TRUE(run.waitGone());
  EXPECT_TRUE(run.errors.empty()) << run.errors[0];
  ASSERT_GE(run.notices.size(), 4u);
  EXPECT_EQ(run.notices[0].value("fileIndex").toUInt(), 7u);
  EXPECT_EQ(run.notices[1].value("fileName").toString(), QString("/d/it's,b.txt"));
  EXPECT_EQ(run.notices[2].value("recoveryRequiredFiles").toString(), QString("END"));
  EXPECT_EQ(daemon.commands(),
            (std::vector<std::string>{
                "/usr/sbin/jexutility-tools -jexdaemon 'getRecoveryRequiredFile' 'S1'",
                "/usr/sbin/jexutility-tools -jexdaemon 'recoveryFile' 'S1' '/d/it'\"'\"'s,b.txt' '/home/u' '31403'"}));
}

// Without its file-access server listening (its socket could not be made)
// the program names no port: the tool then fails to connect instead of
// reaching whoever listens there, or writing the user's files as itself.
TEST_F(OperatorProtocol, WithoutItsFileServerTheProgramNamesNoPort) {
  FakeDaemon daemon([](Session& s) {
    s.line("success");
    s.exit();
  });
  ASSERT_FALSE(FileAccessServer::instance().listening());
  OperatorRun run;
  auto* bridge = new JEXSpecificDriveOperationBridge("S1");
  bridge->initializeForRecoverFile();
  run.start(bridge);
  run.answer({{"command", "doRecoverFile"}, {"args", QVariantMap{{"file", "/d/a.txt"}, {"outputPath", "/home/u"}}}});
  ASSERT_TRUE(waitUntil([&] { return run.has("result"); }));
  run.answer({{"function", "quit"}});
  ASSERT_TRUE(run.waitGone());
  ASSERT_FALSE(daemon.commands().empty());
  EXPECT_EQ(daemon.commands().back(),
            "/usr/sbin/jexutility-tools -jexdaemon 'recoveryFile' 'S1' '/d/a.txt' '/home/u' '-1'");
}

// The tool asks the desktop session to mount a volume: only that mount runs,
// from an argument vector; anything else is refused; the reply comes always.
TEST_F(OperatorProtocol, UserModeCommandsRunOnlyTheDesktopMount) {
  // The desktop's mount command placed under the test's root, where the
  // program looks for its helper programs first.
  fs::create_directories(jex::platform::jex_root() + "/usr/bin");
  const std::string record = jex::platform::host_path("/tmp/udisksctl.args");
  fs::remove(record);
  const std::string stub = jex::platform::jex_root() + "/usr/bin/udisksctl";
  // It also lists the descriptors it got: only its standard ones, none of
  // the program's files or sockets (a mount helper may live on for long).
  const std::string fds = jex::platform::host_path("/tmp/udisksctl.fds");
  fs::remove(fds);
  fs::create_directories(jex::platform::host_path("/tmp"));
  {
    std::ofstream f(stub);
    f << "#!/bin/sh\necho \"$@\" >> '" << record << "'\n"
      << jex::testing::InheritMarker::kListing << " >> '" << fds << "'\n";
  }
  fs::permissions(stub, fs::perms::owner_all);
  jex::testing::InheritMarker inherited(jex::platform::host_path("/tmp"));
  ASSERT_TRUE(inherited.open());
  const std::string marker = jex::platform::host_path("/tmp/injected");
  fs::remove(marker);
  std::vector<std::string> replies;
  std::mutex m;
  FakeDaemon daemon([&](Session& s) {
    s.line("userModeCommand=/usr/bin/udisksctl mount -b /dev/sdb");
    auto a = s.input();
    s.line("userModeCommand=/usr/bin/udisksctl mount -b /dev/sdb; touch " + marker);
    auto b = s.input();
    {
      std::lock_guard<std::mutex> l(m);
      replies = {a.value_or("<none>"), b.value_or("<none>")};
    }
    s.line("success");
    s.exit();
  });
  OperatorRun run;
  run.start(bridgeFor<Finalizer>("S1"));
  ASSERT_TRUE(run.waitGone());
  EXPECT_EQ(replies, (std::vector<std::string>{"userModeCommand:done", "userModeCommand:done"}));
  std::ifstream in(record);
  std::string args((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(args, "mount -b /dev/sdb\n");
  EXPECT_FALSE(fs::exists(marker));
  std::ifstream listed(fds);
  const std::string listing((std::istreambuf_iterator<char>(listed)), {});
  EXPECT_NE(listing.find(" 1 -> "), std::string::npos) << listing;
  EXPECT_FALSE(inherited.seen_in(listing)) << listing;
  EXPECT_EQ(listing.find("socket:"), std::string::npos) << listing;
}

TEST_F(OperatorProtocol, LogExportCopiesTheArchiveOrReportsOne) {
  FakeDaemon daemon([](Session& s) {
    s.line("success");
    s.exit();
  });
  const std::string dir = jex::platform::host_path("/tmp/export");
  fs::create_directories(dir);
  {
    auto exporter = std::make_shared<LogExporter>(dir + "/logs.zip");
    std::ofstream(jex::platform::host_path(exporter->temporaryPath())) << "zip";
    OperatorRun run;
    auto* b = new JEXSpecificOperationBridge();
    b->setOperator(exporter);
    run.start(b);
    ASSERT_TRUE(run.waitGone());
    ASSERT_EQ(run.notices.size(), 1u);
    EXPECT_EQ(run.notices[0].value("result").toUInt(), 0u);
    EXPECT_TRUE(fs::exists(dir + "/logs.zip"));
    EXPECT_FALSE(fs::exists(jex::platform::host_path(exporter->temporaryPath())));
  }
  {
    auto exporter = std::make_shared<LogExporter>(dir + "/missing/logs.zip");
    std::ofstream(jex::platform::host_path(exporter->temporaryPath())) << "zip";
    OperatorRun run;
    auto* b = new JEXSpecificOperationBridge();
    b->setOperator(exporter);
    run.start(b);
    ASSERT_TRUE(run.waitGone());
    ASSERT_EQ(run.notices.size(), 1u);
    EXPECT_EQ(run.notices[0].value("result").toUInt(), 1u);
    EXPECT_TRUE(fs::exists(jex::platform::host_path(exporter->temporaryPath())));
  }
}

class FirmwareBridge : public OperatorProtocol {
 protected:
  struct Watch {
    OperatorRun run;
    int released = 0;
  };
  void start(Watch& w, JEXFirmwareUpdateBridge* b) {
    QObject::connect(b, &JEXSpecificDriveOperationBridge::on_operation_finished, &w.run.context,
                     [&w] { ++w.released; });
    w.run.start(b);
  }
};

// A successful update completes only when the same drive, by its exact serial
// number, is reported again; a drive that never comes back ends in failure.
TEST_F(FirmwareBridge, CompletesOnTheExactDriveAfterTheToolsSuccess) {
  FakeDaemon daemon([](Session& s) {
    s.line("nortifyProgress:\"100\"");
    s.line("notifyReseted:\"false\"");
    s.line("success");
    s.exit();
  });
  Watch w;
  auto* b = new JEXFirmwareUpdateBridge("SN42");
  b->initializeForFirmwareUpdate();
  b->onAddDeviceSlot("SN42");  // before the tool's success: ignored
  start(w, b);
  ASSERT_TRUE(w.run.waitFinished());
  ASSERT_TRUE(waitUntil([&] { return w.run.notices.size() >= 2; }));
  QThread::msleep(100);
  QCoreApplication::processEvents();
  ASSERT_FALSE(w.run.bridge.isNull());
  EXPECT_EQ(w.released, 0);
  QPointer<JEXFirmwareUpdateBridge> fw(b);
  fw->onRemoveDeviceSlot("SN42");
  EXPECT_TRUE(fw->isDriveRemoved);
  fw->onAddDeviceSlot("XSN42");  // suffix match: not this drive
  fw->onAddDeviceSlot("SN4");
  EXPECT_FALSE(w.run.has("result"));
  fw->onAddDeviceSlot("SN42");
  ASSERT_TRUE(w.run.waitGone());
  EXPECT_EQ(w.run.notices.back().value("result"), QVariant(0));
  EXPECT_EQ(w.released, 1);
}

TEST_F(FirmwareBridge, ADriveThatDoesNotComeBackEndsInFailure) {
  FakeDaemon daemon([](Session& s) {
    s.line("success");
    s.exit();
  });
  Watch w;
  auto* b = new JEXFirmwareUpdateBridge("SN42");
  b->initializeForFirmwareUpdate();
  b->setDriveWaitTimeout(500);
  start(w, b);
  ASSERT_TRUE(w.run.waitGone());
  ASSERT_EQ(w.run.notices.size(), 1u);
  EXPECT_EQ(w.run.notices[0].value("result").toUInt(), JEXFirmwareUpdateBridge::kDriveNotBackStatus);
  EXPECT_EQ(w.released, 1);
}

TEST_F(FirmwareBridge, AFailedUpdateReleasesTheDriveAtOnce) {
  FakeDaemon daemon([](Session& s) {
    s.line("error=0x00000402");
    s.exit();
  });
  Watch w;
  auto* b = new JEXFirmwareUpdateBridge("SN42");
  b->initializeForFirmwareUpdate();
  start(w, b);
  ASSERT_TRUE(w.run.waitGone());
  ASSERT_EQ(w.run.notices.size(), 1u);
  EXPECT_EQ(w.run.notices[0].value("result").toUInt(), 0x402u);
  EXPECT_EQ(w.run.errors, std::vector<std::string>{"0x00000402"});
  EXPECT_EQ(w.released, 1);
}

}  // namespace
