// Roll-back, salvage, file recovery and volume copy as the page runs them:
// the operator over the real daemon and operations program, on a virtual
// cartridge the real mount program mounts. The page's answers are given as
// its notices arrive, and the cartridge (or the desktop user's folder) is
// checked afterwards.
// The rig first: the drive simulator's records use names Qt takes as keywords.
#include "CartridgeRig.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "DriveInfoManager.h"
#include "FileAccessServer.h"
#include "Operators.h"
#include "ParityFile.h"
#include "loss_rig.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using jexutility_testing::OperatorRun;
using jexutility_testing::waitUntil;
using maintenance_testing::patientUnmount;

// The desktop user of these tests: files written for them must be theirs.
constexpr uid_t kUser = 65534;
constexpr gid_t kGroup = 65534;

std::string pattern(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string b(n, '\0');
  for (auto& c : b) c = static_cast<char>(rng());
  return b;
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every notice the page saw, one a line, for failure messages.
std::string transcript(const OperatorRun& run) {
  std::string t;
  for (const auto& n : run.notices) {
    for (auto it = n.cbegin(); it != n.cend(); ++it)
      t += it.key().toStdString() + "=" + it.value().toString().toStdString() + " ";
    t += "\n";
  }
  for (const auto& e : run.errors) t += "error: " + e + "\n";
  return t;
}

// Answers each notice as the page would until the run's result (or the
// run's end, or the deadline); true when a result came.
bool converse(OperatorRun& run, const std::function<void(const QVariantMap&)>& page, int seconds = 600) {
  size_t seen = 0;
  bool result = false;
  waitUntil(
      [&] {
        while (!result && seen < run.notices.size()) {
          const QVariantMap notice = run.notices[seen++];
          page(notice);
          result = notice.contains("result");
        }
        return result || run.bridge.isNull();
      },
      seconds);
  return result;
}

uint lastResult(const OperatorRun& run) {
  for (auto it = run.notices.rbegin(); it != run.notices.rend(); ++it)
    if (it->contains("result")) return it->value("result").toUInt();
  return 0xDEADu;
}

// The program's file-access server in a process that does the file work as
// the desktop user, ended (and killed after a deadline) whatever the test does.
// This program's own server listens first, so that its operators name the
// port; the stand-in then takes over the socket file.
class UserFileServer {
 public:
  // The user reaches the test's root and makes its socket in the root's /tmp.
  void start() {
    ASSERT_EQ(::chmod(jex::platform::jex_root().c_str(), 0711), 0);
    ASSERT_EQ(::chmod(jex::platform::host_path("/tmp").c_str(), 01777), 0);
    FileAccessServer::instance().initialize();
    ASSERT_TRUE(waitUntil([] { return FileAccessServer::instance().listening(); }, 60));
    int in[2], out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string uid = std::to_string(kUser), gid = std::to_string(kGroup);
    std::vector<char*> argv{const_cast<char*>(JEXUTILITY_USER_FILE_SERVER), const_cast<char*>(uid.c_str()),
                            const_cast<char*>(gid.c_str()), nullptr};
    const int rc = posix_spawn(&pid_, JEXUTILITY_USER_FILE_SERVER, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    toChild_ = in[1];
    fromChild_ = out[0];
    ASSERT_EQ(rc, 0);
    std::string said;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (said.find("listening\n") == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{fromChild_, POLLIN, 0};
      if (::poll(&p, 1, 500) <= 0) continue;
      char buf[64];
      const ssize_t n = ::read(fromChild_, buf, sizeof buf);
      if (n <= 0) break;
      said.append(buf, static_cast<size_t>(n));
    }
    ASSERT_NE(said.find("listening\n"), std::string::npos) << "the user's file server did not start";
  }
  ~UserFileServer() {
    FileAccessServer::instance().terminate();
    if (toChild_ >= 0) ::close(toChild_);
    if (fromChild_ >= 0) ::close(fromChild_);
    if (pid_ <= 0) return;
    int status = 0;
    for (int i = 0; i < 300; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
      ::usleep(100000);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
  int toChild_ = -1, fromChild_ = -1;
};

class MaintenanceOverRealTool : public jexutility_testing::CartridgeFixture {
 protected:
  void TearDown() override {
    if (HasFailure() && rig) printLogTails();
    CartridgeFixture::TearDown();
  }
  // The last lines of each log of the test's root, for a failed test's output.
  void printLogTails() const {
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(rig->root.path() / "var/log", ec)) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path());
      std::vector<std::string> lines;
      for (std::string l; std::getline(in, l);) lines.push_back(l.substr(0, 300));
      std::printf("---- %s\n", e.path().c_str());
      for (size_t i = lines.size() > 40 ? lines.size() - 40 : 0; i < lines.size(); ++i)
        std::printf("%s\n", lines[i].c_str());
    }
  }
  // One writable session: mount, `body`, unmount (the flush).
  void session(const std::function<void(const fs::path&)>& body) {
    WqdUtilityLib::DriveCtrl ctrl(device(), false, nullptr);
    ASSERT_EQ(ctrl.mount({}, true), 0u) << mountState();
    body(ctrl.mountPath());
    ASSERT_EQ(patientUnmount(ctrl), 0u);
  }
  // The volume as its user mounts it.
  void desktopMount() {
    WqdUtilityLib::DriveCtrl ctrl(device(), false, nullptr);
    ASSERT_EQ(ctrl.mount({}, true), 0u) << mountState();
  }
  // Mounts and mount programs of the test's root, for a failed mount's message.
  std::string mountState() const {
    const std::string root = rig->root.path().string();
    std::string text = "mounts:";
    for (const auto& m : volumecontrol_testing::mountsBelow(root)) text += " " + m;
    text += "; mount programs:";
    for (pid_t p : volumecontrol_testing::mountProgramsBelow(root)) text += " " + std::to_string(p);
    return text;
  }
  // The path of `name` in a preview mount below the test's root that does not
  // show `gone`; empty when there is none.
  fs::path previewOf(const std::string& name, const std::string& gone = "") const {
    for (const auto& m : volumecontrol_testing::mountsBelow(rig->root.path().string())) {
      std::error_code ec;
      if (fs::exists(fs::path(m) / name, ec) && (gone.empty() || !fs::exists(fs::path(m) / gone, ec)))
        return fs::path(m) / name;
    }
    return {};
  }
  // A folder of the desktop user's own.
  fs::path userFolder(const std::string& name) {
    const fs::path home = rig->root.path() / "home";
    const fs::path dir = home / name;
    fs::create_directories(dir);
    ::chmod(home.c_str(), 0755);
    EXPECT_EQ(::chown(dir.c_str(), kUser, kGroup), 0);
    ::chmod(dir.c_str(), 0700);
    return dir;
  }
  // A second cartridge of a test; its mounts end with the rig's cleanup.
  std::unique_ptr<jex::sim::VirtualDrive> target_;
  // A volume mounted afresh after the operation (the desktop's mount taken back first).
  template <class F>
  void onTheVolume(F check) {
    desktopUnmount();
    WqdUtilityLib::DriveCtrl ctrl(device(), false, nullptr);
    ASSERT_EQ(ctrl.mount({}, true), 0u);
    check(fs::path(ctrl.mountPath()));
    EXPECT_EQ(patientUnmount(ctrl), 0u);
  }
};

// Two flushed states: the page previews the points in turn and applies the
// one that holds the first file without the second; the drive, mounted again,
// shows that state.
TEST_F(MaintenanceOverRealTool, RollbackSearchesPreviewsAndAppliesAnEarlierPoint) {
  const std::string early = pattern(200 * 1024, 1), late = pattern(5000, 2);
  session([&](const fs::path& m) { std::ofstream(m / "early.bin", std::ios::binary) << early; });
  session([&](const fs::path& m) { std::ofstream(m / "late.bin", std::ios::binary) << late; });

  OperatorRun run;
  auto* b = new JEXSpecificDriveOperationBridge(QString::fromStdString(driveName()));
  b->initializeForRollback();
  run.start(b);
  std::vector<double> points;
  size_t next = 0;
  int finishes = 0, previews = 0;
  bool applied = false;
  const auto mountNext = [&] {
    if (next >= points.size()) {
      run.answer({{"function", "CANCEL"}});
      return;
    }
    run.answer({{"function", "MOUNT"}, {"rollbackPointNo", points[next++]}});
  };
  const bool ended = converse(run, [&](const QVariantMap& n) {
    const QString status = n.value("status").toString();
    if (n.contains("rollbackPointNo")) {
      points.push_back(n.value("rollbackPointNo").toDouble());
    } else if (status == "SEARCH_FINISH") {
      ++finishes;
      mountNext();
    } else if (status.startsWith("MOUNT_")) {
      ++previews;
      if (status == "MOUNT_WRITABLE" && !previewOf("early.bin", "late.bin").empty()) {
        EXPECT_EQ(readAll(previewOf("early.bin", "late.bin")), early) << "the preview shows the point's file";
        // A write-once cartridge is never back-tracked.
        EXPECT_EQ(n.value("bBackTrack"), QVariant(false));
        applied = true;
        run.answer({{"function", "WRITABLE"}, {"bBackTrack", false}});
      } else {
        mountNext();
      }
    } else if (n.contains("notifyCloseOther") || n.contains("notifyError")) {
      // The preview is still in use for a moment; an error notice is acknowledged.
      run.answer({{"function", "CONTINUE"}});
    }
  });
  ASSERT_TRUE(ended) << transcript(run);
  ASSERT_TRUE(run.waitGone(120));
  EXPECT_EQ(lastResult(run), 0u) << transcript(run);
  EXPECT_TRUE(run.errors.empty()) << transcript(run);
  EXPECT_EQ(finishes, 1) << transcript(run);
  EXPECT_GE(points.size(), 2u) << transcript(run);
  EXPECT_GE(previews, 1);
  EXPECT_TRUE(applied) << transcript(run);
  EXPECT_FALSE(DriveInfoManager::instance().hasLockedDrive()) << "the drive list is free again";
  // No preview is left mounted; the desktop was asked to mount the volume.
  EXPECT_EQ(desktopMountCalls(), "mount -b " + device() + "\n");

  onTheVolume([&](const fs::path& m) {
    EXPECT_EQ(readAll(m / "early.bin"), early);
    EXPECT_FALSE(fs::exists(m / "late.bin"));
  });
}

class SalvageOverRealTool : public MaintenanceOverRealTool {
 protected:
  // The cartridge type the core's salvage test loses a file on.
  jex::sim::DriveSpec driveSpec() const override {
    jex::sim::DriveSpec spec;
    spec.medium_type = 0xF1;
    return spec;
  }
};

// A file whose folder flush did not reach the disc: the search finds it, the
// page sees its path and name, previews it and applies; the file is back.
TEST_F(SalvageOverRealTool, ALostFileIsFoundPreviewedAndBroughtBack) {
  const std::string lost = pattern(300 * 1024, 3);
  for (const auto& [name, text] : {std::pair<std::string, std::string>{"keep.txt", "keep"}, {"lost.bin", lost}}) {
    WqdUtilityLib::DriveCtrl ctrl(device(), false, nullptr);
    ASSERT_EQ(ctrl.mount({}, true), 0u);
    const fs::path file = fs::path(ctrl.mountPath()) / name;
    std::ofstream(file, std::ios::binary) << text;
    maintenance_testing::makeRealTime(ctrl, file);
    // The close left the file's entry and its folder on the disc; a folder
    // changed after it makes the unmount's flush write the folder again, the
    // flush whose folder is then lost.
    maintenance_testing::touchFolder(ctrl.mountPath());
    ASSERT_EQ(patientUnmount(ctrl), 0u);
  }
  maintenance_testing::loseFolderFlush(*rig->drive, "lost.bin");
  // As another computer sees the cartridge: no cached metadata of it.
  fs::remove_all(jex::platform::host_path("/opt/qorv/jexudf/FsCacheFile/Caches/FsCache"));
  session([&](const fs::path& m) {
    ASSERT_TRUE(fs::exists(m / "keep.txt"));
    ASSERT_FALSE(fs::exists(m / "lost.bin")) << "the newest folder must not name it";
  });

  OperatorRun run;
  auto* b = new JEXSpecificDriveOperationBridge(QString::fromStdString(driveName()));
  b->initializeForSalvage();
  run.start(b);
  std::vector<std::pair<std::string, std::string>> found;
  std::string previewed;
  bool applied = false;
  const bool ended = converse(run, [&](const QVariantMap& n) {
    const QString status = n.value("status").toString();
    if (n.contains("name")) {
      found.emplace_back(n.value("path").toString().toStdString(), n.value("name").toString().toStdString());
    } else if (status == "SEARCH_FINISH") {
      run.answer({{"function", "MOUNT"}, {"salvagePointNo", 0.0}});
    } else if (status == "MOUNT_WRITABLE" && !applied) {
      const fs::path p = previewOf("lost.bin");
      if (!p.empty()) previewed = readAll(p);
      applied = true;
      run.answer({{"function", "WRITABLE"}});
    } else if (status.startsWith("MOUNT_")) {
      run.answer({{"function", "CANCEL"}});
    } else if (n.contains("notifySalvageCloseOther") || n.contains("notifySalvageError")) {
      run.answer({{"function", "CONTINUE"}});
    }
  });
  ASSERT_TRUE(ended) << transcript(run);
  ASSERT_TRUE(run.waitGone(120));
  EXPECT_EQ(lastResult(run), 0u) << transcript(run);
  EXPECT_TRUE(applied) << transcript(run);
  ASSERT_EQ(found.size(), 1u) << transcript(run);
  EXPECT_EQ(found[0].second, "lost.bin");
  EXPECT_TRUE(previewed == lost) << "the preview shows the lost file whole";
  EXPECT_FALSE(DriveInfoManager::instance().hasLockedDrive());

  onTheVolume([&](const fs::path& m) {
    EXPECT_TRUE(readAll(m / "lost.bin") == lost) << "the file is back byte for byte";
    EXPECT_EQ(readAll(m / "keep.txt"), "keep");
  });
}

// Two units of a file answer read errors on the drive: the page lists the
// files to recover, has the listed one rebuilt from its parity into the
// desktop user's folder (through the user's own file server) and lists again.
TEST_F(MaintenanceOverRealTool, ParityRecoveryWritesTheFileIntoTheUsersFolder) {
  constexpr uint32_t kUnit = 65536;
  const std::string data = pattern(40 * kUnit + 1234, 7);
  session([&](const fs::path& m) {
    ASSERT_EQ(::mkdir((m / "docs").c_str(), 0755), 0);
    std::ofstream(m / "docs/big,1.bin", std::ios::binary) << data;
  });
  desktopMount();
  {
    WqdUtilityLib::DriveCtrl ctrl(device(), false, nullptr);
    const std::string file = ctrl.mountPath() + "/docs/big,1.bin";
    std::string stream;
    ASSERT_EQ(WqdUtilityLib::DriveParityVolume(ctrl).getParityName(file, stream), 0u) << "no parity stream";
    rig->drive->inject_read_error(maintenance_testing::lsnOfUnit(ctrl, file, 1, kUnit), 1);
    rig->drive->inject_read_error(maintenance_testing::lsnOfUnit(ctrl, file, 19, kUnit), 1);
    const int fd = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::string unit(kUnit, '\0');
    EXPECT_LT(::pread(fd, unit.data(), kUnit, kUnit), 0) << "the injected error reaches a reader";
    ::close(fd);
    // Listed as a media check lists a file it could not read.
    uint32_t count = 0;
    ASSERT_EQ(ctrl.getFileNodeListNum("/docs", count), 0u);
    std::vector<KVXFS_FILE_NODE_INFO> nodes(count + 4);
    count = static_cast<uint32_t>(nodes.size());
    ASSERT_EQ(ctrl.getFileNodeList("/docs", nodes.data(), count), 0u);
    uint64_t id = 0;
    for (uint32_t i = 0; i < count; ++i)
      if (std::string(nodes[i].Name) == "big,1.bin") id = nodes[i].UniqueId;
    ASSERT_NE(id, 0u);
    ASSERT_EQ(ctrl.registerRecoveryRequiredFile(id), 0u);
  }
  const fs::path out = userFolder("user,1");
  UserFileServer server;
  server.start();
  if (HasFatalFailure()) return;

  OperatorRun run;
  auto* b = new JEXSpecificDriveOperationBridge(QString::fromStdString(driveName()));
  b->initializeForRecoverFile();
  run.start(b);
  const auto command = [&](const QVariantMap& answer) {
    const size_t from = run.notices.size();
    run.answer(answer);
    EXPECT_TRUE(waitUntil([&] {
      for (size_t i = from; i < run.notices.size(); ++i)
        if (run.notices[i].contains("result")) return true;
      return false;
    }, 600)) << transcript(run);
    return std::vector<QVariantMap>(run.notices.begin() + static_cast<std::ptrdiff_t>(from), run.notices.end());
  };
  const auto listed = [](const std::vector<QVariantMap>& notices) {
    std::vector<std::string> names;
    for (const auto& n : notices)
      if (n.contains("fileName")) names.push_back(n.value("fileName").toString().toStdString());
    return names;
  };

  auto before = command({{"command", "recoveryRequiredFiles"}});
  EXPECT_EQ(listed(before), std::vector<std::string>{"/docs/big,1.bin"}) << transcript(run);
  ASSERT_GE(before.size(), 2u);
  EXPECT_EQ(before[before.size() - 2].value("recoveryRequiredFiles").toString(), QString("END"));

  auto done = command({{"command", "doRecoverFile"},
                       {"args", QVariantMap{{"file", "/docs/big,1.bin"}, {"outputPath", QString::fromStdString(out)}}}});
  EXPECT_EQ(done.back().value("result").toUInt(), 0u) << transcript(run);
  std::string written;
  for (const auto& n : done)
    if (n.contains("recoveredFileName")) written = n.value("recoveredFileName").toString().toStdString();
  ASSERT_FALSE(written.empty()) << transcript(run);
  const fs::path file = fs::path(written).is_absolute() ? fs::path(written) : out / written;
  EXPECT_EQ(file.parent_path(), out);
  EXPECT_TRUE(readAll(file) == data) << file << " is not the file as it was written";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kUser) << "written as the desktop user";

  auto after = command({{"command", "recoveryRequiredFiles"}});
  EXPECT_TRUE(listed(after).empty()) << transcript(run);
  run.answer({{"function", "quit"}});
  ASSERT_TRUE(run.waitGone(120));
  EXPECT_TRUE(run.errors.empty()) << transcript(run);
}

