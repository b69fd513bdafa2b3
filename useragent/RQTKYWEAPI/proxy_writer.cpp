/*
 * Packs file data into one sequential proxy stream and records where each part lies.
 * initializeProxy has to come first, as it attaches the disc writer, opens the proxy file and
 * sizes the ring; then start, the write calls and stop follow in that order for each packed file.
 * Data goes from the caller's buffer through writeOne into the ring's current buffer, and from
 * there to the disc writer once that buffer is full. m_total counts stream bytes with their
 * padding, and start offsets, free-space figures and reads are derived from it. The free-space
 * hook feeds m_synchronisedBytes, which m_mutex guards.
 */
#include "proxy_writer.h"

#include <algorithm>
#include <cstring>

#include "ctrl_volume.h"
#include "front_log.h"
#include "tqfs_file.h"
#include "tqfs_volume.h"
#include "userdata_file_io.h"
#include "userdata_front.h"
#include "writer_base.h"

namespace RQTKYWE {

namespace E = BrelunFileIOErrors;
using BrelunFileIO::BufferUserData;
using BrelunFileIO::TQFSFile;

std::shared_ptr<ProxyWriter> ProxyWriter::m_instance;
ProxyWriter::DivisionReport ProxyWriter::s_lastDivision;
thread_local std::wstring ProxyWriter::s_reopenedProxyPath;

namespace {
// The disc writer's free-space bookkeeping reaches the proxy through the
// writer base's hook; the hook answers whether a proxy took the figure.
struct ProxyHookInstaller {
  ProxyHookInstaller() {
    BrelunFileIO::WriterBase::s_packedWriterNotSyncHook = [](uint64_t notSynchronised) {
      // The shared pointer is copied, so the proxy stays alive until the hook returns even if
      // m_instance lets go of it during the call.
      auto proxy = ProxyWriter::m_instance;
      if (!proxy) return false;
      proxy->saveProxyFileTotalBytes(static_cast<int64_t>(notSynchronised));
      return true;
    };
  }
} g_proxyHookInstaller;
}  // namespace

ProxyWriter::ProxyWriter(int bufferCount) : m_bufferCount(bufferCount), m_ring(bufferCount) {}

ProxyWriter::~ProxyWriter() = default;

// Zero and negative sizes take no space, so a unit without parity adds nothing for it. Other sizes
// are rounded up twice, to 2048-byte blocks and then to whole RUBs. With 32 blocks per RUB, for
// example, 2049 bytes become 2 blocks, then 32 blocks, and 65536 is returned.
int64_t ProxyWriter::paddedBytes(int64_t bytes) {
  if (bytes <= 0) return 0;
  const int64_t rubBlocks = static_cast<int64_t>(BrelunFileIO::USBManager::getBlockNumOfRub());
  int64_t blocks = (bytes + 2047) / 2048;
  blocks = (blocks + rubBlocks - 1) / rubBlocks * rubBlocks;
  return blocks * 2048;
}

// Builds the proxy only while m_instance is empty, so the buffer count is read at creation and
// later calls share the same object.
std::shared_ptr<ProxyWriter> ProxyWriter::createProxyWriter() {
  if (!m_instance) m_instance = std::make_shared<ProxyWriter>(static_cast<int>(TqfsCtrlVolume::getBufferNum()));
  return m_instance;
}

// Has to succeed before start or a write, since the disc writer and the ring's buffer size are
// both set here. If the file setup fails, the ring is left unsized.
YWE_RESULT ProxyWriter::initializeProxy(const std::wstring& volumePath,
                                        const std::shared_ptr<BrelunFileIO::UserDataFileIOImpl>& discWriter,
                                        const std::shared_ptr<OBase>& volume) {
  m_volume = volume;
  YWE_RESULT r = setUserDataFileIOImpl(volumePath, discWriter);
  if (r != 0) return r;
  const int64_t b = UserDataFileIO::calcBrelnsBufferSizeBytes();
  int64_t size = b;
  if (TqfsCtrlVolume::getNewWrite()) {
    const int64_t reserve = static_cast<int64_t>(TqfsCtrlVolume::m_reserveWriteBlocks) * 2048;
    FRONT_DEBUG(L"0x%llX 0x%llX", static_cast<unsigned long long>(reserve), static_cast<unsigned long long>(b));
    // The larger size wins, so a small reserve can't shrink the buffers below the calculated size.
    // A reserve of 1000 blocks, for example, counts as 2048000 bytes.
    size = std::max(reserve, b);
  }
  m_ring.setBufferSize(size);
  return 0;
}

YWE_RESULT ProxyWriter::setUserDataFileIOImpl(const std::wstring& volumePath,
                                              const std::shared_ptr<BrelunFileIO::UserDataFileIOImpl>& discWriter) {
  // Stored before createProxyFile runs, because that method reaches the volume through
  // m_discWriter.
  m_discWriter = discWriter;
  YWE_RESULT r = createProxyFile(volumePath);
  if (r != 0) return r;
  return m_discWriter->setFile(m_proxyFile, nullptr);
}

YWE_RESULT ProxyWriter::createProxyFile(const std::wstring& volumePath) {
  // The volume is marked dirty before the proxy file is created, so a failed mark leaves no new
  // file behind. A missing disc writer or volume ends in the same error.
  if (!m_discWriter || !m_discWriter->volume() || !m_discWriter->volume()->markVolumeDirty(0)) {
    FRONT_WARN(L"ERROR : KVXFSCTL_MARK_VOLUME_DIRTY");
    m_lastProxyError = E::YWE_RESULT_ERROR_MARK_VOLUME_DIRTY;
    return m_lastProxyError;
  }
  m_proxyFile = std::make_shared<TQFSFile>(true, TQFSFile::NRT);
  FRONT_DEBUG(L"proxy file open...");
  m_proxyPath = UserDataFileIO::makeFullPath(volumePath, L"@@proxy");
  if (!m_proxyFile->createFile(m_proxyPath, 0xC0000000u, 4, nullptr, TQFSFile::CREATE_ALWAYS,
                               TQFSFile::FLAG_NO_BUFFERING, nullptr, 0666) ||
      !m_proxyFile->customizeFileSetting(false)) {
    return E::YWE_RESULT_ERROR_FILE_OPEN;
  }
  FRONT_DEBUG(L"proxy file open success.");
  return 0;
}

YWE_RESULT ProxyWriter::start(const std::wstring& bodyPath, const std::wstring& parityPath, int64_t fileIndex,
                              int64_t parityFileIndex, const std::wstring& realBodyPath,
                              const std::wstring& realParityPath) {
  FRONT_DEBUG(L"proxy start!");
  auto record = std::make_shared<GhostFileInformation>();
  record->bodyPath = bodyPath;
  record->parityPath = parityPath;
  record->fileIndex = fileIndex;
  record->parityFileIndex = parityFileIndex;
  record->realBodyPath = realBodyPath;
  record->realParityPath = realParityPath;
  // Writing and stopping count the padding in m_total, so after successful calls this offset lies
  // on a RUB boundary.
  record->writeStartOffsetBytesInProxy = m_total;
  m_ghostFiles.push_back(record);
  // The list and m_currentGhost share one record: sizes added while writing appear in m_ghostFiles
  // too, and the record outlives stop.
  m_currentGhost = record;
  return 0;
}

YWE_RESULT ProxyWriter::handToDiscWriter(const std::shared_ptr<BufferUserData>& buffer) {
  return m_discWriter->write(buffer, &m_ring);
}

// Appends one unit, padded to whole RUBs, and resets the caller's buffer on success. A unit may
// span several ring buffers: each pass adds what the current one takes, and a full one goes to the
// disc writer before the loop continues. After an error the caller's buffer is not reset, and
// m_total keeps the bytes already added.
YWE_RESULT ProxyWriter::writeOne(const std::shared_ptr<BufferUserData>& buffer) {
  const int64_t size = buffer->getDataSize();
  const int64_t padded = paddedBytes(size);
  if (padded > size) {
    int64_t added = 0;
    buffer->addDataZero(padded - size, added);
    if (added < padded - size) FRONT_WARN(L"Error addDataZero");
  }
  // Pointer and size are fetched after the padding, so left already includes the zeros that fitted
  // and only the remainder is added separately.
  const uint8_t* src = buffer->getData();
  int64_t left = buffer->getDataSize();
  // A buffer whose storage could not take the padding is padded here.
  int64_t zeros = padded > left ? padded - left : 0;
  while (left > 0 || zeros > 0) {
    auto target = m_ring.getCurrentBuffer();
    if (!target) {
      FRONT_WARN(L"ring buffer is empty.");
      return E::YWE_RESULT_ERROR_NO_BUFFER;
    }
    int64_t added = 0;
    if (left > 0) {
      target->addData(src, left, added);
      src += added;
      left -= added;
    } else {
      target->addDataZero(zeros, added);
      zeros -= added;
    }
    {
      // The lock covers just the counter. Held across handToDiscWriter, it would deadlock if the
      // free-space hook ran inside that call, because saveProxyFileTotalBytes takes the same
      // non-recursive mutex.
      std::lock_guard<std::mutex> g(m_mutex);
      m_total += added;
    }
    if (target->isBufferFull()) {
      m_ring.resetCurrentBuffer();
      FRONT_DEBUG(L"Proxy BufferFull size=%u", static_cast<unsigned>(target->getDataSize()));
      YWE_RESULT r = handToDiscWriter(target);
      if (r != 0) return r;
    } else if (added == 0) {
      // A pass that adds nothing to a buffer that is not full would repeat forever, so it ends
      // with an error.
      return E::YWE_RESULT_ERROR_NO_BUFFER;
    }
  }
  buffer->reset();
  return 0;
}

// Records the sizes only after both parts are in the stream, so a failed call leaves the byte
// counts and sizeUnits of the packed file unchanged.
YWE_RESULT ProxyWriter::write(const std::shared_ptr<BufferUserData>& data, const std::shared_ptr<BufferUserData>& parity) {
  if (!m_currentGhost) {
    FRONT_WARN(L"ghost file in not start !!");
    return E::YWE_RESULT_ERROR_FILE_OPEN;
  }
  if (YWE_RESULT e = m_discWriter->getLastManagerError()) {
    FRONT_WARN(L"already error exist. last error=%d", static_cast<int>(e));
    m_lastProxyError = e;
    return e;
  }
  // Read before writeOne, which pads and then resets the buffers; sizeUnits needs the unpadded
  // sizes.
  const int64_t dataSize = data->getDataSize();
  const int64_t paritySize = parity ? parity->getDataSize() : 0;
  YWE_RESULT r = writeOne(data);
  if (r == 0 && parity) r = writeOne(parity);
  if (r != 0) {
    m_lastProxyError = r;
    return r;
  }
  m_currentGhost->bodyBytes += dataSize;
  m_currentGhost->parityBytes += paritySize;
  m_currentGhost->sizeUnits.emplace_back(dataSize, paritySize);
  return 0;
}

YWE_RESULT ProxyWriter::writeParity(const std::shared_ptr<BufferUserData>& parity) {
  if (!m_currentGhost) {
    FRONT_WARN(L"ghost file in not start !!");
    return E::YWE_RESULT_ERROR_FILE_OPEN;
  }
  const int64_t paritySize = parity->getDataSize();
  YWE_RESULT r = writeOne(parity);
  if (r != 0) {
    m_lastProxyError = r;
    return r;
  }
  m_currentGhost->parityBytes += paritySize;
  // After a data unit of 65536 bytes without parity the last entry is (65536, 0), and 2000 bytes
  // of parity turn it into (65536, 2000). A further parity call appends an entry of its own.
  if (m_currentGhost->sizeUnits.empty() || m_currentGhost->sizeUnits.back().second != 0) {
    // Parity with no data unit before it (or one that has its parity) is a
    // unit of its own, so the division finds it in the proxy's order.
    m_currentGhost->sizeUnits.emplace_back(0, paritySize);
  } else {
    m_currentGhost->sizeUnits.back().second = paritySize;
  }
  return 0;
}

// Ends the packed file and aligns the ring's current buffer. If the buffer still has room for a
// whole RUB it stays in the ring and the next packed file continues in it; otherwise it is handed
// over now.
YWE_RESULT ProxyWriter::stop() {
  if (!m_currentGhost) {
    FRONT_WARN(L"ghost file in not start !!");
    return E::YWE_RESULT_ERROR_FILE_OPEN;
  }
  // Cleared before the steps that can fail, so writes are refused until the next start whatever
  // happens below.
  m_currentGhost.reset();
  auto buffer = m_ring.getCurrentBuffer();
  if (!buffer) {
    FRONT_WARN(L"ring buffer is empty.");
    m_lastProxyError = E::YWE_RESULT_ERROR_NO_BUFFER;
    return m_lastProxyError;
  }
  const int64_t size = buffer->getDataSize();
  const int64_t g = paddedBytes(size);
  if (static_cast<int64_t>(buffer->getBufferSize()) < g) {
    FRONT_WARN(L"buffer size is not rub alignment ?? %lld", static_cast<long long>(g));
    return 0;
  }
  if (size < g) {
    FRONT_DEBUG(L"alignment a proxy buffer. size=%lld", static_cast<long long>(size));
    int64_t added = 0;
    buffer->addDataZero(g - size, added);
    if (added < g - size) FRONT_WARN(L"Error addDataZero");
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      // Padding is stream data as well; left out, the next packed file would record a start offset
      // that is too low.
      m_total += added;
    }
    FRONT_DEBUG(L"alignment a proxy buffer(size=%lld), next ghost file start offset is %lld",
                static_cast<long long>(g), static_cast<long long>(m_total));
  }
  const int64_t rub = static_cast<int64_t>(BrelunFileIO::USBManager::getRubBytes());
  if (static_cast<int64_t>(buffer->getRemainingSize()) < rub && buffer->getDataSize() > 0) {
    m_ring.resetCurrentBuffer();
    FRONT_DEBUG(L"buffer full, in closing process. write a buffer now...");
    YWE_RESULT r = handToDiscWriter(buffer);
    if (r != 0) {
      m_lastProxyError = r;
      return r;
    }
  }
  return 0;
}

