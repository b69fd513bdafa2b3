/*
 * Brings back files from older states of a write-once volume. doSalvage unmounts the volume, opens
 * the drive and searches the discs from the last written slot down to slot 0, following each
 * metadata entry to the one before it or scanning sectors when there is no link. Entries that look
 * usable are check-mounted and their file lists kept in m_candidates; one merging mount then turns
 * these into m_merged and m_required. The caller previews the result read-only and may have it
 * applied. m_searchLastLSN and the current slot carry the search position between methods, so they
 * must be right before an entry is checked.
 */
#include "Salvage.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "DriveSteps.h"
#include "FileOperationCallbackImpl.h"
#include "MaintenanceLog.h"

#define MT_EVENT(...) \
  ::ZORMLogger::WriteLog(1, ::ZORMLogger::LEVEL_EVENT1, ::ZORMLogger::MODULE_JEXUTILITY, L"", "", 0, __VA_ARGS__)

namespace WqdUtilityLib {

namespace {

using W = WQDUtility;

// Thrown through MT_THROW to end the whole run. kCancelled is the one code that the handler around
// the search passes on at once, and kNotAllowed doubles as the cause when a search fails with an
// exception that carries no result code.
constexpr UTIL_RESULT kNotAllowed = 0x0F000001;
constexpr UTIL_RESULT kAfterApply = 0x0F000002;
constexpr UTIL_RESULT kNotWriteOnce = 0x0F000003;
constexpr UTIL_RESULT kNoMfe = 0x0F000006;
constexpr UTIL_RESULT kIllegalChoice = 0x0F000101;
constexpr UTIL_RESULT kBadPoint = 0x0F000102;
constexpr UTIL_RESULT kCancelled = 0x0F00FFFF;

// The text goes to the log. Only MOUNT_ERROR tells apart a mount that came up in the wrong state
// from one that ended in an exception.
const char* statusName(W::SV_Status s, bool exception) {
  switch (s) {
    case W::MOUNT_ERROR: return exception ? "MOUNT_ERROR(Exception)" : "MOUNT_ERROR";
    case W::MOUNT_READONLY: return "MOUNT_READONLY";
    case W::MOUNT_WRITABLE: return "MOUNT_WRITABLE";
    case W::SEARCH_FINISH: return "SEARCH_FINISH";
    default: return "SEARCHING";
  }
}

// The top byte is widened to unsigned before the shift, because a value of 0x80 or more shifted by
// 24 would not fit a signed int. The bytes 00 10 00 00 give 0x1000.
uint32_t le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24); }

// An empty or all-blank string returns early, since substr would throw on npos. For two blanks, AB
// and one blank, first is 2 and the last non-blank is 3, so two characters are kept.
std::string trimSpaces(const std::string& s) {
  const size_t first = s.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

}  // namespace

// Members are initialised in the order the class declares them, so m_drive has to be declared
// ahead of m_tmpMount, which asks it for the mount path. The path is taken here, before doSalvage
// unmounts the volume.
Salvage::Salvage(ProcessCallback* progress, SalvageCallback* callback, const std::string& devicePath)
    : m_progress(progress, ProcessCallback::SALVAGE),
      m_callback(callback),
      m_drive(devicePath, true, progress),
      m_devicePath(devicePath),
      m_processCallback(progress),
      m_tmpMount(m_drive.mountPath().empty()) {}

// The cache files stay on disk for the life of the object, because apply mounts with the file
// written for the preview and does not write another.
Salvage::~Salvage() {
  FileOperationCallbackImpl posix;
  for (const auto& path : m_cacheFiles)
    if (posix.deleteFile(path)) MT_LOG(2, L"%hs deleted", path.c_str());
}

// The text is for the event log and cannot be turned back into a type: 0xE5 and 0xF1 share one
// name.
const char* Salvage::mediumName(uint8_t type) {
  switch (type) {
    case 0x53: return "KWRE 23GB";
    case 0x57: return "KWRE 50GB";
    case 0xC3: return "KWRE100GB";
    case 0xD2: return "KWR 128GB";
    case 0xE1: return "R 25GB";
    case 0xE2: return "RE 25GB";
    case 0xE3: return "R 50GB";
    case 0xE4: return "RE 50GB";
    case 0xE5: return "ADR 300GB";
    case 0xE6: return "RE 100GB";
    case 0xE7: return "R 128GB";
    case 0xF1: return "ADR 300GB";
    case 0xF2: return "AD2R 500GB";
    default: return "Unknown";
  }
}

// The list is filled by judgmentCandidateSalvagePoint, so it is empty until the search has ended,
// and doSalvage empties it again when the search fails.
UTIL_RESULT Salvage::getSalvageRequiredFile(W::VecRecoveryRequiredFile& files) {
  files = m_required;
  return 0;
}

// Folder and medium id are fetched on first use and kept. m_mediumIdRead is set before the read,
// so a failed read is not repeated and later files are written with the empty id too. Each path is
// noted for the destructor to delete.
std::string Salvage::makeEFECacheFile(uint32_t kind, uint32_t identifier, const EFECacheFile::Records& recs) {
  if (m_cacheFolder.empty()) getCachePath(m_cacheFolder);
  if (!m_mediumIdRead) {
    m_mediumIdRead = true;
    if (m_drive.getMediaUniqueID(m_mediumUniqueId) != 0) {
      MT_LOG(1, L"getMediaUniqueID error");
      m_mediumUniqueId.clear();
    }
  }
  const std::string path = EFECacheFile::write(m_cacheFolder, m_mediumUniqueId, kind, identifier, recs);
  m_cacheFiles.insert(path);
  return path;
}

EFECacheFile::Records Salvage::records(const DriveCtrl::FileInfoList& list) {
  EFECacheFile::Records out;
  for (const auto& [entry, length] : list.entries)
    out.emplace_back(reinterpret_cast<const uint8_t*>(entry), static_cast<uint32_t>(length));
  return out;
}

