/*
 * Controls a mounted volume through fsctl codes: it checks the medium, reads the write policy and
 * free space, enters and leaves privileged mode, hands over file allocations and prepares a cache
 * folder for the disc. openVolumeHandle has to succeed first, because it sets the path that
 * rootCommand sends to; privileged mode comes next, and the destructor undoes both. Facts about
 * medium, policy and space sit in static members, so all volume objects in the process share the
 * latest values. OBase runs these steps in its constructor and keeps the result in m_good.
 */
#include "ctrl_volume.h"

#include <fcntl.h>
#include <jexmount/fuse_calls.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "sc_thread.h"
#include "share_mem.h"
#include "tqfs_volume.h"
#include "ua_log.h"
#include "win_shims.h"
#include "writer_errors.h"

using namespace BrelunFileIOErrors;
using ZORMWriterLastError::ZORMLastErrorManager;

// These policy values apply until applyWritePolicy replaces them. They also remain in use when the
// policy query fails, since openVolumeHandle carries on without it.
uint32_t TqfsCtrlVolume::m_writeClusterBlocks = 66048;
uint32_t TqfsCtrlVolume::m_parityInClusterBlocks = 512;
uint32_t TqfsCtrlVolume::m_discFullMarginBlocks = 524288;
uint32_t TqfsCtrlVolume::m_discFullMarginBlocksForLastDisc = 524288;
uint32_t TqfsCtrlVolume::m_optimalReadWriteBlocks = 32;
uint32_t TqfsCtrlVolume::m_reserveWriteBlocks = 16896;
uint32_t TqfsCtrlVolume::m_errorReportingWindowBlocks = 0;
bool TqfsCtrlVolume::m_bNewWrite = false;
uint32_t TqfsCtrlVolume::m_RSVNum = 0;
uint32_t TqfsCtrlVolume::m_bufferNum = 0;
uint8_t TqfsCtrlVolume::m_mediumType = 0;
bool TqfsCtrlVolume::m_generateParity = false;
uint64_t TqfsCtrlVolume::m_mediaCapacity = 0;
uint64_t TqfsCtrlVolume::m_freeSpace = 0;
// Counts as write-once until a query says otherwise; the readers that need a plain bool fall back
// to true as well.
std::optional<bool> TqfsCtrlVolume::is_rmedia_ = true;
bool TqfsCtrlVolume::m_isNewAllocatedVolume = true;
std::wstring TqfsCtrlVolume::m_cacheFolderPath;
bool TqfsCtrlVolume::m_verifyOnWrite = false;
uint32_t TqfsCtrlVolume::m_maxWriteRetryR = 0;
uint32_t TqfsCtrlVolume::m_discSpanThld = 0;
bool TqfsCtrlVolume::m_isDiscSpanInhibit = false;
uint32_t TqfsCtrlVolume::m_dfltFsFlshPlcy = 0;
uint32_t TqfsCtrlVolume::m_pckdWrtMaxFNum = 0;
uint32_t TqfsCtrlVolume::m_pckdWrtEndSects = 0;
bool TqfsCtrlVolume::m_disableLocalCache = false;
bool TqfsCtrlVolume::m_isSerializedNRTFilesModified = false;

namespace {

// Guards g_policyDone and, with it, the single reading of the policy.
std::mutex g_policyLock;
bool g_policyDone = false;

const wchar_t* mediaText(bool rmedia) { return rmedia ? L"R Media" : L"RE Media"; }

// Both ends of the range 0xE1 to 0xE7 are included. isValidMountInformation rejects a medium whose
// code is not accepted here.
bool isWritableMediumType(uint8_t t) {
  return t == 0x53 || t == 0xD2 || (t >= 0xE1 && t <= 0xE7) || t == 0xF1 || t == 0xF2;
}

// The failing command's errno becomes the thread's first writer error.
void recordErrno(int err) { ZORMLastErrorManager::set(err != 0 ? err : EIO); }

}  // namespace

TqfsCtrlVolume::TqfsCtrlVolume(const std::wstring& volumeName)
    : m_volumeName(volumeName), m_keeper(std::make_unique<CScSystemActivityKeeper>()) {}

