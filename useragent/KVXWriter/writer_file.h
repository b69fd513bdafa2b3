// The file objects of the file API's writer layer: one WriterFile per open
// handle, forwarding to a reader/writer over the write engine's user-data
// file. No exception leaves a WriterFile operation: every failure comes back
// as a WriterStatus.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "file_name_manage.h"
#include "writer_errors.h"
#include "zorm_api_records.h"

namespace RQTKYWE {
class UserDataFileIO;
}
class WriterVolume;

typedef int32_t ZORM_FILE_TYPE;
typedef uint32_t ZORM_WHENCE;

namespace ZORMWriter {

// Builds "<call> error : YWE_RESULT=0x<hex>" and throws ZORMWriterException.
[[noreturn]] void errorThrowFunc(const char* callName, YWE_RESULT result, const char* function, int line);

class GenericReaderWriter {
 public:
  virtual ~GenericReaderWriter() = default;
  virtual bool Close(bool /*deleteFile*/) { return true; }
  virtual std::wstring GetClipId() const;
  virtual int64_t GetFileSize();
  virtual ZORM_FILE_TYPE GetFileType() { return 1; }
  virtual void Read(void* buffer, uint32_t size, uint32_t* count);
  virtual void Seek(int64_t distance, int64_t* position, ZORM_WHENCE whence);
  virtual void Write(const void* data, uint32_t size, uint32_t* count);
};

// Reader/writer of one user-data file of the write engine; each nonzero
// engine result is thrown.
class UserDataWriter : public GenericReaderWriter {
 public:
  static std::shared_ptr<UserDataWriter> createFile(const std::wstring& rootPath, const std::wstring& name,
                                                    uint32_t access, uint32_t share, void* security,
                                                    uint32_t disposition, uint32_t flags, void* templateFile);

  bool Close(bool deleteFile) override;
  void Read(void* buffer, uint32_t size, uint32_t* count) override;
  void Seek(int64_t distance, int64_t* position, ZORM_WHENCE whence) override;
  void Write(const void* data, uint32_t size, uint32_t* count) override;
  void Settle();
  ZORM_FILE_TYPE GetFileType() override;
  int64_t GetFileSize() override;

  void SetFileInformation(const ZORM_FILE_INFORMATION_FOR_SET* info);
  void GetFileInformation(ZORM_FILE_INFORMATION* info);
  void SetFileTime(int64_t creation, int64_t lastAccess, int64_t lastWrite);
  void SetEndOfFile();

  int64_t sizeAtClose() const { return m_sizeAtClose; }
  bool syncedAtClose() const { return m_syncedAtClose; }

 private:
  explicit UserDataWriter(std::shared_ptr<RQTKYWE::UserDataFileIO> io) : m_io(std::move(io)) {}
  RQTKYWE::UserDataFileIO& io();

  // Times the caller set while the file was open (0 = not set): the close
  // writes the file's last data after them, so they are set again once the
  // file is closed.
  void rememberTimes(const int64_t times[3]);
  void restoreTimes();

  std::shared_ptr<RQTKYWE::UserDataFileIO> m_io;  // empty after the create-only form
  int64_t m_sizeAtClose = 0;
  bool m_syncedAtClose = false;
  int64_t m_times[3] = {0, 0, 0};  // creation, last access, last write
};

}  // namespace ZORMWriter

class WriterFile {
 public:
  virtual ~WriterFile() = default;

  // A file object for the name (user data only) with the engine's file
  // created or opened; none unless the status is a success.
  static std::pair<std::unique_ptr<WriterFile>, WriterStatus> createFile(
      WriterVolume* volume, const FileNameManage& name, uint32_t access, uint32_t share, void* security,
      uint32_t disposition, uint32_t flags, void* templateFile);
  static std::unique_ptr<WriterFile> factory(const FileNameManage& name);
  static WriterStatus returnNoImplement();

