// The disc writer of one file: construction, set-up, the writer thread and
// its messages, and the path of one buffer from `write` to its write job.
#include "userdata_file_io.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "buffers.h"
#include "ctrl_volume.h"
#include "tqfs_file.h"
#include "tqfs_volume.h"
#include "writer_log.h"

namespace BrelunFileIO {

using namespace BrelunFileIOErrors;

// ---- messages ----

void UserDataFileIOImpl::ParityThread::join() {
  // May be called from several places for one thread: the first call waits and drops the thread,
  // and later ones find it gone and return. Callers arriving together queue on the lock, so each
  // of them returns only after the thread has ended.
  std::lock_guard<std::mutex> g(m_lock);
  if (m_thread) {
    // A thread that joined itself would wait for ever, so this is turned into an exception.
    if (m_thread->runsOnCurrentThread()) throw std::logic_error("boost thread: trying joining itself");
    m_thread->join();
    m_thread.reset();
  }
}

void UserDataFileIOImpl::UserDataThreadMsg::addRef() {
  std::lock_guard<std::mutex> g(refLock_);
  ++refs_;
}

// The lock is a member of the message, so the count is decided inside the inner scope and the
// delete comes after the lock has been let go. Deleting under the guard would destroy a mutex that
// is still held.
void UserDataFileIOImpl::UserDataThreadMsg::release() {
  bool last;
  {
    std::lock_guard<std::mutex> g(refLock_);
    last = --refs_ == 0;
  }
  if (last) delete this;
}

// The parity thread works on this object through a captured this, so it has to end before the
// members go.
UserDataFileIOImpl::UserDataThreadMsgWrite::~UserDataThreadMsgWrite() {
  if (parityThread_) parityThread_->join();
}

// Runs in the thread that calls write, before the message is queued, so the parity order follows
// the order of the calls. It may block there until the previous buffer's parity is done.
void UserDataFileIOImpl::UserDataThreadMsgWrite::addData(const std::shared_ptr<BufferUserData>& buffer, bool hasParity,
                                                         std::shared_ptr<ParityThread>& lastParityThread,
                                                         Util::CalcParity* parity) {
  data_ = buffer;
  // Copied because writeImpl clears the flag in the buffer before it waits for the parity thread,
  // which still has to know it.
  isWhenClose_ = buffer->m_isWhenClose;
  // Starts as one piece holding the whole buffer; run splits it when a parity group ends inside.
  dividedSizes_.push_back(static_cast<uint64_t>(buffer->getDataSize()));
  parity_ = parity;
  if (!hasParity) return;
  // Parity threads of one file run one after the other, in buffer order.
  if (lastParityThread) lastParityThread->join();
  parityThread_ = std::make_shared<ParityThread>([this] { run(); });
  // The thread is held by the message and by the writer, so the next buffer can wait for it even
  // after the message is gone.
  lastParityThread = parityThread_;
}

// Feeds the buffer to the parity calculator and cuts it wherever a parity group is complete. If a
// group ends after 60 of 100 bytes, the sizes become 60 and 40 with one parity buffer; the 40 stay
// in the calculator for the next buffer, or get a parity of their own when closing.
void UserDataFileIOImpl::UserDataThreadMsgWrite::run() {
  try {
    const uint8_t* data = data_->getData();
    const size_t size = static_cast<size_t>(data_->getDataSize());
    size_t offset = 0;
    size_t piece = 0;
    for (;;) {
      size_t divided = 0;
      WLOG_DEBUG(L"[####]parity_->addDataSymbol(dataSymbol_=0x%08x, dataSymbolSize_=%d)",
                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(data + offset)), static_cast<int>(size - offset));
      const bool complete = parity_->addDataSymbol(data + offset, size - offset, divided);
      WLOG_DEBUG(L"[####]parity_->addDataSymbol(result dividedPosition=%d), parity_complete=%d, isWhenClose_=%d",
                 static_cast<int>(divided), complete, isWhenClose_);
      // An unfinished group is carried over to the next buffer. At close there is none, so the
      // parity of what has been gathered is taken now.
      if (!complete && !isWhenClose_) break;
      uint8_t* p = nullptr;
      size_t len = 0;
      parity_->getParity(p, len);
      WLOG_DEBUG(L"[####]parity_->getParity(result paritySymbolSize=%d)", static_cast<int>(len));
      if (len == 0) break;
      WLOG_DEBUG(L"parity data exist! : paritySymbolSize=0x%08X", static_cast<unsigned>(len));
      parityBuffers_.push_back(std::make_shared<BufferUserData>(p, static_cast<int64_t>(len)));
      // Stops when the group is unfinished or ended exactly at the end of the buffer, since a
      // further piece would be empty.
      if (!complete || divided == size - offset) break;
      WLOG_DEBUG(L"sub body data exist! : dividedPosition=0x%08X < data_->getDataSize()=0x%08X-offset=0x%08X",
                 static_cast<unsigned>(divided), static_cast<unsigned>(size), static_cast<unsigned>(offset));
      // The current piece is cut at the group's end and the rest becomes a new piece. The reset
      // must come before the next round, as that rest belongs to a new group.
      dividedSizes_[piece] = divided;
      offset += divided;
      dividedSizes_.push_back(size - offset);
      parity_->reset();
      piece += 1;
    }
    WLOG_DEBUG(L"[####] break");
  } catch (const std::exception& e) {
    WLOG_WARN(L"exception what=%s", e.what());
    // An exception has to stay inside the thread, so the failure travels in this flag, which
    // waitParity hands to the writer.
    error_ = true;
  } catch (...) {
    WLOG_WARN(L"exception");
    error_ = true;
  }
}

