// Drive and volume information: identity, hours meter, alarm, mount state
// with the operations it allows, and the figures and names of the medium.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include "DriveChecks.h"
#include "DriveCtrl.h"
#include "FacadeLog.h"
#include "MediaNames.h"
#include "UtilResult.h"
#include "WQDUtilityImpl.h"
#include "jex/platform/paths.h"

namespace WqdUtilityLib {

namespace {

// Gathers what a drive and its medium report into one Information. getInformation works in stages
// on one DriveCtrl: identity, hours meter and alarm first, then the mounted volume, then a loaded
// cartridge whose mount information is still lacking. Later stages build on earlier ones, since
// the product selects the meter kind and the media names, and an alarm read back as zero may be
// replaced by one derived from the mount status. A read that fails does not stop the others, and
// the result stays 0, so callers must look at which fields are set.
constexpr uint32_t kMinTransferKb = 512;

// A product that is not listed, or an empty one because the drive could not be asked, is treated
// as K740.
WQDUtility::HMKind hoursMeterKind(const std::string& p) {
  if (p == "QRS-K61U") return WQDUtility::K61;
  if (p == "QRS-K62U" || p == "QRS-K62F") return WQDUtility::K62;
  if (p == "QRS-K850U" || p == "QRS-K850F" || p == "QLX-K960F") return WQDUtility::K850;
  return WQDUtility::K740;
}

WQDUtility::AlarmCode alarm(uint8_t main, uint16_t sub) {
  WQDUtility::AlarmCode a;
  a.mainCode = main;
  a.subCode = sub;
  a.ErrorLevel = 0;
  return a;
}

// True when the host's limit for the device was read and is below what the
// drive needs.
bool transferLengthTooSmall(const std::string& deviceName) {
  std::ifstream in(jex::platform::host_path("/sys/block/" + deviceName + "/queue/max_sectors_kb"));
  long kb = -1;
  // A missing or unreadable file counts as no problem, so the alarm is raised only on a value
  // really read: 256 returns true, 512 returns false.
  if (!(in >> kb)) return false;
  if (kb < static_cast<long>(kMinTransferKb)) {
    UL_LOG(2, L"str_max_sector=%d < %d", static_cast<int>(kb), static_cast<int>(kMinTransferKb));
    return true;
  }
  return false;
}

// The queries are independent of each other. One that fails is logged and leaves its fields unset,
// so the caller can tell an unknown figure from a zero.
void readMediaFigures(DriveCtrl& drive, WQDUtility::Information& info) {
  uint64_t total = 0, free = 0;
  if (drive.getDiskFreeSpace(total, free)) {
    info.mediaCapacity = total;
    info.freeSpace = free;
  } else {
    UL_LOG(2, L"getDiskFreeSpace error");
  }
  KVXFS_RESERVE_FILE_CREATION count{};
  if (drive.getFileCount(count) == 0) {
    info.numberOfFiles = count.NumberOfFiles;
    info.numberOfDirectories = count.NumberOfDirectories;
  } else {
    UL_LOG(2, L"getFileCount error");
  }
  KVXFS_TRACK_INFORMATION_BUFFER track{};
  if (drive.getVolumeTrackInformation(track) == 0) {
    UL_LOG(1,
           L"KVXFSCTL_GET_VOLUME_TRACK_INFORMATION MaxCreatableTrackCount=%u TrackId=%u NextWritableBlockOffset=%u "
           L"NumberOfBlocks=%u",
           track.MaxCreatableTrackCount, track.TrackId, track.NextWritableBlockOffset, track.NumberOfBlocks);
    // While another track can still be created the resources count as Full and the detailed query
    // is spared. With a maximum of 10, TrackId 8 gives 9 < 10 and is Full, while TrackId 9 needs
    // the query.
    if (track.TrackId + 1 < track.MaxCreatableTrackCount) {
      info.writeResources = WQDUtility::Full;
    } else {
      KVXFS_TRACK_WRITE_RESOURCE_INFORMATION res{};
      if (drive.getVolumeTrackWriteResourceInformation(res) == 0) {
        UL_LOG(1,
               L"KVXFSCTL_GET_VOLUME_TRACK_WRITE_RESOURCE_INFORMATION TrackId=%u OpcResourceCount=%u "
               L"RemainingPowReallocationMapEntries=%u NumberOfRemainingPowUpdates=%u",
               res.TrackId, res.OpcResourceCount, res.RemainingPowReallocationMapEntries,
               res.NumberOfRemainingPowUpdates);
        // Empty is tested before Few, so a disc that meets both conditions is reported as Empty.
        info.writeResources = DriveCtrl::isEmptyTrackWriteResourceInformation(res)  ? WQDUtility::Empty
                              : DriveCtrl::isFewTrackWriteResourceInformation(res) ? WQDUtility::Few
                                                                                   : WQDUtility::Full;
      } else {
        UL_LOG(2, L"getVolumeTrackWriteResourceInformation error");
      }
    }
  } else {
    UL_LOG(2, L"getVolumeTrackInformation error");
  }
  KVXFS_VOLUME_IDENTITY_INFORMATION identity{};
  if (drive.getVolumeIdentityInformation(identity) == 0) {
    const char* serial = reinterpret_cast<const char*>(&identity);
    // The serial takes the first 32 bytes of the structure and need not end with a zero. Limiting
    // the search to 32 takes a full-length serial whole and never runs into the format count
    // behind it.
    const size_t end = std::find(serial, serial + 32, '\0') - serial;
    info.mediumSerialNumber = trim(std::string(serial, end), ' ');
    uint32_t formatCount = 0;
    // Copied byte by byte, because reading a uint32_t through a cast pointer into the structure
    // could break alignment and aliasing rules.
    std::memcpy(&formatCount, reinterpret_cast<const uint8_t*>(&identity) + 32, sizeof formatCount);
    info.formatCount = formatCount;
  } else {
    UL_LOG(2, L"getVolumeIdentityInformation error");
  }
  std::string label;
  if (drive.getVolumeLabel(label)) {
    if (!label.empty()) info.volumeLabel = label;
  } else {
    UL_LOG(2, L"getVolumeLabel error");
  }
  uint16_t counts[12] = {};
  // Reports the highest of the twelve counters, so a single heavily rewritten area is not hidden
  // by the others.
  if (drive.getMediumRewriteCountInformation(counts) == 0)
    info.rewriteCount = *std::max_element(std::begin(counts), std::end(counts));
  else
    UL_LOG(2, L"getMediumRewriteCountInformation error");
}

}  // namespace

UTIL_RESULT WQDUtilityImpl::getInformation(const W::GetInformationSelect& select, W::Information& info,
                                           const char* productId) {
  info = W::Information{};
  if (!select.driveInformation && !select.hoursMeter && !select.alarmCode && !select.mountInformation &&
      !select.mediaInformation)
    return 0;
  std::string product = productId != nullptr ? productId : "";
  const bool x = select.alarmCode || select.mediaInformation;
  // The alarm and media parts need the product. If the caller passed none, the identity is read
  // anyway, and the serial number, model and firmware fields are then filled although nobody
  // selected them.
  const bool n = x && product.empty();
  DriveCtrl drive(devicePath_, false, nullptr);
  bool noAlarm = false;  // the drive read back no alarm
  if (select.driveInformation || select.hoursMeter || select.alarmCode || n) {
    const bool open = drive.openReadOnly() == 0;
    if (!open) UL_LOG(2, L"open error");
    if (select.driveInformation || n) {
      // The serial number and the mount path are taken from the DriveCtrl even if the open failed;
      // only the product query needs an open drive.
      info.serialNumber = drive.serialNumber();
      std::string model, revision;
      if (open) {
        if (drive.getProductID(model, revision) == 0) {
          if (!model.empty()) info.modelName = model;
          if (!revision.empty()) info.firmwareVersion = revision;
        } else {
          UL_LOG(2, L"getProductID error");
        }
      }
      if (!drive.mountPath().empty()) info.mountPath = drive.mountPath();
      // What the drive reports replaces the productId passed in, which remains in use only if the
      // query gave no model.
      if (info.modelName) product = *info.modelName;
    }
    if (select.hoursMeter && open) {
      W::HoursMeter meter;
      if (drive.getHoursMeter(meter, hoursMeterKind(product)) == 0)
        info.hoursMeter = meter;
      else
        UL_LOG(2, L"getHoursMeter error");
    }
    if (select.alarmCode && open) {
      W::AlarmCode code;
      if (drive.getAlarmCode(code) == 0) {
        info.alarmCode = code;
        // Stays false if the alarm was not selected or could not be read. The mount status
        // therefore stands in only for an alarm the drive really reported as zero, and never hides
        // a real code or a failed read.
        noAlarm = code.mainCode == 0 && code.subCode == 0;
      } else {
        UL_LOG(2, L"getAlarmCode error");
      }
    }
    if (open && drive.close() != 0) UL_LOG(2, L"close error");
  }
  bool open = false;
  if (select.mountInformation || x) {
    if (drive.mountPath().empty()) {
      UL_LOG(1, L"MountPath not found");
    } else {
      // The stage above closed the drive, so it has to be opened again for the mounted volume.
      open = drive.openReadOnly() == 0;
      if (!open) UL_LOG(2, L"openReadonly error");
    }
  }
  std::string vendor;
  uint8_t mediumType = 0;
  bool mountedBranch = false;
  bool present = false;
  if (open && drive.checkMediaExist(present) == 0 && present) {
    mountedBranch = true;
    KVXFS_MOUNT_INFORMATION record{};
    if (drive.getMountInformation(record) == 0) {
      if (noAlarm && record.MountStatus == KVXFS_MOUNT_STATUS_SYSTEM_GUARD) info.alarmCode = alarm(0x22, 0x001);
      if (noAlarm && record.MountStatus == KVXFS_MOUNT_STATUS_INCONSISTED_VOLUME_PARITY_UNRECOVERABLE)
        info.alarmCode = alarm(0x91, 0x556);
      mediumType = record.MediumType;
      if (select.mountInformation) {
        W::MountInfo mi;
        mi.mountStatus = record.MountStatus;
        mi.writeProtectReasonFlags = record.WriteProtectReasonFlags;
        mi.accessMode = record.AccessMode;
        mi.mediumType = record.MediumType;
        mi.volumeStatus = record.VolumeStatus;
        // The volume type is the upper four bits of InformationVersion: 0x21 gives 2.
        mi.volumeType = static_cast<uint8_t>(record.InformationVersion >> 4);
        mi.enableAllDelete = DriveCtrl::enableAllDelete(record);
        mi.enableFinalize = DriveCtrl::enableFinalize(record);
        mi.enableRollback = DriveCtrl::enableRollback(record);
        mi.enableRecoveryFile = DriveCtrl::enableRecoveryFile(record);
        mi.enableDuplicateMedia = DriveCtrl::enableDuplicateMedia(record);
        mi.enableMediaCheck = DriveCtrl::enableMediaCheck(record);
        mi.enableSalvage = DriveCtrl::enableSalvage(record);
        mi.isAllDeleteOnlyBackTrack = DriveCtrl::isAllDeleteOnlyBackTrack(record);
        uint8_t protect = 0;
        // These values stand if the write protection cannot be read or no change is allowed. The
        // direction has a meaning only when enableCMWriteProtect is true.
        mi.enableCMWriteProtect = false;
        mi.disableOrEnableCMWrite = true;
        if (drive.getWriteProtect(protect) == 0) {
          const auto [allowed, direction] = DriveCtrl::isDisableOrEnableCMWrite(record, protect);
          if (allowed) {
            mi.enableCMWriteProtect = true;
            mi.disableOrEnableCMWrite = direction;
          }
        } else {
          UL_LOG(2, L"getWriteProtect error");
        }
        info.mountInfo = mi;
      }
    } else {
      UL_LOG(2, L"getMountInformation error");
    }
    if (select.mediaInformation) {
      readMediaFigures(drive, info);
      // Remains as the vendor if attribute 0x0400 cannot be read. Otherwise the caller gets the
      // trimmed text, while nameMedia later receives the bytes untrimmed.
      info.vendor = std::string("UNKNOWN MEDIA");
      uint8_t format = 0;
      std::vector<uint8_t> bytes;
      if (drive.readCMAttribute(0x0400, format, bytes) == 0) {
        vendor.assign(bytes.begin(), bytes.end());
        info.vendor = trim(vendor, ' ');
      }
    }
  } else {
    UL_LOG(1, L"media not mounted");
  }
  // Asked again whatever happened above, because a drive without a mount path skipped the earlier
  // check, and the remaining steps need to know whether a cartridge is loaded.
  present = false;
  if (drive.openReadOnly() == 0) {
    bool loaded = false;
    present = drive.checkMediaExist(loaded) == 0 && loaded;
  }
  // Runs if the mounted volume gave no mount information. When only the alarm was selected,
  // mountInfo is never set, so a zero alarm brings even a mounted volume here.
  if ((select.mountInformation || noAlarm) && !info.mountInfo && present) {
    DriveCtrl::MountInfo io;
    if (drive.getMountInformationFromIO(io)) {
      if (noAlarm && io.hasMountStatus && io.mountStatus == KVXFS_MOUNT_STATUS_SYSTEM_GUARD)
        info.alarmCode = alarm(0x22, 0x001);
      if (select.mountInformation) {
        W::MountInfo mi;
        // Only values that were actually obtained are copied; the others keep the defaults of
        // MountInfo.
        if (io.hasMountStatus) mi.mountStatus = io.mountStatus;
        if (io.hasWriteProtectReason) mi.writeProtectReasonFlags = io.writeProtectReason;
        if (io.hasAccessMode) mi.accessMode = io.accessMode;
        if (io.hasMediumType) mi.mediumType = io.mediumType;
        if (io.hasVolumeStatus) mi.volumeStatus = io.volumeStatus;
        if (io.hasVolumeType) mi.volumeType = io.volumeType;
        // The last mount found no volume on a rewritable disc that may hold
        // someone's data: the format is what can make it usable, and its
        // own mount formats the disc.
        if (io.hasMountStatus && io.hasWriteProtectReason && io.hasAccessMode && io.hasMediumType) {
          KVXFS_MOUNT_INFORMATION record{};
          record.MountStatus = io.mountStatus;
          record.WriteProtectReasonFlags = io.writeProtectReason;
          record.AccessMode = io.accessMode;
          record.MediumType = io.mediumType;
          if (DriveCtrl::formatsAtMount(record)) mi.enableAllDelete = true;
        }
        mi.disableOrEnableCMWrite = true;
        info.mountInfo = mi;
      }
    }
  }
  // An unmounted cartridge still carries its label in the cartridge memory.
  if (select.mediaInformation && !mountedBranch && present) {
    std::string label;
    if (drive.getCMVolumeLabel(label) != 0) UL_LOG(2, L"getCMVolumeLabel error");
    else if (!label.empty()) info.volumeLabel = label;
  }
  // This alarm only fills a gap: a non-zero code from the drive or the mount status is kept.
  // substr(5) cuts a leading "/dev/", so "/dev/sdb" becomes "sdb" for the lookup under /sys/block,
  // and the size test makes sure a name is left.
  if (select.alarmCode && (product == "QRS-K850F" || product == "QLX-K960F") &&
      (!info.alarmCode || (info.alarmCode->mainCode == 0 && info.alarmCode->subCode == 0)) &&
      drive.devicePath().size() > 5 && transferLengthTooSmall(drive.devicePath().substr(5)))
    info.alarmCode = alarm(0x91, 0x558);
  if (select.mediaInformation && mountedBranch) {
    // The lambda reads cartridge attributes on demand, so this call has to come before the close
    // below. An attribute that cannot be read is passed on as nullopt, not as an empty list.
    nameMedia(
        product, vendor, mediumType,
        [&](uint16_t id) -> std::optional<std::vector<uint8_t>> {
          uint8_t format = 0;
          std::vector<uint8_t> bytes;
          if (drive.readCMAttribute(id, format, bytes) != 0) return std::nullopt;
          return bytes;
        },
        info);
  }
  if (drive.isOpend() && drive.close() != 0) UL_LOG(2, L"close error");
  return 0;
}

// For the three models named here the answer is 0 without a query to the drive, though
// openSupported still runs first. Unlike getInformation, a failed read is thrown, so type must not
// be used then.
UTIL_RESULT WQDUtilityImpl::getCartridgeType(uint8_t& type) {
  DriveCtrl drive(devicePath_, false, callback_);
  const std::string product = openSupported(drive);
  if (product == "QRS-K61U" || product == "QRS-K62U" || product == "QRS-K62F") {
    type = 0;
    return 0;
  }
  if (UTIL_RESULT r = drive.getCartridgeType(type)) {
    UL_LOG(2, L"getCartridgeType error");
    UL_THROW(r);
  }
  return 0;
}

// This and the two functions below hand the caller's record to the same DriveCtrl rules that
// getInformation uses for its flags, so both ways give the same answer for the same record.
bool WQDUtilityImpl::enableAllDelete(const W::MOUNT_INFORMATION& info) { return DriveCtrl::enableAllDelete(info); }
bool WQDUtilityImpl::isAllDeleteOnlyBackTrack(const W::MOUNT_INFORMATION& info) {
  return DriveCtrl::isAllDeleteOnlyBackTrack(info);
}
bool WQDUtilityImpl::enableFinalize(const W::MOUNT_INFORMATION& info) { return DriveCtrl::enableFinalize(info); }

}  // namespace WqdUtilityLib
