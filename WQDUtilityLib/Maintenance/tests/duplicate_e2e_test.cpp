// A volume copy from a real mount of a virtual cartridge to a folder and to
// a second virtual cartridge; the copies read back identical.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Duplicate.h"
#include "MetadataEntry.h"
#include "volume_rig.h"

namespace {

namespace fs = std::filesystem;
using volumecontrol_testing::VolumeRig;
using WqdUtilityLib::DriveCtrl;
using WqdUtilityLib::Duplicate;
using W = WqdUtilityLib::WQDUtility;

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

WqdUtilityLib::UTIL_RESULT patientUnmount(DriveCtrl& ctrl) {
  WqdUtilityLib::UTIL_RESULT r = ctrl.unmount(false);
  for (int i = 0; i < 300 && r == 0x00210007u; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    r = ctrl.unmount(false);
  }
  return r;
}

void copyToCartridge(Duplicate& d, const std::string& target);

class DuplicateE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    VOLUME_E2E_OR_SKIP();
    rig_ = std::make_unique<VolumeRig>();
    src_ = std::make_unique<DriveCtrl>(rig_->device(), false, nullptr);
    ASSERT_EQ(src_->mount({}, true), 0u);
    const fs::path m = src_->mountPath();
    std::mt19937 rng(11);
    big_.resize(300 * 1024);
    for (auto& c : big_) c = static_cast<char>(rng());
    fs::create_directories(m / "docs" / "deep");
    std::ofstream(m / "docs" / "big.bin", std::ios::binary) << big_;
    std::ofstream(m / "docs" / "deep" / "note.txt") << "note";
    std::ofstream(m / "top.txt") << "top";
    // Flushed, labelled and mounted afresh, as a volume to be copied is.
    ASSERT_EQ(patientUnmount(*src_), 0u);
    {
      DriveCtrl labeller(rig_->device(), false, nullptr);
      ASSERT_EQ(labeller.setVolumeLabel("SOURCE"), 0u);
    }
    ASSERT_EQ(src_->mount({}, true), 0u);
  }
  void TearDown() override {
    if (dst_) (void)patientUnmount(*dst_);
    if (src_) (void)patientUnmount(*src_);
    dst_.reset();
    dstDrive_.reset();
    src_.reset();
    rig_.reset();
  }
  void expectCopy(const fs::path& to) {
    // Compared whole, without printing 300 KiB of bytes on a difference.
    EXPECT_TRUE(readAll(to / "docs" / "big.bin") == big_) << to / "docs" / "big.bin" << " differs";
    EXPECT_EQ(readAll(to / "docs" / "deep" / "note.txt"), "note");
    EXPECT_EQ(readAll(to / "top.txt"), "top");
  }

  std::unique_ptr<VolumeRig> rig_;
  std::unique_ptr<DriveCtrl> src_;
  std::unique_ptr<jex::sim::VirtualDrive> dstDrive_;
  std::unique_ptr<DriveCtrl> dst_;
  std::string big_;
};

TEST_F(DuplicateE2E, ToAFolder) {
  Duplicate d(nullptr);
  W::FilesInfo info;
  ASSERT_EQ(d.getFilesDuplicateMedia(rig_->device(), "", false, false, info), 0u);
  EXPECT_EQ(info.files, 3u);
  EXPECT_EQ(info.bytes(), big_.size() + 4 + 3);
  const fs::path folder = rig_->root.path() / "copy";
  fs::create_directories(folder);
  bool rw = false;
  W::CheckResult cr = W::CHECK_SPACE;
  ASSERT_EQ(d.checkDuplicateMedia(W::DRIVE_OTHER, folder.string(), false, rw, cr, nullptr), 0u);
  EXPECT_EQ(cr, W::CHECK_OK);
  W::DuplicateResult result;
  std::vector<W::FileResult> files;
  ASSERT_EQ(d.doDuplicateMedia(W::RETRY, W::SRC_TO_DEST, W::DRIVE_OTHER, folder.string(), result, files, false,
                               nullptr, nullptr),
            0u);
  EXPECT_EQ(result.success, 3u);
  expectCopy(folder);
  bool same = false;
  EXPECT_EQ(d.isSameMedia(same), 0u);
  EXPECT_TRUE(same) << "the source cartridge is still loaded";
  bool mounted = false;
  EXPECT_EQ(Duplicate::isMounted(rig_->device(), mounted), 0u);
  EXPECT_TRUE(mounted);
}

