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

 private:
  std::unique_ptr<WQDUtilityImpl> impl_;
};

}  // namespace WqdUtilityLib
