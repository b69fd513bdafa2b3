// The per-operation controller of one archive drive and its mounted volume.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "CDevice.h"
#include "SptiCtrlDevice.h"
#include "Util.h"
#include "WQDUtilityLibException.h"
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

  const std::string& devicePath() const { return m_devicePath; }
  const std::string& mountPath() const { return m_mountPath; }
  const std::string& deviceSgName() const { return m_deviceSgName; }
  const std::string& serialNumber() const { return m_serialNumber; }
  bool unmounted() const { return m_unmounted; }

  bool m_giveBack;
  bool m_userMountEnabled = true;

 private:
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
