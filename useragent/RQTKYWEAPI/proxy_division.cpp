// Closing the packed-file proxy: its last data is written, the volume is
// marked dirty with the proxy's flush policy, and the proxy's blocks are
// given to the packed files recorded in it.
//
// Each packed file is rebuilt on its own from its own start offset, so one
// file that cannot be rebuilt does not empty the others. A file whose data
// never reached the disc is emptied; a file whose data is on the disc but
// could not be given to it is left whole in a kept proxy file. Every such
// file is logged and counted in the result.

#include <jexmount/fuse_calls.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ctrl_volume.h"
#include "front_log.h"
#include "proxy_writer.h"
#include "tqfs_file.h"
#include "userdata_file_io.h"
#include "userdata_front.h"
#include "win_shims.h"

namespace RQTKYWE {

namespace E = BrelunFileIOErrors;
using BrelunFileIO::TQFSFile;
using BrelunFileIO::UsbBlockArea;

namespace {

constexpr uint32_t kPlaceholderZone = 0xFFFFFFFFu;

// Where a packed file is now: its proxy while the application holds it open,
// else its own path; empty when it is gone.
std::wstring pathOf(const std::wstring& proxyPath, const std::wstring& realPath) {
  if (GetFileAttributesW(proxyPath.c_str()) != INVALID_FILE_ATTRIBUTES) return proxyPath;
  if (!realPath.empty() && GetFileAttributesW(realPath.c_str()) != INVALID_FILE_ATTRIBUTES) return realPath;
  return std::wstring();
}

}  // namespace

bool ProxyWriter::AllocationPicker::seekArea(uint64_t bytes) {
  m_current = 0;
  m_offset = 0;
  uint64_t b = (bytes + 2047) / 2048;
  if (b == 0) return true;
  while (m_current < m_areas.size()) {
    const uint32_t left = m_areas[m_current].m_numBlocks - m_offset;
    const uint64_t take = std::min<uint64_t>(b, left);
    b -= take;
    m_offset += static_cast<uint32_t>(take);
    if (m_offset >= m_areas[m_current].m_numBlocks) {
      ++m_current;
      m_offset = 0;
    }
    if (b == 0) return true;
  }
  FRONT_WARN(L"used up the proxy allocation.");
  return false;
}

std::optional<std::vector<UsbBlockArea>> ProxyWriter::AllocationPicker::pickAreaForSize(uint32_t bytes) {
  std::vector<UsbBlockArea> out;
  uint64_t n = static_cast<uint64_t>(ProxyWriter::paddedBytes(bytes)) / 2048;
  if (n == 0) return out;
  while (m_current < m_areas.size()) {
    const UsbBlockArea& a = m_areas[m_current];
    const uint32_t left = a.m_numBlocks - m_offset;
    const uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(n, left));
    out.emplace_back(a.m_zoneId, a.m_startBlock + m_offset, take);
    m_offset += take;
    n -= take;
    if (m_offset >= a.m_numBlocks) {
      ++m_current;
      m_offset = 0;
    }
    if (n == 0) return out;
  }
  FRONT_WARN(L"used up the proxy allocation.");
  return std::nullopt;
}

bool ProxyWriter::protocolFlushBuffer(bool close, uint8_t& policy, YWE_RESULT* closeResult) {
  auto proxy = m_instance;
  if (!proxy) return false;
  if (policy == 255) {
    const int64_t maxBytes = static_cast<int64_t>(TqfsCtrlVolume::m_pckdWrtEndSects) * 2048;
    FRONT_DEBUG(L"MAX_FLUSH_SIZE=%lld", static_cast<long long>(maxBytes));
    FRONT_DEBUG(L"MAX_FLUSH_NUM=%d", static_cast<int>(TqfsCtrlVolume::m_pckdWrtMaxFNum));
    if (maxBytes < proxy->m_total || proxy->m_ghostFiles.size() >= TqfsCtrlVolume::m_pckdWrtMaxFNum ||
        proxy->m_lastProxyError != 0) {
      proxy->m_flushPolicy = 1;
    } else if (!close) {
      return false;
    }
  } else {
    proxy->m_flushPolicy = policy;
    if (!close) return false;
  }
  policy = proxy->m_flushPolicy;
  const YWE_RESULT cleaned = proxy->cleanup();
  if (closeResult) *closeResult = cleaned;
  m_instance.reset();
  return true;
}

