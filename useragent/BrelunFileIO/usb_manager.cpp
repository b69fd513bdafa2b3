/*
 * Reserves runs of blocks for disc writes and reports how much of the current disc is still free.
 * Both answers come from one cached record of the current track, which all USBManagerR objects
 * share and which is read from the volume again only after it has been marked stale. A reservation
 * checks write resources, margin and span threshold against that record, then moves its next
 * writable block forward, or starts a new track when the disc cannot take the run. Margins,
 * threshold and record are changed here under one static lock, so a check and the step that
 * follows it see the same values.
 */
#include "usb_manager.h"

#include <mutex>

#include "ctrl_volume.h"
#include "ua_assert.h"
#include "ua_log.h"

using namespace BrelunFileIOErrors;

namespace BrelunFileIO {

// Has to be set before the first getRubBytes call, which freezes the byte size, while
// getBlockNumOfRub keeps reading the current value. Changing 32 to 128 after that call would leave
// 65536 bytes standing against 128 blocks.
uint64_t USBManager::m_pddBlockPerRUB = 32;
int64_t USBManager::m_discSpanThld = 0;

namespace {

struct LastWriteArea {
  bool valid = false;
  UsbBlockArea area;
};
LastWriteArea g_lastUserDataComponentWriteArea;

// The first error stands: a later one is only logged beside it.
YWE_RESULT firstError(YWE_RESULT first, YWE_RESULT later) {
  // Only two different failures are logged: 0 then 5 gives 5, 5 then 7 gives 5 and logs 7, and 5
  // then 5 gives 5 without a log line.
  if (first != 0 && later != 0 && later != first) {
    UA_LOG_SDKC(UaLog::WARN, L"later error 0x%08X after 0x%08X", later, first);
  }
  return first != 0 ? first : later;
}

}  // namespace

// ---- USBManager --------------------------------------------------------------

USBManager::USBManager(MediaType media, Mode mode) : m_mediaType(media), m_mode(mode) {}

USBManager::~USBManager() = default;

// Yields a USBManagerR for either mode. Its constructor marks the shared track record stale, so
// the next refresh asks this volume instead of keeping what an earlier manager had read.
std::shared_ptr<USBManager> USBManager::factory(std::shared_ptr<TQFSVolume> volume, Mode mode) {
  auto manager = std::make_shared<USBManagerR>(mode);
  manager->m_volume = std::move(volume);
  return manager;
}

int64_t USBManager::getDefaultDiscMarginBlocks() { return TqfsCtrlVolume::m_discFullMarginBlocks; }

int64_t USBManager::getDefaultDiscMarginBlocksForLastDisc() { return TqfsCtrlVolume::m_discFullMarginBlocksForLastDisc; }

// For MEDIA_R the margins come from the volume control and the mode plays no part. For other media
// MODE_1 keeps no margin, while MODE_0 keeps 8608 * 15 = 129120 blocks on each disc, the last one
// included.
void USBManager::getDefaultParam(USBParam& param, Mode mode, MediaType media) {
  param.param1 = 8608;
  param.param2 = 15;
  if (media == MEDIA_R) {
    param.discMarginBlocks = getDefaultDiscMarginBlocks();
    param.discMarginBlocksForLastDisc = getDefaultDiscMarginBlocksForLastDisc();
  } else {
    const int64_t margin = mode == MODE_1 ? 0 : 8608 * 15;
    param.discMarginBlocks = margin;
    param.discMarginBlocksForLastDisc = margin;
  }
}

uint64_t USBManager::getRubBytes() {
  static std::once_flag once;
  static uint64_t bytes = 0;
  std::call_once(once, [] { bytes = m_pddBlockPerRUB * 2048; });
  return bytes;
}

// Takes the values over without any device access. The lock is the one a reservation holds, so no
// reservation sees the margins half changed.
YWE_RESULT USBManager::readUSB(const USBParam& param) {
  std::lock_guard<std::recursive_mutex> lock(USBManagerR::m_crit);
  m_param1 = param.param1;
  m_param2 = param.param2;
  m_discMarginBlocks = param.discMarginBlocks;
  m_discMarginBlocksForLastDisc = param.discMarginBlocksForLastDisc;
  return 0;
}

void USBManager::setDiscMarginBlocks(int64_t margin, int64_t marginLastDisc) {
  std::lock_guard<std::recursive_mutex> lock(USBManagerR::m_crit);
  m_discMarginBlocks = margin;
  m_discMarginBlocksForLastDisc = marginLastDisc;
}

void USBManager::upadateLastUserDataComponentWriteArea(const UsbBlockArea& area) {
  g_lastUserDataComponentWriteArea.area = area;
  g_lastUserDataComponentWriteArea.valid = true;
}

// True until the first write area is recorded, then false for the rest of the process, since
// nothing clears the flag.
bool USBManager::isMountNoWriteUserDataComponent() { return !g_lastUserDataComponentWriteArea.valid; }

// ---- USBManagerR -------------------------------------------------------------

std::recursive_mutex USBManagerR::m_crit;
// One record for all managers: a reservation through one of them moves the next writable block
// that the others see.
USBManagerR::VolumeTrackInfomation USBManagerR::volumeTrackInfomation_;

USBManagerR::USBManagerR(Mode mode) : USBManager(MEDIA_R, mode) { trackInfomationDirty(); }

// Only raises the flag. The old values stay readable until updateVolumeTrackInfomation replaces
// them.
void USBManagerR::trackInfomationDirty() {
  std::lock_guard<std::recursive_mutex> lock(m_crit);
  volumeTrackInfomation_.need_device_query_ = true;
}

// Does not refresh first, so the copy may be stale; its need_device_query_ tells.
USBManagerR::VolumeTrackInfomation USBManagerR::trackInfomation() {
  std::lock_guard<std::recursive_mutex> lock(m_crit);
  return volumeTrackInfomation_;
}

// Sets the span threshold and leaves the margins alone, whatever the name suggests. The value is
// static, so it holds for every manager, and 0 switches the threshold off.
void USBManagerR::setDiscMarginBlocksFromDiscSpanThld(uint32_t block) {
  std::lock_guard<std::recursive_mutex> lock(m_crit);
  m_discSpanThld = block;
  UA_LOG_SDKC(UaLog::DEBG, L"DEBUG : m_discSpanThld=%lld", static_cast<long long>(m_discSpanThld));
}

// Asks the volume only when the record is stale. The lock must be recursive because
// reservFreeBlock, canMoveToNextDisc and getCurruentFreeBlockBytes call this while already holding
// it.
YWE_RESULT USBManagerR::updateVolumeTrackInfomation() {
  std::lock_guard<std::recursive_mutex> lock(m_crit);
  VolumeTrackInfomation& t = volumeTrackInfomation_;
  if (!t.need_device_query_) return 0;
  uint32_t trackId = 0, nwa = 0, blocks = 0, maxTracks = 0;
  if (!m_volume || !m_volume->getVolumeTrackInfomation(trackId, nwa, blocks, maxTracks)) {
    return YWE_RESULT_ERROR_TRACK_INFORMATION;
  }
  UA_ASSERT(blocks >= nwa);
  KVXFS_TRACK_WRITE_RESOURCE_INFORMATION resource{};
  if (!m_volume->getVolumeTrackWriteResourceInformation(resource)) return YWE_RESULT_ERROR_TRACK_WRITE_RESOURCE;
  // The record is filled only once both queries have succeeded. After a failure it keeps its old
  // values and stays stale, so the next call asks again.
  t.trackId_ = trackId;
  t.nextWritableBlockOffset_ = nwa;
  t.numberOfBlocks_ = blocks;
  t.maxCreatableTrackCount_ = maxTracks;
  t.resource_ = resource;
  t.need_device_query_ = false;
  UA_LOG_SDKC(UaLog::DEBG, L"[####]trackId=%u, nextWritableBlockOffset=%u, numberOfBlocks=%u", trackId, nwa, blocks);
  return 0;
}

bool USBManagerR::isEmptyWriteResource() const {
  const KVXFS_TRACK_WRITE_RESOURCE_INFORMATION& r = volumeTrackInfomation_.resource_;
  // All three counts must lie above their limits, and a count equal to its limit already means
  // empty: 5, 257 and 101 are the smallest values that pass.
  if (r.OpcResourceCount > 4 && r.RemainingPowReallocationMapEntries > 256 && r.NumberOfRemainingPowUpdates > 100) {
    return false;
  }
  UA_LOG_SDKC(UaLog::WARN,
              L"empty of write_resource. RemainingPowReallocationMapEntries=%d, NumberOfRemainingPowUpdates=%d, "
              L"OpcResourceCount=%d",
              static_cast<int>(r.RemainingPowReallocationMapEntries), static_cast<int>(r.NumberOfRemainingPowUpdates),
              static_cast<int>(r.OpcResourceCount));
  return true;
}

bool USBManagerR::isLastTrack() const {
  const VolumeTrackInfomation& t = volumeTrackInfomation_;
  // Track ids count from 0 here: with 3 creatable tracks, id 1 gives 2 >= 3, not the last, and id
  // 2 gives 3 >= 3, the last. The sum is made in 64 bits so that the highest id cannot wrap to 0.
  return static_cast<uint64_t>(t.trackId_) + 1 >= t.maxCreatableTrackCount_;
}

int64_t USBManagerR::currentDiscMargin() const {
  return isLastTrack() ? m_discMarginBlocksForLastDisc : m_discMarginBlocks;
}

bool USBManagerR::canMoveToNextDisc() {
  std::lock_guard<std::recursive_mutex> lock(m_crit);
  // A failed query counts as "no", so the caller treats the current disc as the last one.
  if (updateVolumeTrackInfomation() != 0) return false;
  return !isLastTrack();
}

YWE_RESULT USBManagerR::noFreeSpace() const {
  UA_LOG_SDKC(UaLog::WARN, L"No free space. current tracid=%08X maxCreatableTrackCount=%d",
              volumeTrackInfomation_.trackId_, static_cast<int>(volumeTrackInfomation_.maxCreatableTrackCount_));
  return YWE_RESULT_ERROR_DISC_FULL;
}

// Each turn of the loop either returns or creates a new track and tries again there. A turn that
// sets syncError returns before the loop comes round, so a run is handed out only while no sync
// has failed.
YWE_RESULT USBManagerR::reservFreeBlock(uint32_t numBlocks, UsbBlockArea& area, uint32_t allocedBlock,
                                        ReservationClient* engine) {
  std::lock_guard<std::recursive_mutex> lock(m_crit);
  const bool windowMode = TqfsCtrlVolume::m_bNewWrite;
  YWE_RESULT syncError = 0;
  for (;;) {
    // With blocks already allocated but not yet written, the cached position is used as it stands,
    // and allocedBlock is added in the fit check below.
    if (allocedBlock == 0) {
      UA_LOG_SDKC(UaLog::DEBG, L"updateVolumeTrackInfomation");
      YWE_RESULT r = updateVolumeTrackInfomation();
      if (r != 0) return firstError(syncError, r);
    }
    VolumeTrackInfomation& t = volumeTrackInfomation_;
    const int64_t margin = currentDiscMargin();
    const uint64_t nwa = t.nextWritableBlockOffset_;
    const uint64_t blocks = t.numberOfBlocks_;
    UA_LOG_SDKC(UaLog::DEBG, L"[####]nextWritableBlockOffset=%u discMargin=%lld numberOfBlocks=%u allocedBlock=%u",
                t.nextWritableBlockOffset_, static_cast<long long>(margin), t.numberOfBlocks_, allocedBlock);

    if (isEmptyWriteResource()) {
      if (isLastTrack() && !windowMode) return firstError(syncError, noFreeSpace());
      UA_LOG_SDKC(UaLog::WARN, L"CREATE_NEW_TRACK(write resource empty).");
    } else {
      // The threshold limits where a run starts, not where it ends: with a threshold of 1000, a
      // run may start at block 1000 and reach past it, but none may start at 1001.
      const bool belowSpan = m_discSpanThld == 0 || static_cast<uint64_t>(m_discSpanThld) >= nwa;
      // The margin is kept behind the end of the request: a reservation
      // never eats into it.
      const uint64_t requestEnd = nwa + allocedBlock + numBlocks;
      // For a next writable block of 1000, 64 blocks requested, none allocated and a margin of
      // 500, the disc needs 1000 + 64 + 500 = 1564 blocks; with 1563 the run goes to a new track.
      if (blocks >= requestEnd + static_cast<uint64_t>(margin) && belowSpan) {
        UA_ASSERT(!t.need_device_query_);
        const uint64_t freeBlocks = blocks - nwa;
        if (freeBlocks < numBlocks) {
          UA_LOG_SDKC(UaLog::WARN, L"Volume Free Block is empty. trackId=%u, freeBlocks=%u, request_reserv_block=%u",
                      t.trackId_, static_cast<unsigned>(freeBlocks), numBlocks);
          return firstError(syncError, YWE_RESULT_ERROR_DISC_FULL);
        }
        area = UsbBlockArea(t.trackId_, t.nextWritableBlockOffset_, numBlocks);
        // Moves the cached position past the run, so that a further reservation made without a
        // device query starts behind it: 1000 becomes 1064 after 64 blocks.
        t.nextWritableBlockOffset_ += numBlocks;
        UA_LOG_SDKC(UaLog::DEBG, L"[####]reservFreeBlock() zoneId=%u, startBlock=%u, numBlocks=%u", area.m_zoneId,
                    area.m_startBlock, area.m_numBlocks);
        return syncError;
      }
      // Outside window mode nothing is pending to be committed first, so a full last disc ends the
      // call at once. Window mode reports it further down, after the sync.
      if (!windowMode && isLastTrack()) return firstError(syncError, noFreeSpace());
      if (blocks < requestEnd + static_cast<uint64_t>(margin)) {
        UA_LOG_SDKC(UaLog::WARN,
                    L"CREATE_NEW_TRACK(current disc is full). trackId=%u, nextWritableBlockOffset=0x%08X "
                    L"numberOfBlocks=0x%08X maxCreatableTrackCount=%08X discMargin=0x%08X",
                    t.trackId_, t.nextWritableBlockOffset_, t.numberOfBlocks_, t.maxCreatableTrackCount_,
                    static_cast<unsigned>(margin));
      } else if (!belowSpan) {
        UA_LOG_SDKC(UaLog::WARN,
                    L"CREATE_NEW_TRACK(NWA is over discSpanThld). trackId=%u, nextWritableBlockOffset=0x%08X "
                    L"numberOfBlocks=0x%08X maxCreatableTrackCount=%08X discSpanThld=0x%08X",
                    t.trackId_, t.nextWritableBlockOffset_, t.numberOfBlocks_, t.maxCreatableTrackCount_,
                    static_cast<unsigned>(m_discSpanThld));
      } else {
        UA_LOG_SDKC(UaLog::WARN, L"CREATE_NEW_TRACK(inconsistent processing...)");
      }
    }

    if (windowMode) {
      // Pending jobs are committed on this disc before the next one starts.
      if (engine != nullptr) {
        UA_LOG_SDKC(UaLog::DEBG, L"===== SyncCache before CREATE_NEW_TRACK");
        YWE_RESULT r = engine->doSyncCache();
        if (r != 0) {
          UA_LOG_SDKC(UaLog::WARN, L"doSyncCache() error=[%u]", r);
          // Recovery takes the pending jobs back after a failed sync. If it fails too, no new
          // track is made, and the sync error is returned as the cause.
          YWE_RESULT rr = engine->runWriteStraddlingErrorRecovery();
          if (rr != 0) {
            UA_LOG_SDKC(UaLog::WARN, L"runWriteStraddlingErrorRecovery() error=[%u]", rr);
            engine->clearWriteOk();
            return firstError(firstError(syncError, r), rr);
          }
          syncError = firstError(syncError, r);
        }
      } else {
        UA_LOG_SDKC(UaLog::WARN, L"pClass is NULL cannot SyncCache");
      }
      if (isLastTrack()) {
        if (syncError != 0 && engine != nullptr) engine->clearWriteOk();
        return firstError(syncError, noFreeSpace());
      }
    }

    YWE_RESULT later = 0;
    const uint32_t oldTrack = volumeTrackInfomation_.trackId_;
    if (!m_volume || !m_volume->createNewTrack()) {
      later = YWE_RESULT_ERROR_CREATE_NEW_TRACK;
    } else {
      // The refresh is forced here because the loop head skips it when allocedBlock is not 0, and
      // the next turn would then still work with the old disc's numbers.
      volumeTrackInfomation_.need_device_query_ = true;
      later = updateVolumeTrackInfomation();
      // A track change that leaves the track where it was would loop here
      // for ever.
      if (later == 0 && volumeTrackInfomation_.trackId_ == oldTrack) later = YWE_RESULT_ERROR_CREATE_NEW_TRACK;
      if (later == 0 && engine != nullptr) {
        later = engine->updateDiskFreeSpaceInfo();
        if (later != 0) UA_LOG_SDKC(UaLog::WARN, L"runWriteErrorRecovery updateDiskFreeSpaceInfo() error");
      }
    }
    // Although the new track exists by now, no run is reserved on it: the caller first has to
    // rewrite the jobs whose sync failed.
    if (syncError != 0) {
      // The jobs that were pending are written again by the caller's
      // recovery route.
      UA_LOG_SDKC(UaLog::WARN, L"doSyncCache() error=[%u]", syncError);
      if (engine != nullptr) engine->clearWriteOk();
      return firstError(syncError, later);
    }
    if (later != 0) return later;
  }
}

// Applies the same limits as reservFreeBlock, so a disc that would be refused there shows as 0
// bytes here with a success result. When the query fails, bytes is left untouched.
YWE_RESULT USBManagerR::getCurruentFreeBlockBytes(uint64_t& bytes) {
  std::lock_guard<std::recursive_mutex> lock(m_crit);
  YWE_RESULT r = updateVolumeTrackInfomation();
  if (r != 0) return r;
  bytes = 0;
  if (isEmptyWriteResource()) return 0;
  const VolumeTrackInfomation& t = volumeTrackInfomation_;
  if (m_discSpanThld != 0 && static_cast<uint64_t>(m_discSpanThld) < t.nextWritableBlockOffset_) {
    UA_LOG_SDKC(UaLog::DEBG, L" NWB(%d) is over discSpanThld(%lld) . current free space zero.",
                static_cast<int>(t.nextWritableBlockOffset_), static_cast<long long>(m_discSpanThld));
    return 0;
  }
  UA_ASSERT(!t.need_device_query_);
  UA_ASSERT(t.numberOfBlocks_ >= t.nextWritableBlockOffset_);
  int64_t margin = currentDiscMargin();
  // One more RUB is held back in this state, which makes the figure smaller than what
  // reservFreeBlock, which does not add it, would accept.
  if (m_volume && m_volume->isLvidClose()) margin += static_cast<int64_t>(m_pddBlockPerRUB);
  // Signed, because the margin may be larger than what remains. With 6000 blocks remaining, a
  // margin of 1000 and one RUB of 32, the result is 4968 * 2048 = 10174464 bytes.
  const int64_t remaining = static_cast<int64_t>(t.numberOfBlocks_) - static_cast<int64_t>(t.nextWritableBlockOffset_);
  if (remaining < margin) {
    UA_LOG_SDKC(UaLog::DEBG, L"result=0");
    return 0;
  }
  bytes = static_cast<uint64_t>(remaining - margin) * 2048;
  return 0;
}

}  // namespace BrelunFileIO
