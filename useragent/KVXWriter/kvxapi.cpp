// The exported KVXAPI_* calls: trace lines around every call of the volume
// object, and the operation-log records of opens, closes and failures.
#include "kvxapi.h"

#include <cerrno>
#include <string>

#include "kvxapi_log.h"
#include "ua_log.h"
#include "volume_handle.h"
#include "win_shims.h"

namespace {

namespace OpLog = KVXCOREAPI_LOG;

// Debug trace line of a call, named by its signature text.
#define KVX_TRACE(signature, ...)                                                                          \
  LogFunc::WriteLogUA(UaLog::DEBG, LogFunc::MOD_SDKC, LogFunc::CMT_MESSAGE, (signature), __LINE__,        \
                      UaLog::threadTag(), __VA_ARGS__)

// errno as the volume object left it (the engine's system error of a
// failed call), kept across the log writes that follow.
class ErrnoKeeper {
 public:
  // Build it right after the call on the volume object and before the next trace or log write;
  // built later, it would capture whatever errno those writes had left behind.
  ErrnoKeeper() : m_value(errno) {}
  // Runs as the wrapper returns, after its last log line, so the caller still finds the engine's
  // errno. The result has already been copied into the return value by then.
  ~ErrnoKeeper() { errno = m_value; }
  // A copy would restore errno a second time at the end of its own life, so a keeper stays tied to
  // the scope that built it.
  ErrnoKeeper(const ErrnoKeeper&) = delete;
  ErrnoKeeper& operator=(const ErrnoKeeper&) = delete;

