// Finalize: flush the volume (or start a new track), then disc by disc
// rewrite the descriptors as finalized and close the disc, check, hand back.
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "DriveCtrl.h"
#include "FacadeLog.h"
#include "FinalizeDescriptors.h"
#include "Progress.h"
#include "UtilResult.h"
#include "WQDUtilityImpl.h"
#include "WriteEnable.h"

namespace WqdUtilityLib {

namespace {

constexpr UTIL_RESULT kNotAllowed = 0x03000001;
constexpr UTIL_RESULT kBadStateAfter = 0x03000002;
constexpr UTIL_RESULT kBadDiscStatus = 0x03000003;
constexpr UTIL_RESULT kVsnMismatch = 0x03000004;
constexpr uint32_t kBlock = 2048;

// Evaluates the call once, and on a nonzero result logs the text and throws that result. The
// do-while makes it a single statement, so it can follow an if without braces.
#define FIN_STEP(call, ...)        \
  do {                             \
    if (UTIL_RESULT r_ = (call)) { \
      UL_LOG(2, __VA_ARGS__);      \
      UL_THROW(r_);                \
    }                              \
  } while (0)

// Medium types that the final check in finalize accepts; any other type ends there with
// kBadStateAfter.
bool writeOnce(uint8_t t) {
  return t == 0xD2 || t == 0xE1 || t == 0xE3 || t == 0xE5 || t == 0xE7 || t == 0xF1 || t == 0xF2;
}

void logMountInformation(const wchar_t* prefix, const KVXFS_MOUNT_INFORMATION& i) {
  UL_LOG(1, L"%lsMountStatus=0x%08X,WriteProtectReasonFlags=0x%08X,AccessMode=0x%08X,MediumType=0x%02X,VolumeStatus=0x%02X",
         prefix, i.MountStatus, i.WriteProtectReasonFlags, i.AccessMode, i.MediumType, i.VolumeStatus);
}

// Ties the caller's progress display to the log. quiet moves the display without a log line and
// serves the loop over the discs.
class FinalizeProgress {
 public:
  explicit FinalizeProgress(ProcessCallback* cb) : progress_(cb, ProcessCallback::FINALIZE) {}
  void step(const std::string& text) { progress_.setStep(text); }
  void report(uint8_t p) {
    progress_.setProgress(p);
    UL_LOG(1, L"Finalize progress=%u%%", p);
  }
  void ramp(uint8_t from, uint8_t to) {
    progress_.setProgress(from, to, 1, 10);
    UL_LOG(1, L"Finalize progress=%u%%", from);
  }
  void quiet(uint8_t p) { progress_.setProgress(p); }

