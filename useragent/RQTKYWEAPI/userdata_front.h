// The object through which the file API writes one user-data file: opens
// the file (and its parity stream) on the volume, picks the file writer that
// carries the data (an ordinary one, or the packed-file writer that appends
// it to the shared proxy), keeps the file pointer and size that the file API
// sees, and drives the open state of the timed proxy flush.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "file_writer_base.h"
#include "timer_flush_buffer.h"
#include "ywe_result.h"

struct ZORM_FILE_INFORMATION;
struct ZORM_FILE_INFORMATION_FOR_SET;
struct JEX_GetVolumeSizeInformation;
class OBase;

namespace BrelunFileIO {
class TQFSFile;
class UserDataFileIOImpl;
}  // namespace BrelunFileIO

namespace RQTKYWE {


class UserDataFileIO {
 public:
  virtual ~UserDataFileIO();
  UserDataFileIO(const UserDataFileIO&) = delete;
  UserDataFileIO& operator=(const UserDataFileIO&) = delete;

  // An empty file name only checks that a write could start.
  static YWE_RESULT createFile(const std::wstring& volumePath, const std::wstring& fileName, uint32_t desiredAccess,
                               uint32_t shareMode, void* securityAttributes, uint32_t creationDisposition,
                               uint32_t flagsAndAttributes, void* templateFile,
                               std::shared_ptr<UserDataFileIO>& out);
  // volume path + "/$/" + name: the name's companion node in the hidden
  // "$" directory, where the engine writes.
  static std::wstring makeFullPath(const std::wstring& volumePath, const std::wstring& name);
  // volume path + "/" + name: the file or folder itself. The "$" folder
  // holds only the writers' proxies, so the name-space calls (create,
  // remove, delete, rename, attributes) work on the names themselves.
  static std::wstring makeNameSpacePath(const std::wstring& volumePath, const std::wstring& name);
  static int64_t calcBrelnsBufferSizeBytes();
  static uint32_t convertPort2Writer(uint32_t disposition);
  static void setupParityConstant();
  static YWE_RESULT flushVolumeBuffers(uint32_t flags);
  static void closeProxy();
  static YWE_RESULT getVolumeSizeInformation(const std::wstring& volumePath, JEX_GetVolumeSizeInformation& info);

  YWE_RESULT write(const void* data, uint32_t length, uint32_t& written);
  YWE_RESULT read(void* buffer, uint32_t length, uint32_t& bytesRead);
  YWE_RESULT seek(int64_t distance, int64_t& newPointer, uint32_t whence);
  YWE_RESULT flush(bool waitForCompletion);
  // The result of the writes handed to the disc so far (see
  // FileWriterBase::settle).
  YWE_RESULT settle();
  YWE_RESULT setFileTime(int64_t creation, int64_t lastAccess, int64_t lastWrite);
  YWE_RESULT setFileInformation(const ZORM_FILE_INFORMATION_FOR_SET* info);
  YWE_RESULT getFileInformation(ZORM_FILE_INFORMATION* info);
  YWE_RESULT getFileSize(int64_t& size);
  YWE_RESULT getFileType(uint64_t& type);
  YWE_RESULT setEndOfFile();
  YWE_RESULT close(bool isDeleteOnClose);

  // Parity trimming at the first write of a reopened file.
  YWE_RESULT deleteFileAllocationParityFileIfExist(const std::wstring& parityPath, int64_t bodySize);
  YWE_RESULT truncateParityFileIfExist(const std::wstring& parityPath, int64_t bodySize);

  // The process's open state and proxy-close timer.
  static TimerFlushBuffer m_timerFlush;

  int64_t m_virtualFilePointer = 0;
  int64_t m_virtualFileSize = 0;
  int64_t m_closedFileSize = 0;
  bool m_partialFlushRequested = false;

  const std::shared_ptr<BrelunFileIO::TQFSFile>& bodyFile() const { return m_pBodyFile; }
  const std::shared_ptr<BrelunFileIO::TQFSFile>& parityFile() const { return m_pParityFile; }
  const std::shared_ptr<FileWriterBase>& writer() const { return m_pWriter; }
  bool isRealWriter() const { return m_isRealWriter; }
  const std::wstring& fullPath() const { return m_fullPath; }
  const std::wstring& parityFilePath() const { return m_parityFilePath; }

 private:
  UserDataFileIO() = default;

  YWE_RESULT setup(const std::wstring& path, uint32_t desiredAccess, uint32_t shareMode, void* securityAttributes,
                   uint32_t creationDisposition, uint32_t flagsAndAttributes, void* templateFile);
  YWE_RESULT setupParityOfExistingFile(int64_t bodySize, const std::wstring& parityPath,
                                       const std::wstring& parityName, void* securityAttributes);
  YWE_RESULT rebuildIncompleteParity(int64_t bodySize, int64_t paritySize);
  YWE_RESULT checkRemainSize();
  YWE_RESULT checkFileExisting(const std::wstring& path, uint32_t creationDisposition, int64_t& size);
  YWE_RESULT checkLastWriteFile(const std::wstring& path, bool& isLast);
  YWE_RESULT createOBase();
  YWE_RESULT createWriterObject();
  FileWriterSetting writerSetting() const;

  std::shared_ptr<BrelunFileIO::TQFSFile> m_pBodyFile;
  std::shared_ptr<BrelunFileIO::TQFSFile> m_pParityFile;
  std::shared_ptr<OBase> m_volume;
  std::shared_ptr<FileWriterBase> m_pWriter;
  std::shared_ptr<BrelunFileIO::UserDataFileIOImpl> m_pDiscWriter;
  std::wstring m_fullPath;
  std::wstring m_volumePath;
  std::wstring m_fileName;
  uint32_t m_creationDisposition = 0;
  std::wstring m_parityFilePath;
  int64_t m_bodyFileSizeAtOpen = 0;
  std::wstring m_rootPath;
  int64_t m_preCreateFileSize = 0;
  bool m_appendMode = false;
  int64_t m_maxBrelunSizeBytes = 0;
  bool m_isRealWriter = true;
  bool m_closeProxyAtClose = false;
};

}  // namespace RQTKYWE