TqfsCtrlVolume::~TqfsCtrlVolume() {
  // Privileged mode must be left before the handle is closed: closing empties the control path,
  // and rootCommand then refuses every command.
  if (m_privileged) exitPrivilegedMode();
  closeVolumeHandle();
  if (m_keeper) m_keeper->Stop();
}

// Returns 0 or a non-zero errno value, never -1. An empty control path stands for a closed handle
// and gives EBADF without a call, with errno set too because some callers read it instead of the
// result.
int TqfsCtrlVolume::rootCommand(uint32_t code, void* data) {
  if (m_controlPath.empty()) {
    errno = EBADF;
    return EBADF;
  }
  if (fsctl(m_controlPath.c_str(), code, data, 0) == 0) return 0;
  return errno != 0 ? errno : EIO;
}

bool TqfsCtrlVolume::openVolumeHandle() {
  m_controlPath = fuse_get_mount_path();
  if (m_controlPath.empty()) {
    UA_LOG_SDKC(UaLog::WARN, L"openVolumeHandle: no mount point");
    recordErrno(ENODEV);
    return false;
  }
  // The result is ignored on purpose of the flow here: a failed policy query leaves the values as
  // they were, and the next open tries again.
  setWritePolictInformation();
  // A handle is only open when the volume answered: a medium we cannot
  // describe is not written to.
  if (!checkRMedia().has_value()) {
    // errno is saved because recording and clearing may change it, and it is put back for the
    // caller. Clearing the path makes the volume count as closed again.
    int err = errno;
    recordErrno(err);
    m_controlPath.clear();
    errno = err;
    return false;
  }
  return true;
}

YWE_RESULT TqfsCtrlVolume::openVolumeHandleAndEnterPrivilegedMode() {
  if (!openVolumeHandle()) return YWE_RESULT_ERROR_CTRL_OPEN_VOLUME;
  return enterPrivilegedMode();
}

// Without `check` the volume is not asked, and the media type and parity setting from earlier
// calls stay in force.
YWE_RESULT TqfsCtrlVolume::enterPrivilegedModeImpl(bool check) {
  if (check) {
    MountInfo info;
    YWE_RESULT r = getVolumeMountInformation(info);
    if (r != 0) return r;
    // Has to precede the validity test: a protected medium also fails isValidMountInformation, and
    // would otherwise be reported with the less exact error.
    if (info.writeProtected) return YWE_RESULT_ERROR_WRITE_PROTECTED;
    if (!info.valid) return YWE_RESULT_ERROR_VOLUME_NOT_VALID;
    is_rmedia_ = info.writeOnce;
    // Parity is generated only for volume type 0, the type being the upper half of the information
    // version.
    m_generateParity = (info.volumeType == 0);
  }
  UA_LOG_SDKC(UaLog::DEBG, L"Media type = %ls", mediaText(is_rmedia_.value_or(true)));
  // Entered again (a remounted volume): one keeper, started afresh.
  m_keeper->Stop();
  m_keeper->Start();
  // Registration goes first, and if it fails the second command is not sent. Either failure stops
  // the keeper again, so it runs on only when the mode was entered.
  if (rootCommand(KVXFSCTL_REGISTER_PRIVILEGED_PROCESS, nullptr) != 0 ||
      rootCommand(KVXFSCTL_ENTER_PRIVILEGED_MODE, nullptr) != 0) {
    recordErrno(errno);
    m_keeper->Stop();
    return YWE_RESULT_ERROR_ENTER_PRIVILEGED_MODE;
  }
  m_privileged = true;
  return 0;
}

YWE_RESULT TqfsCtrlVolume::exitPrivilegedMode() {
  // Cleared before the command is sent, so the destructor does not repeat an exit that failed. The
  // keeper is stopped in either case.
  m_privileged = false;
  YWE_RESULT result = 0;
  if (rootCommand(KVXFSCTL_EXIT_PRIVILEGED_MODE, nullptr) != 0) {
    recordErrno(errno);
    result = YWE_RESULT_ERROR_EXIT_PRIVILEGED_MODE;
  }
  m_keeper->Stop();
  return result;
}

void TqfsCtrlVolume::closeVolumeHandle() { m_controlPath.clear(); }

