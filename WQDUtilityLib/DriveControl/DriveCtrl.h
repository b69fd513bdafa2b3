// The per-operation controller of one archive drive and its mounted volume.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "CDevice.h"
#include "SptiCtrlDevice.h"
#include "Util.h"
#include "WQDUtility.h"
#include "WQDUtilityLibException.h"
#include "kvxfs_ctl.h"
#include "wqd_records.h"

namespace WqdUtilityLib {

class ProcessCallback;

namespace WQDUtility_records {
// Six optional values of the last mount, each a presence flag and its value.
struct MountInfo {
  bool hasMountStatus = false;
  uint32_t mountStatus = 0;
  bool hasWriteProtectReason = false;
  uint32_t writeProtectReason = 0;
  bool hasAccessMode = false;
  uint32_t accessMode = 0;
  bool hasMediumType = false;
  uint8_t mediumType = 0;
  bool hasVolumeStatus = false;
  uint8_t volumeStatus = 0;
  bool hasVolumeType = false;
  uint8_t volumeType = 0;
};
}  // namespace WQDUtility_records

// A run of sectors.
struct sectorData {
  uint32_t length;
  uint32_t location;
};

bool getVal(const std::string& line, const std::string& key, std::string& value);

class DriveCtrl {
 public:
  using MountInfo = WQDUtility_records::MountInfo;

  DriveCtrl(const std::string& drive, bool giveBack, ProcessCallback* callback);
  ~DriveCtrl();
  DriveCtrl(const DriveCtrl&) = delete;
  DriveCtrl& operator=(const DriveCtrl&) = delete;

  bool mountCheck();
  static std::string esc(const std::string& s);
  // Why the last mount this thread asked for failed (0x00210006); empty after
  // a mount that worked or one that failed for another reason.
  static std::string lastMountFailure();
  // The desktop was asked to mount the volume and it is not mounted: notes
  // that for lastMountFailure and returns 0x00210006.
  UTIL_RESULT desktopMountFailed() const;
  static int systemCmd(const std::string& command, std::list<std::string>& lines);

  // RUB geometry.
  uint32_t getRUBSectorNum() const { return m_mediumType == 242 ? 128 : 32; }
  uint32_t getRUBSize() const { return getRUBSectorNum() * 2048; }
  uint32_t NextRUB(uint32_t lsn, uint32_t count) const;
  uint32_t NextRUB(const sectorData& run) const { return NextRUB(run.location, run.length); }
  uint32_t getRUBTopLSN(uint32_t lsn) const { return lsn / getRUBSectorNum() * getRUBSectorNum(); }
  uint32_t getOffsetInRUB(uint32_t lsn) const { return lsn % getRUBSectorNum(); }
  static uint32_t getRWSectorNum() { return 32; }
  uint8_t getMediumType() const { return m_mediumType; }
  void setMediumType(uint8_t type) { m_mediumType = type; }

