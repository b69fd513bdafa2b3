// Packed writing: the data of many consecutive small files, each padded to
// whole RUBs, goes into one proxy file "$/@@proxy" written by one disc
// writer as one sequential stream. Each packed file holds a placeholder
// allocation until the proxy is closed and divided: then every packed file
// receives the proxy's blocks that hold its data.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "usb_manager.h"
#include "writer_ring_buffer.h"
#include "ywe_result.h"

class OBase;

namespace BrelunFileIO {
class TQFSFile;
class UserDataFileIOImpl;
}  // namespace BrelunFileIO

namespace RQTKYWE {

using BrelunFileIO::UsbBlockArea;

class ProxyWriter {
 public:
  // One packed file's record in the proxy.
  struct GhostFileInformation {
    std::wstring bodyPath;
    std::wstring parityPath;  // empty without parity
    // The packed file's own path on the volume (its proxy in "$" goes when
    // the application closes it), and its parity stream's; empty when the
    // volume could not tell it.
    std::wstring realBodyPath;
    std::wstring realParityPath;
    int64_t fileIndex = -1;
    int64_t parityFileIndex = -1;
    int64_t bodyBytes = 0;
    int64_t parityBytes = 0;
    int64_t writeStartOffsetBytesInProxy = 0;
    // (body bytes, parity bytes) of each buffer handed over, unpadded.
    std::vector<std::pair<int64_t, int64_t>> sizeUnits;
  };

  // Walks the proxy's extents in file order.
  class AllocationPicker {
   public:
    explicit AllocationPicker(const std::vector<UsbBlockArea>& areas) : m_areas(areas) {}
    bool seekArea(uint64_t bytes);
    std::optional<std::vector<UsbBlockArea>> pickAreaForSize(uint32_t bytes);

   private:
    const std::vector<UsbBlockArea>& m_areas;
    size_t m_current = 0;
    uint32_t m_offset = 0;
  };

  // What one division did.
  struct DivisionReport {
    std::vector<std::wstring> rebuilt;
    // Files left whole in the proxy with placeholders, and those emptied
    // because their data never reached the disc.
    std::vector<std::pair<std::wstring, YWE_RESULT>> keptInProxy;
    std::vector<std::pair<std::wstring, YWE_RESULT>> emptied;
    std::wstring keptProxyPath;  // set when the proxy file was kept
  };

  explicit ProxyWriter(int bufferCount);
  virtual ~ProxyWriter();
  ProxyWriter(const ProxyWriter&) = delete;
  ProxyWriter& operator=(const ProxyWriter&) = delete;

  static std::shared_ptr<ProxyWriter> createProxyWriter();
  static std::shared_ptr<ProxyWriter> m_instance;