 private:
  int m_value;
};

// Gathers what a record needs to know about a finished call. The last error is read here, so this
// has to run after the volume object's call and before anything else sets a new error. Calls that
// have no raw status or write-error flag leave them at 0 and false, and the failure texts then
// depend on the last error alone.
OpLog::CallFacts facts(const char* signature, uint32_t rawStatus = 0, bool writeError = false) {
  OpLog::CallFacts f;
  f.signature = signature;
  f.tag = g_VolumeHandle.getLogDRIVE_LETTER();
  f.lastError = VolumeHandle::getLastError();
  f.rawStatus = rawStatus;
  f.writeError = writeError;
  return f;
}

// Narrow text, so the wide trace formats print it with %hs; any nonzero byte counts as true.
const char* boolText(uint8_t b) { return b != 0 ? "true" : "false"; }

// Each text names its call in the trace. Calls that also write operation records hand the same
// text to facts(), so the lines of one call can be matched across both kinds of log output.
constexpr const char* kCreateVolume = "ZORM_HANDLE KVXAPI_CreateVolume(const wchar_t*, const Volume_Param*)";
constexpr const char* kCloseVolume = "ZORM_BOOL KVXAPI_CloseVolume(ZORM_HANDLE)";
constexpr const char* kGetVolumeInformation = "ZORM_BOOL KVXAPI_GetVolumeInformation(ZORM_HANDLE, ZORM_ERROR*, uint32_t*)";
constexpr const char* kGetWritePolicy =
    "ZORM_BOOL KVXAPI_GetWritePolicyInformation(ZORM_HANDLE, JEX_GetWritePolicyInformation&)";
constexpr const char* kFlushVolumeBuffers = "ZORM_BOOL KVXAPI_FlushVolumeBuffers(ZORM_HANDLE, uint32_t)";
constexpr const char* kGetVolumeSize =
    "ZORM_BOOL KVXAPI_GetVolumeSizeInformation(ZORM_HANDLE, JEX_GetVolumeSizeInformation&)";
constexpr const char* kSetFileAttributes =
    "ZORM_BOOL KVXAPI_SetFileAttributes(ZORM_HANDLE, const wchar_t*, ZORM_FileAttributes)";
constexpr const char* kCreateFile =
    "ZORM_HANDLE KVXAPI_CreateFile(ZORM_HANDLE, const wchar_t*, uint32_t, uint32_t, void*, uint32_t, uint32_t, void*)";
constexpr const char* kCloseHandle = "ZORM_BOOL KVXAPI_CloseHandle(ZORM_HANDLE)";
constexpr const char* kReadFile = "ZORM_BOOL KVXAPI_ReadFile(ZORM_HANDLE, void*, uint32_t, uint32_t*)";
constexpr const char* kWriteFile = "ZORM_BOOL KVXAPI_WriteFile(ZORM_HANDLE, const void*, uint32_t, uint32_t*)";
constexpr const char* kFlushFileBuffers = "ZORM_BOOL KVXAPI_FlushFileBuffers(ZORM_HANDLE)";
constexpr const char* kSetFilePointer = "ZORM_BOOL KVXAPI_SetFilePointer(ZORM_HANDLE, int64_t, int64_t*, ZORM_Whence)";
constexpr const char* kSetEndOfFile = "ZORM_BOOL KVXAPI_SetEndOfFile(ZORM_HANDLE)";
constexpr const char* kSetFileTime = "ZORM_BOOL KVXAPI_SetFileTime(ZORM_HANDLE, int64_t, int64_t, int64_t)";
constexpr const char* kGetFileInformation =
    "ZORM_BOOL KVXAPI_GetFileInformationWithHandle(ZORM_HANDLE, ZORM_FILE_INFORMATION*)";
constexpr const char* kSetFileInformation =
    "ZORM_BOOL KVXAPI_SetFileInformationWithHandle(ZORM_HANDLE, const ZORM_FILE_INFORMATION_FOR_SET*)";
constexpr const char* kDeleteFile = "ZORM_BOOL KVXAPI_DeleteFileWithHandle(ZORM_HANDLE)";
constexpr const char* kGetLastError = "ZORM_ERROR KVXAPI_GetLastError()";
constexpr const char* kGetLastErrorWithMessage =
    "ZORM_ERROR KVXAPI_GetLastErrorWithMessage(const wchar_t*, uint32_t, uint32_t*)";
constexpr const char* kSetLastError = "void KVXAPI_SetLastError(ZORM_ERROR)";

// Sorts an open for the operation log. Write access is tested first, so read plus write counts as
// writing: 0xC0000000 with disposition 2 is CREATING, 0x40000000 with disposition 3 is OPENING,
// 0x80000000 with any disposition is READING, and 0x00010000 alone is NONE. Only the first two
// kinds produce open and close records.
KVXCOREAPI_LOG::OpenTypeForLog openKindOf(uint32_t access, uint32_t disposition) {
  if (access & ZORM_GENERIC_WRITE)
    return disposition == ZORM_CREATE_NEW || disposition == ZORM_CREATE_ALWAYS ? KVXCOREAPI_LOG::OPEN_TYPE_CREATING
                                                                                : KVXCOREAPI_LOG::OPEN_TYPE_OPENING;
  if (access & ZORM_GENERIC_READ) return KVXCOREAPI_LOG::OPEN_TYPE_READING;
  return KVXCOREAPI_LOG::OPEN_TYPE_NONE;
}

}  // namespace

// ---- volume ----------------------------------------------------------------

