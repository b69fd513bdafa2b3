// A file writer sits between the user-data file front and the disc: the
// ring of write buffers, copies of the file's paths and sizes, and the rule
// that files are written strictly by appending.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "writer_ring_buffer.h"
#include "ywe_result.h"

struct ZORM_FILE_INFORMATION;
struct ZORM_FILE_INFORMATION_FOR_SET;
class OBase;

namespace BrelunFileIO {
class TQFSFile;
class UserDataFileIOImpl;
}  // namespace BrelunFileIO

namespace RQTKYWE {

class UserDataFileIO;

// What the front hands a writer when it makes it.
struct FileWriterSetting {
  std::shared_ptr<BrelunFileIO::TQFSFile> bodyFile;
  std::shared_ptr<BrelunFileIO::TQFSFile> parityFile;
  std::wstring fullPath;
  std::wstring volumePath;
  std::wstring fileName;
  uint32_t creationDisposition = 0;
  std::wstring parityFilePath;
  int64_t bodyFileSizeAtOpen = 0;
  std::wstring rootPath;
  int64_t preCreateFileSize = 0;
  bool appendMode = false;
  int64_t maxBrelunSizeBytes = 0;
  std::shared_ptr<OBase> volume;
};

class FileWriterBase : public std::enable_shared_from_this<FileWriterBase> {
 public:
  FileWriterBase(UserDataFileIO* front, int bufferCount);
  virtual YWE_RESULT flushBuffer(const std::shared_ptr<BrelunFileIO::BufferUserData>& buffer) = 0;
  virtual ~FileWriterBase();
  virtual YWE_RESULT initialize(const std::shared_ptr<BrelunFileIO::UserDataFileIOImpl>& discWriter);
  virtual YWE_RESULT getFileSize(int64_t& size);
  virtual YWE_RESULT write(const void* data, uint32_t length, uint32_t& written);
  virtual YWE_RESULT seek();
  virtual YWE_RESULT flush(bool isWhenClose) = 0;
  // Waits for what was handed to the disc and answers its result; the data
  // still gathered in the current buffer stays for the close.
  virtual YWE_RESULT settle() { return 0; }
  virtual YWE_RESULT close(bool isDeleteOnClose) = 0;
  virtual YWE_RESULT getFileInformation(ZORM_FILE_INFORMATION* info);
  virtual YWE_RESULT read(void* buffer, uint32_t length, uint32_t& bytesRead) = 0;
  virtual YWE_RESULT setEndOfFile() = 0;
  virtual YWE_RESULT setFileTime(int64_t creation, int64_t lastAccess, int64_t lastWrite) = 0;
  virtual YWE_RESULT setFileInformation(const ZORM_FILE_INFORMATION_FOR_SET* info) = 0;
  virtual YWE_RESULT getCacheBlocks(int64_t& blocks) = 0;

  FileWriterBase(const FileWriterBase&) = delete;
  FileWriterBase& operator=(const FileWriterBase&) = delete;

  void setSetting(const FileWriterSetting& setting);
  // Copies into the ring, handing each full buffer to flushBuffer.
  YWE_RESULT writeBuffer(const void* data, uint32_t length, uint32_t& written);

  WriterRingBuffer& ring() { return m_ring; }
  int64_t realFileSize() const { return m_realFileSize; }
  int64_t closedFileSize() const { return m_closedFileSize; }
  bool partialFlushRequested() const { return m_partialFlush; }

  // The writer most recently initialised.
  static std::weak_ptr<FileWriterBase> m_fileWriterInstance;

 protected:
  int m_bufferCount;
  WriterRingBuffer m_ring;
  std::shared_ptr<BrelunFileIO::TQFSFile> m_pBodyFile;
  std::shared_ptr<BrelunFileIO::TQFSFile> m_pParityFile;
  std::shared_ptr<OBase> m_volume;
  int64_t m_realFileSize = 0;
  int64_t m_sequentialWritingPointer = 0;
  int64_t m_preReadBytes = 0;
  bool m_written = false;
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
  int64_t m_fileIndex = -1;
  int64_t m_parityFileIndex = -1;
  UserDataFileIO* m_front;
  int64_t m_closedFileSize = 0;
  bool m_partialFlush = false;
};

}  // namespace RQTKYWE
