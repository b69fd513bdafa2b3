// Salvage: brings back files of a write-once volume that older metadata file
// entries still describe but the newest directory tree no longer reaches.
// Older entries are checked read-only ("checkEFE"), their unreferenced file
// entries gathered into the EFE cache file, the newest state mounted with
// them merged ("mergeEFE"), previewed, and on the caller's word applied.
#pragma once

#include <boost/optional.hpp>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "DriveCtrl.h"
#include "EFECacheFile.h"
#include "MetadataEntry.h"
#include "Progress.h"
#include "WQDUtility.h"

namespace WqdUtilityLib {

class Salvage {
 public:
  using SalvageCallback = WQDUtility::SalvageCallback;

  using SalvagePoint = MetadataPoint;

  Salvage(ProcessCallback* progress, SalvageCallback* callback, const std::string& devicePath);
  virtual ~Salvage();
  Salvage(const Salvage&) = delete;
  Salvage& operator=(const Salvage&) = delete;

  UTIL_RESULT doSalvage();
  UTIL_RESULT getSalvageRequiredFile(WQDUtility::VecRecoveryRequiredFile& files);

  std::string makeEFECacheFile(uint32_t kind, uint32_t identifier, const EFECacheFile::Records& records);
  static void getCachePath(std::string& path) { EFECacheFile::getCachePath(path); }
  // The search summary's medium name.
  static const char* mediumName(uint8_t type);
  // Whether an entry of this writer and version may hold lost files, by the
  // implementation identifier; `kind` 1 Mac OS X, 2 Linux, 0 other.
  static bool candidateWriter(const uint8_t implId[32], int& kind, bool& windows);
  // Whether the extents (sector, length in bytes) of a metadata file's entry
  // written at `entryLsn` describe an undamaged metadata file.
  using Extents = std::vector<std::pair<uint32_t, uint32_t>>;
  static bool metadataExtentsUsable(const Extents& ads, uint64_t infoLength, uint32_t entryLsn,
                                    bool secondGeneration);

  const std::set<std::string>& cacheFiles() const { return m_cacheFiles; }

 private:
  struct Candidates {
    int kind = 0;
    DriveCtrl::FileInfoList list;
  };

  void searchSalvagePoint(bool startNew);
  bool searchSalvagePointOnDisc(bool cont);
  bool getMFEPos(uint32_t& lsn);
  bool isCandidateSalvagePoint(const MetadataEntry& entry, bool& checkError);
  bool judgmentCandidateSalvagePoint();
  bool checkEndsSearch(const MetadataEntry& entry);
  void finishSearch(uint32_t endLsn);
  UTIL_RESULT setSalvagePoint(const SalvagePoint& point);
  UTIL_RESULT retry(WQDUtility::SV_Function function);
  void doCancel(bool unmount, WQDUtility::SV_Function function);
  void checkMountState(bool firstPass);
  void reopen();
  UTIL_RESULT apply();
  static EFECacheFile::Records records(const DriveCtrl::FileInfoList& list);

  Progress m_progress;
  SalvageCallback* m_callback;
  DriveCtrl m_drive;
  std::string m_devicePath;
  ProcessCallback* m_processCallback;
  bool m_searchFinished = false;
  uint8_t m_currentSlot = 0;
  uint32_t m_searchLastLSN = 0;
  uint32_t m_mfeLSN = 0;
  bool m_bMFE = false;
  bool m_writeOnce = false;
  bool m_alreadyApplied = false;
  std::optional<uint32_t> m_partitionStart;
  bool m_volumeMounted = true;
  bool m_wornOut = false;
  bool m_noPrevLocFlow = false;
  bool m_formatPointRecorded = false;
  uint32_t m_formatPoint = 0;
  bool m_secondGeneration = false;
  std::set<std::string> m_cacheFiles;
  WQDUtility::VecRecoveryRequiredFile m_required;
  std::optional<uint16_t> m_anchorSerial;
  // The disc being searched: its search end, and the sectors below it searched so far.
  uint32_t m_totalSectors = 0, m_searchedSectors = 0;
  uint8_t m_searchStartSlot = 0;  // the search descends from it
  std::optional<uint32_t> m_chosenPoint;
  SalvagePoint m_point;
  bool m_pointRecorded = false;
  uint32_t m_cacheId = 0;
  std::optional<uint8_t> m_newestSlot;
  std::string m_mediumUniqueId;
  bool m_mediumIdRead = false;
  std::string m_cacheFolder;
  bool m_precedingAbnormal = false;
  std::vector<Candidates> m_candidates;
  Candidates m_merged;
  std::string m_mediaId;
  uint8_t m_mediumType = 0;
  uint8_t m_startSlot = 0xFF, m_endSlot = 0xFF;
  uint32_t m_startLsn = 0, m_endLsn = 0;
  bool m_searchSuccess = false;
  int64_t m_W = 0, m_M = 0, m_MTgt = 0, m_MUnRef = 0, m_L = 0, m_LTgt = 0, m_LUnRef = 0, m_MUnRef2 = 0, m_LUnRef2 = 0;
  wqd_get_devinfo m_devinfo{};
  bool m_tmpMount = false;
  int m_failedReads = 0;  // of the block being scanned
};

}  // namespace WqdUtilityLib