ZORM_HANDLE KVXAPI_CreateVolume(const wchar_t* volumePath, Volume_Param* param) {
  // The empty text stands in for a null path in the trace only, where %ls needs a real string;
  // createVolume below still receives the caller's own pointer.
  const wchar_t* path = volumePath != nullptr ? volumePath : L"";
  // Has to come before the full trace, which reads the fields of param. The caller gets -1 with
  // last error -5, and the volume object is not asked to create anything.
  if (param == nullptr) {
    KVX_TRACE(kCreateVolume, L"KVXAPI_CreateVolume(\"%ls\", NULL)\n", path);
    VolumeHandle::setLastErrorWithMessage(ZORM_ERROR_INVALID_PARAMETER);
    KVX_TRACE(kCreateVolume, L"KVXAPI_CreateVolume return=%ld\n", -1L);
    return ZORM_INVALID_HANDLE;
  }
  // Written before the flush policy is limited, so the log shows the value the caller asked for.
  KVX_TRACE(kCreateVolume, L"KVXAPI_CreateVolume(\"%ls\", (0x%08X,%u,%hs,%u,\"%ls\",%hs,%u,%u,0x%08X,%hs)\n", path,
            param->flags, param->maxWriteRetryR, boolText(param->verifyOnWrite), param->discSpanThld,
            param->cacheFolderPath.c_str(), boolText(param->discSpanInhibit), param->dfltFsFlshPlcy,
            param->pckdWrtMaxFNum, param->pckdWrtEndSects, boolText(param->disableLocalCache));
  // Limits the flush policy to 0 or 1, and does so in the caller's own struct, which is why param
  // is not const. A value of 7 is traced as 7, then as "=> 1", and createVolume receives 1; 0 and
  // 1 pass unchanged.
  if (param->dfltFsFlshPlcy > 1) {
    param->dfltFsFlshPlcy = 1;
    KVX_TRACE(kCreateVolume, L"dfltFsFlshPlcy => %u", param->dfltFsFlshPlcy);
  }
  const ZORM_HANDLE r = g_VolumeHandle.createVolume(volumePath, *param);
  ErrnoKeeper keep;
  // For calls that answer a handle, a traced -1 means failure.
  KVX_TRACE(kCreateVolume, L"KVXAPI_CreateVolume return=%ld\n", static_cast<long>(r));
  return r;
}

ZORM_BOOL KVXAPI_CloseVolume(ZORM_HANDLE volume) {
  KVX_TRACE(kCloseVolume, L"KVXAPI_CloseVolume(%ld)\n", static_cast<long>(volume));
  const ZORM_BOOL r = g_VolumeHandle.closeVolume(volume);
  ErrnoKeeper keep;
  // Read the number the other way round from a handle result: ZORM_TRUE is -1, so "return=-1" is a
  // success here and "return=0" a failure.
  KVX_TRACE(kCloseVolume, L"KVXAPI_CloseVolume return=%ld\n", static_cast<long>(r));
  return r;
}

ZORM_BOOL KVXAPI_GetVolumeInformation(ZORM_HANDLE volume, ZORM_ERROR* volumeError, uint32_t* volumeFlags) {
  KVX_TRACE(kGetVolumeInformation, L"KVXAPI_GetVolumeInformation(%ld, %p, %p)\n", static_cast<long>(volume),
            static_cast<void*>(volumeError), static_cast<void*>(volumeFlags));
  const ZORM_BOOL r = g_VolumeHandle.getVolumeInformation(volume, volumeError, volumeFlags);
  ErrnoKeeper keep;
  // The values are read through the caller's pointers, so each combination of null and non-null
  // needs its own line, with NULL printed for the missing one. The result plays no part in the
  // choice: after a failed call the line shows whatever the variables hold then.
  if (volumeError != nullptr && volumeFlags != nullptr)
    KVX_TRACE(kGetVolumeInformation, L"KVXAPI_GetVolumeInformation return=%ld (0x%08X, 0x%08X)\n",
              static_cast<long>(r), static_cast<unsigned>(*volumeError), *volumeFlags);
  else if (volumeError != nullptr)
    KVX_TRACE(kGetVolumeInformation, L"KVXAPI_GetVolumeInformation return=%ld (0x%08X, NULL)\n",
              static_cast<long>(r), static_cast<unsigned>(*volumeError));
  else if (volumeFlags != nullptr)
    KVX_TRACE(kGetVolumeInformation, L"KVXAPI_GetVolumeInformation return=%ld (NULL, 0x%08X)\n",
              static_cast<long>(r), *volumeFlags);
  else
    KVX_TRACE(kGetVolumeInformation, L"KVXAPI_GetVolumeInformation return=%ld (NULL, NULL)\n", static_cast<long>(r));
  return r;
}

