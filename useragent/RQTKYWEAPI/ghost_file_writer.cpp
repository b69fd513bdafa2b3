/*
 * Gathers a file's body in the ring, computes its parity buffer by buffer and passes both to a
 * ProxyWriter shared between files, while the file itself gets only a dummy allocation and its
 * final size. initialize() has to succeed first; then the base class's write() fills buffers and
 * flushBuffer hands them over. flush(true) must come before close(), because close() sizes the
 * files from m_bodyBytes and m_parityFileTotalBytes, which count only what was handed over. Reads
 * and size changes therefore deal with two places, the proxy and the current buffer.
 */
#include "ghost_file_writer.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <jexmount/fuse_calls.h>

#include "ctrl_volume.h"
#include "front_log.h"
#include "proxy_writer.h"
#include "tqfs_file.h"
#include "usb_manager.h"
#include "userdata_file_io.h"
#include "userdata_front.h"
#include "win_shims.h"
#include "writer_errors.h"
#include "zorm_api_records.h"

namespace RQTKYWE {

namespace E = BrelunFileIOErrors;
using BrelunFileIO::BufferUserData;
using BrelunFileIO::TQFSFile;
using BrelunFileIO::UsbBlockArea;

namespace {
// The disc writer's result for parity work that failed.
constexpr YWE_RESULT kParityWorkFailed = 0xFFFFFFFDu;

// The volume path of the file whose proxy is at `proxyPath`; empty when the
// volume cannot tell.
std::wstring realPathOf(const std::string& proxyPath) {
  // The request is made twice: the zeroed record brings back the size of the name, and a buffer of
  // that size then receives the name itself. The extra zero byte keeps the string terminated even
  // if the size does not count a terminator.
  KVXFS_REAL_WQDFILENAME record{};
  if (fsctl(proxyPath.c_str(), KVXFSCTL_GET_REAL_WQDFILENAME, &record, 0) != 0 || record.RealNameSize == 0)
    return std::wstring();
  std::vector<char> name(static_cast<size_t>(record.RealNameSize) + 1, '\0');
  // The record carries the buffer's address as an integer, so `name` must stay alive and must not
  // be resized until the second call is over.
  record.RealNameBuffer = reinterpret_cast<uint64_t>(name.data());
  if (fsctl(proxyPath.c_str(), KVXFSCTL_GET_REAL_WQDFILENAME, &record, 0) != 0) return std::wstring();
  std::string inVolume(name.data());
  if (inVolume.empty()) return std::wstring();
  if (inVolume[0] != '/') inVolume.insert(0, "/");
  return xercesc_x::c2w(fuse_get_mount_path() + inVolume);
}
}  // namespace

GhostFileWriter::GhostFileWriter(UserDataFileIO* front, int N, int K, int symbolBytes)
    : FileWriterBase(front, kBufferCount), m_parity(std::make_unique<Util::CalcParity>(N, K, symbolBytes)) {}

GhostFileWriter::~GhostFileWriter() = default;

YWE_RESULT GhostFileWriter::initialize(const std::shared_ptr<BrelunFileIO::UserDataFileIOImpl>& discWriter) {
  FRONT_DEBUG(L"ghost file initialie start...");
  // The proxy is shared: the first ghost file creates it, and later ones join it and leave their
  // `discWriter` unused.
  m_proxy = ProxyWriter::m_instance;
  if (!m_proxy) {
    // The disc writer made for the first packed file becomes the proxy's.
    auto proxy = ProxyWriter::createProxyWriter();
    YWE_RESULT r = proxy->initializeProxy(m_volumePath, discWriter, m_volume);
    if (r != 0) {
      // Clears the shared instance, so that the next file builds a new proxy instead of joining
      // one whose initialisation failed.
      ProxyWriter::m_instance.reset();
      return r;
    }
    m_proxy = proxy;
  }
  m_ring.setBufferSize(kBufferBytes);
  // -1 stands for a file without an index. The body must have one; the parity index is required
  // only if there is a parity file.
  m_fileIndex = m_pBodyFile ? m_pBodyFile->getFileIndex() : -1;
  if (m_fileIndex < 0) return E::YWE_RESULT_ERROR_GET_FILE_INFORMATION;
  if (m_pParityFile) {
    m_parityFileIndex = m_pParityFile->getFileIndex();
    if (m_parityFileIndex < 0) return E::YWE_RESULT_ERROR_GET_FILE_INFORMATION;
  }
  const std::wstring parityPath = m_pParityFile ? m_pParityFile->getPathW() : std::wstring();
  // The body file cannot be null here, since that would have given index -1 and the return above.
  const std::wstring realBody = realPathOf(m_pBodyFile->getPath());
  // The parity is a stream of the body file, so its real path is the body's with '#' and the
  // stream identifier added. It stays empty if the body's path is unknown or there is no parity
  // file.
  const std::wstring realParity =
      realBody.empty() || parityPath.empty() ? std::wstring() : realBody + L"#" + BrelunFileIO::parityStreamIdentifierW();
  YWE_RESULT r = m_proxy->start(m_fullPath, parityPath, m_fileIndex, m_pParityFile ? m_parityFileIndex : -1, realBody,
                                realParity);
  if (r != 0) return r;
  // Set only after start() has succeeded, so a writer that failed to start is not recorded.
  // shared_from_this() requires that the writer is already held by a shared_ptr.
  m_fileWriterInstance = shared_from_this();
  FRONT_DEBUG(L"ghost file initialie success.");
  return 0;
}

YWE_RESULT GhostFileWriter::flushBuffer(const std::shared_ptr<BufferUserData>& buffer) {
  // flush() has already done this when it calls here, so a second reset in a row must stay
  // harmless.
  m_ring.resetCurrentBuffer();
  m_bodyBytes += buffer->getDataSize();
  std::shared_ptr<BufferUserData> parityBuffer;
  if (m_pParityFile) {
    FRONT_DEBUG(L"[####]m_parity_calculator->addDataSymbol(data->getData()=0x%08x, data->getDataSize()=%d)",
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(buffer->getData())),
                static_cast<int>(buffer->getDataSize()));
    std::vector<uint8_t> collected;
    // Each cluster's parity is copied out at once, because the same calculator goes straight on to
    // the next cluster. A length of 0 adds nothing.
    auto take = [&] {
      uint8_t* parity = nullptr;
      size_t length = 0;
      m_parity->getParity(parity, length);
      if (length > 0) collected.insert(collected.end(), parity, parity + length);
    };
    try {
      // Fed up to each cluster end, so every completed cluster's parity is
      // taken, however many clusters one buffer holds.
      const uint8_t* data = buffer->getData();
      size_t left = static_cast<size_t>(buffer->getDataSize());
      size_t divided = 0;
      while (left > 0) {
        // A part never crosses a cluster end. With clusters of 100 bytes, 30 of them already fed,
        // and 250 bytes left, the parts are 70, 100 and 80: parity is taken after the first two,
        // and the last 80 wait in the calculator for the next buffer.
        const size_t part = std::min(left, m_parity->clusterBytes() - m_parity->clusterPosition());
        const bool completed = m_parity->addDataSymbol(data, part, divided);
        data += part;
        left -= part;
        if (completed) take();
      }
      // The last cluster of a file may stay incomplete and so never report completion; its parity
      // is collected here.
      if (buffer->m_isWhenClose) take();
    } catch (const std::exception& e) {
      FRONT_WARN(L"exception what=%s", e.what());
      return kParityWorkFailed;
    }
    if (!collected.empty()) {
      FRONT_DEBUG(L"parity data exist! : paritySymbolSize=0x%08X", static_cast<unsigned>(collected.size()));
      parityBuffer = std::make_shared<BufferUserData>(collected.data(), static_cast<int64_t>(collected.size()));
      m_parityFileTotalBytes += static_cast<int64_t>(collected.size());
    }
    if (buffer->m_isWhenClose) m_parity->reset();
  }
  // `parityBuffer` is null when there is no parity file or this buffer completed no cluster, so
  // the proxy has to accept a body without parity.
  return m_proxy->write(buffer, parityBuffer);
}

