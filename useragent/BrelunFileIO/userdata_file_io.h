// The disc writer of one opened user-data file: a writer thread takes full
// buffers from a bounded queue and writes each as whole RUBs, with the XOR
// parity of every completed cluster, into blocks reserved at the track's
// next writable block; jobs are committed at once (immediate-check mode) or
// once later reservations push them out of the drive's error-reporting
// window. Also reading back, end of file and close of the file.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "parity_stream.h"
#include "usb_manager.h"
#include "userdata_file_info.h"
#include "util_thread.h"
#include "worker_pool.h"
#include "writer_base.h"

class OBase;

namespace RQTKYWE {
class WriterRingBuffer;
}

namespace BrelunFileIO {

class BufferUserData;
class TQFSFile;

// The caller's thread and the writer thread share this object. read(), seek(), getFilePointer(),
// getFileSize() and the end-of-file and close paths call writeSynchronize() before they rely on
// the position and size fields. A new method that uses those fields from the caller's side has to
// do the same.
class UserDataFileIOImpl : public WriterBase, public Util::ThreadManager, public ReservationClient {
 public:
  enum WRITE_TYPE : uint32_t { WRITE_TYPE_NORMAL = 0, WRITE_TYPE_NO_THREAD = 2 };
  // checkReadType() picks the value by comparing the wanted range with the start of the oldest job
  // still held in m_writeControllerEnd.
  enum READ_TYPE : uint32_t { TYPE_DISC_ONLY = 0, TYPE_DISC_AND_BUFFER = 1, TYPE_BUFFER_ONLY = 2 };
  // Direction for toRubAdjust(). readFromDisc() rounds the start of its range down and the end up,
  // so that the range covers whole RUBs.
  enum AJUST_DIR : uint32_t { AJUST_DOWN = 0, AJUST_UP = 1 };
  // setEndOfFileReal() asks for ALLOC_PLACEHOLDER on R media and for ALLOC_BLOCKS otherwise.
  // zeroFilledSetEndOfFile() uses ALLOC_RESERVE_ONLY on R media and then maps the reserved areas
  // into the body itself with reAllocateAndResetBodyFile().
  enum ALLOCATION_TYPE : uint32_t { ALLOC_BLOCKS = 0, ALLOC_PLACEHOLDER = 1, ALLOC_RESERVE_ONLY = 2 };
  enum MARGIN_USE_TYPE : uint32_t { MARGIN_NOT_USED = 0, MARGIN_USED = 1 };
  enum FLUSH_POLICY : uint8_t { FS_FLUSH_POSTPONE = 0, FS_FLUSH_PARTIAL = 1 };

  // One request can cover body and parity together. The two area pointers are outputs that belong
  // to the caller. writeLeftoverParity() fills in just the parity half and leaves bodySize at 0
  // and body_area_ null.
  struct AllocateParam {
    std::vector<uint64_t> pieceSizes;                       // empty: one piece
    std::vector<std::shared_ptr<BufferUserData>> parityBuffers;
    int64_t bodySize = 0;
    std::vector<UsbBlockArea>* body_area_ = nullptr;
    int64_t paritySize = 0;
    std::vector<UsbBlockArea>* parity_area_ = nullptr;
  };

  // A parity thread of one buffer; joined by the next buffer's `write` and
  // by the writer thread, whichever comes first.
  class ParityThread {
   public:
    // Whatever the callable refers to must stay alive until join() has returned, because the work
    // runs on another thread.
    template <class F>
    explicit ParityThread(F&& f) : m_thread(Util::runPooled(std::forward<F>(f))) {}
    // Joining here means that dropping the last shared_ptr to this object waits for its work to
    // end.
    ~ParityThread() { join(); }
    void join();

   private:
    std::mutex m_lock;
    // The work's run on a kept thread of the pool.
    std::shared_ptr<Util::PooledRun> m_thread;
  };