// The whole volume copied into a folder of the desktop user's (a "," in its
// name) through the user's file server: every file arrives byte for byte,
// and the desktop is asked to mount the volume again.
TEST_F(MaintenanceOverRealTool, VolumeCopyToAHostFolderArrivesByteForByte) {
  const std::map<std::string, std::string> files{
      {"one.bin", pattern(70000, 11)}, {"sub/two,2.txt", "second file\n"}, {"sub/deep/empty", ""},
      {"three.bin", pattern(3 * 65536 + 5, 12)}};
  session([&](const fs::path& m) {
    for (const auto& [name, text] : files) {
      fs::create_directories((m / name).parent_path());
      std::ofstream(m / name, std::ios::binary) << text;
    }
  });
  desktopMount();
  const fs::path dest = userFolder("copy,1");
  UserFileServer server;
  server.start();
  if (HasFatalFailure()) return;

  OperatorRun run;
  auto* b = new JEXSpecificDriveOperationBridge(QString::fromStdString(driveName()));
  b->initializeForVolumeDuplicate("/", false, dest.string(), "OTHER", true, false, false);
  run.start(b);
  int readies = 0;
  std::vector<std::string> results;
  const bool ended = converse(run, [&](const QVariantMap& n) {
    const QString status = n.value("status").toString();
    if (n.contains("duplicateResults")) {
      for (const auto& r : n.value("duplicateResults").toList())
        results.push_back(r.toMap().value("srcPath").toString().toStdString());
    } else if (status == "READY") {
      if (readies++ == 0)
        run.answer({{"function", "START"}, {"policy", "END"}, {"type", "SRC_TO_DEST"}, {"kind", "OTHER"},
                    {"destDir", QString::fromStdString(dest.string())}});
      else
        run.answer({{"function", "END"}, {"delete", false}});
    } else if (status == "FINISH" || status == "ERROR" || status == "CANCELED") {
      run.answer({{"function", "END"}, {"delete", false}});
    }
  });
  ASSERT_TRUE(ended) << transcript(run);
  ASSERT_TRUE(run.waitGone(120));
  const std::string seen = transcript(run);
  EXPECT_EQ(lastResult(run), 0u) << seen;
  EXPECT_NE(seen.find("status=FINISH"), std::string::npos) << seen;
  EXPECT_NE(seen.find("totalFileNumber=4"), std::string::npos) << seen;
  EXPECT_EQ(results.size(), 4u) << seen;

  // The copy lands below the folder chosen, whatever folder it names itself.
  std::map<std::string, std::string> copied;
  for (const auto& e : fs::recursive_directory_iterator(dest)) {
    if (!e.is_regular_file()) continue;
    struct stat st {};
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kUser) << e.path() << " written as the desktop user";
    for (const auto& [name, text] : files)
      if (e.path().string().size() > name.size() &&
          e.path().string().compare(e.path().string().size() - name.size() - 1, std::string::npos, "/" + name) == 0)
        copied[name] = readAll(e.path());
  }
  for (const auto& [name, text] : files) EXPECT_TRUE(copied.count(name) && copied[name] == text) << name << "\n" << seen;
}