// Returns true on failure. The join comes first because the thread is still filling both lists;
// without a parity file there is no thread, and the result is one size and no parity.
bool UserDataFileIOImpl::UserDataThreadMsgWrite::waitParity(std::vector<uint64_t>& dividedSizes,
                                                            std::vector<std::shared_ptr<BufferUserData>>& parity) {
  if (parityThread_) parityThread_->join();
  dividedSizes = dividedSizes_;
  parity = parityBuffers_;
  return error_;
}

void UserDataFileIOImpl::UserDataThreadMsgSynchronize::signal(YWE_RESULT result) {
  std::lock_guard<std::mutex> g(m_);
  result_ = result;
  signalled_ = true;
  cv_.notify_all();
}

// The predicate covers a signal that came before the wait, which is the normal case when the
// request runs in the caller's own thread, as well as spurious wake-ups.
YWE_RESULT UserDataFileIOImpl::UserDataThreadMsgSynchronize::wait() {
  std::unique_lock<std::mutex> g(m_);
  cv_.wait(g, [this] { return signalled_; });
  return result_;
}

// ---- construction and set-up ----

UserDataFileIOImpl::UserDataFileIOImpl(const std::wstring& volumeRootPath, WRITE_TYPE writeType,
                                       const std::shared_ptr<OBase>& volume, bool localFile)
    : m_volumeRootPath(volumeRootPath),
      m_readBuffer(std::make_shared<BufferUserData>()),
      m_parity(std::make_unique<Util::CalcParity>(static_cast<int>(PARITY_TOTALSYMBOLS),
                                                  static_cast<int>(PARITY_DATASYMBOLS),
                                                  static_cast<int>(USBManager::getRubBytes()))),
      m_localFile(localFile),
      m_volumeObject(volume),
      m_writeType(writeType) {
  // By now the RUB size is fixed for the whole process, because the calculator built above calls
  // getRubBytes; the blocks per RUB must be set before the first writer is constructed.
  setWriteManagerImpl(nullptr);
  WLOG_DEBUG(L"[####CONSTRUCTOR####]PARITY_TOTALSYMBOLS=%lu", static_cast<unsigned long>(PARITY_TOTALSYMBOLS));
  WLOG_DEBUG(L"[####CONSTRUCTOR####]PARITY_PARITYSYMBOLS=%lu", static_cast<unsigned long>(PARITY_PARITYSYMBOLS));
  WLOG_DEBUG(L"[####CONSTRUCTOR####]PARITY_DATASYMBOLS=%lu", static_cast<unsigned long>(PARITY_DATASYMBOLS));
  WLOG_DEBUG(L"[####CONSTRUCTOR####]PARITY_PARITYSYMBOLS_BYTES=%lu",
             static_cast<unsigned long>(PARITY_PARITYSYMBOLS_BYTES));
  WLOG_DEBUG(L"[####CONSTRUCTOR####]PARITY_DATASYMBOLS_BYTES=%lu", static_cast<unsigned long>(PARITY_DATASYMBOLS_BYTES));
  WLOG_DEBUG(L"[####CONSTRUCTOR####]USBManager::getBlockNumOfRub()=%lu",
             static_cast<unsigned long>(USBManager::getBlockNumOfRub()));
  WLOG_DEBUG(L"[####CONSTRUCTOR####]USBManager::getBlockSizeBytes()=%lu",
             static_cast<unsigned long>(USBManager::getBlockSizeBytes()));
}

