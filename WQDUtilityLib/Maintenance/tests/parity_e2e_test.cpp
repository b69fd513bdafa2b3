// Parity recovery of a file on a real mount of a virtual cartridge whose
// disc answers some of the file's units with read errors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "FileOperationCallbackImpl.h"
#include "MetadataEntry.h"
#include "ParityFile.h"
#include "loss_rig.h"
#include "volume_rig.h"

namespace {

namespace fs = std::filesystem;
using volumecontrol_testing::VolumeRig;
using WqdUtilityLib::DriveCtrl;
using WqdUtilityLib::DriveParityVolume;
using WqdUtilityLib::FileOperationCallbackImpl;
using WqdUtilityLib::ParityFile;
using Bytes = std::vector<char>;
using maintenance_testing::patientUnmount;

// Writes a file of random bytes to a mounted volume, spoils chosen units through the simulated
// drive and checks what parity recovery puts into a separate output folder. The fixture mounts,
// writes, unmounts and mounts again before a test body starts, so the parity stream exists on the
// disc and reads go to the drive. Each test first asks for the stream's name, then injects errors,
// then recovers; errors injected earlier could disturb that lookup.
constexpr uint32_t kRub = 65536;

Bytes readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

class ParityE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    VOLUME_E2E_OR_SKIP();
    rig_ = std::make_unique<VolumeRig>();
    ctrl_ = std::make_unique<DriveCtrl>(rig_->device(), false, nullptr);
    std::mt19937 rng(7);
    // 41 units in all: 40 full ones and a last one of 1234 bytes, so the recovered copy must also
    // end inside a unit.
    data_.resize(40 * kRub + 1234);
    for (auto& c : data_) c = static_cast<char>(rng());
    ASSERT_EQ(ctrl_->mount({}, true), 0u);
    {
      std::ofstream out(fs::path(ctrl_->mountPath()) / "big.bin", std::ios::binary);
      out.write(data_.data(), static_cast<std::streamsize>(data_.size()));
    }
    ASSERT_EQ(patientUnmount(*ctrl_), 0u);
    // A fresh mount: nothing of the file is held in memory any more.
    ASSERT_EQ(ctrl_->mount({}, true), 0u);
    file_ = ctrl_->mountPath() + "/big.bin";
    out_ = rig_->root.path() / "out";
    fs::create_directories(out_);
  }
  void TearDown() override {
    // TearDown runs after a skipped SetUp too, when there is no controller. The unmount and the
    // controller's end come before the rig, which owns the device both work on.
    if (ctrl_) (void)patientUnmount(*ctrl_);
    ctrl_.reset();
    rig_.reset();
  }
  // The disc address of unit `u` of the file.
  uint32_t lsnOfUnit(uint32_t u) { return maintenance_testing::lsnOfUnit(*ctrl_, file_, u, kRub); }
  WqdUtilityLib::UTIL_RESULT recover(std::string& name) {
    FileOperationCallbackImpl ops;
    uint64_t counter = 1;
    ParityFile pf(nullptr, nullptr, file_, &ops, out_.string(), counter, name, *ctrl_);
    return pf.doRecovery(false);
  }

  std::unique_ptr<VolumeRig> rig_;
  std::unique_ptr<DriveCtrl> ctrl_;
  Bytes data_;
  std::string file_;
  fs::path out_;
};

TEST_F(ParityE2E, UnreadableUnitsInDifferentColumnsAreRebuilt) {
  std::string stream;
  DriveParityVolume vol(*ctrl_);
  ASSERT_EQ(vol.getParityName(file_, stream), 0u) << "the volume wrote no parity stream for the file";
  // Columns repeat every 16 units: unit 1 lies in column 1 and unit 19 in column 19 - 16 = 3, so
  // neither needs the other for its rebuild.
  rig_->drive->inject_read_error(lsnOfUnit(1), 1);
  rig_->drive->inject_read_error(lsnOfUnit(19), 1);
  // The file itself cannot be read through any more.
  const int fd = ::open(file_.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::vector<char> unit(kRub);
  // Offset and length are both one unit, so this reads exactly unit 1, bytes 65536 to 131071.
  EXPECT_LT(::pread(fd, unit.data(), kRub, kRub), 0) << "the injected error reaches the reader";
  ::close(fd);

  std::string name;
  EXPECT_EQ(recover(name), 0u);
  EXPECT_EQ(name, (out_ / "big.bin").string());
  EXPECT_EQ(readAll(out_ / "big.bin"), data_);
}

TEST_F(ParityE2E, TwoUnitsOfOneColumnLeaveZerosAndTheUncorrectableResult) {
  std::string stream;
  DriveParityVolume vol(*ctrl_);
  ASSERT_EQ(vol.getParityName(file_, stream), 0u) << "the volume wrote no parity stream for the file";
  rig_->drive->inject_read_error(lsnOfUnit(2), 1);
  rig_->drive->inject_read_error(lsnOfUnit(18), 1);  // 2 + 16: the same column
  std::string name;
  EXPECT_EQ(recover(name), 0x0400F001u);
  Bytes expect = data_;
  // The zeros keep their place, here bytes 131072 to 196607, so everything behind a lost unit
  // stays at its own offset.
  std::fill_n(expect.begin() + 2 * kRub, kRub, 0);
  std::fill_n(expect.begin() + 18 * kRub, kRub, 0);
  EXPECT_EQ(readAll(out_ / "big.bin"), expect);
}

}  // namespace
