// The administration library's facade: the types its callers and its remote
// file access share.
#pragma once

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/optional.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ProcessCallback.h"
#include "WQDUtilityLibException.h"
#include "kvxfs_mount_info.h"

namespace WqdUtilityLib {

class WQDUtilityImpl;

// One object per drive (block device, SCSI generic node or mount path) and
// command; no exception leaves it.
class WQDUtility {
 public:
  WQDUtility(const STRING& devicePath, ProcessCallback* callback);
  virtual ~WQDUtility();
  WQDUtility(const WQDUtility&) = delete;
  WQDUtility& operator=(const WQDUtility&) = delete;

  // Operator settings kept in the utility settings file.
  struct UserSetting {
    bool recInhibit = false;
    bool verifyOnWrite = true;
    uint8_t defaultVolType = 0;  // 0 volume with parity, 1 without
    uint32_t dfltFsFlshPlcy = 1;
  };

  void initializeRecoveryFile();
  static UTIL_RESULT setUserSetting(const UserSetting& setting);
  static UTIL_RESULT getUserSetting(UserSetting& setting);
  static UTIL_RESULT getUserSettingDefault(UserSetting& setting);
  static UTIL_RESULT getCurrentCachePath(STRING& path);

  using HandleType = int;
  // 0 create (fails when the file exists), 1 the same with the archive
  // volume's file-control option, 2 read, 3 read with synchronous reads.
  using FileOpenType = int;
  // 0 opened, 1 other failure, 2 exists, 3 does not exist, 4 name too long.
  using FileOpenStatus = int;
  // 0 created, 1 failure, 2 already exists.
  using CreateDirectoryResult = int;
  // 0x01 read-only, 0x08 executable, 0x10 directory.
  using Attributes = uint32_t;

  static constexpr FileOpenType WRITE_NEW = 0;
  static constexpr FileOpenType WRITE_NEW_CONTROLLED = 1;
  static constexpr FileOpenType READ = 2;
  static constexpr FileOpenType READ_SYNC = 3;
  static constexpr FileOpenStatus OPEN_SUCCESS = 0;
  static constexpr FileOpenStatus OPEN_ERROR = 1;
  static constexpr FileOpenStatus OPEN_EXISTS = 2;
  static constexpr FileOpenStatus OPEN_NOT_FOUND = 3;
  static constexpr FileOpenStatus OPEN_NAME_TOO_LONG = 4;
  static constexpr CreateDirectoryResult DIR_CREATED = 0;
  static constexpr CreateDirectoryResult DIR_FAILED = 1;
  static constexpr CreateDirectoryResult DIR_ALREADY_EXISTS = 2;

  enum RB_Status : uint32_t { SEARCHING = 0, SEARCH_FINISH = 1, MOUNT_ERROR = 2, MOUNT_READONLY = 3, MOUNT_WRITABLE = 4 };
  enum RB_Function : uint32_t { CANCEL = 0, CANCEL_BY_CLOSE = 1, MOUNT = 2, RESTART = 3, WRITABLE = 4 };
  // Salvage uses the same values as rollback.
  using SV_Status = RB_Status;
  using SV_Function = RB_Function;
  enum MediaCheckResult : uint32_t { MC_OK = 0, MC_MIGRATE_ASAP = 1, MC_MIGRATE_IMMEDIATELY = 2 };
  enum CheckResult : uint32_t { CHECK_OK = 0, CHECK_SPACE = 1, CHECK_NUM = 2 };
  enum WriteErrorPolicy : uint32_t { END = 0, RETRY = 1 };
  enum DuplicateType : uint32_t { SRC_TO_DEST = 0, SRC_TO_TEMP = 1, TEMP_TO_DEST = 2 };
  enum DriveKind : uint32_t { DRIVE_JEX = 0, DRIVE_OTHER = 1 };

  // A calendar date of the logs; sets of them run newest first.
  using LogDate = boost::gregorian::date;
  using LogDateSet = std::set<LogDate, std::greater<LogDate>>;

