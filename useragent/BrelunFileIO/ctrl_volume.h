// The agent's way to the volume's control commands, without the kernel: the
// mount program's in-process control entry, the volume control object with
// privileged mode, mount information and the process-wide write settings,
// and the volume object a file writer shares.
#pragma once

#include <kvxfs_ctl.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ywe_result.h"

class CScSystemActivityKeeper;

// A control command on `path` (a path under the mount point): 0, or -1 with
// errno set to the file system's error. `options` is not used.
int fsctl(const char* path, unsigned long code, void* data, unsigned int options);
// "KVXFSCTL_<name>" of a code as sent, or nullptr for a code the log table
// does not know.
const char* fsctlRequestName(uint32_t code);
// Logs "fsctl_Request <name>[0x<code>]" ("Unknown" when not known).
void log_DefinedValueOfRequestNo(uint32_t code);

class TqfsCtrlVolume {
 public:
  enum FILESYSTEMNAME_STATUS {
    FILESYSTEMNAME_OK = 0,
    FILESYSTEMNAME_NOT_SUPPORTED = 1,
    FILESYSTEMNAME_GET_FILE_SYSTEM_NAME_ERROR = 2,
  };

  // What the engine uses of the mount information.
  struct MountInfo {
    bool writeProtected = false;
    bool writeOnce = false;  // every medium is treated as write-once
    bool valid = false;
    uint8_t volumeType = 0;  // high four bits of the version byte
  };

  explicit TqfsCtrlVolume(const std::wstring& volumeName);
  ~TqfsCtrlVolume();
  TqfsCtrlVolume(const TqfsCtrlVolume&) = delete;
  TqfsCtrlVolume& operator=(const TqfsCtrlVolume&) = delete;

  // Takes the mount point as control path, reads the write policy once per
  // process and the mount information. False (and the control path cleared)
  // when the mount information cannot be read; errno is then recorded as the
  // thread's writer error.
  bool openVolumeHandle();
  YWE_RESULT openVolumeHandleAndEnterPrivilegedMode();
  YWE_RESULT enterPrivilegedMode() { return enterPrivilegedModeImpl(true); }
  YWE_RESULT enterPrivilegedModeImpl(bool check);
  YWE_RESULT exitPrivilegedMode();
  void closeVolumeHandle();

  bool isOpen() const { return !m_controlPath.empty(); }
  bool isPrivileged() const { return m_privileged; }
  const std::string& controlPath() const { return m_controlPath; }
  const std::wstring& volumeName() const { return m_volumeName; }

  FILESYSTEMNAME_STATUS fileSystemNameCheck();
  bool setVolumeFsVersion(uint8_t version);
  bool setVolumeFsVersion10();
  bool setVolumeFsVersion15() { return setVolumeFsVersion(6); }
  // Always granted; nothing is sent.
  bool reserveFileCreartion(int files, int folders) { return true; }

  YWE_RESULT getVolumeMountInformation(KVXFS_MOUNT_INFORMATION& info);
  YWE_RESULT getVolumeMountInformation(MountInfo& info);
  // Whether a record of the mount information may be written to.
  static bool isValidMountInformation(const KVXFS_MOUNT_INFORMATION& info);
  std::optional<bool> checkRMedia();
  std::optional<uint32_t> getDiscLayerType();

  YWE_RESULT getWritePolicyInformation(KVXFS_WRITE_POLICY_INFORMATION& policy);
  // Once per process: the write policy into the settings below.
  YWE_RESULT setWritePolictInformation();
  // The settings derived from a policy (also used by the first open).
  static void applyWritePolicy(const KVXFS_WRITE_POLICY_INFORMATION& policy);

  YWE_RESULT getLastFileIndex(int64_t& index);
  YWE_RESULT setWriteVerifyMode(uint32_t mode);
  YWE_RESULT resetWriteVerifyMode();
  // The entries are TotalSpaceCount KVXFS_SPACE_ENTRY at the address in
  // buffer.SpaceEntries; they travel to the file system in shared memory.
  YWE_RESULT rebuildFileAllocation(KVXFS_REBUILDING_SPACE_ENTRIES_BUFFER& buffer, uint32_t size);
  // Puts the file of that unique id on the volume's files to recover.
  YWE_RESULT registerRecoveryRequiredFile(uint64_t uniqueId);

  // The volume set identifier as text (empty on failure).
  std::string getVolumeSetIdentifier();
  // Makes the head-cache folder <localCachePath>/.#WQD_CACHE/<volume set
  // identifier> (0700, owned by this process, no links followed) and makes
  // it m_cacheFolderPath, the one place head-cache files are written and
  // served from.
  YWE_RESULT prepareHeadCacheFolder(const std::wstring& localCachePath);