// Cuts the current packed file's record to `keep` body bytes, and may be called only between start
// and stop because m_currentGhost is used unchecked. If the file is no longer than `keep`, its
// size is subtracted from `keep` and nothing is cut. With units (100,10), (100,10), (100,10) and
// keep 150, the second becomes (50,10) and the third goes, so 150 body and 10 parity bytes are
// reported deleted. m_total does not change.
YWE_RESULT ProxyWriter::setEndOfFile(int64_t& keep, int64_t& deletedBody, int64_t& deletedParity) {
  deletedBody = 0;
  deletedParity = 0;
  auto& g = *m_currentGhost;
  if (keep >= g.bodyBytes) {
    keep -= g.bodyBytes;
    return 0;
  }
  int64_t sum = 0;
  for (auto& unit : g.sizeUnits) {
    if (sum >= keep) {
      deletedBody += unit.first;
      deletedParity += unit.second;
      sum += unit.first;
      unit.first = 0;
      continue;
    }
    sum += unit.first;
    if (sum > keep) {
      // The unit that crosses the cut loses only its excess body bytes and keeps its parity.
      const int64_t excess = sum - keep;
      deletedBody += excess;
      unit.first -= excess;
    }
  }
  while (!g.sizeUnits.empty() && g.sizeUnits.back().first == 0) g.sizeUnits.pop_back();
  if (g.bodyBytes - deletedBody < 0 || g.parityBytes - deletedParity < 0) {
    FRONT_WARN(L"Error YWE_RESULT_ERROR_PARAMETERS");
    return E::YWE_RESULT_ERROR_PARAMETERS;
  }
  g.bodyBytes -= deletedBody;
  g.parityBytes -= deletedParity;
  keep = 0;
  FRONT_DEBUG(L"Success Delete Body Size=%lld, Delete Parity Size=%lld", static_cast<long long>(deletedBody),
              static_cast<long long>(deletedParity));
  return 0;
}