// The writer thread goes first, since it may still be working through queued messages that use the
// parity thread and the job lists. Only then are these let go.
UserDataFileIOImpl::~UserDataFileIOImpl() {
  waitForWriterThreadExit();
  if (m_lastParityThread) m_lastParityThread->join();
  m_writeControllerWait.clear();
  m_writeControllerEnd.clear();
  m_jobAwaitingCheck.reset();
}

bool UserDataFileIOImpl::isNewWriteMode() const { return TqfsCtrlVolume::getNewWrite(); }

void UserDataFileIOImpl::setupParityConstant() {
  computeParityConstants();
  WLOG_DEBUG(L"TOTALSYMBOLS=%lld,PARITYSYMBOLS=%lld,DATASYMBOLS=%lld,PARITYSYMBOLS_BYTES=%lld,DATASYMBOLS_BYTES=%lld",
             static_cast<long long>(PARITY_TOTALSYMBOLS), static_cast<long long>(PARITY_PARITYSYMBOLS),
             static_cast<long long>(PARITY_DATASYMBOLS), static_cast<long long>(PARITY_PARITYSYMBOLS_BYTES),
             static_cast<long long>(PARITY_DATASYMBOLS_BYTES));
}

YWE_RESULT UserDataFileIOImpl::setupLastIncompleteParity(uint64_t fileSize, uint8_t* parity, uint64_t length) {
  WLOG_DEBUG(L"after_create_filesize=%llu, parityDataSize=%llu", static_cast<unsigned long long>(fileSize),
             static_cast<unsigned long long>(length));
  m_parity->setupLastIncompleteParity(fileSize, parity, length);
  return 0;
}

YWE_RESULT UserDataFileIOImpl::setupLastIncompleteRUBParity(uint64_t fileSize, uint8_t* rubData) {
  WLOG_DEBUG(L"after_create_filesize=%llu", static_cast<unsigned long long>(fileSize));
  m_parity->setupLastIncompleteRUBParity(fileSize, rubData);
  return 0;
}