  // Messages of the writer thread, reference counted (the poster and the
  // thread each hold one).
  class UserDataThreadMsg {
   public:
    // Every subclass passes its own value to the base constructor, so type() tells the receiver of
    // a base pointer which message it holds.
    enum Type : uint32_t { UD_WRITE_REQ = 0, UD_SYNCHRONIZE_REQ = 1, UD_EXIT_REQ = 2 };
    explicit UserDataThreadMsg(Type type) : type_(type) {}
    // Must stay virtual: messages are handled through base pointers, and the write message owns
    // shared buffers that have to be let go when it is destroyed.
    virtual ~UserDataThreadMsg() = default;
    void addRef();
    void release();
    Type type() const { return type_; }

   private:
    Type type_;
    std::mutex refLock_;
    // Starts at 1 for the creator. A second holder adds its own reference: 1 after construction, 2
    // after addRef(), and back to 0 once both sides have called release().
    int refs_ = 1;
  };

  // Carries one buffer and its parity work from the caller to the writer thread. waitParity()
  // hands the results back through its two output vectors.
  class UserDataThreadMsgWrite : public UserDataThreadMsg {
   public:
    UserDataThreadMsgWrite() : UserDataThreadMsg(UD_WRITE_REQ) {}
    ~UserDataThreadMsgWrite() override;
    void addData(const std::shared_ptr<BufferUserData>& buffer, bool hasParity,
                 std::shared_ptr<ParityThread>& lastParityThread, Util::CalcParity* parity);
    void run();  // parity work of this buffer
    // Joins the parity thread; true when the parity work failed.
    bool waitParity(std::vector<uint64_t>& dividedSizes, std::vector<std::shared_ptr<BufferUserData>>& parity);

    std::shared_ptr<BufferUserData> data_;
    bool isWhenClose_ = false;
    std::vector<uint64_t> dividedSizes_;
    // Not owned. The engine given to addData() must outlive the parity run of this message; the
    // file object keeps its own engine in m_parity.
    Util::CalcParity* parity_ = nullptr;
    std::vector<std::shared_ptr<BufferUserData>> parityBuffers_;
    std::shared_ptr<ParityThread> parityThread_;
    bool error_ = false;
  };

  // A one-shot event with a result: one side waits while the other passes a result code through
  // signal().
  class UserDataThreadMsgSynchronize : public UserDataThreadMsg {
   public:
    UserDataThreadMsgSynchronize() : UserDataThreadMsg(UD_SYNCHRONIZE_REQ) {}
    void signal(YWE_RESULT result);
    YWE_RESULT wait();

   private:
    std::mutex m_;
    std::condition_variable cv_;
    // Remembers a signal that arrives before the waiter is asleep, which a condition variable
    // alone would lose, and tells a real signal from a spurious wake-up.
    bool signalled_ = false;
    YWE_RESULT result_ = 0;
  };

  class UserDataThreadMsgExitReq : public UserDataThreadMsg {
   public:
    UserDataThreadMsgExitReq() : UserDataThreadMsg(UD_EXIT_REQ) {}
  };

  // One write job of a buffer (and the parity it completes).
  class UserDataWriteController : public WriteControllerBase {
   public:
    struct WriteInfo {
      // readFromWriteBuffer() copies straight out of this buffer while the job is in
      // m_writeControllerEnd, so its contents must stay unchanged for that long.
      std::shared_ptr<BufferUserData> m_pData;
      std::vector<UsbBlockArea> m_writeAreas;
      int64_t m_newDataBytes = 0;
      int64_t m_writeStart = 0;
      int64_t m_saveDataSize = 0;
      int64_t m_savePreReadSize = 0;
      int64_t m_saveCurrentFilePointer = 0;
    };
    struct WriteInfoParity {
      std::vector<std::shared_ptr<BufferUserData>> m_buffers;
      std::vector<UsbBlockArea> m_writeAreas;
      int64_t m_streamOffset = 0;
      int64_t m_totalBytes = 0;
    };