// The info struct comes by reference, so the trace can print its fields without a null test. They
// are printed on failure too, and then only reflect what the struct holds at that moment.
ZORM_BOOL KVXAPI_GetWritePolicyInformation(ZORM_HANDLE volume, JEX_GetWritePolicyInformation& info) {
  KVX_TRACE(kGetWritePolicy, L"KVXAPI_GetWritePolicyInformation(%ld)\n", static_cast<long>(volume));
  const ZORM_BOOL r = g_VolumeHandle.getWritePolicyInformation(volume, info);
  ErrnoKeeper keep;
  KVX_TRACE(kGetWritePolicy,
            L"KVXAPI_GetWritePolicyInformation return=%ld (ModeFlags=%u, WriteClusterBlocks=%u, "
            L"ParityInClusterBlocks=%u, DiscFullMarginBlocks=%u)\n",
            static_cast<long>(r), info.modeFlags, info.writeClusterBlocks, info.parityInClusterBlocks,
            info.discFullMarginBlocks);
  return r;
}

// The flags are traced as a signed decimal, so KVX_FLUSH_VOLUME_IMMEDIATE (0x10000000) appears in
// the log as 268435456.
ZORM_BOOL KVXAPI_FlushVolumeBuffers(ZORM_HANDLE volume, uint32_t flags) {
  KVX_TRACE(kFlushVolumeBuffers, L"KVXAPI_FlushVolumeBuffers(%ld, %d)\n", static_cast<long>(volume),
            static_cast<int>(flags));
  const ZORM_BOOL r = g_VolumeHandle.flushVolumeBuffers(volume, flags);
  ErrnoKeeper keep;
  KVX_TRACE(kFlushVolumeBuffers, L"KVXAPI_FlushVolumeBuffers return=%ld\n", static_cast<long>(r));
  return r;
}

ZORM_BOOL KVXAPI_GetVolumeSizeInformation(ZORM_HANDLE volume, JEX_GetVolumeSizeInformation& info) {
  KVX_TRACE(kGetVolumeSize, L"KVXAPI_GetVolumeSizeInformation(%ld)\n", static_cast<long>(volume));
  const ZORM_BOOL r = g_VolumeHandle.getVolumeSizeInformation(volume, info);
  ErrnoKeeper keep;
  // Only the result is traced; the sizes placed in info do not appear in the log.
  KVX_TRACE(kGetVolumeSize, L"KVXAPI_GetVolumeSizeInformation return=%ld\n", static_cast<long>(r));
  return r;
}

// Works on a path instead of an open handle. A null path is traced as empty text but handed on as
// null, so the volume object decides what it means.
ZORM_BOOL KVXAPI_SetFileAttributes(ZORM_HANDLE volume, const wchar_t* path, ZORM_FileAttributes attributes) {
  KVX_TRACE(kSetFileAttributes, L"KVXAPI_SetFileAttributes(%ld, \"%ls\", 0x%08X)\n", static_cast<long>(volume),
            path != nullptr ? path : L"", attributes);
  const ZORM_BOOL r = g_VolumeHandle.setFileAttributes(volume, path, attributes);
  ErrnoKeeper keep;
  KVX_TRACE(kSetFileAttributes, L"KVXAPI_SetFileAttributes return=%ld\n", static_cast<long>(r));
  return r;
}

// ---- files -----------------------------------------------------------------

