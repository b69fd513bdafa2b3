/*
 * Takes a volume back to an earlier state chosen by the caller. doRollback unmounts it, searches
 * the discs for metadata entries, mounts a chosen entry as a preview, and loops until the caller
 * cancels, accepts the preview for writing or an error ends the run. The search can be
 * interrupted: its position lives in members such as m_currentSlot, m_searchLastLSN and m_bMFE, so
 * a later pass resumes where the callback stopped it. Points found are appended to m_points, and
 * the caller names a point by its index there. Accepting a writable preview leads to apply, which
 * sets the point again, mounts without the preview and checks the result.
 */
#include "Rollback.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "DriveSteps.h"
#include "MaintenanceLog.h"

namespace WqdUtilityLib {

namespace {

using W = WQDUtility;

constexpr UTIL_RESULT kNotAllowed = 0x05000001;
constexpr UTIL_RESULT kAfterApply = 0x05000002;
constexpr UTIL_RESULT kUnsupportedPreview = 0x05000003;
constexpr UTIL_RESULT kIllegalChoice = 0x05000101;
constexpr UTIL_RESULT kBadPoint = 0x05000102;
constexpr UTIL_RESULT kCancelled = 0x0500FFFF;
constexpr UTIL_RESULT kBacktrackFailed = 0x00220006;
// Compared with the result of an unmount rather than thrown here: it is the one failure that
// unmountClosingOthers retries.
constexpr UTIL_RESULT kFilesInUse = 0x00210007;

bool supportedMedium(uint8_t t) { return t == 0x53 || t == 0xD2 || (t >= 0xE1 && t <= 0xE7) || t == 0xF1 || t == 0xF2; }

const char* statusName(W::RB_Status s) {
  switch (s) {
    case W::MOUNT_ERROR: return "MOUNT_ERROR";
    case W::MOUNT_READONLY: return "MOUNT_READONLY";
    case W::MOUNT_WRITABLE: return "MOUNT_WRITABLE";
    case W::SEARCH_FINISH: return "SEARCH_FINISH";
    default: return "SEARCHING";
  }
}

}  // namespace

// m_tmpMount is computed from m_drive, so the class must declare m_drive first; members are
// initialised in declaration order, whatever the order written here.
Rollback::Rollback(ProcessCallback* progress, RollbackCallback* callback, const std::string& devicePath)
    : m_progress(progress, ProcessCallback::ROLLBACK),
      m_callback(callback),
      m_drive(devicePath, true, progress),
      m_devicePath(devicePath),
      m_processCallback(progress),
      m_tmpMount(m_drive.mountPath().empty()) {}

UTIL_RESULT Rollback::setRollbackPoint(const RollbackPoint& p, bool backtrack) {
  return setMountPoint(m_drive, p, backtrack);
}

// A failed unmount is only logged, so the callers still go on to throw kCancelled rather than the
// unmount's own code.
void Rollback::doCancel(bool unmount, W::RB_Function function) {
  if (unmount && unmountClosingOthers(function) != 0) MT_LOG(2, L"unmount error");
}

// Files open on the volume keep it mounted: the caller is asked to close
// them until the unmount goes through or fails otherwise.
UTIL_RESULT Rollback::unmountClosingOthers(W::RB_Function function) {
  // The retry has no limit: as long as files stay open, the callback is asked again after each
  // attempt. A result other than kFilesInUse, success included, ends the loop and goes to the
  // caller.
  UTIL_RESULT r = m_drive.unmount(false);
  while (r == kFilesInUse) {
    m_callback->notifyCloseOther(function);
    r = m_drive.unmount(false);
  }
  return r;
}

// The first pass records the medium and device and then starts the search; later passes only
// confirm that the volume may still be rolled back and that the device is the recorded one.
// m_wornOut is refreshed on both kinds of pass.
void Rollback::checkMountState(bool firstPass) {
  KVXFS_MOUNT_INFORMATION mi{};
  readMountState(m_drive, mi, L"getMountInformation error");
  if (!DriveCtrl::enableRollback(mi)) {
    MT_LOG(2, L"mount status cannot rollback " MOUNT_STATE_FMT, MOUNT_STATE_ARGS(mi));
    MT_THROW(kNotAllowed);
  }
  m_wornOut = (mi.WriteProtectReasonFlags & 0x800) != 0;
  wqd_get_devinfo info{};
  if (UTIL_RESULT r = m_drive.getDeviceInformation(info)) {
    MT_LOG(2, L"getDeviceInformation error");
    MT_THROW(r);
  }
  if (firstPass) {
    // Must be set before the search starts, because the search chooses its blank check, its
    // descriptor order and its starting sector by m_writeOnce.
    m_writeOnce = writeOnceMedium(mi.MediumType);
    m_devinfo = info;
    searchRollbackPoint(true);
    return;
  }
  requireSameDevice(m_devinfo, info, kNotAllowed);
}

void Rollback::reopen() { openAndCheckDrive(m_drive, true); }

// Each turn of the loop obtains one point, previews it, asks the caller what to do and reopens the
// drive. The local flags carry the answer into the next turn: cont resumes the search, recheck
// repeats the mount state check after a preview that threw.
UTIL_RESULT Rollback::doRollback() {
  if (UTIL_RESULT r = m_drive.unmount(false)) {
    m_volumeMounted = true;
    MT_LOG(2, L"unmount error");
    MT_THROW(r);
  }
  m_volumeMounted = false;
  openAndCheckDrive(m_drive, false);
  m_searchedSectors = 0;
  m_progress.setProgress(0);

  bool firstPass = true, recheck = false, cont = false;
  for (;;) {
    if (firstPass || recheck) {
      checkMountState(firstPass);
      // On the first pass checkMountState has already run the search, so it is not called twice.
      if (!firstPass && cont) searchRollbackPoint(false);
    } else if (cont) {
      searchRollbackPoint(false);
    }
    recheck = false;
    cont = false;

    RollbackPoint p;
    // A point chosen during the search or as the answer to a preview is used without asking again.
    // It is cleared so that the next turn does not repeat it.
    if (m_chosenPoint) {
      p = m_points[*m_chosenPoint];
      m_chosenPoint.reset();
    } else {
      // With no choice pending the search has run to its end, so m_points is complete and the
      // ranks need computing only once. In a descending search the ranks were already sent with
      // the points.
      if (!m_descending && !m_ranks) {
        std::vector<std::pair<uint8_t, uint32_t>> keys;
        for (const auto& q : m_points) keys.emplace_back(q.slot, q.mfeLsn);
        m_ranks = rankNumbers(keys);
      }
      for (;;) {
        uint32_t point = 0;
        bool backtrack = false;
        const uint32_t choice =
            m_callback->notifyStatus(W::SEARCH_FINISH, m_descending ? boost::none : m_ranks, point, backtrack);
        if (choice == W::MOUNT) {
          // The index comes from the callback and must be checked before use: with three points, 0
          // to 2 are accepted. An empty list therefore accepts no index at all.
          if (point >= m_points.size()) {
            MT_LOG(2, L"notifyStatus(SEARCH_FINISH) invalid rollbackPoint=%u >= %llu", point,
                   static_cast<unsigned long long>(m_points.size()));
            MT_THROW(kBadPoint);
          }
          p = m_points[point];
          break;
        }
        if (choice == W::CANCEL || choice == W::CANCEL_BY_CLOSE) {
          doCancel(false, static_cast<W::RB_Function>(choice));
          MT_LOG(2, L"notifyStatus(SEARCH_FINISH) cancel return");
          MT_THROW(kCancelled);
        }
        // Nothing is left to search at this stage, so RESTART merely puts the same question again.
        if (choice == W::RESTART) continue;
        MT_LOG(2, L"notifyStatus(SEARCH_FINISH) illegal return %u", choice);
        MT_THROW(kIllegalChoice);
      }
    }

    // Preview.
    if (UTIL_RESULT r = setRollbackPoint(p, false)) {
      MT_LOG(2, L"setRollbackPoint error");
      MT_THROW(r);
    }
    // Starts as an error so that a throw before the classification below still leaves a valid
    // status to report.
    W::RB_Status status = W::MOUNT_ERROR;
    bool backtrack = false;
    try {
      mountOrThrow(m_drive, {"execRB"}, m_tmpMount, m_volumeMounted);
      KVXFS_MOUNT_INFORMATION mi{};
      readMountState(m_drive, mi, L"getMountInformation 2nd error");
      if (!supportedMedium(mi.MediumType)) {
        MT_LOG(2, L"unsupported disc 0x%08X", mi.MediumType);
        MT_THROW(kUnsupportedPreview);
      }
      // Both flag bits and a zero AccessMode are needed. If one is missing the mount is reported
      // as MOUNT_ERROR, but recheck stays false because nothing was thrown.
      const bool previewed = (mi.VolumeStatus & 0x80) && (mi.WriteProtectReasonFlags & 0x20000) && mi.AccessMode == 0;
      if (!previewed) MT_LOG(2, L"illegal mount status after rollback " MOUNT_STATE_FMT, MOUNT_STATE_ARGS(mi));
      if (UTIL_RESULT r = m_drive.close()) {
        MT_LOG(2, L"close error");
        MT_THROW(r);
      }
      if (!previewed) {
        status = W::MOUNT_ERROR;
      } else if (m_writeOnce && m_wornOut) {
        status = W::MOUNT_READONLY;
      } else if ((mi.WriteProtectReasonFlags & ~0x80000u) == 0x20000 && mi.MountStatus == 0 && mi.AccessMode == 0 &&
                 (mi.VolumeStatus & 0x0F) == 4 && (mi.VolumeStatus & 0x80)) {
        status = W::MOUNT_WRITABLE;
        // Uses the 0x800 flag read by checkMountState before the preview, not the preview's own
        // flags, which cannot contain it in this branch. Write-once media never propose a
        // backtrack.
        backtrack = m_writeOnce ? false : m_wornOut;
      } else {
        status = W::MOUNT_READONLY;
      }
    } catch (const WQDUtilityLibException& e) {
      // A failed preview does not end the rollback: the caller is told MOUNT_ERROR and may pick
      // another point or continue the search.
      logLibException(2, e);
      if (m_drive.close() != 0) MT_LOG(2, L"close error");
      status = W::MOUNT_ERROR;
      recheck = true;
    }
    MT_LOG(2, L"preview %hs", statusName(status));

    uint32_t point = 0;
    // The proposed backtrack value is handed to the callback, and what the variable holds
    // afterwards is what apply receives.
    const uint32_t choice = m_callback->notifyStatus(status, boost::none, point, backtrack);
    if (choice == W::RESTART) {
      cont = true;
    } else if (choice == W::MOUNT) {
      if (point >= m_points.size()) {
        MT_LOG(2, L"notifyStatus(%hs) invalid rollbackPoint=%u >= %llu", statusName(status), point,
               static_cast<unsigned long long>(m_points.size()));
        MT_THROW(kBadPoint);
      }
      m_chosenPoint = point;
    } else if (choice == W::CANCEL || choice == W::CANCEL_BY_CLOSE) {
      doCancel(true, static_cast<W::RB_Function>(choice));
      MT_LOG(2, L"notifyStatus(%hs) cancel return", statusName(status));
      MT_THROW(kCancelled);
    } else if (choice == W::WRITABLE) {
      // WRITABLE is accepted only as the answer to a writable preview; after a read-only or failed
      // one it ends the rollback with kIllegalChoice.
      if (status != W::MOUNT_WRITABLE) {
        MT_LOG(2, L"notifyStatus(%hs) cannnot", statusName(status));
        MT_THROW(kIllegalChoice);
      }
    } else {
      MT_LOG(2, L"notifyStatus(%hs) illegal return %u", statusName(status), choice);
      MT_THROW(kIllegalChoice);
    }
    // The preview has to be gone before another point is set or the search reads the discs again.
    if (m_volumeMounted) {
      if (UTIL_RESULT r = unmountClosingOthers(static_cast<W::RB_Function>(choice))) {
        m_volumeMounted = true;
        MT_LOG(2, L"unmount error");
        MT_THROW(r);
      }
      m_volumeMounted = false;
    }
    // The drive was closed after the preview, on the failure path too, so it is opened again
    // before the next search, preview or apply.
    reopen();
    firstPass = false;
    if (choice == W::WRITABLE) return apply(p, backtrack);
  }
}

// Makes the accepted point permanent. The point is set a second time because the preview was
// unmounted and the drive reopened, and this time the backtrack choice goes with it.
UTIL_RESULT Rollback::apply(const RollbackPoint& p, bool backtrack) {
  if (UTIL_RESULT r = setRollbackPoint(p, backtrack)) {
    MT_LOG(2, L"setRollbackPoint 2nd error");
    MT_THROW(r);
  }
  const DriveCtrl::VecArg options = backtrack ? DriveCtrl::VecArg{"noedit", "execBT"} : DriveCtrl::VecArg{"noedit", "execRB"};
  mountOrThrow(m_drive, options, m_tmpMount, m_volumeMounted);
  markVolumeDirtyPrivileged(m_drive, backtrack ? 4 : 2,
                            backtrack ? L"markVolumeDirty(BACKTRACK) error" : L"markVolumeDirty(FULL) error");
  if (backtrack) {
    // Polled until done or failed; a backtrack whose state stops moving for
    // kBacktrackStallPolls polls counts as failed instead of waiting for ever.
    KVXFS_BACKTRACK_INFORMATION last{};
    // Counts successive polls whose whole record equals the previous one, so a change in a single
    // field, such as Progress, starts the count again. With one second between polls, the limit is
    // roughly a time in seconds.
    int still = 0;
    for (;;) {
      KVXFS_BACKTRACK_INFORMATION bt{};
      if (UTIL_RESULT r = m_drive.getVolumeBacktrackInformation(bt)) {
        MT_LOG(2, L"getVolumeBacktrackInformation error");
        MT_THROW(r);
      }
      MT_LOG(1, L"BACKTRACK_INFORMATION Status=%u Progress=%u Current=%hu Start=%hu End=%hu", bt.Status, bt.Progress,
             bt.Current, bt.Start, bt.End);
      if (bt.Status == 2) break;
      if (bt.Status == 3) {
        MT_LOG(2, L"BACKTRACK_INFORMATION Status=UTIL_RESULT_BACKTRACK_STATUS_FAIL");
        MT_THROW(kBacktrackFailed);
      }
      still = std::memcmp(&bt, &last, sizeof bt) == 0 ? still + 1 : 0;
      last = bt;
      if (still >= kBacktrackStallPolls) {
        MT_LOG(2, L"BACKTRACK_INFORMATION Status=UTIL_RESULT_BACKTRACK_STATUS_FAIL (no progress)");
        MT_THROW(kBacktrackFailed);
      }
      ::sleep(1);
    }
  }
  KVXFS_MOUNT_INFORMATION mi{};
  // A failure here is returned, whereas the earlier steps of this method throw theirs.
  if (UTIL_RESULT r = remountAfterApply(m_drive, m_processCallback, m_volumeMounted, mi)) return r;
  MT_LOG(1, L"getMountInformation " MOUNT_STATE_FMT, MOUNT_STATE_ARGS(mi));
  requireApplied(m_drive, mi, supportedMedium(mi.MediumType), L"rollback", kAfterApply);
  return 0;
}

// ------------------------------------------------------------------ search

void Rollback::searchRollbackPoint(bool startNew) {
  // A finished search stays finished, so a later request to continue returns at once and
  // doRollback goes on to the final choice.
  if (m_searchFinished) return;
  bool cont = !startNew;
  if (startNew) {
    m_anchorSerial.reset();
    uint8_t last = 0;
    // If the last written disc is known, the search runs from it down to slot 0; otherwise it runs
    // upwards from slot 0.
    if (lastWrittenDisc(m_drive, last)) {
      m_descending = true;
      m_currentSlot = m_lastSlot = last;
    } else {
      m_descending = false;
      m_currentSlot = 0;
    }
  }
  for (;;) {
    uint8_t slots = 0;
    const UTIL_RESULT lr = loadSlot(m_drive, m_currentSlot, slots);
    // A zero count is ignored so that it does not overwrite a count learned from an earlier load.
    if (slots != 0) m_slotCount = slots;
    bool searched = false;
    // A slot that cannot be loaded is reported and skipped; the remaining slots are still
    // searched.
    if (lr != 0) {
      m_callback->notifyError(lr);
    } else {
      bool uninitialized = false;
      if (m_writeOnce) {
        if (UTIL_RESULT r = m_drive.checkUninitialized(uninitialized)) {
          MT_LOG(2, L"checkUninitialized error");
          MT_THROW(r);
        }
      } else {
        bool blank = false;
        if (UTIL_RESULT r = m_drive.checkBlankDisc(blank)) {
          MT_LOG(2, L"checkUninitialized error");
          MT_THROW(r);
        }
        uninitialized = blank;
        // A rewritable disc that is not blank still counts as uninitialized when its first RUB
        // reads as all zeros.
        if (!blank) {
          DataArray head(0);
          uint32_t offset = 0;
          MT_LOG(1, L"[####]m_drive.readBuffer(0, m_drive.getRUBSize()=%u, dataArray)", m_drive.getRUBSize());
          // An unreadable first RUB is not taken for an empty one.
          uninitialized = m_drive.readBuffer(0, m_drive.getRUBSectorNum(), head, offset) == 0 &&
                          isAll0(head.getArray(0, m_drive.getRUBSize()), m_drive.getRUBSize());
        }
      }
      if (uninitialized) {
        MT_LOG(1, L"slotNo=%u is uninitialized", m_currentSlot);
        // Going upwards, the first uninitialized disc ends the whole search; going downwards it is
        // passed over.
        if (!m_descending) break;
      } else {
        // Returning here leaves m_searchFinished false and the slot and sector position untouched,
        // which is what lets a later call resume on this disc.
        if (!searchRollbackPointOnDisc(cont)) return;  // the caller chose a point
        searched = true;
      }
    }
    (void)searched;
    // Only the disc that was interrupted is resumed; the next one must set up its own starting
    // position.
    cont = false;
    if (m_descending) {
      // Tested before the decrement, so slot 0 is searched and the number never drops below it.
      if (m_currentSlot == 0) break;
      --m_currentSlot;
    } else {
      // Until a load has reported a count, kMaxSlots is the bound. With a count of 12, slot 11 is
      // the last one searched.
      const uint8_t bound = m_slotCount.value_or(kMaxSlots);
      if (m_currentSlot + 1 >= bound) break;
      ++m_currentSlot;
    }
  }
  m_searchFinished = true;
  m_progress.setProgress(100);
}

// Tries the anchor at sector 256, then the one at sector N. Write-once media try the main and then
// the reserve descriptors of the first readable anchor. Other media try main from sector 256, then
// go straight to reserve from sector N. m_partitionStart changes only on success.
bool Rollback::getMFEPos(uint32_t& mfeLsn, uint32_t& partLength) {
  uint32_t start = 0;
  Anchor anchor;
  if (readAnchor(m_drive, 256, anchor)) {
    m_anchorSerial = anchor.serial;
    if (metadataEntryFromVDS(m_drive, anchor.main, mfeLsn, start, partLength)) {
      m_partitionStart = start;
      return true;
    }
    if (m_writeOnce) {
      const bool ok = metadataEntryFromVDS(m_drive, anchor.reserve, mfeLsn, start, partLength);
      if (ok) m_partitionStart = start;
      return ok;
    }
  }
  uint32_t n = 0;
  if (m_drive.getN(n) != 0 || !readAnchor(m_drive, n, anchor)) {
    MT_LOG(2, L"readAVDP error 0x%08X", 0x00230001u);
    return false;
  }
  // A serial already held is kept; the anchor at N supplies one only when there is none.
  if (!m_anchorSerial) m_anchorSerial = anchor.serial;
  bool ok = false;
  if (m_writeOnce) ok = metadataEntryFromVDS(m_drive, anchor.main, mfeLsn, start, partLength);
  if (!ok) ok = metadataEntryFromVDS(m_drive, anchor.reserve, mfeLsn, start, partLength);
  if (ok) m_partitionStart = start;
  return ok;
}

// The caller must set m_searchLastLSN to the LSN of the sector being parsed, since the point is
// recorded under that number. A sector that yields no entry leaves the holder as it was.
void Rollback::parseMetadata(DataArray& buffer, uint32_t sector, std::optional<MetadataEntry>& holder) {
  auto entry = parseMetadataEntry(buffer.getArray(size_t{sector} * 2048, 2048), m_anchorSerial, m_searchLastLSN);
  if (!entry) return;
  m_points.push_back({m_searchLastLSN, entry->fsdLsn, m_currentSlot});
  W::RollbackPoint out;
  out.number = static_cast<uint32_t>(m_points.size() - 1);
  out.time = pointTimeText(*entry, "Rollback", m_currentSlot, m_searchLastLSN);
  // A descending search can rank points as they appear: the third one found gets number 2 and
  // index 3. An ascending search sends 0, because its ranks are worked out after the last disc.
  out.index = m_descending ? static_cast<uint32_t>(m_points.size()) : 0;
  out.discNumber = m_currentSlot;
  out.mfeLsn = m_searchLastLSN;
  out.fsdLsn = entry->fsdLsn;
  m_callback->notifyRollbackPoint(out);
  holder = std::move(entry);
}

// The entry stores its predecessor relative to the partition, so the partition start is added:
// start 288 and location 1000 give LSN 1288.
bool Rollback::getNextMFEPos(const MetadataEntry& entry, uint32_t& lsn) {
  uint32_t prev = 0;
  if (!m_partitionStart || !previousLocation(entry, prev)) return false;
  lsn = *m_partitionStart + prev;
  return true;
}

// Walks one disc from high to low sectors, following links between entries where it can and
// scanning blocks where it cannot. True means the disc is done, false that the caller chose a
// point. With cont set, the setup is skipped and the kept position is used.
bool Rollback::searchRollbackPointOnDisc(bool cont) {
  if (!cont) {
    m_bMFE = false;
    m_unlinkedFirstStep = false;
    bool scanWholeDisc = true;
    if (m_writeOnce) {
      DriveCtrl::DiscStatus status = DriveCtrl::DISC_OTHER;
      if (UTIL_RESULT r = m_drive.getDiscStatus(status)) {
        MT_LOG(2, L"getDiscStatus error");
        MT_THROW(r);
      }
      if (status == DriveCtrl::DISC_INCOMPLETE) {
        uint32_t nwa = 0, other = 0;
        if (UTIL_RESULT r = m_drive.readTrackInformation(1, nwa, other)) {
          MT_LOG(2, L"readTrackInformation error");
          MT_THROW(r);
        }
        // An incomplete disc is searched downwards from the address its track information gives,
        // instead of from sector N.
        m_searchLastLSN = nwa;
        scanWholeDisc = false;
      } else if (status != DriveCtrl::DISC_FINALIZED) {
        MT_LOG(2, L"invaild DiscStatus %u", static_cast<unsigned>(status));
        return true;
      }
    }
    if (scanWholeDisc) {
      uint32_t n = 0;
      if (UTIL_RESULT r = m_drive.getN(n)) {
        MT_LOG(2, L"getN error");
        MT_THROW(r);
      }
      m_searchLastLSN = n;
    }
    m_totalSectors = m_searchLastLSN;
    m_searchedSectors = 0;
    uint32_t mfe = 0, partLength = 0;
    if (!getMFEPos(mfe, partLength)) {
      // Without a metadata position, write-once media are still scanned block by block, while
      // other media have nothing more to search on this disc.
      if (!m_writeOnce) return true;
    } else if (mfe != m_partitionStart.value_or(0) + partLength) {
      m_bMFE = true;
      m_mfeLSN = mfe;
    } else {
      MT_LOG(2, L"MFE LSN=0x%X == (PartitionStartingLocation 0x%X + PartitionLength 0x%X) is UnlinkedVDS", mfe,
             m_partitionStart.value_or(0), partLength);
      // Cartridge memory is consulted only for the last written disc of a descending search.
      // Without a usable position from it, the block scan takes over.
      if (m_descending && m_currentSlot == m_lastSlot) {
        uint32_t c = 0;
        if (cartridgeMemoryMfe(m_drive, c)) {
          MT_LOG(2, L"MFE LSN from CM 0x%X m_searchLastLSN 0x%X", c, m_searchLastLSN);
          if (c < m_searchLastLSN) {
            m_bMFE = true;
            m_mfeLSN = c;
            m_unlinkedFirstStep = true;
          } else {
            MT_LOG(2, L"MFE LSN from CM 0x%X >= searchLastLSN(0x%X)", c, m_searchLastLSN);
          }
        }
      } else {
        MT_LOG(2, L"now slot(=%u) not last slot(=%u)", m_currentSlot, m_lastSlot);
      }
    }
  }

  for (;;) {
    MT_LOG(1, L"[####]m_searchLastLSN=0x%08x, m_bMFE=%u", m_searchLastLSN, m_bMFE ? 1u : 0u);
    std::optional<MetadataEntry> held;
    if (m_bMFE) {
      // The point is recorded at the entry's own LSN, also when the entry
      // came from cartridge memory because the descriptors were unlinked.
      m_searchLastLSN = m_mfeLSN;
      MT_LOG(2, m_unlinkedFirstStep ? L"Unlink m_searchLastLSN set 0x%X" : L"not Unlink m_searchLastLSN set 0x%X",
             m_mfeLSN);
      m_unlinkedFirstStep = false;
      MT_LOG(1, L"[####]m_drive.readSector(m_mfeLSN=0x%08x, 1, dataArray)", m_mfeLSN);
      DataArray sector(0);
      if (m_drive.readSector(m_mfeLSN, 1, sector) != 0) {
        MT_LOG(2, L"read error");
        // Clearing the flag makes this same step fall through to a block scan just below the
        // failed entry, so a broken link does not end the search.
        m_bMFE = false;
      } else {
        parseMetadata(sector, 0, held);
        if (!held) m_bMFE = false;
      }
    }
    MT_LOG(1, L"[####]m_bMFE=%d", m_bMFE ? 1 : 0);
    if (!m_bMFE) {
      if (m_searchLastLSN == 0) return true;
      ScanBlock b = scanBlockBelow(m_searchLastLSN);
      MT_LOG(1, L"[####]m_drive.readBuffer(readStartLSN=0x%08x, readSector=%u, dataArray)", b.start, b.count);
      DataArray block(0);
      if (readScanBlock(m_drive, b, block, m_failedReads, m_searchLastLSN)) {
        MT_LOG(1, L"[####]buffOffset=%u)", b.offset);
        // Goes from the block's highest sector to its lowest, so points are reported in descending
        // order and held ends up with the lowest entry, whose predecessor is followed next.
        for (uint32_t i = b.count; i-- > 0;) {
          m_searchLastLSN = b.start + i;
          parseMetadata(block, b.offset + i, held);
        }
        m_searchLastLSN = b.start;
      }
    }
    if (held) {
      uint32_t q = 0;
      if (getNextMFEPos(*held, q)) {
        // Links are followed only downwards. This keeps a damaged or circular chain from looping,
        // and a link into the block just scanned is refused so its points are not reported twice.
        if (q < m_searchLastLSN) {
          m_bMFE = true;
          m_mfeLSN = q;
        } else {
          MT_LOG(3, L"before MFE 0x%X >= now MFE 0x%X", q, m_searchLastLSN);
          m_bMFE = false;
        }
      } else {
        m_bMFE = false;
      }
    }
    // The minimum prevents unsigned wraparound if an entry lies above the starting sector. From
    // 1000 sectors at LSN 400, 600 count as searched.
    m_searchedSectors = m_totalSectors - std::min(m_searchLastLSN, m_totalSectors);
    // Descending progress counts discs from the last one: with last slot 4 and current slot 3, one
    // of five is done.
    if (m_descending)
      reportSearchProgress(m_progress, m_lastSlot - m_currentSlot, m_lastSlot + 1u, m_searchedSectors, m_totalSectors);
    else
      reportSearchProgress(m_progress, m_currentSlot, m_slotCount.value_or(kMaxSlots), m_searchedSectors,
                           m_totalSectors);
    uint32_t point = 0;
    bool backtrack = false;
    // Asked at the end of a step, when the next position is already stored, so an interrupted
    // search resumes without repeating the sectors just read.
    const uint32_t choice = m_callback->notifyStatus(W::SEARCHING, boost::none, point, backtrack);
    if (choice == W::RESTART) continue;
    if (choice == W::MOUNT) {
      if (point >= m_points.size()) {
        MT_LOG(2, L"stopCheck invalid rollbackPoint=%u >= %llu", point, static_cast<unsigned long long>(m_points.size()));
        MT_THROW(kBadPoint);
      }
      m_chosenPoint = point;
      return false;
    }
    if (choice == W::CANCEL || choice == W::CANCEL_BY_CLOSE) {
      // No unmount is requested, since the volume is not mounted while the discs are being
      // searched.
      doCancel(false, static_cast<W::RB_Function>(choice));
      MT_LOG(2, L"stopCheck cancel return");
      MT_THROW(kCancelled);
    }
    MT_LOG(2, L"stopCheck illegal return %u", choice);
    MT_THROW(kIllegalChoice);
  }
}

}  // namespace WqdUtilityLib