    UserDataWriteController(UserDataFileIOImpl* parent, const std::shared_ptr<BufferUserData>& data,
                            const std::vector<std::shared_ptr<BufferUserData>>& parity,
                            const std::vector<uint64_t>& dividedSizes);
    ~UserDataWriteController() override;

    int64_t getWriteSizeBytes() const override;
    bool chkDefect(bool& needRewrite) override;
    void setup() override {}
    bool writeProcImpl(WriterBase* writer) override;
    bool defectRollbackProc() override;
    void writeCompleteProccess() override;
    uint32_t maxRetryNumber() const override;

    void userBufferSizeRollbackProc();
    bool isNowGenerateParity() const;
    YWE_RESULT rubAdjustAndAllocate();
    YWE_RESULT allocateAndReallocate();
    YWE_RESULT readFileExistingArea(size_t writeAreaSize, int64_t writeStart, bool startAligned, int64_t writeEnd,
                                    bool endAligned);
    YWE_RESULT readRub(uint8_t* data, int64_t pointer);
    std::shared_ptr<BufferUserData> createNewBuffer(size_t size);
    void swapToNewBuffer(const std::shared_ptr<BufferUserData>& buffer, bool copy);
    int64_t endOffset() const { return m_endOffset; }
    const WriteInfo& bodyInfo() const { return m_BodyInfo; }
    // The null test has to come first. Missing parity info and a total of 0 bytes mean the same
    // here: the job has no parity to write.
    bool hasParityBlocks() const { return m_pParityInfo && m_pParityInfo->m_totalBytes > 0; }

    std::vector<uint64_t> m_bodyPieceSizes;
    std::vector<std::shared_ptr<BufferUserData>> m_parityBuffers;
    int64_t m_endOffset = 0;
    std::shared_ptr<WriteInfoParity> m_pParityInfo;
    // Plain back pointer without ownership, so the file object must outlive its jobs.
    UserDataFileIOImpl* m_pParent = nullptr;
    WriteInfo m_BodyInfo;
  };

  UserDataFileIOImpl(const std::wstring& volumeRootPath, WRITE_TYPE writeType, const std::shared_ptr<OBase>& volume,
                     bool localFile);
  ~UserDataFileIOImpl() override;

  // Set-up and writing.
  YWE_RESULT setup(size_t readBufferBytes, uint32_t disposition = 0, bool checkOnly = false);
  YWE_RESULT setFile(const std::shared_ptr<TQFSFile>& body, const std::shared_ptr<TQFSFile>& parity);
  YWE_RESULT setInstance(bool localFile, const std::shared_ptr<TQFSFile>& body,
                         const std::shared_ptr<TQFSFile>& parity);
  YWE_RESULT write(const std::shared_ptr<BufferUserData>& buffer, RQTKYWE::WriterRingBuffer* ring);
  YWE_RESULT flush(const std::shared_ptr<BufferUserData>& buffer, RQTKYWE::WriterRingBuffer* ring);
  YWE_RESULT writeSynchronize();
  // closeImpl() asks for this after the queue has drained and gives up on a nonzero code, so an
  // error stored during an earlier queued write still fails the close.
  YWE_RESULT getLastManagerError();
  void setLastManagerError(YWE_RESULT code, const char* file, int line) override;
  bool needVerifyRange() const override;
  YWE_RESULT getBlockFromBytes(uint64_t bytes, UsbBlockArea& area, uint32_t allocedBlock,
                               ReservationClient* engine) override;

  // Parity.
  static void setupParityConstant();
  YWE_RESULT setupLastIncompleteParity(uint64_t fileSize, uint8_t* parity, uint64_t length);
  YWE_RESULT setupLastIncompleteRUBParity(uint64_t fileSize, uint8_t* rubData);