// Prepares the writer in a fixed order: volume, verify mode, block manager, free space, and the
// thread last, so a failure on the way returns with no thread running.
YWE_RESULT UserDataFileIOImpl::setup(size_t readBufferBytes, uint32_t, bool) {
  m_readBufferBytes = static_cast<int64_t>(readBufferBytes);
  m_readBuffer->setSize(static_cast<int64_t>(readBufferBytes));
  m_readBuffer->reset();
  if (!openVolume(m_volumeRootPath)) return YWE_RESULT_ERROR_OPEN_VOLUME;
  // Verify-on-write has one source: the tools' "Verify On Write", which the
  // mount took as its verify mode and the write policy reports.
  if (m_volumeObject) {
    KVXFS_WRITE_POLICY_INFORMATION policy{};
    if (m_volumeObject->getTqfsCtrlVolume().getWritePolicyInformation(policy) == 0)
      TqfsCtrlVolume::m_verifyOnWrite = (policy.ModeFlags & 0x1u) != 0;
  }

  USBManager::USBParam param;
  // The media type defaults to MEDIA_R, so the margins come from the volume control and MODE_1
  // does not set them to 0.
  USBManager::getDefaultParam(param, USBManager::MODE_1);
  YWE_RESULT r = createUsbManager(USBManager::MODE_1);
  if (r == 0) r = m_usbManager->readUSB(param);
  if (r != 0) return r;
  // The parameters above carry margins only, so the threshold is handed over separately.
  if (TqfsCtrlVolume::m_discSpanThld != 0) m_usbManager->setDiscMarginBlocksFromDiscSpanThld(TqfsCtrlVolume::m_discSpanThld);

  if (TqfsCtrlVolume::isRMedia()) {
    TqfsCtrlVolume::initDiskFreeSpace();
    uint64_t capacity = 0, freeSpace = 0;
    r = TqfsCtrlVolume::getDiskFreeSpace(m_volumeRootPath, capacity, freeSpace, true);
    if (r != 0) return r;
    WLOG_DEBUG(L"mediaCapacity=%llu freeSpace=%llu", static_cast<unsigned long long>(capacity),
               static_cast<unsigned long long>(freeSpace));
    // A full disc is refused here, before a thread or a file is involved.
    if (freeSpace == 0) {
      WLOG_WARN(L"ERROR : Disc Full");
      return YWE_RESULT_ERROR_DISC_FULL;
    }
  }
  init();

  // Without a thread no queue is needed: requests run directly in the caller.
  if (m_writeType == WRITE_TYPE_NO_THREAD) return 0;
  const uint32_t buffers = TqfsCtrlVolume::getBufferNum();
  // The queue is kept shorter than the ring: with 4 buffers it holds 3 messages in the new write
  // mode and 2 otherwise. The asserted minimum leaves room for at least one.
  if (TqfsCtrlVolume::getNewWrite()) {
    UA_ASSERT(buffers >= 2);
    setQueueMax(buffers - 1);
  } else {
    UA_ASSERT(buffers >= 3);
    setQueueMax(buffers - 2);
  }
  if (!RunStart()) return YWE_RESULT_ERROR_OPEN_VOLUME;
  // Set only after the thread has started, because execOrPostThreadRequest posts to the queue on
  // the strength of this flag.
  m_threadRunning = true;
  return 0;
}

// Attaches the files and reads their sizes. Only a new local file can still get a head cache, and
// only such a file leaves the dirty mark to the first data write; for the others both are settled
// here.
YWE_RESULT UserDataFileIOImpl::setFile(const std::shared_ptr<TQFSFile>& body, const std::shared_ptr<TQFSFile>& parity) {
  m_pFile = body;
  m_pParityFile = parity;
  YWE_RESULT r = filesizeSetup();
  if (r != 0) return r;
  m_reserveWrite = m_writeType != WRITE_TYPE_NO_THREAD;
  // Data appended to an existing file is not its head, so no head cache is made from it.
  if (m_pFile->getAppendStatus() != TQFSFile::FILE_APPEND_NONE) {
    m_headCacheDone = true;
    if (!m_localFile) m_volumeMarkedDirty = true;
  } else if (!m_localFile) {
    m_headCacheDone = true;
    m_volumeMarkedDirty = true;
  } else {
    m_headCacheDone = TqfsCtrlVolume::m_disableLocalCache;
  }
  return 0;
}

// Points the writer at another file and clears pointer and error. Unlike setFile it does not read
// sizes or extents, which is the work of filesizeSetup.
YWE_RESULT UserDataFileIOImpl::setInstance(bool localFile, const std::shared_ptr<TQFSFile>& body,
                                           const std::shared_ptr<TQFSFile>& parity) {
  m_localFile = localFile;
  m_currentFilePointer = 0;
  {
    // A stored error makes the writer drop every further write, so it must be cleared before the
    // next file.
    std::lock_guard<std::mutex> g(m_errorLock);
    m_lastErrorCode = 0;
  }
  m_pFile = body;
  m_pParityFile = parity;
  m_reserveWrite = m_writeType != WRITE_TYPE_NO_THREAD;
  if (m_pFile->getAppendStatus() != TQFSFile::FILE_APPEND_NONE) {
    m_headCacheDone = true;
    if (!m_localFile) m_volumeMarkedDirty = true;
  } else if (!m_localFile) {
    m_headCacheDone = true;
    m_volumeMarkedDirty = true;
  } else {
    m_headCacheDone = TqfsCtrlVolume::m_disableLocalCache;
  }
  return 0;
}

