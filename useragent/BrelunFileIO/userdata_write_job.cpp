// Write jobs of the disc writer: a buffer and the parity it completes are
// written into one reservation at the track's next writable block, body and
// parity interleaved, and committed at once or after the drive's window.
#include <algorithm>
#include <cstring>

#include "buffers.h"
#include "ctrl_volume.h"
#include "tqfs_file.h"
#include "tqfs_volume.h"
#include "userdata_file_io.h"
#include "writer_log.h"

namespace BrelunFileIO {

using namespace BrelunFileIOErrors;
using writer_detail::kBlockBytes;
using Job = UserDataFileIOImpl::UserDataWriteController;

// m_pParityInfo is created only when parity buffers come in, so a null pointer is what tells the
// rest of the job that it has no parity. m_totalBytes is summed here once and later used as the
// parity's share of the allocation and as the length added to the committed parity size.
UserDataFileIOImpl::UserDataWriteController::UserDataWriteController(
    UserDataFileIOImpl* parent, const std::shared_ptr<BufferUserData>& data,
    const std::vector<std::shared_ptr<BufferUserData>>& parity, const std::vector<uint64_t>& dividedSizes)
    : WriteControllerBase(parent), m_bodyPieceSizes(dividedSizes), m_parityBuffers(parity), m_pParent(parent) {
  m_BodyInfo.m_pData = data;
  if (!parity.empty()) {
    m_pParityInfo = std::make_shared<WriteInfoParity>();
    m_pParityInfo->m_buffers = parity;
    for (const auto& p : parity) m_pParityInfo->m_totalBytes += p->getDataSize();
  }
}

// The buffer reset here is the one the job holds at its end, which may be the RUB-padded
// replacement from swapToNewBuffer. That method has already reset the buffer it replaced.
UserDataFileIOImpl::UserDataWriteController::~UserDataWriteController() {
  if (m_BodyInfo.m_pData) {
    WLOG_DEBUG(L"m_pUserData reset size=%u", static_cast<unsigned>(m_BodyInfo.m_pData->getDataSize()));
    m_BodyInfo.m_pData->reset();
  }
}

int64_t Job::getWriteSizeBytes() const { return m_BodyInfo.m_pData ? m_BodyInfo.m_pData->getDataSize() : 0; }

// User data gets fewer tries than the base class allows on media other than R: 3 here against 7
// there.
uint32_t Job::maxRetryNumber() const { return TqfsCtrlVolume::isRMedia() ? TqfsCtrlVolume::m_maxWriteRetryR : 3; }

// The front attaches a parity stream only when it was set up for this
// opening (and consistent with the body), so its presence is the file's
// parity-usable mark.
bool Job::isNowGenerateParity() const { return TqfsCtrlVolume::m_generateParity && m_pParent->m_pParityFile; }

// Body and parity areas are checked as one list, so a defect in either one has the whole job
// written again. An m_rewriteCondition left by writeFile or by a failed reservation asks for the
// rewrite by itself.
bool Job::chkDefect(bool& needRewrite) {
  std::vector<UsbBlockArea> areas = m_BodyInfo.m_writeAreas;
  if (m_pParityInfo) areas.insert(areas.end(), m_pParityInfo->m_writeAreas.begin(), m_pParityInfo->m_writeAreas.end());
  return m_pParent->chkDefect(areas, needRewrite, m_rewriteCondition);
}

// The two modes undo the pointer differently because writeProcImpl moves it differently. In
// new-write mode a job with a rewrite condition returns before the pointer advances, so only the
// saved value is right. In the other mode the pointer has been advanced by m_newDataBytes even
// when writeFile skipped the data, so the same amount is taken off again.
bool Job::defectRollbackProc() {
  if (m_pParent->isNewWriteMode())
    m_pParent->m_currentFilePointer = m_BodyInfo.m_saveCurrentFilePointer;
  else
    m_pParent->m_currentFilePointer -= m_BodyInfo.m_newDataBytes;
  userBufferSizeRollbackProc();
  return true;
}

// The sizes are saved only in new-write mode, so the other mode returns at once. A saved 0 counts
// as nothing recorded and leaves the buffer's size alone. The values go to the buffer the job
// holds now, even if a padded one has replaced the first.
void Job::userBufferSizeRollbackProc() {
  if (!m_pParent->isNewWriteMode()) return;
  WLOG_DEBUG(L"[####]m_BodyInfo.m_saveDataSize=%lu", static_cast<unsigned long>(m_BodyInfo.m_saveDataSize));
  if (m_BodyInfo.m_saveDataSize != 0) m_BodyInfo.m_pData->setUsedSize(m_BodyInfo.m_saveDataSize);
  WLOG_DEBUG(L"[####]m_BodyInfo.m_savePreReadSize=%lu", static_cast<unsigned long>(m_BodyInfo.m_savePreReadSize));
  if (m_BodyInfo.m_savePreReadSize != 0) m_BodyInfo.m_pData->setPreReadSize(m_BodyInfo.m_savePreReadSize);
}

void Job::writeCompleteProccess() {
  UserDataFileIOImpl* p = m_pParent;
  // In new-write mode a job is committed later, when other jobs may already have moved
  // m_writtenEnd, so the job's own m_endOffset is used. In the other mode the check directly
  // follows the write and the shared value still belongs to this job.
  const int64_t end = p->isNewWriteMode() ? m_endOffset : p->m_writtenEnd;
  // The zero padding of a partial last RUB is not file data.
  const int64_t dataEnd = m_BodyInfo.m_saveCurrentFilePointer + m_BodyInfo.m_newDataBytes;
  // With a saved pointer of 0, 100000 new bytes and a padded end of 131072, the committed size
  // becomes 100000. The inner max keeps a larger size committed earlier, and the outer min limits
  // the result to the end of what this job wrote.
  p->m_committedWriteSize = std::min(end, std::max(dataEnd, p->m_committedWriteSize));
  WLOG_DEBUG(L"committedWriteSize=%lld", static_cast<long long>(p->m_committedWriteSize));
  // Empty parity areas mean that no parity was placed in this pass, and the committed parity size
  // then stays as it was.
  if (m_pParityInfo && !m_pParityInfo->m_writeAreas.empty())
    p->m_committedWriteSizeParity = m_pParityInfo->m_streamOffset + m_pParityInfo->m_totalBytes;
  // Once the status has left FILE_APPEND_INITIAL, rubAdjustAndAllocate no longer takes its append
  // branch for this file. On R media each later write must then start exactly at the allocated
  // end.
  if (p->m_pFile->getAppendStatus() == TQFSFile::FILE_APPEND_INITIAL) {
    p->m_pFile->setAppendStatus(TQFSFile::FILE_APPEND_WROTE);
    WLOG_DEBUG(L"update append status, from FILE_APPEND_INITIAL to FILE_APPEND_WROTE");
  }
}

// The buffer is zeroed and marked as used over its full size, so whatever the caller doesn't fill
// is written out as zeros and counts in getDataSize. Allocation can throw.
std::shared_ptr<BufferUserData> Job::createNewBuffer(size_t size) {
  auto b = std::make_shared<BufferUserData>();
  b->setSize(static_cast<int64_t>(size));
  b->zeroClear();
  b->setUsedSize(static_cast<int64_t>(size));
  return b;
}

// Pass copy as false when the new buffer has been filled already, as readFileExistingArea does.
// With copy, the old data lands at the head and the tail keeps its zeros. The pre-read size is
// taken from the old buffer before its reset and carried over to the new one.
void Job::swapToNewBuffer(const std::shared_ptr<BufferUserData>& buffer, bool copy) {
  if (copy) {
    UA_ASSERT(static_cast<int64_t>(buffer->getBufferSize()) >= m_BodyInfo.m_pData->getDataSize());
    std::memcpy(buffer->getData(), m_BodyInfo.m_pData->getData(), static_cast<size_t>(m_BodyInfo.m_pData->getDataSize()));
  }
  const int64_t preRead = m_BodyInfo.m_pData->getPreReadSize();
  m_BodyInfo.m_pData->reset();
  m_BodyInfo.m_pData = buffer;
  buffer->setPreReadSize(preRead);
  buffer->setUse();
}

// Reads one whole RUB, so the pointer must be RUB-aligned and data must have room for a full RUB.
// A failed seek and a failed read return different codes. The count in got is not compared with
// the RUB size, so a short read also returns 0.
YWE_RESULT Job::readRub(uint8_t* data, int64_t pointer) {
  const int64_t rub = static_cast<int64_t>(USBManager::getRubBytes());
  UA_ASSERT(pointer % rub == 0);
  if (!m_pParent->m_pFile->seek(pointer)) return YWE_RESULT_ERROR_SETFILEPOINTER;
  UA_ASSERT(m_pParent->m_pFile->getFilePointer() == pointer);
  int64_t got = 0;
  if (!m_pParent->m_pFile->readFile(data, rub, got)) return YWE_RESULT_ERROR_READ;
  return 0;
}

// Replaces the job's buffer with one that covers whole RUBs, keeping the file's present bytes
// around the new data. With a RUB of 65536, a write of 100000 bytes at 65536 covers 65536 to
// 196608. If the file reaches past 131072, the RUB there is read into buffer offset 65536, and the
// new data is then copied over the first 100000 bytes. The swap comes last, so a failed read
// leaves the job with its own buffer.
YWE_RESULT Job::readFileExistingArea(size_t writeAreaSize, int64_t writeStart, bool startAligned, int64_t writeEnd,
                                     bool endAligned) {
  const int64_t rub = static_cast<int64_t>(USBManager::getRubBytes());
  std::shared_ptr<BufferUserData> nb;
  try {
    nb = createNewBuffer(writeAreaSize);
  } catch (const std::exception& e) {
    WLOG_WARN(L"exception what=%s", e.what());
    // A failed buffer allocation is turned into a result code here, so the exception doesn't
    // travel up through the write path.
    return 0xFFFFFFFDu;
  }
  WLOG_DEBUG(L"buffer new size = %u", static_cast<unsigned>(writeAreaSize));
  const int64_t fileSize = m_pParent->m_pFile->getFileSize();
  bool headRead = false, tailRead = false;
  YWE_RESULT r = 0;
  // A first RUB that starts at or beyond the end of the file holds nothing to keep, so it is not
  // read and its bytes stay zero.
  if (!startAligned && writeStart < fileSize) {
    r = readRub(nb->getData(), writeStart);
    headRead = true;
  }
  // When the write lies within one RUB, the first and last RUB are the same and the head read has
  // fetched it already. Reading again is skipped by comparing writeEnd - rub with writeStart.
  if (r == 0 && !endAligned && writeEnd - rub < fileSize && !(headRead && writeEnd - rub == writeStart)) {
    r = readRub(nb->getData() + (writeEnd - rub - writeStart), writeEnd - rub);
    tailRead = true;
  }
  if (r != 0) return r;
  int64_t copyOffset = 0;
  if (!headRead && !tailRead) {
    WLOG_DEBUG(L"no read to base data.");
  } else {
    copyOffset = m_pParent->m_currentFilePointer - writeStart;
    UA_ASSERT(m_pParent->m_currentFilePointer >= writeStart);
    UA_ASSERT(copyOffset <= rub);
  }
  std::memcpy(nb->getData() + copyOffset, m_BodyInfo.m_pData->getData(),
              static_cast<size_t>(m_BodyInfo.m_pData->getDataSize()));
  swapToNewBuffer(nb, false);
  return 0;
}

// Widens the write to whole RUBs, picks plain extension or append, and leaves m_writeAreas filled.
// The job's buffer may have been replaced by a padded one on return, so sizes that describe the
// caller's data must be taken before this call.
YWE_RESULT Job::rubAdjustAndAllocate() {
  UserDataFileIOImpl* p = m_pParent;
  const int64_t A = p->m_fileAllocatedSize;
  const int64_t D = m_BodyInfo.m_pData->getDataSize();
  const auto [startAligned, startRem] = isRubAdjust(p->m_currentFilePointer);
  const int64_t start = startAligned ? p->m_currentFilePointer : toRubAdjust(p->m_currentFilePointer, AJUST_DOWN);
  WLOG_DEBUG(L"[####]write_start_point=%llu, m_pParent->m_currentFilePointer=%llu", static_cast<unsigned long long>(start),
             static_cast<unsigned long long>(p->m_currentFilePointer));
  WLOG_DEBUG(L"[####]m_BodyInfo.m_pData->getDataSize()=%u", static_cast<unsigned>(D));
  const int64_t rawEnd = start + D;
  const bool endAligned = isRubAdjust(rawEnd).first;
  // With a RUB of 65536, a write of 100000 bytes from 0 has a raw end of 100000, which is rounded
  // up to 131072. An end already on a RUB boundary is kept, so a full buffer gains no extra RUB.
  const int64_t end = endAligned ? rawEnd : toRubAdjust(rawEnd, AJUST_UP);
  const int64_t areaSize = end - start;
  const int appendStatus = p->m_pFile->getAppendStatus();
  WLOG_DEBUG(L"[####]currentFilePointer=%lld, dataSize=%u, write_start_point=%lld, write_end_point=%lld, "
             L"write_area_size=%u",
             static_cast<long long>(p->m_currentFilePointer), static_cast<unsigned>(D), static_cast<long long>(start),
             static_cast<long long>(end), static_cast<unsigned>(areaSize));
  WLOG_DEBUG(L"[####]TqfsCtrlVolume::isRMedia()=%d, [write_start_point=%llu, nowFileSize=%lld], "
             L"[m_pParent->m_pFile->getAppendStatus()=%d, TQFSFile::FILE_APPEND_INITIAL=%d]",
             TqfsCtrlVolume::isRMedia(), static_cast<unsigned long long>(start), static_cast<long long>(A), appendStatus,
             static_cast<int>(TQFSFile::FILE_APPEND_INITIAL));

  bool append = false;
  // On R media the start must meet the allocated end. The one exception is a file still in
  // FILE_APPEND_INITIAL, whose last RUB is moved to new blocks by the append branch. Any other
  // mismatch is refused before something is allocated.
  if (TqfsCtrlVolume::isRMedia()) {
    if (A == start) {
      append = false;
    } else if (appendStatus == TQFSFile::FILE_APPEND_INITIAL) {
      append = true;
    } else {
      WLOG_WARN(L"Not sequential write (R Media-UserData) write_start_poin=%lld,fileAllocatedSize=%lld ",
                static_cast<long long>(start), static_cast<long long>(A));
      return YWE_RESULT_ERROR_NON_SEQUENTIAL_WRITE;
    }
  } else {
    append = appendStatus == TQFSFile::FILE_APPEND_INITIAL && A != start;
  }
  const bool parityNow = isNowGenerateParity();
  const int64_t parityBytes = parityNow && m_pParityInfo ? m_pParityInfo->m_totalBytes : 0;

  if (!append) {
    WLOG_DEBUG(L"file allocated size(append write) = %lld", static_cast<long long>(A));
    AllocateParam param;
    // Only the part beyond the allocated end is requested. With 131072 bytes allocated, a start of
    // 131072 and an end of 262144, that is 131072 bytes, the full write.
    param.bodySize = end - A;
    param.body_area_ = &m_BodyInfo.m_writeAreas;
    // Body pieces and parity go into the same request, which lets the allocator lay them out
    // between each other. writeProcImpl later relies on the first parity area starting right where
    // the first body area ends.
    if (parityNow && m_pParityInfo) {
      param.pieceSizes = m_bodyPieceSizes;
      param.parityBuffers = m_parityBuffers;
      param.paritySize = parityBytes;
      param.parity_area_ = &m_pParityInfo->m_writeAreas;
    }
    const int64_t C = PARITY_DATASYMBOLS_BYTES;
    // Margins are left out only for parity writes outside new-write mode whose pointer is not on a
    // multiple of C. If C were 1048576, a pointer of 2097152 would get margins and 2162688 would
    // not. Testing C > 0 first keeps the modulo from dividing by zero.
    const bool margins = !parityNow || p->isNewWriteMode() || (C > 0 && p->m_currentFilePointer % C == 0);
    YWE_RESULT r = p->allocate_file(param, ALLOC_BLOCKS, margins ? MARGIN_USED : MARGIN_NOT_USED, 0);
    if (r != 0) return r;
    // Partial RUBs at either end have to be filled up before writing, because writeProcImpl
    // asserts that the buffer is a whole number of RUBs.
    if (!startAligned || !endAligned)
      return readFileExistingArea(static_cast<size_t>(areaSize), start, startAligned, end, endAligned);
    return 0;
  }

  // Append write: the first write after reopening a file whose last RUB is
  // partial; the front has put that RUB's bytes at the head of the buffer.
  if (A < start) {
    // Append replaces blocks from start onwards, so start must lie within what is allocated. A
    // start beyond that would leave a gap in the file.
    WLOG_WARN(L"write start position is over the end-of-file. (append write) write_start_poin=%lld,"
              L"fileAllocatedSize=%lld ",
              static_cast<long long>(start), static_cast<long long>(A));
    return YWE_RESULT_ERROR_NON_SEQUENTIAL_WRITE;
  }
  // The area list is copied only while the saved one is empty, so it keeps the state from before
  // the first append even if this branch runs again.
  if (p->m_allocatedAreas_onBeforeAppend.empty()) p->m_allocatedAreas_onBeforeAppend = p->m_allocatedAreas;
  p->m_filePointer_on1stReallocate = start;
  WLOG_DEBUG(L"new_write_size(append write) = %u", static_cast<unsigned>(end - A));
  // With 65536 bytes allocated, a start of 0 and an end of 131072, a placeholder of 65536 bytes
  // first grows the file to 131072. The whole range from start to end then exists when it is
  // pointed at the new blocks below. Data that still fits in the last RUB needs no placeholder, as
  // A equals end.
  if (A != end) {
    WLOG_DEBUG(L"dummy allocation(append write). dummy_size=%u", static_cast<unsigned>(end - A));
    std::vector<UsbBlockArea> dummy;
    YWE_RESULT r = p->allocate_file(end - A, dummy, ALLOC_PLACEHOLDER, MARGIN_USED, 0);
    if (r != 0) return r;
  }
  {
    // Blocks for the full range are only reserved here, and reAllocateAndResetBodyFile puts them
    // in place of the old ones. The parity's block count is passed along because its own blocks
    // are allocated after the body's, in a separate call further down.
    AllocateParam param;
    param.bodySize = areaSize;
    param.body_area_ = &m_BodyInfo.m_writeAreas;
    YWE_RESULT r = p->allocate_file(param, ALLOC_RESERVE_ONLY, MARGIN_USED,
                                    parityNow ? writer_detail::blocksOf(parityBytes) : 0);
    if (r != 0) return r;
  }
  WLOG_DEBUG(L"REALLOCATE_FILE_RANGE(append write). start_point=%lld, size=%u", static_cast<long long>(start),
             static_cast<unsigned>(areaSize));
  YWE_RESULT r = p->reAllocateAndResetBodyFile(start, m_BodyInfo.m_writeAreas);
  if (r != 0) return r;
  if (areaSize > D) swapToNewBuffer(createNewBuffer(static_cast<size_t>(areaSize)), true);
  if (parityNow && m_pParityInfo) {
    AllocateParam param;
    param.parityBuffers = m_parityBuffers;
    param.paritySize = parityBytes;
    param.parity_area_ = &m_pParityInfo->m_writeAreas;
    return p->allocate_file(param, ALLOC_BLOCKS, MARGIN_NOT_USED, 0);
  }
  return 0;
}

// Gives a job that has been written before new blocks without changing its place in the files. The
// body goes back to m_writeStart and the parity to m_streamOffset, both recorded by the earlier
// pass. No RUB rounding is needed, since that pass left a padded buffer. Each step runs only if
// the one before it succeeded.
YWE_RESULT Job::allocateAndReallocate() {
  UserDataFileIOImpl* p = m_pParent;
  AllocateParam param;
  param.bodySize = m_BodyInfo.m_pData->getDataSize();
  param.body_area_ = &m_BodyInfo.m_writeAreas;
  const bool parity = m_pParityInfo && isNowGenerateParity();
  if (parity) {
    param.pieceSizes = m_bodyPieceSizes;
    param.parityBuffers = m_parityBuffers;
    param.paritySize = m_pParityInfo->m_totalBytes;
    param.parity_area_ = &m_pParityInfo->m_writeAreas;
  }
  YWE_RESULT r = p->allocate_file(param, ALLOC_RESERVE_ONLY, MARGIN_NOT_USED, 0);
  if (r == 0) r = p->reAllocateAndResetBodyFile(m_BodyInfo.m_writeStart, m_BodyInfo.m_writeAreas);
  if (r == 0 && parity) r = p->reallocate_file(p->m_pParityFile, m_pParityInfo->m_streamOffset, m_pParityInfo->m_writeAreas);
  return r;
}

bool Job::writeProcImpl(WriterBase*) {
  UserDataFileIOImpl* p = m_pParent;
  const bool newWrite = p->isNewWriteMode();
  const int64_t rub = static_cast<int64_t>(USBManager::getRubBytes());
  // A job that is written again still carries the areas of its previous attempt. Without clearing
  // them, the old blocks would be mixed into the new reservation.
  m_BodyInfo.m_writeAreas.clear();
  if (m_pParityInfo) m_pParityInfo->m_writeAreas.clear();
  WLOG_DEBUG(L"m_isAlreadyWrite=%d", m_isAlreadyWrite);

  if (m_isAlreadyWrite) {
    YWE_RESULT r = allocateAndReallocate();
    if (r != 0) {
      p->setLastManagerError(r, __FILE__, __LINE__);
      return false;
    }
  } else {
    if (p->m_inhibitSpanningDiscWrite) {
      WLOG_DEBUG(L"this file has InhibitSpanningDiscWrite attribute. check of current disc free space...");
      uint64_t freeBytes = 0;
      if (p->getCurruentDiscFreeBlockBytes(freeBytes) != 0) return false;
      const int64_t size = m_BodyInfo.m_pData->getDataSize();
      // With parity, a body that doesn't fit is refused, because the parity belongs to the
      // complete body. Without parity the job is cut to what fits and goes on: 131072 bytes with
      // 65536 free writes 65536. The space error is set in that case too, although the write
      // continues.
      if (freeBytes == 0) {
        WLOG_WARN(L"current disc free space is ZERO");
        p->setLastManagerError(YWE_RESULT_ERROR_NOT_ENOUGH_FREE_SPACE, __FILE__, __LINE__);
        return false;
      }
      if (static_cast<int64_t>(freeBytes) < size) {
        if (isNowGenerateParity()) {
          WLOG_WARN(L"parity writing. current disc not enough space(write_size=%lld, remain_size=%lld)",
                    static_cast<long long>(size), static_cast<long long>(freeBytes));
          p->setLastManagerError(YWE_RESULT_ERROR_NOT_ENOUGH_FREE_SPACE, __FILE__, __LINE__);
          return false;
        }
        WLOG_WARN(L"current disc free space(%lld) is less than write_size(%lld)", static_cast<long long>(freeBytes),
                  static_cast<long long>(size));
        m_BodyInfo.m_pData->setUsedSize(static_cast<int64_t>(freeBytes));
        // The division made for the full body no longer adds up after the cut, so it becomes one
        // piece of the new size.
        m_bodyPieceSizes.assign(1, freeBytes);
        p->setLastManagerError(YWE_RESULT_ERROR_NOT_ENOUGH_FREE_SPACE, __FILE__, __LINE__);
      }
    }
    // This must be worked out before rubAdjustAndAllocate, which can swap in a larger padded
    // buffer. A buffer of 100000 bytes with 30000 pre-read gives 70000 new bytes, and the file
    // pointer later advances by that amount, not by the padded size.
    m_BodyInfo.m_newDataBytes = m_BodyInfo.m_pData->getDataSize() - m_BodyInfo.m_pData->getPreReadSize();
    m_BodyInfo.m_saveCurrentFilePointer = p->m_currentFilePointer;
    if (newWrite) {
      m_BodyInfo.m_saveDataSize = m_BodyInfo.m_pData->getDataSize();
      m_BodyInfo.m_savePreReadSize = m_BodyInfo.m_pData->getPreReadSize();
    }
    YWE_RESULT r = rubAdjustAndAllocate();
    if (r != 0) {
      // A drive cache sync error is left out of the last error, as getBlockFromBytes also does.
      // writeAndCheck then finds no stored code for it unless one was set before.
      if (r != YWE_RESULT_ERROR_SYNC_DRIVE_CACHE) p->setLastManagerError(r, __FILE__, __LINE__);
      return false;
    }
  }

  UA_ASSERT(!m_BodyInfo.m_writeAreas.empty());
  // Writing starts at the beginning of the RUB, not at m_currentFilePointer, because the padded
  // buffer begins there. The position is stored in m_writeStart for a possible rewrite.
  const int64_t writeStart = toRubAdjust(p->m_currentFilePointer, AJUST_DOWN);
  if (!p->m_pFile->seek(writeStart)) {
    p->setLastManagerError(YWE_RESULT_ERROR_SETFILEPOINTER, __FILE__, __LINE__);
    return false;
  }
  m_BodyInfo.m_writeStart = writeStart;
  if (newWrite) m_bodyOldFilePointerBlock = static_cast<uint32_t>(writeStart / kBlockBytes);
  const int64_t dataSize = m_BodyInfo.m_pData->getDataSize();
  UA_ASSERT(dataSize > 0 && dataSize % rub == 0);
  UA_ASSERT(p->m_pFile->getFilePointer() % rub == 0);

  if (p->m_volumeObject && !p->m_volumeObject->updateWriteVerifyMode()) {
    WLOG_WARN(L"Error updateWriteVerifyMode()");
    return false;
  }
  YWE_RESULT r = p->enterExclusiveMode();
  if (r != 0) {
    p->setLastManagerError(r, __FILE__, __LINE__);
    return false;
  }

  // The lock covers the reservation and every write into it, so other code that takes this mutex
  // can't put blocks in between. An early return releases it through the unique_lock.
  std::unique_lock<std::recursive_mutex> writes(TQFSFile::m_exclusiveObjectOfOpen);
  const bool withParity = m_pParityInfo && !m_pParityInfo->m_writeAreas.empty();
  if (p->m_reserveWrite) {
    // The reservation starts at the first body area and is as long as all body and parity blocks
    // together, which holds only if they are contiguous. Body areas of 32 and 32 blocks with 16
    // parity blocks give 80. The assertions below check the zone and the first join, not the later
    // ones.
    UsbBlockArea reserve = m_BodyInfo.m_writeAreas[0];
    for (size_t i = 1; i < m_BodyInfo.m_writeAreas.size(); ++i) reserve.m_numBlocks += m_BodyInfo.m_writeAreas[i].m_numBlocks;
    if (withParity) {
      const UsbBlockArea& first = m_BodyInfo.m_writeAreas[0];
      UA_ASSERT(!m_pParityInfo->m_writeAreas.empty());
      UA_ASSERT(first.m_zoneId == m_pParityInfo->m_writeAreas[0].m_zoneId);
      UA_ASSERT(first.m_startBlock + first.m_numBlocks == m_pParityInfo->m_writeAreas[0].m_startBlock);
      uint32_t parityBlocks = 0;
      for (const auto& a : m_pParityInfo->m_writeAreas) parityBlocks += a.m_numBlocks;
      reserve.m_numBlocks += parityBlocks;
      if (newWrite) {
        m_parityZoneId = m_pParityInfo->m_writeAreas[0].m_zoneId;
        m_parityStartBlock = m_pParityInfo->m_writeAreas[0].m_startBlock;
        m_parityTotalBlocks = parityBlocks;
        const int64_t pos = p->m_pParityFile->getFilePointer();
        m_parityOldFilePointerBlock = writer_detail::blocksOf(pos < 0 ? 0 : pos);
      }
    }
    WLOG_DEBUG(L"m_bodyOldFilePointerBlock=[%ld], m_parityOldFilePointerBlock=[%ld]",
               static_cast<long>(m_bodyOldFilePointerBlock), static_cast<long>(m_parityOldFilePointerBlock));
    // Outside new-write mode a failed reservation doesn't stop the job here. It has set
    // m_rewriteCondition, so writeFile skips the data and the later check asks for a rewrite. In
    // new-write mode the job stops at once, and the cleared write-ok flag sends writeAndCheck to
    // recovery.
    const bool reserved = u2ReserveWriteRange(reserve);
    if (newWrite) {
      m_reserveZoneId = reserve.m_zoneId;
      m_reserveStartBlock = reserve.m_startBlock;
      m_reserveTotalBlocks = reserve.m_numBlocks;
      p->RSVEnd(reserved);
      if (!reserved) {
        WLOG_WARN(L"ERROR: u2ReserveWriteRange() m_currentFilePointer=[%lld]",
                  static_cast<long long>(p->m_currentFilePointer));
        p->setWriteOk(false);
        return false;
      }
    }
  }

  const uint8_t* data = m_BodyInfo.m_pData->getData();
  int64_t offset = 0;
  auto writeBody = [&](size_t i) -> bool {
    int64_t len = static_cast<int64_t>(m_BodyInfo.m_writeAreas[i].m_numBlocks) * kBlockBytes;
    // An area can hold more blocks than there is data left, so the length is limited to the
    // remainder. The offset advances by len and not by n, which writeFile may change.
    len = std::min(len, dataSize - offset);
    int64_t n = len;
    if (!writeFile(p->m_pFile.get(), data + offset, n)) {
      WLOG_WARN(L"ERROR: writeFile() m_currentFilePointer=[%lld], size[%lld]",
                static_cast<long long>(p->m_currentFilePointer), static_cast<long long>(len));
      return false;
    }
    offset += len;
    return true;
  };
  if (!writeBody(0)) return false;
  if (withParity) {
    // A job written again puts its parity where it put it the first time
    // (error-reporting-window mode positions the stream in `rewrite`).
    if (m_isAlreadyWrite && !p->m_pParityFile->seek(m_pParityInfo->m_streamOffset)) {
      p->setLastManagerError(YWE_RESULT_ERROR_SETFILEPOINTER, __FILE__, __LINE__);
      return false;
    }
    // On a first pass this records where the parity begins in its stream. After the seek of a
    // rewrite it reads back the same position.
    m_pParityInfo->m_streamOffset = p->m_pParityFile->getFilePointer();
    size_t i = 0;
    // The order has to follow the layout on the disc: body 0, parity 0, body 1, parity 1 and so
    // on. With three body areas and one parity buffer, the loop writes parity 0 and body 1, and
    // the loop after it starts at index 2 for the last body area.
    for (; i < m_parityBuffers.size(); ++i) {
      int64_t n = m_parityBuffers[i]->getDataSize();
      if (!writeFile(p->m_pParityFile.get(), m_parityBuffers[i]->getData(), n)) return false;
      if (i + 1 < m_BodyInfo.m_writeAreas.size() && !writeBody(i + 1)) return false;
    }
    for (size_t j = i + 1; j < m_BodyInfo.m_writeAreas.size(); ++j)
      if (!writeBody(j)) return false;
  } else {
    for (size_t j = 1; j < m_BodyInfo.m_writeAreas.size(); ++j)
      if (!writeBody(j)) return false;
  }
  writes.unlock();

  if (newWrite) {
    // writeFile reports success for R media failures and only notes the condition, so this is
    // where new-write mode sees them. The pointer and the end offsets have not been moved yet.
    if (m_rewriteCondition != REWRITE_NONE) {
      WLOG_WARN(L"ERROR: writeFile() m_currentFilePointer=[%lld] size=[%lld]",
                static_cast<long long>(p->m_currentFilePointer), static_cast<long long>(dataSize));
      p->setWriteOk(false);
      return false;
    }
    m_endOffset = writeStart + dataSize;
  }
  p->m_writtenEnd = writeStart + dataSize;
  p->m_currentFilePointer += m_BodyInfo.m_newDataBytes;
  p->m_virtualFileSize = std::max(p->m_virtualFileSize, p->m_currentFilePointer);
  return true;
}

// ---- the engine's side ----

void UserDataFileIOImpl::RSVEnd(bool reserved) {
  if (!reserved) return;
  WLOG_DEBUG(L"m_writeControllerEnd size=%u", static_cast<unsigned>(m_writeControllerEnd.size()));
  // Makes room in the window before the current job joins it. With a window of 2 and two jobs
  // waiting, the oldest is committed and one remains. The test for an empty queue covers a window
  // size of 0.
  if (!m_writeControllerEnd.empty() && m_writeControllerEnd.size() >= TqfsCtrlVolume::getRSVNum()) {
    JobPtr job = m_writeControllerEnd.front();
    m_writeControllerEnd.pop_front();
    writePostProccess(job);
    WLOG_DEBUG(L"m_writeControllerEnd pop");
  }
}

// Outside new-write mode a job is written and checked before the call returns, and it must not be
// null. In new-write mode it joins the wait queue, and a null job just works off what is queued.
YWE_RESULT UserDataFileIOImpl::writeAndCheck(const JobPtr& job) {
  if (!isNewWriteMode()) {
    setNotSyncBufferSize(job->getWriteSizeBytes());
    WLOG_DEBUG(L"Old Write notSyncBufferSize=%llu", static_cast<unsigned long long>(job->getWriteSizeBytes()));
    // writeProc can fail without storing an error, for instance when the verify mode can't be
    // updated, so a general write error stands in for a missing code.
    if (!job->writeProc(nullptr)) {
      const YWE_RESULT e = getLastManagerError();
      return e != 0 ? e : YWE_RESULT_ERROR_WRITE;
    }
    m_jobAwaitingCheck = job;
    if (!beforeDataCheck()) {
      if (m_pFile->getAppendStatus() == TQFSFile::FILE_APPEND_INITIAL) {
        WLOG_WARN(L"ERROR :beforeDataCheck(TQFSFile::FILE_APPEND_INITIAL): m_lastErrorCode=[0x%08x]",
                  getLastManagerError());
        showInfo_allocatedAreaInfo("beforeDataCheck");
      }
      const YWE_RESULT e = getLastManagerError();
      return e != 0 ? e : YWE_RESULT_ERROR_WRITE;
    }
    return 0;
  }

  if (job) m_writeControllerWait.push_back(job);
  while (!m_writeControllerWait.empty()) {
    JobPtr j = m_writeControllerWait.front();
    WLOG_DEBUG(L"m_writeControllerWait(1) size=%u m_writeControllerEnd(1) size=%u",
               static_cast<unsigned>(m_writeControllerWait.size()), static_cast<unsigned>(m_writeControllerEnd.size()));
    WLOG_DEBUG(L"bReWrite=%d", j->m_retryCount > 0);
    // The flag is set before each job so that its value afterwards speaks for this job alone. A
    // failure with the flag still set can't be recovered, and both queues are dropped.
    // writeProcImpl clears it only when a rewrite condition is set, which leads to the recovery
    // branch below.
    setWriteOk(true);
    const bool ok = j->writeProc(this);
    if (!ok && isWriteOk()) {
      resetWriteErrorData();
      WLOG_WARN(L"writeAndCheck writeProc() error");
      const YWE_RESULT e = getLastManagerError();
      return e != 0 ? e : YWE_RESULT_ERROR_WRITE;
    }
    if (!ok) WLOG_WARN(L"writeProc() error Write Recovery Route");
    if (isWriteOk()) {
      m_writeControllerWait.pop_front();
      m_writeControllerEnd.push_back(j);
      // A first append with a reservation below the configured size is synchronised at once
      // instead of waiting in the window. The file pointer is put back afterwards, even when the
      // sync fails, so the next write continues from the same place.
      if (m_pFile->getAppendStatus() == TQFSFile::FILE_APPEND_INITIAL &&
          j->m_reserveTotalBlocks < TqfsCtrlVolume::m_reserveWriteBlocks) {
        const int64_t keep = m_currentFilePointer;
        WLOG_DEBUG(L"[####]restore_CurrentFilePointer=m_currentFilePointer = %llu", static_cast<unsigned long long>(keep));
        const YWE_RESULT r = syncWriteData();
        WLOG_DEBUG(L"[####] m_currentFilePointer(current=%llu), restore_CurrentFilePointer=%llu",
                   static_cast<unsigned long long>(m_currentFilePointer), static_cast<unsigned long long>(keep));
        m_currentFilePointer = keep;
        if (r != 0) {
          WLOG_WARN(L"ERROR :syncWriteData(TQFSFile::FILE_APPEND_INITIAL): result=[0x%08x]", r);
          showInfo_allocatedAreaInfo("syncWriteData");
          return r;
        }
      }
    } else if (j->m_rewriteCondition != REWRITE_NONE) {
      // The cast relies on these queues holding only user data jobs. The buffer sizes are restored
      // and the job is moved to the end queue before recovery starts, so recovery finds it among
      // the written jobs.
      static_cast<UserDataWriteController*>(j.get())->userBufferSizeRollbackProc();
      m_writeControllerWait.pop_front();
      m_writeControllerEnd.push_back(j);
      const YWE_RESULT r = runWriteErrorRecovery();
      if (r != 0) {
        resetWriteErrorData();
        WLOG_WARN(L"runWriteErrorRecovery() error");
        return r;
      }
    }
    exitExclusiveMode(false);
    WLOG_DEBUG(L"m_writeControllerWait(2) size=%u m_writeControllerEnd(2) size=%u",
               static_cast<unsigned>(m_writeControllerWait.size()), static_cast<unsigned>(m_writeControllerEnd.size()));
  }
  return 0;
}

}  // namespace BrelunFileIO