 private:
  Progress progress_;
};

// The disc of the slot in the drive, ready for direct writes.
void prepareSlot(DriveCtrl& drive, WriteEnable& writable, uint8_t slot) {
  bool loaded = false;
  FIN_STEP(drive.loadCheck(slot, loaded), L"loadCheck slotNo=%u error", slot);
  // Returning here skips lifting the write protection, so the caller must have lifted it for the
  // disc already in the drive; finalize does so before execFinalize.
  if (loaded) return;
  uint8_t slots = 0;
  FIN_STEP(drive.loadSlotAndCheck(slot, slots), L"loadSlotAndCheck slotNo=%u error", slot);
  // A disc change drops the drive's write enabling: lift it again.
  FIN_STEP(writable.lift(), L"disableWriteProtect error");
  uint32_t n = 0;
  // Read only after the disc change, because the mode page set next takes the value belonging to
  // the disc now loaded.
  FIN_STEP(drive.getN(n), L"getN error");
  FIN_STEP(drive.setReallocationControlModePage(true, true, 0, n, 0, 0), L"setReallocationControlModePage error");
}

// Writes the whole aligned buffer, not just the descriptor. lvid was constructed over that buffer,
// so a change made with setLVIDFinalize must come before this call.
void writeLVIS(DriveCtrl& drive, DescriptorData& d, const wchar_t* text) {
  FIN_STEP(drive.LogicalOverWrite(d.ulLVISRUBTop, d.ulLVISRUBSize, *d.lvisRUB), text);
}

// Writes both volume descriptor sequences from their buffers. Except on medium 0xF2, a separate
// reserve sequence is attempted even after the main one failed, so that one good copy may still
// reach the disc; the main error is then the one thrown.
void writeVDS(DriveCtrl& drive, DescriptorData& d) {
  if (drive.getMediumType() != 0xF2) {
    const UTIL_RESULT mainResult = drive.LogicalOverWrite(d.ulMVDSRUBTop, d.ulMVDSRUBSize, *d.mvdsRUB);
    // A shared buffer already holds both sequences, so this one write is enough. If it failed, the
    // reserve write is skipped and the error thrown below.
    if (mainResult == 0 && d.sharedVDSRUB) return;
    UTIL_RESULT reserveResult = 0;
    if (!d.sharedVDSRUB) reserveResult = drive.LogicalOverWrite(d.ulRVDSRUBTop, d.ulRVDSRUBSize, *d.rvdsRUB);
    if (mainResult != 0) {
      UL_LOG(2, L"write MVDS error");
      UL_THROW(mainResult);
    }
    if (reserveResult != 0) {
      UL_LOG(2, L"write RVDS error");
      UL_THROW(reserveResult);
    }
    return;
  }
  // Both sequences of this medium go to the disc in one write.
  const uint32_t gap = d.ulRVDSRUBTop - d.ulMVDSRUBTop;
  DataArray both(size_t{2} * gap * kBlock);
  std::memcpy(both.getArray(0, size_t{d.ulMVDSRUBSize} * kBlock), d.mvdsRUB->getArray(0, size_t{d.ulMVDSRUBSize} * kBlock),
              size_t{d.ulMVDSRUBSize} * kBlock);
  // Null when both sequences share the main buffer.
  if (d.rvdsRUB)
    std::memcpy(both.getArray(ptrdiff_t{gap} * kBlock, size_t{d.ulRVDSRUBSize} * kBlock),
                d.rvdsRUB->getArray(0, size_t{d.ulRVDSRUBSize} * kBlock), size_t{d.ulRVDSRUBSize} * kBlock);
  if (UTIL_RESULT r = drive.LogicalOverWrite(d.ulMVDSRUBTop, 2 * gap, both)) {
    UL_LOG(2, L"write MVDS/RVDS error 0x%08X", r);
    UL_LOG(2, L"write MVDS/RVDS error");
    UL_THROW(r);
  }
}

// Type 0 with status 2 is the mark execFinalize itself puts on a disc before changing it. Finding
// it means an earlier run got that far, so the mark need not be written again.
bool alreadyFinalizing(LVIDDescriptor& lvid) { return lvid.getIntegrityType() == 0 && lvid.getOperationalStatus() == 2; }

}  // namespace

// Built so that an interrupted run can be repeated: each disc carries its stage in its status and
// integrity descriptor, and stages already done are skipped. The last disc is examined first
// because it supplies the volume count, then the discs are closed in ascending order.
static UTIL_RESULT execFinalize(DriveCtrl& drive, WriteEnable& writable, FinalizeProgress& progress, uint8_t last) {
  prepareSlot(drive, writable, last);
  DriveCtrl::DiscStatus status{};
  FIN_STEP(drive.getDiscStatus(status), L"getDiscStatus error");
  // The loop below closes the last disc after all the others, so finding it finalized means there
  // is nothing left to do.
  if (status == DriveCtrl::DISC_FINALIZED) return 0;
  if (status != DriveCtrl::DISC_INCOMPLETE) {
    UL_LOG(2, L"illegal DiscStatus status(%d)", static_cast<int>(status));
    UL_THROW(kBadDiscStatus);
  }
  uint16_t volumes = 0;
  {
    DescriptorData d;
    readDescriptors(drive, d, last);
    // The number taken from this disc goes onto every other disc, so both copies have to agree on
    // it first.
    if (d.mvdsPVD->getVSN() != d.rvdsPVD->getVSN()) {
      UL_LOG(2, L"MVDS/RVDS:PVD Volume Sequence Number Mismatch(%u %u)", d.mvdsPVD->getVSN(), d.rvdsPVD->getVSN());
      UL_THROW(kVsnMismatch);
    }
    volumes = d.mvdsPVD->getVSN();
    // Status 3 is written to the last disc only once the earlier ones are closed and its own
    // descriptors are rewritten. Just closing it is left.
    if (d.lvid->getOperationalStatus() == 3) {
      FIN_STEP(drive.discFinalize(), L"discFinalize slotNo=%u error", last);
      return 0;
    }
    // The last disc is marked before any other disc is touched, so the set shows that finalizing
    // has begun.
    if (!alreadyFinalizing(*d.lvid)) {
      setLVIDFinalize(*d.lvid, 0, 2);
      writeLVIS(drive, d, L"write LVIS (open, Finalizing) error");
    }
  }
  progress.report(40);
  // A 32-bit counter, because an 8-bit one could never exceed a last of 255 and the loop would not
  // end.
  for (uint32_t i = 0; i <= last; ++i) {
    const uint8_t slot = static_cast<uint8_t>(i);
    progress.step("finalizing disc " + std::to_string(i + 1) + " of " + std::to_string(uint32_t{last} + 1));
    prepareSlot(drive, writable, slot);
    FIN_STEP(drive.getDiscStatus(status), L"getDiscStatus error");
    if (status != DriveCtrl::DISC_FINALIZED) {
      DescriptorData d;
      readDescriptors(drive, d, slot);
      if (d.lvid->getOperationalStatus() != 3) {
        if (!alreadyFinalizing(*d.lvid)) {
          setLVIDFinalize(*d.lvid, 0, 2);
          writeLVIS(drive, d, L"write LVIS (open, Finalizing) error");
        }
        // Rewrites the sequences only if either copy still has another maximum. If the last disc
        // has sequence number 3, each disc ends up with a maximum of 3.
        if (d.mvdsPVD->getMaxVSN() != volumes || d.rvdsPVD->getMaxVSN() != volumes) {
          for (PVDDescriptor* pvd : {d.mvdsPVD.get(), d.rvdsPVD.get()}) {
            pvd->setMaxVSN(volumes);
            pvd->setProductIdentifier(0x13);
            // Comes after the setters, since the tag carries a checksum over the descriptor's
            // contents.
            pvd->makeDescriptorTag();
          }
          writeVDS(drive, d);
        }
        // Status 3 may reach the disc only after the volume descriptors. Stopping between the two
        // leaves status 2, and the next run compares the maximum again.
        setLVIDFinalize(*d.lvid, 1, 3);
        writeLVIS(drive, d, L"write LVIS (close, Finalized) error");
      }
      // Stands outside the status check above, so a disc whose descriptors are finished but which
      // was never closed gets closed here.
      FIN_STEP(drive.discFinalize(), L"discFinalize error");
    }
    // Spreads 40 to 80 percent over the discs: with three discs the steps are 53, 66 and 80.
    progress.quiet(static_cast<uint8_t>(40 + 40 * (i + 1) / (uint32_t{last} + 1)));
  }
  return 0;
}

// Runs the whole job for both entry points. The sdk variant mounts before it asks for the mount
// state and leaves out the desktop mount at the end; the other mounts only once enableFinalize has
// agreed. Errors are thrown, except that a failed desktop mount at the end is returned.
static UTIL_RESULT finalize(const STRING& device, ProcessCallback* callback, bool sdk) {
  FinalizeProgress progress(callback);
  progress.report(0);
  progress.step("checking the cartridge");
  DriveCtrl drive(device, true, callback);
  if (sdk) drive.m_userMountEnabled = false;
  // Remembered for the very end, where it decides whether a missing desktop mount is an error.
  const bool wasMounted = drive.mountCheck();
  if (wasMounted) FIN_STEP(drive.unmount(false), L"unmount error");
  FIN_STEP(drive.open(), L"open error");
  std::string product;
  FIN_STEP(drive.getProductID(product), L"getProductID error");
  if (!isJEX(product)) {
    UL_LOG(2, L"invalid ProductID=%hs", product.c_str());
    UL_THROW(result::INVALID_PRODUCT);
  }
  bool present = false;
  FIN_STEP(drive.checkMediaExist(present), L"checkMediaExist error");
  if (!present) {
    UL_LOG(2, L"media is not exist");
    UL_THROW(result::MEDIA_NOT_EXIST);
  }
  if (sdk) FIN_STEP(drive.mount({"noedit"}, true), L"mount error");
  KVXFS_MOUNT_INFORMATION info{};
  FIN_STEP(drive.getMountInformation(info), L"getMountInformation error");
  logMountInformation(L"getMountInformation ", info);
  if (!DriveCtrl::enableFinalize(info)) {
    logMountInformation(L"mount status cannot finalize ", info);
    UL_THROW(kNotAllowed);
  }
  progress.ramp(10, 30);
  progress.step("preparing the volume");
  if (!sdk) FIN_STEP(drive.mount({"noedit"}, true), L"mount error");
  KVXFS_TRACK_INFORMATION_BUFFER track{};
  FIN_STEP(drive.getVolumeTrackInformation(track), L"getVolumeTrackInformation error");
  // With 2 in the low four bits of the volume status, neither the flush nor a new track is needed.
  if ((info.VolumeStatus & 0x0F) != 2) {
    bool flushed = false;
    const uint32_t room = track.NumberOfBlocks - track.NextWritableBlockOffset;
    if (FormatData::isEnoughToFinalize(room, info.MediumType)) {
      uint8_t slots = 0;
      // The track id doubles as the slot number, and the resources queried next are those of the
      // loaded disc.
      FIN_STEP(drive.loadSlotAndCheck(static_cast<uint8_t>(track.TrackId), slots), L"loadSlotAndCheck slotNo=%u error",
               track.TrackId);
      KVXFS_TRACK_WRITE_RESOURCE_INFORMATION res{};
      res.TrackId = track.TrackId;
      FIN_STEP(drive.getPowInformation(res.RemainingPowReallocationMapEntries, res.NumberOfRemainingPowUpdates),
               L"getPowInformation error");
      FIN_STEP(drive.getOpcResourceCount(res.OpcResourceCount), L"getOpcResourceCount error");
      UL_LOG(1,
             L"Write Resource TrackId=%u OpcResourceCount=%u RemainingPowReallocationMapEntries=%u "
             L"NumberOfRemainingPowUpdates=%u",
             res.TrackId, res.OpcResourceCount, res.RemainingPowReallocationMapEntries, res.NumberOfRemainingPowUpdates);
      // Flushing needs write resources left on the track; without them flushed stays false and the
      // new track is considered instead.
      if (!DriveCtrl::isEmptyTrackWriteResourceInformation(res)) {
        FIN_STEP(drive.doPrivilegedModeProcess(), L"doPrivilegedModeProcess error");
        FIN_STEP(drive.doEnterPrivilegedMode(), L"doEnterPrivilegedMode error");
        FIN_STEP(drive.markVolumeDirty(2, 0), L"doMarkVolumeDirty(FULL) error");
        FIN_STEP(drive.doExitPrivilegedMode(), L"doExitPrivilegedMode error");
        flushed = true;
      }
    }
    // A new track is made only if nothing was flushed and the set has room for one: with TrackId 2
    // and a maximum of 3, the last track is already in use.
    if (!flushed && track.MaxCreatableTrackCount != track.TrackId + 1) {
      FIN_STEP(drive.doPrivilegedModeProcess(), L"doPrivilegedModeProcess error");
      FIN_STEP(drive.doEnterPrivilegedMode(), L"doEnterPrivilegedMode error");
      FIN_STEP(drive.createNewTrack(), L"createNewTrack error");
      // Read again because the new track changes TrackId, which is handed to execFinalize as the
      // last slot. The old value would leave out the new disc.
      FIN_STEP(drive.getVolumeTrackInformation(track), L"getVolumeTrackInformation error after createNewTrack");
      FIN_STEP(drive.doExitPrivilegedMode(), L"doExitPrivilegedMode error");
    }
  }
  // execFinalize writes sectors directly, which must not happen under a mounted file system.
  FIN_STEP(drive.unmount(false), L"unmount 2nd error");
  {
    // The protection goes back on every path, also when a disc step fails.
    WriteEnable writable(drive);
    FIN_STEP(writable.lift(), L"disableWriteProtect error");
    progress.report(30);
    if (UTIL_RESULT r = execFinalize(drive, writable, progress, static_cast<uint8_t>(track.TrackId))) {
      UL_LOG(2, L"execFinalize error");
      UL_THROW(r);
    }
    // Restored explicitly on the good path so that an error is reported before the volume is
    // mounted again.
    FIN_STEP(writable.restore(), L"enableWriteProtect error");
  }
  progress.ramp(90, 98);
  progress.step("mounting the finalized volume");
  FIN_STEP(drive.mount({"noedit"}, true), L"mount 2nd error");
  progress.report(98);
  progress.step("checking the finalized volume");
  FIN_STEP(drive.getMountInformation(info), L"getMountInformation 2nd error");
  logMountInformation(L"getMountInformation ", info);
  if (!writeOnce(info.MediumType)) {
    UL_LOG(2, L"unsupported disc 0x%08X", static_cast<unsigned>(info.MediumType));
    UL_THROW(kBadStateAfter);
  }
  // Bit 0x80 must be set and the low four bits must be 3, so 0x83 passes while 0x03 or 0x82 does
  // not. The volume must also be mounted without error and be write protected for the reason of
  // being finalized.
  if ((info.VolumeStatus & 0x80) == 0 || (info.VolumeStatus & 0x0F) != 3 ||
      (info.WriteProtectReasonFlags & KVXFS_WRITE_PROTECT_FINALIZED_MEDIA) == 0 || info.MountStatus != 0 ||
      info.AccessMode != 0) {
    logMountInformation(L"illegal mount status after finalized. ", info);
    UL_THROW(kBadStateAfter);
  }
  progress.report(99);
  progress.step("");
  if (drive.close() != 0) UL_LOG(2, L"close 2nd error");
  if (drive.unmount(false) != 0) UL_LOG(2, L"unmount 3rd error");
  drive.m_giveBack = false;
  // An error from userMount counts only if the volume is really not mounted afterwards.
  if (!sdk && drive.userMount(callback) && !drive.mountCheck()) {
    // A cartridge nobody had mounted stays unmounted, as after a label change.
    if (!wasMounted) {
      UL_LOG(1, L"the desktop did not mount the volume, which was not mounted before");
    } else {
      UL_LOG(2, L"mount 3rd error");
      return drive.desktopMountFailed();
    }
  }
  progress.report(100);
  return 0;
}

UTIL_RESULT WQDUtilityImpl::doFinalize() { return finalize(devicePath_, callback_, false); }
UTIL_RESULT WQDUtilityImpl::doFinalize_SDK() { return finalize(devicePath_, callback_, true); }

}  // namespace WqdUtilityLib