// The three sizes start equal, but for a file that is not empty the extents then replace
// m_fileAllocatedSize by whole blocks: 5000 bytes held in three 2048-byte blocks give 6144
// allocated, while the virtual and committed sizes stay 5000.
YWE_RESULT UserDataFileIOImpl::filesizeSetup() {
  m_allocatedAreas.clear();
  const int64_t size = m_pFile->getFileSize();
  if (size < 0) return YWE_RESULT_ERROR_GET_FILE_SIZE;
  m_fileAllocatedSize = m_virtualFileSize = m_committedWriteSize = size;
  WLOG_DEBUG(L"m_committedWriteSize=%lld", static_cast<long long>(m_committedWriteSize));
  const int64_t paritySize = m_pParityFile ? m_pParityFile->getFileSize() : 0;
  if (paritySize < 0) return YWE_RESULT_ERROR_GET_FILE_SIZE;
  m_committedWriteSizeParity = paritySize;
  WLOG_DEBUG(L"m_committedWriteSizeParity=%lld", static_cast<long long>(m_committedWriteSizeParity));
  if (size != 0) return updateFileAllocateInformation();
  return 0;
}

// ---- errors ----

void UserDataFileIOImpl::storeError(YWE_RESULT code) {
  std::lock_guard<std::mutex> g(m_errorLock);
  // The first error is the cause; later ones are its consequences.
  if (m_lastErrorCode == 0) m_lastErrorCode = code;
}

void UserDataFileIOImpl::setLastManagerError(YWE_RESULT code, const char* file, int line) {
  // Success is ignored, so a result can be passed in without a check.
  if (code == 0) return;
  WLOG_WARN(L"setLastManagerError 0x%08X (%s:%d)", code, file ? file : "", line);
  storeError(code);
}

YWE_RESULT UserDataFileIOImpl::getLastManagerError() {
  std::lock_guard<std::mutex> g(m_errorLock);
  return m_lastErrorCode;
}

bool UserDataFileIOImpl::needVerifyRange() const { return TqfsCtrlVolume::m_verifyOnWrite; }

YWE_RESULT UserDataFileIOImpl::getBlockFromBytes(uint64_t bytes, UsbBlockArea& area, uint32_t allocedBlock,
                                                 ReservationClient*) {
  // Catches only a disc with nothing left. A run larger than the remaining space is refused
  // earlier, in allocate_file.
  if (m_inhibitSpanningDiscWrite) {
    uint64_t freeBytes = 0;
    YWE_RESULT r = getCurruentDiscFreeBlockBytes(freeBytes);
    if (r != 0) return r;
    if (freeBytes == 0) {
      WLOG_WARN(L"InhibitSpanningDiscWrite. current disc free space is ZERO");
      return YWE_RESULT_ERROR_NOT_ENOUGH_FREE_SPACE;
    }
  }
  // Passes this writer, not the client it was given, so a disc change can sync and recover this
  // writer's own pending jobs.
  return WriterBase::getBlockFromBytes(bytes, area, allocedBlock, this);
}

YWE_RESULT UserDataFileIOImpl::getCurruentDiscFreeBlockBytes(uint64_t& bytes) {
  YWE_RESULT r = m_usbManager->getCurruentFreeBlockBytes(bytes);
  if (r != 0) {
    WLOG_WARN(L"getCurruentFreeBlockBytes error 0x%08X", r);
    // Stored as well as returned, so writes still in the queue are dropped too.
    setLastManagerError(r, __FILE__, __LINE__);
  }
  return r;
}

// ---- writing ----