// The volume copied onto a second virtual cartridge, as the page copies to a
// drive's volume: the read-only and space checks first, then the copy; the
// files and the label arrive on the second cartridge.
TEST_F(MaintenanceOverRealTool, VolumeCopyToASecondCartridgeCarriesFilesAndLabel) {
  const std::map<std::string, std::string> files{{"docs/big.bin", pattern(300 * 1024, 21)},
                                                 {"docs/deep/note.txt", "note"}, {"top.txt", "top"}};
  session([&](const fs::path& m) {
    for (const auto& [name, text] : files) {
      fs::create_directories((m / name).parent_path());
      std::ofstream(m / name, std::ios::binary) << text;
    }
  });
  {
    WqdUtilityLib::DriveCtrl labeller(device(), false, nullptr);
    ASSERT_EQ(labeller.setVolumeLabel("SOURCE"), 0u);
  }
  desktopMount();
  jex::sim::VirtualDrive::Options o;
  o.block_node = true;
  o.spec.serial = "GD" + std::to_string(::getpid() % 1000000);
  target_ = std::make_unique<jex::sim::VirtualDrive>(o);
  std::string targetPath;
  {
    WqdUtilityLib::DriveCtrl ctrl(target_->block_device(), false, nullptr);
    ASSERT_EQ(ctrl.mount({}, true), 0u) << mountState();
    targetPath = ctrl.mountPath();
  }
  UserFileServer server;
  server.start();
  if (HasFatalFailure()) return;

  OperatorRun run;
  auto* b = new JEXSpecificDriveOperationBridge(QString::fromStdString(driveName()));
  b->initializeForVolumeDuplicate("/", true, targetPath, "JEX", false, true, false);
  run.start(b);
  int readies = 0;
  const QString dest = QString::fromStdString(targetPath);
  const bool ended = converse(run, [&](const QVariantMap& n) {
    const QString status = n.value("status").toString();
    if (status == "READY") {
      switch (readies++) {
        case 0: run.answer({{"function", "READONLY_CHECK"}, {"destDir", dest}}); break;
        case 1: run.answer({{"function", "SPACE_CHECK"}, {"destDir", dest}, {"kind", "JEX"}, {"bAfterFormat", false}}); break;
        case 2:
          run.answer({{"function", "START"}, {"policy", "END"}, {"type", "SRC_TO_DEST"}, {"kind", "JEX"},
                      {"destDir", dest}});
          break;
        default: run.answer({{"function", "END"}, {"delete", false}});
      }
    } else if (status == "FINISH" || status == "ERROR" || status == "CANCELED") {
      run.answer({{"function", "END"}, {"delete", false}});
    }
  });
  ASSERT_TRUE(ended) << transcript(run);
  ASSERT_TRUE(run.waitGone(120));
  const std::string seen = transcript(run);
  EXPECT_EQ(lastResult(run), 0u) << seen;
  EXPECT_NE(seen.find("readonlyResult=false"), std::string::npos) << seen;
  EXPECT_NE(seen.find("spaceResult=OK"), std::string::npos) << seen;
  EXPECT_NE(seen.find("status=FINISH"), std::string::npos) << seen;
  EXPECT_NE(seen.find("success=3 total=3"), std::string::npos) << seen;
  EXPECT_FALSE(DriveInfoManager::instance().hasLockedDrive());

  // Read back through a fresh mount of the copy.
  WqdUtilityLib::DriveCtrl ctrl(target_->block_device(), false, nullptr);
  ASSERT_EQ(patientUnmount(ctrl), 0u);
  ASSERT_EQ(ctrl.mount({}, true), 0u) << mountState();
  for (const auto& [name, text] : files)
    EXPECT_TRUE(readAll(fs::path(ctrl.mountPath()) / name) == text) << name << "\n" << seen;
  std::string label;
  ASSERT_TRUE(ctrl.getVolumeLabel(label));
  EXPECT_EQ(label, "SOURCE");
  EXPECT_EQ(patientUnmount(ctrl), 0u);
}

}  // namespace
