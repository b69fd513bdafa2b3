// The tool's dialogues as the daemon's client holds them: the roll-back over
// standard input on a real mount, and listings stopped by SIGINT.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>
#include <tuple>

#include "program_run.h"
#include "volume_fixture.h"
#include "volume_rig.h"
#include "jex/testing/temp_root.h"

namespace {

namespace fs = std::filesystem;
using jexshell_testing::RunResult;
using jexshell_testing::runProgram;
using jexshell_testing::Session;

const std::string kTool = JEX_TOOL_PATH;

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string pattern(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string b(n, '\0');
  for (auto& c : b) c = static_cast<char>(rng());
  return b;
}

bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// The percentages of the progress items among `lines`, in order.
std::vector<int> percentsOf(const std::vector<std::string>& lines) {
  std::vector<int> out;
  for (const auto& l : lines)
    if (startsWith(l, "nortifyProgress:\"")) out.push_back(std::stoi(l.substr(17)));
  return out;
}

// A bar that rose from 0 through values between them to 100, never back.
bool roseThrough(const std::vector<int>& p) {
  return !p.empty() && p.front() == 0 && p.back() == 100 && std::is_sorted(p.begin(), p.end()) &&
         std::any_of(p.begin(), p.end(), [](int v) { return v > 0 && v < 100; });
}

// Waits (at most 30 s) until the process catches SIGINT, so the signal asks
// it to stop instead of ending it.
bool catchesSigint(pid_t pid) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
      if (startsWith(line, "SigCgt:") && (std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGINT - 1))) != 0)
        return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A virtual cartridge mounted for real by the mount program.
class VolumeDialogue : public jexshell_testing::OverVolume {
 protected:
  // True when a preview mount below the rig holds `keep` and not `gone`.
  bool previewShows(const std::string& keep, const std::string& gone) const {
    for (const auto& m : volumecontrol_testing::mountsBelow(rig->root.path().string()))
      if (fs::exists(fs::path(m) / keep) && !fs::exists(fs::path(m) / gone)) return true;
    return false;
  }

  // The desktop's mount after an operation, as the graphical program asks it to.
  void desktopMount() const {
    WqdUtilityLib::DriveCtrl desktop(device(), false, nullptr);
    desktop.mount({}, true);
  }
};

class RollbackDialogue : public VolumeDialogue {};
class MediaCheckDialogue : public VolumeDialogue {};

// The client's side of a roll-back: each roll-back point is previewed in
// turn, the first SEARCH_FINISH is suspended once, and the state that holds
// `keep` without `gone` is made writable. With `cancelAtFinish` the search's
// end is answered with an empty line.
struct Client {
  Client(bool cancel, std::string k, std::string g, std::function<bool(const std::string&, const std::string&)> shows)
      : cancelAtFinish(cancel), keep(std::move(k)), gone(std::move(g)), previewShows(std::move(shows)) {}
  bool cancelAtFinish = false;
  std::string keep, gone;
  std::function<bool(const std::string&, const std::string&)> previewShows;

  std::function<void()> desktopMount;

  std::vector<std::string> lines;
  uint32_t points = 0, next = 0;
  bool suspended = false, sawSuspend = false, applied = false;

  void converse(Session& s) {
    while (auto l = s.readLine(std::chrono::seconds(120))) {
      lines.push_back(*l);
      const std::string& line = *l;
      if (startsWith(line, "rollbackPointNo:")) {
        ++points;
      } else if (line == "status:\"SEARCHING\"") {
        s.writeLine("function:SEARCHING");
      } else if (line == "status:\"SEARCH_FINISH\"") {
        if (cancelAtFinish) {
          s.writeLine("");
        } else if (!suspended) {
          suspended = true;
          s.writeLine("function:SUSPEND");
        } else {
          mountNext(s);
        }
      } else if (line == "status:\"SUSPEND\"") {
        sawSuspend = true;
        mountNext(s);
      } else if (startsWith(line, "status:\"MOUNT_")) {
        if (startsWith(line, "status:\"MOUNT_WRITABLE\",bBackTrack:\"") && previewShows(keep, gone)) {
          applied = true;
          s.writeLine("function:WRITABLE,bBackTrack:false");
        } else {
          mountNext(s);
        }
      } else if (startsWith(line, "userModeCommand=")) {
        // The desktop mounts the volume again, as the graphical program asks it to.
        if (desktopMount) desktopMount();
        s.writeLine("userModeCommand:done");
      } else if (startsWith(line, "notifyCloseOther:")) {
        // The preview is still in use for a moment: let the tool try again.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        s.writeLine("");
      }
    }
  }
  void mountNext(Session& s) {
    if (next >= points) {
      s.writeLine("function:CANCEL");
      return;
    }
    s.writeLine("function:MOUNT,rollbackPointNo:" + std::to_string(next++));
  }
  std::string seen() const {
    std::string t;
    for (const auto& l : lines) t += l + "\n";
    return t;
  }
};