YWE_RESULT UserDataFileIOImpl::write(const std::shared_ptr<BufferUserData>& buffer, RQTKYWE::WriterRingBuffer* ring) {
  // Only queues the buffer when a thread is running, and returns 0 either way. A failed write
  // shows up in getLastManagerError or at the next writeSynchronize.
  m_ring = ring;
  // Marked before the message is posted, because the writer may finish with the buffer and reset
  // it before this call returns.
  buffer->setUse();
  auto* msg = new UserDataThreadMsgWrite();
  msg->addData(buffer, m_pParityFile != nullptr, m_lastParityThread, m_parity.get());
  WLOG_DEBUG(L"Post UserDataThreadMsgWrite");
  execOrPostThreadRequest(msg);
  return 0;
}

// Writes what is left in the buffer, if anything, and waits until the queue has been worked off.
// With a null or empty buffer it only waits.
YWE_RESULT UserDataFileIOImpl::flush(const std::shared_ptr<BufferUserData>& buffer, RQTKYWE::WriterRingBuffer* ring) {
  WLOG_DEBUG(L"flush() data.size=%u", static_cast<unsigned>(buffer ? buffer->getDataSize() : 0));
  if (buffer && buffer->getDataSize() > 0) {
    WLOG_DEBUG(L"write %u", static_cast<unsigned>(buffer->getDataSize()));
    YWE_RESULT r = write(buffer, ring);
    if (r != 0) return r;
  }
  WLOG_DEBUG(L"writeSynchronize");
  YWE_RESULT r = writeSynchronize();
  // Checked only after a sync without error, when the earlier writes have been run. A failed check
  // is reported through the stored error.
  if (r == 0 && !beforeDataCheck()) return getLastManagerError();
  return r;
}

YWE_RESULT UserDataFileIOImpl::writeSynchronize() {
  auto* msg = new UserDataThreadMsgSynchronize();
  // The writer drops its own reference as soon as it has handled the message, perhaps before this
  // thread has woken; without a second one the wait would go on in a deleted object.
  msg->addRef();  // ours, kept across the wait
  WLOG_DEBUG(L"Post UserDataThreadMsgSynchronize");
  execOrPostThreadRequest(msg);
  const YWE_RESULT r = msg->wait();
  msg->release();
  WLOG_DEBUG(L"writeSynchronize() result=0x%08X", r);
  return r;
}

// Takes over the message's first reference in both cases. A caller that needs the message
// afterwards must hold one of its own, as writeSynchronize does.
void UserDataFileIOImpl::execOrPostThreadRequest(UserDataThreadMsg* msg) {
  if (m_threadRunning) {
    postThreadMessage(msg);
    return;
  }
  execThreadRequest(msg);
  msg->release();
}

uint32_t UserDataFileIOImpl::OnThreadRun(void*) {
  WLOG_DEBUG(L"+---- UserDataThread start ----+");
  for (;;) {
    void* m = nullptr;
    // Peeks, so the message stays in the queue while it is being handled, and is taken out only at
    // the end of the round.
    if (!waitPeekMessage(m, SC_INFINITE) || m == nullptr) continue;
    auto* msg = static_cast<UserDataThreadMsg*>(m);
    bool exit = false;
    // An exception becomes a stored write error and the thread lives on, so a later synchronize
    // request still gets its answer and the exit request is still read.
    try {
      exit = execThreadRequest(msg);
    } catch (const std::exception& e) {
      WLOG_ERROR(L"exception what=%s", e.what());
      storeError(YWE_RESULT_ERROR_WRITE);
    }
    msg->release();
    // Removes the entry handled above. The message may already be deleted, so the pointer must not
    // be used.
    void* taken = nullptr;
    waitMessage(taken, SC_INFINITE);
    if (exit) break;
  }
  WLOG_DEBUG(L"+---- UserDataThread end ----+");
  return 0;
}

