/*
 * Wraps the volume-wide control commands in one method each, all sent through one helper to the
 * mount point. openVolume takes the path from the mount program, later calls send against that
 * stored path, and closeVolume forgets it. The path and the last error code are the only state
 * held; exclusive or privileged modes are not tracked, so pairing enter with exit is up to the
 * caller. Just two methods check for an open volume before sending, so callers should open first
 * and test isOpen.
 */
#include "tqfs_volume.h"

#include <jexmount/fuse_calls.h>

#include <cerrno>
#include <cstring>

#include "ctrl_volume.h"
#include "ua_log.h"
#include "writer_errors.h"

using ZORMWriterLastError::ZORMLastErrorManager;

namespace BrelunFileIO {

TQFSVolume::~TQFSVolume() {
  if (isOpen()) closeVolume();
}

// Turns an fsctl result into a bool plus m_lastError. `data` is null for commands without an
// argument, and otherwise points to a buffer that may carry input, output or both.
bool TQFSVolume::send(uint32_t code, void* data) {
  if (fsctl(m_volumePath.c_str(), code, data, 0) == 0) return true;
  // The fallback to EIO keeps the stored code non-zero after a failure even if errno was left at
  // 0. Success does not reset m_lastError, so it is meaningful only right after a call has
  // answered false.
  m_lastError = errno != 0 ? errno : EIO;
  return false;
}

bool TQFSVolume::openVolume(const std::wstring& path) {
  // The result is dropped here, so a missing mount point shows up only through isOpen.
  setVolumePath(path);
  return true;
}

bool TQFSVolume::setVolumePath(const std::wstring& /*path*/) {
  // The old path is overwritten before the check, so a failed call leaves the object closed, not
  // on its previous volume.
  m_volumePath = fuse_get_mount_path();
  if (m_volumePath.empty()) {
    UA_LOG_SDKC(UaLog::WARN, L"ERROR: TQFSVolume::setVolumePath : path2volume error\n");
    return false;
  }
  return true;
}

bool TQFSVolume::closeVolume() {
  // An empty path is what isOpen reads as closed. No command is sent, so a mode entered earlier is
  // not left by closing.
  m_volumePath.clear();
  return true;
}

bool TQFSVolume::syncDriveCache() {
  // This early return changes neither the thread's failed-write mark nor m_lastError, since no
  // sync was tried.
  if (!isOpen()) {
    UA_LOG_SDKC(UaLog::WARN, L"ERROR: TQFSVolume::syncDriveCache : not open\n");
    return false;
  }
  if (!send(KVXFSCTL_SYNC_DRIVE_CACHE, nullptr)) {
    ZORMLastErrorManager::setWriteFailed();
    UA_LOG_SDKC(UaLog::WARN,
                L"ERROR: TQFSVolume::syncDriveCache : KVXFSCTL_SYNC_DRIVE_CACHE error m_dwErrorCode = %08x\n",
                m_lastError);
    return false;
  }
  // The mark is cleared only if lastError gives a record; a null one is skipped and the sync still
  // counts as successful.
  if (ZORMWriterLastError::lastError() != nullptr) ZORMLastErrorManager::clearWriteFailed();
  return true;
}

bool TQFSVolume::getDefectReportCounter(uint64_t& counter) {
  if (!isOpen()) {
    UA_LOG_SDKC(UaLog::WARN, L"ERROR: TQFSVolume::getDefectReportCounter : not open\n");
    return false;
  }
  // The command fills a 32-bit value, widened to the caller's 64 bits only on success: an answer
  // of 3 becomes 3, while a failure leaves `counter` as it was.
  uint32_t value = 0xFFFFFFFFu;
  if (!send(KVXFSCTL_GET_DEFECT_REPORT_COUNTER, &value)) {
    UA_LOG_SDKC(UaLog::WARN,
                L"ERROR: TQFSVolume::getDefectReportCounter : KVXFSCTL_GET_DEFECT_REPORT_COUNTER error "
                L"m_dwErrorCode = %08x\n",
                m_lastError);
    return false;
  }
  counter = value;
  return true;
}

// `value` goes to the command by address, so anything the command writes there reaches the caller.
// The exit call takes its value by copy and hands nothing back.
bool TQFSVolume::enterExclusiveAllocationMode(uint32_t& value) {
  if (!send(KVXFSCTL_ENTER_EXCLUSIVE_ALLOCATION_MODE, &value)) {
    UA_LOG_SDKC(UaLog::WARN,
                L"ERROR: TQFSVolume::enterExclusiveAllocationMode : KVXFSCTL_ENTER_EXCLUSIVE_ALLOCATION_MODE error "
                L"m_dwErrorCode = %08x\n",
                m_lastError);
    return false;
  }
  return true;
}

bool TQFSVolume::exitExclusiveAllocationMode(uint32_t value) {
  if (!send(KVXFSCTL_EXIT_EXCLUSIVE_ALLOCATION_MODE, &value)) {
    UA_LOG_SDKC(UaLog::WARN,
                L"ERROR: TQFSVolume::exitExclusiveAllocationMode : KVXFSCTL_EXIT_EXCLUSIVE_ALLOCATION_MODE error "
                L"m_dwErrorCode = %08x\n",
                m_lastError);
    return false;
  }
  return true;
}

bool TQFSVolume::enterPrivilegedMode() {
  if (!send(KVXFSCTL_ENTER_PRIVILEGED_MODE, nullptr)) {
    UA_LOG_SDKC(UaLog::WARN,
                L"ERROR: TQFSVolume::enterPrivilegedMode : KVXFSCTL_ENTER_PRIVILEGED_MODE error m_dwErrorCode = %08x\n",
                m_lastError);
    return false;
  }
  return true;
}

bool TQFSVolume::enterExclusiveMode() {
  if (!send(KVXFSCTL_ENTER_EXCLUSIVE_IO_MODE, nullptr)) {
    UA_LOG_SDKC(UaLog::WARN,
                L"ERROR: TQFSVolume::enterExclusiveMode : KVXFSCTL_ENTER_EXCLUSIVE_IO_MODE error m_dwErrorCode = %08x\n",
                m_lastError);
    return false;
  }
  UA_LOG_SDKC(UaLog::DEBG, L"KVXFSCTL_ENTER_EXCLUSIVE_IO_MODE");
  return true;
}

bool TQFSVolume::exitExclusiveMode() {
  if (!send(KVXFSCTL_EXIT_EXCLUSIVE_IO_MODE, nullptr)) {
    UA_LOG_SDKC(UaLog::WARN,
                L"ERROR: TQFSVolume::exitExclusiveMode : KVXFSCTL_EXIT_EXCLUSIVE_IO_MODE error m_dwErrorCode = %08x\n",
                m_lastError);
    return false;
  }
  UA_LOG_SDKC(UaLog::DEBG, L"KVXFSCTL_EXIT_EXCLUSIVE_IO_MODE");
  return true;
}

bool TQFSVolume::createNewTrack() {
  if (!send(KVXFSCTL_CREATE_NEW_TRACK, nullptr)) {
    UA_LOG_SDKC(UaLog::WARN,
                L"ERROR: TQFSVolume::createNewTrack : KVXFSCTL_CREATE_NEW_TRACK error m_dwErrorCode = %08x\n",
                m_lastError);
    return false;
  }
  UA_LOG_SDKC(UaLog::DEBG, L"KVXFSCTL_CREATE_NEW_TRACK");
  return true;
}

bool TQFSVolume::getVolumeTrackInfomation(uint32_t& trackId, uint32_t& nextWritableBlockOffset,
                                          uint32_t& numberOfBlocks, uint32_t& maxCreatableTrackCount) {
  // A zeroed local buffer takes the answer, so the four outputs are written together on success
  // and stay untouched on failure.
  KVXFS_TRACK_INFORMATION_BUFFER info{};
  if (!send(KVXFSCTL_GET_VOLUME_TRACK_INFORMATION, &info)) {
    UA_LOG_SDKC(UaLog::WARN, L"ERROR: KVXFSCTL_GET_VOLUME_TRACK_INFORMATION error m_dwErrorCode = %08x\n", m_lastError);
    return false;
  }
  trackId = info.TrackId;
  nextWritableBlockOffset = info.NextWritableBlockOffset;
  numberOfBlocks = info.NumberOfBlocks;
  maxCreatableTrackCount = info.MaxCreatableTrackCount;
  UA_LOG_SDKC(UaLog::DEBG,
              L"KVXFSCTL_GET_VOLUME_TRACK_INFORMATION trackId=%u, nextWritableBlockOffset=%u numberOfBlocks=%u \n",
              trackId, nextWritableBlockOffset, numberOfBlocks);
  return true;
}

bool TQFSVolume::getVolumeTrackWriteResourceInformation(KVXFS_TRACK_WRITE_RESOURCE_INFORMATION& info) {
  // The caller's structure is cleared before sending, so its earlier contents are lost even when
  // the command fails.
  std::memset(&info, 0, sizeof info);
  if (!send(KVXFSCTL_GET_VOLUME_TRACK_WRITE_RESOURCE_INFORMATION, &info)) {
    UA_LOG_SDKC(UaLog::WARN, L"ERROR: KVXFSCTL_GET_VOLUME_TRACK_WRITE_RESOURCE_INFORMATION error m_dwErrorCode = %08x\n",
                m_lastError);
    return false;
  }
  UA_LOG_SDKC(UaLog::DEBG,
              L"KVXFSCTL_GET_VOLUME_TRACK_WRITE_RESOURCE_INFORMATION TrackId=%u OpcResourceCount=%u "
              L"RemainingPowReallocationMapEntries=%u NumberOfRemainingPowUpdates=%u",
              info.TrackId, info.OpcResourceCount, info.RemainingPowReallocationMapEntries,
              info.NumberOfRemainingPowUpdates);
  return true;
}

bool TQFSVolume::verifyRange(uint32_t zoneId, uint32_t blockOffset, uint32_t numberOfBlocks) {
  UA_LOG_SDKC(UaLog::DEBG, L"KVXFSCTL_VERIFY_RANGE zoneId=%u, blockOffset=%u numberOfBlocks=%u \n", zoneId,
              blockOffset, numberOfBlocks);
  // The entry is zone, first block, block count. Zone 1, offset 64, count 32 covers blocks 64 to
  // 95, which is 65536 bytes at 2048 bytes a block.
  KVXFS_SPACE_ENTRY range{zoneId, blockOffset, numberOfBlocks};
  if (!send(KVXFSCTL_VERIFY_RANGE, &range)) {
    UA_LOG_SDKC(UaLog::WARN, L"ERROR: KVXFSCTL_VERIFY_RANGE error m_dwErrorCode = %08x\n", m_lastError);
    return false;
  }
  return true;
}

bool TQFSVolume::reserveWriteRange(uint32_t zoneId, uint32_t blockOffset, uint32_t numberOfBlocks) {
  // Offset and count are logged in hexadecimal here but in decimal by verifyRange: block 4096
  // appears as 0x00001000 here and as 4096 there.
  UA_LOG_SDKC(UaLog::DEBG, L"KVXFSCTL_RESERVE_WRITE_RANGE zoneId=%u, blockOffset=0x%08X numberOfBlocks=0x%08X \n",
              zoneId, blockOffset, numberOfBlocks);
  KVXFS_SPACE_ENTRY range{zoneId, blockOffset, numberOfBlocks};
  if (!send(KVXFSCTL_RESERVE_WRITE_RANGE, &range)) {
    UA_LOG_SDKC(UaLog::WARN,
                L"ERROR: KVXFSCTL_RESERVE_WRITE_RANGE  m_dwErrorCode=[0x%08X], zoneId=[%u], blockOffset=[0x%08X] "
                L"numberOfBlocks=[0x%08X] \n",
                m_lastError, zoneId, blockOffset, numberOfBlocks);
    return false;
  }
  UA_LOG_SDKC(UaLog::DEBG, L"KVXFSCTL_RESERVE_WRITE_RANGE end");
  return true;
}

bool TQFSVolume::markVolumeDirty(uint8_t flushPolicy) {
  // On other media this answers true with nothing sent, so true does not prove that a mark was
  // written.
  if (!TqfsCtrlVolume::isRMedia()) return true;
  KVXFS_FLUSH_POLICY policy{};
  policy.FsFlushPolicy = flushPolicy;
  if (!send(KVXFSCTL_MARK_VOLUME_DIRTY, &policy)) {
    UA_LOG_SDKC(UaLog::WARN, L"ERROR: KVXFSCTL_MARK_VOLUME_DIRTY error m_dwErrorCode = %08x\n", m_lastError);
    return false;
  }
  UA_LOG_SDKC(UaLog::DEBG, L"KVXFSCTL_MARK_VOLUME_DIRTY FsFlushPolicy=%u\n", static_cast<unsigned>(flushPolicy));
  return true;
}

// Both paths answer false, so a caller can't tell a failed query from an open descriptor; the
// status itself goes only to the debug log.
bool TQFSVolume::isLvidClose() {
  KVXFS_MOUNT_INFORMATION info{};
  if (!send(KVXFSCTL_GET_VOLUME_MOUNT_INFORMATION, &info)) {
    UA_LOG_SDKC(UaLog::WARN, L"ERROR: KVXFSCTL_GET_VOLUME_MOUNT_INFORMATION error m_dwErrorCode = %08x\n",
                m_lastError);
    return false;
  }
  UA_LOG_SDKC(UaLog::DEBG, L"VolumeStatus=0x%02X, LVID is %ls", info.VolumeStatus, L"Open");
  return false;
}

bool TQFSVolume::setWriteVerifyMode(uint32_t mode) {
  if (!send(KVXFSCTL_SET_WRITE_VERIFY_MODE, &mode)) {
    UA_LOG_SDKC(UaLog::WARN, L"ERROR: KVXFSCTL_SET_WRITE_VERIFY_MODE error m_dwErrorCode = %08x\n", m_lastError);
    return false;
  }
  UA_LOG_SDKC(UaLog::DEBG, L"KVXFSCTL_SET_WRITE_VERIFY_MODE verifymode=%d", static_cast<int>(mode));
  return true;
}

bool TQFSVolume::getPerformance(uint32_t& value) {
  // The command overwrites `value` with its answer, so the block offset passed in is kept for the
  // log line.
  const uint32_t input = value;
  if (!send(KVXFSCTL_GET_PERFORMANCE, &value)) {
    UA_LOG_SDKC(UaLog::WARN, L"ERROR: KVXFSCTL_GET_PERFORMANCE error m_dwErrorCode = %08x\n", m_lastError);
    return false;
  }
  UA_LOG_SDKC(UaLog::DEBG, L"KVXFSCTL_GET_PERFORMANCE input=0x%X output=0x%X", input, value);
  return true;
}

}  // namespace BrelunFileIO