  struct RollbackPoint {
    uint32_t number = 0;
    STRING time;  // "%04lu/%02lu/%02lu %02lu:%02lu:%02lu", local time
    uint32_t index = 0;
    uint8_t discNumber = 0;
    uint32_t mfeLsn = 0;
    uint32_t fsdLsn = 0;
  };

  struct SalvagePoint {
    STRING path;
    STRING name;
  };

  struct RecoveryRequiredFile {
    uint64_t entryId = 0;
    STRING path;
  };
  using VecRecoveryRequiredFile = std::vector<RecoveryRequiredFile>;

  struct FilesInfo {
    uint32_t files = 0;
    // Total bytes; in a progress report bits 0-59 the bytes so far and
    // bits 60-63 the phase of the copy.
    uint64_t size = 0;
    static constexpr uint64_t kSizeMask = (uint64_t{1} << 60) - 1;
    uint64_t bytes() const { return size & kSizeMask; }
    uint32_t progressType() const { return static_cast<uint32_t>(size >> 60); }
  };

  struct DuplicateResult {
    uint32_t total = 0;
    uint32_t success = 0;
    uint32_t renamed = 0;
    uint32_t recoveryCompleted = 0;
    uint32_t recoveryIncmpleted = 0;
    uint32_t writeError = 0;
    uint32_t readError = 0;
    uint32_t pending = 0;
  };
  static_assert(sizeof(DuplicateResult) == 32);

  struct FileResult {
    enum Status : uint8_t {
      COPIED = 0x01,
      RENAMED = 0x02,
      RECOVERY_COMPLETED = 0x04,
      PENDING = 0x08,
      RECOVERY_INCOMPLETE = 0x20,
      WRITE_ERROR = 0x40,
      READ_ERROR = 0x80,
    };
    STRING source;
    STRING destination;
    uint8_t status = 0;
  };

  class FormatCallback {
   public:
    virtual ~FormatCallback() = default;
    // False stops the format before anything is written.
    virtual bool notifyDiscNum(uint32_t discs) = 0;
  };

  class RollbackCallback {
   public:
    virtual ~RollbackCallback() = default;
    virtual uint32_t notifyStatus(RB_Status status, const boost::optional<std::vector<uint32_t>>& points,
                                  uint32_t& chosen, bool& backtrack) = 0;
    virtual void notifyCloseOther(RB_Function step) = 0;
    virtual void notifyRollbackPoint(const RollbackPoint& point) = 0;
    virtual void notifyError(uint32_t result) = 0;
  };

  class SalvageCallback {
   public:
    virtual ~SalvageCallback() = default;
    virtual uint32_t notifySalvageStatus(SV_Status status, const boost::optional<std::vector<uint32_t>>& points,
                                         uint32_t& chosen) = 0;
    virtual void notifySalvageCloseOther(SV_Function step) = 0;
    virtual void notifySalvagePoint(const SalvagePoint& point) = 0;
    virtual void notifySalvageError(uint32_t result) = 0;
  };

  class RecoveryFileCallback {
   public:
    virtual ~RecoveryFileCallback() = default;
    virtual bool isCanceled() = 0;
  };

  class DuplicateMediaCallback {
   public:
    virtual ~DuplicateMediaCallback() = default;
    virtual void progress(const FilesInfo& info) = 0;
    virtual bool cancelCheck() = 0;
  };

  class MediaCheckCallback {
   public:
    virtual ~MediaCheckCallback() = default;
    virtual bool isCanceled() = 0;
  };

  class ChangeCacheCallback {
   public:
    virtual ~ChangeCacheCallback() = default;
    // The space the move needs ("%.1fGB"); false ends the move.
    virtual bool notifySapce(const STRING& space) = 0;
  };

  class LogHandler {
   public:
    virtual ~LogHandler() = default;
    virtual void operator()(const STRING& level, const boost::posix_time::ptime& time, const STRING& message) = 0;
  };

  // Access time, then modification time: the layout of utimensat's array.
  struct FileTime {
    int64_t actime_sec;
    int64_t actime_nsec;
    int64_t modtime_sec;
    int64_t modtime_nsec;
  };
  static_assert(sizeof(FileTime) == 32);