// Handles one message, in the writer thread or directly in the caller, and returns true only for
// the exit request. The message is released by whoever called this.
bool UserDataFileIOImpl::execThreadRequest(UserDataThreadMsg* msg) {
  bool exit = false;
  switch (msg->type()) {
    case UserDataThreadMsg::UD_WRITE_REQ: {
      WLOG_DEBUG(L"UserDataThreadMsg::UD_WRITE_REQ");
      auto* w = static_cast<UserDataThreadMsgWrite*>(msg);
      const YWE_RESULT stored = getLastManagerError();
      if (stored != 0) {
        WLOG_WARN(L"UD_WRITE_REQ: already error exist 0x%08X", stored);
        std::vector<uint64_t> sizes;
        std::vector<std::shared_ptr<BufferUserData>> parity;
        // Even a dropped write has to wait here: the parity thread may still be reading the
        // buffer, which the reset gives up. The results are thrown away.
        w->waitParity(sizes, parity);
        w->data_->reset();
        break;
      }
      WLOG_DEBUG(L"writeImpl start");
      const YWE_RESULT r = writeImpl(w);
      WLOG_DEBUG(L"writeImpl end");
      if (r != 0) setLastManagerError(r, __FILE__, __LINE__);
      break;
    }
    case UserDataThreadMsg::UD_SYNCHRONIZE_REQ:
      WLOG_DEBUG(L"UserDataThreadMsg::UD_SYNCHRONIZE_REQ");
      // Answers with the first error stored by any earlier write, which is how the waiting caller
      // learns of it.
      static_cast<UserDataThreadMsgSynchronize*>(msg)->signal(getLastManagerError());
      break;
    case UserDataThreadMsg::UD_EXIT_REQ:
      WLOG_DEBUG(L"UserDataThreadMsg::UD_EXIT_REQ");
      exit = true;
      break;
    default:
      WLOG_ERROR(L"execThreadRequest() unknown message !");
      UA_ASSERT(false);
  }
  WLOG_DEBUG(L"execThreadRequest() complete. is_exit=%d", exit);
  return exit;
}

// Marks the volume at most once per writer, and only when data is really there, so a new local
// file that receives none does not make the volume dirty.
YWE_RESULT UserDataFileIOImpl::checkMarkVolumeDirty() {
  if (m_volumeMarkedDirty) return 0;
  if (!m_volume->markVolumeDirty(FS_FLUSH_POSTPONE)) {
    WLOG_WARN(L"ERROR : delayed KVXFSCTL_MARK_VOLUME_DIRTY");
    return YWE_RESULT_ERROR_MARK_VOLUME_DIRTY;
  }
  m_volumeMarkedDirty = true;
  WLOG_DEBUG(L"delayed MARK_VOLUME_DIRTY success.");
  return 0;
}

