// Rollback over a real mount of a virtual cartridge: two flushed states, a
// search that finds them, previews read-only and the apply that makes the
// older state current.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Rollback.h"
#include "percent_log.h"
#include "volume_rig.h"

namespace {

namespace fs = std::filesystem;
using volumecontrol_testing::mountsBelow;
using volumecontrol_testing::VolumeRig;
using WqdUtilityLib::DriveCtrl;
using WqdUtilityLib::Rollback;
using WqdUtilityLib::WQDUtilityLibException;
using W = WqdUtilityLib::WQDUtility;
using Bytes = std::vector<char>;

Bytes pattern(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& c : b) c = static_cast<char>(rng());
  return b;
}
Bytes readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}
void writeFile(const fs::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary);
  out.write(b.data(), static_cast<std::streamsize>(b.size()));
}

// Walks the points found: previews each and applies the first state that
// holds `keep` without `gone`.
class Chooser : public W::RollbackCallback {
 public:
  Chooser(std::string root, std::string keep, std::string gone)
      : root_(std::move(root)), keep_(std::move(keep)), gone_(std::move(gone)) {}
  uint32_t notifyStatus(W::RB_Status status, const boost::optional<std::vector<uint32_t>>&, uint32_t& point,
                        bool& backtrack) override {
    statuses.push_back(status);
    if (status == W::SEARCHING) return W::RESTART;
    if (status == W::SEARCH_FINISH) {
      if (next_ >= found.size()) return W::CANCEL;
      point = next_++;
      return W::MOUNT;
    }
    // A preview: look at the volume as it is mounted now.
    bool match = false;
    for (const auto& m : mountsBelow(root_)) {
      if (fs::exists(fs::path(m) / keep_) && !fs::exists(fs::path(m) / gone_)) match = true;
      previewed.push_back(m);
    }
    if (match && status == W::MOUNT_WRITABLE) {
      backtrack = false;
      return W::WRITABLE;
    }
    if (next_ >= found.size()) return W::CANCEL;
    point = next_++;
    return W::MOUNT;
  }
  void notifyCloseOther(W::RB_Function) override {
    if (++busy_ > 300) throw std::runtime_error("volume stays busy");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  void notifyRollbackPoint(const W::RollbackPoint& p) override { found.push_back(p); }
  void notifyError(uint32_t code) override { errors.push_back(code); }

  std::vector<W::RollbackPoint> found;
  std::vector<W::RB_Status> statuses;
  std::vector<std::string> previewed;
  std::vector<uint32_t> errors;

 private:
  std::string root_, keep_, gone_;
  uint32_t next_ = 0;
  int busy_ = 0;
};

// A file just closed may still count as open for a moment: the unmount is
// tried again while the volume reports files in use.
WqdUtilityLib::UTIL_RESULT unmountWhenFree(DriveCtrl& ctrl) {
  WqdUtilityLib::UTIL_RESULT r = ctrl.unmount(false);
  for (int i = 0; i < 300 && r == 0x00210007u; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    r = ctrl.unmount(false);
  }
  return r;
}

class RollbackE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    VOLUME_E2E_OR_SKIP();
    rig_ = std::make_unique<VolumeRig>();
  }
  void TearDown() override { rig_.reset(); }

  // Mounts writable, runs `body` in the mount, unmounts (the flush).
  void session(const std::function<void(const fs::path&)>& body) {
    DriveCtrl ctrl(rig_->device(), false, nullptr);
    ASSERT_EQ(ctrl.mount({}, true), 0u);
    body(ctrl.mountPath());
    const WqdUtilityLib::UTIL_RESULT r = unmountWhenFree(ctrl);
    std::string users;
    for (const auto& u : WqdUtilityLib::volume::usersOf(ctrl.mountPath())) users += u + "; ";
    ASSERT_EQ(r, 0u) << users;
  }

  std::unique_ptr<VolumeRig> rig_;
};