ZORM_HANDLE KVXAPI_CreateFile(ZORM_HANDLE volume, const wchar_t* path, uint32_t access, uint32_t shareMode,
                              void* security, uint32_t disposition, uint32_t flags, void* templateFile) {
  KVX_TRACE(kCreateFile, L"KVXAPI_CreateFile(%ld, \"%ls\", 0x%08X, 0x%08X, %p, 0x%08X, 0x%08X, %p)\n",
            static_cast<long>(volume), path != nullptr ? path : L"", access, shareMode, security, disposition, flags,
            templateFile);
  // Derived from the request before the call, because createFile takes it as an argument and the
  // operation record needs the same value afterwards.
  const KVXCOREAPI_LOG::OpenTypeForLog kind = openKindOf(access, disposition);
  // Both start at 0 so that the record has defined values even if the call returns before setting
  // them.
  uint64_t uniqueId = 0;
  uint32_t rawStatus = 0;
  const ZORM_HANDLE r = g_VolumeHandle.createFile(volume, path, access, shareMode, security, disposition, flags,
                                                  templateFile, kind, &uniqueId, &rawStatus);
  ErrnoKeeper keep;
  // The record names the file by its UTF-8 path, which arrives through templateFile; without it,
  // the open or its failure is only traced.
  if (templateFile != nullptr) {
    // An empty path asks only whether a new file could be written. createFileRecord uses this to
    // stay silent on success and to leave out the reasons that depend on a raw status.
    const bool createOnly = path == nullptr || path[0] == L'\0';
    // The volume path is joined directly in front, with no separator added here. The record later
    // shows only the part after the last slash.
    const std::wstring filePath =
        g_VolumeHandle.volumePath() + xercesc_x::c2w(static_cast<const char*>(templateFile));
    // Success is tested against -1 and not against 0, since the check with an empty path answers 0
    // when it succeeds. Opens for reading are passed too and dropped inside createFileRecord.
    OpLog::createFileRecord(facts(kCreateFile, rawStatus), r != ZORM_INVALID_HANDLE, kind, createOnly, filePath,
                            uniqueId, r);
  }
  KVX_TRACE(kCreateFile, L"KVXAPI_CreateFile return=%ld\n", static_cast<long>(r));
  return r;
}

ZORM_BOOL KVXAPI_CloseHandle(ZORM_HANDLE file) {
  KVX_TRACE(kCloseHandle, L"KVXAPI_CloseHandle(%ld)\n", static_cast<long>(file));
  // The caller supplies only a number, so the kind of open, the size and the sync state come back
  // from closeHandle. The kind starts as NONE, which closeHandleRecord ignores: if closeHandle
  // leaves it unset, as it might for an unknown handle, no record is written.
  KVXCOREAPI_LOG::OpenTypeForLog kind = KVXCOREAPI_LOG::OPEN_TYPE_NONE;
  int64_t size = 0;
  bool synced = false, writeError = false;
  uint32_t rawStatus = 0;
  const ZORM_BOOL r = g_VolumeHandle.closeHandle(file, &kind, &size, &synced, &rawStatus, &writeError);
  ErrnoKeeper keep;
  // Called for success and failure alike; closeHandleRecord picks the wording and writes nothing
  // for files that were not open for writing.
  OpLog::closeHandleRecord(facts(kCloseHandle, rawStatus, writeError), r != ZORM_FALSE, kind, file, size, synced);
  KVX_TRACE(kCloseHandle, L"KVXAPI_CloseHandle return=%ld\n", static_cast<long>(r));
  return r;
}

ZORM_BOOL KVXAPI_ReadFile(ZORM_HANDLE file, void* buffer, uint32_t size, uint32_t* bytesRead) {
  KVX_TRACE(kReadFile, L"KVXAPI_ReadFile(%ld, %p, %lu, %p)\n", static_cast<long>(file), buffer,
            static_cast<unsigned long>(size), static_cast<void*>(bytesRead));
  // Filled by readFile to describe the file in a failure record, as the handle alone does not give
  // its name.
  std::wstring path;
  uint64_t uniqueId = 0;
  const ZORM_BOOL r = g_VolumeHandle.readFile(file, buffer, size, bytesRead, &path, &uniqueId);
  ErrnoKeeper keep;
  // Successful reads leave only trace lines; the operation log hears of failures. No raw status is
  // passed, so the record explains itself through the last error.
  if (r == ZORM_FALSE) OpLog::readFileRecord(facts(kReadFile), g_VolumeHandle.volumePath() + path, uniqueId, file);
  // The count is read after the call, and only through a non-null pointer; a null one is traced as
  // NULL.
  if (bytesRead != nullptr)
    KVX_TRACE(kReadFile, L"KVXAPI_ReadFile return=%ld (%lu)\n", static_cast<long>(r),
              static_cast<unsigned long>(*bytesRead));
  else
    KVX_TRACE(kReadFile, L"KVXAPI_ReadFile return=%ld (NULL)\n", static_cast<long>(r));
  return r;
}

