/*
 * Runs write jobs against a disc volume: it reserves blocks, holds the volume in exclusive mode,
 * checks for defects and repeats failed writes. A job enters through writeProc, and its own
 * writeProcImpl sends data through writeFile, which notes R media failures in m_rewriteCondition
 * instead of returning them. beforeDataCheckProcess then lets chkDefect flush and check the areas,
 * and either commits the job or rolls it back and writes it again. The jobs share the writer's
 * volume, its USBManager, the wait and end queues and m_retriesExhausted, which makes a check fail
 * without another attempt once it is set.
 */
#include "writer_base.h"

#include <codecvt>
#include <locale>

#include "ctrl_volume.h"
#include "tqfs_file.h"
#include "tqfs_volume.h"
#include "writer_log.h"

namespace BrelunFileIO {

namespace writer_detail {
// Encodes each wide character as UTF-8, with one to four bytes depending on its value. For 0xE9
// the upper bits give 0xC3 and the lower six give 0xA9.
std::string narrow(const std::wstring& w) {
  std::string out;
  out.reserve(w.size());
  for (wchar_t c : w) {
    uint32_t u = static_cast<uint32_t>(c);
    if (u < 0x80) {
      out += static_cast<char>(u);
    } else if (u < 0x800) {
      out += static_cast<char>(0xC0 | (u >> 6));
      out += static_cast<char>(0x80 | (u & 0x3F));
    } else if (u < 0x10000) {
      out += static_cast<char>(0xE0 | (u >> 12));
      out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (u & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (u >> 18));
      out += static_cast<char>(0x80 | ((u >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (u & 0x3F));
    }
  }
  return out;
}
}  // namespace writer_detail

// Both hooks are empty until someone sets them, so updateDiskFreeSpaceInfo tests them before
// calling. They are static and therefore shared by all writers.
std::function<bool(uint64_t)> WriterBase::s_packedWriterNotSyncHook;
std::function<void(uint64_t)> WriterBase::s_realFileNotSyncHook;

WriterBase::WriterBase() : m_volume(std::make_shared<TQFSVolume>()) {}

WriterBase::~WriterBase() {
  if (m_exclusiveMode) exitExclusiveMode(false);
}

// This has to run before init, getBlockFromBytes, reReadFreeSpace or a defect check, since they
// all use m_usbManager without testing it.
YWE_RESULT WriterBase::createUsbManager(USBManager::Mode mode) {
  m_usbManager = USBManager::factory(m_volume, mode);
  return 0;
}

bool WriterBase::openVolume(const std::wstring& path) {
  m_volumePath = path;
  if (!m_volume->isOpen()) m_volume->openVolume(path);
  return m_volume->isOpen();
}

// The byte count is turned into blocks before reserving. A drive cache sync error is returned but
// not stored as the last error, so the caller has to act on the return value.
YWE_RESULT WriterBase::getBlockFromBytes(uint64_t bytes, UsbBlockArea& area, uint32_t allocedBlock,
                                         ReservationClient* engine) {
  YWE_RESULT r =
      m_usbManager->reservFreeBlock(writer_detail::blocksOf(static_cast<int64_t>(bytes)), area, allocedBlock, engine);
  if (r != 0) {
    WLOG_WARN(L"ERROR : WriterBase::getBlockFromBytes %08X\n", r);
    if (r != BrelunFileIOErrors::YWE_RESULT_ERROR_SYNC_DRIVE_CACHE) setLastManagerError(r, __FILE__, __LINE__);
  }
  return r;
}

void WriterBase::setLastManagerError(YWE_RESULT code, const char* file, int line) {
  if (m_errorSink) m_errorSink(code, file, line);
}

int64_t WriterBase::getNotSyncBufferSize(const JobQueue& queue) const {
  int64_t sum = 0;
  for (const auto& job : queue) sum += job->getWriteSizeBytes();
  return sum;
}

YWE_RESULT WriterBase::enterExclusiveMode() {
  if (!m_volume->enterExclusiveMode()) return BrelunFileIOErrors::YWE_RESULT_ERROR_ENTER_EXCLUSIVE_MODE;
  m_exclusiveMode = true;
  return 0;
}

// Does nothing when exclusive mode isn't held, so it can be called on paths that may not have
// entered it. Free space is read while the mode is still held, and if that fails, the mode stays
// held and the error is returned.
YWE_RESULT WriterBase::exitExclusiveMode(bool updateFreeSpace) {
  if (!m_exclusiveMode) return 0;
  if (updateFreeSpace) {
    YWE_RESULT r = updateDiskFreeSpaceInfo();
    if (r != 0) {
      WLOG_WARN(L"updateDiskFreeSpaceInfo() error");
      return r;
    }
  }
  m_volume->exitExclusiveMode();
  m_exclusiveMode = false;
  return 0;
}

YWE_RESULT WriterBase::updateDiskFreeSpaceInfo() {
  // In new-write mode the unsynchronised amount is the sum of both queues: 65536 bytes waiting and
  // 131072 written but uncommitted give 196608. The other mode has one job at a time and uses the
  // stored size.
  const bool newWrite = TqfsCtrlVolume::getNewWrite();
  const uint64_t notSync = newWrite ? static_cast<uint64_t>(getNotSyncBufferSize(m_writeControllerWait) +
                                                            getNotSyncBufferSize(m_writeControllerEnd))
                                    : static_cast<uint64_t>(m_notSyncBufferSize);
  WLOG_DEBUG(L"notSyncBufferSize=%llu", static_cast<unsigned long long>(notSync));
  const bool packed = s_packedWriterNotSyncHook && s_packedWriterNotSyncHook(notSync);
  // The packed hook's result tells whether it took the figure. If it didn't, new-write mode offers
  // it to the other hook, while the other mode returns without reading the disc's free space.
  if (!packed) {
    if (!newWrite) return 0;
    if (s_realFileNotSyncHook) s_realFileNotSyncHook(notSync);
  }
  uint64_t capacity = 0, freeSpace = 0;
  YWE_RESULT r = TqfsCtrlVolume::getDiskFreeSpace(m_volumePath, capacity, freeSpace, true);
  WLOG_DEBUG(L"getDiskFreeSpace() result=[0x%08x] mediaCapacity=[%llu] freeSpace=[%llu]", r,
             static_cast<unsigned long long>(capacity), static_cast<unsigned long long>(freeSpace));
  return r;
}

bool WriterBase::reReadFreeSpace() {
  YWE_RESULT r = m_usbManager->reReadUSB();
  if (r != 0) {
    WLOG_WARN(L"ERROR : reReadUSB() error\n");
    setLastManagerError(r, __FILE__, __LINE__);
    return false;
  }
  return true;
}

// Takes the present defect counter as the starting point, so that only later rises are seen as new
// defects. A counter that can't be read doesn't make init fail.
YWE_RESULT WriterBase::init() {
  uint64_t counter = 0;
  if (m_volume->getDefectReportCounter(counter)) m_usbManager->setDefectReportCounter(counter);
  return 0;
}

// The new value replaces the stored one, so each rise shows up in a single comparison.
YWE_RESULT WriterBase::updateDefectReportCounter(uint64_t* before, uint64_t* after) {
  *before = m_usbManager->getDefectReportCounter();
  uint64_t counter = 0;
  if (!m_volume->getDefectReportCounter(counter)) {
    setLastManagerError(BrelunFileIOErrors::YWE_RESULT_ERROR_DEFECT_COUNTER, __FILE__, __LINE__);
    return BrelunFileIOErrors::YWE_RESULT_ERROR_DEFECT_COUNTER;
  }
  m_usbManager->setDefectReportCounter(counter);
  *after = counter;
  return 0;
}

// The return value tells only whether the check could be made, and the verdict is in needRewrite.
// It starts as true when the job already carries a rewrite condition.
bool WriterBase::chkDefect(const std::vector<UsbBlockArea>& areas, bool& needRewrite, REWRITE_CONDITION condition) {
  needRewrite = condition != REWRITE_NONE;
  if (!m_volume->syncDriveCache()) {
    needRewrite = true;
  } else {
    m_allocedBlock = 0;
    // Verifying is skipped once a rewrite is certain, and the first bad area ends the loop because
    // the job is written again as a whole.
    if (!needRewrite && needVerifyRange() && TqfsCtrlVolume::isRMedia()) {
      for (const auto& a : areas) {
        if (!m_volume->verifyRange(a.m_zoneId, a.m_startBlock, a.m_numBlocks)) {
          needRewrite = true;
          break;
        }
      }
    }
  }
  // The counter is read even when a rewrite is already decided. Otherwise the defects of this
  // attempt would be counted against the next one.
  uint64_t before = 0, after = 0;
  if (updateDefectReportCounter(&before, &after) != 0) return false;
  if (needRewrite) {
    WLOG_DEBUG(L"INFO : CRCErrorHappen. (defect counter=%d)\n", static_cast<int>(after));
  } else if (before != after) {
    // A rise from 4 to 5, say, forces a rewrite on R media only. On other media it is just logged.
    if (TqfsCtrlVolume::isRMedia()) needRewrite = true;
    WLOG_DEBUG(L"INFO : defect counter up %d\n", static_cast<int>(after));
  }
  return true;
}

bool WriterBase::beforeDataCheck() {
  if (!m_jobAwaitingCheck) return true;
  // The job is taken out of the member before it is checked, so a second call finds nothing
  // waiting and returns true.
  JobPtr job = std::move(m_jobAwaitingCheck);
  m_jobAwaitingCheck.reset();
  return job->beforeDataCheckProcess();
}

void WriterBase::initWriteArea() {
  // Only waiting jobs are cleared. Those in the end queue keep their reservation data.
  for (auto& job : m_writeControllerWait) {
    job->clearReservation();
    job->m_writeAreas.clear();
    job->m_rewriteCondition = REWRITE_NONE;
  }
}

void WriterBase::resetWriteErrorData() {
  m_writeControllerWait.clear();
  m_writeControllerEnd.clear();
}

void WriterBase::writePostProccess(const JobPtr& job) { job->writeCompleteProccess(); }

// ---- WriteControllerBase ----

WriterBase::WriteControllerBase::WriteControllerBase(WriterBase* writer) : m_writer(writer) {}

// Gives back the references that holdFile took, one for each entry, so a file held twice is
// released twice.
WriterBase::WriteControllerBase::~WriteControllerBase() {
  for (auto& f : m_heldFiles)
    if (f) f->relRef();
}

void WriterBase::WriteControllerBase::holdFile(const std::shared_ptr<TQFSFile>& file) {
  file->addRef();
  m_heldFiles.push_back(file);
}

void WriterBase::WriteControllerBase::clearReservation() {
  m_reserveZoneId = m_reserveStartBlock = m_reserveTotalBlocks = 0;
  m_bodyOldFilePointerBlock = 0;
  m_parityZoneId = m_parityStartBlock = m_parityTotalBlocks = 0;
  m_parityOldFilePointerBlock = 0;
}

bool WriterBase::WriteControllerBase::chkDefect(bool& needRewrite) {
  std::vector<UsbBlockArea> areas;
  for (const auto& a : m_writeAreas) areas.push_back(a.area);
  return m_writer->chkDefect(areas, needRewrite, m_rewriteCondition);
}

// R media only seeks back, while other media use rollbackFilePointer. The first failure ends the
// loop, and files handled before it stay rolled back.
bool WriterBase::WriteControllerBase::defectRollbackProc() {
  for (auto& a : m_writeAreas) {
    bool ok = TqfsCtrlVolume::isRMedia() ? a.file->seek(a.savedFilePointer)
                                         : a.file->rollbackFilePointer(a.savedFilePointer);
    if (!ok) {
      m_writer->setLastManagerError(BrelunFileIOErrors::YWE_RESULT_ERROR_ROLLBACK, __FILE__, __LINE__);
      return false;
    }
  }
  return true;
}

bool WriterBase::WriteControllerBase::callWriteFile(TQFSFile* file, const uint8_t* data, int64_t& length) {
  return file->writeFile(data, length);
}

uint32_t WriterBase::WriteControllerBase::maxRetryNumber() const {
  return TqfsCtrlVolume::isRMedia() ? TqfsCtrlVolume::m_maxWriteRetryR : 7;
}

bool WriterBase::WriteControllerBase::addFileAllocation(TQFSFile* file, const UsbBlockArea& area) {
  if (!file->addFileAllocation(area)) {
    WLOG_WARN(L"ERROR : YWE_RESULT_ERROR_ADD_FILE_ALLOCATION ErrorCode=%08x\n", file->getLastError());
    m_writer->setLastManagerError(BrelunFileIOErrors::YWE_RESULT_ERROR_ADD_FILE_ALLOCATION, __FILE__, __LINE__);
    return false;
  }
  return true;
}

bool WriterBase::WriteControllerBase::allocationWithRotationCounter(TQFSFile* file, const UsbBlockArea& area,
                                                                    bool /*rotate*/) {
  // On a rewrite the file already has blocks for this range, so R media swaps them at the current
  // file pointer. Adding an allocation instead would make the file longer by the same data again.
  if (m_isAlreadyWrite && TqfsCtrlVolume::isRMedia()) {
    const int64_t pointer = file->getFilePointer();
    const uint32_t block = static_cast<uint32_t>(pointer < 0 ? 0 : pointer / writer_detail::kBlockBytes);
    if (!file->reallocateFileRange(block, area)) {
      m_writer->setLastManagerError(BrelunFileIOErrors::YWE_RESULT_ERROR_REALLOCATE_FILE_RANGE, __FILE__, __LINE__);
      return false;
    }
    return true;
  }
  return addFileAllocation(file, area);
}

// Retries come through here too, so outside new-write mode the track information is marked dirty
// before each attempt.
bool WriterBase::WriteControllerBase::writeProc(WriterBase* writer) {
  if (!TqfsCtrlVolume::getNewWrite()) USBManagerR::trackInfomationDirty();
  return writeProcImpl(writer);
}

bool WriterBase::WriteControllerBase::writeFile(TQFSFile* file, const uint8_t* data, int64_t& length) {
  WLOG_DEBUG(L"write size=%lld", static_cast<long long>(length));
  // After one failure the remaining pieces of the job are skipped and reported as written. The
  // caller's loop runs to its end, and the whole job is repeated later.
  if (m_rewriteCondition != REWRITE_NONE) {
    WLOG_DEBUG(L"re-write condition is already true. ignore this writing, and perform the re-writing process to "
               L"continue.");
    return true;
  }
  const int64_t requested = length;
  if (callWriteFile(file, data, length)) {
    // A call that succeeds but writes nothing of a non-empty request counts as a failure that
    // needs a rewrite. A request for 0 bytes that writes 0 is fine.
    if (length == 0 && requested != 0) m_rewriteCondition = REWRITE_ZERO_WRITTEN;
    return true;
  }
  if (TqfsCtrlVolume::isRMedia()) {
    m_rewriteCondition = requested == 0 ? REWRITE_ZERO_WRITTEN : REWRITE_WRITE_FAILED;
    return true;
  }
  m_writer->setLastManagerError(BrelunFileIOErrors::YWE_RESULT_ERROR_WRITE, __FILE__, __LINE__);
  return false;
}

bool WriterBase::WriteControllerBase::u2ReserveWriteRange(const UsbBlockArea& area) {
  if (m_isAlreadyWrite)
    WLOG_DEBUG(L"KVXFSCTL_RESERVE_WRITE_RANGE (for retry) zoneId=%u, blockOffset=0x%08X numberOfBlocks=0x%08X",
               area.m_zoneId, area.m_startBlock, area.m_numBlocks);
  WLOG_DEBUG(L"KVXFSCTL_RESERVE_WRITE_RANGE zoneId=[%u], blockOffset=[0x%08X(LBN)] (0x%08X(LSN)) numberOfBlocks=0x%08X",
             area.m_zoneId, area.m_startBlock, area.m_startBlock + 4096, area.m_numBlocks);
  if (!m_writer->m_volume->reserveWriteRange(area.m_zoneId, area.m_startBlock, area.m_numBlocks)) {
    m_rewriteCondition = REWRITE_RESERVE_FAILED;
    return false;
  }
  return true;
}

// Prepares for a new attempt but doesn't write. The rollback must come before the areas are
// cleared, because the base version finds the files and their saved pointers in them.
bool WriterBase::WriteControllerBase::rewrite(bool reRead) {
  if (!defectRollbackProc()) return false;
  if (reRead && !m_writer->reReadFreeSpace()) return false;
  m_writeAreas.clear();
  m_rewriteCondition = REWRITE_NONE;
  return true;
}

bool WriterBase::WriteControllerBase::beforeDataCheckProcess() {
  using namespace BrelunFileIOErrors;
  WriterBase* w = m_writer;
  setup();
  bool result = false;
  uint32_t i = 0;
  if (!w->m_retriesExhausted) {
    for (;;) {
      bool needRewrite = false;
      if (!chkDefect(needRewrite)) {
        result = false;
        break;
      }
      if (!needRewrite) {
        writeCompleteProccess();
        result = true;
        break;
      }
      if (!isDefectTimeRewrite()) {
        w->setLastManagerError(YWE_RESULT_ERROR_WRITE, __FILE__, __LINE__);
        result = false;
        break;
      }
      // The count is of rewrites, not writes: with a limit of 3, the data is written up to four
      // times and checked after each write before giving up.
      if (i >= maxRetryNumber()) {
        WLOG_WARN(L"<FS>brelun write retry over(%d)\n", static_cast<int>(i));
        w->m_retriesExhausted = true;
        w->setLastManagerError(YWE_RESULT_ERROR_RETRY_OVER, __FILE__, __LINE__);
        result = false;
        break;
      }
      // Exclusive mode is left before the rewrite, as the user data job's writeProcImpl enters it
      // again. m_isAlreadyWrite makes that pass replace the blocks of the range instead of
      // extending the file.
      w->exitExclusiveMode(false);
      m_isAlreadyWrite = true;
      const bool rolledBack = defectRollbackProc();
      i += 1;
      if (rolledBack && w->reReadFreeSpace()) {
        // Clearing waits until the rollback has used the areas. Resetting the condition is just as
        // necessary, since writeFile would otherwise skip all data of the new attempt.
        m_writeAreas.clear();
        m_rewriteCondition = REWRITE_NONE;
        WLOG_DEBUG(L"brelun write retry : %d\n", static_cast<int>(i));
        if (writeProc(nullptr)) continue;
      }
      if (w->m_retriesExhausted) {
        w->setLastManagerError(YWE_RESULT_ERROR_RETRY_OVER, __FILE__, __LINE__);
        return false;
      }
      w->exitExclusiveMode(true);
      WLOG_DEBUG(L"state Defect");
      return false;
    }
  }
  if (w->m_retriesExhausted) {
    w->setLastManagerError(YWE_RESULT_ERROR_RETRY_OVER, __FILE__, __LINE__);
    result = false;
  }
  // After at least one rewrite the free space has changed in ways the first reservation didn't
  // cover, so it is read again before exclusive mode is left.
  w->exitExclusiveMode(i > 0);
  WLOG_DEBUG(i > 0 ? L"state Defect" : L"state not Defect");
  return result;
}

}  // namespace BrelunFileIO