TEST_F(RollbackDialogue, AnEmptyReplyCancelsAndTheChosenPointBecomesTheVolume) {
  const std::string early = pattern(200 * 1024, 1), late = pattern(5000, 2);
  session([&](const fs::path& m) { std::ofstream(m / "early.bin", std::ios::binary) << early; });
  session([&](const fs::path& m) { std::ofstream(m / "late.bin", std::ios::binary) << late; });
  const auto shows = [this](const std::string& k, const std::string& g) { return previewShows(k, g); };

  {
    // The end of the search answered with an empty line: nothing changes.
    Client client{true, "early.bin", "late.bin", shows};
    Session s({kTool, "-jexdaemon", "rollback", device()});
    client.converse(s);
    EXPECT_EQ(s.wait(), 0xFF);
    ASSERT_FALSE(client.lines.empty());
    EXPECT_EQ(client.lines.back(), "error=0x0500FFFF") << client.seen();
    EXPECT_GE(client.points, 2u) << client.seen();
    EXPECT_TRUE(volumecontrol_testing::mountsBelow(rig->root.path().string()).empty());
    WqdUtilityLib::DriveCtrl ctrl(device(), false, nullptr);
    ASSERT_EQ(ctrl.mount({"noedit"}, true), 0u);
    EXPECT_TRUE(fs::exists(fs::path(ctrl.mountPath()) / "late.bin"));
    EXPECT_EQ(ctrl.unmount(false), 0u);
  }

  Client client{false, "early.bin", "late.bin", shows};
  client.desktopMount = [this] { desktopMount(); };
  Session s({kTool, "-jexdaemon", "rollback", device()});
  client.converse(s);
  EXPECT_EQ(s.wait(), 0) << client.seen();
  ASSERT_FALSE(client.lines.empty());
  EXPECT_EQ(client.lines.back(), "success") << client.seen();
  EXPECT_TRUE(client.sawSuspend) << client.seen();
  EXPECT_TRUE(client.applied) << client.seen();
  for (const auto& l : client.lines)
    if (startsWith(l, "status:\"MOUNT_WRITABLE\"")) {
      // A write-once cartridge is never back-tracked.
      EXPECT_EQ(l, "status:\"MOUNT_WRITABLE\",bBackTrack:\"false\"");
    }

  // Mounted again: the older state, with its file byte for byte.
  WqdUtilityLib::DriveCtrl ctrl(device(), false, nullptr);
  ctrl.unmount(false);
  ASSERT_EQ(ctrl.mount({}, true), 0u);
  EXPECT_EQ(readAll(fs::path(ctrl.mountPath()) / "early.bin"), early);
  EXPECT_FALSE(fs::exists(fs::path(ctrl.mountPath()) / "late.bin"));
  EXPECT_EQ(ctrl.unmount(false), 0u);
}

