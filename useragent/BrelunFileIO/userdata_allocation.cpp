// RUB alignment and file allocation of the disc writer: which blocks of the
// disc take a job, and how they become extents of the body file and of its
// parity stream.
#include <algorithm>

#include "buffers.h"
#include "ctrl_volume.h"
#include "tqfs_file.h"
#include "userdata_file_io.h"
#include "writer_log.h"

namespace BrelunFileIO {

using namespace BrelunFileIOErrors;
using writer_detail::blocksOf;
using writer_detail::kBlockBytes;

// Gives the flag together with the distance from the RUB start: with RUBs of 65536 bytes, position
// 100000 gives false and 34464, and 131072 gives true and 0.
std::pair<bool, int64_t> UserDataFileIOImpl::isRubAdjust(int64_t pos) {
  const int64_t rub = static_cast<int64_t>(USBManager::getRubBytes());
  const int64_t rem = pos % rub;
  return {rem == 0, rem};
}

// AJUST_UP goes to the start of the following RUB even from an aligned position. With 65536-byte
// RUBs, 100000 gives 131072 upward and 65536 downward, and 65536 itself gives 131072 upward.
int64_t UserDataFileIOImpl::toRubAdjust(int64_t pos, AJUST_DIR dir) {
  const int64_t rub = static_cast<int64_t>(USBManager::getRubBytes());
  return (pos / rub + (dir == AJUST_UP ? 1 : 0)) * rub;
}

namespace {

// Sets the reservation margins for one allocation and puts the defaults
// back on every exit.
class MarginScope {
 public:
  MarginScope(USBManager& manager, UserDataFileIOImpl::MARGIN_USE_TYPE use, int64_t extra) : m_(manager) {
    if (extra > 0) {
      m_.setDiscMarginBlocks(USBManager::getDefaultDiscMarginBlocks() + extra,
                             USBManager::getDefaultDiscMarginBlocksForLastDisc() + extra);
      changed_ = true;
    }
    // Runs after the extra margin on purpose of order: when both are asked for, the zero margins
    // replace the raised ones.
    if (use == UserDataFileIOImpl::MARGIN_NOT_USED) {
      WLOG_DEBUG(L"set disc margin block zero.");
      m_.setDiscMarginBlocks(0, 0);
      changed_ = true;
      // Only the manager's threshold is cleared. The one in TqfsCtrlVolume keeps the configured
      // value, from which the destructor restores it.
      if (TqfsCtrlVolume::m_discSpanThld != 0) {
        WLOG_DEBUG(L"set tDiscSpanThld zero.");
        m_.setDiscMarginBlocksFromDiscSpanThld(0);
        spanChanged_ = true;
      }
    }
  }
  // Undoes only what the constructor changed, so an allocation with the normal margin leaves the
  // manager's settings alone.
  ~MarginScope() {
    if (changed_) {
      WLOG_DEBUG(L"restore disc margin block.");
      m_.setDiscMarginBlocks(USBManager::getDefaultDiscMarginBlocks(),
                             USBManager::getDefaultDiscMarginBlocksForLastDisc());
    }
    if (spanChanged_) {
      WLOG_DEBUG(L"restore tDiscSpanThld.");
      m_.setDiscMarginBlocksFromDiscSpanThld(TqfsCtrlVolume::m_discSpanThld);
    }
  }