YWE_RESULT ProxyWriter::flushProxyFile() {
  FRONT_DEBUG(L"flush of proxy start...");
  if (!m_discWriter) {
    FRONT_DEBUG(L"proxy file is already close.");
    return 0;
  }
  if (m_lastProxyError != 0) {
    m_discWriter->close();
    m_committedProxySize = m_discWriter->committedWriteSize();
    FRONT_WARN(L"flush of proxy error: 0x%08X", m_lastProxyError);
    return m_lastProxyError;
  }
  YWE_RESULT r = 0;
  auto buffer = m_ring.getCurrentBuffer();
  if (buffer) {
    m_ring.resetCurrentBuffer();
    if (buffer->hasData() && buffer->getDataSize() > 0) {
      FRONT_DEBUG(L" proxy buffer flush. size=%u", static_cast<unsigned>(buffer->getDataSize()));
      r = m_discWriter->flush(buffer, &m_ring);
    } else {
      FRONT_DEBUG(L" proxy buffer is empty.");
    }
  } else {
    FRONT_DEBUG(L"ring buffer is empty.");
  }
  YWE_RESULT closed = m_discWriter->close();
  m_committedProxySize = m_discWriter->committedWriteSize();
  if (r == 0) r = closed;
  if (r != 0) {
    FRONT_WARN(L"flush of proxy error: 0x%08X", r);
    return r;
  }
  FRONT_DEBUG(L"flush of proxy success.");
  return 0;
}

YWE_RESULT ProxyWriter::cleanup() {
  FRONT_DEBUG(L"proxy cleanup start...");
  YWE_RESULT result = flushProxyFile();
  if (m_discWriter) {
    YWE_RESULT r = m_discWriter->writeSyncMarkVolumeDirty(m_flushPolicy);
    if (r != 0) {
      FRONT_WARN(L"ERROR : KVXFSCTL_MARK_VOLUME_DIRTY");
      if (result == 0) result = r;
    }
  }
  YWE_RESULT divided = divideProxyFile();
  if (result == 0) result = divided;
  if (m_volume) {
    YWE_RESULT reset = m_volume->getTqfsCtrlVolume().resetWriteVerifyMode();
    if (reset != 0) FRONT_WARN(L"ERROR : KVXFSCTL_RESET_WRITE_VERIFY_MODE");
    YWE_RESULT exited = m_volume->exitPrivilegedMode();
    if (result == 0) result = reset != 0 ? reset : exited;
  }
  m_discWriter.reset();
  m_volume.reset();
  if (result == 0)
    FRONT_DEBUG(L"proxy cleanup success.");
  else
    FRONT_WARN(L"proxy cleanup error: 0x%08X", result);
  s_lastDivision = m_division;
  return result;
}

