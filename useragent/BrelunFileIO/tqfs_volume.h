// The volume-wide control commands the writers need while data is written:
// drive-cache sync, exclusive modes, tracks and write resources, reserving
// and verifying block ranges, dirty marks, defect counter and performance.
// Each operation is one control command on the mount point.
#pragma once

#include <kvxfs_ctl.h>

#include <cstdint>
#include <string>

namespace BrelunFileIO {

class TQFSVolume {
 public:
  TQFSVolume() = default;
  virtual ~TQFSVolume();
  TQFSVolume(const TQFSVolume&) = delete;
  TQFSVolume& operator=(const TQFSVolume&) = delete;

  // The path argument is not used: the volume path becomes the mount point
  // the mount program reports. openVolume always answers true; the object
  // stays closed when there is no mount point.
  bool openVolume(const std::wstring& path);
  bool setVolumePath(const std::wstring& path);
  bool closeVolume();
  bool isOpen() const { return !m_volumePath.empty(); }
  const std::string& getVolumePath() const { return m_volumePath; }
  int getLastError() const { return m_lastError; }

  // Success clears the thread's failed-write mark, failure sets it.
  bool syncDriveCache();
  bool getDefectReportCounter(uint64_t& counter);
  bool enterExclusiveAllocationMode(uint32_t& value);
  bool exitExclusiveAllocationMode(uint32_t value);
  bool enterPrivilegedMode();
  bool enterExclusiveMode();
  bool exitExclusiveMode();
  bool createNewTrack();
  bool getVolumeTrackInfomation(uint32_t& trackId, uint32_t& nextWritableBlockOffset, uint32_t& numberOfBlocks,
                                uint32_t& maxCreatableTrackCount);
  bool getVolumeTrackWriteResourceInformation(KVXFS_TRACK_WRITE_RESOURCE_INFORMATION& info);
  bool verifyRange(uint32_t zoneId, uint32_t blockOffset, uint32_t numberOfBlocks);
  bool reserveWriteRange(uint32_t zoneId, uint32_t blockOffset, uint32_t numberOfBlocks);
  // Sent only on write-once media (every medium, as the engine sees them).
  bool markVolumeDirty(uint8_t flushPolicy);
  // Always false: the integrity descriptor is treated as open.
  bool isLvidClose();
  bool setWriteVerifyMode(uint32_t mode);
  // `value` in: a block offset; out: the file system's answer.
  bool getPerformance(uint32_t& value);

 private:
  // The command on the volume path: true, or false with the error kept.
  bool send(uint32_t code, void* data);

  std::string m_volumePath;
  int m_lastError = 0;
};

}  // namespace BrelunFileIO