  // Reading, position, size, times, settings, close.
  YWE_RESULT read(void* buffer, uint32_t bytesToRead, uint32_t* bytesRead);
  READ_TYPE checkReadType(uint32_t bytesToRead, uint32_t& disc, uint32_t& buffer);
  YWE_RESULT readFromWriteBuffer(void* const& buffer, uint32_t bytesToRead, uint32_t& bytesRead);
  YWE_RESULT readFromDisc(void* const& buffer, uint32_t bytesToRead, uint32_t& bytesRead);
  YWE_RESULT seek(int64_t position);
  int64_t getFilePointer();
  int64_t getFileSize();
  YWE_RESULT setFileTime(int64_t creation, int64_t access, int64_t write);
  YWE_RESULT setFileInformation(const ZORM_FILE_INFORMATION_FOR_SET* info);
  YWE_RESULT setEndOfFile(bool sizeFromAllocation, int64_t base);
  YWE_RESULT setEndOfFileReal();
  YWE_RESULT zeroFilledSetEndOfFile();
  YWE_RESULT checkDefect();
  YWE_RESULT close();
  YWE_RESULT writeSyncMarkVolumeDirty(uint8_t flushPolicy);
  // Returns a copy, so later allocations do not change the list a caller already holds.
  std::vector<UsbBlockArea> getallocatedAreas() const { return m_allocatedAreas; }
  YWE_RESULT getCurruentDiscFreeBlockBytes(uint64_t& bytes);

  // Error recovery (error-reporting-window mode) and commit.
  YWE_RESULT doSyncCache() override;
  // setEndOfFile() and closeImpl() call this before they change the end of the file, so that no
  // pending job is left to recover across that change.
  YWE_RESULT syncWriteData();
  YWE_RESULT runWriteErrorRecovery();
  YWE_RESULT runWriteStraddlingErrorRecovery() override;
  YWE_RESULT updateDiskFreeSpaceInfo() override { return WriterBase::updateDiskFreeSpaceInfo(); }
  void clearWriteOk() override { setWriteOk(false); }
  YWE_RESULT commonWriteErrorRecovery();
  YWE_RESULT setRecoveryDataOnWaitQue();
  bool deleteFileAllocation();
  bool rewrite(const JobPtr& job, bool reReadFreeSpace);
  void truncateOnWriteError();
  static void truncateFile(const std::shared_ptr<TQFSFile>& file, int64_t size);

  // RUB alignment and allocation.
  static std::pair<bool, int64_t> isRubAdjust(int64_t pos);
  // If a RUB were 65536 bytes, position 70000 would give 65536 with AJUST_DOWN and 131072 with
  // AJUST_UP.
  static int64_t toRubAdjust(int64_t pos, AJUST_DIR dir);
  YWE_RESULT allocate_file(const AllocateParam& param, ALLOCATION_TYPE type, MARGIN_USE_TYPE marginUse,
                           int64_t extraMarginBlocks);
  YWE_RESULT allocate_file(int64_t bytes, std::vector<UsbBlockArea>& areas, ALLOCATION_TYPE type,
                           MARGIN_USE_TYPE marginUse, int64_t extraMarginBlocks);
  YWE_RESULT reallocate_file(const std::shared_ptr<TQFSFile>& file, int64_t fileOffset,
                             const std::vector<UsbBlockArea>& areas);
  YWE_RESULT reAllocateAndResetBodyFile(int64_t fileOffset, const std::vector<UsbBlockArea>& areas);
  YWE_RESULT updateFileAllocateInformation();
  void getAllocatedArea(int64_t start, int64_t size, std::vector<UsbBlockArea>& out);
  void showInfo_allocatedAreaInfo(const char* tag);

  // Read by tests and the front.
  int64_t committedWriteSize() const { return m_committedWriteSize; }
  int64_t committedWriteSizeParity() const { return m_committedWriteSizeParity; }
  int64_t sizeAtClose() const { return m_sizeAtClose; }
  bool partialFlushRequested() const { return m_partialFlush; }
  bool isNewWriteMode() const;
  const std::shared_ptr<TQFSFile>& bodyFile() const { return m_pFile; }
  const std::shared_ptr<TQFSFile>& parityFile() const { return m_pParityFile; }

 protected:
  uint32_t OnThreadRun(void* param) override;

 private:
  friend class UserDataWriteController;