YWE_RESULT ProxyWriter::divideProxyFile() {
  FRONT_DEBUG(L"divideProxyFile start ...");
  m_division = DivisionReport();
  m_zeroRebuilt.clear();
  auto keepAll = [this](YWE_RESULT why) {
    for (const auto& g : m_ghostFiles) m_division.keptInProxy.emplace_back(g->bodyPath, why);
  };
  if (!m_proxyFile) {
    FRONT_WARN(L"proxy file is already close.");
    keepAll(E::YWE_RESULT_ERROR_FILE_OPEN);
    return E::YWE_RESULT_ERROR_FILE_OPEN;
  }
  const std::wstring proxyPath = m_proxyFile->getPathW();
  FRONT_DEBUG(L"proxyPath=%ls", proxyPath.c_str());
  m_proxyFile->closeFile();
  FRONT_DEBUG(L"proxyFile close() (1st) done.");
  if (m_proxyFile->createFile(proxyPath, 0x80000000u, 7, nullptr, TQFSFile::OPEN_EXISTING, TQFSFile::FLAG_NO_BUFFERING,
                              nullptr, 0666))
    FRONT_DEBUG(L"createFile([%ls]) succeeded.", proxyPath.c_str());
  else
    FRONT_WARN(L"createFile([%ls]) failed. GetLastError()=0x%08X", proxyPath.c_str(), static_cast<unsigned>(GetLastError()));
  std::vector<UsbBlockArea> areas;
  if (!m_proxyFile->getFileAllocationAll(areas)) {
    FRONT_WARN(L"ERROR : getFileAllocationAll() error\n");
    m_proxyFile->closeFile();
    m_division.keptProxyPath = proxyPath;
    keepAll(E::YWE_RESULT_ERROR_GET_FILE_ALLOCATION);
    return E::YWE_RESULT_ERROR_GET_FILE_ALLOCATION;
  }
  FRONT_DEBUG(L"getFileAllocationAll(proxyAreas) result: proxyAreas.size()==%d", static_cast<int>(areas.size()));
  for (const auto& a : areas)
    FRONT_DEBUG(L"m_zoneId=%u, startBlock=0x%X, numBlocks=%u", a.m_zoneId, a.m_startBlock, a.m_numBlocks);
  m_proxyFile->closeFile();
  FRONT_DEBUG(L"proxyFile close() (2nd) done.");

  // Every file is planned before the proxy goes: a proxy whose extents do not
  // hold what was written is kept whole, with every file in it.
  AllocationPicker picker(areas);
  bool inconsistent = false;
  for (const auto& g : m_ghostFiles) {
    if (m_committedProxySize < g->writeStartOffsetBytesInProxy + g->bodyBytes + g->parityBytes) continue;
    if (!picker.seekArea(static_cast<uint64_t>(g->writeStartOffsetBytesInProxy))) {
      inconsistent = true;
      break;
    }
    for (const auto& unit : g->sizeUnits) {
      if (!picker.pickAreaForSize(static_cast<uint32_t>(unit.first)) ||
          !picker.pickAreaForSize(static_cast<uint32_t>(g->parityPath.empty() ? 0 : unit.second))) {
        inconsistent = true;
        break;
      }
    }
    if (inconsistent) break;
  }
  if (inconsistent) {
    FRONT_WARN(L"rebuild area does not exist. is inconsistent.");
    const std::wstring kept = proxyPath + L"." + std::to_wstring(m_ghostFiles.empty() ? 0 : m_ghostFiles.front()->fileIndex);
    if (MoveFileW(proxyPath.c_str(), kept.c_str())) {
      m_division.keptProxyPath = kept;
    } else {
      m_division.keptProxyPath = proxyPath;
      FRONT_WARN(L"::MoveFileW(%ls,%ls) error GetLastError()=0x%08X", proxyPath.c_str(), kept.c_str(),
                 static_cast<unsigned>(GetLastError()));
    }
    keepAll(E::YWE_RESULT_ERROR_NO_BUFFER);
    return E::YWE_RESULT_ERROR_NO_BUFFER;
  }

  // Every file is rebuilt while the proxy still holds the blocks; the proxy
  // goes only when every file that has data on the disc got its blocks, and
  // is otherwise kept, under a name of its own, with their data.
  // The core serves its rebuild list in file-index order and drops every
  // entry below the index asked for: the files go in that order.
  std::vector<std::shared_ptr<GhostFileInformation>> byIndex(m_ghostFiles);
  std::stable_sort(byIndex.begin(), byIndex.end(),
                   [](const auto& a, const auto& b) { return a->fileIndex < b->fileIndex; });
  YWE_RESULT first = 0;
  for (const auto& g : byIndex) {
    YWE_RESULT r = reBuildGhostFile(picker, *g);
    if (r == 0) {
      m_division.rebuilt.push_back(g->bodyPath);
      continue;
    }
    if (r == E::YWE_RESULT_ERROR_FILE_NOT_ON_VOLUME) continue;  // deleted meanwhile
    if (first == 0) first = r;
    if (m_committedProxySize < g->writeStartOffsetBytesInProxy + g->bodyBytes + g->parityBytes) {
      // Its data never reached the disc: nothing to keep. A file the core
      // emptied already is not opened again: on a mount, that open would
      // wait for this very agent, busy here.
      if (std::find(m_zeroRebuilt.begin(), m_zeroRebuilt.end(), g->fileIndex) == m_zeroRebuilt.end())
        truncateOnWriteError(*g);
      m_division.emptied.emplace_back(g->bodyPath, r);
      // Its program heard 0 from close(): the cartridge keeps it as a file
      // to recover.
      if (!m_volume ||
          m_volume->getTqfsCtrlVolume().registerRecoveryRequiredFile(static_cast<uint64_t>(g->fileIndex)) != 0)
        FRONT_WARN(L"emptied packed file not listed for recovery: %ls", g->bodyPath.c_str());
    } else {
      m_division.keptInProxy.emplace_back(g->bodyPath, r);
    }
  }
  if (m_division.keptInProxy.empty()) {
    if (DeleteFileW(proxyPath.c_str()))
      FRONT_DEBUG(L"::DeleteFileW(%ls) success.", proxyPath.c_str());
    else
      FRONT_WARN(L"::DeleteFileW(%ls) error GetLastError()=0x%08X", proxyPath.c_str(), static_cast<unsigned>(GetLastError()));
  } else {
    const std::wstring kept = proxyPath + L"." + std::to_wstring(m_ghostFiles.front()->fileIndex);
    if (MoveFileW(proxyPath.c_str(), kept.c_str())) {
      m_division.keptProxyPath = kept;
    } else {
      m_division.keptProxyPath = proxyPath;
      FRONT_WARN(L"::MoveFileW(%ls,%ls) error GetLastError()=0x%08X", proxyPath.c_str(), kept.c_str(),
                 static_cast<unsigned>(GetLastError()));
    }
  }
  for (const auto& k : m_division.keptInProxy)
    FRONT_WARN(L"packed file not divided, its data stays in [%ls]: %ls result=0x%08X", m_division.keptProxyPath.c_str(),
               k.first.c_str(), k.second);
  for (const auto& k : m_division.emptied)
    FRONT_WARN(L"packed file emptied, its data did not reach the disc: %ls result=0x%08X", k.first.c_str(), k.second);
  FRONT_DEBUG(L"divideProxyFile success.");
  return first;
}

