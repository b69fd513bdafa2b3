// The disc writer's common half: the block reservation manager and the
// volume of one writer, the two job queues (to be written, written but not
// yet committed), the drive checks after a write and the exclusive I/O mode.
// `UserDataFileIOImpl` is the one writer built on it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "usb_manager.h"
#include "ywe_result.h"

namespace BrelunFileIO {

class TQFSFile;
class TQFSVolume;

class WriterBase {
 public:
  // Why a job must be written again.
  enum REWRITE_CONDITION : uint32_t {
    REWRITE_NONE = 0,
    REWRITE_WRITE_FAILED = 1,     // a data write failed on write-once media
    REWRITE_ZERO_WRITTEN = 2,     // a data write wrote nothing
    REWRITE_RESERVE_FAILED = 3,   // the block reservation was refused
  };

  // One write job: carries a buffer (and its parity) to the disc.
  class WriteControllerBase {
   public:
    // A file written by the base class's default check and rollback.
    struct WriteArea {
      std::shared_ptr<TQFSFile> file;
      int64_t length = 0;
      int64_t savedFilePointer = 0;
      UsbBlockArea area{};
    };

    explicit WriteControllerBase(WriterBase* writer);
    virtual ~WriteControllerBase();
    WriteControllerBase(const WriteControllerBase&) = delete;
    WriteControllerBase& operator=(const WriteControllerBase&) = delete;

    virtual int64_t getWriteSizeBytes() const = 0;
    virtual bool chkDefect(bool& needRewrite);
    virtual void setup() = 0;
    virtual bool writeProcImpl(WriterBase* writer) = 0;
    virtual bool defectRollbackProc();
    virtual bool isDefectTimeRewrite() const { return true; }
    virtual void writeCompleteProccess() {}
    virtual bool callWriteFile(TQFSFile* file, const uint8_t* data, int64_t& length);
    virtual uint32_t maxRetryNumber() const;
    virtual bool addFileAllocation(TQFSFile* file, const UsbBlockArea& area);

    // Immediate-check mode marks the track information stale first.
    bool writeProc(WriterBase* writer);
    // Writes `length` bytes; a failed range on write-once media only sets the
    // rewrite condition (the job is written again), so true is returned.
    bool writeFile(TQFSFile* file, const uint8_t* data, int64_t& length);
    bool u2ReserveWriteRange(const UsbBlockArea& area);
    bool allocationWithRotationCounter(TQFSFile* file, const UsbBlockArea& area, bool rotate);
    bool rewrite(bool reReadFreeSpace);
    bool beforeDataCheckProcess();
    void clearReservation();
    void holdFile(const std::shared_ptr<TQFSFile>& file);

    // Reservation record (body plus parity).
    uint32_t m_reserveZoneId = 0;
    uint32_t m_reserveStartBlock = 0;
    uint32_t m_reserveTotalBlocks = 0;
    uint32_t m_bodyOldFilePointerBlock = 0;
    uint32_t m_parityZoneId = 0;
    uint32_t m_parityStartBlock = 0;
    uint32_t m_parityTotalBlocks = 0;
    uint32_t m_parityOldFilePointerBlock = 0;
    uint32_t m_retryCount = 0;
    std::vector<std::shared_ptr<TQFSFile>> m_heldFiles;
    WriterBase* m_writer = nullptr;
    REWRITE_CONDITION m_rewriteCondition = REWRITE_NONE;
    bool m_isAlreadyWrite = false;
    std::vector<WriteArea> m_writeAreas;
  };

  using JobPtr = std::shared_ptr<WriteControllerBase>;
  using JobQueue = std::deque<JobPtr>;

  // Hands the bytes written but not yet committed to the front's bookkeeping.
  // The packed-file hook answers true when a packed-file writer took them.
  static std::function<bool(uint64_t)> s_packedWriterNotSyncHook;
  static std::function<void(uint64_t)> s_realFileNotSyncHook;

  WriterBase();
  // Reserves ceil(bytes / 2048) blocks at the track's next writable block;
  // `engine` commits or repairs pending jobs when the disc must change.
  virtual YWE_RESULT getBlockFromBytes(uint64_t bytes, UsbBlockArea& area, uint32_t allocedBlock,
                                       ReservationClient* engine);
  virtual void setLastManagerError(YWE_RESULT code, const char* file, int line);
  virtual bool needVerifyRange() const { return false; }
  virtual ~WriterBase();
  virtual int64_t getNotSyncBufferSize(const JobQueue& queue) const;
  WriterBase(const WriterBase&) = delete;
  WriterBase& operator=(const WriterBase&) = delete;

  void setWriteManagerImpl(std::function<void(YWE_RESULT, const char*, int)> sink) { m_errorSink = std::move(sink); }
  YWE_RESULT createUsbManager(USBManager::Mode mode);
  bool openVolume(const std::wstring& path);
  const std::shared_ptr<USBManager>& usbManager() const { return m_usbManager; }
  const std::shared_ptr<TQFSVolume>& volume() const { return m_volume; }

  // Free blocks and exclusive mode.
  YWE_RESULT enterExclusiveMode();
  YWE_RESULT exitExclusiveMode(bool updateFreeSpace);
  YWE_RESULT updateDiskFreeSpaceInfo();
  bool reReadFreeSpace();
  YWE_RESULT init();

  // Checks after a write.
  YWE_RESULT updateDefectReportCounter(uint64_t* before, uint64_t* after);
  bool chkDefect(const std::vector<UsbBlockArea>& areas, bool& needRewrite, REWRITE_CONDITION condition);
  bool beforeDataCheck();
  bool exitProc() { return beforeDataCheck(); }
  void initWriteArea();
  void resetWriteErrorData();
  void writePostProccess(const JobPtr& job);

  int64_t getNotSyncBufferSize() const { return m_notSyncBufferSize; }
  void setNotSyncBufferSize(int64_t size) { m_notSyncBufferSize = size; }
  bool isWriteOk() const { return m_writeOk; }
  void setWriteOk(bool ok) { m_writeOk = ok; }
  bool isRetriesExhausted() const { return m_retriesExhausted; }
  uint32_t allocedBlock() const { return m_allocedBlock; }
  bool inExclusiveMode() const { return m_exclusiveMode; }
  const std::wstring& volumePath() const { return m_volumePath; }

 protected:
  std::shared_ptr<USBManager> m_usbManager;
  std::shared_ptr<TQFSVolume> m_volume;
  std::function<void(YWE_RESULT, const char*, int)> m_errorSink;
  bool m_retriesExhausted = false;
  std::wstring m_volumePath;
  int64_t m_notSyncBufferSize = 0;
  JobPtr m_jobAwaitingCheck;
  JobQueue m_writeControllerEnd;
  JobQueue m_writeControllerWait;
  bool m_writeOk = true;
  uint32_t m_allocedBlock = 0;
  bool m_exclusiveMode = false;

  friend class WriteControllerBase;
};

}  // namespace BrelunFileIO
