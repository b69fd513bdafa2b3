// The administration library's facade: the types its callers and its remote
// file access share.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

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