// Decides from the writer's identifier whether an entry is worth a check mount. kind is set before
// the version is looked at, so the caller can count an entry by system even when its version rules
// it out. Windows entries set their own flag and are refused.
bool Salvage::candidateWriter(const uint8_t impl[32], int& kind, bool& windows) {
  kind = 0;
  windows = false;
  // Byte 24 is the OS class and byte 25 the OS identifier of the UDF identifier suffix. Each half
  // of bytes 30 and 31 holds one part of a four-part version.
  const uint8_t osClass = impl[24], osId = impl[25];
  MT_LOG(2, L"OSClass=%d OSId=%d Version=%u.%u.%u.%u", osClass, osId, impl[30] >> 4, impl[30] & 0xF, impl[31] >> 4,
         impl[31] & 0xF);
  if (osClass == 3 && osId == 1) {
    MT_LOG(2, L"OS:Mac OS X");
    kind = 1;
  } else if (osClass == 4 && osId == 5) {
    MT_LOG(2, L"OS:Linux");
    kind = 2;
  } else if (osClass == 6) {
    MT_LOG(2, L"OS:Win");
    windows = true;
    return false;
  } else {
    MT_LOG(2, L"OS not candidate OSClass=%d OSId=%d", osClass, osId);
    return false;
  }
  const unsigned major = impl[30] >> 4, minor = impl[30] & 0xF;
  if (major == 3) {
    MT_LOG(2, L"Version 3.0.X is candidate");
  } else if (major == 4 && minor != 0) {
    MT_LOG(2, L"Version 4.1 later is not candidate");
    return false;
  } else if (major == 4 && impl[31] > 0x1F) {
    MT_LOG(2, L"Version 4.0.1 later is not candidate");
    return false;
  } else if (major == 4) {
    MT_LOG(2, L"Version 4.0.1 before is candidate");
  }
  return true;
}

// Every flush after the first appends its own extent at the next writable
// address and moves the blocks it changed into it, so a metadata file is one
// run only while nothing has been flushed since it was laid out whole; gaps
// between extents are the normal write-once layout and are only logged. What
// a damaged entry shows is refused: an empty extent, a part block before the
// end, an extent that overlaps another or lies past the entry itself (the
// file is written before its entry), or lengths that do not add up.
bool Salvage::metadataExtentsUsable(const Extents& ads, uint64_t infoLength, uint32_t entryLsn,
                                    bool secondGeneration) {
  const wchar_t* gen = secondGeneration ? L"GEN2" : L"GEN1";
  if (ads.empty()) {
    MT_LOG(2, L"%ls AD's number=%llu not candidate", gen, 0ull);
    return false;
  }
  uint64_t sum = 0;
  for (size_t i = 0; i < ads.size(); ++i) {
    const auto [loc, len] = ads[i];
    if (secondGeneration || ads.size() > 1)
      MT_LOG(2, L"%ls AD[%llu] location=0x%X length=0x%X", gen, static_cast<unsigned long long>(i), loc, len);
    // The end is exclusive and rounded up to whole blocks, in 64 bits so that a damaged location
    // cannot wrap. Location 0x100 with length 0x1800 ends at 0x103. An end equal to entryLsn is
    // accepted, as the extent then stops right before the entry.
    const uint64_t end = uint64_t{loc} + (uint64_t{len} + 2047) / 2048;
    if (len == 0 || (i + 1 < ads.size() && len % 2048 != 0) || end > entryLsn) {
      MT_LOG(2, L"%ls AD[%llu] location=0x%X length=0x%X invalid not candidate", gen,
             static_cast<unsigned long long>(i), loc, len);
      return false;
    }
    // Each extent is compared with those before it, which covers every pair once. Extents that
    // merely touch, such as 0x100 to 0x103 and one starting at 0x103, do not overlap.
    for (size_t j = 0; j < i; ++j) {
      const uint64_t otherEnd = uint64_t{ads[j].first} + (uint64_t{ads[j].second} + 2047) / 2048;
      if (loc < otherEnd && ads[j].first < end) {
        MT_LOG(2, L"%ls AD[%llu] overlaps AD[%llu] not candidate", gen, static_cast<unsigned long long>(i),
               static_cast<unsigned long long>(j));
        return false;
      }
    }
    // Compares byte positions for the log; a gap does not change the result.
    if (i > 0) {
      const uint64_t prevEnd = uint64_t{ads[i - 1].first} * 2048 + ads[i - 1].second;
      if (uint64_t{loc} * 2048 != prevEnd)
        MT_LOG(2, L"%ls AD[%llu](0x%llX) AD[%llu](0x%llX) discontinue", gen, static_cast<unsigned long long>(i - 1),
               static_cast<unsigned long long>(prevEnd), static_cast<unsigned long long>(i),
               static_cast<unsigned long long>(uint64_t{loc} * 2048));
    }
    sum += len;
  }
  // A single GEN1 extent gets its own log text, but the rule is the one used below: the lengths
  // must add up to the information length.
  if (!secondGeneration && ads.size() == 1) {
    MT_LOG(2, L"GEN1 AD[0].length = 0x%X, MFE's Information Length = 0x%llX", ads[0].second,
           static_cast<unsigned long long>(infoLength));
    if (sum != infoLength) {
      MT_LOG(2, L"GEN1 AD[0].length != MFE's Information Length not candidate");
      return false;
    }
    return true;
  }
  MT_LOG(2, L"%ls AD's total length = 0x%llX, MFE's Information Length = 0x%llX", gen,
         static_cast<unsigned long long>(sum), static_cast<unsigned long long>(infoLength));
  if (sum != infoLength) {
    MT_LOG(2, L"%ls AD's total length != MFE's Information Length not candidate", gen);
    return false;
  }
  return true;
}

// The check, the judgement, the preview and the apply each call this before their mount, so a new
// kind of mount needs the call as well.
UTIL_RESULT Salvage::setSalvagePoint(const SalvagePoint& p) {
  return setMountPoint(m_drive, p, false);
}

// Only the two results tested below are tried again; any other, success included, goes back at
// once. A round is six attempts with a second between them. After it the caller is notified and a
// new round begins, with no limit on rounds, so this can block for as long as those two results
// keep coming.
UTIL_RESULT Salvage::retry(W::SV_Function function) {
  for (;;) {
    for (int i = 0; i < 6; ++i) {
      const UTIL_RESULT r = m_drive.unmount(false);
      if (r != 0x00210007 && r != 0x0021000F) return r;
      if (i == 5) break;
      ::sleep(1);
      MT_LOG(2, L"retry=%d", i);
    }
    MT_LOG(2, L"notifySalvageCloseOther(%d)", function);
    m_callback->notifySalvageCloseOther(function);
  }
}

