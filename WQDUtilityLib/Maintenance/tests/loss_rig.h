// Real losses on a virtual cartridge, made the way the maintenance tests
// make them: a folder flush that did not reach the disc (for salvage) and
// the disc address of a file's unit (for read errors parity rebuilds).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "DriveCtrl.h"
#include "MetadataEntry.h"
#include "ParityFile.h"
#include "jex/sim/virtual_drive.h"

namespace maintenance_testing {

namespace fs = std::filesystem;
using WqdUtilityLib::DriveCtrl;

// Unmounts, trying again while a file just closed still counts as open.
inline WqdUtilityLib::UTIL_RESULT patientUnmount(DriveCtrl& ctrl) {
  WqdUtilityLib::UTIL_RESULT r = ctrl.unmount(false);
  for (int i = 0; i < 300 && r == 0x00210007u; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    r = ctrl.unmount(false);
  }
  return r;
}

// The disc as a flush leaves it whose folder did not reach the disc: the
// file's data and entries are in the newest metadata file, but the folder
// that metadata file holds is still the one of the state before. The flush
// writes a changed folder ahead of the entries, in the same unit, so no cut
// of it leaves exactly this; the newest metadata file's entry is rewritten
// instead to map the folder's block to its copy of the state before. The
// folder block that names the file stays on the disc, ahead of the newest
// metadata extent, where the search looks for it.
namespace udf {

inline uint16_t le16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }
inline uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
}
inline void putLe16(std::vector<uint8_t>& b, size_t at, uint16_t v) { b[at] = v & 0xFF, b[at + 1] = v >> 8; }
inline void putLe32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

constexpr uint16_t kTagEfe = 266;
constexpr uint8_t kTypeMetadataFile = 250;
constexpr size_t kEfeFixed = 216;  // l_ea at 208, l_ad at 212
constexpr uint32_t kPartitionStart = 0x1000;

// The descriptor's CRC (CRC-16/CCITT, initial 0) and tag checksum again.
inline void reseal(std::vector<uint8_t>& d) {
  const uint16_t crcLength = le16(d, 10);
  uint16_t crc = 0;
  for (size_t i = 16; i < 16u + crcLength; ++i) {
    crc ^= static_cast<uint16_t>(d[i] << 8);
    for (int k = 0; k < 8; ++k) crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  putLe16(d, 8, crc);
  uint8_t sum = 0;
  for (size_t i = 0; i < 16; ++i)
    if (i != 4) sum = static_cast<uint8_t>(sum + d[i]);
  d[4] = sum;
}

// The byte offset in the entry of the short descriptor that maps metadata
// block `block`; the descriptor must map that block alone.
inline size_t descriptorOf(const std::vector<uint8_t>& mfe, uint32_t block) {
  const uint32_t lEa = le32(mfe, 208), lAd = le32(mfe, 212);
  uint32_t first = 0;
  for (size_t at = kEfeFixed + lEa; at + 8 <= kEfeFixed + lEa + lAd; at += 8) {
    const uint32_t blocks = (le32(mfe, at) & 0x3FFFFFFF) / 2048;
    if (block < first + blocks) return blocks == 1 ? at : 0;
    first += blocks;
  }
  return 0;
}

// The previous entry's location (sector) the newest entry records.
inline uint32_t previousEntry(const std::vector<uint8_t>& mfe) {
  const size_t ea = kEfeFixed + 24;
  if (std::string(reinterpret_cast<const char*>(&mfe[ea + 17]), 19) != "*Qorv JEXFS PrevLoc") return 0;
  return le32(mfe, ea + 52) + kPartitionStart;
}

}  // namespace udf

// The newest metadata file entry of slot 0: the last main one written.
inline uint32_t newestMetadataEntry(const jex::sim::VirtualDrive& drive) {
  const uint32_t from = udf::kPartitionStart, count = 0x1000;
  const std::vector<uint8_t> all = drive.read_image(0, from, count);
  for (uint32_t i = count; i-- > 0;) {
    const size_t at = size_t{i} * 2048;
    if (udf::le16(all, at) == udf::kTagEfe && all[at + 27] == udf::kTypeMetadataFile) return from + i;
  }
  return 0;
}