YWE_RESULT GhostFileWriter::flush(bool isWhenClose) {
  FRONT_DEBUG(L"ghost file flush start...");
  auto buffer = m_ring.getCurrentBuffer();
  if (!buffer) {
    FRONT_WARN(L"riingBuffer empty");
    return E::YWE_RESULT_ERROR_NO_BUFFER;
  }
  m_ring.resetCurrentBuffer();
  if (buffer->hasData()) {
    // The mark must be set before flushBuffer runs, which reads it to take the last cluster's
    // parity and to reset the calculator.
    if (isWhenClose) buffer->m_isWhenClose = true;
    FRONT_DEBUG(L"BufferUserData::m_isWhenClose=%s", buffer->m_isWhenClose ? "true" : "false");
    return flushBuffer(buffer);
  }
  FRONT_DEBUG(L"this buffer is clean.");
  // The current buffer is empty at close if the body ended exactly at a buffer end. That buffer
  // went out without the close mark, so parity may be pending: with buffers of 100 bytes and
  // clusters of 64, a body of 100 leaves 36 bytes whose parity is written here.
  if (m_pParityFile && isWhenClose) {
    uint8_t* parity = nullptr;
    size_t length = 0;
    m_parity->getParity(parity, length);
    if (length > 0) {
      FRONT_DEBUG(L"parity data exist! : paritySymbolSize=0x%08X", static_cast<unsigned>(length));
      m_parityFileTotalBytes += static_cast<int64_t>(length);
      YWE_RESULT r = m_proxy->writeParity(std::make_shared<BufferUserData>(parity, static_cast<int64_t>(length)));
      if (r != 0) return r;
      m_parity->reset();
    }
  }
  return 0;
}