  // SCSI operations; results are UTIL_RESULT codes.
  static UTIL_RESULT resultCheck(int result, UTIL_RESULT code, bool flag);
  UTIL_RESULT open();
  UTIL_RESULT openReadOnly();
  UTIL_RESULT close();
  bool isOpend();
  UTIL_RESULT getProductID(std::string& product);
  UTIL_RESULT getProductID(std::string& product, std::string& revision);
  UTIL_RESULT getProductID_preexec();
  UTIL_RESULT checkMediaExistIO(bool& present);
  UTIL_RESULT checkMediaExist(bool& present);
  UTIL_RESULT checkBlankDisc(bool& blank);
  UTIL_RESULT getN(uint32_t& n);
  UTIL_RESULT readSector(uint32_t lsn, uint32_t count, DataArray& buffer);
  UTIL_RESULT writeSector(uint32_t lsn, uint32_t count, DataArray& data);
  UTIL_RESULT doVerify(uint32_t lsn, uint32_t count);
  UTIL_RESULT doSynchronizeCache();
  UTIL_RESULT writeBufferDoPolling(bool& finished, uint8_t& phase, uint8_t& finishNumber, uint8_t& currentNumber);
  UTIL_RESULT writeBufferWriteData(const uint8_t* data, uint32_t size);
  UTIL_RESULT writeBufferSetPolling();
  UTIL_RESULT writeBufferStartPolling();
  // Disc status of READ DISC INFORMATION: empty, incomplete, finalized.
  enum DiscStatus : uint8_t { DISC_EMPTY = 0, DISC_INCOMPLETE = 1, DISC_FINALIZED = 2, DISC_OTHER = 3 };
  UTIL_RESULT getDiscStatus(DiscStatus& status);
  UTIL_RESULT checkUninitialized(bool& uninitialized);
  UTIL_RESULT LogicalOverWrite(uint32_t lsn, uint32_t count, DataArray& data);
  UTIL_RESULT getTrackInformation(uint16_t& tracks);
  UTIL_RESULT getPowInformation(uint32_t& a, uint32_t& b);
  UTIL_RESULT readTrackInformation(uint32_t track, uint32_t& a, uint32_t& b);
  UTIL_RESULT doReserveTrack(uint32_t value);
  UTIL_RESULT discFinalize();
  UTIL_RESULT getLastWrittenDisc(uint8_t& slot);
  UTIL_RESULT getMediaUniqueID(std::string& id);
  UTIL_RESULT getMediumRewriteCountInformation(uint16_t counts[12]);
  UTIL_RESULT getWriteProtect(uint8_t& value);
  UTIL_RESULT getVUVI(uint8_t* vuvi);
  UTIL_RESULT loadSlot(uint8_t slot);
  UTIL_RESULT getMechanismStatus(uint8_t& slot, uint8_t& slots, uint8_t& state);
  UTIL_RESULT getOpcResourceCount(uint32_t& count);
  UTIL_RESULT disableMediaWrite();
  UTIL_RESULT enableMediaWrite();
  UTIL_RESULT getLogSize(uint16_t& size);
  UTIL_RESULT getLogData(uint8_t* buffer, uint32_t& length);
  UTIL_RESULT driveControl(const std::string& text, uint8_t p1, uint8_t p2);
  UTIL_RESULT getCartridgeType(uint8_t& type);
  UTIL_RESULT reserveWrite(uint32_t startLSN, uint32_t count);
  UTIL_RESULT getLunsListLength(uint32_t& length);
  // Vendor maintenance commands (DriveCtrlMainte.cpp).
  UTIL_RESULT getHoursMeter(WQDUtility::HoursMeter& meter, WQDUtility::HMKind kind);
  UTIL_RESULT getAlarmCode(WQDUtility::AlarmCode& code);
  UTIL_RESULT setReallocationControlModePage(bool flag1, bool flag2, uint32_t a, uint32_t b, uint32_t c, uint32_t d);
  UTIL_RESULT enableWriteProtect();
  UTIL_RESULT disableWriteProtect();
  UTIL_RESULT loadCheck(uint8_t slot, bool& loaded);
  UTIL_RESULT loadSlotAndCheck(uint8_t slot, uint8_t& slots);
  UTIL_RESULT readBuffer(uint32_t lsn, uint32_t count, DataArray& buffer, uint32_t& offset);

  // The per-drive state file.
  bool getMountInformationFromIO(MountInfo& info);
  UTIL_RESULT getDeviceInformation(wqd_get_devinfo& info);
  bool compareSerialNoFromIO(const std::string& sgName, const std::string& serialNumber);
  UTIL_RESULT setRollbackPointIO(const wqd_rollback_point& point, bool backtrack);