  WriterStatus create(const FileNameManage& name);
  WriterStatus open(const FileNameManage& name);
  WriterStatus close(bool deleteFile);
  WriterStatus getClipId(std::wstring& clipId);
  WriterStatus getFileSize(int64_t* size);
  WriterStatus getFileType(ZORM_FILE_TYPE* type);
  WriterStatus readFile(void* buffer, uint32_t size, uint32_t* count);
  WriterStatus setFileSize(int64_t size);
  WriterStatus setFilePointer(int64_t distance, int64_t* position, ZORM_WHENCE whence);
  WriterStatus writeFile(const void* data, uint32_t size, uint32_t* count);
  WriterStatus settleFile();
  WriterStatus setEndOfFile();
  WriterStatus setFileTime(int64_t creation, int64_t lastAccess, int64_t lastWrite);
  WriterStatus getFileInformation(ZORM_FILE_INFORMATION* info);
  WriterStatus setFileInformation(const ZORM_FILE_INFORMATION_FOR_SET* info);

  int64_t sizeAtClose() const { return m_sizeAtClose; }
  bool syncedAtClose() const { return m_syncedAtClose; }

 protected:
  virtual WriterStatus createFileImpl(const FileNameManage& name, uint32_t access, uint32_t share,
                                      const void* security, uint32_t disposition, uint32_t flags,
                                      const void* templateFile);
  virtual WriterStatus createImpl(const FileNameManage& name);
  virtual WriterStatus openImpl(const FileNameManage& name);
  virtual WriterStatus closeImpl(bool deleteFile);
  virtual WriterStatus getClipIdImpl(std::wstring& clipId);
  virtual WriterStatus getFileSizeImpl(int64_t* size);
  virtual WriterStatus getFileTypeImpl(ZORM_FILE_TYPE* type);
  virtual WriterStatus readFileImpl(void* buffer, uint32_t size, uint32_t* count);
  virtual WriterStatus setFileSizeImpl(int64_t size);
  virtual WriterStatus setFilePointerImpl(int64_t distance, int64_t* position, ZORM_WHENCE whence);
  virtual WriterStatus writeFileImpl(const void* data, uint32_t size, uint32_t* count);
  virtual WriterStatus settleFileImpl();
  virtual WriterStatus setEndOfFileImpl();
  virtual WriterStatus setFileTimeImpl(int64_t creation, int64_t lastAccess, int64_t lastWrite);
  virtual WriterStatus getFileInformationImpl(ZORM_FILE_INFORMATION* info);
  virtual WriterStatus setFileInformationImpl(const ZORM_FILE_INFORMATION_FOR_SET* info);

  WriterVolume* m_volume = nullptr;  // not owned
  int64_t m_sizeAtClose = 0;
  bool m_syncedAtClose = false;
};

class WriterUserDataFile : public WriterFile {
 protected:
  WriterStatus createFileImpl(const FileNameManage& name, uint32_t access, uint32_t share, const void* security,
                              uint32_t disposition, uint32_t flags, const void* templateFile) override;
  WriterStatus closeImpl(bool deleteFile) override;
  WriterStatus getFileSizeImpl(int64_t* size) override;
  WriterStatus getFileTypeImpl(ZORM_FILE_TYPE* type) override;
  WriterStatus readFileImpl(void* buffer, uint32_t size, uint32_t* count) override;
  WriterStatus setFilePointerImpl(int64_t distance, int64_t* position, ZORM_WHENCE whence) override;
  WriterStatus writeFileImpl(const void* data, uint32_t size, uint32_t* count) override;
  WriterStatus settleFileImpl() override;
  WriterStatus setEndOfFileImpl() override;
  WriterStatus setFileTimeImpl(int64_t creation, int64_t lastAccess, int64_t lastWrite) override;
  WriterStatus getFileInformationImpl(ZORM_FILE_INFORMATION* info) override;
  WriterStatus setFileInformationImpl(const ZORM_FILE_INFORMATION_FOR_SET* info) override;

 private:
  ZORMWriter::UserDataWriter& writer();
  std::shared_ptr<ZORMWriter::UserDataWriter> m_writer;
};

// The runner every WriterFile operation goes through: an exception becomes
// a status and a log line. Shared with the writer volume.
namespace WriterStatusRunner {
// Status of an exception in flight; `function` names the caller in the log.
WriterStatus fromCurrentException(const char* function);
}  // namespace WriterStatusRunner