// Works in two passes: the file is first allocated and ended at its padded size, then closed,
// reopened and cut to `size`. If the padded size is 65536, for instance, 32 blocks are allocated
// and the first seek goes to 65536, the second to `size`.
YWE_RESULT GhostFileWriter::dummyAllocationSetup(const std::shared_ptr<TQFSFile>& file, int64_t size) {
  FRONT_DEBUG(L"dummy allocation and SetEndOf start...");
  const int64_t blocks = ProxyWriter::paddedBytes(size) / 2048;
  FRONT_DEBUG(L"[####]addFileAllocation(m_zoneId=%d, m_numBlocks=%d, size=%d", -1, static_cast<int>(blocks),
              static_cast<int>(size));
  // With no blocks there is nothing to allocate, yet the end of file is still set. The zone
  // 0xFFFFFFFF is the -1 of the log line above.
  if (blocks > 0 && !file->addFileAllocation(UsbBlockArea(0xFFFFFFFFu, 0, static_cast<uint32_t>(blocks)))) {
    FRONT_WARN(L"BrelunFileIOErrors::YWE_RESULT_ERROR_ADD_FILE_ALLOCATION");
    return E::YWE_RESULT_ERROR_ADD_FILE_ALLOCATION;
  }
  if (!file->seek(blocks * 2048)) {
    FRONT_WARN(L"BrelunFileIOErrors::YWE_RESULT_ERROR_SETFILEPOINTER");
    return E::YWE_RESULT_ERROR_SETFILEPOINTER;
  }
  if (!file->setEndOfFile()) {
    FRONT_WARN(L"BrelunFileIOErrors::YWE_RESULT_ERROR_SETENDOFFILE");
    return E::YWE_RESULT_ERROR_SETENDOFFILE;
  }
  const std::wstring path = file->getPathW();
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    FRONT_WARN(L"GetFileAttributesW() error GetLastError()=0x%08X", static_cast<unsigned>(GetLastError()));
    return E::YWE_RESULT_ERROR_GET_FILE_INFORMATION;
  }
  // The reopened file has its end moved, so a read-only attribute is lifted first and the saved
  // attributes are put back at the end.
  const bool readOnly = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
  if (readOnly) {
    FRONT_DEBUG(L"::SetFileAttributesW(%s)", "ZORM_FILE_ATTRIBUTE_NORMAL");
    if (!SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL)) {
      FRONT_WARN(L"SetFileAttributes(ZORM_FILE_ATTRIBUTE_NORMAL) error GetLastError()=0x%08X",
                 static_cast<unsigned>(GetLastError()));
      return E::YWE_RESULT_ERROR_SET_FILE_ATTRIBUTES;
    }
  }
  file->closeFile();
  if (!file->createFile(path, 0xC0000000u, 0, nullptr, TQFSFile::OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr, 0666)) {
    FRONT_WARN(L"file->createFile() error GetLastError()=0x%08X, return(BrelunFileIOErrors::YWE_RESULT_ERROR_OPEN_ERROR=0x%08x)",
               static_cast<unsigned>(GetLastError()), E::YWE_RESULT_ERROR_OPEN_ERROR);
    return E::YWE_RESULT_ERROR_OPEN_ERROR;
  }
  YWE_RESULT result = 0;
  // From here a failure is kept in `result` and not returned at once, so that the attributes are
  // still restored. The first error wins over a failed restore.
  if (!file->seek(size)) {
    FRONT_WARN(L"BrelunFileIOErrors::YWE_RESULT_ERROR_SETFILEPOINTER");
    result = E::YWE_RESULT_ERROR_SETFILEPOINTER;
  } else if (!file->setEndOfFile()) {
    FRONT_WARN(L"BrelunFileIOErrors::YWE_RESULT_ERROR_SETENDOFFILE");
    result = E::YWE_RESULT_ERROR_SETENDOFFILE;
  }
  if (readOnly) {
    FRONT_DEBUG(L"::SetFileAttributesW(%s)", "attributes");
    if (!SetFileAttributesW(path.c_str(), attributes)) {
      FRONT_WARN(L"SetFileAttributes() error GetLastError()=0x%08X", static_cast<unsigned>(GetLastError()));
      if (result == 0) result = E::YWE_RESULT_ERROR_SET_FILE_ATTRIBUTES;
    }
  }
  if (result == 0) FRONT_DEBUG(L"dummy allocation and SetEndOf success.");
  return result;
}

