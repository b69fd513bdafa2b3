// The object behind every call of the file API: opens and closes the volume
// through the writer volume, hands out file handles for the writer files it
// opens, enforces the open rules (one open file at a time, write
// protection, deletion only with the delete right) and turns every writer
// status into the file API's last error. Used from the agent's request
// thread only; no locks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "file_name_manage.h"
#include "handle_control.h"
#include "open_file_control.h"
#include "open_type_for_log.h"
#include "writer_errors.h"
#include "zorm_api_records.h"

class WriterVolume;

typedef int64_t ZORM_HANDLE;
typedef int64_t ZORM_BOOL;
typedef uint32_t ZORM_WHENCE;
typedef uint32_t ZORM_FileAttributes;

class SetVolumeStatusIf {
 public:
  virtual ~SetVolumeStatusIf() = default;
  virtual void setVolumeStatus() = 0;
};

class ClearZORMLastErrorIf {
 public:
  virtual ~ClearZORMLastErrorIf() = default;
  virtual void clearZORMLastError() = 0;
};

class VolumeHandle : public SetVolumeStatusIf, public ClearZORMLastErrorIf {
 public:
  // Made at the start of every file-level operation: clears the thread's
  // engine error record; at the end, an error number the engine recorded
  // meanwhile goes to errno and the last error becomes 0.
  class UserDataError {
   public:
    explicit UserDataError(ClearZORMLastErrorIf& owner);
    ~UserDataError();
    UserDataError(const UserDataError&) = delete;
    UserDataError& operator=(const UserDataError&) = delete;
    void set();
    // The failed-write mark of the thread's record (0 without a record).
    bool getWriteError() const;

   private:
    ClearZORMLastErrorIf& m_owner;
  };

  VolumeHandle();
  ~VolumeHandle() override;
  VolumeHandle(const VolumeHandle&) = delete;
  VolumeHandle& operator=(const VolumeHandle&) = delete;

  void setVolumeStatus() override;
  void clearZORMLastError() override;

  ZORM_HANDLE createVolume(const wchar_t* path, const Volume_Param& param);
  ZORM_BOOL closeVolume(ZORM_HANDLE volume);
  ZORM_BOOL getVolumeInformation(ZORM_HANDLE volume, ZORM_ERROR* volumeError, uint32_t* volumeFlags);

  ZORM_HANDLE createFile(ZORM_HANDLE volume, const wchar_t* path, uint32_t access, uint32_t share, void* security,
                         uint32_t disposition, uint32_t flags, void* templateFile,
                         KVXCOREAPI_LOG::OpenTypeForLog openKind, uint64_t* uniqueId, uint32_t* rawStatus);
  ZORM_BOOL closeHandle(ZORM_HANDLE file, KVXCOREAPI_LOG::OpenTypeForLog* openKind, int64_t* size, bool* synced,
                        uint32_t* rawStatus, bool* writeError);
  ZORM_BOOL readFile(ZORM_HANDLE file, void* buffer, uint32_t size, uint32_t* bytesRead, std::wstring* path,
                     uint64_t* uniqueId);
  // The result of the file's writes handed to the disc so far.
  ZORM_BOOL settleFile(ZORM_HANDLE file, uint64_t* uniqueId, uint32_t* rawStatus, bool* writeError);
  ZORM_BOOL writeFile(ZORM_HANDLE file, const void* data, uint32_t size, uint32_t* bytesWritten,
                      uint64_t* uniqueId, uint32_t* rawStatus, bool* writeError);
  ZORM_BOOL setFilePointer(ZORM_HANDLE file, int64_t distance, int64_t* position, ZORM_WHENCE whence);
  ZORM_BOOL setEndOfFile(ZORM_HANDLE file);
  ZORM_BOOL setFileTime(ZORM_HANDLE file, int64_t creation, int64_t lastAccess, int64_t lastWrite);
  ZORM_BOOL getFileInformationWithHandle(ZORM_HANDLE file, ZORM_FILE_INFORMATION* info);
  ZORM_BOOL setFileInformationWithHandle(ZORM_HANDLE file, const ZORM_FILE_INFORMATION_FOR_SET* info,
                                         std::string* path, uint64_t* uniqueId);
  ZORM_BOOL deleteFileWithHandle(ZORM_HANDLE file, std::string* path, uint64_t* uniqueId);
  ZORM_BOOL setFileAttributes(ZORM_HANDLE volume, const wchar_t* path, ZORM_FileAttributes attributes);
  ZORM_BOOL getWritePolicyInformation(ZORM_HANDLE volume, JEX_GetWritePolicyInformation& info);
  ZORM_BOOL flushVolumeBuffers(ZORM_HANDLE volume, uint32_t flags);
  ZORM_BOOL getVolumeSizeInformation(ZORM_HANDLE volume, JEX_GetVolumeSizeInformation& info);

  static ZORM_ERROR getLastError() { return m_lastError; }
  static ZORM_ERROR getLastErrorWithMessage(wchar_t* buffer, uint32_t size, uint32_t* needed);
  static void setLastErrorWithMessage(ZORM_ERROR code);
  static void setLastErrorWithMessage(ZORM_ERROR code, const std::wstring& message);
  static std::wstring getZormErrorMessage(ZORM_ERROR code);

  // 0 and 1 are successes; any other status sets the last error.
  bool checkStatus(const WriterStatus& status);
  // 0, -3002 (corrupted) or -3012 (write-protected) from the volume flags.
  ZORM_ERROR checkWriteProtectFlag() const;
  // The volume tag of the operation log.
  std::wstring getLogDRIVE_LETTER() const { return logTagOf(m_volumePath); }
  // The tag of a volume path: after its last '_', else its last '#', else
  // its last '/'; the whole path without any of them.
  static std::wstring logTagOf(const std::wstring& volumePath);

  bool opened() const { return m_opened; }
  const std::wstring& volumePath() const { return m_volumePath; }
  // The open file's UTF-8 path of a handle ("" for a handle not in the table).
  std::string filePath(ZORM_HANDLE file) const;

 private:
  HandleStruct* fileHandle(ZORM_HANDLE file);
  bool volumeHandleValid(ZORM_HANDLE volume);
  uint64_t uniqueIdOf(const std::string& path);

  bool m_opened = false;
  std::unique_ptr<HandleControl> m_handles;
  std::unique_ptr<OpenFileControl> m_openFiles;
  uint32_t m_volumeFlags = 0;
  ZORM_ERROR m_volumeError = -9999;
  std::unique_ptr<WriterVolume> m_writerVolume;
  std::wstring m_volumePath;

  static ZORM_ERROR m_lastError;
  static wchar_t m_lastErrorMessage[256];
};

extern VolumeHandle g_VolumeHandle;