ZORM_BOOL KVXAPI_FlushFileBuffers(ZORM_HANDLE file) {
  KVX_TRACE(kFlushFileBuffers, L"KVXAPI_FlushFileBuffers(%ld)\n", static_cast<long>(file));
  uint64_t uniqueId = 0;
  uint32_t rawStatus = 0;
  bool writeError = false;
  // The wait is done by settleFile, which reports the raw status and the write-error flag just as
  // writeFile does. A write that was accepted earlier can therefore show its failure here.
  const ZORM_BOOL r = g_VolumeHandle.settleFile(file, &uniqueId, &rawStatus, &writeError);
  ErrnoKeeper keep;
  // A failed flush uses the record of a failed write, so it reads "Writing the file ..."; the
  // signature tells the two apart.
  if (r == ZORM_FALSE) OpLog::writeFileRecord(facts(kFlushFileBuffers, rawStatus, writeError), file, uniqueId);
  KVX_TRACE(kFlushFileBuffers, L"KVXAPI_FlushFileBuffers return=%ld\n", static_cast<long>(r));
  return r;
}

ZORM_BOOL KVXAPI_WriteFile(ZORM_HANDLE file, const void* data, uint32_t size, uint32_t* bytesWritten) {
  KVX_TRACE(kWriteFile, L"KVXAPI_WriteFile(%ld, %p, %lu, %p)\n", static_cast<long>(file), data,
            static_cast<unsigned long>(size), static_cast<void*>(bytesWritten));
  // These three feed the failure record only. Their starting values give the plain text "failed."
  // when writeFile reports no closer reason.
  uint64_t uniqueId = 0;
  uint32_t rawStatus = 0;
  bool writeError = false;
  const ZORM_BOOL r = g_VolumeHandle.writeFile(file, data, size, bytesWritten, &uniqueId, &rawStatus, &writeError);
  ErrnoKeeper keep;
  // One record per failed write and none for a successful one, since a single file may take a
  // great many writes.
  if (r == ZORM_FALSE) OpLog::writeFileRecord(facts(kWriteFile, rawStatus, writeError), file, uniqueId);
  if (bytesWritten != nullptr)
    KVX_TRACE(kWriteFile, L"KVXAPI_WriteFile return=%ld (%lu)\n", static_cast<long>(r),
              static_cast<unsigned long>(*bytesWritten));
  else
    KVX_TRACE(kWriteFile, L"KVXAPI_WriteFile return=%ld (NULL)\n", static_cast<long>(r));
  return r;
}

ZORM_BOOL KVXAPI_SetFilePointer(ZORM_HANDLE file, int64_t distance, int64_t* newPosition, ZORM_WHENCE whence) {
  KVX_TRACE(kSetFilePointer, L"KVXAPI_SetFilePointer(%ld, %lld, %p, 0x%08X)\n", static_cast<long>(file),
            static_cast<long long>(distance), static_cast<void*>(newPosition), whence);
  // The origin is passed on unchecked, so judging an unknown whence value is left to the volume
  // object.
  const ZORM_BOOL r = g_VolumeHandle.setFilePointer(file, distance, newPosition, whence);
  ErrnoKeeper keep;
  // A null newPosition is allowed for in the trace, which then prints NULL instead of the
  // resulting position.
  if (newPosition != nullptr)
    KVX_TRACE(kSetFilePointer, L"KVXAPI_SetFilePointer return=%ld (%lld)\n", static_cast<long>(r),
              static_cast<long long>(*newPosition));
  else
    KVX_TRACE(kSetFilePointer, L"KVXAPI_SetFilePointer return=%ld (NULL)\n", static_cast<long>(r));
  return r;
}

ZORM_BOOL KVXAPI_SetEndOfFile(ZORM_HANDLE file) {
  KVX_TRACE(kSetEndOfFile, L"KVXAPI_SetEndOfFile(%ld)\n", static_cast<long>(file));
  // Takes no size: what the new end is depends on the state the volume object keeps for this
  // handle, so any positioning has to come before this call.
  const ZORM_BOOL r = g_VolumeHandle.setEndOfFile(file);
  ErrnoKeeper keep;
  KVX_TRACE(kSetEndOfFile, L"KVXAPI_SetEndOfFile return=%ld\n", static_cast<long>(r));
  return r;
}