// A failed unmount is logged and does not stop the cancel. Throwing kCancelled is left to the code
// that calls this.
void Salvage::doCancel(bool unmount, W::SV_Function function) {
  if (unmount && retry(function) != 0) MT_LOG(2, L"unmount error");
}

// Throws unless the present mount state allows a salvage, and refreshes what later decisions rest
// on: m_wornOut limits the preview to read-only, and m_secondGeneration changes how metadata
// extents are judged and logged.
void Salvage::checkMountState(bool firstPass) {
  KVXFS_MOUNT_INFORMATION mi{};
  readMountState(m_drive, mi, L"getMountInformation error");
  m_mediumType = mi.MediumType;
  if (!DriveCtrl::enableSalvage(mi)) {
    MT_LOG(2, L"mount status cannot salvage " MOUNT_STATE_FMT, MOUNT_STATE_ARGS(mi));
    MT_THROW(kNotAllowed);
  }
  m_wornOut = (mi.WriteProtectReasonFlags & 0x800) != 0;
  m_secondGeneration = mi.MediumType == 0xE5 || mi.MediumType == 0xF1 || mi.MediumType == 0xF2;
  wqd_get_devinfo info{};
  if (UTIL_RESULT r = m_drive.getDeviceInformation(info)) {
    MT_LOG(2, L"getDeviceInformation error");
    MT_THROW(r);
  }
  // The first pass remembers the device; later passes compare against it, so that a drive
  // exchanged while the caller was deciding does not get the salvage meant for another.
  if (firstPass) {
    m_writeOnce = writeOnceMedium(mi.MediumType);
    m_devinfo = info;
  } else {
    requireSameDevice(m_devinfo, info, kNotAllowed);
  }
}

void Salvage::reopen() { openAndCheckDrive(m_drive, true); }