YWE_RESULT ProxyWriter::checkVolumeCapacity(int64_t size) {
  if (!m_discWriter) {
    FRONT_WARN(L"no UserDataFileIOImpl error exist. ");
    return E::YWE_RESULT_ERROR_NO_CREATEFILE;
  }
  // Only a check: the proxy file keeps its length and contents.
  uint64_t capacity = 0;
  uint64_t freeBytes = 0;
  YWE_RESULT r = TqfsCtrlVolume::getDiskFreeSpace(m_volume ? m_volume->getKlipsRootPath() : std::wstring(), capacity,
                                                  freeBytes, false);
  if (r == 0) {
    int64_t synchronised;
    {
      std::lock_guard<std::mutex> g(m_mutex);
      synchronised = m_synchronisedBytes;
    }
    // Synchronised bytes need no further room. For size 1000 with 600 synchronised, 400 bytes must
    // be free.
    const int64_t needed = size - synchronised;
    if (needed > 0 && static_cast<uint64_t>(needed) > freeBytes) r = E::YWE_RESULT_ERROR_DISC_FULL;
  }
  // Stored in the disc writer, where write looks for an earlier error before it accepts data.
  if (r != 0) m_discWriter->setLastManagerError(r, "RQTKYWE/RQTKYWEAPI/PackedFileIO", __LINE__);
  return r;
}