  // File access of recovery output, volume copy and cache moves. Paths are
  // UTF-8; true means success.
  class FileOperationCallback {
   public:
    virtual ~FileOperationCallback() = default;
    virtual FileOpenStatus open(const STRING& path, FileOpenType type, HandleType& handle) = 0;
    virtual bool seek(HandleType handle, int64_t position) = 0;
    virtual bool write(HandleType handle, uint32_t size, const uint8_t* data) = 0;
    virtual bool read(HandleType handle, uint32_t size, uint32_t& readSize, uint8_t* buffer) = 0;
    virtual bool setEOF(HandleType handle, int64_t length) = 0;
    virtual void close(HandleType handle) = 0;
    virtual bool getFileSize(HandleType handle, uint64_t& size) = 0;
    virtual bool getFileTime(HandleType handle, FileTime& times) = 0;
    virtual bool setFileTime(const STRING& path, const FileTime& times) = 0;
    virtual bool deleteFile(const STRING& path) = 0;
    virtual bool setFileAttribute(const STRING& path, Attributes attributes) = 0;
    virtual CreateDirectoryResult createDirectory(const STRING& path) = 0;
    virtual bool deleteDirectory(const STRING& path) = 0;
  };

  // ---- Drive and volume information ----

  // Which groups getInformation reads.
  struct GetInformationSelect {
    bool driveInformation = false;
    bool hoursMeter = false;
    bool alarmCode = false;
    bool mountInformation = false;
    bool mediaInformation = false;
  };

  // Kind of hours-meter request; K61 asks 56 bytes, the others 120.
  enum HMKind : uint32_t { K61 = 0, K62 = 1, K740 = 2, K740_EX = 3, K850 = 5 };

  // Drive operating counters in host order; `kind` is the reply's layout level.
  struct HoursMeter {
    uint16_t dataStructureLength = 0;
    uint8_t dataStructureFormatType = 0;
    uint32_t operationTime = 0;
    uint32_t spindleTime = 0;
    uint32_t laser = 0;
    uint32_t selectCount = 0;
    uint32_t seekCount = 0;
    uint32_t carryCount = 0;
    uint32_t resetableOperationTime = 0;
    uint32_t resetableSpindleTime = 0;
    uint32_t resetableLaser = 0;
    uint32_t resetableSelectCount = 0;
    uint32_t resetableSeekCount = 0;
    uint32_t resetableCarryCount = 0;
    uint32_t injectCount = 0;
    uint32_t laser1 = 0;
    uint32_t seekCount1 = 0;
    uint32_t resetableLaser1 = 0;
    uint32_t resetableSeekCount1 = 0;
    uint32_t laser2 = 0;
    uint32_t seekCount2 = 0;
    uint32_t resetableLaser2 = 0;
    uint32_t resetableSeekCount2 = 0;
    uint32_t laser3 = 0;
    uint32_t seekCount3 = 0;
    uint32_t resetableLaser3 = 0;
    uint32_t resetableSeekCount3 = 0;
    uint32_t airFilterParameter = 0;
    uint32_t kind = 0;
    uint32_t discGuideCounter = 0;
    uint32_t carryMotorHCounter = 0;
    uint32_t carryMotorVCounter = 0;
  };

  // Main code 0 with sub code 0: no alarm.
  struct AlarmCode {
    uint8_t mainCode = 0;
    uint16_t subCode = 0;  // 12 significant bits
    uint8_t ErrorLevel = 0;
  };

  // The mount state as reported, and the operations it allows.
  struct MountInfo {
    boost::optional<uint32_t> mountStatus;
    boost::optional<uint32_t> writeProtectReasonFlags;
    boost::optional<uint32_t> accessMode;
    boost::optional<uint8_t> mediumType;
    boost::optional<uint8_t> volumeStatus;
    boost::optional<uint8_t> volumeType;  // high four bits of the information version; 0 with parity
    bool enableAllDelete = false;
    bool enableFinalize = false;
    bool enableRollback = false;
    bool enableCMWriteProtect = false;
    bool disableOrEnableCMWrite = false;  // true: protection can be set; false: cleared
    bool enableRecoveryFile = false;
    bool isAllDeleteOnlyBackTrack = false;
    bool enableDuplicateMedia = false;
    bool enableMediaCheck = false;
    bool enableSalvage = false;
  };

