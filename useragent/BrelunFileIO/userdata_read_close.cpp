// Reading back, file position and size, file times and settings, end of
// file and close of a user-data file being written.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "buffers.h"
#include "ctrl_volume.h"
#include "tqfs_file.h"
#include "tqfs_volume.h"
#include "userdata_file_io.h"
#include "win_shims.h"
#include "writer_log.h"

namespace BrelunFileIO {

using namespace BrelunFileIOErrors;
using writer_detail::kBlockBytes;

namespace {

// POSIX mode bits of UDF permission bits (the owner, group and others
// classes; execute, write and read).
mode_t modeOfPermission(uint32_t p) {
  // The three classes lie five bits apart: owner at bits 10 to 12, group at 5 to 7, others at 0 to
  // 2. The bits between them have no POSIX counterpart here and are dropped. For example, 0x1884
  // has bits 12, 11, 7 and 2 set and gives mode 0644.
  mode_t m = 0;
  if (p & (1u << 12)) m |= S_IRUSR;
  if (p & (1u << 11)) m |= S_IWUSR;
  if (p & (1u << 10)) m |= S_IXUSR;
  if (p & (1u << 7)) m |= S_IRGRP;
  if (p & (1u << 6)) m |= S_IWGRP;
  if (p & (1u << 5)) m |= S_IXGRP;
  if (p & (1u << 2)) m |= S_IROTH;
  if (p & (1u << 1)) m |= S_IWOTH;
  if (p & (1u << 0)) m |= S_IXOTH;
  return m;
}

}  // namespace

// ---- reading ----

YWE_RESULT UserDataFileIOImpl::read(void* buffer, uint32_t bytesToRead, uint32_t* bytesRead) {
  // The count is required. It is zeroed before anything can fail and gets its real value at the
  // very end, so a failed read reports 0 bytes.
  UA_ASSERT(bytesRead);
  *bytesRead = 0;
  WLOG_DEBUG(L"start bytesToRead_=[%u] currentFilePointer=[%lld]", bytesToRead,
             static_cast<long long>(m_currentFilePointer));
  // The queue must be empty first: the steps below walk m_writeControllerEnd and use the position
  // and size, which queued writes may still change.
  YWE_RESULT r = writeSynchronize();
  if (r != 0) return r;
  uint32_t got = 0;
  // In this mode, written jobs stay in m_writeControllerEnd until they are committed, so the tail
  // of the file is served from their buffers and not from the disc.
  if (isNewWriteMode()) {
    uint32_t disc = 0, fromBuffer = 0;
    const READ_TYPE type = checkReadType(bytesToRead, disc, fromBuffer);
    WLOG_DEBUG(L"new write checkReadType() readType=[%d] bytesToRead_Disc=[%u] bytesToRead_WriteBuffer=[%u]",
               static_cast<int>(type), disc, fromBuffer);
    if (type != TYPE_BUFFER_ONLY) {
      r = readFromDisc(buffer, disc, got);
      if (r != 0) {
        WLOG_WARN(L"readFromDisc() error result=[0x%08x]", r);
        return r;
      }
    }
    if (type != TYPE_DISC_ONLY) {
      // Continues after the bytes really read, not after the bytes planned. The file pointer moved
      // by the same amount, so after a short disc read it still lies before the first job, and
      // nothing is copied to a wrong place.
      void* const rest = static_cast<uint8_t*>(buffer) + got;
      uint32_t more = 0;
      r = readFromWriteBuffer(rest, fromBuffer, more);
      if (r != 0) return r;
      got += more;
    }
  } else {
    WLOG_DEBUG(L"old write ");
    r = readFromDisc(buffer, bytesToRead, got);
    if (r != 0) {
      WLOG_WARN(L"readFromDisc() error result=[0x%08x]", r);
      return r;
    }
  }
  // setEndOfFile() can grow the file without allocating blocks, and that range must read as zeros.
  // With 65536 bytes allocated, a size of 100000 and a read of 50000 at 40000, the disc gives
  // 25536 bytes. The 24464 still missing are fewer than the 34464 left before the end, so all of
  // them are zero-filled.
  if (got < bytesToRead && m_currentFilePointer < m_virtualFileSize && m_currentFilePointer >= m_fileAllocatedSize) {
    const int64_t zeros = std::min<int64_t>(bytesToRead - got, m_virtualFileSize - m_currentFilePointer);
    std::memset(static_cast<uint8_t*>(buffer) + got, 0, static_cast<size_t>(zeros));
    got += static_cast<uint32_t>(zeros);
    m_currentFilePointer += zeros;
  }
  *bytesRead = got;
  WLOG_DEBUG(L"end bytesToRead_=[%u] bytesRead_=[%u]", bytesToRead, got);
  return 0;
}

// Splits a read at W, the byte where the oldest held job starts: what lies before W comes from the
// disc, the rest from memory. In every case disc and buffer add up to n.
UserDataFileIOImpl::READ_TYPE UserDataFileIOImpl::checkReadType(uint32_t n, uint32_t& disc, uint32_t& buffer) {
  WLOG_DEBUG(L"start bytesToRead_=[%u]", n);
  // No job is held, so there is no front element to take W from and the whole read can go to the
  // disc.
  if (m_writeControllerEnd.empty()) {
    disc = n;
    buffer = 0;
    WLOG_DEBUG(L"TYPE_DISC_ONLY m_writeControllerEnd.size=[0],bytesToRead_Disc=[%u],bytesToRead_WriteBuffer=[%u]", disc,
               buffer);
    return TYPE_DISC_ONLY;
  }
  // Uses the front job as the lowest position in the list, so the jobs must stay in file order.
  const int64_t W = static_cast<int64_t>(m_writeControllerEnd.front()->m_bodyOldFilePointerBlock) * kBlockBytes;
  WLOG_DEBUG(L"m_currentFilePointer=[%lld], witerBuffer_start_pointer=[%lld]", static_cast<long long>(m_currentFilePointer),
             static_cast<long long>(W));
  // A read that ends exactly at W needs nothing from memory, hence the less-or-equal.
  if (m_currentFilePointer + n <= W) {
    disc = n;
    buffer = 0;
    WLOG_DEBUG(L"TYPE_DISC_ONLY bytesToRead_Disc=[%u],bytesToRead_WriteBuffer=[%u]", disc, buffer);
    return TYPE_DISC_ONLY;
  }
  // The read straddles W. With W at 131072, the pointer at 100000 and 50000 bytes wanted, 31072
  // come from the disc and 18928 from the buffers.
  if (m_currentFilePointer < W) {
    disc = static_cast<uint32_t>(W - m_currentFilePointer);
    buffer = n - disc;
    WLOG_DEBUG(L"TYPE_DISC_AND_BUFFER bytesToRead_Disc=[%u],bytesToRead_WriteBuffer=[%u]", disc, buffer);
    return TYPE_DISC_AND_BUFFER;
  }
  disc = 0;
  buffer = n;
  WLOG_DEBUG(L"TYPE_BUFFER_ONLY bytesToRead_Disc=[%u],bytesToRead_WriteBuffer=[%u]", disc, buffer);
  return TYPE_BUFFER_ONLY;
}

// Walks the held jobs once and joins their pieces into one run of bytes. A gap between jobs is not
// an error; it just gives a smaller count, which is added to read and to the file pointer.
YWE_RESULT UserDataFileIOImpl::readFromWriteBuffer(void* const& buffer, uint32_t n, uint32_t& read) {
  WLOG_DEBUG(L"start bytesToRead_=[%u] bytesRead_=[%u]", n, read);
  int64_t copied = 0;
  for (const auto& base : m_writeControllerEnd) {
    if (copied >= n) break;
    auto* job = static_cast<UserDataWriteController*>(base.get());
    const int64_t start = static_cast<int64_t>(job->m_bodyOldFilePointerBlock) * kBlockBytes;
    // Bytes of the job beyond what the caller has written are padding.
    const int64_t size = std::min<int64_t>(job->bodyInfo().m_pData->getDataSize(), m_virtualFileSize - start);
    const int64_t pos = m_currentFilePointer + copied;
    // Skips jobs that do not contain the position. It also covers a job that starts at or beyond
    // the caller's size, where size is zero or negative and no position can match.
    if (pos < start || pos >= start + size) continue;
    // Takes what this job can give and leaves the rest to the next. For a job of 65536 bytes at
    // 131072, position 150000 and 60000 bytes wanted, 46608 are copied here and 13392 remain.
    const int64_t take = std::min<int64_t>(start + size - pos, n - copied);
    std::memcpy(static_cast<uint8_t*>(buffer) + copied, job->bodyInfo().m_pData->getData() + (pos - start),
                static_cast<size_t>(take));
    copied += take;
  }
  read += static_cast<uint32_t>(copied);
  m_currentFilePointer += copied;
  WLOG_DEBUG(L"end bytesToRead_=[%u] byteBuffReadSize=[%lld] bytesRead_=[%u]", n, static_cast<long long>(copied), read);
  return 0;
}

YWE_RESULT UserDataFileIOImpl::readFromDisc(void* const& buffer, uint32_t n, uint32_t& read) {
  WLOG_DEBUG(L"bytesToRead_=%u virtualFileSize=%lld currentFilePointer=%lld fileAllocatedSize=%lld", n,
             static_cast<long long>(m_virtualFileSize), static_cast<long long>(m_currentFilePointer),
             static_cast<long long>(m_fileAllocatedSize));
  // At or past the end, this succeeds and leaves the count as it was, which the caller sees as end
  // of file.
  if (m_currentFilePointer >= m_virtualFileSize) {
    WLOG_DEBUG(L"m_currentFilePointer=%lld >= m_virtualFileSize=%lld", static_cast<long long>(m_currentFilePointer),
               static_cast<long long>(m_virtualFileSize));
    return 0;
  }
  // With the pointer on a RUB boundary, a length of 0 would give an empty range and trip the
  // assertion below.
  if (n == 0) return 0;
  // The disc is read in whole RUBs and the wanted bytes are cut out afterwards. If a RUB were
  // 65536 bytes, 100000 bytes at 70000 would read the range from 65536 to 196608.
  const int64_t rangeStart = toRubAdjust(m_currentFilePointer, AJUST_DOWN);
  const int64_t rangeEnd = toRubAdjust(m_currentFilePointer + n, AJUST_UP);
  if (!m_pFile->seek(rangeStart)) return YWE_RESULT_ERROR_SETFILEPOINTER;
  const int64_t rub = static_cast<int64_t>(USBManager::getRubBytes());
  // The buffer has to hold whole RUBs, so that every chunk again starts on a RUB boundary.
  const int64_t chunkMax = m_readBuffer->storage().size();
  UA_ASSERT(chunkMax > 0 && chunkMax % rub == 0);
  UA_ASSERT(rangeEnd > rangeStart && (rangeEnd - rangeStart) % rub == 0);
  uint8_t* out = static_cast<uint8_t*>(buffer);
  int64_t wanted = n;
  int64_t chunkStart = rangeStart;
  while (wanted > 0 && chunkStart < rangeEnd) {
    const int64_t chunk = std::min(chunkMax, rangeEnd - chunkStart);
    int64_t got = 0;
    if (!m_pFile->readFile(m_readBuffer->getData(), chunk, got)) return YWE_RESULT_ERROR_READ;
    // Skips the bytes in front of the caller's position, 4464 of them for pointer 70000 in a chunk
    // that starts at 65536. After a fully used chunk the pointer equals the next chunk's start,
    // and this is 0.
    const int64_t offset = m_currentFilePointer - chunkStart;
    if (offset < got) {
      // The bound by m_virtualFileSize keeps the padding of the last RUB away from the caller.
      const int64_t take = std::min({wanted, got - offset, m_virtualFileSize - m_currentFilePointer});
      if (take <= 0) break;
      std::memcpy(out + read, m_readBuffer->getData() + offset, static_cast<size_t>(take));
      read += static_cast<uint32_t>(take);
      wanted -= take;
      m_currentFilePointer += take;
    }
    // A short chunk means the real file has ended. That is no failure; read() fills the remainder
    // with zeros where the caller's size goes further.
    if (got < chunk) break;
    chunkStart += chunk;
  }
  return 0;
}

// ---- position, size, times, settings ----

YWE_RESULT UserDataFileIOImpl::seek(int64_t position) {
  WLOG_DEBUG(L"filePointer=%lld", static_cast<long long>(position));
  // The position moves only after the queue has drained, and a failure leaves the old one in
  // place. A position beyond the size is accepted; setEndOfFile() can then grow the file to it.
  YWE_RESULT r = writeSynchronize();
  if (r == 0) m_currentFilePointer = position;
  return r;
}

// An error shares the return value with the position: if the synchronise fails, its code comes
// back cast to int64_t, and callers have to tell the two apart.
int64_t UserDataFileIOImpl::getFilePointer() {
  WLOG_DEBUG(L"getFilePointer()");
  YWE_RESULT r = writeSynchronize();
  return r != 0 ? static_cast<int64_t>(r) : m_currentFilePointer;
}

// Answers the caller's size without the RUB padding. As in getFilePointer(), a failed synchronise
// returns its code in place of the size.
int64_t UserDataFileIOImpl::getFileSize() {
  WLOG_DEBUG(L"getFileSize()");
  YWE_RESULT r = writeSynchronize();
  return r != 0 ? static_cast<int64_t>(r) : m_virtualFileSize;
}

// Queued buffers are written first, since a write that came after this call could change the
// modification time again.
YWE_RESULT UserDataFileIOImpl::setFileTime(int64_t creation, int64_t access, int64_t write) {
  WLOG_DEBUG(L"setFileTime()");
  YWE_RESULT r = writeSynchronize();
  if (r != 0) return r;
  const uint64_t c = static_cast<uint64_t>(creation), a = static_cast<uint64_t>(access),
                 w = static_cast<uint64_t>(write);
  if (!m_pFile->setFileTime(&c, &a, &w)) return YWE_RESULT_ERROR_SET_FILE_TIME;
  return 0;
}

YWE_RESULT UserDataFileIOImpl::setFileInformation(const ZORM_FILE_INFORMATION_FOR_SET* info) {
  using namespace ZormFileInfo;
  if (!info) {
    WLOG_WARN(L"fileInformation is null");
    return YWE_RESULT_ERROR_NULL_PARAMETER;
  }
  // Comes before the flags are looked at, so even a call that changes nothing passes through this
  // check.
  YWE_RESULT r = checkMarkVolumeDirty();
  if (r != 0) return r;
  if (info->flags & VALID_ATTRIBUTES) {
    const uint32_t controls = INHIBIT_SPANNING_DISC_WRITE | REFRAIN_FS_FLUSH_AT_CLOSE | FORCE_FS_FLUSH_AT_CLOSE;
    // Control options and permission exclude each other: if any control bit is present,
    // info->permission is not applied.
    if (info->attributes & controls) {
      // The options can be given once per handle. A later attempt is logged and ignored, and the
      // call still goes on to the remaining settings.
      if (m_fileSettingsSet) {
        WLOG_DEBUG(L"already set to KVXFSCTL_SET_FILE_CONTROL_OPTION in this HANDLE.");
      } else {
        m_fileSettingsSet = true;
        r = writeSynchronize();
        if (r != 0) return r;
        if (info->attributes & INHIBIT_SPANNING_DISC_WRITE) {
          m_inhibitSpanningDiscWrite = true;
          WLOG_DEBUG(L"KVXFS_FILE_INHIBIT_SPANNING_DISC_WRITE ON");
        }
        if (info->attributes & REFRAIN_FS_FLUSH_AT_CLOSE) {
          m_refrainFlushAtClose = true;
          WLOG_DEBUG(L"KVXFS_FILE_REFRAIN_FS_FLUSH_AT_CLOSE ON");
        }
        if (info->attributes & FORCE_FS_FLUSH_AT_CLOSE) {
          m_forceFlushAtClose = true;
          WLOG_DEBUG(L"KVX_FILE_ATTRIBUTE_FORCE_FS_FLUSH_AT_CLOSE ON");
        }
      }
    } else if (!SetFilePermissionW(m_pFile->getPathW().c_str(), modeOfPermission(info->permission))) {
      WLOG_WARN(L"SetFilePermissionW() error GetLastError()=0x%08X", static_cast<unsigned>(GetLastError()));
      return YWE_RESULT_ERROR_SET_FILE_ATTRIBUTES;
    }
    // Applies to the whole volume, not just to this file, and independently of the control or
    // permission branch above. If both bits are set, ON wins.
    if (m_volumeObject) {
      if (info->attributes & WRITE_VERIFY_ON)
        m_volumeObject->setWriteVerifyMode(1);
      else if (info->attributes & WRITE_VERIFY_OFF)
        m_volumeObject->setWriteVerifyMode(0);
    }
  }
  if (info->flags & (VALID_TIME_1 | VALID_TIME_2 | VALID_TIME_3)) {
    // A time whose flag is missing is passed as 0, so that one call can set any subset of the
    // three.
    const uint64_t t1 = (info->flags & VALID_TIME_1) ? static_cast<uint64_t>(info->times[0]) : 0;
    const uint64_t t2 = (info->flags & VALID_TIME_2) ? static_cast<uint64_t>(info->times[1]) : 0;
    const uint64_t t3 = (info->flags & VALID_TIME_3) ? static_cast<uint64_t>(info->times[2]) : 0;
    if (!m_pFile->setFileTime(&t1, &t2, &t3)) return YWE_RESULT_ERROR_SET_FILE_TIME;
  }
  return 0;
}

// ---- end of file ----

YWE_RESULT UserDataFileIOImpl::setEndOfFileWrapper() {
  // Marked before the attempt, so the track information counts as outdated even if the call then
  // fails.
  USBManagerR::trackInfomationDirty();
  return m_pFile->setEndOfFile() ? 0 : YWE_RESULT_ERROR_SETENDOFFILE;
}

// The length goes in as the request and can come back changed, so success alone does not prove a
// full write. zeroFilledSetEndOfFile() therefore compares it too.
YWE_RESULT UserDataFileIOImpl::writeFileWrapper(const uint8_t* data, int64_t& length) {
  USBManagerR::trackInfomationDirty();
  return m_pFile->writeFile(data, length) ? 0 : YWE_RESULT_ERROR_WRITE;
}

// Makes the current position the new size. Growing just checks the free space and records the
// size; the blocks come later, in setEndOfFileReal(). Going below the allocated size cuts the
// body, and the parity where needed, at once.
YWE_RESULT UserDataFileIOImpl::setEndOfFile(bool sizeFromAllocation, int64_t base) {
  WLOG_DEBUG(L"m_currentFilePointer=%lld m_fileAllocatedSize=%lld", static_cast<long long>(m_currentFilePointer),
             static_cast<long long>(m_fileAllocatedSize));
  YWE_RESULT r = writeSynchronize();
  if (r != 0) return r;
  // Committing the pending jobs may move the file pointer, so the requested size is kept aside and
  // the pointer is put back, even when the commit fails.
  const int64_t newSize = m_currentFilePointer;
  r = syncWriteData();
  m_currentFilePointer = newSize;
  if (r != 0) return r;
  r = checkMarkVolumeDirty();
  if (r != 0) return r;

  if (m_fileAllocatedSize < newSize) {
    // Either the bytes beyond the present allocation or the bytes beyond base. For a new size of
    // 1000000 with 600000 allocated and a base of 250000, that is 400000 or 750000.
    const int64_t needed = sizeFromAllocation ? newSize - m_fileAllocatedSize : newSize - base;
    uint64_t freeBytes = 0;
    if (m_inhibitSpanningDiscWrite) {
      r = getCurruentDiscFreeBlockBytes(freeBytes);
      if (r != 0) return r;
      WLOG_DEBUG(L"InhibitSpanningDiscWrite file, freeBytes=%lld", static_cast<long long>(freeBytes));
    } else {
      uint64_t capacity = 0;
      r = TqfsCtrlVolume::getDiskFreeSpace(m_volumeRootPath, capacity, freeBytes, sizeFromAllocation);
      if (r != 0) return r;
      WLOG_DEBUG(L"normal file, freeBytes=%lld", static_cast<long long>(freeBytes));
    }
    if (static_cast<int64_t>(freeBytes) < needed) {
      WLOG_WARN(L"Disc Full: requestSize=%lld, remainingSize=%lld", static_cast<long long>(needed),
                static_cast<long long>(freeBytes));
      return YWE_RESULT_ERROR_DISC_FULL;
    }
  } else if (newSize < m_fileAllocatedSize) {
    // Only one cut below the allocated size is accepted. The refusal is also stored as the manager
    // error, so a later closeImpl() finds an error as well.
    if (m_shortEndOfFileDone) {
      WLOG_WARN(L"already short range SetEndOfFile");
      setLastManagerError(YWE_RESULT_ERROR_NULL_PARAMETER, __FILE__, __LINE__);
      return YWE_RESULT_ERROR_NON_SEQUENTIAL_WRITE;
    }
    m_shortEndOfFileDone = true;
    // When the cut removes nothing but padding behind the caller's size, the parity still matches
    // the data and is left alone.
    if (m_pParityFile && newSize < m_virtualFileSize) {
      const int64_t C = PARITY_DATASYMBOLS_BYTES;
      const int64_t P = PARITY_PARITYSYMBOLS_BYTES;
      // Parity is kept just for clusters that lie completely below the new size: each C bytes of
      // body have P bytes of parity. A new size inside the fourth cluster keeps 3 * P bytes.
      const int64_t keep = (toRubAdjust(newSize, AJUST_DOWN) / C) * P;
      const int64_t now = m_pParityFile->getFileSize();
      WLOG_DEBUG(L"SetEndOfFile() at Real Recording Area(m_currentFilePointer=%lld, m_virtualFileSize(%lld), "
                 L"size_prity_now(%lld)",
                 static_cast<long long>(newSize), static_cast<long long>(m_virtualFileSize),
                 static_cast<long long>(now));
      if (now > 0 && now != keep) {
        WLOG_DEBUG(L"SetEndOfFile() truncate parity file.");
        if (!m_pParityFile->seek(keep) || !m_pParityFile->setEndOfFile()) return YWE_RESULT_ERROR_SETENDOFFILE;
        m_committedWriteSizeParity = std::min(m_committedWriteSizeParity, keep);
      }
      // Drops what the engine has gathered for a cluster whose data are being cut.
      m_parity->reset();
    }
    // Works from m_currentFilePointer, which must still hold the new size; it was put back after
    // syncWriteData() for this reason.
    r = zeroFilledSetEndOfFile();
    if (r != 0) return r;
    m_committedWriteSize = newSize;
  }
  // Also the whole effect of a new size that equals the allocated one, where neither branch above
  // runs.
  m_virtualFileSize = newSize;
  return 0;
}

// Cuts the body at the RUB boundary at or above the pointer, zeroes the rest of the last RUB, and
// then attaches the cut-off extents again, so that the space allocated to the file is not lost.
YWE_RESULT UserDataFileIOImpl::zeroFilledSetEndOfFile() {
  UA_ASSERT(m_currentFilePointer < m_fileAllocatedSize);
  WLOG_DEBUG(L"m_currentFilePointer=%lld m_fileAllocatedSize=%lld", static_cast<long long>(m_currentFilePointer),
             static_cast<long long>(m_fileAllocatedSize));
  const int64_t rub = static_cast<int64_t>(USBManager::getRubBytes());
  const int64_t pos = m_currentFilePointer;
  const bool aligned = isRubAdjust(pos).first;
  // If a RUB were 65536 bytes, position 70000 would give 131072. The RUB from 65536 on would then
  // be read, its last 61072 bytes zeroed, and the RUB written back.
  const int64_t adjusted = aligned ? pos : toRubAdjust(pos, AJUST_UP);
  std::vector<UsbBlockArea> remembered;
  if (adjusted < m_fileAllocatedSize) {
    // The extents have to be noted before the end of file moves, because the cut takes them away
    // from the file. A cut to 0 keeps none.
    if (pos != 0) getAllocatedArea(adjusted, m_fileAllocatedSize - adjusted, remembered);
    if (!m_pFile->seek(adjusted)) return YWE_RESULT_ERROR_ROLLBACK;
    if (setEndOfFileWrapper() != 0) return YWE_RESULT_ERROR_SETENDOFFILE;
  }
  if (!aligned) {
    if (!m_pFile->seek(adjusted - rub)) return YWE_RESULT_ERROR_ROLLBACK;
    UA_ASSERT(m_readBuffer->storage().size() >= rub);
    int64_t got = 0;
    if (!m_pFile->readFile(m_readBuffer->getData(), rub, got)) return YWE_RESULT_ERROR_READ;
    std::memset(m_readBuffer->getData() + (pos - (adjusted - rub)), 0, static_cast<size_t>(adjusted - pos));
    std::vector<UsbBlockArea> areas;
    YWE_RESULT r;
    // On R media the RUB is not written in place: new blocks are reserved and this part of the
    // file is mapped to them. On other media it is rewritten where it is, and blocks are added
    // just when the allocation ends inside this RUB.
    if (TqfsCtrlVolume::isRMedia()) {
      r = allocate_file(rub, areas, ALLOC_RESERVE_ONLY, MARGIN_NOT_USED, 0);
      if (r == 0) r = reAllocateAndResetBodyFile(adjusted - rub, areas);
    } else {
      r = 0;
      if (m_fileAllocatedSize < adjusted) {
        r = allocate_file(adjusted - m_fileAllocatedSize, areas, ALLOC_BLOCKS, MARGIN_NOT_USED, 0);
        UA_ASSERT(r != 0 || m_fileAllocatedSize == adjusted);
      }
    }
    if (r != 0) return r;
    // Newly allocated blocks must be reserved for writing before the write below. For a rewrite in
    // place the list is empty and the loop does nothing.
    for (const auto& a : areas)
      if (!m_volume->reserveWriteRange(a.m_zoneId, a.m_startBlock, a.m_numBlocks)) return YWE_RESULT_ERROR_WRITE;
    // Reading the RUB moved the file's own pointer past it, so it has to be set back before the
    // write.
    if (!m_pFile->seek(adjusted - rub)) return YWE_RESULT_ERROR_ROLLBACK;
    int64_t n = rub;
    if (writeFileWrapper(m_readBuffer->getData(), n) != 0 || n != rub) return YWE_RESULT_ERROR_WRITE;
  }
  // Nothing to attach again, so it is enough to bring m_fileAllocatedSize up to date after the
  // cut.
  if (pos == 0 || remembered.empty()) {
    YWE_RESULT r = updateFileAllocateInformation();
    if (r != 0) return r;
  } else {
    // The extents go back in the order in which they were collected, so that they follow the kept
    // part as before.
    for (const auto& a : remembered) {
      WLOG_DEBUG(L"addFileAllocation zoneId=%d,BlockOffset=0x%X,NumberOfBlocks=0x%x", static_cast<int>(a.m_zoneId),
                 a.m_startBlock, a.m_numBlocks);
      if (!m_pFile->addFileAllocation(a)) return YWE_RESULT_ERROR_ADD_FILE_ALLOCATION;
    }
    YWE_RESULT r = updateFileAllocateInformation();
    if (r != 0) return r;
    // The allocation must end on a RUB, as writing goes on in whole RUBs; a partial end is filled
    // up with further blocks.
    if (!isRubAdjust(m_fileAllocatedSize).first) {
      std::vector<UsbBlockArea> pad;
      r = allocate_file(toRubAdjust(m_fileAllocatedSize, AJUST_UP) - m_fileAllocatedSize, pad, ALLOC_BLOCKS,
                        MARGIN_NOT_USED, 0);
      if (r != 0) return r;
      UA_ASSERT(isRubAdjust(m_fileAllocatedSize).first);
    }
    // Moves the end of file out to the allocation, so that the extents attached again lie inside
    // the file's size.
    if (!m_pFile->seek(m_fileAllocatedSize)) return YWE_RESULT_ERROR_ROLLBACK;
    if (setEndOfFileWrapper() != 0) return YWE_RESULT_ERROR_SETENDOFFILE;
  }
  WLOG_DEBUG(L"getFileSize()=%lld, m_fileAllocatedSize=%lld", static_cast<long long>(m_pFile->getFileSize()),
             static_cast<long long>(m_fileAllocatedSize));
  return 0;
}

YWE_RESULT UserDataFileIOImpl::setEndOfFileReal() {
  // Works from the caller's size, not from the current position, and is where blocks for a grown
  // file are finally allocated.
  const int64_t pos = m_virtualFileSize;
  if (m_fileAllocatedSize < pos) {
    std::vector<UsbBlockArea> areas;
    YWE_RESULT r = allocate_file(pos - m_fileAllocatedSize, areas,
                                 TqfsCtrlVolume::isRMedia() ? ALLOC_PLACEHOLDER : ALLOC_BLOCKS, MARGIN_NOT_USED, 0);
    if (r != 0) return r;
  }
  // Taken before the change, because the comparison below decides whether the file has shrunk.
  const int64_t oldSize = m_pFile->getFileSize();
  if (oldSize < 0) return YWE_RESULT_ERROR_GET_FILE_SIZE;
  if (!m_pFile->seek(pos) || setEndOfFileWrapper() != 0) return YWE_RESULT_ERROR_SETENDOFFILE;
  const int64_t newSize = m_pFile->getFileSize();
  if (newSize < 0) return YWE_RESULT_ERROR_GET_FILE_SIZE;
  m_virtualFileSize = newSize;
  WLOG_DEBUG(L"newSize=%lld, oldSize=%lld", static_cast<long long>(newSize), static_cast<long long>(oldSize));
  // Shrinking changes the allocation, so the size fields are set up again, and the position is
  // then taken from the file's own pointer.
  if (newSize < oldSize) {
    YWE_RESULT r = filesizeSetup();
    if (r != 0) return r;
    const int64_t p = m_pFile->getFilePointer();
    if (p < 0) return YWE_RESULT_ERROR_GETFILEPOINTER;
    m_currentFilePointer = p;
  }
  return 0;
}

// ---- close ----

YWE_RESULT UserDataFileIOImpl::writeLeftoverParity() {
  uint8_t* p = nullptr;
  size_t len = 0;
  // Lends a pointer to the parity of a last cluster that is not yet full. A length of 0 means
  // there is none, and nothing is written.
  m_parity->getParity(p, len);
  if (len == 0) return 0;
  // The bytes are copied out of the engine's memory, so that the allocation below cannot affect
  // them before they are written.
  std::vector<uint8_t> copy(p, p + len);
  WLOG_DEBUG(L"leftover parity data exist. size=0x%08X", static_cast<unsigned>(len));
  AllocateParam param;
  std::vector<UsbBlockArea> areas;
  param.paritySize = static_cast<int64_t>(len);
  param.parity_area_ = &areas;
  YWE_RESULT r = allocate_file(param, ALLOC_BLOCKS, MARGIN_NOT_USED, 0);
  if (r != 0) return r;
  if (!areas.empty() && !m_volume->reserveWriteRange(areas[0].m_zoneId, areas[0].m_startBlock, areas[0].m_numBlocks))
    return YWE_RESULT_ERROR_WRITE;
  USBManagerR::trackInfomationDirty();
  int64_t n = static_cast<int64_t>(len);
  if (!m_pParityFile->writeFile(copy.data(), n) || n != static_cast<int64_t>(len)) {
    WLOG_WARN(L"ERROR : parity writeFile");
    return YWE_RESULT_ERROR_WRITE;
  }
  // Reset after the write has succeeded, so that the same parity is not written a second time.
  m_parity->reset();
  return 0;
}

YWE_RESULT UserDataFileIOImpl::close() {
  // Any failure on the way truncates the file through truncateOnWriteError(), and the caller still
  // gets the original error code.
  YWE_RESULT r = closeImpl();
  if (r != 0) truncateOnWriteError();
  return r;
}

YWE_RESULT UserDataFileIOImpl::closeImpl() {
  WLOG_DEBUG(L"closeImpl()");
  YWE_RESULT r = writeSynchronize();
  if (r != 0) return r;
  // Errors of queued writes are stored and not returned to the caller of that write, so they have
  // to be picked up here, once the queue is empty.
  const YWE_RESULT stored = getLastManagerError();
  if (stored != 0) {
    WLOG_WARN(L"already error exist 0x%08X", stored);
    return stored;
  }
  // The pending jobs are committed before the leftover parity is written:
  // a recovery of theirs would otherwise drop the leftover's extents with
  // their own and not write it again.
  r = syncWriteData();
  if (r != 0) {
    WLOG_WARN(L"ERROR : syncWriteData() result=[0x%08x]", r);
    return r;
  }
  if (m_pParityFile) {
    r = writeLeftoverParity();
    if (r != 0) return r;
    // The leftover parity was written after syncWriteData(), so in this mode it needs a cache
    // flush of its own.
    if (isNewWriteMode() && !m_volume->syncDriveCache()) return YWE_RESULT_ERROR_SYNC_DRIVE_CACHE;
  }
  // Everything written is now on the disc: the leftover parity too.
  if (m_pParityFile) {
    // A negative size means the query failed; the last known committed size is then kept.
    const int64_t streamSize = m_pParityFile->getFileSize();
    if (streamSize >= 0) m_committedWriteSizeParity = streamSize;
  }

  // Equal sizes mean there is no padding to trim, and the attribute and time handling below can be
  // skipped.
  const int64_t bodySize = m_pFile->getFileSize();
  if (bodySize == m_virtualFileSize) return m_localFile ? markVolumeDirtyAtClose(bodySize) : 0;

  // The body ends on a RUB; its real end of file is the caller's size.
  const std::wstring path = m_pFile->getPathW();
  // The handle may already be closed. It is then opened just for the trim and closed again at the
  // end.
  const bool reopen = !m_pFile->isOpen();
  // The attributes are saved and replaced by NORMAL, because a read-only file could not be opened
  // for writing. They are put back after the trim, and also when the open fails.
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    WLOG_WARN(L"GetFileAttributesW() error GetLastError()=0x%08X", static_cast<unsigned>(GetLastError()));
    return YWE_RESULT_ERROR_GET_FILE_INFORMATION;
  }
  if (!SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL)) {
    WLOG_WARN(L"SetFileAttributes(ZORM_FILE_ATTRIBUTE_NORMAL) error GetLastError()=0x%08X",
              static_cast<unsigned>(GetLastError()));
    return YWE_RESULT_ERROR_SET_FILE_ATTRIBUTES;
  }
  if (reopen && (!m_pFile->createFile(path, TQFSFile::ACCESS_READ | TQFSFile::ACCESS_WRITE, 0, nullptr,
                                      TQFSFile::OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr, 0666) ||
                 !m_pFile->customizeFileSetting(false))) {
    SetFileAttributesW(path.c_str(), attributes);
    return YWE_RESULT_ERROR_OPEN_ERROR;
  }
  uint64_t creation = 0, access = 0, write = 0;
  // Read before the trim, since changing the end of file would alter the times; they are written
  // back below.
  const bool haveTimes = m_pFile->getFileTime(&creation, &access, &write);
  // A failure from here on is kept in fixed instead of being returned at once, so that the
  // attributes, the times and the handle are still restored.
  YWE_RESULT fixed = m_pFile->seek(m_virtualFileSize) ? 0 : YWE_RESULT_ERROR_ROLLBACK;
  if (fixed == 0) {
    m_currentFilePointer = m_virtualFileSize;
    fixed = setEndOfFileReal();
  }
  const int64_t newSize = m_pFile->getFileSize();
  if (!SetFileAttributesW(path.c_str(), attributes))
    WLOG_WARN(L"SetFileAttributes() error GetLastError()=0x%08X", static_cast<unsigned>(GetLastError()));
  if (haveTimes) {
    // getFileTime answers seconds; setFileTime takes 100 ns units since 1601.
    const uint64_t a = access * 10000000ull + 116444736000000000ull;
    // One second is 10000000 units, and the constant is 1970 counted from 1601. For example, 1
    // second gives 116444736010000000.
    const uint64_t w = write * 10000000ull + 116444736000000000ull;
    // The creation time is passed as 0, the same value setFileInformation() uses for a time that
    // is not given.
    const uint64_t c = 0;
    m_pFile->setFileTime(&c, &a, &w);
  }
  if (reopen) m_pFile->closeFile();
  // A failed end-of-file fix fails the close: the file would otherwise keep
  // the padding of its last RUB as data.
  if (fixed != 0) return fixed;
  if (!m_localFile) return 0;
  return markVolumeDirtyAtClose(newSize);
}