YWE_RESULT ProxyWriter::getCacheBlocks(int64_t& blocks) { return m_ring.cacheBlocks(blocks); }

int64_t ProxyWriter::getIncProxyFileBytes() {
  int64_t buffered = 0;
  if (TqfsCtrlVolume::getNewWrite()) {
    buffered = m_ring.getCurrentBufferUseSize();
  } else {
    auto buffer = m_ring.getCurrentBuffer();
    if (buffer)
      buffered = buffer->getDataSize();
    else
      FRONT_WARN(L"riingBuffer empty");
  }
  std::lock_guard<std::mutex> g(m_mutex);
  // Bytes still in the ring have not been written, and synchronised ones are not counted again.
  // With a total of 1000, 200 buffered and 500 synchronised, the result is 300.
  const int64_t written = std::max<int64_t>(m_total - buffered, 0);
  const int64_t result = std::max<int64_t>(written - m_synchronisedBytes, 0);
  FRONT_DEBUG(L"getProxyFileSizeBytes=%lld", static_cast<long long>(result));
  return result;
}

void ProxyWriter::saveProxyFileTotalBytes(int64_t notSynchronisedBytes) {
  std::lock_guard<std::mutex> g(m_mutex);
  // With a total of 1000 and 300 not synchronised, 700 is stored; a larger argument than the total
  // gives 0.
  m_synchronisedBytes = std::max<int64_t>(m_total - notSynchronisedBytes, 0);
}