// The folder block of the newest metadata file goes back to the copy of the
// last state before the folder named `name`; the rest of that file (the new
// entries) stays. Flushes after the one that named it (the close's own, the
// unmount's) may leave the folder where it was, so the metadata files before
// the newest are walked back until one's folder does not name it.
inline void loseFolderFlush(const jex::sim::VirtualDrive& drive, const std::string& name) {
  const uint32_t newest = newestMetadataEntry(drive);
  ASSERT_NE(newest, 0u);
  std::vector<uint8_t> mfe = drive.read_image(0, newest, 1);
  // Metadata block 2 is the root folder.
  const size_t now = udf::descriptorOf(mfe, 2);
  ASSERT_NE(now, 0u);
  const auto names = [&](uint32_t folderBlock) {
    const std::vector<uint8_t> folder = drive.read_image(0, udf::kPartitionStart + folderBlock, 1);
    return std::search(folder.begin(), folder.end(), name.begin(), name.end()) != folder.end();
  };
  ASSERT_TRUE(names(udf::le32(mfe, now + 4))) << "the newest folder does not name " << name;
  std::vector<uint8_t> before;
  size_t then = 0;
  for (uint32_t entry = newest;;) {
    const uint32_t previous = udf::previousEntry(entry == newest ? mfe : before);
    ASSERT_NE(previous, 0u) << "no state before the folder named " << name;
    ASSERT_LT(previous, entry);
    before = drive.read_image(0, previous, 1);
    ASSERT_EQ(udf::le16(before, 0), udf::kTagEfe);
    then = udf::descriptorOf(before, 2);
    ASSERT_NE(then, 0u);
    if (!names(udf::le32(before, then + 4))) break;
    entry = previous;
  }
  udf::putLe32(mfe, now + 4, udf::le32(before, then + 4));
  udf::reseal(mfe);
  drive.write_image(0, newest, mfe);
}

// Changes the folder at `dir` and puts it back, so that the next flush
// writes it again.
inline void touchFolder(const fs::path& dir) {
  const fs::path t = dir / ".touched";
  ASSERT_TRUE(fs::create_directory(t)) << t;
  ASSERT_TRUE(fs::remove(t)) << t;
}

// Marks the file real-time, as the user agent makes its files (a
// privileged process's change).
inline void makeRealTime(DriveCtrl& ctrl, const fs::path& file) {
  // The mount's own start may hold the privileged mode for a moment.
  WqdUtilityLib::UTIL_RESULT reg = ctrl.doPrivilegedModeProcess();
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       reg != 0 && std::chrono::steady_clock::now() < end; reg = ctrl.doPrivilegedModeProcess())
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(reg, 0u);
  ASSERT_EQ(ctrl.doEnterPrivilegedMode(), 0u);
  const int fd = ::open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0) << file;
  KVXFS_CUSTOM_FILE_SETTING s{};
  EXPECT_EQ(::ioctl(fd, KVXFSCTL_QUERY_CUSTOM_FILE_SETTING, &s), 0) << std::strerror(errno);
  s.FileAttributes = KVXFS_CUSTOM_FILE_REALTIME;
  EXPECT_EQ(::ioctl(fd, KVXFSCTL_CUSTOMIZE_FILE_SETTING, &s), 0) << std::strerror(errno);
  ::close(fd);
  EXPECT_EQ(ctrl.doExitPrivilegedMode(), 0u);
}

// The disc address of unit `unit` (of `unitSize` bytes) of the file at
// `path` on the volume `ctrl` has mounted; 0 (with a failure) beyond its end.
inline uint32_t lsnOfUnit(DriveCtrl& ctrl, const std::string& path, uint32_t unit, uint32_t unitSize = 65536) {
  WqdUtilityLib::DriveParityVolume vol(ctrl);
  std::vector<KVXFS_SPACE_ENTRY> extents;
  uint32_t count = 0;
  EXPECT_EQ(vol.getFileAlloc(true, count, path, extents), 0u);
  EXPECT_EQ(ctrl.openReadOnly(), 0u);
  WqdUtilityLib::Anchor anchor;
  EXPECT_TRUE(WqdUtilityLib::readAnchor(ctrl, 256, anchor));
  uint32_t mfe = 0, start = 0, length = 0;
  EXPECT_TRUE(WqdUtilityLib::metadataEntryFromVDS(ctrl, anchor.main, mfe, start, length));
  ctrl.close();
  uint64_t sector = uint64_t{unit} * (unitSize / 2048);
  for (const auto& e : extents) {
    if (sector < e.NumberOfBlocks) return start + e.BlockOffset + static_cast<uint32_t>(sector);
    sector -= e.NumberOfBlocks;
  }
  ADD_FAILURE() << "unit " << unit << " beyond the file's extents";
  return 0;
}

}  // namespace maintenance_testing