// Each turn of the loop checks the state, searches if needed, previews the result and acts on the
// caller's answer. Failures and cancelling leave by exception; the normal way out is the return
// value of apply.
UTIL_RESULT Salvage::doSalvage() {
  KVXFS_VOLUME_IDENTITY_INFORMATION identity{};
  // The serial is used for the event log, so a failed read does not stop the run.
  if (m_drive.getVolumeIdentityInformation(identity) != 0) {
    MT_LOG(1, L"getVolumeIdentityInformation error");
  } else {
    // The length is capped at 32 because the field may be full and have no terminator.
    m_mediaId = trimSpaces(std::string(identity.MediumSerial, strnlen(identity.MediumSerial, 32)));
  }
  m_alreadyApplied = false;
  uint32_t svg = 0;
  if (m_drive.getCartridgeSvgStatus(svg) == 0) {
    MT_LOG(2, L"KVXFSCTL_GET_CARTRIDGE_SVG_STATUS=0x%X", svg);
    m_alreadyApplied = svg == 1;
  }
  // One attempt and up to five more, a second apart, whatever the error is. Unlike retry, this
  // does not notify the caller but gives up and throws the last result.
  UTIL_RESULT ur = m_drive.unmount(false);
  for (int i = 0; ur != 0 && i < 5; ++i) {
    ::sleep(1);
    MT_LOG(2, L"retry=%d", i);
    ur = m_drive.unmount(false);
  }
  if (ur != 0) {
    m_volumeMounted = true;
    MT_LOG(2, L"unmount error");
    MT_THROW(ur);
  }
  m_volumeMounted = false;
  openAndCheckDrive(m_drive, false);
  m_searchedSectors = 0;
  m_progress.setProgress(0);

  // recheck is set when a preview threw, so the drive's state is read again before going on. cont
  // resumes a search where it stopped. skipToChoice goes back to the preview without touching the
  // search.
  bool firstPass = true, recheck = false, cont = false;
  bool skipToChoice = false;
  for (;;) {
    if (!skipToChoice) {
      if (firstPass || recheck) checkMountState(firstPass);
      recheck = false;
      if (firstPass || cont) {
        bool failedByException = false;
        UTIL_RESULT searchError = kNotAllowed;
        m_searchSuccess = false;
        // Rewritable media and cartridges already marked as salvaged are not searched. They count
        // as a success with nothing found, so the caller gets SEARCH_FINISH further down.
        if (!m_writeOnce) {
          m_searchSuccess = true;
        } else if (m_alreadyApplied) {
          m_searchSuccess = true;
        } else {
          try {
            searchSalvagePoint(firstPass);
            m_searchSuccess = true;
          } catch (const WQDUtilityLibException& e) {
            logLibException(1, e);
            // A cancel leaves right away. Other errors are held back until the event line below
            // has recorded how far the search came, and are thrown after it.
            if (e.getResult() == kCancelled) throw;
            failedByException = true;
            searchError = e.getResult();
          } catch (const std::exception& e) {
            MT_LOG(2, L"std::exception: what()=%hs", e.what());
            failedByException = true;
          } catch (...) {
            MT_LOG(2, L"unknown exception");
            failedByException = true;
          }
        }
        MT_EVENT(L"[Volume Check]Search Completed. MediaID: %hs, Media Type: %hs,  SP(SlotNo:%d LSN:%x), EP(SlotNo:%d "
                 L"LSN:%x), %hs,  RBN(W:%lld M:%lld(Tgt:%lld/UnRef:%lld) L:%lld(Tgt:%lld/UnRef:%lld))",
                 m_mediaId.c_str(), mediumName(m_mediumType), m_startSlot, m_startLsn, m_endSlot, m_endLsn,
                 m_searchSuccess ? "SUCCESS" : "ERROR", static_cast<long long>(m_W), static_cast<long long>(m_M),
                 static_cast<long long>(m_MTgt), static_cast<long long>(m_MUnRef), static_cast<long long>(m_L),
                 static_cast<long long>(m_LTgt), static_cast<long long>(m_LUnRef));
        // A search that did not finish (the drive gone, a slot unreadable)
        // found nothing it can vouch for: the check fails with its cause
        // rather than saying that nothing was lost.
        if (failedByException) {
          m_required.clear();
          MT_LOG(2, L"search failed 0x%08X", searchError);
          MT_THROW(searchError);
        } else {
          for (const auto& f : m_required) {
            W::SalvagePoint sp;
            const size_t slash = f.path.rfind('/');
            sp.path = slash == std::string::npos ? std::string() : f.path.substr(0, slash == 0 ? 1 : slash);
            sp.name = slash == std::string::npos ? f.path : f.path.substr(slash + 1);
            m_callback->notifySalvagePoint(sp);
          }
        }
      }
      cont = false;
    }
    skipToChoice = false;

    // Point choice.
    if (m_chosenPoint) {
      // The caller already chose MOUNT at the last preview, so the question is not put again. The
      // choice is used up here.
      m_chosenPoint.reset();
    } else {
      // Asked only when there is nothing to recover; otherwise the preview follows directly.
      // RESTART repeats the question here instead of searching, and MOUNT goes on to preview the
      // volume although the list is empty.
      while (m_required.empty()) {
        m_progress.setProgress(100);
        uint32_t point = 0;
        const uint32_t choice = m_callback->notifySalvageStatus(W::SEARCH_FINISH, boost::none, point);
        if (choice == W::MOUNT) break;
        if (choice == W::CANCEL || choice == W::CANCEL_BY_CLOSE) {
          doCancel(false, static_cast<W::SV_Function>(choice));
          MT_LOG(2, L"notifyStatus(SEARCH_FINISH) cancel return");
          MT_THROW(kCancelled);
        }
        if (choice == W::RESTART) continue;
        MT_LOG(2, L"notifyStatus(SEARCH_FINISH) illegal return %u", choice);
        MT_THROW(kIllegalChoice);
      }
    }

    // Preview.
    makeEFECacheFile(EFECacheFile::kKindPreview, m_cacheId, records(m_merged.list));
    // m_point is the newest entry the search recorded, not the older entries the files come from;
    // those reach the mount through the cache file written above.
    if (UTIL_RESULT r = setSalvagePoint(m_point)) {
      MT_LOG(2, L"setSalvagePoint mergeEFE error");
      MT_THROW(r);
    }
    W::SV_Status status = W::MOUNT_ERROR;
    bool byException = false;
    try {
      MT_EVENT(L"[Volume Check]Started performing read-only mount.");
      mountOrThrow(m_drive, {"execRB", "mergeEFE"}, m_tmpMount, m_volumeMounted);
      KVXFS_MOUNT_INFORMATION mi{};
      readMountState(m_drive, mi, L"getMountInformation 2nd error");
      if (!writeOnceMedium(mi.MediumType)) {
        MT_LOG(2, L"unsupported disc 0x%08X", mi.MediumType);
        MT_THROW(kNotWriteOnce);
      }
      // This decides whether the preview stands at all. Whether it may also be applied is a
      // separate and stricter test below.
      if ((mi.VolumeStatus & 0x80) && (mi.WriteProtectReasonFlags & 0x20000) && mi.AccessMode == 0) {
        MT_EVENT(L"[Volume Check]Completed applying read-only mount.");
        MT_EVENT(L"[Volume Check]$Read-Only Mount Completed. UnRef M:%lld(%lld), L:%lld(%lld)",
                 static_cast<long long>(m_MUnRef2), static_cast<long long>(m_MUnRef),
                 static_cast<long long>(m_LUnRef2), static_cast<long long>(m_LUnRef));
        // The handle is given up while the volume stays mounted for the caller to look at. reopen
        // gets it back after the unmount.
        if (UTIL_RESULT r = m_drive.close()) {
          MT_LOG(2, L"close error");
          MT_THROW(r);
        }
        // The reason flags are compared as whole values, so one further reason is enough to
        // withhold writing: 0x20001 passes the bit test above but ends as MOUNT_READONLY.
        if (m_wornOut) {
          status = W::MOUNT_READONLY;
        } else if ((mi.WriteProtectReasonFlags == 0x20000 || mi.WriteProtectReasonFlags == 0xA0000) &&
                   mi.MountStatus == 0 && mi.AccessMode == 0 && (mi.VolumeStatus & 0x0F) == 6 &&
                   (mi.VolumeStatus & 0x80)) {
          // The search stopped at an entry it could not read or check, so the history before it is
          // unknown. The result may be looked at but not applied.
          if (m_precedingAbnormal) {
            MT_LOG(2, L"cannot salvage mount because preLoc MFE abnormal");
            status = W::MOUNT_READONLY;
          } else {
            status = W::MOUNT_WRITABLE;
          }
        } else {
          MT_LOG(2, L"illegal mount status for salvage apply " MOUNT_STATE_FMT, MOUNT_STATE_ARGS(mi));
          status = W::MOUNT_READONLY;
        }
        m_progress.setProgress(100);
      } else {
        MT_LOG(2, L"illegal mount status after salvage " MOUNT_STATE_FMT, MOUNT_STATE_ARGS(mi));
        if (UTIL_RESULT r = m_drive.close()) {
          MT_LOG(2, L"close error");
          MT_THROW(r);
        }
        status = W::MOUNT_ERROR;
      }
    } catch (const WQDUtilityLibException& e) {
      // A preview that throws becomes a status for the caller instead of ending the run, who can
      // then resume, try again or cancel.
      logLibException(2, e);
      if (m_drive.close() != 0) MT_LOG(2, L"close error");
      status = W::MOUNT_ERROR;
      byException = true;
      recheck = true;
    }
    const char* name = statusName(status, byException);
    uint32_t point = 0;
    const uint32_t choice = m_callback->notifySalvageStatus(status, boost::none, point);
    if (choice == W::RESTART) {
      cont = true;
    } else if (choice == W::MOUNT) {
      m_chosenPoint = 0;
    } else if (choice == W::CANCEL || choice == W::CANCEL_BY_CLOSE) {
      doCancel(m_volumeMounted, static_cast<W::SV_Function>(choice));
      MT_LOG(2, L"notifyStatus(%hs) cancel return", name);
      MT_THROW(kCancelled);
    } else if (choice == W::WRITABLE) {
      // The answer is checked against the status just reported, so a preview that was read-only or
      // failed cannot be applied.
      if (status != W::MOUNT_WRITABLE) {
        MT_LOG(2, L"notifyStatus(%hs) cannnot", name);
        MT_THROW(kIllegalChoice);
      }
    } else {
      MT_LOG(2, L"notifyStatus(%hs) illegal return %u", name, choice);
      MT_THROW(kIllegalChoice);
    }
    // The preview mount has to go before the search can read sectors or apply can mount anew.
    // m_volumeMounted may be set even when the preview failed, for example if reading the state
    // after the mount threw.
    if (m_volumeMounted) {
      if (UTIL_RESULT r = retry(static_cast<W::SV_Function>(choice))) {
        m_volumeMounted = true;
        MT_LOG(2, L"unmount error");
        MT_THROW(r);
      }
      m_volumeMounted = false;
    }
    reopen();
    firstPass = false;
    if (choice == W::WRITABLE) return apply();
    // Choice 2 previews the same point again (after a re-check when needed).
    if (choice == W::MOUNT) {
      // skipToChoice bypasses the check at the top of the loop, so a check that is due has to be
      // made here.
      if (recheck) {
        checkMountState(false);
        recheck = false;
      }
      skipToChoice = true;
    }
  }
}