YWE_RESULT GhostFileWriter::close(bool isDeleteOnClose) {
  FRONT_DEBUG(L"isDeleteOnClose=%d", isDeleteOnClose ? 1 : 0);
  YWE_RESULT r = dummyAllocationSetup(m_pBodyFile, m_bodyBytes);
  FRONT_DEBUG(L"[####]dummyAllocationSetup(m_pParityFile, m_parityFileTotalBytes=%d): result=0x%08x",
              static_cast<int>(m_bodyBytes), r);
  if (r != 0) return r;
  m_pBodyFile->closeFile();
  if (m_pParityFile) {
    r = dummyAllocationSetup(m_pParityFile, m_parityFileTotalBytes);
    FRONT_DEBUG(L"[####]dummyAllocationSetup(m_pParityFile, m_parityFileTotalBytes=%d): result=0x%08x",
                static_cast<int>(m_parityFileTotalBytes), r);
    if (r != 0) return r;
    m_pParityFile->closeFile();
  }
  // Set before the proxy is stopped, so closedFileSize() has the size even if stop() fails.
  m_closedFileSize = m_bodyBytes;
  FRONT_DEBUG(L"ghost file stop! to proxy stop...");
  r = m_proxy->stop();
  // The file is deleted only after the proxy has stopped without error; otherwise the result of
  // stop() is returned and the file stays.
  if (r == 0 && isDeleteOnClose) {
    // The record stays in the proxy; its division finds the file gone and
    // passes over it.
    if (!DeleteFileW(m_fullPath.c_str())) {
      ZORMWriterLastError::ZORMLastErrorManager::set(static_cast<int>(GetLastError()));
      FRONT_WARN(L"::DeleteFileW(%ls) error GetLastError()=0x%08X", m_fullPath.c_str(),
                 static_cast<unsigned>(GetLastError()));
      r = E::YWE_RESULT_ERROR_DELETE_FILE;
    } else {
      FRONT_DEBUG(L"delete on close is success. (%ls)", m_fullPath.c_str());
    }
  }
  return r;
}

