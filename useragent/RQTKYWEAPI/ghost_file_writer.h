// The file writer of one packed file: collects the file's data in its own
// ring, computes the file's parity itself and hands each full buffer, with
// any parity, to the proxy writer.
#pragma once

#include <memory>

#include "file_writer_base.h"
#include "parity_stream.h"

namespace RQTKYWE {

class ProxyWriter;

class GhostFileWriter : public FileWriterBase {
 public:
  static constexpr int kBufferCount = 3;
  static constexpr int64_t kBufferBytes = 67108864;

  GhostFileWriter(UserDataFileIO* front, int N, int K, int symbolBytes);
  ~GhostFileWriter() override;

  YWE_RESULT initialize(const std::shared_ptr<BrelunFileIO::UserDataFileIOImpl>& discWriter) override;
  YWE_RESULT flushBuffer(const std::shared_ptr<BrelunFileIO::BufferUserData>& buffer) override;
  YWE_RESULT flush(bool isWhenClose) override;
  YWE_RESULT close(bool isDeleteOnClose) override;
  YWE_RESULT read(void* buffer, uint32_t length, uint32_t& bytesRead) override;
  YWE_RESULT setEndOfFile() override;
  YWE_RESULT setFileTime(int64_t creation, int64_t lastAccess, int64_t lastWrite) override;
  YWE_RESULT setFileInformation(const ZORM_FILE_INFORMATION_FOR_SET* info) override;
  YWE_RESULT getCacheBlocks(int64_t& blocks) override;

  YWE_RESULT upperFileSize(int64_t bytes);
  YWE_RESULT dummyAllocationSetup(const std::shared_ptr<BrelunFileIO::TQFSFile>& file, int64_t size);

  int64_t bodyBytes() const { return m_bodyBytes; }
  int64_t parityBytes() const { return m_parityFileTotalBytes; }

 private:
  std::shared_ptr<ProxyWriter> m_proxy;
  int64_t m_bodyBytes = 0;
  int64_t m_parityFileTotalBytes = 0;
  std::unique_ptr<Util::CalcParity> m_parity;
};

}  // namespace RQTKYWE