// Mounts the previewed point again, this time to make it the current state. The dirty mark is set
// while that mount is up and before the remount, and the state read after the remount decides
// whether the salvage took hold. A failed remount is returned; the other failures shown here are
// thrown.
UTIL_RESULT Salvage::apply() {
  if (UTIL_RESULT r = setSalvagePoint(m_point)) {
    MT_LOG(2, L"setSalvagePoint mergeEFE 2nd error");
    MT_THROW(r);
  }
  mountOrThrow(m_drive, {"noedit", "execRB", "mergeEFE"}, m_tmpMount, m_volumeMounted);
  markVolumeDirtyPrivileged(m_drive, 2, L"markVolumeDirty(FULL) error");
  KVXFS_MOUNT_INFORMATION mi{};
  if (UTIL_RESULT r = remountAfterApply(m_drive, m_processCallback, m_volumeMounted, mi)) return r;
  requireApplied(m_drive, mi, writeOnceMedium(mi.MediumType), L"salvage", kAfterApply);
  return 0;
}

// ------------------------------------------------------------------ search

void Salvage::searchSalvagePoint(bool startNew) {
  // A finished search stays finished: RESTART after it comes back from here at once, and doSalvage
  // reports the same files again.
  if (m_searchFinished) return;
  bool cont = !startNew;
  if (startNew) {
    m_anchorSerial.reset();
    uint8_t last = 0;
    if (lastWrittenDisc(m_drive, last)) {
      m_currentSlot = last;
    } else {
      uint8_t current = 0, slots = 0, state = 0;
      if (UTIL_RESULT r = m_drive.getMechanismStatus(current, slots, state)) {
        MT_LOG(2, L"getMechanismStatus error");
        MT_THROW(r);
      }
      // Without a known last written disc the search starts at the highest slot: 12 slots give
      // slot 11. A count of 0 is taken as slot 0, since subtracting would wrap.
      m_currentSlot = slots == 0 ? 0 : static_cast<uint8_t>(slots - 1);
    }
    m_searchStartSlot = m_currentSlot;
  }
  for (;;) {
    uint8_t slots = 0;
    const UTIL_RESULT lr = loadSlot(m_drive, m_currentSlot, slots);
    if (lr != 0) {
      m_callback->notifySalvageError(lr);
      // A disc that cannot be loaded is passed over; a drive that no longer
      // answers (unplugged) ends the search, which then did not finish.
      uint8_t current = 0, count = 0, state = 0;
      if (UTIL_RESULT r = m_drive.getMechanismStatus(current, count, state)) {
        MT_LOG(2, L"getMechanismStatus error after loadSlotAndCheck slotNo=%u", m_currentSlot);
        MT_THROW(r);
      }
    } else {
      bool uninitialized = false;
      if (UTIL_RESULT r = m_drive.checkUninitialized(uninitialized)) {
        MT_LOG(2, L"checkUninitialized error");
        MT_THROW(r);
      }
      if (uninitialized) {
        MT_LOG(1, L"slotNo=%u is uninitialized", m_currentSlot);
      } else {
        // The newest disc is the first one that loads and is initialised, which need not be the
        // slot the search started from. getMFEPos treats this disc differently.
        if (!m_newestSlot) m_newestSlot = m_currentSlot;
        if (!searchSalvagePointOnDisc(cont)) return;
      }
    }
    // Resuming applies to the disc where the search paused; the discs below it are set up from
    // scratch.
    cont = false;
    if (m_searchFinished) {
      m_progress.setProgress(100);
      return;
    }
    // Tested before the decrement, so the slot number cannot pass below 0.
    if (m_currentSlot == 0) break;
    --m_currentSlot;
  }
  m_searchFinished = true;
  m_progress.setProgress(100);
}

// Finds the entry at which the search of a disc begins. The anchor is read at sector 256 and,
// failing that, at the last address. The serial from sector 256 replaces the stored one, while the
// other is used only if none is stored; entries are later parsed against it. The main descriptors
// are tried before the reserve ones.
bool Salvage::getMFEPos(uint32_t& lsn) {
  Anchor anchor;
  bool found = readAnchor(m_drive, 256, anchor);
  if (found) {
    m_anchorSerial = anchor.serial;
  } else {
    uint32_t n = 0;
    if (m_drive.getN(n) != 0 || !readAnchor(m_drive, n, anchor)) {
      MT_LOG(2, L"readAVDP error 0x%08X", 0x00230001u);
      return false;
    }
    if (!m_anchorSerial) m_anchorSerial = anchor.serial;
  }
  for (const auto& extent : {anchor.main, anchor.reserve}) {
    uint32_t mfe = 0, start = 0, length = 0;
    if (!metadataEntryFromVDS(m_drive, extent, mfe, start, length)) continue;
    m_partitionStart = start;
    // An entry outside the partition shows up here as an offset at or past its length. With start
    // 0x1000 and length 0x5000, entry 0x7000 gives 0x6000, which is outside. An entry below the
    // start wraps to a huge offset and is caught too.
    const uint32_t location = mfe - start;
    if (m_newestSlot && *m_newestSlot == m_currentSlot && location >= length) {
      // Unlinked descriptors: the newest entry is named in cartridge memory.
      if (!cartridgeMemoryMfe(m_drive, mfe)) return false;
    }
    lsn = mfe;
    return true;
  }
  return false;
}