YWE_RESULT UserDataFileIOImpl::markVolumeDirtyAtClose(int64_t size) {
  // The first matching case wins: an empty file, then an append that wrote nothing, then the force
  // option, the refrain option and the configured default. So forcing a flush has no effect on a
  // file without new data.
  uint8_t policy;
  if (size == 0) {
    WLOG_DEBUG(L"MarkVolumeDirty at Close. file size is ZERO(fsFlushPolicy=POSTPONE)");
    policy = FS_FLUSH_POSTPONE;
  } else if (m_pFile->getAppendStatus() == TQFSFile::FILE_APPEND_INITIAL) {
    WLOG_DEBUG(L"MarkVolumeDirty at Close. this is appending write file. but did not write(fsFlushPolicy=POSTPONE)");
    policy = FS_FLUSH_POSTPONE;
  } else if (m_forceFlushAtClose) {
    WLOG_DEBUG(L"MarkVolumeDirty at Close. FORCE_FS_FLUSH_AT_CLOSE ON. (fsFlushPolicy=PARTIAL)");
    policy = FS_FLUSH_PARTIAL;
  } else if (m_refrainFlushAtClose) {
    WLOG_DEBUG(L"MarkVolumeDirty at Close. REFRAIN_FS_FLUSH_AT_CLOSE ON. (fsFlushPolicy=POSTPONE)");
    policy = FS_FLUSH_POSTPONE;
  } else {
    policy = static_cast<uint8_t>(TqfsCtrlVolume::m_dfltFsFlshPlcy);
    WLOG_DEBUG(L"MarkVolumeDirty at Close. use from registry setting. fsFlushPolicy=%d", static_cast<int>(policy));
  }
  if (!m_volume->markVolumeDirty(policy)) {
    WLOG_WARN(L"ERROR : delayed KVXFSCTL_MARK_VOLUME_DIRTY");
    return YWE_RESULT_ERROR_MARK_VOLUME_DIRTY;
  }
  // Recorded after the mark has succeeded, so the two values describe a mark the volume really
  // accepted.
  m_sizeAtClose = size;
  m_partialFlush = policy == FS_FLUSH_PARTIAL;
  return 0;
}

YWE_RESULT UserDataFileIOImpl::writeSyncMarkVolumeDirty(uint8_t flushPolicy) {
  WLOG_DEBUG(L"writeSyncMarkVolumeDirty() fsFlushPolicy=0x%04X", static_cast<unsigned>(flushPolicy));
  // The queue is drained first, so that the mark comes after the data queued so far. Unlike the
  // mark at close, this one takes the caller's policy as it is and leaves m_sizeAtClose and
  // m_partialFlush alone.
  YWE_RESULT r = writeSynchronize();
  if (r != 0) {
    WLOG_WARN(L"ERROR : writeSynchronize()");
    return r;
  }
  if (!m_volume->markVolumeDirty(flushPolicy)) {
    WLOG_WARN(L"ERROR : KVXFSCTL_MARK_VOLUME_DIRTY");
    return YWE_RESULT_ERROR_MARK_VOLUME_DIRTY;
  }
  WLOG_DEBUG(L"writeSyncMarkVolumeDirty() result=0x%08X", 0u);
  return 0;
}

}  // namespace BrelunFileIO