  // --- The mounted volume (VolumeControl/): control file, shared memory,
  // mount, unmount and eject. ---
  using VecArg = std::vector<std::string>;
  // (unique id or index, path without its terminating zero).
  using RecoveryRequiredFile = std::pair<uint64_t, std::string>;
  // Measures of one scanned piece; each value counts only when its flag is set.
  struct Result_KVXFSCTL_SCAN_RANGE {
    bool firstValid = false;
    uint32_t first = 0;  // RUBs that needed retries
    bool secondValid = false;
    uint32_t second = 0;  // RUBs that could not be read
    bool peakValid = false;
    uint16_t peak = 0;  // most retries of one RUB
  };
  // The salvage file-information list: entries point into the data block.
  struct FileInfoList {
    uint32_t value = 0;  // the caller's
    std::shared_ptr<std::vector<uint8_t>> data;
    std::list<std::pair<const KVXFS_SALVAGE_FILE_INFO*, uint64_t>> entries;
  };

  int fsctl(unsigned long code, void* argument);
  static int fsctl(const std::string& path, unsigned long code, void* argument, bool readOnly);
  static int fsctl(int fd, unsigned long code, void* argument);

  UTIL_RESULT doEnterPrivilegedMode();
  UTIL_RESULT doExitPrivilegedMode();
  UTIL_RESULT doPrivilegedModeProcess();
  UTIL_RESULT markVolumeDirty(uint8_t policy, uint8_t volumeType);
  UTIL_RESULT getFileCount(KVXFS_RESERVE_FILE_CREATION& count);
  UTIL_RESULT getMountInformation(KVXFS_MOUNT_INFORMATION& info);
  UTIL_RESULT getVolumeTrackInformation(KVXFS_TRACK_INFORMATION_BUFFER& info);
  UTIL_RESULT createNewTrack();
  UTIL_RESULT getVolumeTrackWriteResourceInformation(KVXFS_TRACK_WRITE_RESOURCE_INFORMATION& info);
  UTIL_RESULT getRecoveryRequiredFileInformationNumber(uint32_t& count);
  UTIL_RESULT getRecoveryRequiredFileInformation(uint32_t index, RecoveryRequiredFile& file);
  UTIL_RESULT getVolumeIdentityInformation(KVXFS_VOLUME_IDENTITY_INFORMATION& info);
  UTIL_RESULT getVolumeBacktrackInformation(KVXFS_BACKTRACK_INFORMATION& info);
  UTIL_RESULT clearRecoveryRequiredFileInformation(uint64_t uniqueId);
  UTIL_RESULT protectVolumeFromChange();
  UTIL_RESULT getFileNodeListNum(const std::string& path, uint32_t& count);
  // count: capacity of entries on entry, entries written by the volume on return.
  UTIL_RESULT getFileNodeList(const std::string& path, KVXFS_FILE_NODE_INFO* entries, uint32_t& count);
  UTIL_RESULT getDiscUsageInformation(KVXFS_DISC_USAGE_INFORMATION& info);
  static UTIL_RESULT setFileControlOption(int fd, uint32_t option);
  UTIL_RESULT readCMAttribute(uint16_t id, uint8_t& format, std::vector<uint8_t>& data);
  UTIL_RESULT writeCMAttribute(uint16_t id, uint8_t format, uint32_t length, const uint8_t* data);
  UTIL_RESULT setLogicalVolumeIdentifier(const std::string& label);
  bool getVolumeLabel(std::string& label);
  // The label the cartridge memory keeps (attribute 0x0803), readable
  // without a mount.
  UTIL_RESULT getCMVolumeLabel(std::string& label);
  UTIL_RESULT getSalvageRequiredFileInformationNumber(uint32_t& count);
  UTIL_RESULT getSalvageRequiredFileInformation(uint32_t index, RecoveryRequiredFile& file);
  UTIL_RESULT getSalvageFileInforList(FileInfoList& list);
  UTIL_RESULT setCartridgeSvgStatusApplied();
  UTIL_RESULT getCartridgeSvgStatus(uint32_t& status);
  UTIL_RESULT commitNewTrack();
  bool flushVolumeBuffers();
  bool getDiskFreeSpace(uint64_t& total, uint64_t& free);
  // Reads every RUB of the piece through the drive; 0x00121E01 when some
  // data could not be read.
  UTIL_RESULT scanRange(const KVXFS_SPACE_ENTRY& piece, Result_KVXFSCTL_SCAN_RANGE& result);
  UTIL_RESULT registerRecoveryRequiredFile(uint64_t uniqueId);