TEST_F(MediaCheckDialogue, ACancelledCheckEndsWithItsCodeAndNoVerdict) {
  session([&](const fs::path& m) {
    for (int i = 0; i < 20; ++i) std::ofstream(m / ("f" + std::to_string(i)), std::ios::binary) << pattern(4096, i);
  });
  // SIGINT is sent as soon as the tool catches it. The check of twenty
  // small files takes a few milliseconds, less than a busy host may take to
  // send the signal; a drive that answers each command in 50 ms keeps it
  // going for seconds (four commands a file), while the tool's start, which
  // asks the drive three times, stays short. The check is over once the
  // tool hands the volume back: the drive is quick again from there.
  desktopMount();
  rig->drive->set_speed(0, 50000);
  Session s({kTool, "-jexdaemon", "mediaCheck", device(), "0"});
  ASSERT_TRUE(catchesSigint(s.pid()));
  ASSERT_EQ(::kill(s.pid(), SIGINT), 0);
  std::vector<std::string> lines;
  while (auto l = s.readLine(std::chrono::seconds(120))) {
    lines.push_back(*l);
    if (startsWith(*l, "userModeCommand=")) {
      rig->drive->set_speed(0, 0);
      desktopMount();
      s.writeLine("userModeCommand:done");
    }
  }
  const int status = s.wait();
  rig->drive->set_speed(0, 0);
  WqdUtilityLib::DriveCtrl(device(), false, nullptr).unmount(false);
  std::string seen;
  for (const auto& l : lines) seen += l + "\n";
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "error=0x0700FFFF") << seen;
  EXPECT_EQ(status, 0xFF);
  // The only result item is the empty one: an unchecked medium has no verdict.
  for (const auto& l : lines)
    if (startsWith(l, "mediaCheckResult:")) {
      EXPECT_EQ(l, "mediaCheckResult:") << seen;
    }
  EXPECT_EQ(seen.find("MC_"), std::string::npos) << seen;

  // Left alone, the check judges the medium.
  desktopMount();
  Session whole({kTool, "-jexdaemon", "mediaCheck", device(), "0"});
  std::vector<std::string> judged;
  while (auto l = whole.readLine(std::chrono::seconds(120))) {
    judged.push_back(*l);
    if (startsWith(*l, "userModeCommand=")) {
      desktopMount();
      whole.writeLine("userModeCommand:done");
    }
  }
  EXPECT_EQ(whole.wait(), 0);
  WqdUtilityLib::DriveCtrl(device(), false, nullptr).unmount(false);
  ASSERT_GE(judged.size(), 2u);
  EXPECT_EQ(judged[judged.size() - 2], "mediaCheckResult:\"MC_OK\"");
  EXPECT_EQ(judged.back(), "success");
  // On its way it said how far it was, file by file, as the graphical
  // program's media check reads it.
  std::string all;
  for (const auto& l : judged) all += l + "\n";
  EXPECT_TRUE(roseThrough(percentsOf(judged))) << all;
}

// The volume operations with the drive named by its serial number, on a
// cartridge that nobody has mounted: each one mounts the volume itself.
class BySerialNumber : public VolumeDialogue, public ::testing::WithParamInterface<const char*> {
 protected:
  std::string serial() const { return jex::sim::DriveSpec{}.serial; }
  // The volume as a fresh mount shows it; the desktop's mount ends first.
  std::string mountedLabel(bool& early, bool& late) const {
    WqdUtilityLib::DriveCtrl ctrl(device(), false, nullptr);
    ctrl.unmount(false);
    if (ctrl.mount({"noedit"}, true) != 0) return "<not mounted>";
    std::string label = "<unreadable>";
    ctrl.getVolumeLabel(label);
    early = fs::exists(fs::path(ctrl.mountPath()) / "early.bin");
    late = fs::exists(fs::path(ctrl.mountPath()) / "late.bin");
    ctrl.unmount(false);
    return label;
  }
};