TqfsCtrlVolume::FILESYSTEMNAME_STATUS TqfsCtrlVolume::fileSystemNameCheck() {
  // Asked of the volume in process, as every call on it.
  struct statvfs st;
  std::string name = xercesc_x::w2c(m_volumeName);
  if (fuse_statvfs(name.c_str(), &st) == 0) return FILESYSTEMNAME_OK;
  UA_LOG_SDKC(UaLog::WARN, L"FILESYSTEMNAME_GET_FILE_SYSTEM_NAME_ERROR m_volumeName=%ls \n", m_volumeName.c_str());
  return FILESYSTEMNAME_GET_FILE_SYSTEM_NAME_ERROR;
}

bool TqfsCtrlVolume::setVolumeFsVersion(uint8_t version) {
  // The version travels in the first of four bytes; the others are zero.
  uint8_t payload[4] = {version, 0, 0, 0};
  return rootCommand(KVXFSCTL_SET_VOLUME_FS_VERSION, payload) == 0;
}

bool TqfsCtrlVolume::setVolumeFsVersion10() {
  // Asked of the volume in process: the kernel would route the question
  // back into this very process.
  std::string folder = xercesc_x::w2c(m_volumeName) + "/KLIPS/USERDATA";
  struct stat st;
  // When the folder exists the version is left alone and the call succeeds; otherwise version 0 is
  // sent.
  if (fuse_stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  return setVolumeFsVersion(0);
}

YWE_RESULT TqfsCtrlVolume::getVolumeMountInformation(KVXFS_MOUNT_INFORMATION& info) {
  // Cleared first, so no stale bytes from the caller's memory go out with the request.
  std::memset(&info, 0, sizeof info);
  int err = rootCommand(KVXFSCTL_GET_VOLUME_MOUNT_INFORMATION, &info);
  if (err != 0) {
    recordErrno(err);
    UA_LOG_SDKC(UaLog::WARN, L"KVXFSCTL_GET_VOLUME_MOUNT_INFORMATION errono=0x%08X", err);
    // Recording and logging may have changed errno, and openVolumeHandle reads it after
    // checkRMedia fails.
    errno = err;
    return YWE_RESULT_ERROR_MOUNT_INFORMATION;
  }
  UA_LOG_SDKC(UaLog::DEBG,
              L"MountStatus=0x%08X WriteProtectReasonFlags=0x%08X AccessMode=0x%08X MediumType=0x%02X "
              L"VolumeStatus=0x%02X VolumeTypeAndInformationVersion=0x%02X",
              info.MountStatus, info.WriteProtectReasonFlags, info.AccessMode, info.MediumType, info.VolumeStatus,
              info.InformationVersion);
  return 0;
}

// The volume status needs 1 in its low four bits and its top bit set: 0x81 passes, while 0x01 and
// 0x82 do not.
bool TqfsCtrlVolume::isValidMountInformation(const KVXFS_MOUNT_INFORMATION& info) {
  return info.MountStatus == 0 && info.WriteProtectReasonFlags == 0 && info.AccessMode == 0 &&
         isWritableMediumType(info.MediumType) && (info.VolumeStatus & 0x0F) == 1 && (info.VolumeStatus & 0x80) != 0;
}

YWE_RESULT TqfsCtrlVolume::getVolumeMountInformation(MountInfo& summary) {
  KVXFS_MOUNT_INFORMATION info;
  YWE_RESULT r = getVolumeMountInformation(info);
  if (r != 0) return r;
  summary.writeProtected = info.WriteProtectReasonFlags != 0;
  // Set for every medium that answers, so checkRMedia returns either true or no value.
  summary.writeOnce = true;
  // Takes the upper four bits: 0x21 gives type 2.
  summary.volumeType = static_cast<uint8_t>(info.InformationVersion >> 4);
  // An invalid volume is not an error of this call. It still returns 0, callers must look at
  // `valid`, and m_mediumType keeps its former value.
  summary.valid = isValidMountInformation(info);
  if (summary.valid) {
    m_mediumType = info.MediumType;
  } else {
    UA_LOG_SDKC(UaLog::WARN,
                L"invalid volume !! MountStatus=0x%08X WriteProtectReasonFlags=0x%08X AccessMode=0x%08X "
                L"MediumType=0x%02X VolumeStatus=0x%02X ",
                info.MountStatus, info.WriteProtectReasonFlags, info.AccessMode, info.MediumType, info.VolumeStatus);
  }
  return 0;
}

// No value means that the query failed; is_rmedia_ then keeps what it held before.
std::optional<bool> TqfsCtrlVolume::checkRMedia() {
  MountInfo info;
  if (getVolumeMountInformation(info) != 0) return std::nullopt;
  is_rmedia_ = info.writeOnce;
  UA_LOG_SDKC(UaLog::DEBG, L"Media type = %ls", mediaText(info.writeOnce));
  return is_rmedia_;
}

std::optional<uint32_t> TqfsCtrlVolume::getDiscLayerType() {
  std::optional<bool> r = checkRMedia();
  // A failed query and a medium that is not write-once both end in no value.
  if (r.has_value() && *r) return 3u;
  return std::nullopt;
}

YWE_RESULT TqfsCtrlVolume::getWritePolicyInformation(KVXFS_WRITE_POLICY_INFORMATION& policy) {
  std::memset(&policy, 0, sizeof policy);
  int err = rootCommand(KVXFSCTL_GET_WRITE_POLICY_INFORMATION, &policy);
  if (err != 0) {
    // The failure is logged but not recorded as a writer error, unlike in
    // getVolumeMountInformation, which fits its use as an optional step of opening.
    UA_LOG_SDKC(UaLog::WARN, L"KVXFSCTL_GET_WRITE_POLICY_INFORMATION errono=0x%08X", err);
    return YWE_RESULT_ERROR_VOLUME_NOT_VALID;
  }
  return 0;
}

void TqfsCtrlVolume::applyWritePolicy(const KVXFS_WRITE_POLICY_INFORMATION& p) {
  m_writeClusterBlocks = p.WriteClusterBlocks;
  m_parityInClusterBlocks = p.ParityInClusterBlocks;
  m_discFullMarginBlocks = p.DiscFullMarginBlocks;
  m_discFullMarginBlocksForLastDisc = p.DiscFullMarginBlocksForLastDisc;
  m_optimalReadWriteBlocks = p.OptimalReadWriteBlocks;
  m_reserveWriteBlocks = p.ReserveWriteBlocks;
  m_errorReportingWindowBlocks = p.ErrorReportingWindowBlocks;
  // A non-zero reporting window is what switches the new way of writing on; the two counts below
  // follow from it.
  m_bNewWrite = p.ErrorReportingWindowBlocks != 0;
  if (m_bNewWrite) {
    // A window without a reservation size cannot be divided: one range ahead.
    m_RSVNum = p.ReserveWriteBlocks == 0
                   ? 1
                   : (p.ErrorReportingWindowBlocks + p.ReserveWriteBlocks - 1) / p.ReserveWriteBlocks;
    m_bufferNum = m_RSVNum + 2;
  } else {
    m_RSVNum = 0;
    m_bufferNum = 4;
  }
  UA_LOG_SDKC(UaLog::DEBG,
              L"write policy: WriteClusterBlocks=%u ParityInClusterBlocks=%u ReserveWriteBlocks=%u "
              L"ErrorReportingWindowBlocks=%u RSVNum=%u bufferNum=%u",
              m_writeClusterBlocks, m_parityInClusterBlocks, m_reserveWriteBlocks, m_errorReportingWindowBlocks,
              m_RSVNum, m_bufferNum);
}

YWE_RESULT TqfsCtrlVolume::setWritePolictInformation() {
  // Held during the query, so that threads opening volumes at the same time do not both read and
  // apply the policy.
  std::lock_guard<std::mutex> lock(g_policyLock);
  if (g_policyDone) return 0;
  KVXFS_WRITE_POLICY_INFORMATION policy;
  YWE_RESULT r = getWritePolicyInformation(policy);
  if (r != 0) return r;
  applyWritePolicy(policy);
  // Set only after success; a failure leaves the query to be repeated by the next call.
  g_policyDone = true;
  return 0;
}

void TqfsCtrlVolume::resetWritePolicyForTest() {
  std::lock_guard<std::mutex> lock(g_policyLock);
  // Only the flag is reset. The values already applied stay until the policy is read again.
  g_policyDone = false;
}

YWE_RESULT TqfsCtrlVolume::getLastFileIndex(int64_t& index) {
  // The command fills the caller's variable directly, so its content counts only when 0 is
  // returned.
  int err = rootCommand(KVXFSCTL_GET_LAST_FILE_INDEX, &index);
  if (err != 0) {
    recordErrno(err);
    UA_LOG_SDKC(UaLog::WARN, L"KVXFSCTL_GET_LAST_FILE_INDEX errono=0x%08X", err);
    return YWE_RESULT_ERROR_VOLUME_NOT_VALID;
  }
  UA_LOG_SDKC(UaLog::DEBG, L"KVXFSCTL_GET_LAST_FILE_INDEX fileIndex=%lld", static_cast<long long>(index));
  return 0;
}

YWE_RESULT TqfsCtrlVolume::setWriteVerifyMode(uint32_t mode) {
  int err = rootCommand(KVXFSCTL_SET_WRITE_VERIFY_MODE, &mode);
  if (err != 0) {
    recordErrno(err);
    UA_LOG_SDKC(UaLog::WARN, L"KVXFSCTL_SET_WRITE_VERIFY_MODE errono=0x%08X", err);
    return YWE_RESULT_ERROR_VOLUME_NOT_VALID;
  }
  UA_LOG_SDKC(UaLog::DEBG, L"KVXFSCTL_SET_WRITE_VERIFY_MODE verifymode=%d", static_cast<int>(mode));
  return 0;
}

YWE_RESULT TqfsCtrlVolume::resetWriteVerifyMode() {
  int err = rootCommand(KVXFSCTL_RESET_WRITE_VERIFY_MODE, nullptr);
  if (err != 0) {
    recordErrno(err);
    UA_LOG_SDKC(UaLog::WARN, L"KVXFSCTL_RESET_WRITE_VERIFY_MODE errono=0x%08X", err);
    return YWE_RESULT_ERROR_VOLUME_NOT_VALID;
  }
  UA_LOG_SDKC(UaLog::DEBG, L"KVXFSCTL_RESET_WRITE_VERIFY_MODE SUCCESS");
  return 0;
}

// With `refresh` the volume is asked through the given name, so no open handle is needed. Without
// it the figures of the last refresh are returned, whichever volume they came from, or zeros after
// initDiskFreeSpace. On failure both outputs are left untouched.
YWE_RESULT TqfsCtrlVolume::getDiskFreeSpace(const std::wstring& volumeName, uint64_t& capacity, uint64_t& freeSpace,
                                            bool refresh) {
  if (refresh) {
    UA_LOG_SDKC(UaLog::DEBG, L"Call KVXFSCTL_GET_STATFS_SIZEINFO");
    KVXFS_STATFS_SIZEINFO info{};
    std::string path = xercesc_x::w2c(volumeName);
    if (fsctl(path.c_str(), KVXFSCTL_GET_STATFS_SIZEINFO, &info, 0) != 0) {
      // Saved at once, before the calls below can change errno.
      int err = errno;
      recordErrno(err);
      UA_LOG_SDKC(UaLog::WARN, L"KVXFSCTL_GET_STATFS_SIZEINFO errono=0x%08X", err);
      return YWE_RESULT_ERROR_VOLUME_NOT_VALID;
    }
    // The volume answers in blocks, the callers get bytes: 1000 blocks of 2048 bytes give 2048000.
    m_mediaCapacity = info.TotalBlocks * info.BlockSize;
    m_freeSpace = info.FreeBlocks * info.BlockSize;
  }
  capacity = m_mediaCapacity;
  freeSpace = m_freeSpace;
  UA_LOG_SDKC(UaLog::DEBG, L"getDiskFreeSpace SUCCESS mediaCapacity=%llu freeSpace=%llu",
              static_cast<unsigned long long>(capacity), static_cast<unsigned long long>(freeSpace));
  return 0;
}

void TqfsCtrlVolume::initDiskFreeSpace() {
  m_mediaCapacity = 0;
  m_freeSpace = 0;
}

std::optional<uint32_t> TqfsCtrlVolume::getDiscLayerType(const std::wstring& volumeName) {
  // A temporary object opens the volume just for the question and closes it on return, without
  // entering privileged mode. Opening refreshes is_rmedia_, which is read below.
  TqfsCtrlVolume volume(volumeName);
  if (!volume.openVolumeHandle()) return std::nullopt;
  return is_rmedia_.value_or(true) ? std::optional<uint32_t>(3u) : std::nullopt;
}

std::optional<bool> TqfsCtrlVolume::isRMedia(const std::wstring& volumeName) {
  TqfsCtrlVolume volume(volumeName);
  if (!volume.openVolumeHandle()) return std::nullopt;
  return is_rmedia_;
}

// Answers from the last known state without asking the volume.
bool TqfsCtrlVolume::isRMedia() { return is_rmedia_.value_or(true); }

YWE_RESULT TqfsCtrlVolume::rebuildFileAllocation(KVXFS_REBUILDING_SPACE_ENTRIES_BUFFER& buffer, uint32_t /*size*/) {
  UA_LOG_SDKC(UaLog::DEBG,
              L"[####]KVXFSCTL_REBUILD_FILE_ALLOCATION FileIndex=%llu StreamIndex=%lu FileSize=%lld TotalSpaceCount=%lu",
              static_cast<unsigned long long>(buffer.FileIndex), static_cast<unsigned long>(buffer.StreamIndex),
              static_cast<long long>(buffer.FileSize), static_cast<unsigned long>(buffer.TotalSpaceCount));
  // SpaceEntries carries an address of this process as a number. The entries are therefore copied
  // to shared memory, and the command receives the name of that memory in the same buffer.
  const auto* entries = reinterpret_cast<const KVXFS_SPACE_ENTRY*>(static_cast<uintptr_t>(buffer.SpaceEntries));
  // An empty list may come without an address; a non-empty one may not.
  if (buffer.TotalSpaceCount != 0 && entries == nullptr) return YWE_RESULT_ERROR_VOLUME_NOT_VALID;
  for (uint32_t i = 0; i < buffer.TotalSpaceCount; ++i) {
    UA_LOG_SDKC(UaLog::DEBG, L"%lu: ZoneId=0x%X BlockOffset=0x%X NumberOfBlocks=0x%X", static_cast<unsigned long>(i),
                entries[i].ZoneId, entries[i].BlockOffset, entries[i].NumberOfBlocks);
  }
  ShareMem shm(ShareMem::engineBaseName());
  if (!shm.create()) return YWE_RESULT_ERROR_VOLUME_NOT_VALID;
  const uint64_t bytes = static_cast<uint64_t>(buffer.TotalSpaceCount) * sizeof(KVXFS_SPACE_ENTRY);
  YWE_RESULT result = 0;
  if (!shm.write(entries, bytes, bytes)) {
    result = YWE_RESULT_ERROR_VOLUME_NOT_VALID;
  } else {
    // The name has to be in the buffer before the command goes out.
    shm.copy_name(buffer.shm_name, sizeof buffer.shm_name);
    int err = rootCommand(KVXFSCTL_REBUILD_FILE_ALLOCATION, &buffer);
    if (err != 0) {
      UA_LOG_SDKC(UaLog::WARN, L"KVXFSCTL_REBUILD_FILE_ALLOCATION error GetLastError()=0x%08X", err);
      // ENOENT is kept apart, so that the caller can tell a file absent from this volume from
      // other failures.
      result = err == ENOENT ? YWE_RESULT_ERROR_FILE_NOT_ON_VOLUME : YWE_RESULT_ERROR_VOLUME_NOT_VALID;
    } else {
      UA_LOG_SDKC(UaLog::DEBG, L"KVXFSCTL_REBUILD_FILE_ALLOCATION SUCCESS");
    }
  }
  // Reached after success and failure alike, and only once the command has returned, so the
  // entries stay mapped while it runs.
  shm.unmap();
  return result;
}

YWE_RESULT TqfsCtrlVolume::registerRecoveryRequiredFile(uint64_t uniqueId) {
  KVXFS_UNIQUE_ID record{uniqueId};
  // A failure here is logged and returned, but the thread's writer error is not set.
  int err = rootCommand(KVXFSCTL_REGISTER_RECOVERY_REQUIRED_FILE, &record);
  if (err != 0) {
    UA_LOG_SDKC(UaLog::WARN, L"KVXFSCTL_REGISTER_RECOVERY_REQUIRED_FILE uniqueId=%llu errono=0x%08X",
                static_cast<unsigned long long>(uniqueId), err);
    return YWE_RESULT_ERROR_VOLUME_NOT_VALID;
  }
  UA_LOG_SDKC(UaLog::DEBG, L"KVXFSCTL_REGISTER_RECOVERY_REQUIRED_FILE uniqueId=%llu",
              static_cast<unsigned long long>(uniqueId));
  return 0;
}

std::string TqfsCtrlVolume::getVolumeSetIdentifier() {
  KVXFS_VOLUME_SET_IDENTIFIER_STRING rec{};
  // The first call carries no buffer and only asks for the length; the second, with the same
  // record, fetches the text. A failure or a length of zero gives an empty string, which
  // isPlainName later rejects.
  if (rootCommand(KVXFSCTL_GET_VOLUME_SET_IDENTIFIER_STRING, &rec) != 0 || rec.BufferLength == 0) return {};
  // Widened first: a length of 0xFFFFFFFF must not wrap to an empty buffer.
  std::vector<char> text(static_cast<size_t>(rec.BufferLength) + 1, '\0');
  rec.VolumeSetIdentifierStrBuffer = reinterpret_cast<uintptr_t>(text.data());
  if (rootCommand(KVXFSCTL_GET_VOLUME_SET_IDENTIFIER_STRING, &rec) != 0) return {};
  // Copies up to the first zero byte. The extra byte in the buffer guarantees that there is one,
  // even if the text fills the stated length.
  return std::string(text.data());
}

namespace {

// Opens (making it when missing) folder `name` under `parent` without
// following links; it must be a folder of this process's user. `closed`
// also shuts it to everybody else.
int openOwnFolder(int parent, const char* name, bool closed) {
  // An existing entry is accepted here; the open below then insists that it is a folder and not a
  // link.
  if (mkdirat(parent, name, 0700) != 0 && errno != EEXIST) return -1;
  int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  // Checked on the open descriptor rather than by name, so the folder examined is the one that is
  // used afterwards.
  if (fstat(fd, &st) != 0 || st.st_uid != geteuid()) {
    close(fd);
    // Set after close, which may change errno, because the caller logs it.
    errno = EACCES;
    return -1;
  }
  // Any bit for group or others triggers the change: 0755 & 077 leaves 055, so the mode becomes
  // 0700.
  if (closed && (st.st_mode & 077) != 0 && fchmod(fd, 0700) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool isPlainName(const std::string& name) {
  // "." and ".." would lead to the cache root or its parent instead of a folder of their own.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

YWE_RESULT TqfsCtrlVolume::prepareHeadCacheFolder(const std::wstring& localCachePath) {
  std::string vsi = getVolumeSetIdentifier();
  // The identifier comes from the disc: it names one folder, never a path.
  if (!isPlainName(vsi)) {
    UA_LOG_SDKC(UaLog::WARN, L"head cache: unusable volume set identifier [%s]", vsi.c_str());
    return YWE_RESULT_ERROR_OPEN_ERROR;
  }
  std::string lcp = xercesc_x::w2c(localCachePath);
  // An empty path means the root folder. Links are followed for this configured part, but not for
  // the two folders opened below it.
  int base = open(lcp.empty() ? "/" : lcp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (base < 0) {
    UA_LOG_SDKC(UaLog::WARN, L"head cache: cannot open [%s] errno=%d", lcp.c_str(), errno);
    return YWE_RESULT_ERROR_OPEN_ERROR;
  }
  // Holds one folder for each disc and keeps its mode if it exists; only the disc's own folder is
  // closed to other users.
  int root = openOwnFolder(base, ".#WQD_CACHE", false);
  close(base);
  if (root < 0) {
    UA_LOG_SDKC(UaLog::WARN, L"head cache: cannot use [%s/.#WQD_CACHE] errno=%d", lcp.c_str(), errno);
    return YWE_RESULT_ERROR_OPEN_ERROR;
  }
  int disc = openOwnFolder(root, vsi.c_str(), true);
  close(root);
  if (disc < 0) {
    UA_LOG_SDKC(UaLog::WARN, L"head cache: cannot use folder [%s] errno=%d", vsi.c_str(), errno);
    return YWE_RESULT_ERROR_OPEN_ERROR;
  }
  // The descriptor served for the checks alone; later users get the path.
  close(disc);
  while (lcp.size() > 1 && lcp.back() == '/') lcp.pop_back();
  // Trailing slashes are gone by now, so "/var/cache/" gives "/var/cache/.#WQD_CACHE/" plus the
  // identifier. The member is set only here, so a failed call leaves the earlier folder in place.
  m_cacheFolderPath = xercesc_x::c2w(lcp + "/.#WQD_CACHE/" + vsi);
  UA_LOG_SDKC(UaLog::DEBG, L"head cache folder [%ls]", m_cacheFolderPath.c_str());
  return 0;
}

YWE_RESULT markVolumeDirty(TqfsCtrlVolume& volume) {
  // Relies on the shared media type, so the volume should have been opened before. Other media
  // need no mark and succeed at once.
  if (!TqfsCtrlVolume::isRMedia()) return 0;
  BrelunFileIO::TQFSVolume v;
  v.openVolume(volume.volumeName());
  if (!v.markVolumeDirty(KVXFS_FLUSH_POLICY_POSTPONE)) return YWE_RESULT_ERROR_WRITE_ONCE_MARK;
  return 0;
}

// ---- OBase -------------------------------------------------------------------

OBase::OBase(const std::wstring& volumePath, WriteMode writeMode)
    : m_ctrl(volumePath), m_volumePath(volumePath), m_writeMode(writeMode) {
  // Each stage that fails stores its own code in m_good and skips the rest. The object still
  // exists then, so callers must test m_good before using it.
  switch (m_ctrl.fileSystemNameCheck()) {
    case TqfsCtrlVolume::FILESYSTEMNAME_OK:
      break;
    case TqfsCtrlVolume::FILESYSTEMNAME_NOT_SUPPORTED:
      m_good = YWE_RESULT_ERROR_FILESYSTEM_NAME_1;
      return;
    default:
      m_good = YWE_RESULT_ERROR_FILESYSTEM_NAME_2;
      return;
  }
  if (!m_ctrl.openVolumeHandle()) {
    m_good = YWE_RESULT_ERROR_VOLUME_OPEN;
    return;
  }
  m_good = m_ctrl.enterPrivilegedMode();
  // Reservation is asked for only in write mode 0, and only once privileged mode has been entered.
  if (m_good == 0 && m_writeMode == 0 && !m_ctrl.reserveFileCreartion(1, 0)) {
    m_good = YWE_RESULT_ERROR_RESERVE_FILE_CREATION;
  }
}

// Leaving privileged mode and closing the handle happen in the destructor of m_ctrl.
OBase::~OBase() = default;

YWE_RESULT OBase::reserveFileCreartion() {
  // Other write modes reserve nothing and report success. A failure also goes into m_good and is
  // not cleared by a later success.
  if (m_writeMode != 0 || m_ctrl.reserveFileCreartion(1, 0)) return 0;
  m_good = YWE_RESULT_ERROR_RESERVE_FILE_CREATION;
  return m_good;
}

void OBase::setWriteVerifyMode(VerifyMode mode) {
  std::lock_guard<std::mutex> lock(m_verifyLock);
  // Only notes the wish; updateWriteVerifyMode sends it. Choosing the current mode again causes no
  // command.
  if (mode == m_verifyMode) return;
  m_verifyMode = mode;
  m_verifyPending = true;
}

bool OBase::updateWriteVerifyMode() {
  std::lock_guard<std::mutex> lock(m_verifyLock);
  // A mode of -1 means that none has been chosen, so there is nothing to send.
  if (!m_verifyPending || m_verifyMode == -1) return true;
  // On failure the request stays pending and the next call tries again. The lock is held
  // throughout, so a mode set meanwhile cannot have its pending mark wiped out below.
  if (m_ctrl.setWriteVerifyMode(static_cast<uint32_t>(m_verifyMode)) != 0) return false;
  m_verifyPending = false;
  return true;
}
