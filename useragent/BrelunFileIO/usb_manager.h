// Free-block reservation per track. User data never goes where the core
// would choose: every write job reserves one contiguous run at the current
// track's next writable block, keeping a margin free at the end of each
// disc, and moves to the next disc (a new track) when the current one is
// full, out of write resources or past the disc-span threshold.
#pragma once

#include <kvxfs_ctl.h>

#include <cstdint>
#include <memory>
#include <mutex>

#include "tqfs_file.h"
#include "tqfs_volume.h"
#include "ywe_result.h"

namespace BrelunFileIO {

// What a reservation asks of the writer it reserves for when it must change
// discs in error-reporting-window mode: commit what is pending first, repair
// a failed commit, and refresh the free space after the change. The disc
// writer implements it.
class ReservationClient {
 public:
  virtual ~ReservationClient() = default;
  // Drive-cache sync committing the pending jobs.
  virtual YWE_RESULT doSyncCache() = 0;
  // Moves the pending jobs back for rewriting after a failed sync.
  virtual YWE_RESULT runWriteStraddlingErrorRecovery() = 0;
  virtual YWE_RESULT updateDiskFreeSpaceInfo() = 0;
  // Sends the caller into the error-recovery route.
  virtual void clearWriteOk() = 0;
};

class USBManager {
 public:
  enum MediaType { MEDIA_OTHER = 0, MEDIA_R = 1 };
  enum Mode { MODE_0 = 0, MODE_1 = 1 };

  struct USBParam {
    int64_t param1 = 8608;
    int64_t param2 = 15;
    int64_t discMarginBlocks = 0;
    int64_t discMarginBlocksForLastDisc = 0;
  };

  static std::shared_ptr<USBManager> factory(std::shared_ptr<TQFSVolume> volume, Mode mode);
  static void getDefaultParam(USBParam& param, Mode mode, MediaType media = MEDIA_R);
  static int64_t getDefaultDiscMarginBlocks();
  static int64_t getDefaultDiscMarginBlocksForLastDisc();
  // RUB bytes, fixed on first use for the rest of the process.
  static uint64_t getRubBytes();
  static uint64_t getBlockNumOfRub() { return m_pddBlockPerRUB; }
  static uint64_t getBlockSizeBytes() { return 2048; }

  virtual ~USBManager();
  virtual YWE_RESULT readUSB(const USBParam& param);
  virtual YWE_RESULT reReadUSB() { return 0; }
  virtual YWE_RESULT chkCurrentBlockEmpty() { return 0; }
  virtual YWE_RESULT nextCurrentBlock() = 0;
  virtual YWE_RESULT reservFreeBlock(uint32_t numBlocks, UsbBlockArea& area, uint32_t allocedBlock,
                                     ReservationClient* engine) = 0;
  virtual bool isWriteRotation(const UsbBlockArea& area) { return false; }
  virtual YWE_RESULT getCurruentFreeBlockBytes(uint64_t& bytes) = 0;
  virtual void updatePrevBrelunWriteEndPosition() {}
  virtual void setDiscMarginBlocksFromDiscSpanThld(uint32_t block) {}
  // Whether a reservation that does not fit the current disc can go on to
  // another one (a new track on a later disc).
  virtual bool canMoveToNextDisc() { return false; }

  void setDiscMarginBlocks(int64_t margin, int64_t marginLastDisc);
  int64_t getDiscMarginBlocks() const { return m_discMarginBlocks; }
  int64_t getDiscMarginBlocksForLastDisc() const { return m_discMarginBlocksForLastDisc; }
  uint64_t getDefectReportCounter() const { return m_defectReportCounter; }
  void setDefectReportCounter(uint64_t counter) { m_defectReportCounter = counter; }
  MediaType getMediaType() const { return m_mediaType; }
  Mode getMode() const { return m_mode; }
  std::shared_ptr<TQFSVolume> getVolume() const { return m_volume; }

  static void upadateLastUserDataComponentWriteArea(const UsbBlockArea& area);
  static bool isMountNoWriteUserDataComponent();

  // Blocks per RUB (32; 128 on medium type 242) and the disc-span threshold
  // (a block number, 0 = none).
  static uint64_t m_pddBlockPerRUB;
  static int64_t m_discSpanThld;

 protected:
  USBManager(MediaType media, Mode mode);

  uint64_t m_defectReportCounter = 0;
  MediaType m_mediaType;
  std::mutex m_lock;
  std::shared_ptr<TQFSVolume> m_volume;
  int64_t m_discMarginBlocks = 0;
  int64_t m_discMarginBlocksForLastDisc = 0;
  int64_t m_param1 = 8608;
  int64_t m_param2 = 15;
  Mode m_mode;
};

class USBManagerR : public USBManager {
 public:
  struct VolumeTrackInfomation {
    bool need_device_query_ = true;
    uint32_t trackId_ = 0;
    uint32_t nextWritableBlockOffset_ = 0;
    uint32_t numberOfBlocks_ = 0;
    uint32_t maxCreatableTrackCount_ = 0;
    KVXFS_TRACK_WRITE_RESOURCE_INFORMATION resource_{};
  };

  explicit USBManagerR(Mode mode);

  YWE_RESULT nextCurrentBlock() override { return 0; }
  YWE_RESULT reservFreeBlock(uint32_t numBlocks, UsbBlockArea& area, uint32_t allocedBlock,
                             ReservationClient* engine) override;
  YWE_RESULT getCurruentFreeBlockBytes(uint64_t& bytes) override;
  void setDiscMarginBlocksFromDiscSpanThld(uint32_t block) override;
  bool canMoveToNextDisc() override;

  // Marks the cached track information stale (before every data write, on
  // recovery, at close).
  static void trackInfomationDirty();
  YWE_RESULT updateVolumeTrackInfomation();
  // A copy of the cached track information.
  static VolumeTrackInfomation trackInfomation();

  static std::recursive_mutex m_crit;

 private:
  bool isEmptyWriteResource() const;
  int64_t currentDiscMargin() const;
  bool isLastTrack() const;
  YWE_RESULT noFreeSpace() const;

  static VolumeTrackInfomation volumeTrackInfomation_;
};

}  // namespace BrelunFileIO