// A folder of the volume: its contents, not the folder itself, are copied.
TEST_F(DuplicateE2E, ASubFolderToAFolder) {
  Duplicate d(nullptr);
  W::FilesInfo info;
  ASSERT_EQ(d.getFilesDuplicateMedia(rig_->device(), "/docs", false, false, info), 0u);
  EXPECT_EQ(info.files, 2u);
  const fs::path folder = rig_->root.path() / "copy";
  fs::create_directories(folder);
  W::DuplicateResult result;
  std::vector<W::FileResult> files;
  ASSERT_EQ(d.doDuplicateMedia(W::END, W::SRC_TO_DEST, W::DRIVE_OTHER, folder.string(), result, files, false,
                               nullptr, nullptr),
            0u);
  EXPECT_EQ(result.success, 2u);
  EXPECT_EQ(readAll(folder / "big.bin"), big_);
  EXPECT_EQ(readAll(folder / "deep" / "note.txt"), "note");
  EXPECT_FALSE(fs::exists(folder / "docs"));
  for (const auto& f : files) EXPECT_EQ(f.source.find(src_->mountPath() + "/docs/"), 0u) << f.source;
}

TEST_F(DuplicateE2E, ToASecondCartridge) {
  jex::sim::VirtualDrive::Options o;
  o.block_node = true;
  dstDrive_ = std::make_unique<jex::sim::VirtualDrive>(o);
  dst_ = std::make_unique<DriveCtrl>(dstDrive_->block_device(), false, nullptr);
  ASSERT_EQ(dst_->mount({}, true), 0u);
  const std::string target = dst_->mountPath();

  Duplicate d(nullptr);
  W::FilesInfo info;
  ASSERT_EQ(d.getFilesDuplicateMedia(rig_->device(), "/", true, false, info), 0u);
  try {
    copyToCartridge(d, target);
  } catch (const WqdUtilityLib::WQDUtilityLibException& e) {
    FAIL() << "library exception 0x" << std::hex << e.getResult() << " at line " << std::dec << e.getLine();
  }
  // Read back through a fresh mount of the copy, which carries the label.
  ASSERT_EQ(patientUnmount(*dst_), 0u);
  ASSERT_EQ(dst_->mount({}, true), 0u);
  expectCopy(dst_->mountPath());
  std::string label;
  ASSERT_TRUE(dst_->getVolumeLabel(label));
  EXPECT_EQ(label, "SOURCE");
}

// A copy that ends early does not pass for the source cartridge.
TEST_F(DuplicateE2E, AnUnfinishedCopyGetsNoIdentity) {
  jex::sim::VirtualDrive::Options o;
  o.block_node = true;
  dstDrive_ = std::make_unique<jex::sim::VirtualDrive>(o);
  dst_ = std::make_unique<DriveCtrl>(dstDrive_->block_device(), false, nullptr);
  ASSERT_EQ(dst_->mount({}, true), 0u);
  std::string before;
  ASSERT_TRUE(dst_->getVolumeLabel(before));
  class CancelSecond : public W::DuplicateMediaCallback {
   public:
    void progress(const W::FilesInfo&) override {}
    bool cancelCheck() override { return ++asked_ > 1; }

   private:
    int asked_ = 0;
  } cancel;
  Duplicate d(nullptr);
  W::FilesInfo info;
  ASSERT_EQ(d.getFilesDuplicateMedia(rig_->device(), "/", true, false, info), 0u);
  W::DuplicateResult result;
  std::vector<W::FileResult> files;
  EXPECT_EQ(d.doDuplicateMedia(W::END, W::SRC_TO_DEST, W::DRIVE_JEX, dst_->mountPath(), result, files, false, &cancel,
                               nullptr),
            0x0600FFFFu);
  EXPECT_GT(result.pending, 0u);
  std::string label;
  ASSERT_TRUE(dst_->getVolumeLabel(label));
  EXPECT_EQ(label, before);
  EXPECT_NE(label, "SOURCE");
}

void copyToCartridge(Duplicate& d, const std::string& target) {
  bool rw = true;
  W::CheckResult cr = W::CHECK_SPACE;
  ASSERT_EQ(d.checkDuplicateMedia(W::DRIVE_JEX, target, false, rw, cr, nullptr), 0u);
  EXPECT_EQ(cr, W::CHECK_OK);
  W::DuplicateResult result;
  std::vector<W::FileResult> files;
  ASSERT_EQ(d.doDuplicateMedia(W::END, W::SRC_TO_DEST, W::DRIVE_JEX, target, result, files, false, nullptr, nullptr),
            0u);
  EXPECT_EQ(result.success, 3u);
  EXPECT_EQ(result.total, 3u);
}

