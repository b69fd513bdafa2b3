// The exported KVXAPI_* calls.
#include "kvxapi.h"

#include <cwchar>

namespace {
ZORM_ERROR g_lastError = 0;
wchar_t g_lastErrorMessage[256] = {0};

void setLast(ZORM_ERROR code) {
  g_lastError = code;
  std::wmemset(g_lastErrorMessage, 0, 256);
  std::wcsncpy(g_lastErrorMessage, getZormErrorMessage(code), 255);
}
}  // namespace

ZORM_HANDLE KVXAPI_CreateVolume(const wchar_t*, Volume_Param*) { setLast(ZORM_ERROR_NOT_IMPLEMENTED); return -1; }
ZORM_BOOL KVXAPI_CloseVolume(ZORM_HANDLE) { setLast(ZORM_ERROR_INVALID_HANDLE); return ZORM_FALSE; }
ZORM_BOOL KVXAPI_GetVolumeInformation(ZORM_HANDLE, ZORM_ERROR*, uint32_t*) { setLast(ZORM_ERROR_NOT_IMPLEMENTED); return ZORM_FALSE; }
ZORM_BOOL KVXAPI_GetWritePolicyInformation(ZORM_HANDLE, JEX_GetWritePolicyInformation&) { setLast(ZORM_ERROR_INVALID_HANDLE); return ZORM_FALSE; }
ZORM_BOOL KVXAPI_FlushVolumeBuffers(ZORM_HANDLE, uint32_t) { setLast(ZORM_ERROR_INVALID_HANDLE); return ZORM_FALSE; }
ZORM_BOOL KVXAPI_GetVolumeSizeInformation(ZORM_HANDLE, JEX_GetVolumeSizeInformation&) { setLast(ZORM_ERROR_INVALID_HANDLE); return ZORM_FALSE; }
ZORM_BOOL KVXAPI_SetFileAttributes(ZORM_HANDLE, const wchar_t*, ZORM_FileAttributes) { setLast(ZORM_ERROR_INVALID_HANDLE); return ZORM_FALSE; }
ZORM_HANDLE KVXAPI_CreateFile(ZORM_HANDLE, const wchar_t*, uint32_t, uint32_t, void*, uint32_t, uint32_t, void*) { setLast(ZORM_ERROR_INVALID_HANDLE); return -1; }
ZORM_BOOL KVXAPI_CloseHandle(ZORM_HANDLE) { setLast(ZORM_ERROR_INVALID_HANDLE); return ZORM_FALSE; }
ZORM_BOOL KVXAPI_ReadFile(ZORM_HANDLE, void*, uint32_t, uint32_t*) { setLast(ZORM_ERROR_INVALID_HANDLE); return ZORM_FALSE; }
ZORM_BOOL KVXAPI_WriteFile(ZORM_HANDLE, const void*, uint32_t, uint32_t*) { setLast(ZORM_ERROR_INVALID_HANDLE); return ZORM_FALSE; }
ZORM_BOOL KVXAPI_SetFilePointer(ZORM_HANDLE, int64_t, int64_t*, ZORM_WHENCE) { setLast(ZORM_ERROR_INVALID_HANDLE); return ZORM_FALSE; }
ZORM_BOOL KVXAPI_SetEndOfFile(ZORM_HANDLE) { setLast(ZORM_ERROR_INVALID_HANDLE); return ZORM_FALSE; }
ZORM_BOOL KVXAPI_SetFileTime(ZORM_HANDLE, int64_t, int64_t, int64_t) { setLast(ZORM_ERROR_INVALID_HANDLE); return ZORM_FALSE; }
ZORM_BOOL KVXAPI_GetFileInformationWithHandle(ZORM_HANDLE, ZORM_FILE_INFORMATION*) { setLast(ZORM_ERROR_INVALID_HANDLE); return ZORM_FALSE; }
ZORM_BOOL KVXAPI_SetFileInformationWithHandle(ZORM_HANDLE, const ZORM_FILE_INFORMATION_FOR_SET*) { setLast(ZORM_ERROR_INVALID_HANDLE); return ZORM_FALSE; }
ZORM_BOOL KVXAPI_DeleteFileWithHandle(ZORM_HANDLE) { setLast(ZORM_ERROR_INVALID_HANDLE); return ZORM_FALSE; }
ZORM_ERROR KVXAPI_GetLastError() { return g_lastError; }
ZORM_ERROR KVXAPI_GetLastErrorWithMessage(wchar_t* buffer, uint32_t size, uint32_t* needed) {
  const size_t len = std::wcslen(g_lastErrorMessage);
  if (buffer != nullptr && size != 0) {
    const size_t n = len < size - 1 ? len : size - 1;
    std::wmemcpy(buffer, g_lastErrorMessage, n);
    std::wmemset(buffer + n, 0, size - n);
  }
  if (needed != nullptr) *needed = static_cast<uint32_t>(len + 1);
  return g_lastError;
}
void KVXAPI_SetLastError(ZORM_ERROR error) { setLast(error); }
int DllMain(void*, void*, void*) { return 1; }