TEST_F(RollbackE2E, ApplyBringsBackTheOlderStateOnly) {
  const Bytes early = pattern(300 * 1024, 1), late = pattern(5000, 2);
  session([&](const fs::path& m) { writeFile(m / "early.bin", early); });
  session([&](const fs::path& m) { writeFile(m / "late.bin", late); });

  // Nobody has the cartridge mounted: the search's bar moves all the same.
  Chooser cb(rig_->root.path().string(), "early.bin", "late.bin");
  maintenance_testing::PercentLog bar;
  WqdUtilityLib::UTIL_RESULT r = 0xDEAD;
  try {
    Rollback rb(&bar, &cb, rig_->device());
    r = rb.doRollback();
  } catch (const WQDUtilityLibException& e) {
    r = e.getResult();
  }
  bar.expectRising(2);
  for (auto k : bar.kinds()) EXPECT_EQ(k, WqdUtilityLib::ProcessCallback::ROLLBACK);
  std::string seen;
  for (const auto& p : cb.found)
    seen += std::to_string(p.discNumber) + ":" + std::to_string(p.mfeLsn) + " " + p.time + "; ";
  for (auto s : cb.statuses) seen += std::to_string(s);
  ASSERT_GE(cb.found.size(), 2u) << "a state per flush: " << seen;
  for (size_t i = 0; i < cb.found.size(); ++i) {
    EXPECT_EQ(cb.found[i].number, i);
    EXPECT_EQ(cb.found[i].index, i + 1) << "a descending search numbers its points from 1";
  }
  EXPECT_FALSE(cb.previewed.empty()) << seen;
  std::string logs;
  for (const auto& e : fs::recursive_directory_iterator(rig_->root.path()))
    if (e.is_regular_file() && e.path().extension() == ".log") {
      std::ifstream in(e.path());
      std::string line;
      while (std::getline(in, line))
        if (line.find("getMountInformation") != std::string::npos || line.find("illegal") != std::string::npos) logs += line + "\n";
    }
  ASSERT_EQ(r, 0u) << std::hex << r << "\n" << logs;

  // Mounted again: the older state, with its file byte for byte.
  DriveCtrl ctrl(rig_->device(), false, nullptr);
  ASSERT_EQ(ctrl.mount({}, true), 0u);
  EXPECT_EQ(readAll(fs::path(ctrl.mountPath()) / "early.bin"), early);
  EXPECT_FALSE(fs::exists(fs::path(ctrl.mountPath()) / "late.bin"));
  KVXFS_MOUNT_INFORMATION mi{};
  ASSERT_EQ(ctrl.getMountInformation(mi), 0u);
  EXPECT_EQ(mi.VolumeStatus & 0x8F, 0x81) << "valid and normal";
  EXPECT_EQ(mi.WriteProtectReasonFlags & 0x20000, 0u);
  EXPECT_EQ(unmountWhenFree(ctrl), 0u);
}

TEST_F(RollbackE2E, CancelAtTheEndOfTheSearch) {
  session([&](const fs::path& m) { writeFile(m / "a", pattern(10, 3)); });
  // Below the oldest entry the disc is scanned; a sector there that never
  // reads must not hold the search up for ever.
  rig_->drive->inject_read_error(2000, 1);
  class Cancel : public Chooser {
   public:
    using Chooser::Chooser;
    uint32_t notifyStatus(W::RB_Status s, const boost::optional<std::vector<uint32_t>>& r, uint32_t& p,
                          bool& b) override {
      if (s == W::SEARCH_FINISH) return W::CANCEL;
      return Chooser::notifyStatus(s, r, p, b);
    }
  } cb(rig_->root.path().string(), "a", "b");
  try {
    Rollback rb(nullptr, &cb, rig_->device());
    rb.doRollback();
    ADD_FAILURE() << "not cancelled";
  } catch (const WQDUtilityLibException& e) {
    EXPECT_EQ(e.getResult(), 0x0500FFFFu);
  }
  EXPECT_FALSE(cb.found.empty());
}