ZORM_BOOL KVXAPI_SetFileTime(ZORM_HANDLE file, int64_t creation, int64_t lastAccess, int64_t lastWrite) {
  // The three times are printed as raw signed numbers on the file API's time scale, in the order
  // creation, last access, last write.
  KVX_TRACE(kSetFileTime, L"KVXAPI_SetFileTime(%ld, %lld, %lld, %lld)\n", static_cast<long>(file),
            static_cast<long long>(creation), static_cast<long long>(lastAccess), static_cast<long long>(lastWrite));
  const ZORM_BOOL r = g_VolumeHandle.setFileTime(file, creation, lastAccess, lastWrite);
  ErrnoKeeper keep;
  KVX_TRACE(kSetFileTime, L"KVXAPI_SetFileTime return=%ld\n", static_cast<long>(r));
  return r;
}

ZORM_BOOL KVXAPI_GetFileInformationWithHandle(ZORM_HANDLE file, ZORM_FILE_INFORMATION* info) {
  if (info != nullptr)
    KVX_TRACE(kGetFileInformation, L"KVXAPI_GetFileInformationWithHandle(%ld, %p)\n", static_cast<long>(file),
              static_cast<void*>(info));
  else
    KVX_TRACE(kGetFileInformation, L"KVXAPI_GetFileInformationWithHandle(%ld, NULL)\n", static_cast<long>(file));
  const ZORM_BOOL r = g_VolumeHandle.getFileInformationWithHandle(file, info);
  ErrnoKeeper keep;
  // Prints the whole struct whatever the result, so after a failure the line shows what the
  // caller's struct holds, not necessarily data of this file.
  if (info != nullptr)
    KVX_TRACE(kGetFileInformation,
              L"KVXAPI_GetFileInformationWithHandle return=%ld (0x%08X, %llu, %llu, %llu, %llu, %llu, \"%ls\")\n",
              static_cast<long>(r), info->attributes, static_cast<unsigned long long>(info->creationTime),
              static_cast<unsigned long long>(info->lastAccessTime),
              static_cast<unsigned long long>(info->lastWriteTime), static_cast<unsigned long long>(info->size),
              static_cast<unsigned long long>(info->reserved), info->fileName.c_str());
  else
    KVX_TRACE(kGetFileInformation, L"KVXAPI_GetFileInformationWithHandle return=%ld (NULL)\n", static_cast<long>(r));
  return r;
}

ZORM_BOOL KVXAPI_SetFileInformationWithHandle(ZORM_HANDLE file, const ZORM_FILE_INFORMATION_FOR_SET* info) {
  // The new attributes and times are logged before the call, so the trace keeps the request even
  // when it fails.
  if (info != nullptr)
    KVX_TRACE(kSetFileInformation, L"KVXAPI_SetFileInformationWithHandle(%ld, (0x%08X, 0x%08X, %llu, %llu, %llu))\n",
              static_cast<long>(file), static_cast<unsigned>(info->flags), info->attributes,
              static_cast<unsigned long long>(info->times[0]), static_cast<unsigned long long>(info->times[1]),
              static_cast<unsigned long long>(info->times[2]));
  else
    KVX_TRACE(kSetFileInformation, L"KVXAPI_SetFileInformationWithHandle(%ld, NULL)\n", static_cast<long>(file));
  // The volume object returns the file's narrow path and unique id for the log line; c2w widens
  // the path below, because the log functions take wide text.
  std::string path;
  uint64_t uniqueId = 0;
  const ZORM_BOOL r = g_VolumeHandle.setFileInformationWithHandle(file, info, &path, &uniqueId);
  ErrnoKeeper keep;
  KVX_TRACE(kSetFileInformation, L"KVXAPI_SetFileInformationWithHandle return=%ld\n", static_cast<long>(r));
  // Unlike reads and writes, a change of attributes is logged on success as well. The facts are
  // gathered after the trace line but still carry this call's last error, provided nothing in
  // between sets another one.
  OpLog::setFileInformationLine(facts(kSetFileInformation), r != ZORM_FALSE, xercesc_x::c2w(path), uniqueId);
  return r;
}