YWE_RESULT ProxyWriter::getDiskFreeSpaceProxyWriter(const std::wstring& volumePath, uint64_t& capacity,
                                                    uint64_t& freeBytes) {
  YWE_RESULT r = TqfsCtrlVolume::getDiskFreeSpace(volumePath, capacity, freeBytes, false);
  if (r != 0) {
    FRONT_WARN(L"Error getDiskFreeSpace");
    return r;
  }
  const uint64_t inc = static_cast<uint64_t>(getIncProxyFileBytes());
  // The values are unsigned, so the comparison prevents a wrap to a huge number when more is
  // pending than is free.
  freeBytes = freeBytes > inc ? freeBytes - inc : 0;
  return 0;
}

// Maps body offsets to stream positions by walking sizeUnits, since padding and parity lie between
// the body parts. It may return 0 with fewer bytes than asked for, so callers must look at
// bytesRead.
YWE_RESULT ProxyWriter::readCurrentGhost(int64_t offset, uint8_t* out, uint32_t length, uint32_t& bytesRead) {
  bytesRead = 0;
  if (!m_currentGhost) return 0;
  const auto& g = *m_currentGhost;
  // Proxy bytes already handed to the disc writer; the rest sit in the
  // proxy's current buffer.
  std::shared_ptr<BufferUserData> current = m_ring.getCurrentBuffer();
  const int64_t inBuffer = current ? current->getDataSize() : 0;
  // Stream position where the current buffer begins: anything below it is read through the disc
  // writer, anything from it on is copied from memory.
  const int64_t handed = m_total - inBuffer;
  int64_t bodyStart = 0;
  int64_t proxyAt = g.writeStartOffsetBytesInProxy;
  for (const auto& unit : g.sizeUnits) {
    if (bytesRead >= length) break;
    const int64_t want = offset + bytesRead;
    if (want < bodyStart + unit.first) {
      int64_t q = proxyAt + (want - bodyStart);
      int64_t part = std::min<int64_t>(length - bytesRead, bodyStart + unit.first - want);
      if (q < handed) {
        const int64_t fromDisc = std::min<int64_t>(part, handed - q);
        // The disc writer's pointer is put back even when the read fails, because the sequential
        // writing uses the same writer.
        const int64_t remembered = m_discWriter->getFilePointer();
        YWE_RESULT r = m_discWriter->seek(q);
        uint32_t got = 0;
        if (r == 0) r = m_discWriter->read(out + bytesRead, static_cast<uint32_t>(fromDisc), &got);
        YWE_RESULT back = m_discWriter->seek(remembered);
        if (r == 0) r = back;
        if (r != 0) return r;
        bytesRead += got;
        if (got < fromDisc) return 0;
        q += got;
        part -= got;
      }
      if (part > 0 && current) {
        // If the part began on the disc side, q has now reached handed and the copy starts at
        // offset 0 of the buffer.
        const int64_t at = q - handed;
        const int64_t n = std::min<int64_t>(part, inBuffer - at);
        if (n <= 0) return 0;
        std::memcpy(out + bytesRead, current->getData() + at, static_cast<size_t>(n));
        bytesRead += static_cast<uint32_t>(n);
      }
    }
    bodyStart += unit.first;
    // Body offsets advance by the plain size, stream positions by the padded sizes. With
    // 65536-byte RUBs, a unit of (3000, 100) moves bodyStart by 3000 and proxyAt by 131072.
    proxyAt += paddedBytes(unit.first) + paddedBytes(unit.second);
  }
  return 0;
}

}  // namespace RQTKYWE
