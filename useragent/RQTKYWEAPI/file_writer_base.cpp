/*
 * Appends user data to a ring of memory buffers and hands each full one to the derived writer's
 * flushBuffer. write() is the way in: it checks that the front's file pointer stands at the
 * writer's own append position, prepares the parity stream at the first write, lets writeBuffer
 * copy the data and then advances both positions and the virtual size by the same amount.
 * setSetting has to come before the first write, which needs the parity path and the size at open.
 */
#include "file_writer_base.h"

#include <algorithm>

#include "front_log.h"
#include "tqfs_file.h"
#include "userdata_front.h"
#include "ywe_result.h"

namespace RQTKYWE {

namespace E = BrelunFileIOErrors;

std::weak_ptr<FileWriterBase> FileWriterBase::m_fileWriterInstance;

// The front is kept as a raw pointer that is not owned, so it has to outlive the writer.
FileWriterBase::FileWriterBase(UserDataFileIO* front, int bufferCount)
    : m_bufferCount(bufferCount), m_ring(bufferCount), m_front(front) {}

FileWriterBase::~FileWriterBase() = default;

void FileWriterBase::setSetting(const FileWriterSetting& s) {
  m_pBodyFile = s.bodyFile;
  m_pParityFile = s.parityFile;
  m_fullPath = s.fullPath;
  m_volumePath = s.volumePath;
  m_fileName = s.fileName;
  m_creationDisposition = s.creationDisposition;
  m_parityFilePath = s.parityFilePath;
  m_bodyFileSizeAtOpen = s.bodyFileSizeAtOpen;
  m_rootPath = s.rootPath;
  m_preCreateFileSize = s.preCreateFileSize;
  m_appendMode = s.appendMode;
  m_maxBrelunSizeBytes = s.maxBrelunSizeBytes;
  m_volume = s.volume;
}

YWE_RESULT FileWriterBase::initialize(const std::shared_ptr<BrelunFileIO::UserDataFileIOImpl>&) { return 0; }

YWE_RESULT FileWriterBase::getFileSize(int64_t& size) {
  // The virtual size also counts bytes that still wait in the ring; m_realFileSize only goes to
  // the log.
  size = m_front->m_virtualFileSize;
  FRONT_DEBUG(L"size=%lld (real_size=%lld)", static_cast<long long>(size), static_cast<long long>(m_realFileSize));
  return 0;
}

YWE_RESULT FileWriterBase::seek() { return 0; }

YWE_RESULT FileWriterBase::getFileInformation(ZORM_FILE_INFORMATION* info) { return m_front->getFileInformation(info); }

YWE_RESULT FileWriterBase::write(const void* data, uint32_t length, uint32_t& written) {
  written = 0;
  // After 100 bytes appended to an empty file both positions are 100. If the front then seeks to
  // 40, the next write is refused here with nothing written, until the pointer is back at 100.
  if (m_front->m_virtualFilePointer != m_sequentialWritingPointer) {
    FRONT_WARN(L"non-sequential write detect. virtualFilePointer=%lld writingPointer=%lld",
               static_cast<long long>(m_front->m_virtualFilePointer),
               static_cast<long long>(m_sequentialWritingPointer));
    return E::YWE_RESULT_ERROR_NON_SEQUENTIAL_WRITE;
  }
  if (!m_written) {
    m_written = true;
    // The incomplete last cluster's parity leaves the stream: the disc
    // writer writes it again with the new data.
    if (length != 0 && !m_parityFilePath.empty()) {
      if (m_pBodyFile && m_pBodyFile->isFirstBufferShortening()) {
        FRONT_DEBUG(L"deleteFileAllocation of parity file at first write.");
        YWE_RESULT r = m_front->deleteFileAllocationParityFileIfExist(m_parityFilePath, m_bodyFileSizeAtOpen);
        if (r != 0) {
          m_written = false;
          return r;
        }
      } else {
        FRONT_DEBUG(L"truncate of parity file at first write.");
        YWE_RESULT r = m_front->truncateParityFileIfExist(m_parityFilePath, m_bodyFileSizeAtOpen);
        if (r != 0) return r;
      }
    }
  }
  YWE_RESULT r = writeBuffer(data, length, written);
  if (r != 0) return r;
  m_front->m_virtualFilePointer += written;
  m_front->m_virtualFileSize += written;
  m_sequentialWritingPointer += written;
  FRONT_DEBUG(L"bytesWritten=%d, virtualFilePointer=%lld,sequentialWritingPointer=%lld, virtualFileSize=%lld",
              static_cast<int>(written), static_cast<long long>(m_front->m_virtualFilePointer),
              static_cast<long long>(m_sequentialWritingPointer), static_cast<long long>(m_front->m_virtualFileSize));
  return 0;
}

YWE_RESULT FileWriterBase::writeBuffer(const void* data, uint32_t length, uint32_t& written) {
  written = 0;
  const auto* src = static_cast<const uint8_t*>(data);
  uint32_t copied = 0;
  while (copied < length) {
    // Fetched anew in each round, because flushBuffer may retire the buffer that was just filled.
    auto buffer = m_ring.getCurrentBuffer();
    if (!buffer) {
      FRONT_WARN(L"riingBuffer empty");
      written = copied;
      return E::YWE_RESULT_ERROR_NO_BUFFER;
    }
    int64_t added = 0;
    buffer->addData(src + copied, length - copied, added);
    copied += static_cast<uint32_t>(added);
    // A buffer with room left means the input is used up. With 10 bytes free and 25 to write, the
    // first round copies 10 and flushes, and the second puts the other 15 into the next buffer.
    if (!buffer->isBufferFull()) break;
    FRONT_DEBUG(L"BufferFull size=%u", static_cast<unsigned>(buffer->getDataSize()));
    YWE_RESULT r = flushBuffer(buffer);
    if (r != 0) {
      written = copied;
      return r;
    }
  }
  written = copied;
  return 0;
}

}  // namespace RQTKYWE
