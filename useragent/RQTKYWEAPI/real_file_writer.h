// The ordinary file writer: hands every full buffer to the file's own disc
// writer, reads back data still held in its buffers, moves the end of file
// and closes the file.
#pragma once

#include <mutex>

#include "file_writer_base.h"

namespace RQTKYWE {

class RealFileWriter : public FileWriterBase {
 public:
  RealFileWriter(UserDataFileIO* front, int bufferCount) : FileWriterBase(front, bufferCount) {}
  ~RealFileWriter() override = default;

  YWE_RESULT initialize(const std::shared_ptr<BrelunFileIO::UserDataFileIOImpl>& discWriter) override;
  YWE_RESULT flushBuffer(const std::shared_ptr<BrelunFileIO::BufferUserData>& buffer) override;
  YWE_RESULT getFileSize(int64_t& size) override;
  YWE_RESULT write(const void* data, uint32_t length, uint32_t& written) override;
  YWE_RESULT seek() override;
  YWE_RESULT flush(bool isWhenClose) override;
  YWE_RESULT settle() override;
  YWE_RESULT close(bool isDeleteOnClose) override;
  YWE_RESULT read(void* buffer, uint32_t length, uint32_t& bytesRead) override;
  YWE_RESULT setEndOfFile() override;
  YWE_RESULT setFileTime(int64_t creation, int64_t lastAccess, int64_t lastWrite) override;
  YWE_RESULT setFileInformation(const ZORM_FILE_INFORMATION_FOR_SET* info) override;
  YWE_RESULT getCacheBlocks(int64_t& blocks) override;

  // Reads the incomplete last RUB of a reopened file into the first buffer.
  YWE_RESULT readOfIncompletenessPartRUB(int64_t bodySize);
  void updateRealFileSize(int64_t bytes);
  int64_t getIncRealFileBytes();
  void saveRealFileTotalBytes(int64_t notSynchronisedBytes);
  YWE_RESULT getDiskFreeSpaceRealFileWriter(const std::wstring& volumePath, uint64_t& capacity, uint64_t& freeBytes);

  static std::shared_ptr<RealFileWriter> getRealFileWriter();
  const std::shared_ptr<BrelunFileIO::UserDataFileIOImpl>& discWriter() const { return m_discWriter; }

 private:
  // The disc writer's recorded error, logged; 0 when none.
  YWE_RESULT lastError();
  bool firstBufferAfterReopen() const;

  std::mutex m_mutex;
  int64_t m_realSizeAtFreeSpaceUpdate = 0;
  std::shared_ptr<BrelunFileIO::UserDataFileIOImpl> m_discWriter;
};

}  // namespace RQTKYWE
