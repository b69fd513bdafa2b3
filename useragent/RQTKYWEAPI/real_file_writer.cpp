/*
 * Writes a single file through ring buffers and keeps its visible size and pointer apart from what
 * the disc writer has received. m_realFileSize counts the bytes handed over, and the current ring
 * buffer holds what follows them; read joins the two, and setEndOfFile adjusts both. initialize
 * comes first, and for a file with existing content readOfIncompletenessPartRUB loads the partial
 * last RUB, which must not be counted as new data. An error stored in the disc writer blocks later
 * writes, reads and flushes. close flushes what is left and then drops the disc writer, the files
 * and the volume.
 */
#include "real_file_writer.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "front_log.h"
#include "ctrl_volume.h"
#include "parity_stream.h"
#include "win_shims.h"
#include "tqfs_file.h"
#include "usb_manager.h"
#include "userdata_file_io.h"
#include "userdata_front.h"
#include "writer_errors.h"

namespace RQTKYWE {

namespace E = BrelunFileIOErrors;
using BrelunFileIO::UserDataFileIOImpl;

// A macro, so that __LINE__ gives the line of the failing call. It needs a non-null m_discWriter.
#define FRONT_STORE_ERROR(code) m_discWriter->setLastManagerError((code), "RQTKYWE/RQTKYWEAPI/UserDataFileIO", __LINE__)

YWE_RESULT RealFileWriter::initialize(const std::shared_ptr<UserDataFileIOImpl>& discWriter) {
  m_discWriter = discWriter;
  m_ring.setBufferSize(m_maxBrelunSizeBytes);
  // shared_from_this requires the writer to be owned by a shared_ptr already; otherwise it throws.
  m_fileWriterInstance = shared_from_this();
  return 0;
}

// Returns an empty pointer once the writer is gone or when the registered instance is of another
// type.
std::shared_ptr<RealFileWriter> RealFileWriter::getRealFileWriter() {
  return std::dynamic_pointer_cast<RealFileWriter>(m_fileWriterInstance.lock());
}

// Without a disc writer this reports 0, so callers that need one must test m_discWriter
// themselves.
YWE_RESULT RealFileWriter::lastError() {
  if (!m_discWriter) return 0;
  YWE_RESULT e = m_discWriter->getLastManagerError();
  if (e != 0) FRONT_WARN(L"already error exist. last error=%d", static_cast<int>(e));
  return e;
}

// True from a reopen until the first buffer changes m_realFileSize, and false for a file that was
// empty at open. It must not lock m_mutex, because updateRealFileSize calls it with that mutex
// held.
bool RealFileWriter::firstBufferAfterReopen() const {
  return m_bodyFileSizeAtOpen != 0 && m_realFileSize == m_bodyFileSizeAtOpen;
}

YWE_RESULT RealFileWriter::write(const void* data, uint32_t length, uint32_t& written) {
  written = 0;
  if (YWE_RESULT e = lastError()) return e;
  if (!m_discWriter) return E::YWE_RESULT_ERROR_NO_CREATEFILE;
  return FileWriterBase::write(data, length, written);
}

YWE_RESULT RealFileWriter::seek() {
  if (YWE_RESULT e = lastError()) return e;
  return FileWriterBase::seek();
}

YWE_RESULT RealFileWriter::getFileSize(int64_t& size) {
  if (YWE_RESULT e = lastError()) return e;
  return FileWriterBase::getFileSize(size);
}

YWE_RESULT RealFileWriter::flushBuffer(const std::shared_ptr<BrelunFileIO::BufferUserData>& buffer) {
  m_ring.resetCurrentBuffer();
  // Taken before the buffer is handed over, as the disc writer and the ring have it from then on.
  // If the write fails, m_realFileSize stays as it was.
  int64_t size = buffer->getDataSize();
  YWE_RESULT r = m_discWriter->write(buffer, &m_ring);
  if (r != 0) return r;
  updateRealFileSize(size);
  FRONT_DEBUG(L"m_realFileSize=%lld write_size=%lld", static_cast<long long>(m_realFileSize),
              static_cast<long long>(size));
  return 0;
}

void RealFileWriter::updateRealFileSize(int64_t bytes) {
  std::lock_guard<std::mutex> g(m_mutex);
  int64_t before = m_realFileSize;
  if (firstBufferAfterReopen()) {
    // The fragment read back at the reopen is not new data.
    m_realFileSize += bytes >= m_preReadBytes ? bytes - m_preReadBytes : bytes;
  } else {
    m_realFileSize += bytes;
  }
  FRONT_DEBUG(L"[####]BufferUserData::m_realFileSize[%llu -> %llu]", static_cast<unsigned long long>(before),
              static_cast<unsigned long long>(m_realFileSize));
}

// Bytes handed to the disc writer since the last free-space update, which the reported free space
// does not reflect yet.
int64_t RealFileWriter::getIncRealFileBytes() {
  std::lock_guard<std::mutex> g(m_mutex);
  int64_t d = m_realFileSize - m_realSizeAtFreeSpaceUpdate;
  return d > 0 ? d : 0;
}

void RealFileWriter::saveRealFileTotalBytes(int64_t notSynchronisedBytes) {
  std::lock_guard<std::mutex> g(m_mutex);
  // With 1000 bytes handed over and 300 not synchronised, 700 is stored, and getIncRealFileBytes
  // then answers 300.
  int64_t v = m_realFileSize - notSynchronisedBytes;
  m_realSizeAtFreeSpaceUpdate = v > 0 ? v : 0;
}

YWE_RESULT RealFileWriter::getDiskFreeSpaceRealFileWriter(const std::wstring& volumePath, uint64_t& capacity,
                                                          uint64_t& freeBytes) {
  YWE_RESULT r = TqfsCtrlVolume::getDiskFreeSpace(volumePath, capacity, freeBytes, false);
  if (r != 0) {
    FRONT_WARN(L"Error getDiskFreeSpace");
    return r;
  }
  uint64_t inc = static_cast<uint64_t>(getIncRealFileBytes());
  // Unsigned values: without the comparison the difference could wrap when more is pending than is
  // free.
  freeBytes = freeBytes > inc ? freeBytes - inc : 0;
  return 0;
}

YWE_RESULT RealFileWriter::getCacheBlocks(int64_t& blocks) { return m_ring.cacheBlocks(blocks); }

// Prepares appending to an existing file. The bytes after the last RUB boundary are read back into
// the first ring buffer, so that this buffer starts on the boundary and new data follows the old
// tail. With 65536-byte RUBs, a body of 100000 bytes gives aligned 65536 and fragment 34464.
YWE_RESULT RealFileWriter::readOfIncompletenessPartRUB(int64_t bodySize) {
  const int64_t rub = static_cast<int64_t>(BrelunFileIO::USBManager::getRubBytes());
  FRONT_DEBUG(L"[####]USBManager::getRubBytes()=%llu", static_cast<unsigned long long>(rub));
  const int64_t aligned = bodySize / rub * rub;
  const int64_t fragment = bodySize - aligned;
  auto buffer = m_ring.getCurrentBuffer();
  if (!buffer) {
    FRONT_WARN(L"read buffer empty.");
    return E::YWE_RESULT_ERROR_NO_BUFFER;
  }
  const bool withParity = !m_parityFilePath.empty() && m_pBodyFile && m_pBodyFile->isFirstBufferShortening();
  if (withParity) {
    FRONT_DEBUG(L"setupAsInitialIncompleteBuffer body_filesize=%llu, rub_alignment_bytes=%llu, rub_fragment_bytes=%llu",
                static_cast<unsigned long long>(bodySize), static_cast<unsigned long long>(aligned),
                static_cast<unsigned long long>(fragment));
    // Set up before the fragment is added, and also when the body ends exactly on a RUB boundary
    // and nothing has to be read.
    buffer->setupAsInitialIncompleteBuffer(static_cast<uint64_t>(bodySize),
                                           static_cast<uint64_t>(BrelunFileIO::PARITY_DATASYMBOLS_BYTES));
  }
  if (fragment == 0) {
    FRONT_DEBUG(L"body_filesize(%lld) is RUB alignment.", static_cast<long long>(bodySize));
  } else {
    FRONT_DEBUG(L"seek to RUB alignment(%lld).", static_cast<long long>(aligned));
    YWE_RESULT r = m_discWriter->seek(aligned);
    if (r != 0) return r;
    FRONT_DEBUG(L"read of RUB fragment... (read position=%lld, bytesRead_=%lld)", static_cast<long long>(aligned),
                static_cast<long long>(fragment));
    // A whole RUB filled with zeros, so the bytes behind the fragment are defined when the parity
    // setup below receives the pointer.
    std::vector<uint8_t> scratch(static_cast<size_t>(rub), 0);
    uint32_t got = 0;
    r = m_discWriter->read(scratch.data(), static_cast<uint32_t>(fragment), &got);
    if (r != 0) return r;
    FRONT_DEBUG(L"read success. bytesCopy=%u", got);
    if (got > 0) {
      int64_t added = 0;
      buffer->addData(scratch.data(), got, added);
      // flush compares against this size to tell an untouched buffer from one with new data, while
      // m_preReadBytes keeps the fragment out of the size count.
      buffer->setPreReadSize(got);
      m_preReadBytes = got;
      if (withParity) {
        r = m_discWriter->setupLastIncompleteRUBParity(static_cast<uint64_t>(bodySize), scratch.data());
        if (r != 0) return r;
      }
    }
  }
  m_front->m_virtualFilePointer = 0;
  m_front->m_virtualFileSize = bodySize;
  // The fragment is already part of bodySize, so the real size starts at the full length although
  // the buffer holds a copy of the tail.
  m_realFileSize = bodySize;
  m_sequentialWritingPointer = bodySize;
  FRONT_DEBUG(L"seek to end-of-file(%lld).", static_cast<long long>(bodySize));
  YWE_RESULT r = m_discWriter->seek(bodySize);
  if (r != 0) return r;
  FRONT_DEBUG(L"seek to end-of-file success.");
  return 0;
}

// Reads from the disc first and then lays the bytes still in the ring buffer over the part past
// m_realFileSize. The virtual pointer moves by the number of bytes delivered, and at or past the
// virtual end the call succeeds with 0 bytes.
YWE_RESULT RealFileWriter::read(void* out, uint32_t length, uint32_t& bytesRead) {
  bytesRead = 0;
  if (YWE_RESULT e = lastError()) return e;
  if (!m_discWriter) return E::YWE_RESULT_ERROR_NO_CREATEFILE;
  const int64_t p = m_front->m_virtualFilePointer;
  const int64_t s = m_front->m_virtualFileSize;
  if (p >= s) {
    FRONT_DEBUG(L"virtualFilePointer=%lld >= virtualFileSize=%lld", static_cast<long long>(p),
                static_cast<long long>(s));
    return 0;
  }
  // Sequential writing uses the same disc writer, so its position is remembered here and set again
  // after the read.
  const int64_t remembered = m_discWriter->getFilePointer();
  YWE_RESULT r = m_discWriter->seek(p);
  if (r != 0) return r;
  uint32_t n = 0;
  r = m_discWriter->read(out, length, &n);
  if (r != 0) return r;
  FRONT_DEBUG(L"read of real file. bytesRead_=%u", n);
  r = m_discWriter->seek(remembered);
  if (r != 0) return r;
  if (m_realFileSize < p + static_cast<int64_t>(length)) {
    auto buffer = m_ring.getCurrentBuffer();
    if (!buffer) {
      FRONT_WARN(L"tempbuffer empty");
      return E::YWE_RESULT_ERROR_NO_BUFFER;
    }
    const int64_t dataSize = buffer->getDataSize();
    if (dataSize > 0) {
      int64_t bufferOffset = std::max<int64_t>(p - m_realFileSize, 0);
      // The buffer begins with the fragment from the reopen, which lies below m_realFileSize and
      // has come from the disc, so it is skipped.
      if (firstBufferAfterReopen()) bufferOffset += m_preReadBytes;
      bufferOffset = std::min(bufferOffset, dataSize);
      // Number of output bytes that lie before the buffered data. With p 60000, length 10000, a
      // real size of 65536 and 20000 bytes buffered, u is 5536 and 4464 bytes are copied from the
      // start of the buffer.
      const int64_t u = p < m_realFileSize ? m_realFileSize - p : 0;
      const int64_t copy = std::min<int64_t>(static_cast<int64_t>(length) - u, dataSize - bufferOffset);
      FRONT_DEBUG(L"copy of tempbuffer. dest_offset=%lld, copy_size=%lld, buffer_read_offset=%lld, ",
                  static_cast<long long>(u), static_cast<long long>(copy), static_cast<long long>(bufferOffset));
      if (copy > 0) {
        std::memcpy(static_cast<uint8_t*>(out) + u, buffer->getData() + bufferOffset, static_cast<size_t>(copy));
        // The disc read can end at the real size, so the count is raised to include the buffered
        // bytes.
        if (n < u + copy) {
          n = static_cast<uint32_t>(u + copy);
          FRONT_DEBUG(L"bytesRead_ update. %u", n);
        }
      }
    }
  }
  bytesRead = n;
  m_front->m_virtualFilePointer += n;
  FRONT_DEBUG(L"bytesRead_=%u, virtualFilePointer=%lld", n, static_cast<long long>(m_front->m_virtualFilePointer));
  return 0;
}

// Sets the end of the file at the virtual pointer. Below the real size, the buffer is discarded
// and the file cut; above it, the file is extended and the buffer trimmed to the new end; at
// exactly the real size only the virtual size changes.
YWE_RESULT RealFileWriter::setEndOfFile() {
  if (YWE_RESULT e = lastError()) return e;
  if (!m_discWriter) return E::YWE_RESULT_ERROR_NO_CREATEFILE;
  const int64_t p = m_front->m_virtualFilePointer;
  // A reopened file that has not been written to accepts only its present size, which needs no
  // work. Another position is stored as a non-sequential write, so later calls fail as well.
  if (m_bodyFileSizeAtOpen != 0 && !m_written) {
    if (p != m_bodyFileSizeAtOpen) {
      FRONT_WARN(L"non-sequential write detect. this file has extents in time of CreateFile. file size=%lld, cur pointer=%lld",
                 static_cast<long long>(m_bodyFileSizeAtOpen), static_cast<long long>(p));
      FRONT_STORE_ERROR(E::YWE_RESULT_ERROR_NON_SEQUENTIAL_WRITE);
      return E::YWE_RESULT_ERROR_NON_SEQUENTIAL_WRITE;
    }
    return 0;
  }
  const int64_t real = m_realFileSize;
  if (p < real) {
    FRONT_DEBUG(L"virtualFilePointer(%lld) is less than real_size(%lld). discard temporary buffer.",
                static_cast<long long>(p), static_cast<long long>(real));
    auto buffer = m_ring.getCurrentBuffer();
    if (!buffer) {
      FRONT_WARN(L"tempbuffer empty");
      return E::YWE_RESULT_ERROR_NO_BUFFER;
    }
    // The buffered bytes lie past the new end and would otherwise be written after the cut.
    buffer->setUsedSize(0);
    YWE_RESULT r = m_discWriter->seek(p);
    if (r == 0) r = m_discWriter->setEndOfFile(true, 0);
    if (r != 0) {
      FRONT_STORE_ERROR(r);
      return r;
    }
    // All three positions must agree with the cut, because the next buffer is expected to continue
    // at p.
    m_realFileSize = p;
    m_sequentialWritingPointer = p;
    m_front->m_virtualFileSize = p;
  } else if (p > real) {
    FRONT_DEBUG(L"virtualFilePointer(%lld) is greater than real_size(%lld).", static_cast<long long>(p),
                static_cast<long long>(real));
    // Buffered data still has to be written at the old position, so the pointer is set back after
    // the extension, even if that failed.
    const int64_t remembered = m_discWriter->getFilePointer();
    YWE_RESULT r = m_discWriter->seek(p);
    if (r == 0) {
      if (TqfsCtrlVolume::getNewWrite()) {
        int64_t base;
        {
          // The lock is released before setEndOfFile, so the disc writer is not called with
          // m_mutex held.
          std::lock_guard<std::mutex> g(m_mutex);
          base = m_realSizeAtFreeSpaceUpdate;
        }
        r = m_discWriter->setEndOfFile(false, base);
      } else {
        r = m_discWriter->setEndOfFile(true, 0);
      }
    }
    YWE_RESULT back = m_discWriter->seek(remembered);
    if (r == 0) r = back;
    if (r != 0) {
      FRONT_STORE_ERROR(r);
      return r;
    }
    auto buffer = m_ring.getCurrentBuffer();
    if (!buffer) {
      FRONT_WARN(L"tempbuffer empty");
      return E::YWE_RESULT_ERROR_NO_BUFFER;
    }
    int64_t k;
    if (firstBufferAfterReopen()) {
      const int64_t rub = static_cast<int64_t>(BrelunFileIO::USBManager::getRubBytes());
      // The first buffer after a reopen starts at the RUB boundary, not at the real size. With
      // 65536-byte RUBs, a file opened at 100000 bytes and p at 120000, start is 65536 and k is
      // 54464.
      const int64_t start = m_bodyFileSizeAtOpen / rub * rub;
      k = p < start ? buffer->getDataSize() : p - start;
    } else {
      // With a real size of 65536 and p at 70000, k is 4464, so a buffer holding 10000 bytes is
      // cut to 4464.
      k = p - m_realFileSize;
    }
    if (k < buffer->getDataSize()) {
      FRONT_DEBUG(L"truncate temporary buffer. %u to %lld", static_cast<unsigned>(buffer->getDataSize()),
                  static_cast<long long>(k));
      buffer->setUsedSize(k);
    }
    m_front->m_virtualFileSize = p;
  } else {
    m_front->m_virtualFileSize = p;
  }
  return 0;
}

YWE_RESULT RealFileWriter::setFileTime(int64_t creation, int64_t lastAccess, int64_t lastWrite) {
  if (!m_discWriter) return E::YWE_RESULT_ERROR_NO_CREATEFILE;
  return m_discWriter->setFileTime(creation, lastAccess, lastWrite);
}

YWE_RESULT RealFileWriter::setFileInformation(const ZORM_FILE_INFORMATION_FOR_SET* info) {
  // The body file is tested too, so attributes are not set through a disc writer without an open
  // file.
  if (!m_discWriter || !m_pBodyFile) {
    FRONT_WARN(L"YWE_RESULT_ERROR_NO_CREATEFILE");
    return E::YWE_RESULT_ERROR_NO_CREATEFILE;
  }
  return m_discWriter->setFileInformation(info);
}

YWE_RESULT RealFileWriter::flush(bool isWhenClose) {
  if (!m_discWriter) return 0;
  if (YWE_RESULT e = lastError()) return e;
  auto buffer = m_ring.getCurrentBuffer();
  if (!buffer) {
    FRONT_WARN(L"riingBuffer empty");
    return E::YWE_RESULT_ERROR_NO_BUFFER;
  }
  // The local pointer keeps the buffer alive after the ring gives it up; this happens for a clean
  // buffer as well.
  m_ring.resetCurrentBuffer();
  // A buffer holding only the fragment read back at the reopen is clean.
  if (!buffer->hasData() || buffer->getDataSize() <= buffer->getPreReadSize()) {
    FRONT_DEBUG(L"this buffer is clean.");
    return 0;
  }
  if (isWhenClose) {
    FRONT_DEBUG(L"isWhenClose");
    buffer->m_isWhenClose = true;
  }
  FRONT_DEBUG(L"BufferUserData::m_isWhenClose=%s", buffer->m_isWhenClose ? "true" : "false");
  const int64_t size = buffer->getDataSize();
  YWE_RESULT r = m_discWriter->flush(buffer, &m_ring);
  updateRealFileSize(size);
  return r;
}

// Waits for the disc writer to synchronise, then asks for the stored error again, since one may
// have been recorded during the wait.
YWE_RESULT RealFileWriter::settle() {
  if (!m_discWriter) return 0;
  if (YWE_RESULT e = lastError()) return e;
  if (YWE_RESULT r = m_discWriter->writeSynchronize()) return r;
  return lastError();
}

// Runs every release step even after a failure and returns the first error it met. Without a disc
// writer the flush and close steps are skipped.
YWE_RESULT RealFileWriter::close(bool isDeleteOnClose) {
  FRONT_DEBUG(L"isDeleteOnClose=%d", isDeleteOnClose ? 1 : 0);
  YWE_RESULT result = 0;
  if (m_discWriter) {
    YWE_RESULT first = 0;
    // With an error already stored, nothing more is flushed and only the close result counts.
    if (m_discWriter->getLastManagerError() == 0) {
      auto buffer = m_ring.getCurrentBuffer();
      if (buffer) {
        FRONT_DEBUG(L"flush");
        first = flush(true);
      } else {
        FRONT_DEBUG(L"checkDefect");
        first = m_discWriter->checkDefect();
      }
    }
    FRONT_DEBUG(L"close");
    YWE_RESULT closed = m_discWriter->close();
    // Both values are fetched now because m_discWriter is released further down.
    m_closedFileSize = m_discWriter->sizeAtClose();
    m_partialFlush = m_discWriter->partialFlushRequested();
    result = first != 0 ? first : closed;
  }
  if (m_pBodyFile) m_pBodyFile->closeFile();
  if (m_pParityFile) m_pParityFile->closeFile();
  // Deletion comes after both files are closed, and only if everything so far succeeded, so a
  // failed write leaves the file in place.
  if (m_pBodyFile && result == 0 && isDeleteOnClose) {
    if (DeleteFileW(m_fullPath.c_str())) {
      FRONT_DEBUG(L"delete on close is success. (%ls)", m_fullPath.c_str());
    } else {
      // errno is saved at once, before the logging calls can change it.
      int err = errno;
      ZORMWriterLastError::ZORMLastErrorManager::set(err);
      FRONT_WARN(L"::DeleteFileW(%ls) error GetLastError()=0x%08X", m_fullPath.c_str(), static_cast<unsigned>(err));
      result = E::YWE_RESULT_ERROR_DELETE_FILE;
    }
  }
  m_pParityFile.reset();
  m_pBodyFile.reset();
  m_discWriter.reset();
  if (m_volume) {
    YWE_RESULT reset = m_volume->getTqfsCtrlVolume().resetWriteVerifyMode();
    if (reset != 0) FRONT_WARN(L"ERROR : KVXFSCTL_RESET_WRITE_VERIFY_MODE");
    YWE_RESULT exited = m_volume->exitPrivilegedMode();
    // Errors from resetting the volume count only if nothing failed earlier, so they can't hide a
    // write error.
    if (result == 0) result = reset != 0 ? reset : exited;
    m_volume.reset();
  }
  return result;
}

}  // namespace RQTKYWE