namespace {

// Whether the rebuild gave the stream its blocks: a stream that still holds
// its placeholder extent (whose extent list cannot even be read, the
// placeholder having no blocks on the disc) did not get them.
YWE_RESULT verifyRebuiltStream(const std::wstring& path, const std::vector<UsbBlockArea>& entries) {
  if (entries.empty()) return 0;
  // The control command goes by path: no open, which a file reopened for
  // appending (one writer, no reader beside it) would refuse.
  auto allocationOf = [](const std::wstring& p, std::vector<UsbBlockArea>& now) {
    TQFSFile file(true, TQFSFile::NRT);
    file.setFileName(xercesc_x::w2c(p));
    return file.getFileAllocationAll(now);
  };
  std::vector<UsbBlockArea> now;
  bool readable = allocationOf(path, now);
  // A file reopened meanwhile answers through its new proxy, with its blocks
  // cut to its size: they count as its own when they begin where the blocks
  // just given begin.
  if (!readable && !ProxyWriter::s_reopenedProxyPath.empty()) {
    now.clear();
    readable = allocationOf(ProxyWriter::s_reopenedProxyPath, now) && !now.empty() &&
               now.front().m_zoneId == entries.front().m_zoneId &&
               now.front().m_startBlock == entries.front().m_startBlock;
  }
  if (!readable || now.empty() ||
      std::any_of(now.begin(), now.end(), [](const UsbBlockArea& a) { return a.m_zoneId == kPlaceholderZone; })) {
    FRONT_WARN(L"allocation rebuild did not reach [%ls]", path.c_str());
    return E::YWE_RESULT_ERROR_VOLUME_NOT_VALID;
  }
  return 0;
}

}  // namespace

