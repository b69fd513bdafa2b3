// Steps on the drive that rollback and salvage take alike: the checks of the
// drive and its medium, the mount state they log, the point set for a mount,
// the scan of the discs backwards, and the marking and remount of an apply.
#pragma once

#include <cstdint>

#include "DriveCtrl.h"
#include "MetadataEntry.h"
#include "Progress.h"
#include "Util.h"
#include "WQDUtilityLibException.h"

#define MOUNT_STATE_FMT \
  L"MountStatus=0x%08X,WriteProtectReasonFlags=0x%08X,AccessMode=0x%08X,MediumType=0x%02X,VolumeStatus=0x%02X"
#define MOUNT_STATE_ARGS(m) (m).MountStatus, (m).WriteProtectReasonFlags, (m).AccessMode, (m).MediumType, (m).VolumeStatus

namespace WqdUtilityLib {

bool writeOnceMedium(uint8_t type);

// Opens the drive (read-only before the search, read-write again after a
// preview: `again`) and requires a cartridge drive with a medium in it.
void openAndCheckDrive(DriveCtrl& drive, bool again);

// The drive's mount state, logged; an error is logged as `errorText` and thrown.
void readMountState(DriveCtrl& drive, KVXFS_MOUNT_INFORMATION& mi, const wchar_t* errorText);

// The device information taken now is that of the start, else `notAllowed`.
void requireSameDevice(const wqd_get_devinfo& original, const wqd_get_devinfo& now, UTIL_RESULT notAllowed);

// Mounts with `options`; a failed mount is logged and thrown.
void mountOrThrow(DriveCtrl& drive, const DriveCtrl::VecArg& options, bool tmpMount, bool& volumeMounted);

// Tells the drive the point the next mount shows.
UTIL_RESULT setMountPoint(DriveCtrl& drive, const MetadataPoint& point, bool backtrack);

// The last disc written as cartridge memory names it; logged either way.
bool lastWrittenDisc(DriveCtrl& drive, uint8_t& slot);
// Loads a slot's disc and checks it; logged either way.
UTIL_RESULT loadSlot(DriveCtrl& drive, uint8_t slot, uint8_t& slots);

void logLibException(int level, const WQDUtilityLibException& e);

// The newest metadata entry's LSN as the cartridge memory names it.
bool cartridgeMemoryMfe(DriveCtrl& drive, uint32_t& lsn);

// The block of the backward scan that ends at `lsn` (exclusive).
struct ScanBlock {
  uint32_t start = 0;
  uint32_t count = 0;
  uint32_t offset = 0;
};
ScanBlock scanBlockBelow(uint32_t lsn);
// Reads the block. The same block is read again after the stop check; one
// that stays unreadable is passed over (`searchLastLSN` moves to its start)
// instead of being read for ever.
bool readScanBlock(DriveCtrl& drive, ScanBlock& block, DataArray& data, int& failedReads, uint32_t& searchLastLSN);

// Reports how far the search is, below 100. A disc is searched backwards
// from its search end (next writable or last address, `discSectors`) down to
// LSN 0, so that is its basis; each of the `discs` discs to search has an
// equal share and `discsDone` of them are behind. The volume's capacity is
// no basis: it is known only while the volume is mounted, and the search
// covers only what was recorded.
void reportSearchProgress(Progress& progress, uint32_t discsDone, uint32_t discs, uint32_t searchedSectors,
                          uint32_t discSectors);

// Marks the volume dirty (`dirtyMode`, logged as `dirtyText` on error) in
// privileged mode.
void markVolumeDirtyPrivileged(DriveCtrl& drive, uint8_t dirtyMode, const wchar_t* dirtyText);

// After an apply: unmounts, gives the volume back to the desktop's mount or,
// without one, mounts it for a moment, and reads its mount state. Returns
// the remount failure code when it could not be mounted again.
UTIL_RESULT remountAfterApply(DriveCtrl& drive, ProcessCallback* progress, bool& volumeMounted,
                              KVXFS_MOUNT_INFORMATION& mi);
// An applied volume of a medium that fits the operation came back writable
// and whole: the drive is closed. Anything else is `afterApply`.
void requireApplied(DriveCtrl& drive, const KVXFS_MOUNT_INFORMATION& mi, bool mediumFits, const wchar_t* operation,
                    UTIL_RESULT afterApply);

}  // namespace WqdUtilityLib
