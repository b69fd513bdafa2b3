// Surveys the recorded data of a mounted volume: every file's extents (and
// its parity stream's, on request) are scanned piece by piece, the measures
// judged into a three-level verdict every judging period, and the progress
// and verdict kept in cartridge-memory attribute 0x1505 so that a check can
// be resumed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "DriveCtrl.h"
#include "Progress.h"
#include "WQDUtility.h"

namespace WqdUtilityLib {

// What the check asks of the volume and the drive.
class MediaCheckVolume {
 public:
  using ScanResult = DriveCtrl::Result_KVXFSCTL_SCAN_RANGE;
  virtual ~MediaCheckVolume() = default;
  virtual std::string mountPath() = 0;
  virtual uint32_t rubSectors() = 0;
  // (unique id, path below the mount point beginning with "/") of every file.
  virtual UTIL_RESULT listFiles(std::vector<std::pair<uint64_t, std::string>>& files) = 0;
  virtual UTIL_RESULT getParityName(const std::string& path, std::string& name) = 0;
  virtual UTIL_RESULT getFileAlloc(bool bFile, const std::string& path, std::vector<KVXFS_SPACE_ENTRY>& extents) = 0;
  virtual UTIL_RESULT scanRange(const KVXFS_SPACE_ENTRY& piece, ScanResult& result) = 0;
  virtual UTIL_RESULT registerRecoveryRequiredFile(uint64_t uniqueId) = 0;
  virtual UTIL_RESULT readCMAttribute(uint16_t id, uint8_t& format, std::vector<uint8_t>& data) = 0;
  virtual UTIL_RESULT writeCMAttribute(uint16_t id, uint8_t format, uint32_t length, const uint8_t* data) = 0;
};

// The drive controller's mounted volume.
class DriveMediaCheckVolume : public MediaCheckVolume {
 public:
  explicit DriveMediaCheckVolume(DriveCtrl& drive) : drive_(drive) {}
  std::string mountPath() override { return drive_.mountPath(); }
  uint32_t rubSectors() override { return drive_.getRUBSectorNum(); }
  UTIL_RESULT listFiles(std::vector<std::pair<uint64_t, std::string>>& files) override;
  UTIL_RESULT getParityName(const std::string& path, std::string& name) override;
  UTIL_RESULT getFileAlloc(bool bFile, const std::string& path, std::vector<KVXFS_SPACE_ENTRY>& extents) override;
  UTIL_RESULT scanRange(const KVXFS_SPACE_ENTRY& piece, ScanResult& result) override {
    return drive_.scanRange(piece, result);
  }
  UTIL_RESULT registerRecoveryRequiredFile(uint64_t uniqueId) override {
    return drive_.registerRecoveryRequiredFile(uniqueId);
  }
  UTIL_RESULT readCMAttribute(uint16_t id, uint8_t& format, std::vector<uint8_t>& data) override {
    return drive_.readCMAttribute(id, format, data);
  }
  UTIL_RESULT writeCMAttribute(uint16_t id, uint8_t format, uint32_t length, const uint8_t* data) override {
    return drive_.writeCMAttribute(id, format, length, data);
  }

 private:
  DriveCtrl& drive_;
};

class MediaCheck {
 public:
  static constexpr uint32_t judgeRUB = 10000;
  static constexpr uint32_t kRecordSize = 68;

  // `progress` (may be null) hears how much of the data to scan is behind.
  MediaCheck(DriveCtrl& drive, bool scanParity, ProcessCallback* progress = nullptr);
  MediaCheck(MediaCheckVolume& volume, bool scanParity, ProcessCallback* progress = nullptr);
  virtual ~MediaCheck() = default;

  UTIL_RESULT doMediaCheck(bool resume, WQDUtility::MediaCheckResult& verdict, WQDUtility::MediaCheckCallback* callback);
  UTIL_RESULT judge();

  // Sorted, merged and cut into pieces of at most `pieceBlocks` sectors.
  static std::vector<KVXFS_SPACE_ENTRY> pieces(std::vector<KVXFS_SPACE_ENTRY> extents, uint32_t pieceBlocks);

 private:
  std::unique_ptr<MediaCheckVolume> m_ownVolume;
  MediaCheckVolume& m_volume;
  std::string m_mountPath;
  uint32_t m_firstLimit2 = 753920, m_secondLimit2 = 753920;
  uint32_t m_firstLimit1 = 376960, m_secondLimit1 = 376960;
  uint16_t m_peakLimit2 = 1900, m_peakLimit1 = 1200;
  uint32_t m_verdict = 0;
  uint32_t m_highFirst = 0, m_highSecond = 0;
  uint16_t m_highPeak = 0;
  uint32_t m_T = 0;
  uint64_t m_firstSum = 0;
  uint32_t m_firstRUBs = 0;
  uint64_t m_secondSum = 0;
  uint32_t m_secondRUBs = 0;
  uint16_t m_periodPeak = 0;
  uint8_t m_zone = 0;
  uint32_t m_nextOffset = 0;
  uint16_t m_year = 0;
  uint8_t m_month = 0, m_day = 0;
  bool m_scanParity;
  std::multimap<uint64_t, std::string> m_files;
  Progress m_progress;
};

}  // namespace WqdUtilityLib