YWE_RESULT ProxyWriter::reBuildSizeUnit(AllocationPicker& picker, size_t bytes, uint32_t& entryCount,
                                        std::vector<UsbBlockArea>& entries) {
  auto picked = picker.pickAreaForSize(static_cast<uint32_t>(bytes));
  if (!picked) {
    FRONT_WARN(L"rebuild area does not exist. is inconsistent.");
    return E::YWE_RESULT_ERROR_NO_BUFFER;
  }
  for (const auto& a : *picked) {
    FRONT_DEBUG(L"entryCount=%d", static_cast<int>(entryCount));
    FRONT_DEBUG(L"BlockOffset=%u", a.m_startBlock);
    FRONT_DEBUG(L"NumberOfBlocks=%u", a.m_numBlocks);
    FRONT_DEBUG(L"ZoneId=%u", a.m_zoneId);
    if (entryCount < entries.size())
      entries[entryCount] = a;
    else
      entries.push_back(a);
    ++entryCount;
  }
  return 0;
}

namespace {

YWE_RESULT sendRebuild(TqfsCtrlVolume& ctrl, uint64_t fileIndex, uint32_t stream, int64_t size,
                       std::vector<UsbBlockArea>& entries) {
  KVXFS_REBUILDING_SPACE_ENTRIES_BUFFER buffer{};
  buffer.FileIndex = fileIndex;
  buffer.StreamIndex = stream;
  buffer.FileSize = size;
  buffer.TotalSpaceCount = static_cast<uint32_t>(entries.size());
  buffer.SpaceEntries = entries.empty() ? 0 : reinterpret_cast<uint64_t>(entries.data());
  FRONT_DEBUG(L"FileIndex=%llu", static_cast<unsigned long long>(fileIndex));
  FRONT_DEBUG(L"FileSize=%lld", static_cast<long long>(size));
  FRONT_DEBUG(L"TotalSpaceCount=%u", buffer.TotalSpaceCount);
  FRONT_DEBUG(L"StreamIndex=%u", stream);
  return ctrl.rebuildFileAllocation(buffer, sizeof(buffer));
}

}  // namespace

YWE_RESULT ProxyWriter::reBuildGhostFile(AllocationPicker& picker, const GhostFileInformation& g) {
  FRONT_DEBUG(L"start rebuild of %ls.", g.bodyPath.c_str());
  if (m_committedProxySize < g.writeStartOffsetBytesInProxy + g.bodyBytes + g.parityBytes) {
    FRONT_WARN(L"size of proxy file is missing.");
    if (reBuildZeroFile(g) != 0)
      FRONT_WARN(L"error reBuildZeroFile");
    else
      m_zeroRebuilt.push_back(g.fileIndex);
    return E::YWE_RESULT_ERROR_NO_BUFFER;
  }
  FRONT_DEBUG(L"writeStartOffsetBytesInProxy=%lld", static_cast<long long>(g.writeStartOffsetBytesInProxy));
  if (!picker.seekArea(static_cast<uint64_t>(g.writeStartOffsetBytesInProxy))) {
    FRONT_WARN(L"rebuild area does not exist. is inconsistent.");
    return E::YWE_RESULT_ERROR_NO_BUFFER;
  }
  const bool withParity = !g.parityPath.empty();
  std::vector<UsbBlockArea> body;
  std::vector<UsbBlockArea> parity;
  uint32_t bodyCount = 0;
  uint32_t parityCount = 0;
  for (const auto& unit : g.sizeUnits) {
    YWE_RESULT r = reBuildSizeUnit(picker, static_cast<size_t>(unit.first), bodyCount, body);
    if (r != 0) return r;
    // A unit's parity follows its data in the proxy.
    r = reBuildSizeUnit(picker, withParity ? static_cast<size_t>(unit.second) : 0, parityCount, parity);
    if (r != 0) return r;
  }
  TqfsCtrlVolume& ctrl = m_volume->getTqfsCtrlVolume();
  // "No such file" also comes for a file the mount did not list for
  // rebuilding; only a file that is really gone is passed over.
  auto rebuild = [&](uint64_t index, uint32_t stream, const std::wstring& proxyPath, const std::wstring& realPath,
                     std::vector<UsbBlockArea>& entries) {
    const std::wstring path = pathOf(proxyPath, realPath);
    const bool exists = !path.empty();
    YWE_RESULT result = sendRebuild(ctrl, index, stream, -1, entries);
    if (!exists) return E::YWE_RESULT_ERROR_FILE_NOT_ON_VOLUME;
    if (result == E::YWE_RESULT_ERROR_FILE_NOT_ON_VOLUME) result = 0;
    if (result == 0) result = verifyRebuiltStream(path, entries);
    return result;
  };
  YWE_RESULT r = rebuild(static_cast<uint64_t>(g.fileIndex), 0, g.bodyPath, g.realBodyPath, body);
  if (r == 0 && withParity)
    r = rebuild(static_cast<uint64_t>(g.parityFileIndex), 1, g.parityPath, g.realParityPath, parity);
  if (r != 0) {
    FRONT_WARN(L"rebuild area does not exist. is inconsistent.");
    return r;
  }
  FRONT_DEBUG(L"success. rebuild of %ls.", g.bodyPath.c_str());
  return 0;
}