// Checks an entry; a check that went wrong ends the search at it.
bool Salvage::checkEndsSearch(const MetadataEntry& entry) {
  // The returned candidate answer is not needed, because a candidate has already been added to
  // m_candidates.
  bool checkError = false;
  isCandidateSalvagePoint(entry, checkError);
  if (!checkError) return false;
  m_precedingAbnormal = true;
  MT_LOG(2, L"search finish by checkError");
  finishSearch(m_searchLastLSN);
  return true;
}

// Callers must stop reading after this. The judgement mounts the volume and afterwards only opens
// the drive, without loading the current slot again.
void Salvage::finishSearch(uint32_t endLsn) {
  m_searchFinished = true;
  judgmentCandidateSalvagePoint();
  m_endSlot = m_currentSlot;
  m_endLsn = endLsn;
}

// Cheap checks on writer and extents come first, and only what passes them costs a mount. False
// with checkError clear means an entry to pass over; checkError means its state could not be
// established, which ends the search. The entry's own address is taken from m_searchLastLSN.
bool Salvage::isCandidateSalvagePoint(const MetadataEntry& entry, bool& checkError) {
  checkError = false;
  int kind = 0;
  bool windows = false;
  const bool writer = candidateWriter(entry.implId, kind, windows);
  // Counted for the event log before the version matters, so these totals include entries that are
  // then refused.
  if (windows) ++m_W;
  if (kind == 1) ++m_M;
  if (kind == 2) ++m_L;
  if (!writer) return false;
  std::vector<std::pair<uint32_t, uint32_t>> ads;  // location, length
  switch (entry.icbFlags & 7) {
    case 0:
      MT_LOG(2, L"Short AD number=%llu", static_cast<unsigned long long>(entry.ad.size() / 8));
      // Each descriptor is a length followed by a position. The top two bits of the length are the
      // extent type and are masked off, so 0x40000800 counts as 0x800 bytes. Leftover bytes too
      // few for a descriptor are ignored.
      for (size_t i = 0; i + 8 <= entry.ad.size(); i += 8)
        ads.emplace_back(le32(&entry.ad[i + 4]) + 4096, le32(&entry.ad[i]) & 0x3FFFFFFF);
      break;
    case 1:
      MT_LOG(2, L"Long AD number=%llu", static_cast<unsigned long long>(entry.ad.size() / 16));
      for (size_t i = 0; i + 16 <= entry.ad.size(); i += 16)
        ads.emplace_back(le32(&entry.ad[i + 4]), le32(&entry.ad[i]) & 0x3FFFFFFF);
      break;
    default:
      MT_LOG(2, L"Flags(0x%X) invalid", entry.icbFlags);
      return false;
  }
  if (!metadataExtentsUsable(ads, entry.infoLength, m_searchLastLSN, m_secondGeneration)) return false;
  // The check mount at this entry.
  MT_EVENT(L"[Volume Check]Started performing read-only mount.");
  // ads[0] exists because metadataExtentsUsable refuses an empty list.
  if (UTIL_RESULT r = setSalvagePoint({m_searchLastLSN, ads[0].first, m_currentSlot})) {
    MT_LOG(2, L"setSalvagePoint checkEFE error");
    MT_THROW(r);
  }
  bool candidate = false;
  // A failed mount is not thrown. It sets checkError, so the search ends here and the candidates
  // found before it are still judged.
  if (m_drive.mount({"execRB", "checkEFE"}, m_tmpMount) != 0) {
    m_volumeMounted = false;
    MT_LOG(2, L"mount error");
    checkError = true;
  } else {
    m_volumeMounted = true;
    KVXFS_MOUNT_INFORMATION mi{};
    if (m_drive.getMountInformation(mi) != 0) {
      MT_LOG(2, L"getMountInformation error");
      checkError = true;
    } else {
      MT_LOG(1, L"getMountInformation " MOUNT_STATE_FMT, MOUNT_STATE_ARGS(mi));
      if (writeOnceMedium(mi.MediumType) && (mi.WriteProtectReasonFlags & 0x20000) && mi.AccessMode == 0 &&
          (mi.VolumeStatus & 0x0F) == 5 && (mi.VolumeStatus & 0x80)) {
        MT_EVENT(L"[Volume Check]Completed applying read-only mount.");
        Candidates c;
        c.kind = kind;
        // An entry whose list cannot be read or is empty is no candidate, but the search goes on
        // past it.
        if (m_drive.getSalvageFileInforList(c.list) == 0 && !c.list.entries.empty()) {
          if (kind == 1) ++m_MTgt;
          if (kind == 2) ++m_LTgt;
          m_candidates.push_back(std::move(c));
          candidate = true;
        }
      } else {
        MT_LOG(2, L"illegal mount status for checkEFE not candidate " MOUNT_STATE_FMT, MOUNT_STATE_ARGS(mi));
      }
    }
  }
  if (m_volumeMounted) {
    if (retry(W::MOUNT) != 0) {
      MT_LOG(2, L"unmount error");
      checkError = true;
    } else {
      m_volumeMounted = false;
    }
  }
  uint8_t slots = 0;
  // The mount took the drive away from the search, which goes on reading sectors of this disc. So
  // the drive is opened and the slot loaded again, and a failure here counts as a check error even
  // if a candidate was found.
  if (m_drive.open() != 0 || m_drive.loadSlotAndCheck(m_currentSlot, slots) != 0) {
    MT_LOG(2, L"loadSlotAndCheck error slotNo=%u", m_currentSlot);
    checkError = true;
  } else {
    MT_LOG(2, L"load after checkEFE slotNo=%u", m_currentSlot);
  }
  if (candidate) {
    pointTimeText(entry, "Salvage", m_currentSlot, m_searchLastLSN);
    MT_LOG(2, L"candidate");
  }
  return candidate;
}

