/*
 * Runs the steps of a drive operation and turns the results into log entries and control flow.
 * Steps that cannot be survived log at level 2 and throw, while those with a fallback return false
 * or a result code that the caller must test. The caller owns the state shared between calls: the
 * volumeMounted flag, the mount information, and the failure counter and lower bound of the
 * backward scan. scanBlockBelow lays out a block and readScanBlock fills it. remountAfterApply
 * supplies the mount state that requireApplied then judges.
 */
#include "DriveSteps.h"

#include <algorithm>
#include <cstring>

#include "MaintenanceLog.h"

namespace WqdUtilityLib {

namespace {

constexpr UTIL_RESULT kInvalidProduct = 0x00220002;
constexpr UTIL_RESULT kNoMedium = 0x00220003;
constexpr UTIL_RESULT kRemountFailed = 0x00210006;
constexpr uint32_t kScanBlock = 8192;
constexpr int kBlockReadAttempts = 3;

}  // namespace

bool writeOnceMedium(uint8_t t) {
  return t == 0xD2 || t == 0xE1 || t == 0xE3 || t == 0xE5 || t == 0xE7 || t == 0xF1 || t == 0xF2;
}

void openAndCheckDrive(DriveCtrl& drive, bool again) {
  const wchar_t* step = again ? L" 2nd" : L"";
  if (UTIL_RESULT r = again ? drive.open() : drive.openReadOnly()) {
    MT_LOG(2, L"%ls%ls error", again ? L"open" : L"openReadOnly", step);
    MT_THROW(r);
  }
  std::string product;
  if (UTIL_RESULT r = drive.getProductID(product)) {
    MT_LOG(2, L"getProductID%ls error", step);
    MT_THROW(r);
  }
  // The product is tested before the medium, so a drive of another kind ends with kInvalidProduct
  // even when it is also empty.
  if (!isJEX(product)) {
    MT_LOG(2, L"invalid ProductID=%hs", product.c_str());
    MT_THROW(kInvalidProduct);
  }
  bool present = false;
  if (UTIL_RESULT r = drive.checkMediaExist(present)) {
    MT_LOG(2, L"checkMediaExist%ls error", step);
    MT_THROW(r);
  }
  if (!present) {
    MT_LOG(2, L"media is not exist");
    MT_THROW(kNoMedium);
  }
}

void readMountState(DriveCtrl& drive, KVXFS_MOUNT_INFORMATION& mi, const wchar_t* errorText) {
  if (UTIL_RESULT r = drive.getMountInformation(mi)) {
    MT_LOG(2, L"%ls", errorText);
    MT_THROW(r);
  }
  MT_LOG(1, L"getMountInformation " MOUNT_STATE_FMT, MOUNT_STATE_ARGS(mi));
}

// Vendor, product, revision, serial and medium id, each with its padding.
void requireSameDevice(const wqd_get_devinfo& was, const wqd_get_devinfo& now, UTIL_RESULT notAllowed) {
  if (std::memcmp(&was, &now, sizeof was) == 0) return;
  // The precisions bound what is read from each field, so one that fills its array without a
  // terminator is not read past its end.
  MT_LOG(2,
         L"Device Information not equal original(%.8hs,%.16hs,%.4hs,%.16hs,%.32hs) "
         L"now(%.8hs,%.16hs,%.4hs,%.16hs,%.32hs)",
         was.vendor, was.product, was.revision, was.serial, was.medium_id, now.vendor, now.product, now.revision,
         now.serial, now.medium_id);
  MT_THROW(notAllowed);
}

void mountOrThrow(DriveCtrl& drive, const DriveCtrl::VecArg& options, bool tmpMount, bool& volumeMounted) {
  if (UTIL_RESULT r = drive.mount(options, tmpMount)) {
    // The flag is set before the throw, so a handler further up sees that nothing is mounted.
    volumeMounted = false;
    MT_LOG(2, L"mount error");
    MT_THROW(r);
  }
  volumeMounted = true;
}

UTIL_RESULT setMountPoint(DriveCtrl& drive, const MetadataPoint& p, bool backtrack) {
  wqd_rollback_point point{};
  point.slot = p.slot;
  point.metadata_fe_lsn = p.mfeLsn;
  point.fsd_lsn = p.fsdLsn;
  return drive.setRollbackPointIO(point, backtrack);
}

bool lastWrittenDisc(DriveCtrl& drive, uint8_t& slot) {
  if (drive.getLastWrittenDisc(slot) != 0) {
    MT_LOG(1, L"getLastWrittenDisc error");
    return false;
  }
  MT_LOG(1, L"getLastWrittenDisc CM:MSLN_WD=%u", slot);
  return true;
}

UTIL_RESULT loadSlot(DriveCtrl& drive, uint8_t slot, uint8_t& slots) {
  const UTIL_RESULT r = drive.loadSlotAndCheck(slot, slots);
  if (r != 0)
    MT_LOG(2, L"loadSlotAndCheck slotNo=%u error=0x%08X", slot, r);
  else
    MT_LOG(1, L"loadSlotAndCheck OK slotNo=%u", slot);
  return r;
}

void logLibException(int level, const WQDUtilityLibException& e) {
  MT_LOG(level, L"WQDUtilityLibException result=0x%08X throw at path=%ls function=%hs line=%u", e.getResult(),
         e.getPath().c_str(), e.getFunction().c_str(), e.getLine());
}

bool cartridgeMemoryMfe(DriveCtrl& drive, uint32_t& lsn) {
  uint8_t vuvi[128] = {};
  if (drive.getVUVI(vuvi) != 0) {
    MT_LOG(2, L"KVXFSCTL_READ_ATTRIBUTE 0x1500 error");
    return false;
  }
  // Bytes 56 to 59 form a big-endian number. The first is widened before its shift because bit 31
  // would not fit a signed int. The low 26 bits count units of 32 sectors: 04 00 00 10 gives
  // 0x04000010, masked 0x10, so lsn 512. The largest product, 0x7FFFFFE0, still fits 32 bits.
  const uint32_t raw = (uint32_t{vuvi[56]} << 24) | (vuvi[57] << 16) | (vuvi[58] << 8) | vuvi[59];
  lsn = (raw & 0x03FFFFFFu) * 32;
  return true;
}

ScanBlock scanBlockBelow(uint32_t lsn) {
  ScanBlock block;
  // Aligns the start down to a multiple of 8192: lsn 20000 gives start 16384 and count 3616, and
  // lsn 16384 gives start 8192 and a full count of 8192. lsn must be above 0, since the
  // subtraction is unsigned.
  block.start = (lsn - 1) / kScanBlock * kScanBlock;
  block.count = lsn - block.start;
  return block;
}

bool readScanBlock(DriveCtrl& drive, ScanBlock& block, DataArray& data, int& failedReads, uint32_t& searchLastLSN) {
  if (drive.readBuffer(block.start, block.count, data, block.offset) != 0) {
    MT_LOG(2, L"read error");
    // failedReads must survive between calls. The first two failures leave searchLastLSN alone so
    // that the block is tried again; the third moves it. All three return false, so data must not
    // be used then.
    if (++failedReads >= kBlockReadAttempts) {
      MT_LOG(2, L"read error LSN=0x%X sector=0x%X skipped", block.start, block.count);
      failedReads = 0;
      searchLastLSN = block.start;
    }
    return false;
  }
  failedReads = 0;
  return true;
}

void reportSearchProgress(Progress& progress, uint32_t discsDone, uint32_t discs, uint32_t searchedSectors,
                          uint32_t discSectors) {
  if (discs == 0) return;
  const uint64_t done = std::min(discsDone, discs);
  const uint64_t part = discSectors == 0 ? 0 : std::min(searchedSectors, discSectors);
  const uint64_t unit = discSectors == 0 ? 1 : discSectors;
  // With 4 discs, 1 done and 500 of 1000 sectors searched, this is (1000 + 500) * 100 / 4000 = 37.
  // An unknown disc size uses a unit of 1, which avoids dividing by zero.
  progress.setProgress(static_cast<uint8_t>(std::min<uint64_t>(99, (done * unit + part) * 100 / (discs * unit))));
}

void markVolumeDirtyPrivileged(DriveCtrl& drive, uint8_t dirtyMode, const wchar_t* dirtyText) {
  if (UTIL_RESULT r = drive.doPrivilegedModeProcess()) {
    MT_LOG(2, L"doPrivilegedModeProcess error");
    MT_THROW(r);
  }
  if (UTIL_RESULT r = drive.doEnterPrivilegedMode()) {
    MT_LOG(2, L"doEnterPrivilegedMode error");
    MT_THROW(r);
  }
  if (UTIL_RESULT r = drive.markVolumeDirty(dirtyMode, 0)) {
    MT_LOG(2, L"%ls", dirtyText);
    MT_THROW(r);
  }
  if (UTIL_RESULT r = drive.doExitPrivilegedMode()) {
    MT_LOG(2, L"doExitPrivilegedMode error");
    MT_THROW(r);
  }
}

UTIL_RESULT remountAfterApply(DriveCtrl& drive, ProcessCallback* progress, bool& volumeMounted,
                              KVXFS_MOUNT_INFORMATION& mi) {
  if (UTIL_RESULT r = drive.unmount(true)) {
    MT_LOG(2, L"unmount 3rd error");
    MT_THROW(r);
  }
  volumeMounted = false;
  drive.m_giveBack = false;
  const bool userMounted = drive.userMount(progress);
  if (userMounted && !drive.mountCheck()) {
    MT_LOG(2, L"mount 3rd error");
    // A failed desktop mount is returned as a code, not thrown, so the caller can tell it from the
    // errors above.
    return drive.desktopMountFailed();
  }
  // Without a desktop to mount it, the state is checked on a mount of our
  // own: the record of the apply mount itself still shows the apply.
  if (!userMounted) {
    if (drive.mount({"noedit"}, true) != 0) {
      MT_LOG(2, L"mount 3rd error");
      return kRemountFailed;
    }
    volumeMounted = true;
  }
  const UTIL_RESULT info = drive.getMountInformation(mi);
  // The temporary mount is undone before a failed query is thrown, and the flag stays true if that
  // unmount fails.
  if (!userMounted && drive.unmount(false) == 0) volumeMounted = false;
  if (info != 0) {
    MT_LOG(2, L"getMountInformation 3rd error");
    MT_THROW(info);
  }
  return 0;
}

void requireApplied(DriveCtrl& drive, const KVXFS_MOUNT_INFORMATION& mi, bool mediumFits, const wchar_t* operation,
                    UTIL_RESULT afterApply) {
  if (!mediumFits) {
    MT_LOG(2, L"unsupported disc 0x%08X", mi.MediumType);
    MT_THROW(afterApply);
  }
  // Bits 0x70 of VolumeStatus are ignored: 0x81 and 0xA1 both pass, while 0x01 and 0x82 do not.
  if ((mi.VolumeStatus & 0x80) && (mi.VolumeStatus & 0x0F) == 1 && mi.MountStatus == 0 && mi.AccessMode == 0 &&
      !(mi.WriteProtectReasonFlags & 0x20000)) {
    if (drive.close() != 0) MT_LOG(1, L"close 3rd error");
    return;
  }
  MT_LOG(2, L"illegal mount status after apply %ls " MOUNT_STATE_FMT, operation, MOUNT_STATE_ARGS(mi));
  MT_THROW(afterApply);
}

}  // namespace WqdUtilityLib