// As users run it: the volume mounted where the desktop has it. The rollback
// takes it over and previews in that same directory; an apply asked for
// before any preview is refused.
TEST_F(RollbackE2E, FromAMountedVolume) {
  const Bytes early = pattern(1000, 6);
  session([&](const fs::path& m) { writeFile(m / "early.bin", early); });
  session([&](const fs::path& m) { writeFile(m / "late.bin", pattern(10, 7)); });
  DriveCtrl desktop(rig_->device(), false, nullptr);
  ASSERT_EQ(desktop.mount({}, true), 0u);
  {
    class ApplyTooEarly : public Chooser {
     public:
      using Chooser::Chooser;
      uint32_t notifyStatus(W::RB_Status s, const boost::optional<std::vector<uint32_t>>& r, uint32_t& p,
                            bool& b) override {
        if (s == W::SEARCH_FINISH) return W::WRITABLE;
        return Chooser::notifyStatus(s, r, p, b);
      }
    } early(rig_->root.path().string(), "early.bin", "late.bin");
    try {
      Rollback rb(nullptr, &early, rig_->device());
      rb.doRollback();
      ADD_FAILURE() << "an apply without a preview was taken";
    } catch (const WQDUtilityLibException& e) {
      EXPECT_EQ(e.getResult(), 0x05000101u);
    }
  }
  ASSERT_EQ(desktop.mount({}, true), 0u) << "mounted again, as the desktop would";
  Chooser cb(rig_->root.path().string(), "early.bin", "late.bin");
  maintenance_testing::PercentLog bar;
  WqdUtilityLib::UTIL_RESULT r = 0xDEAD;
  try {
    Rollback rb(&bar, &cb, rig_->device());
    r = rb.doRollback();
  } catch (const WQDUtilityLibException& e) {
    r = e.getResult();
  }
  ASSERT_EQ(r, 0u) << std::hex << r;
  // A volume far from full moves the bar as well: its basis is what was
  // recorded, not the volume's capacity.
  bar.expectRising(2);
  EXPECT_NE(std::find(cb.previewed.begin(), cb.previewed.end(), desktop.mountPath()), cb.previewed.end())
      << "previewed where the volume was mounted";
  DriveCtrl after(rig_->device(), false, nullptr);
  ASSERT_EQ(after.mount({}, true), 0u);
  EXPECT_EQ(readAll(fs::path(after.mountPath()) / "early.bin"), early);
  EXPECT_FALSE(fs::exists(fs::path(after.mountPath()) / "late.bin"));
}

// A rewritable cartridge taken back by the drive itself: the backtrack.
TEST(RollbackBacktrackE2E, ARewritableMediumIsBacktracked) {
  VOLUME_E2E_OR_SKIP();
  jex::sim::DriveSpec spec;
  spec.medium_type = 0xE2;
  VolumeRig rig(spec);
  const Bytes early = pattern(70000, 8);
  for (const auto& [name, bytes] : {std::pair<std::string, Bytes>{"early.bin", early}, {"late.bin", pattern(10, 9)}}) {
    DriveCtrl ctrl(rig.device(), false, nullptr);
    ASSERT_EQ(ctrl.mount({}, true), 0u);
    writeFile(fs::path(ctrl.mountPath()) / name, bytes);
    ASSERT_EQ(unmountWhenFree(ctrl), 0u);
  }
  class Backtrack : public Chooser {
   public:
    using Chooser::Chooser;
    uint32_t notifyStatus(W::RB_Status s, const boost::optional<std::vector<uint32_t>>& r, uint32_t& p,
                          bool& b) override {
      const uint32_t choice = Chooser::notifyStatus(s, r, p, b);
      if (choice == W::WRITABLE) b = true;
      return choice;
    }
  } cb(rig.root.path().string(), "early.bin", "late.bin");
  WqdUtilityLib::UTIL_RESULT r = 0xDEAD;
  try {
    Rollback rb(nullptr, &cb, rig.device());
    r = rb.doRollback();
  } catch (const WQDUtilityLibException& e) {
    r = e.getResult();
  }
  ASSERT_EQ(r, 0u) << std::hex << r;
  DriveCtrl ctrl(rig.device(), false, nullptr);
  ASSERT_EQ(ctrl.mount({}, true), 0u);
  EXPECT_EQ(readAll(fs::path(ctrl.mountPath()) / "early.bin"), early);
  EXPECT_FALSE(fs::exists(fs::path(ctrl.mountPath()) / "late.bin"));
  EXPECT_EQ(unmountWhenFree(ctrl), 0u);
}