// Writes the records of all candidates to one cache file, mounts the newest point with it, and
// reads back which entries and files the merge yields. This runs even without candidates and then
// normally ends in the empty branch.
bool Salvage::judgmentCandidateSalvagePoint() {
  if (m_candidates.empty()) MT_LOG(2, L"no candidate list");
  MT_EVENT(L"[Volume Check]Started performing read-only mount.");
  // Set before either cache file is written, since the preview later reuses the same identifier.
  m_cacheId = EFECacheFile::identifier(m_point.slot, m_point.mfeLsn);
  EFECacheFile::Records all;
  for (const auto& c : m_candidates) {
    const auto r = records(c.list);
    all.insert(all.end(), r.begin(), r.end());
  }
  makeEFECacheFile(EFECacheFile::kKindJudgement, m_cacheId, all);
  if (UTIL_RESULT r = setSalvagePoint(m_point)) {
    MT_LOG(2, L"setSalvagePoint checkEFE error");
    MT_THROW(r);
  }
  mountOrThrow(m_drive, {"execRB", "mergeEFE", "noedit"}, m_tmpMount, m_volumeMounted);
  KVXFS_MOUNT_INFORMATION mi{};
  readMountState(m_drive, mi, L"getMountInformation error");
  // Cleared first, so a mount in the wrong state leaves the list empty and is handled as nothing
  // to bring back.
  m_merged = Candidates{};
  if (writeOnceMedium(mi.MediumType) && (mi.WriteProtectReasonFlags & 0x20000) && mi.AccessMode == 0 &&
      (mi.VolumeStatus & 0x0F) == 6 && (mi.VolumeStatus & 0x80)) {
    MT_EVENT(L"[Volume Check]Completed applying read-only mount.");
    (void)m_drive.getSalvageFileInforList(m_merged.list);
  } else {
    MT_LOG(2, L"illegal mount status for mergeEFE not candidate " MOUNT_STATE_FMT, MOUNT_STATE_ARGS(mi));
  }
  if (m_merged.list.entries.empty()) {
    // Nothing to bring back: the volume and the cartridge stay as they are.
    // Marking it flushed or salvaged here would act without the caller's
    // word and keep the cartridge from ever being searched again.
    MT_LOG(2, L"empty");
  } else {
    uint32_t count = 0;
    // The number and the files are read while the merging mount is still up; the unmount follows
    // below.
    if (UTIL_RESULT r = m_drive.getSalvageRequiredFileInformationNumber(count)) {
      MT_LOG(2, L"getRecoveryRequiredFileInformationNumber error");
      MT_THROW(r);
    }
    MT_LOG(2, L"getSalvageRequiredFileInformationNumber num=%u", count);
    for (uint32_t i = 0; i < count; ++i) {
      DriveCtrl::RecoveryRequiredFile f;
      if (UTIL_RESULT r = m_drive.getSalvageRequiredFileInformation(i, f)) {
        MT_LOG(2, L"getSalvageRequiredFileInformation(%u) error", i);
        MT_THROW(r);
      }
      W::RecoveryRequiredFile out;
      out.entryId = f.first;
      // A path as the volume gives it, without a trailing terminator.
      out.path = f.second.substr(0, f.second.find('\0'));
      m_required.push_back(out);
    }
  }
  if (m_volumeMounted) {
    if (UTIL_RESULT r = retry(W::MOUNT)) {
      MT_LOG(2, L"unmount error");
      MT_THROW(r);
    }
    m_volumeMounted = false;
  }
  if (m_drive.open() != 0) MT_LOG(2, L"open error");
  if (m_merged.list.entries.empty()) return false;
  for (const auto& [entry, length] : m_merged.list.entries) {
    (void)length;
    // For each merged entry the first candidate whose leading entry has the same Id supplies the
    // kind. The break keeps an entry from being counted twice when several candidates share that
    // Id.
    for (const auto& c : m_candidates) {
      if (c.list.entries.empty() || c.list.entries.front().first->Id != entry->Id) continue;
      if (c.kind == 1) {
        ++m_MUnRef;
        ++m_MUnRef2;
      } else if (c.kind == 2) {
        ++m_LUnRef;
        ++m_LUnRef2;
      }
      break;
    }
  }
  return true;
}