ZORM_BOOL KVXAPI_DeleteFileWithHandle(ZORM_HANDLE file) {
  KVX_TRACE(kDeleteFile, L"KVXAPI_DeleteFileWithHandle(%ld)\n", static_cast<long>(file));
  std::string path;
  uint64_t uniqueId = 0;
  // Success means the file is marked, not yet gone: the deletion itself happens at close, although
  // the log line below already says it finished.
  const ZORM_BOOL r = g_VolumeHandle.deleteFileWithHandle(file, &path, &uniqueId);
  ErrnoKeeper keep;
  KVX_TRACE(kDeleteFile, L"KVXAPI_DeleteFileWithHandle return=%ld\n", static_cast<long>(r));
  OpLog::deleteFileLine(facts(kDeleteFile), r != ZORM_FALSE, xercesc_x::c2w(path), uniqueId);
  return r;
}

// ---- last error ------------------------------------------------------------

ZORM_ERROR KVXAPI_GetLastError() {
  KVX_TRACE(kGetLastError, L"KVXAPI_GetLastError(void)\n");
  // Read once into r, so the traced value and the returned one are the same.
  const ZORM_ERROR r = VolumeHandle::getLastError();
  KVX_TRACE(kGetLastError, L"KVXAPI_GetLastError return=%ld\n", static_cast<long>(r));
  return r;
}

ZORM_ERROR KVXAPI_GetLastErrorWithMessage(wchar_t* buffer, uint32_t size, uint32_t* needed) {
  // Stands at the top here, unlike in the other calls: this one only asks about an earlier
  // failure, so the errno worth keeping is the one present on entry, before the first trace.
  ErrnoKeeper keep;
  KVX_TRACE(kGetLastErrorWithMessage, L"KVXAPI_GetLastErrorWithMessage(%p %lu %p)\n", static_cast<void*>(buffer),
            static_cast<unsigned long>(size), static_cast<void*>(needed));
  const ZORM_ERROR r = VolumeHandle::getLastErrorWithMessage(buffer, size, needed);
  // Becomes the precision of %.*ls, so the trace prints at most size characters of the caller's
  // buffer. With size 16 it stops after 16 characters or at the first zero, whichever comes first;
  // with size 0 it prints none.
  const int shown = buffer != nullptr && size != 0 ? static_cast<int>(size) : 0;
  // The buffer and the needed length may each be null independently, which gives four forms of the
  // line; a pointer is only read in the forms where it is known to be set.
  if (buffer != nullptr && needed != nullptr)
    KVX_TRACE(kGetLastErrorWithMessage, L"KVXAPI_GetLastErrorWithMessage return=%ld (\"%.*ls\", %lu)\n",
              static_cast<long>(r), shown, buffer, static_cast<unsigned long>(*needed));
  else if (buffer != nullptr)
    KVX_TRACE(kGetLastErrorWithMessage, L"KVXAPI_GetLastErrorWithMessage return=%ld (\"%.*ls\", NULL)\n",
              static_cast<long>(r), shown, buffer);
  else if (needed != nullptr)
    KVX_TRACE(kGetLastErrorWithMessage, L"KVXAPI_GetLastErrorWithMessage return=%ld (NULL, %lu)\n",
              static_cast<long>(r), static_cast<unsigned long>(*needed));
  else
    KVX_TRACE(kGetLastErrorWithMessage, L"KVXAPI_GetLastErrorWithMessage return=%ld (NULL, NULL)\n",
              static_cast<long>(r));
  return r;
}

void KVXAPI_SetLastError(ZORM_ERROR error) {
  KVX_TRACE(kSetLastError, L"KVXAPI_SetLastError(%ld)\n", static_cast<long>(error));
  // The code is taken as given, with no check against the known errors; the matching message is
  // the volume object's concern.
  VolumeHandle::setLastErrorWithMessage(error);
}

// Ignores its arguments and answers 1; there is nothing to set up or release here.
int DllMain(void*, void*, void*) { return 1; }