// A source file with a unit the disc cannot read is rebuilt from its parity
// on the way: complete in the copy, and reported so.
TEST_F(DuplicateE2E, AnUnreadableSourceUnitIsRebuiltFromParity) {
  const std::string big = src_->mountPath() + "/docs/big.bin";
  std::vector<KVXFS_SPACE_ENTRY> extents;
  uint32_t count = 0;
  WqdUtilityLib::DriveParityVolume vol(*src_);
  std::string stream;
  ASSERT_EQ(vol.getParityName(big, stream), 0u) << "the volume wrote no parity stream for the file";
  ASSERT_EQ(vol.getFileAlloc(true, count, big, extents), 0u);
  ASSERT_EQ(src_->openReadOnly(), 0u);
  WqdUtilityLib::Anchor anchor;
  ASSERT_TRUE(WqdUtilityLib::readAnchor(*src_, 256, anchor));
  uint32_t mfe = 0, start = 0, length = 0;
  ASSERT_TRUE(WqdUtilityLib::metadataEntryFromVDS(*src_, anchor.main, mfe, start, length));
  src_->close();
  rig_->drive->inject_read_error(start + extents[0].BlockOffset + 2 * 32, 1);

  Duplicate d(nullptr);
  W::FilesInfo info;
  ASSERT_EQ(d.getFilesDuplicateMedia(rig_->device(), "/", false, false, info), 0u);
  const fs::path folder = rig_->root.path() / "copy";
  fs::create_directories(folder);
  W::DuplicateResult result;
  std::vector<W::FileResult> files;
  ASSERT_EQ(d.doDuplicateMedia(W::END, W::SRC_TO_DEST, W::DRIVE_OTHER, folder.string(), result, files, false,
                               nullptr, nullptr),
            0u);
  EXPECT_EQ(result.recoveryCompleted, 1u);
  EXPECT_EQ(result.success, 3u);
  for (const auto& f : files)
    if (f.source.find("big.bin") != std::string::npos) EXPECT_EQ(f.status, 0x05);
  expectCopy(folder);
}

// The target's file access with one fault on one file of the copy: a write
// of it that fails, or a wrong size read back by the check after the copy.
class FaultOn : public WqdUtilityLib::FileOperationCallbackImpl {
 public:
  enum Fault { kWriteOnce, kCheckOnce, kCheckAlways };
  FaultOn(Fault fault, std::string name) : fault_(fault), name_(std::move(name)) {}
  W::FileOpenStatus open(const std::string& path, W::FileOpenType type, W::HandleType& h) override {
    const W::FileOpenStatus st = FileOperationCallbackImpl::open(path, type, h);
    const bool ours = path.size() >= name_.size() && path.compare(path.size() - name_.size(), name_.size(), name_) == 0;
    if (st == W::OPEN_SUCCESS && ours && type == W::WRITE_NEW_CONTROLLED) {
      ++creates;
      writing_ = h;
    }
    if (st == W::OPEN_SUCCESS && ours && type == W::READ) checking_ = h;
    return st;
  }
  bool write(W::HandleType h, uint32_t size, const uint8_t* data) override {
    if (fault_ == kWriteOnce && h == writing_ && !fired_) {
      fired_ = true;
      return false;
    }
    return FileOperationCallbackImpl::write(h, size, data);
  }
  bool getFileSize(W::HandleType h, uint64_t& size) override {
    const bool ok = FileOperationCallbackImpl::getFileSize(h, size);
    if (fault_ != kWriteOnce && h == checking_ && (fault_ == kCheckAlways || !fired_)) {
      fired_ = true;
      ++size;
    }
    return ok;
  }
  void close(W::HandleType h) override {
    if (h == writing_) writing_ = -1;
    if (h == checking_) checking_ = -1;
    FileOperationCallbackImpl::close(h);
  }
  int creates = 0;

 private:
  Fault fault_;
  std::string name_;
  W::HandleType writing_ = -1, checking_ = -1;
  bool fired_ = false;
};