// Works down one disc, either jumping along links or scanning block by block, and asks the caller
// after each step. Returning true means this disc is done; m_searchFinished tells whether the
// whole search is. With cont set the setup is skipped and the position left in the members is
// used.
bool Salvage::searchSalvagePointOnDisc(bool cont) {
  MT_LOG(2, L"doscNo=%u bContinue=%d", m_currentSlot, cont ? 1 : 0);
  if (!cont) {
    DriveCtrl::DiscStatus status = DriveCtrl::DISC_OTHER;
    if (UTIL_RESULT r = m_drive.getDiscStatus(status)) {
      MT_LOG(2, L"getDiscStatus error");
      MT_THROW(r);
    }
    static const char* const names[] = {"EMPTY", "INCOMPLETE", "FINALIZED", "?"};
    MT_LOG(2, L"discStatus=%hs", names[std::min<unsigned>(status, 3)]);
    // The search end is the next writable address on an open disc and the last address on a
    // finalized one. A disc in another state is passed over.
    if (status == DriveCtrl::DISC_INCOMPLETE) {
      uint32_t nwa = 0, other = 0;
      if (UTIL_RESULT r = m_drive.readTrackInformation(1, nwa, other)) {
        MT_LOG(2, L"readTrackInformation error");
        MT_THROW(r);
      }
      m_searchLastLSN = nwa;
      MT_LOG(2, L"serachFinishPoin=0x%X NWA", nwa);
    } else if (status == DriveCtrl::DISC_FINALIZED) {
      uint32_t n = 0;
      if (UTIL_RESULT r = m_drive.getN(n)) {
        MT_LOG(2, L"getN error");
        MT_THROW(r);
      }
      m_searchLastLSN = n;
      MT_LOG(2, L"serachFinishPoint=0x%X last address", n);
    } else {
      MT_LOG(2, L"invaild DiscStatus %u", static_cast<unsigned>(status));
      return true;
    }
    m_totalSectors = m_searchLastLSN;
    m_searchedSectors = 0;
    uint32_t mfe = 0;
    if (!getMFEPos(mfe)) {
      MT_LOG(2, L"cannot get MFE position from MVDS/RVDS");
      MT_THROW(kNoMfe);
    }
    m_bMFE = true;
    m_mfeLSN = mfe;
    // 0xFF stands for no start noted yet, so the event log shows where the first disc began.
    if (m_startSlot == 0xFF) {
      m_startSlot = m_currentSlot;
      m_startLsn = mfe;
    }
  }

  for (;;) {
    std::optional<MetadataEntry> held;
    if (m_bMFE) {
      // Set before the entry is parsed and checked, as both use it as the entry's address.
      m_searchLastLSN = m_mfeLSN;
      MT_LOG(2, L"read MFE address=0x%X", m_mfeLSN);
      DataArray sector(0);
      bool abnormal = false;
      if (m_drive.readSector(m_mfeLSN, 1, sector) != 0) {
        MT_LOG(2, L"read error");
        abnormal = true;
      } else {
        held = parseMetadataEntry(sector.getArray(0, 2048), m_anchorSerial, m_searchLastLSN);
        if (!held) {
          MT_LOG(2, L"read MFE abnormal");
          abnormal = true;
        }
      }
      // An unreadable entry breaks the chain, so nothing older is tried. What was found up to here
      // is still judged, but can then only be previewed.
      if (abnormal) {
        m_precedingAbnormal = true;
        MT_LOG(2, L"search finish by abnormal PreLoc MFE");
        finishSearch(m_searchLastLSN);
        return true;
      }
      // Recorded before the check below, because that check may end the search, and the judgement
      // mounts at m_point.
      if (!m_pointRecorded) {
        m_point = {m_searchLastLSN, held->fsdLsn, m_currentSlot};
        m_pointRecorded = true;
      }
      if (checkEndsSearch(*held)) return true;
    } else {
      if (m_noPrevLocFlow && !m_formatPointRecorded) {
        m_formatPointRecorded = true;
        m_formatPoint = m_searchLastLSN;
        MT_LOG(2, L"before serachFinishPoint=0x%x", m_formatPoint);
      }
      // The scan has reached the start of the disc. On slot 0 that ends the whole search; on a
      // higher slot the next lower disc follows.
      if (m_searchLastLSN == 0) {
        MT_LOG(2, L"serachFinishPoint==0");
        if (m_currentSlot == 0) {
          MT_LOG(2, L"search finish");
          finishSearch(0);
        }
        return true;
      }
      ScanBlock b = scanBlockBelow(m_searchLastLSN);
      MT_LOG(2, L"read LSN=0x%X sector=0x%X", b.start, b.count);
      DataArray block(0);
      if (readScanBlock(m_drive, b, block, m_failedReads, m_searchLastLSN)) {
        // Sectors are visited from the top down, newest first: start 0x200 with count 4 gives
        // 0x203 to 0x200.
        for (uint32_t i = b.count; i-- > 0;) {
          m_searchLastLSN = b.start + i;
          auto e = parseMetadataEntry(block.getArray(size_t{b.offset + i} * 2048, 2048), m_anchorSerial, m_searchLastLSN);
          if (!e) continue;
          // After a linked entry that names no predecessor, the next entry found below marks the
          // format point. It ends the search without being checked.
          if (m_noPrevLocFlow) {
            MT_LOG(2, L"search finish by format point =0x%X MFE=0x%X", m_formatPoint, m_searchLastLSN);
            finishSearch(m_searchLastLSN);
            return true;
          }
          if (checkEndsSearch(*e)) return true;
          // The loop goes on, so every entry in the block is checked and held ends up as the
          // lowest one, whose link is followed next.
          held = std::move(e);
        }
        // Everything from the block's start upwards has now been seen, so a link into this block
        // fails the test below and the scan carries on under it.
        m_searchLastLSN = b.start;
      }
      MT_LOG(2, L"serachFinishPoint=0x%X read address", m_searchLastLSN);
    }
    if (held) {
      uint32_t prev = 0;
      if (!m_partitionStart || !previousLocation(*held, prev)) {
        MT_LOG(2, L"no PrevLoc");
        if (m_bMFE) {
          MT_LOG(2, L"enter No PrevLoc flow");
          m_noPrevLocFlow = true;
        }
        m_bMFE = false;
      } else {
        const uint32_t q = *m_partitionStart + prev;
        MT_LOG(2, L"PreLoc=0x%X", q);
        // A stored location of 0 with the partition at 0x1000 gives exactly 0x1000 and means there
        // is no earlier entry on this disc. The search then moves to the disc below, or ends on
        // slot 0.
        if (q <= 0x1000) {
          MT_LOG(2, L"PreLoc LSN=0x%X", q);
          if (m_currentSlot == 0) {
            MT_LOG(2, L"search finish by PreLoc=0");
            finishSearch(m_searchLastLSN);
          }
          return true;
        }
        // Only a link to a lower address is followed, so damaged links cannot send the search
        // round in circles. Otherwise it falls back to scanning.
        if (q < m_searchLastLSN) {
          m_bMFE = true;
          m_mfeLSN = q;
        } else {
          MT_LOG(3, L"before MFE 0x%X >= now MFE 0x%X", q, m_searchLastLSN);
          m_bMFE = false;
        }
      }
    }
    // The clamp keeps the difference from wrapping when an entry lies above the search end.
    m_searchedSectors = m_totalSectors - std::min(m_searchLastLSN, m_totalSectors);
    // Discs above the current one count as done: started at slot 3 and now at slot 2, one of four
    // is finished.
    reportSearchProgress(m_progress, m_searchStartSlot - m_currentSlot, m_searchStartSlot + 1u, m_searchedSectors,
                         m_totalSectors);
    uint32_t point = 0;
    const uint32_t choice = m_callback->notifySalvageStatus(W::SEARCHING, boost::none, point);
    // During the search RESTART means carry on.
    if (choice == W::RESTART) continue;
    if (choice == W::MOUNT) {
      // The search ends here and what it found so far is previewed.
      if (point != 0) {
        MT_LOG(2, L"stopCheck invalid salvagePoint=%u >= %llu", point, 1ull);
        MT_THROW(kBadPoint);
      }
      finishSearch(m_searchLastLSN);
      return true;
    }
    if (choice == W::CANCEL || choice == W::CANCEL_BY_CLOSE) {
      // No unmount is needed, since each check mount has been taken down before the caller is
      // asked.
      doCancel(false, static_cast<W::SV_Function>(choice));
      MT_LOG(2, L"stopCheck cancel return");
      MT_THROW(kCancelled);
    }
    MT_LOG(2, L"stopCheck illegal return %u", choice);
    MT_THROW(kIllegalChoice);
  }
}

}  // namespace WqdUtilityLib