// The state chosen lies on the first disc of a rewritable cartridge while
// the volume went on to a second: the drive takes the volume back there (a
// backtrack gives the second disc up), or the state is applied (written
// again on the last disc, which the mark loads before the volume is opened
// for it). Either way writing goes on from that state.
TEST(RollbackBacktrackE2E, ToAPointOnADiscBeforeTheLast) {
  VOLUME_E2E_OR_SKIP();
  for (const bool backtrack : {true, false}) {
    SCOPED_TRACE(backtrack ? "backtrack" : "apply");
    jex::sim::DriveSpec spec;
    spec.medium_type = 0xE2;
    spec.capacity = 0x60000;
    VolumeRig rig(spec);
    const Bytes early = pattern(70000, 10), after = pattern(3000, 12);
    {
      DriveCtrl ctrl(rig.device(), false, nullptr);
      ASSERT_EQ(ctrl.mount({}, true), 0u);
      writeFile(fs::path(ctrl.mountPath()) / "early.bin", early);
      ASSERT_EQ(unmountWhenFree(ctrl), 0u);
    }
    {
      DriveCtrl ctrl(rig.device(), false, nullptr);
      ASSERT_EQ(ctrl.mount({}, true), 0u);
      ASSERT_EQ(ctrl.doPrivilegedModeProcess(), 0u);
      ASSERT_EQ(ctrl.doEnterPrivilegedMode(), 0u);
      ASSERT_EQ(ctrl.createNewTrack(), 0u);
      ASSERT_EQ(ctrl.doExitPrivilegedMode(), 0u);
      writeFile(fs::path(ctrl.mountPath()) / "late.bin", pattern(10, 11));
      ASSERT_EQ(unmountWhenFree(ctrl), 0u);
    }
    // The newest state of the first disc (the search lists the last disc
    // first): it holds early.bin only.
    class FirstDisc : public Chooser {
     public:
      FirstDisc(std::string root, bool backtrack)
          : Chooser(std::move(root), "early.bin", "late.bin"), backtrack_(backtrack) {}
      uint32_t notifyStatus(W::RB_Status s, const boost::optional<std::vector<uint32_t>>& r, uint32_t& p,
                            bool& b) override {
        if (s == W::SEARCHING) return Chooser::notifyStatus(s, r, p, b);
        statuses.push_back(s);
        if (s == W::SEARCH_FINISH) {
          for (uint32_t i = 0; i < found.size(); ++i)
            if (found[i].discNumber == found.back().discNumber) {
              p = i;
              return W::MOUNT;
            }
          return W::CANCEL;
        }
        if (s != W::MOUNT_WRITABLE) return W::CANCEL;
        b = backtrack_;
        return W::WRITABLE;
      }

     private:
      bool backtrack_;
    } cb(rig.root.path().string(), backtrack);
    WqdUtilityLib::UTIL_RESULT r = 0xDEAD;
    try {
      Rollback rb(nullptr, &cb, rig.device());
      r = rb.doRollback();
    } catch (const WQDUtilityLibException& e) {
      r = e.getResult();
    }
    std::string seen;
    for (const auto& p : cb.found) seen += std::to_string(p.discNumber) + ":" + std::to_string(p.mfeLsn) + "; ";
    ASSERT_EQ(r, 0u) << std::hex << r << " " << seen;
    ASSERT_NE(cb.found.front().discNumber, cb.found.back().discNumber) << "states on both discs: " << seen;
    for (int round = 0; round < 2; ++round) {
      DriveCtrl ctrl(rig.device(), false, nullptr);
      ASSERT_EQ(ctrl.mount({}, true), 0u);
      const fs::path m = ctrl.mountPath();
      EXPECT_EQ(readAll(m / "early.bin"), early);
      EXPECT_FALSE(fs::exists(m / "late.bin"));
      KVXFS_MOUNT_INFORMATION mi{};
      ASSERT_EQ(ctrl.getMountInformation(mi), 0u);
      EXPECT_EQ(mi.WriteProtectReasonFlags, 0u) << std::hex << mi.WriteProtectReasonFlags;
      if (round == 0)
        writeFile(m / "after.bin", after);
      else
        EXPECT_EQ(readAll(m / "after.bin"), after);
      EXPECT_EQ(unmountWhenFree(ctrl), 0u);
    }
  }
}

}  // namespace