TEST_P(BySerialNumber, MountsTheCartridgeItselfAndSucceeds) {
  const std::string op = GetParam();
  session([&](const fs::path& m) { std::ofstream(m / "early.bin") << "early"; });
  session([&](const fs::path& m) { std::ofstream(m / "late.bin") << "late"; });
  std::vector<std::string> argv = {kTool, "-jexdaemon", op, serial()};
  if (op == "setLabel") argv.push_back("NEW");
  const auto shows = [this](const std::string& k, const std::string& g) { return previewShows(k, g); };
  Client client{false, "early.bin", "late.bin", shows};
  client.desktopMount = [this] { desktopMount(); };
  Session s(argv);
  if (op == "salvage") {
    // Preview the first point, then leave everything as it was.
    bool previewed = false;
    while (auto l = s.readLine(std::chrono::seconds(120))) {
      client.lines.push_back(*l);
      if (*l == "status:\"SEARCHING\"") s.writeLine("function:SEARCHING");
      if (*l == "status:\"SEARCH_FINISH\"") s.writeLine(previewed ? "function:CANCEL" : "function:MOUNT,salvagePointNo:0");
      if (startsWith(*l, "status:\"MOUNT_")) {
        EXPECT_NE(*l, "status:\"MOUNT_ERROR\"") << client.seen();
        previewed = true;
        s.writeLine("function:CANCEL");
      }
      if (startsWith(*l, "notifySalvageCloseOther:")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        s.writeLine("");
      }
      if (startsWith(*l, "userModeCommand=")) s.writeLine("userModeCommand:done");
    }
    EXPECT_TRUE(previewed) << client.seen();
    ASSERT_FALSE(client.lines.empty());
    EXPECT_EQ(client.lines.back(), "error=0x0F00FFFF") << client.seen();
    // The search's bar moved, though nobody had the cartridge mounted.
    EXPECT_TRUE(roseThrough(percentsOf(client.lines))) << client.seen();
    s.wait();
    return;
  }
  client.converse(s);
  EXPECT_EQ(s.wait(), 0) << client.seen();
  if (op == "rollback") {
    EXPECT_TRUE(roseThrough(percentsOf(client.lines))) << client.seen();
  }
  ASSERT_FALSE(client.lines.empty());
  EXPECT_EQ(client.lines.back(), "success") << client.seen();
  bool early = false, late = false;
  const std::string label = mountedLabel(early, late);
  if (op == "setLabel") {
    EXPECT_EQ(label, "NEW");
  }
  if (op == "format") {
    EXPECT_FALSE(early || late);
  }
  if (op == "rollback") {
    EXPECT_TRUE(client.applied) << client.seen();
    EXPECT_TRUE(early && !late);
  }
}