  enum WriteResources : uint32_t { Empty = 0, Few = 1, Full = 2 };

  // The 16-byte mount information of the control-file record.
  using MOUNT_INFORMATION = KVXFS_MOUNT_INFORMATION;

  struct MediaCheckRecord {
    int32_t mediaCheckResult = 0;
    STRING mediaCheckDate;
  };

  // Every part is absent until it has been read.
  struct Information {
    boost::optional<STRING> modelName;
    boost::optional<STRING> serialNumber;
    boost::optional<STRING> firmwareVersion;
    boost::optional<STRING> mountPath;
    boost::optional<HoursMeter> hoursMeter;
    boost::optional<AlarmCode> alarmCode;
    boost::optional<MountInfo> mountInfo;
    boost::optional<STRING> mediumSerialNumber;
    boost::optional<STRING> volumeLabel;
    boost::optional<uint64_t> mediaCapacity;
    boost::optional<uint64_t> freeSpace;
    boost::optional<uint32_t> numberOfFiles;
    boost::optional<uint32_t> numberOfDirectories;
    boost::optional<WriteResources> writeResources;
    boost::optional<uint32_t> formatCount;
    boost::optional<uint16_t> rewriteCount;
    boost::optional<MediaCheckRecord> mediaCheck;  // never filled by the library
    boost::optional<STRING> dateLastWritten;       // never filled by the library
    boost::optional<STRING> vendor;
    boost::optional<STRING> productName;
    boost::optional<STRING> umpid_short;
    boost::optional<STRING> umpid_long;
  };

  // ---- Logs ----

  // The family whose folder getLogFolder names.
  enum LogKind : uint32_t {
    LOG_FILESYSTEM = 0,  // "LogMsg-*.log"
    LOG_USERAGENT = 1,   // "JEXUSERAGENT_*.log"
    LOG_LIBRARY = 2,     // "JEXLIB_*.log"
    LOG_UTILITY = 3,     // "JEXUTILITY_*.log" and the drive logs
    LOG_CLI = 4,         // "JEXCLI_*.log"
  };

  // A mark a line must contain; with `utc` the time after it is UTC.
  struct Keyword {
    STRING text;
    bool utc = false;
  };

  // One source of log entries: 0 the system's own formats, 1 syslog.
  struct LogFile {
    uint32_t type = 0;
    STRING folder;
    STRING pattern;  // shell wildcard over the folder's entries
    std::vector<Keyword> keywords;
  };
  using VecLogFile = std::vector<LogFile>;

  struct LogMessage {
    STRING level;
    boost::posix_time::ptime time;
    STRING message;
  };

  // ---- Operations (each returns a result code; none throws) ----

