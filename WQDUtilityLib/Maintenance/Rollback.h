// Rollback: finds the older metadata file entries of a volume on every disc
// of the cartridge, lets the caller preview the volume at one of them
// read-only, and makes that state the current one (a logical rollback, or a
// backtrack of a rewritable medium).
#pragma once

#include <boost/optional.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "DriveCtrl.h"
#include "MetadataEntry.h"
#include "Progress.h"
#include "WQDUtility.h"

namespace WqdUtilityLib {

class Rollback {
 public:
  using RollbackCallback = WQDUtility::RollbackCallback;

  using RollbackPoint = MetadataPoint;

  Rollback(ProcessCallback* progress, RollbackCallback* callback, const std::string& devicePath);
  virtual ~Rollback() = default;
  Rollback(const Rollback&) = delete;
  Rollback& operator=(const Rollback&) = delete;

  UTIL_RESULT doRollback();

  const std::vector<RollbackPoint>& points() const { return m_points; }

  // Most slots a cartridge has: the bound of an upward search whose slot
  // count was never reported.
  static constexpr uint8_t kMaxSlots = 12;
  // Polls of the backtrack state (one a second) without any progress before
  // the backtrack counts as failed.
  static constexpr int kBacktrackStallPolls = 600;

 private:
  void searchRollbackPoint(bool startNew);
  bool searchRollbackPointOnDisc(bool cont);
  bool getMFEPos(uint32_t& mfeLsn, uint32_t& partLength);
  void parseMetadata(DataArray& buffer, uint32_t sector, std::optional<MetadataEntry>& holder);
  bool getNextMFEPos(const MetadataEntry& entry, uint32_t& lsn);
  UTIL_RESULT setRollbackPoint(const RollbackPoint& point, bool backtrack);
  void doCancel(bool unmount, WQDUtility::RB_Function function);
  UTIL_RESULT unmountClosingOthers(WQDUtility::RB_Function function);
  void checkMountState(bool firstPass);
  uint32_t choose(WQDUtility::RB_Status status, const boost::optional<std::vector<uint32_t>>& ranks, uint32_t& point,
                  bool& backtrack);
  void reopen();
  UTIL_RESULT apply(const RollbackPoint& point, bool backtrack);

  Progress m_progress;
  RollbackCallback* m_callback;
  DriveCtrl m_drive;
  std::string m_devicePath;
  ProcessCallback* m_processCallback;
  bool m_searchFinished = false;
  uint8_t m_currentSlot = 0;
  uint8_t m_lastSlot = 0;
  bool m_descending = false;
  uint32_t m_searchLastLSN = 0;
  uint32_t m_mfeLSN = 0;
  bool m_bMFE = false;
  bool m_unlinkedFirstStep = false;
  bool m_writeOnce = false;
  std::optional<uint32_t> m_partitionStart;
  bool m_volumeMounted = true;
  bool m_wornOut = false;
  std::optional<uint16_t> m_anchorSerial;
  // The disc being searched: its search end, and the sectors below it searched so far.
  uint32_t m_totalSectors = 0;
  uint32_t m_searchedSectors = 0;
  std::optional<uint32_t> m_chosenPoint;
  std::vector<RollbackPoint> m_points;
  boost::optional<std::vector<uint32_t>> m_ranks;
  wqd_get_devinfo m_devinfo{};
  std::optional<uint8_t> m_slotCount;
  // A volume that was not mounted at the start has no mount directory of its
  // own: its previews and the apply mount in a directory of the tool's.
  bool m_tmpMount = false;
  int m_failedReads = 0;  // of the block being scanned
};

}  // namespace WqdUtilityLib