INSTANTIATE_TEST_SUITE_P(Operations, BySerialNumber,
                         ::testing::Values("format", "setLabel", "finalize", "rollback", "salvage"),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

// The drive named by its serial number, and no desktop mount answers the
// request to hand the volume back. A cartridge nobody had mounted stays
// unmounted and the operation succeeds, as a label change does; one the
// desktop had mounted ends with 0x00210006 and, on the line before, why.
class NoDesktopMount : public VolumeDialogue, public ::testing::WithParamInterface<std::tuple<const char*, bool>> {};

TEST_P(NoDesktopMount, ACartridgeNobodyMountedStaysUnmountedAndAMissingRemountSaysWhy) {
  const auto [op, mountedBefore] = GetParam();
  session([&](const fs::path& m) { std::ofstream(m / "kept.bin") << "kept"; });
  if (mountedBefore) desktopMount();
  Session s({kTool, "-jexdaemon", op, jex::sim::DriveSpec{}.serial});
  std::vector<std::string> lines;
  std::string seen;
  while (auto l = s.readLine(std::chrono::seconds(120))) {
    lines.push_back(*l);
    seen += *l + "\n";
    if (startsWith(*l, "userModeCommand=")) s.writeLine("userModeCommand:done");
  }
  const int status = s.wait();
  ASSERT_GE(lines.size(), 2u) << seen;
  if (!mountedBefore) {
    EXPECT_EQ(lines.back(), "success") << seen;
    EXPECT_EQ(status, 0) << seen;
  } else {
    EXPECT_EQ(lines.back(), "error=0x00210006") << seen;
    EXPECT_EQ(lines[lines.size() - 2],
              "errorCause:\"the desktop was asked to mount " + device() + " again and it is still not mounted\"")
        << seen;
    EXPECT_EQ(status, 6) << seen;
  }
  // Nothing was left mounted behind the caller's back.
  EXPECT_TRUE(volumecontrol_testing::mountsBelow(rig->root.path().string()).empty()) << seen;
}

INSTANTIATE_TEST_SUITE_P(Operations, NoDesktopMount,
                         ::testing::Combine(::testing::Values("format", "finalize"), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<const char*, bool>>& i) {
                           return std::string(std::get<0>(i.param)) +
                                  (std::get<1>(i.param) ? "WhileMounted" : "Unmounted");
                         });

// The caller's input ends while a roll-back or a volume check waits for its
// answer: the operation ends with its cancel code, and the line before the
// final one says that no answer came.
TEST_F(RollbackDialogue, InputThatEndsBeforeAnAnswerEndsWithTheCancelCodeAndItsCause) {
  session([&](const fs::path& m) { std::ofstream(m / "a.bin") << "a"; });
  session([&](const fs::path& m) { std::ofstream(m / "b.bin") << "b"; });
  struct Case {
    const char* op;
    std::string last;
  };
  for (const Case& c : std::vector<Case>{{"rollback", "error=0x0500FFFF"}, {"salvage", "error=0x0F00FFFF"}}) {
    jexshell_testing::RunOptions o;  // no input at all
    const RunResult r = runProgram({kTool, "-jexdaemon", c.op, device()}, o);
    const auto lines = r.lines();
    ASSERT_GE(lines.size(), 2u) << c.op << "\n" << r.out;
    EXPECT_EQ(lines.back(), c.last) << r.out;
    EXPECT_EQ(lines[lines.size() - 2],
              "errorCause:\"no answer came: the standard input ended while a question was open\"")
        << r.out;
    EXPECT_EQ(r.status, 255) << c.op;
  }
}

class SalvageAfterACrash : public VolumeDialogue {};

// The mount program killed while a file was being written (its writer still
// held it open): its entry never reached the disc, so salvage has nothing to
// offer, and says so plainly instead of an empty list alone.
TEST_F(SalvageAfterACrash, SaysPlainlyThatNothingOfTheLostFileReachedTheDisc) {
  session([&](const fs::path& m) { std::ofstream(m / "kept.bin") << "kept"; });
  {
    WqdUtilityLib::DriveCtrl ctrl(device(), false, nullptr);
    ASSERT_EQ(ctrl.mount({}, true), 0u);
    const std::string mnt = ctrl.mountPath();
    const int fd = ::open((fs::path(mnt) / "lost.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::string data = pattern(64 * 1024, 9);
    ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size())) << std::strerror(errno);
    int pid = 0;
    ASSERT_TRUE(ctrl.getMountPid(pid));
    // The kernel's handle of the mount, released after the kill.
    const std::string abort = volumecontrol_testing::fuseAbortPath(mnt);
    ASSERT_FALSE(abort.empty());
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(volumecontrol_testing::waitUntil([&] { return ctrl.isPidEnd(pid); }));
    std::ofstream(abort) << "1";
    ::close(fd);  // the mount is gone: its answer tells nothing
    ASSERT_EQ(ctrl.unmount(false), 0u);
  }
  // What the next mount shows: the file before the crash, not the lost one.
  bool lostOnDisc = true;
  session([&](const fs::path& m) {
    EXPECT_TRUE(fs::exists(m / "kept.bin"));
    lostOnDisc = fs::exists(m / "lost.bin");
  });
  ASSERT_FALSE(lostOnDisc) << "the lost file reached the disc after all: nothing to show here";

  Session s({kTool, "-jexdaemon", "salvage", device()});
  std::vector<std::string> lines;
  std::string seen;
  while (auto l = s.readLine(std::chrono::seconds(120))) {
    lines.push_back(*l);
    seen += *l + "\n";
    if (*l == "status:\"SEARCHING\"") s.writeLine("function:SEARCHING");
    if (*l == "status:\"SEARCH_FINISH\"") s.writeLine("function:CANCEL");
    if (startsWith(*l, "notifySalvageCloseOther:")) s.writeLine("");
    if (startsWith(*l, "userModeCommand=")) s.writeLine("userModeCommand:done");
  }
  s.wait();
  const auto finish = std::find(lines.begin(), lines.end(), "status:\"SEARCH_FINISH\"");
  ASSERT_NE(finish, lines.end()) << seen;
  ASSERT_NE(finish, lines.begin()) << seen;
  EXPECT_EQ(*(finish - 1),
            "salvageMessage:\"No unreferenced file is found.\",salvageCause:\"A file written after the volume's last "
            "flush left no entry on the disc and cannot be salvaged.\"")
      << seen;
  EXPECT_EQ(seen.find("path:"), std::string::npos) << "no file offered: " << seen;
  EXPECT_EQ(lines.back(), "error=0x0F00FFFF") << seen;
  // The tool's history says it too, where the graphical program's log shows it.
  std::string history;
  for (const auto& e : fs::recursive_directory_iterator(rig->root.path()))
    if (e.is_regular_file() && e.path().extension() == ".log") history += readAll(e.path());
  EXPECT_NE(history.find("[Volume Check]No unreferenced file is found. A file written after the volume's last flush "
                         "left no entry on the disc and cannot be salvaged."),
            std::string::npos);
}

// A day's tool log of `lines` entries, one second apart.
void writeToolLog(const fs::path& dir, const std::string& day, int lines) {
  fs::create_directories(dir);
  std::ofstream out(dir / ("JEXLIB_" + day + ".log"));
  out << "#Date=" << day.substr(0, 4) << "/" << day.substr(4, 2) << "/" << day.substr(6, 2)
      << ", Source=JEXLIB, Version=5.53.0d008\n";
  for (int i = 0; i < lines; ++i) {
    char clock[32];
    std::snprintf(clock, sizeof clock, "%02d:%02d:%02d:000.000", (i / 3600) % 24, (i / 60) % 60, i % 60);
    out << "[" << (1 + i % 3) << "] [" << clock << "] entry " << i << "\n";
  }
}

TEST(LogListing, DatesAndMessagesNewestFirstThenSuccess) {
  jex::testing::TempRoot root;
  const fs::path dir = root / "/var/log/qorv/jexudf";
  writeToolLog(dir, "20240307", 3);
  writeToolLog(dir, "20240309", 1);

  const RunResult dates = runProgram({kTool, "-jexdaemon", "getLogDateList"});
  EXPECT_EQ(dates.status, 0);
  // The tool's own log of today may join the list; the two days come newest first.
  const std::string out = dates.out;
  const size_t d9 = out.find("date:\"2024/03/09\"\n"), d7 = out.find("date:\"2024/03/07\"\n");
  ASSERT_NE(d9, std::string::npos) << out;
  ASSERT_NE(d7, std::string::npos) << out;
  EXPECT_LT(d9, d7) << out;
  EXPECT_TRUE(startsWith(out, "logDates:[\n")) << out;
  EXPECT_NE(out.find("]\nsuccess\n"), std::string::npos) << out;

  const RunResult messages = runProgram({kTool, "-jexdaemon", "getLogMessage", "2024/3/7", "13"});
  EXPECT_EQ(messages.status, 0);
  EXPECT_EQ(messages.out,
            "loglevel:\"3\",time:\"00:00:02.000\",message:\"entry 2\"\n"
            "loglevel:\"1\",time:\"00:00:00.000\",message:\"entry 0\"\n"
            "success\n");

  // Years outside 1400-9999 and dates that are none are parameter errors.
  for (const char* bad : {"1399/1/1", "2024/2/30", "2024-03-07", "2024/3/7x"}) {
    const RunResult r = runProgram({kTool, "-jexdaemon", "getLogMessage", bad});
    EXPECT_EQ(r.out, "error=0x00000101\n") << bad;
    EXPECT_EQ(r.status, 1) << bad;
  }
}

TEST(LogListing, SigintStopsAMessageListingWhichEndsWithItsFinalLine) {
  jex::testing::TempRoot root;
  // Far more than a pipe holds: the tool waits on its output until the
  // signal has been sent.
  writeToolLog(root / "/var/log/qorv/jexudf", "20240307", 200000);
  Session s({kTool, "-jexdaemon", "getLogMessage", "2024/3/7", "123"});
  ASSERT_TRUE(catchesSigint(s.pid()));
  const auto first = s.readLine(std::chrono::seconds(120));
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(startsWith(*first, "loglevel:\"")) << *first;
  ASSERT_EQ(::kill(s.pid(), SIGINT), 0);
  std::string last;
  size_t count = 1;
  while (auto l = s.readLine(std::chrono::seconds(120))) {
    last = *l;
    ++count;
  }
  EXPECT_EQ(last, "error=0x0000FFFF");
  EXPECT_LT(count, 200000u);
  EXPECT_EQ(s.wait(), 0xFF);
}

}  // namespace