YWE_RESULT GhostFileWriter::read(void* out, uint32_t length, uint32_t& bytesRead) {
  bytesRead = 0;
  // The file is read as two joined parts, the proxy's bytes and then the current buffer. With 1000
  // bytes in the proxy and 200 in the buffer, a read of 300 at 900 takes 100 from the proxy and
  // 200 from offset 0 of the buffer.
  const int64_t p = m_front->m_virtualFilePointer;
  const int64_t s = m_front->m_virtualFileSize;
  if (p >= s) {
    FRONT_DEBUG(L"virtualFilePointer=%lld >= virtualFileSize=%lld", static_cast<long long>(p),
                static_cast<long long>(s));
    return 0;
  }
  const uint32_t want = static_cast<uint32_t>(std::min<int64_t>(length, s - p));
  auto* dst = static_cast<uint8_t*>(out);
  uint32_t done = 0;
  // What already went to the proxy is read back from it.
  const int64_t inProxy = m_proxy && m_proxy->currentGhost() ? m_proxy->currentGhost()->bodyBytes : 0;
  if (p < inProxy) {
    const uint32_t part = static_cast<uint32_t>(std::min<int64_t>(want, inProxy - p));
    uint32_t got = 0;
    YWE_RESULT r = m_proxy->readCurrentGhost(p, dst, part, got);
    if (r != 0) return r;
    done = got;
  }
  // The buffer is used only once the proxy part has been read to its end; after a short proxy read
  // its bytes would land at the wrong place in the output.
  if (done < want && p + done >= inProxy) {
    auto buffer = m_ring.getCurrentBuffer();
    if (!buffer) {
      FRONT_WARN(L"tempbuffer empty");
      return E::YWE_RESULT_ERROR_NO_BUFFER;
    }
    const int64_t offset = p + done - inProxy;
    // An offset beyond the buffer's data gives 0 here, so the read comes back short instead of
    // copying a negative length.
    const int64_t avail = std::max<int64_t>(buffer->getDataSize() - offset, 0);
    const uint32_t part = static_cast<uint32_t>(std::min<int64_t>(want - done, avail));
    if (part > 0) std::memcpy(dst + done, buffer->getData() + offset, part);
    done += part;
  }
  bytesRead = done;
  // Reading moves the pointer that write() compares with its append position, so a write is
  // accepted again only once the pointer is back at the end.
  m_front->m_virtualFilePointer += done;
  FRONT_DEBUG(L"bytesReadBuff_=%u, virtualFilePointer=%lld", done, static_cast<long long>(m_front->m_virtualFilePointer));
  return 0;
}

// The growth is written as ordinary zero data, so it passes through parity and proxy like any
// other. With buffers of 100 bytes, 60 of them used, growing by 250 adds 40, 100, 100 and 10.
YWE_RESULT GhostFileWriter::upperFileSize(int64_t n) {
  while (n > 0) {
    auto buffer = m_ring.getCurrentBuffer();
    if (!buffer) {
      FRONT_WARN(L"riingBuffer empty");
      return E::YWE_RESULT_ERROR_NO_BUFFER;
    }
    const int64_t want = std::min<int64_t>(n, static_cast<int64_t>(buffer->getRemainingSize()));
    int64_t added = 0;
    buffer->addDataZero(want, added);
    if (added < want) FRONT_WARN(L"Error addDataZero");
    n -= added;
    if (buffer->isBufferFull()) {
      YWE_RESULT r = flushBuffer(buffer);
      if (r != 0) return r;
    } else if (added == 0) {
      // A buffer that is not full and takes nothing would keep the loop going forever.
      return E::YWE_RESULT_ERROR_NO_BUFFER;
    }
  }
  return 0;
}