  UTIL_RESULT doAllDelete(bool restore, uint8_t volumeType, FormatCallback* callback);
  UTIL_RESULT doAllDelete_SDK(bool restore, uint8_t volumeType, FormatCallback* callback);
  UTIL_RESULT doRollback(RollbackCallback* callback);
  UTIL_RESULT doSalvage(SalvageCallback* callback);
  UTIL_RESULT getSalvageRequiredFile(VecRecoveryRequiredFile& files);
  UTIL_RESULT doFinalize();
  UTIL_RESULT doFinalize_SDK();
  UTIL_RESULT getRecoveryRequiredFile(VecRecoveryRequiredFile& files);
  UTIL_RESULT doRecoveryFile(const RecoveryRequiredFile& file, const STRING& outputFolder,
                             RecoveryFileCallback* callback, STRING& outputPath, FileOperationCallback* fileOp);
  UTIL_RESULT doRecoveryFile(const STRING& path, const STRING& outputFolder, RecoveryFileCallback* callback,
                             STRING& outputPath, FileOperationCallback* fileOp);
  UTIL_RESULT createFileList();
  UTIL_RESULT getFileSize(const STRING& path, uint64_t& size);
  UTIL_RESULT deleteFileList();
  static UTIL_RESULT checkReadonly(const STRING& folder, FileOperationCallback* fileOp);
  UTIL_RESULT getFilesDuplicateMedia(const STRING& sourcePath, bool withVolumeAttributes, FilesInfo& info,
                                     bool protectVolume);
  UTIL_RESULT checkDuplicateMedia(DriveKind kind, const STRING& destination, bool examineMedium, bool& ok,
                                  CheckResult& result, FileOperationCallback* fileOp);
  UTIL_RESULT doDuplicateMedia(WriteErrorPolicy policy, DuplicateType type, DriveKind kind,
                               const STRING& destination, DuplicateResult& result, std::vector<FileResult>& files,
                               bool restrictDiscSpanning, DuplicateMediaCallback* callback,
                               FileOperationCallback* fileOp);
  UTIL_RESULT isSameMedia(bool& same);
  UTIL_RESULT isMounted(bool& mounted);
  UTIL_RESULT closeDuplicateMedia(bool deleteTemporary, FileOperationCallback* fileOp);
  UTIL_RESULT doMediaCheck(bool resume, MediaCheckResult& result, MediaCheckCallback* callback);
  UTIL_RESULT doUpdateFirmware(const uint8_t* image, size_t length, bool* reseted);
  UTIL_RESULT doCMWriteProtect(bool protect, bool keepLoaded);
  UTIL_RESULT getInformation(const GetInformationSelect& select, Information& information, const char* productId);
  static bool enableAllDelete(const MOUNT_INFORMATION& info);
  static bool isAllDeleteOnlyBackTrack(const MOUNT_INFORMATION& info);
  static bool enableFinalize(const MOUNT_INFORMATION& info);
  // Why the last operation of this thread that ended with 0x00210006 could
  // not mount the volume, in a few English words; empty when unknown.
  static STRING getMountFailureCause();
  // Why the last operation of this thread failed, in a few English words,
  // where the library knows more than its code; empty when unknown.
  static STRING getFailureCause();
  static UTIL_RESULT getLogDateList(const std::vector<STRING>& levels, const VecLogFile& sources, LogDateSet& dates);
  static UTIL_RESULT getLogMessage(const LogDate& date, const STRING& levels, LogHandler& handler);
  static UTIL_RESULT getLogMessage(const LogDate& date, const STRING& levels, std::vector<LogMessage>& messages);
  UTIL_RESULT outputDriveLog(const STRING& path, bool allowFibreChannel);
  UTIL_RESULT isDriveLogVersion(bool& supported, bool allowFibreChannel);
  UTIL_RESULT makeDriveLogFileName(const STRING& folder, uint32_t unused, STRING& path);
  static UTIL_RESULT driveLogDelete(const STRING& folder);
  static STRING getLogFolder(LogKind kind);
  // Fills `files` with the system part of an export; system logs and core
  // images only when `privateParts` (the archive stays with root).
  static bool getSystemLog(const STRING& folder, std::vector<STRING>& files, bool privateParts = true);
  // Packs `files` into a new archive at `destination`, a file of
  // owner:group (see CallerFile.h): never through a link, never over a file.
  static bool logExportImpl(const STRING& destination, const std::vector<STRING>& files, uint32_t owner,
                            uint32_t group);
  static UTIL_RESULT GetDriverLog(int mode, const STRING& destination);
  static UTIL_RESULT systemCheck(uint32_t drives, uint32_t generation, const std::vector<STRING>& fcDrives,
                                 const std::vector<uint32_t>& fcValues, const STRING& user, bool skipBenchmark,
                                 STRING& causedDevice, STRING& causedDeviceG3, uint32_t& checkResult);
  static UTIL_RESULT checkUSB();
  UTIL_RESULT cheangeLabel(const STRING& label);
  UTIL_RESULT doEject();
  UTIL_RESULT getCartridgeType(uint8_t& type);
  static UTIL_RESULT doChangeCachePath(const STRING& path, ChangeCacheCallback* callback);
  UTIL_RESULT doClearAlarm();

 private:
  std::unique_ptr<WQDUtilityImpl> impl_;
};

}  // namespace WqdUtilityLib