  YWE_RESULT filesizeSetup();
  YWE_RESULT checkMarkVolumeDirty();
  void execOrPostThreadRequest(UserDataThreadMsg* msg);
  bool execThreadRequest(UserDataThreadMsg* msg);
  YWE_RESULT writeImpl(UserDataThreadMsgWrite* msg);
  YWE_RESULT writeAndCheck(const JobPtr& job);
  YWE_RESULT writeFileCache(const std::shared_ptr<BufferUserData>& buffer);
  void RSVEnd(bool reserved);
  void waitForWriterThreadExit();
  YWE_RESULT closeImpl();
  YWE_RESULT markVolumeDirtyAtClose(int64_t size);
  YWE_RESULT writeLeftoverParity();
  YWE_RESULT setEndOfFileWrapper();
  YWE_RESULT writeFileWrapper(const uint8_t* data, int64_t& length);
  void storeError(YWE_RESULT code);

  // Bytes covered by allocated blocks. It can exceed m_virtualFileSize, because the last RUB is
  // padded, or fall below it after setEndOfFile() has grown the file without allocating.
  int64_t m_fileAllocatedSize = 0;
  // The caller's position. It is kept apart from the pointer of m_pFile, which readFromDisc()
  // moves to RUB boundaries.
  int64_t m_currentFilePointer = 0;
  // The size as the caller sees it, not rounded to a RUB. Reads stop here, and closeImpl() trims
  // the real file to it.
  int64_t m_virtualFileSize = 0;
  std::vector<UsbBlockArea> m_allocatedAreas_onBeforeAppend;
  int64_t m_filePointer_on1stReallocate = 0;
  int64_t m_committedWriteSize = 0;
  int64_t m_committedWriteSizeParity = 0;
  std::shared_ptr<TQFSFile> m_pFile;
  // Null when the file has no parity stream, so test it before use.
  std::shared_ptr<TQFSFile> m_pParityFile;
  int64_t m_readBufferBytes = 0;
  std::wstring m_volumeRootPath;
  std::vector<UsbBlockArea> m_allocatedAreas;
  int64_t m_writtenEnd = 0;
  uint64_t m_uniqueId = 0;
  bool m_headCacheDone = false;
  // Scratch space shared by readFromDisc() and zeroFilledSetEndOfFile(). Its size must be a
  // positive multiple of the RUB size, and neither method expects its contents to survive the
  // other.
  std::shared_ptr<BufferUserData> m_readBuffer;
  bool m_reserveWrite = true;
  // Set by the first setEndOfFile() that goes below the allocated size; a further one is then
  // refused as a non-sequential write.
  bool m_shortEndOfFileDone = false;
  bool m_volumeMarkedDirty = false;
  std::unique_ptr<Util::CalcParity> m_parity;
  // closeImpl() marks the volume dirty just for files with this set.
  bool m_localFile = false;
  uint32_t m_headCacheSize = 65536;
  std::shared_ptr<OBase> m_volumeObject;
  std::mutex m_errorLock;
  YWE_RESULT m_lastErrorCode = 0;
  bool m_threadRunning = false;
  std::shared_ptr<ParityThread> m_lastParityThread;
  RQTKYWE::WriterRingBuffer* m_ring = nullptr;
  WRITE_TYPE m_writeType = WRITE_TYPE_NORMAL;
  // markVolumeDirtyAtClose() sets this and m_partialFlush after the volume has accepted the mark,
  // so a close that fails earlier leaves both as they were.
  int64_t m_sizeAtClose = 0;
  bool m_partialFlush = false;
  // Per-handle settings taken from setFileInformation.
  bool m_fileSettingsSet = false;
  // Makes setEndOfFile() compare a growing size with the free bytes of the current disc instead of
  // those of the whole volume.
  bool m_inhibitSpanningDiscWrite = false;
  // Loses to m_forceFlushAtClose when both are set, because that one is tested first.
  bool m_refrainFlushAtClose = false;
  bool m_forceFlushAtClose = false;
};

}  // namespace BrelunFileIO