// Takes one buffer through dirty mark, parity, job and write check. Each early return before the
// job exists first waits for the parity thread and then resets the buffer, in that order.
YWE_RESULT UserDataFileIOImpl::writeImpl(UserDataThreadMsgWrite* msg) {
  std::shared_ptr<BufferUserData> buffer = msg->data_;
  std::vector<uint64_t> sizes;
  std::vector<std::shared_ptr<BufferUserData>> parity;
  if (buffer->getDataSize() > 0) {
    YWE_RESULT r = checkMarkVolumeDirty();
    if (r != 0) {
      msg->waitParity(sizes, parity);
      buffer->reset();
      return r;
    }
  }
  // Kept in a local because the buffer's flag is cleared for its next use, while the end of this
  // method still needs it.
  const bool isWhenClose = buffer->m_isWhenClose;
  buffer->m_isWhenClose = false;
  WLOG_DEBUG(L"dataSize=%u isWhenClose=%s", static_cast<unsigned>(buffer->getDataSize()),
             isWhenClose ? "true" : "false");
  WLOG_DEBUG(L"[####]pMsg->waitParity(vecBodySize, vecParity)");
  if (msg->waitParity(sizes, parity)) {
    WLOG_WARN(L"waitParity error");
    buffer->reset();
    return 0xFFFFFFFDu;
  }

  // The head of a new file goes to the head cache once it is on the disc;
  // the job may hand the buffer back to the ring before that.
  std::vector<uint8_t> head;
  // Only the first data of the file is copied, up to m_headCacheSize bytes.
  if (!m_headCacheDone && buffer->getDataSize() > 0) {
    const int64_t n = std::min<int64_t>(m_headCacheSize, buffer->getDataSize());
    head.assign(buffer->getData(), buffer->getData() + n);
  }

  auto job = std::make_shared<UserDataWriteController>(this, buffer, parity, sizes);
  uint64_t before = 0, after = 0;
  YWE_RESULT r = updateDefectReportCounter(&before, &after);
  WLOG_DEBUG(L"[####]updateDefectReportCounter() resut=%d", static_cast<int>(r));
  if (r != 0) return r;

  r = writeAndCheck(job);
  // Done on success and failure alike, so a failed write does not leave the exclusive mode on or
  // keep the job's buffers.
  exitExclusiveMode(true);
  job.reset();
  if (r == 0) {
    if (!head.empty()) {
      // Set before the attempt, so a failed cache write is not tried again with later data that is
      // no longer the head. The failure is only logged, since the data itself is on the disc.
      m_headCacheDone = true;
      auto cache = std::make_shared<BufferUserData>(head.data(), static_cast<int64_t>(head.size()));
      YWE_RESULT c = writeFileCache(cache);
      if (c != 0) WLOG_WARN(L"writeFileCache() result=0x%08X", c);
    }
    // The closing parity covered an unfinished group, so data that follows has to start a new one.
    if (isWhenClose) m_parity->reset();
  }
  return r;
}

// Stores the file's head in the cache folder under its unique id in hexadecimal, so id 255 becomes
// "ff". With no folder set there is nothing to do, and that counts as success.
YWE_RESULT UserDataFileIOImpl::writeFileCache(const std::shared_ptr<BufferUserData>& buffer) {
  std::wstring path = TqfsCtrlVolume::m_cacheFolderPath;
  if (path.empty()) return 0;
  if (path.back() != L'/') path += L'/';
  uint64_t id = 0;
  if (!m_pFile->getUniqueId(id)) return YWE_RESULT_ERROR_OPEN_ERROR;
  m_uniqueId = id;
  wchar_t name[32];
  swprintf(name, 32, L"%llx", static_cast<unsigned long long>(id));
  path += name;
  // Made in the head-cache folder only as a new file of this process's own.
  TQFSFile cache(true, TQFSFile::NRT);
  if (!cache.createFile(path, TQFSFile::ACCESS_WRITE, 0, nullptr, TQFSFile::CREATE_ALWAYS, 0x80, nullptr, 0600)) {
    WLOG_WARN(L"cache file[%ls] createFile() error:", path.c_str());
    return YWE_RESULT_ERROR_OPEN_ERROR;
  }
  const int64_t want = std::min<int64_t>(m_headCacheSize, buffer->getDataSize());
  int64_t n = want;
  // A short write counts as failure, and the cache file is then closed and removed so that no
  // cut-off head stays behind.
  if (cache.writeFile(buffer->getData(), n) && n == want) {
    WLOG_DEBUG(L"writing the cache file. size=%lld, path=[%ls]. SUCCESS", static_cast<long long>(n), path.c_str());
    cache.closeFile();
    return 0;
  }
  WLOG_WARN(L"cache file[%ls] writeFile() error:", path.c_str());
  cache.closeFile();
  ::unlink(writer_detail::narrow(path).c_str());
  return YWE_RESULT_ERROR_WRITE;
}

// The exit request goes behind the messages already queued, so these are handled before the thread
// ends. A second call does nothing, as the flag is then cleared.
void UserDataFileIOImpl::waitForWriterThreadExit() {
  if (!m_threadRunning) return;
  auto* msg = new UserDataThreadMsgExitReq();
  WLOG_DEBUG(L"Post UserDataThreadMsgExitReq");
  postThreadMessage(msg);
  RunStop(SC_INFINITE);
  // Cleared only after the thread has stopped; from here on requests run in the caller.
  m_threadRunning = false;
}

}  // namespace BrelunFileIO
