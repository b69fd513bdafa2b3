// The user agent's file API: the KVXAPI_* calls through which the request
// server opens the volume and reads, writes and closes user-data files. All
// calls work on the one process-wide volume object and are made from the
// agent's request thread only.
//
// Results: ZORM_BOOL calls answer ZORM_TRUE (-1) or ZORM_FALSE (0); handle
// calls answer a handle or ZORM_INVALID_HANDLE (-1). A failing call sets the
// process-wide last error (KVXAPI_GetLastError). When the write engine failed
// on a system error, the last error is 0 and errno holds that error instead.
#pragma once

#include <cstdint>

#include "open_type_for_log.h"
#include "writer_errors.h"      // ZORM_ERROR, error_item, KVXCOREAPI_LOG::error_items
#include "zorm_api_records.h"   // Volume_Param and the information records
#include "zorm_time.h"          // the file API's time scale

typedef int64_t ZORM_HANDLE;
typedef int64_t ZORM_BOOL;
typedef uint32_t ZORM_WHENCE;
typedef uint32_t ZORM_FileAttributes;

constexpr ZORM_BOOL ZORM_TRUE = -1;
constexpr ZORM_BOOL ZORM_FALSE = 0;
constexpr ZORM_HANDLE ZORM_INVALID_HANDLE = -1;
constexpr ZORM_HANDLE ZORM_VOLUME_HANDLE = 0;

// Seek origins.
constexpr ZORM_WHENCE ZORM_FILE_BEGIN = 0;
constexpr ZORM_WHENCE ZORM_FILE_CURRENT = 1;
constexpr ZORM_WHENCE ZORM_FILE_END = 2;

// Access rights of KVXAPI_CreateFile.
constexpr uint32_t ZORM_GENERIC_READ = 0x80000000u;
constexpr uint32_t ZORM_GENERIC_WRITE = 0x40000000u;
constexpr uint32_t ZORM_DELETE = 0x00010000u;  // needed by KVXAPI_DeleteFileWithHandle

// Creation dispositions of KVXAPI_CreateFile.
constexpr uint32_t ZORM_CREATE_NEW = 1;
constexpr uint32_t ZORM_CREATE_ALWAYS = 2;
constexpr uint32_t ZORM_OPEN_EXISTING = 3;

// Flush flag of KVXAPI_FlushVolumeBuffers.
constexpr uint32_t KVX_FLUSH_VOLUME_IMMEDIATE = 0x10000000u;

// Volume flags of Volume_Param.
constexpr uint32_t ZORM_VOLUME_CORRUPTED = 0x80000000u;

// Attribute bit of ZORM_FILE_INFORMATION while the file is marked for deletion.
constexpr uint32_t ZORM_ATTRIBUTE_DELETE_PENDING = 0x10000000u;

// Error codes (texts in error_item).
constexpr ZORM_ERROR ZORM_ERROR_NONE = 0;
constexpr ZORM_ERROR ZORM_ERROR_INTERNAL = -1;
constexpr ZORM_ERROR ZORM_ERROR_UNEXPECTED = -2;
constexpr ZORM_ERROR ZORM_ERROR_GENERAL = -3;
constexpr ZORM_ERROR ZORM_ERROR_INVALID_HANDLE = -4;
constexpr ZORM_ERROR ZORM_ERROR_INVALID_PARAMETER = -5;
constexpr ZORM_ERROR ZORM_ERROR_NOT_SUPPORTED = -6;
constexpr ZORM_ERROR ZORM_ERROR_BUSY_HANDLE = -7;
constexpr ZORM_ERROR ZORM_ERROR_DENIED = -8;  // marked for deletion, no delete right, another file open
constexpr ZORM_ERROR ZORM_ERROR_INVALID_FILENAME = -9;
constexpr ZORM_ERROR ZORM_ERROR_IO = -1000;
constexpr ZORM_ERROR ZORM_ERROR_IO_RETRY_OVER = -1099;
constexpr ZORM_ERROR ZORM_ERROR_FILE_OPEN = -1100;
constexpr ZORM_ERROR ZORM_ERROR_FILE_CLOSE = -1200;
constexpr ZORM_ERROR ZORM_ERROR_FILE_READ = -1300;
constexpr ZORM_ERROR ZORM_ERROR_FILE_WRITE = -1400;
constexpr ZORM_ERROR ZORM_ERROR_FILE_SEEK = -1500;
constexpr ZORM_ERROR ZORM_ERROR_DATA_CONTENT = -2000;
constexpr ZORM_ERROR ZORM_ERROR_VOLUME_ALREADY_CREATED = -3001;
constexpr ZORM_ERROR ZORM_ERROR_DISC_CORRUPTED = -3002;
constexpr ZORM_ERROR ZORM_ERROR_NO_SPACE = -3003;
constexpr ZORM_ERROR ZORM_ERROR_DRIVE_BUSY = -3004;
constexpr ZORM_ERROR ZORM_ERROR_INVALID_OPERATION = -3005;
constexpr ZORM_ERROR ZORM_ERROR_FS_DRIVER = -3006;
constexpr ZORM_ERROR ZORM_ERROR_UNSUPPORTED_FILES = -3007;
constexpr ZORM_ERROR ZORM_ERROR_FILE_EXISTS = -3008;
constexpr ZORM_ERROR ZORM_ERROR_META_PARSE = -3009;
constexpr ZORM_ERROR ZORM_ERROR_SHARING_VIOLATION = -3010;
constexpr ZORM_ERROR ZORM_ERROR_INVALID_ACCESS = -3011;
constexpr ZORM_ERROR ZORM_ERROR_WRITE_PROTECTED = -3012;
constexpr ZORM_ERROR ZORM_ERROR_FS_COMMAND = -3101;
constexpr ZORM_ERROR ZORM_ERROR_NOT_IMPLEMENTED = -9999;
constexpr ZORM_ERROR ZORM_ERROR_NOT_FOUND = 1000;