 private:
  USBManager& m_;
  bool changed_ = false;
  bool spanChanged_ = false;
};

}  // namespace

// Reserves one contiguous run for body and parity together, cuts it into extents, attaches these
// to the files according to type, and then records them in the caller's lists and in
// m_allocatedAreas. A placeholder reserves nothing on the disc and gets a run that starts at 0.
YWE_RESULT UserDataFileIOImpl::allocate_file(const AllocateParam& param, ALLOCATION_TYPE type,
                                             MARGIN_USE_TYPE marginUse, int64_t extraMarginBlocks) {
  const uint32_t bodyBlocks = blocksOf(param.bodySize);
  const uint32_t parityBlocks = blocksOf(param.paritySize);
  const uint32_t total = bodyBlocks + parityBlocks;
  const int64_t allocBytes = static_cast<int64_t>(total) * kBlockBytes;
  WLOG_DEBUG(L"fileAllocatedSize=%lld m_currentFilePointer=%lld allocatesize=%lld",
             static_cast<long long>(m_fileAllocatedSize), static_cast<long long>(m_currentFilePointer),
             static_cast<long long>(allocBytes));
  if (total == 0) return 0;
  // Has to live until the function returns, because the free-space query and the reservation must
  // both see the same margins.
  MarginScope margins(*m_usbManager, marginUse, extraMarginBlocks);

  UsbBlockArea run;
  if (type == ALLOC_PLACEHOLDER) {
    run = UsbBlockArea(0, 0, total);
  } else {
    uint64_t freeBytes = 0;
    YWE_RESULT r = getCurruentDiscFreeBlockBytes(freeBytes);
    if (r != 0) return r;
    // A run that does not fit the rest of this disc goes on to the next
    // disc (the reservation makes the new track there), as a new file does;
    // only on the last disc, or for a file kept on one disc, is it short.
    if (static_cast<int64_t>(freeBytes) < allocBytes &&
        (m_inhibitSpanningDiscWrite || !m_usbManager->canMoveToNextDisc())) {
      WLOG_WARN(L"There is not enough free space. freeBytes=%lld allocatesize=%lld", static_cast<long long>(freeBytes),
                static_cast<long long>(allocBytes));
      return YWE_RESULT_ERROR_NOT_ENOUGH_FREE_SPACE;
    }
    // The reservation is told of blocks already allocated, so that this run is also checked
    // against space which earlier allocations will take.
    r = getBlockFromBytes(static_cast<uint64_t>(allocBytes), run, allocedBlock(), this);
    if (r != 0) return r;
    UA_ASSERT(run.m_numBlocks == total);
  }

  // Zone 0xFFFFFFFF marks an extent that has no place on the disc yet; getAllocatedArea tests for
  // it.
  const uint32_t zone = type == ALLOC_PLACEHOLDER ? 0xFFFFFFFFu : run.m_zoneId;
  std::vector<UsbBlockArea> body, parity;
  // Without pieces the body comes first and the parity right behind it: 32 body and 4 parity
  // blocks in a run at 1000 give 1000 to 1031 and 1032 to 1035.
  if (param.pieceSizes.empty()) {
    if (param.paritySize > 0) {
      UA_ASSERT(param.parity_area_);
      parity.emplace_back(zone, type == ALLOC_PLACEHOLDER ? 0 : run.m_startBlock + bodyBlocks, parityBlocks);
    }
    if (param.bodySize > 0) {
      UA_ASSERT(param.body_area_);
      body.emplace_back(zone, type == ALLOC_PLACEHOLDER ? 0 : run.m_startBlock, bodyBlocks);
    }
  } else {
    // With pieces, each body piece is followed by its own parity. For a run at 1000, pieces of 32
    // and 8 blocks and parities of 4 each, the body gets 1000 (32 blocks) and 1036 (8), the parity
    // 1032 (4) and 1044 (4).
    uint32_t next = run.m_startBlock;
    uint32_t bodyLeft = bodyBlocks;
    for (size_t i = 0; i < param.pieceSizes.size(); ++i) {
      // The last piece takes whatever is left of the body, so the pieces add up to bodyBlocks
      // however the single sizes convert to blocks.
      uint32_t n = i + 1 == param.pieceSizes.size() ? bodyLeft
                                                    : std::min(bodyLeft, blocksOf(static_cast<int64_t>(param.pieceSizes[i])));
      if (n > 0) {
        body.emplace_back(zone, next, n);
        next += n;
        bodyLeft -= n;
      }
      if (i < param.parityBuffers.size()) {
        const uint32_t p = blocksOf(param.parityBuffers[i]->getDataSize());
        parity.emplace_back(zone, next, p);
        next += p;
      }
    }
    // Parity buffers beyond the number of pieces still need a place and go to the end of the run.
    for (size_t i = param.pieceSizes.size(); i < param.parityBuffers.size(); ++i) {
      const uint32_t p = blocksOf(param.parityBuffers[i]->getDataSize());
      parity.emplace_back(zone, next, p);
      next += p;
    }
  }

  // For other types the extents are not attached to the files, only reserved and recorded below. A
  // failure returns before the caller's lists or the writer's own records have changed.
  if (type == ALLOC_BLOCKS) {
    if (!body.empty() && !m_pFile->addFileAllocationAll(body)) return YWE_RESULT_ERROR_ADD_FILE_ALLOCATION;
    if (!parity.empty()) {
      UA_ASSERT(m_pParityFile);
      if (!m_pParityFile->addFileAllocationAll(parity)) return YWE_RESULT_ERROR_ADD_FILE_ALLOCATION;
    }
  } else if (type == ALLOC_PLACEHOLDER) {
    if (!body.empty() && !m_pFile->addFileAllocationDummyArea(static_cast<uint64_t>(bodyBlocks) * kBlockBytes))
      return YWE_RESULT_ERROR_ADD_FILE_ALLOCATION;
    if (!parity.empty() && !m_pParityFile->addFileAllocationDummyArea(static_cast<uint64_t>(parityBlocks) * kBlockBytes))
      return YWE_RESULT_ERROR_ADD_FILE_ALLOCATION;
  }
  if (param.body_area_) param.body_area_->insert(param.body_area_->end(), body.begin(), body.end());
  if (param.parity_area_) param.parity_area_->insert(param.parity_area_->end(), parity.begin(), parity.end());
  // Only body extents are recorded here, as m_allocatedAreas maps offsets of the body file. The
  // size grows by whole blocks and so may pass the end of the data.
  if (!body.empty()) {
    m_allocatedAreas.insert(m_allocatedAreas.end(), body.begin(), body.end());
    m_fileAllocatedSize += static_cast<int64_t>(bodyBlocks) * kBlockBytes;
  }
  return 0;
}

YWE_RESULT UserDataFileIOImpl::allocate_file(int64_t bytes, std::vector<UsbBlockArea>& areas, ALLOCATION_TYPE type,
                                             MARGIN_USE_TYPE marginUse, int64_t extraMarginBlocks) {
  AllocateParam param;
  param.bodySize = bytes;
  param.body_area_ = &areas;
  return allocate_file(param, type, marginUse, extraMarginBlocks);
}

// Moves consecutive parts of the file, starting at the block that holds fileOffset, onto the given
// areas in list order. When one fails, the areas before it have already been applied.
YWE_RESULT UserDataFileIOImpl::reallocate_file(const std::shared_ptr<TQFSFile>& file, int64_t fileOffset,
                                               const std::vector<UsbBlockArea>& areas) {
  uint32_t block = static_cast<uint32_t>(fileOffset / kBlockBytes);
  for (const auto& a : areas) {
    if (!file->reallocateFileRange(block, a)) {
      WLOG_WARN(L"ERROR : reallocateFileRange() error\n");
      return YWE_RESULT_ERROR_REALLOCATE_FILE_RANGE;
    }
    block += a.m_numBlocks;
  }
  return 0;
}

YWE_RESULT UserDataFileIOImpl::reAllocateAndResetBodyFile(int64_t fileOffset, const std::vector<UsbBlockArea>& areas) {
  YWE_RESULT r = reallocate_file(m_pFile, fileOffset, areas);
  if (r != 0) return r;
  // The cached extents still name the old blocks after the move, so they are read again from the
  // file.
  return updateFileAllocateInformation();
}

YWE_RESULT UserDataFileIOImpl::updateFileAllocateInformation() {
  std::vector<UsbBlockArea> areas;
  // Read into a local list first, so a failed query leaves m_allocatedAreas and the size as they
  // were.
  if (!m_pFile->getFileAllocationAll(areas)) {
    WLOG_WARN(L"ERROR : getFileAllocationAll() error\n");
    return YWE_RESULT_ERROR_GET_FILE_ALLOCATION;
  }
  m_allocatedAreas = std::move(areas);
  int64_t blocks = 0;
  for (const auto& a : m_allocatedAreas) blocks += a.m_numBlocks;
  m_fileAllocatedSize = blocks * kBlockBytes;
  return 0;
}

// Walks the extents in file order and appends the part of each that overlaps the range. With
// extents of 10 blocks at 100 and 20 blocks at 500, file blocks 8 to 13 give 2 blocks at 108 and 4
// at 500.
void UserDataFileIOImpl::getAllocatedArea(int64_t start, int64_t size, std::vector<UsbBlockArea>& out) {
  WLOG_DEBUG(L"start_pointer=%lld, size=%lld, fileAllocatedSize=%lld", static_cast<long long>(start),
             static_cast<long long>(size), static_cast<long long>(m_fileAllocatedSize));
  UA_ASSERT(!m_allocatedAreas.empty());
  const int64_t end = start + size;
  int64_t fileOffset = 0;
  bool reachedStart = false;
  for (const auto& e : m_allocatedAreas) {
    const int64_t len = static_cast<int64_t>(e.m_numBlocks) * kBlockBytes;
    const int64_t from = std::max(start, fileOffset);
    const int64_t to = std::min(end, fileOffset + len);
    if (from < to) {
      reachedStart = true;
      // The division rounds down, so a range that starts inside a block takes in that whole block.
      const uint32_t first = static_cast<uint32_t>((from - fileOffset) / kBlockBytes);
      const uint32_t last = blocksOf(to - fileOffset);
      // A placeholder has no disc position, so its start stays 0 instead of being moved by an
      // offset.
      UsbBlockArea a(e.m_zoneId, e.m_zoneId == 0xFFFFFFFFu ? 0 : e.m_startBlock + first, last - first);
      WLOG_DEBUG(L"zone=%d, startBlock=0x%X, numBlocks=0x%X", static_cast<int>(a.m_zoneId), a.m_startBlock,
                 a.m_numBlocks);
      out.push_back(a);
    }
    fileOffset += len;
  }
  // The range must lie wholly inside the allocated extents; one that runs past them would give a
  // list too short for its data.
  UA_ASSERT(reachedStart && fileOffset >= end);
}

// Finds the extent, as the list stood before the append, that holds the file pointer of the first
// reallocation, and logs it with the distance from its head. It changes nothing.
void UserDataFileIOImpl::showInfo_allocatedAreaInfo(const char* tag) {
  if (m_allocatedAreas_onBeforeAppend.empty()) return;
  WLOG_WARN(L"ERROR :%s: m_filePointer_on1stReallocate=[0x%08x]", tag,
            static_cast<unsigned>(m_filePointer_on1stReallocate));
  int64_t fileOffset = 0;
  for (size_t i = 0; i < m_allocatedAreas_onBeforeAppend.size(); ++i) {
    const UsbBlockArea& e = m_allocatedAreas_onBeforeAppend[i];
    const int64_t len = static_cast<int64_t>(e.m_numBlocks) * kBlockBytes;
    if (m_filePointer_on1stReallocate < fileOffset + len) {
      WLOG_WARN(L"ERROR :%s: m_allocatedAreas_onBeforeAppend[%d](startBlock=0x%08x, numBlocks=0x%08x)", tag,
                static_cast<int>(i), e.m_startBlock, e.m_numBlocks);
      WLOG_WARN(L"ERROR :%s: offsetFromBlockHead_byBlock=0x%08x", tag,
                blocksOf(m_filePointer_on1stReallocate - fileOffset));
      return;
    }
    fileOffset += len;
  }
}

}  // namespace BrelunFileIO