  static bool enableAllDelete(const KVXFS_MOUNT_INFORMATION& info);
  // A rewritable disc on which the last mount found no volume it could
  // read (the medium not formatted, or a volume it does not know) and no
  // other reason to refuse recording: the disc may hold someone's damaged
  // volume, which no mount formats by itself. Only a format's own mount,
  // with the option "execFormat", formats it.
  static bool formatsAtMount(const KVXFS_MOUNT_INFORMATION& info);
  static bool isAllDeleteOnlyBackTrack(const KVXFS_MOUNT_INFORMATION& info);
  static bool enableFinalize(const KVXFS_MOUNT_INFORMATION& info);
  static bool enableRollback(const KVXFS_MOUNT_INFORMATION& info);
  static bool enableRecoveryFile(const KVXFS_MOUNT_INFORMATION& info);
  static bool enableDuplicateMedia(const KVXFS_MOUNT_INFORMATION& info);
  static bool enableMediaCheck(const KVXFS_MOUNT_INFORMATION& info);
  static bool enableSalvage(const KVXFS_MOUNT_INFORMATION& info);
  // (change allowed, state the change may set).
  static std::pair<bool, bool> isDisableOrEnableCMWrite(const KVXFS_MOUNT_INFORMATION& info, const uint8_t& current);
  static bool isEmptyTrackWriteResourceInformation(const KVXFS_TRACK_WRITE_RESOURCE_INFORMATION& info);
  static bool isFewTrackWriteResourceInformation(const KVXFS_TRACK_WRITE_RESOURCE_INFORMATION& info);

  UTIL_RESULT mount(const VecArg& options, bool useTmpDir);
  UTIL_RESULT unmount(bool force);
  int umount_mountPath(bool lazy);
  bool lsof_fuser();
  bool getMountPid(int& pid);
  bool isPidEnd(int pid);
  UTIL_RESULT eject(int retries);
  bool userMount(ProcessCallback* callback);
  int userPoll(ProcessCallback* callback);
  UTIL_RESULT setVolumeLabel(const std::string& label);
  UTIL_RESULT unprotectVolumeFromChange();
  bool privilegedMode() const { return m_privilegedMode; }
  bool isProtected() const { return m_protected; }

  const std::string& devicePath() const { return m_devicePath; }
  const std::string& mountPath() const { return m_mountPath; }
  const std::string& deviceSgName() const { return m_deviceSgName; }
  const std::string& serialNumber() const { return m_serialNumber; }
  bool unmounted() const { return m_unmounted; }

  bool m_giveBack;
  bool m_userMountEnabled = true;

 private:
  // The destructor's undoing of protection, privileged mode and mount.
  void releaseVolume() noexcept;
  // A controller bound by generic node or serial knows the block device only
  // once it is needed: the mount program and the desktop take that one.
  bool resolveBlockDevice();
  // The label read back from the volume and attribute 0x0803 after a change.
  UTIL_RESULT checkVolumeLabel(const std::string& label);
  void closeControlFile();
  static std::string stateFileName(const std::string& sgName);
  void nullCheck() const;
  void openCheck() const;
  bool tryOpenAndIdentify(const std::string& node, bool matchSerial, const std::string& wanted);

  bool m_privilegedMode = false;
  CDevice m_device;  // before the sender, which borrows it
  std::unique_ptr<SptiCtrlDevice> m_pSptiCtrl;
  std::string m_devicePath;
  std::string m_mountPath;
  std::string m_deviceSgName;
  std::string m_serialNumber;
  ProcessCallback* m_callback;
  bool m_unmounted = true;
  std::string m_initialMountPath;
  std::string m_tmpMountPath;
  bool m_protected = false;
  DataArray m_readCache{0};
  uint32_t m_readCacheLSN = 0;
  bool m_readCacheFilled = false;
  uint8_t m_mediumType = 0;
  std::string m_productID;
  int m_fsctlFd = -1;
};

}  // namespace WqdUtilityLib