// Volume.
ZORM_HANDLE KVXAPI_CreateVolume(const wchar_t* volumePath, Volume_Param* param);
ZORM_BOOL KVXAPI_CloseVolume(ZORM_HANDLE volume);
ZORM_BOOL KVXAPI_GetVolumeInformation(ZORM_HANDLE volume, ZORM_ERROR* volumeError, uint32_t* volumeFlags);
ZORM_BOOL KVXAPI_GetWritePolicyInformation(ZORM_HANDLE volume, JEX_GetWritePolicyInformation& info);
ZORM_BOOL KVXAPI_FlushVolumeBuffers(ZORM_HANDLE volume, uint32_t flags);
ZORM_BOOL KVXAPI_GetVolumeSizeInformation(ZORM_HANDLE volume, JEX_GetVolumeSizeInformation& info);
ZORM_BOOL KVXAPI_SetFileAttributes(ZORM_HANDLE volume, const wchar_t* path, ZORM_FileAttributes attributes);

// Files. `templateFile` carries the file's UTF-8 path (const char*), used
// for its unique id and the operation log. An empty `path` only checks that
// a new file could be written now: it answers 0 and keeps no handle.
ZORM_HANDLE KVXAPI_CreateFile(ZORM_HANDLE volume, const wchar_t* path, uint32_t access, uint32_t shareMode,
                              void* security, uint32_t disposition, uint32_t flags, void* templateFile);
ZORM_BOOL KVXAPI_CloseHandle(ZORM_HANDLE file);
ZORM_BOOL KVXAPI_ReadFile(ZORM_HANDLE file, void* buffer, uint32_t size, uint32_t* bytesRead);
ZORM_BOOL KVXAPI_WriteFile(ZORM_HANDLE file, const void* data, uint32_t size, uint32_t* bytesWritten);
// Waits until the file's data handed to the disc so far is written; FALSE
// with the last error when a write of the file failed.
ZORM_BOOL KVXAPI_FlushFileBuffers(ZORM_HANDLE file);
ZORM_BOOL KVXAPI_SetFilePointer(ZORM_HANDLE file, int64_t distance, int64_t* newPosition, ZORM_WHENCE whence);
ZORM_BOOL KVXAPI_SetEndOfFile(ZORM_HANDLE file);
ZORM_BOOL KVXAPI_SetFileTime(ZORM_HANDLE file, int64_t creation, int64_t lastAccess, int64_t lastWrite);
ZORM_BOOL KVXAPI_GetFileInformationWithHandle(ZORM_HANDLE file, ZORM_FILE_INFORMATION* info);
ZORM_BOOL KVXAPI_SetFileInformationWithHandle(ZORM_HANDLE file, const ZORM_FILE_INFORMATION_FOR_SET* info);
// Marks the open file for deletion at close; needs the ZORM_DELETE right.
ZORM_BOOL KVXAPI_DeleteFileWithHandle(ZORM_HANDLE file);

// Last error (process-wide).
ZORM_ERROR KVXAPI_GetLastError();
// Copies at most size-1 characters of the message and zero-fills the buffer
// up to `size`; `needed` receives the message length + 1.
ZORM_ERROR KVXAPI_GetLastErrorWithMessage(wchar_t* buffer, uint32_t size, uint32_t* needed);
void KVXAPI_SetLastError(ZORM_ERROR error);

int DllMain(void*, void*, void*);
