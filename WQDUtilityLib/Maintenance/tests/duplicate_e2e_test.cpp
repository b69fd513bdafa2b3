// A volume copy from a real mount of a virtual cartridge to a folder and to
// a second virtual cartridge; the copies read back identical.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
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
    EXPECT_EQ(readAll(to / "docs" / "big.bin"), big_);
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
  if (vol.getParityName(big, stream) != 0) GTEST_SKIP() << "the volume wrote no parity stream for the file";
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

}  // namespace