  YWE_RESULT initializeProxy(const std::wstring& volumePath,
                             const std::shared_ptr<BrelunFileIO::UserDataFileIOImpl>& discWriter,
                             const std::shared_ptr<OBase>& volume);
  YWE_RESULT setUserDataFileIOImpl(const std::wstring& volumePath,
                                   const std::shared_ptr<BrelunFileIO::UserDataFileIOImpl>& discWriter);
  YWE_RESULT createProxyFile(const std::wstring& volumePath);
  YWE_RESULT start(const std::wstring& bodyPath, const std::wstring& parityPath, int64_t fileIndex,
                   int64_t parityFileIndex, const std::wstring& realBodyPath = std::wstring(),
                   const std::wstring& realParityPath = std::wstring());
  YWE_RESULT write(const std::shared_ptr<BrelunFileIO::BufferUserData>& data,
                   const std::shared_ptr<BrelunFileIO::BufferUserData>& parity);
  YWE_RESULT writeParity(const std::shared_ptr<BrelunFileIO::BufferUserData>& parity);
  YWE_RESULT writeOne(const std::shared_ptr<BrelunFileIO::BufferUserData>& buffer);
  YWE_RESULT stop();
  YWE_RESULT setEndOfFile(int64_t& keep, int64_t& deletedBody, int64_t& deletedParity);
  YWE_RESULT checkVolumeCapacity(int64_t size);
  // Decides whether the proxy is closed now and closes it. 255 = decide.
  // When it closed it, `closeResult` (if given) gets the close's result; a
  // packed file whose data was lost or left in a kept proxy file fails it.
  static bool protocolFlushBuffer(bool close, uint8_t& policy, YWE_RESULT* closeResult = nullptr);
  YWE_RESULT flushProxyFile();
  YWE_RESULT cleanup();
  YWE_RESULT divideProxyFile();
  YWE_RESULT reBuildGhostFile(AllocationPicker& picker, const GhostFileInformation& record);
  YWE_RESULT reBuildSizeUnit(AllocationPicker& picker, size_t bytes, uint32_t& entryCount,
                             std::vector<UsbBlockArea>& entries);
  YWE_RESULT reBuildZeroFile(const GhostFileInformation& record);
  void truncateOnWriteError(const GhostFileInformation& record);
  static void truncateFile(const std::wstring& path);
  YWE_RESULT getCacheBlocks(int64_t& blocks);
  int64_t getIncProxyFileBytes();
  YWE_RESULT getDiskFreeSpaceProxyWriter(const std::wstring& volumePath, uint64_t& capacity, uint64_t& freeBytes);
  // The disc writer's free-space bookkeeping: bytes not yet synchronised.
  void saveProxyFileTotalBytes(int64_t notSynchronisedBytes);

  // Reads bytes of the current packed file that already left its own ring
  // (on the disc, queued, or in the proxy's current buffer).
  YWE_RESULT readCurrentGhost(int64_t offset, uint8_t* out, uint32_t length, uint32_t& bytesRead);

  YWE_RESULT getLastProxyError() const { return m_lastProxyError; }
  void setLastProxyError(YWE_RESULT e) { m_lastProxyError = e; }
  int64_t total() const { return m_total; }
  uint8_t flushPolicy() const { return m_flushPolicy; }
  void setFlushPolicy(uint8_t p) { m_flushPolicy = p; }
  const std::shared_ptr<GhostFileInformation>& currentGhost() const { return m_currentGhost; }
  const std::vector<std::shared_ptr<GhostFileInformation>>& ghostFiles() const { return m_ghostFiles; }
  const std::shared_ptr<OBase>& volume() const { return m_volume; }
  const std::wstring& proxyPath() const { return m_proxyPath; }
  const DivisionReport& lastDivision() const { return m_division; }
  // The report of the last division of any proxy of the process.
  static DivisionReport s_lastDivision;
  // The proxy of a packed file reopened for appending, set while that open
  // closes the proxy: the file is a writer's again, so its own name answers
  // no allocation query and the division checks its blocks here instead.
  // Per thread: the open divides on its own thread, the timer on another.
  static thread_local std::wstring s_reopenedProxyPath;

  // Padded size of a unit: whole blocks rounded up to whole RUBs.
  static int64_t paddedBytes(int64_t bytes);

 private:
  YWE_RESULT handToDiscWriter(const std::shared_ptr<BrelunFileIO::BufferUserData>& buffer);

  std::shared_ptr<BrelunFileIO::UserDataFileIOImpl> m_discWriter;
  int m_bufferCount;
  WriterRingBuffer m_ring;
  std::shared_ptr<BrelunFileIO::TQFSFile> m_proxyFile;
  std::shared_ptr<OBase> m_volume;
  std::wstring m_proxyPath;
  std::mutex m_mutex;
  std::vector<std::shared_ptr<GhostFileInformation>> m_ghostFiles;
  std::shared_ptr<GhostFileInformation> m_currentGhost;
  YWE_RESULT m_lastProxyError = 0;
  int64_t m_total = 0;
  int64_t m_committedProxySize = 0;
  int64_t m_synchronisedBytes = 0;
  uint8_t m_flushPolicy = 1;
  DivisionReport m_division;
  // Packed files the core already emptied (size 0, no blocks) at this division.
  std::vector<int64_t> m_zeroRebuilt;
};

}  // namespace RQTKYWE