// A copy onto a second cartridge whose writing of one file fails: the
// policy RETRY writes it again, at once after a failed write and in a new
// round after a failed check, until it is there whole; END gives it up as a
// write error. The copy asks for no disc spanning, which on a disc with room
// starts no new disc.
TEST_F(DuplicateE2E, AFailedWriteOntoACartridgeIsWrittenAgainUnderTheRetryPolicy) {
  jex::sim::VirtualDrive::Options o;
  o.block_node = true;
  o.spec.capacity = 0x60000;  // room for every case on the first disc
  dstDrive_ = std::make_unique<jex::sim::VirtualDrive>(o);
  dst_ = std::make_unique<DriveCtrl>(dstDrive_->block_device(), false, nullptr);
  ASSERT_EQ(dst_->mount({}, true), 0u);
  const auto lastWrittenSlot = [&] {
    DriveCtrl c(dstDrive_->block_device(), false, nullptr);
    KVXFS_DISC_USAGE_INFORMATION u{};
    EXPECT_EQ(c.getDiscUsageInformation(u), 0u);
    return u.LastWrittenSlot;
  };
  const auto slotBefore = lastWrittenSlot();
  struct Case {
    const char* what;
    FaultOn::Fault fault;
    W::WriteErrorPolicy policy;
    WqdUtilityLib::UTIL_RESULT result;
    uint8_t status;  // of big.bin
    int creates;     // of big.bin
    uint32_t success;
  };
  const std::vector<Case> cases = {
      {"write fails once, retry", FaultOn::kWriteOnce, W::RETRY, 0, 0x01, 2, 3},
      {"write fails once, end", FaultOn::kWriteOnce, W::END, 0x06000001, 0x40, 1, 0},
      {"check fails once, retry", FaultOn::kCheckOnce, W::RETRY, 0, 0x01, 2, 3},
      {"check fails once, end", FaultOn::kCheckOnce, W::END, 0, 0x40, 1, 2},
      {"check always fails, retry", FaultOn::kCheckAlways, W::RETRY, 0x06000002, 0x40,
       1 + Duplicate::kMaxRewriteRounds, 2},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const fs::path target = fs::path(dst_->mountPath()) / ("case" + std::to_string(i));
    fs::create_directories(target);
    Duplicate d(nullptr);
    W::FilesInfo info;
    ASSERT_EQ(d.getFilesDuplicateMedia(rig_->device(), "/", false, false, info), 0u);
    FaultOn ops(c.fault, "/docs/big.bin");
    W::DuplicateResult result;
    std::vector<W::FileResult> files;
    EXPECT_EQ(d.doDuplicateMedia(c.policy, W::SRC_TO_DEST, W::DRIVE_JEX, target.string(), result, files, true,
                                 nullptr, &ops),
              c.result);
    EXPECT_EQ(ops.creates, c.creates);
    EXPECT_EQ(result.total, 3u);
    EXPECT_EQ(result.success, c.success);
    EXPECT_EQ(result.writeError, c.status == 0x40 ? 1u : 0u);
    for (const auto& f : files) {
      if (f.source.find("big.bin") != std::string::npos) {
        EXPECT_EQ(f.status, c.status) << f.source;
      }
    }
    if (c.status == 0x01) {
      expectCopy(target);
    } else {
      EXPECT_FALSE(fs::exists(target / "docs" / "big.bin")) << "a copy that failed is not left behind";
    }
  }
  EXPECT_EQ(lastWrittenSlot(), slotBefore);
}

// A copy onto a cartridge of small discs: a file larger than what its first
// disc holds goes on onto the next disc, is checked there and reads back
// whole from a fresh mount. The disc had more than a tenth left when the
// file began, so asking for no spanning starts no new disc before it.
TEST_F(DuplicateE2E, AFileLargerThanTheRestOfTheDiscSpansTwoDiscsOfTheCopy) {
  std::string large(56u << 20, '\0');
  std::mt19937 rng(5);
  for (size_t i = 0; i < large.size(); i += 4096) large[i] = static_cast<char>(rng());
  std::ofstream(src_->mountPath() + "/large.bin", std::ios::binary) << large;
  jex::sim::VirtualDrive::Options o;
  o.block_node = true;
  o.spec.capacity = 0x8000;  // 64 MiB discs: the file is larger than the first one holds
  dstDrive_ = std::make_unique<jex::sim::VirtualDrive>(o);
  dst_ = std::make_unique<DriveCtrl>(dstDrive_->block_device(), false, nullptr);
  ASSERT_EQ(dst_->mount({}, true), 0u);

  Duplicate d(nullptr);
  W::FilesInfo info;
  ASSERT_EQ(d.getFilesDuplicateMedia(rig_->device(), "/", false, false, info), 0u);
  W::DuplicateResult result;
  std::vector<W::FileResult> files;
  ASSERT_EQ(d.doDuplicateMedia(W::RETRY, W::SRC_TO_DEST, W::DRIVE_JEX, dst_->mountPath(), result, files, true,
                               nullptr, nullptr),
            0u);
  EXPECT_EQ(result.total, 4u);
  EXPECT_EQ(result.success, 4u);
  ASSERT_EQ(patientUnmount(*dst_), 0u);
  ASSERT_EQ(dst_->mount({}, true), 0u);
  const std::string copy = dst_->mountPath() + "/large.bin";
  EXPECT_TRUE(readAll(copy) == large) << copy << " differs";
  expectCopy(dst_->mountPath());
  WqdUtilityLib::DriveParityVolume vol(*dst_);
  std::vector<KVXFS_SPACE_ENTRY> extents;
  uint32_t count = 0;
  ASSERT_EQ(vol.getFileAlloc(true, count, copy, extents), 0u);
  std::set<uint32_t> discs;
  for (const auto& e : extents) discs.insert(e.ZoneId);
  EXPECT_EQ(discs.size(), 2u) << "the copied file lies on " << discs.size() << " disc(s)";
}

}  // namespace