  static YWE_RESULT getDiskFreeSpace(const std::wstring& volumeName, uint64_t& capacity, uint64_t& freeSpace,
                                     bool refresh);
  static void initDiskFreeSpace();
  static std::optional<uint32_t> getDiscLayerType(const std::wstring& volumeName);
  static std::optional<bool> isRMedia(const std::wstring& volumeName);
  // The cached write-once answer (true until a read says otherwise).
  static bool isRMedia();

  static uint32_t getBufferNum() { return m_bufferNum; }
  static uint32_t getRSVNum() { return m_RSVNum; }
  static bool getNewWrite() { return m_bNewWrite; }
  // Forgets the process's write policy so the next open reads it again
  // (tests, and a new volume in the same process).
  static void resetWritePolicyForTest();

  // Process-wide write settings.
  static uint32_t m_writeClusterBlocks;
  static uint32_t m_parityInClusterBlocks;
  static uint32_t m_discFullMarginBlocks;
  static uint32_t m_discFullMarginBlocksForLastDisc;
  static uint32_t m_optimalReadWriteBlocks;
  static uint32_t m_reserveWriteBlocks;
  static uint32_t m_errorReportingWindowBlocks;
  static bool m_bNewWrite;
  static uint32_t m_RSVNum;
  static uint32_t m_bufferNum;
  static uint8_t m_mediumType;
  static bool m_generateParity;
  static uint64_t m_mediaCapacity;
  static uint64_t m_freeSpace;
  static std::optional<bool> is_rmedia_;
  static bool m_isNewAllocatedVolume;
  static std::wstring m_cacheFolderPath;
  static bool m_verifyOnWrite;
  static uint32_t m_maxWriteRetryR;
  static uint32_t m_discSpanThld;
  static bool m_isDiscSpanInhibit;
  static uint32_t m_dfltFsFlshPlcy;
  static uint32_t m_pckdWrtMaxFNum;
  static uint32_t m_pckdWrtEndSects;
  static bool m_disableLocalCache;
  static bool m_isSerializedNRTFilesModified;

 private:
  // A root command on the control path; the file system's error, or 0.
  int rootCommand(uint32_t code, void* data);

  std::wstring m_volumeName;
  bool m_privileged = false;
  std::string m_controlPath;
  std::unique_ptr<CScSystemActivityKeeper> m_keeper;
};

// A root command of `volume` marking it dirty with flush policy 0, for the
// engine's name-space operations: 0, or 0x8A000006.
YWE_RESULT markVolumeDirty(TqfsCtrlVolume& volume);

// The volume object a file writer shares: privileged for its whole life.
class OBase {
 public:
  typedef int WriteMode;   // 0 needs a file-creation reservation
  typedef int VerifyMode;  // -1: none requested

  OBase(const std::wstring& volumePath, WriteMode writeMode);
  virtual ~OBase();
  OBase(const OBase&) = delete;
  OBase& operator=(const OBase&) = delete;

  YWE_RESULT good() const { return m_good; }
  std::wstring getKlipsRootPath() const { return m_volumePath; }
  bool openVolumeHandle() { return m_ctrl.openVolumeHandle(); }
  YWE_RESULT enterPrivilegedMode() { return m_ctrl.enterPrivilegedMode(); }
  YWE_RESULT exitPrivilegedMode() { return m_ctrl.exitPrivilegedMode(); }
  void closeVolumeHandle() { m_ctrl.closeVolumeHandle(); }
  TqfsCtrlVolume::FILESYSTEMNAME_STATUS fileSystemNameCheck() { return m_ctrl.fileSystemNameCheck(); }
  WriteMode getWriteMode() const { return m_writeMode; }
  TqfsCtrlVolume& getTqfsCtrlVolume() { return m_ctrl; }
  YWE_RESULT reserveFileCreartion();
  // Stores a requested verify mode; the file system hears of it at the next
  // update.
  void setWriteVerifyMode(VerifyMode mode);
  // Sends a pending verify mode; false (still pending) when refused.
  bool updateWriteVerifyMode();

 private:
  TqfsCtrlVolume m_ctrl;
  std::mutex m_verifyLock;
  YWE_RESULT m_good = 0;
  std::wstring m_volumePath;
  WriteMode m_writeMode;
  VerifyMode m_verifyMode = -1;
  bool m_verifyPending = false;
};
