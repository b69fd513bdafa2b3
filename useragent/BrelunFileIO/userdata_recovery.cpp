// Write-error recovery of the disc writer in error-reporting-window mode:
// pending jobs are committed at a drive-cache sync; when the sync or a write
// fails, the drive tells how far writing succeeded, the jobs before that are
// committed, and the failed job and every later one are written again in
// fresh blocks. Also the truncation to what was committed after a failed
// close.
#include "buffers.h"
#include "ctrl_volume.h"
#include "tqfs_file.h"
#include "tqfs_volume.h"
#include "userdata_file_io.h"
#include "writer_log.h"

namespace BrelunFileIO {

using namespace BrelunFileIOErrors;
using writer_detail::kBlockBytes;

// Commits the pending jobs from oldest to newest, but only after the drive confirms its cache is
// flushed. On failure the queue is left untouched, because setRecoveryDataOnWaitQue() needs it to
// tell written jobs from failed ones.
YWE_RESULT UserDataFileIOImpl::doSyncCache() {
  if (!m_volume->syncDriveCache()) {
    WLOG_WARN(L"syncDriveCache() error");
    return YWE_RESULT_ERROR_SYNC_DRIVE_CACHE;
  }
  m_allocedBlock = 0;
  while (!m_writeControllerEnd.empty()) {
    JobPtr job = m_writeControllerEnd.front();
    m_writeControllerEnd.pop_front();
    writePostProccess(job);
  }
  WLOG_DEBUG(L"m_writeControllerEnd all pop");
  return 0;
}

// Alternates sync and recovery until a sync succeeds. Each recovery moves the unwritten jobs to
// the wait queue, writeAndCheck() writes them again, and the next pass syncs them. The retry limit
// in commonWriteErrorRecovery() ends the loop when the same job keeps failing.
YWE_RESULT UserDataFileIOImpl::syncWriteData() {
  if (!isNewWriteMode() || m_writeControllerEnd.empty()) return 0;
  WLOG_DEBUG(L"syncWriteData start");
  for (;;) {
    WLOG_DEBUG(L"SyncCache start m_writeControllerWait size=%u m_writeControllerEnd size=%u",
               static_cast<unsigned>(m_writeControllerWait.size()), static_cast<unsigned>(m_writeControllerEnd.size()));
    if (doSyncCache() == 0) {
      WLOG_DEBUG(L"syncWriteData end");
      return 0;
    }
    YWE_RESULT r = runWriteErrorRecovery();
    if (r != 0) {
      resetWriteErrorData();
      WLOG_WARN(L"runWriteErrorRecovery() error");
      return r;
    }
    if (m_writeControllerWait.empty()) continue;
    r = writeAndCheck(nullptr);
    if (r != 0) {
      WLOG_WARN(L"writeAndCheck() error");
      return r;
    }
  }
}

// Prepares a job to be written again and moves the parity file back to where that job's parity
// began. Jobs without parity leave the parity position alone. The block number is widened before
// the multiplication so that the byte offset is not cut to 32 bits.
bool UserDataFileIOImpl::rewrite(const JobPtr& job, bool reReadFreeSpace) {
  if (!job->rewrite(reReadFreeSpace)) return false;
  if (job->m_parityTotalBlocks > 0 && m_pParityFile &&
      !m_pParityFile->seek(static_cast<int64_t>(job->m_parityOldFilePointerBlock) * kBlockBytes)) {
    setLastManagerError(YWE_RESULT_ERROR_SETFILEPOINTER, __FILE__, __LINE__);
    return false;
  }
  return true;
}

// Splits the pending queue at the first failed job: the jobs before it are committed, and it and
// all later ones go to the front of the wait queue. On success the pending queue is empty and the
// failed job heads the wait queue, which commonWriteErrorRecovery() relies on.
YWE_RESULT UserDataFileIOImpl::setRecoveryDataOnWaitQue() {
  WLOG_DEBUG(L"start");
  if (m_writeControllerEnd.empty()) {
    WLOG_WARN(L"m_writeControllerEnd empty error");
    return 0xFFFFFFFDu;
  }
  const JobPtr& oldest = m_writeControllerEnd.front();
  const JobPtr& newest = m_writeControllerEnd.back();
  // Passed in as the oldest job's first block and overwritten by the drive's answer, so the input
  // is kept separately for the log.
  uint32_t position = oldest->m_reserveStartBlock;
  const uint32_t in = position;
  const bool got = m_volume->getPerformance(position);
  WLOG_DEBUG(L"KVXFSCTL_GET_PERFORMANCE bret=[%d] in=[0x%08X] out=[0x%08X]", got, in, position);
  if (!got) {
    WLOG_WARN(L"getPerformance() error");
    return YWE_RESULT_ERROR_GET_PERFORMANCE;
  }
  const uint64_t E = position;
  // The sum is done in 64 bits so that a job near the top of the block range cannot wrap to a
  // small end. A position outside the span of the pending jobs says nothing about them, so all
  // count as failed.
  const uint64_t newestEnd = static_cast<uint64_t>(newest->m_reserveStartBlock) + newest->m_reserveTotalBlocks;
  bool allFailed = newestEnd < E || E < oldest->m_reserveStartBlock;
  auto failed = [&](const JobPtr& j) {
    // A job whose own write failed is never committed, whatever the drive says.
    return allFailed || j->m_rewriteCondition != REWRITE_NONE ||
           E < static_cast<uint64_t>(j->m_reserveStartBlock) + j->m_reserveTotalBlocks;
  };
  // The drive reports nothing within the pending writes although the sync
  // failed: none of them is known to be on the disc, so all are written again.
  bool anyFailed = false;
  for (const auto& j : m_writeControllerEnd) anyFailed = anyFailed || failed(j);
  // The lambda holds allFailed by reference, so setting it here changes the result in the loop
  // below. With jobs at 1000-1099 and 1100-1199, E = 1150 commits the first and fails the second,
  // while E = 1200 fails neither and therefore ends up here, with both written again.
  if (!anyFailed) allFailed = true;

  int position_in_queue = 0;
  while (!m_writeControllerEnd.empty()) {
    JobPtr j = m_writeControllerEnd.front();
    if (failed(j)) break;
    m_writeControllerEnd.pop_front();
    writePostProccess(j);
    WLOG_DEBUG(L"m_writeControllerEnd pop que_pos=[%d]", position_in_queue);
    ++position_in_queue;
  }
  // The queue cannot be empty here: at least one job counts as failed, and the loop stops at the
  // first such job.
  JobPtr failedJob = m_writeControllerEnd.front();
  m_writeControllerEnd.pop_front();
  // Taking from the back and pushing to the front keeps the original order, ahead of jobs that
  // were already waiting. The failed job is handled last, so the parity file ends up at the
  // earliest parity position among these jobs.
  while (!m_writeControllerEnd.empty()) {
    JobPtr j = m_writeControllerEnd.back();
    m_writeControllerEnd.pop_back();
    if (!rewrite(j, false)) {
      WLOG_WARN(L"writeAndCheck rewrite() error");
      return YWE_RESULT_ERROR_ROLLBACK;
    }
    m_writeControllerWait.push_front(j);
  }
  m_writeControllerWait.push_front(failedJob);
  m_fileAllocatedSize = static_cast<int64_t>(failedJob->m_bodyOldFilePointerBlock) * kBlockBytes;
  if (!rewrite(failedJob, true)) {
    WLOG_WARN(L"writeAndCheck rewrite() error");
    return YWE_RESULT_ERROR_ROLLBACK;
  }
  WLOG_DEBUG(L"m_writeControllerEnd Discovery write error data que_pos=[%d]", position_in_queue);
  WLOG_DEBUG(L"end");
  return 0;
}

YWE_RESULT UserDataFileIOImpl::commonWriteErrorRecovery() {
  WLOG_DEBUG(L"start");
  YWE_RESULT r = setRecoveryDataOnWaitQue();
  if (r != 0) {
    WLOG_WARN(L"commonWriteErrorRecovery setRecoveryDataOnWaitQue() error result=[0x%08x]", r);
    return r;
  }
  // The count belongs to the job, so a later failure at a different job uses that job's own count.
  JobPtr& front = m_writeControllerWait.front();
  front->m_retryCount += 1;
  // The pending queue has been drained by now, so this commits no job. A failure is only logged
  // and recovery goes on.
  r = doSyncCache();
  if (r != 0) WLOG_WARN(L"commonWriteErrorRecovery doSyncCache() error result=[0x%08x]", r);
  WLOG_DEBUG(L"new write retry : [%u / %u]", front->m_retryCount, front->maxRetryNumber());
  // With a maximum of 3, the third failure of a job is still retried and the fourth gives up.
  if (front->m_retryCount > front->maxRetryNumber()) {
    WLOG_WARN(L"<FS>commonWriteErrorRecovery retry max over error");
    return YWE_RESULT_ERROR_RETRY_OVER;
  }
  r = exitExclusiveMode(false);
  if (r != 0) {
    WLOG_WARN(L"commonWriteErrorRecovery exitExclusiveMode() error result=[%d]", static_cast<int>(r));
    return r;
  }
  if (!deleteFileAllocation()) {
    WLOG_WARN(L"commonWriteErrorRecovery deleteFileAllocation() error");
    return YWE_RESULT_ERROR_DELETE_FILE_ALLOCATION;
  }
  initWriteArea();
  WLOG_DEBUG(L"end");
  return 0;
}

// Releases the old blocks of the jobs to be rewritten, starting at the front job's body position,
// so the wait queue must already be in file order.
bool UserDataFileIOImpl::deleteFileAllocation() {
  WLOG_DEBUG(L"start");
  if (m_writeControllerWait.empty()) return true;
  const JobPtr& front = m_writeControllerWait.front();
  WLOG_DEBUG(L"deleteFileAllocation() body start_block=[0x%08x]", front->m_bodyOldFilePointerBlock);
  if (!m_pFile->deleteFileAllocation(front->m_bodyOldFilePointerBlock)) {
    WLOG_WARN(L"deleteFileAllocation() error body start_block=[0x%08x]", front->m_bodyOldFilePointerBlock);
    return false;
  }
  // The parity of the jobs written again starts at the first of them that
  // has parity, which need not be the failed job itself.
  for (const auto& j : m_writeControllerWait) {
    // If the first waiting job has no parity and the second does, the second one's start block is
    // used.
    if (j->m_parityTotalBlocks == 0 || !m_pParityFile) continue;
    WLOG_DEBUG(L"deleteFileAllocation() parity start_block=[0x%08x]", j->m_parityOldFilePointerBlock);
    if (!m_pParityFile->deleteFileAllocation(j->m_parityOldFilePointerBlock)) {
      WLOG_WARN(L"deleteFileAllocation() error parity start_block=[0x%08x]", j->m_parityOldFilePointerBlock);
      return false;
    }
    break;
  }
  // The extent list follows what the file now holds.
  updateFileAllocateInformation();
  WLOG_DEBUG(L"end");
  return true;
}

// After the common recovery, refreshes the track and free space information. Failures there are
// logged but do not fail the recovery.
YWE_RESULT UserDataFileIOImpl::runWriteErrorRecovery() {
  WLOG_DEBUG(L"start");
  YWE_RESULT r = commonWriteErrorRecovery();
  if (r != 0) {
    WLOG_WARN(L"runWriteErrorRecovery commonWriteErrorRecovery() error");
    return r;
  }
  USBManagerR::trackInfomationDirty();
  if (auto* manager = dynamic_cast<USBManagerR*>(m_usbManager.get())) {
    r = manager->updateVolumeTrackInfomation();
    if (r != 0) WLOG_WARN(L"runWriteErrorRecovery updateVolumeTrackInfomation() error");
  }
  r = WriterBase::updateDiskFreeSpaceInfo();
  if (r != 0) WLOG_WARN(L"runWriteErrorRecovery updateDiskFreeSpaceInfo() error");
  WLOG_DEBUG(L"end");
  return 0;
}

// Does the common recovery only, leaving the track and free space information as it was.
YWE_RESULT UserDataFileIOImpl::runWriteStraddlingErrorRecovery() {
  WLOG_DEBUG(L"start");
  YWE_RESULT r = commonWriteErrorRecovery();
  if (r != 0) {
    WLOG_WARN(L"runWriteStraddlingErrorRecovery commonWriteErrorRecovery() error");
    return r;
  }
  WLOG_DEBUG(L"end");
  return 0;
}

YWE_RESULT UserDataFileIOImpl::checkDefect() {
  YWE_RESULT r = writeSynchronize();
  if (r != 0) return r;
  if (!beforeDataCheck()) return getLastManagerError();
  return 0;
}

// Cuts both files back to their committed sizes, dropping data whose write was not confirmed.
void UserDataFileIOImpl::truncateOnWriteError() {
  WLOG_DEBUG(L"truncate to %lld byte", static_cast<long long>(m_committedWriteSize));
  truncateFile(m_pFile, m_committedWriteSize);
  if (m_pParityFile) {
    WLOG_DEBUG(L"parity file truncate to %lld byte", static_cast<long long>(m_committedWriteSizeParity));
    truncateFile(m_pParityFile, m_committedWriteSizeParity);
  }
}

// Only shrinks a file, reopening it first if it is closed. Failures are not reported to the
// caller.
void UserDataFileIOImpl::truncateFile(const std::shared_ptr<TQFSFile>& file, int64_t size) {
  if (!file) return;
  if (!file->isOpen() &&
      !file->createFile(file->getPathW(), TQFSFile::ACCESS_READ | TQFSFile::ACCESS_WRITE, 0, nullptr,
                        TQFSFile::OPEN_EXISTING, 0x80, nullptr, 0666))
    return;
  const int64_t current = file->getFileSize();
  if (size < current) {
    // The end is set at the current position, so a failed seek must skip it or the file would be
    // cut at the wrong place.
    if (file->seek(size)) file->setEndOfFile();
  } else {
    WLOG_DEBUG(L"truncate file is no action. file size is less equal truncate_size.(%lld <= %lld)",
               static_cast<long long>(current), static_cast<long long>(size));
  }
}

}  // namespace BrelunFileIO