YWE_RESULT GhostFileWriter::setEndOfFile() {
  const int64_t p = m_front->m_virtualFilePointer;
  const int64_t s = m_front->m_virtualFileSize;
  if (s < p) {
    // The capacity is checked for the whole new size before the first zero is written, so a lack
    // of space leaves the file as it was.
    YWE_RESULT r = m_proxy->checkVolumeCapacity(p);
    if (r != 0) {
      FRONT_WARN(L"Error checkVolumeCapacity");
      return r;
    }
    r = upperFileSize(p - s);
    if (r != 0) {
      FRONT_WARN(L"Error increaseFileSize");
      return r;
    }
    // write() demands that this equals the front's pointer, which already stands at p, so
    // appending can go on from the new end.
    m_sequentialWritingPointer = p;
    m_front->m_virtualFileSize = p;
  } else if (p < s) {
    // `keep` enters the proxy call as the new file size and is afterwards used as the byte count
    // the current buffer retains. With 1000 bytes in the proxy and p at 1050, the buffer has to
    // keep 50.
    int64_t keep = p;
    int64_t deletedBody = 0;
    int64_t deletedParity = 0;
    YWE_RESULT r = m_proxy->setEndOfFile(keep, deletedBody, deletedParity);
    if (r != 0) {
      FRONT_WARN(L"Error setEndOfFile");
      return r;
    }
    auto buffer = m_ring.getCurrentBuffer();
    if (!buffer) {
      FRONT_WARN(L"tempbuffer empty");
      return E::YWE_RESULT_ERROR_NO_BUFFER;
    }
    if (keep < buffer->getDataSize()) buffer->setUsedSize(keep);
    // What the proxy dropped leaves the totals as well, because close() sets the file sizes from
    // them.
    m_bodyBytes -= deletedBody;
    m_parityFileTotalBytes -= deletedParity;
    m_sequentialWritingPointer = p;
    m_front->m_virtualFileSize = p;
  }
  return 0;
}

YWE_RESULT GhostFileWriter::setFileTime(int64_t, int64_t, int64_t) {
  FRONT_DEBUG(L"ghost file setFileTime(). has not been implemented.");
  return 0;
}

YWE_RESULT GhostFileWriter::setFileInformation(const ZORM_FILE_INFORMATION_FOR_SET* info) {
  if (info == nullptr) return E::YWE_RESULT_ERROR_NULL_PARAMETER;
  if (info->flags & ZormFileInfo::VALID_ATTRIBUTES) {
    // If both flush bits are set, the refraining one wins; with neither, the policy stays as it
    // is. The verify bits below follow the same pattern, with ON winning.
    if (info->attributes & ZormFileInfo::REFRAIN_FS_FLUSH_AT_CLOSE)
      m_proxy->setFlushPolicy(0);
    else if (info->attributes & ZormFileInfo::FORCE_FS_FLUSH_AT_CLOSE)
      m_proxy->setFlushPolicy(1);
    if (m_volume) {
      if (info->attributes & ZormFileInfo::WRITE_VERIFY_ON)
        m_volume->setWriteVerifyMode(1);
      else if (info->attributes & ZormFileInfo::WRITE_VERIFY_OFF)
        m_volume->setWriteVerifyMode(0);
    }
  }
  const uint8_t bits[3] = {ZormFileInfo::VALID_TIME_1, ZormFileInfo::VALID_TIME_2, ZormFileInfo::VALID_TIME_3};
  if (info->flags & (bits[0] | bits[1] | bits[2])) {
    uint64_t t[3];
    // A time whose bit is not set is passed as 0, since setFileTime gets all three pointers in any
    // case.
    for (int i = 0; i < 3; ++i) t[i] = (info->flags & bits[i]) ? static_cast<uint64_t>(info->times[i]) : 0;
    if (!m_pBodyFile || !m_pBodyFile->setFileTime(&t[0], &t[1], &t[2])) return E::YWE_RESULT_ERROR_SET_FILE_TIME;
    FRONT_DEBUG(L"creationTime=%lld, lastAccessTime=%lld, lastWriteTime=%lld", static_cast<long long>(t[0]),
                static_cast<long long>(t[1]), static_cast<long long>(t[2]));
  }
  return 0;
}

YWE_RESULT GhostFileWriter::getCacheBlocks(int64_t& blocks) { return m_ring.cacheBlocks(blocks); }

}  // namespace RQTKYWE