YWE_RESULT ProxyWriter::reBuildZeroFile(const GhostFileInformation& g) {
  FRONT_DEBUG(L"start rebuild of %ls.", g.bodyPath.c_str());
  TqfsCtrlVolume& ctrl = m_volume->getTqfsCtrlVolume();
  std::vector<UsbBlockArea> none;
  YWE_RESULT r = sendRebuild(ctrl, static_cast<uint64_t>(g.fileIndex), 0, 0, none);
  if (r == 0 && !g.parityPath.empty()) r = sendRebuild(ctrl, static_cast<uint64_t>(g.parityFileIndex), 1, 0, none);
  if (r != 0) {
    FRONT_WARN(L"rebuild area does not exist. is inconsistent.");
    return r;
  }
  FRONT_DEBUG(L"success. rebuild of %ls.", g.bodyPath.c_str());
  return 0;
}

namespace {

// Whether `path` still names the file of `index`: the file itself (its
// node's id), or its proxy while its application holds it open (the proxy
// answers its file's index).
bool namesFile(const std::wstring& path, int64_t index) {
  const std::string p = xercesc_x::w2c(path);
  struct stat st {};
  if (fuse_stat(p.c_str(), &st) != 0) return false;
  if (static_cast<int64_t>(st.st_ino) == index) return true;
  TQFSFile file(true, TQFSFile::NRT);
  file.setFileName(p);
  return file.getFileIndex() == index;
}

}  // namespace

void ProxyWriter::truncateOnWriteError(const GhostFileInformation& g) {
  const std::wstring body = pathOf(g.bodyPath, g.realBodyPath);
  if (body.empty()) return;
  // A file saved under the packed file's name since (written elsewhere and
  // renamed over it) is another file: it keeps its data and its parity.
  if (!namesFile(body, g.fileIndex)) {
    FRONT_WARN(L"[%ls] is not the packed file any more: not cut", body.c_str());
    return;
  }
  truncateFile(body);
  if (g.parityPath.empty()) return;
  const std::wstring parity = pathOf(g.parityPath, g.realParityPath);
  if (!parity.empty()) truncateFile(parity);
}

void ProxyWriter::truncateFile(const std::wstring& path) {
  // Cut by name, not through an opening for writing: on a mount that
  // opening waits for this agent, busy here with the division, until the
  // volume gives up on the agent and turns read-only.
  FRONT_DEBUG(L"setEndOfFile Call");
  if (fuse_truncate(xercesc_x::w2c(path).c_str(), 0) != 0)
    FRONT_WARN(L"[%ls] cannot be cut: errno=%d", path.c_str(), errno);
}

}  // namespace RQTKYWE
