// Answers of the file operations until the file handlers are part of the
// library: every one is weak, so the handlers' own definitions replace them.
#include "handler_errors.h"
#include "zorm_handler.h"

// The file operations below keep no state and touch no member, so a server linked without the
// handlers still answers every request. An operation reports ENOSYS, ENODATA or plain success, and
// on success the output arguments stay as the caller had them. Only OnRead and OnWrite write to an
// output.
#define JEX_WEAK __attribute__((weak))

JEX_WEAK void ZORMAPI_Error(const char*) {}
JEX_WEAK void ZORMAPI_Warn(const char*) {}

// Orders by character value, which gives the strict weak ordering std::map needs. Case counts
// here: L"/A" and L"/a" are two keys.
JEX_WEAK bool icompstr::operator()(const std::wstring& a, const std::wstring& b) const { return a < b; }

JEX_WEAK errno_t CZORMHandler::OnCreate(const wchar_t*, file_attr_t*) { return ENOSYS; }
JEX_WEAK errno_t CZORMHandler::OnMkDir(const wchar_t*, file_attr_t*) { return 0; }
JEX_WEAK errno_t CZORMHandler::OnOpen(const wchar_t*, uint32_t, handle_t*) { return ENOSYS; }
JEX_WEAK errno_t CZORMHandler::OnClose(handle_t, uint32_t) { return 0; }
// Succeeds without writing *handle, so the caller's own value is what later reaches OnCloseDir.
JEX_WEAK errno_t CZORMHandler::OnOpenDir(const wchar_t*, uint32_t, handle_t*) { return 0; }
JEX_WEAK errno_t CZORMHandler::OnCloseDir(handle_t, uint32_t) { return 0; }
JEX_WEAK errno_t CZORMHandler::OnReadDir(handle_t, dir_entry_t*) { return 0; }
// The count is cleared along with the error, so a caller that adds up counts sees no bytes moved.
// It must not be null.
JEX_WEAK errno_t CZORMHandler::OnRead(handle_t, uint64_t, uint32_t, uint8_t*, uint32_t* count) {
  *count = 0;
  return ENOSYS;
}
JEX_WEAK errno_t CZORMHandler::OnWrite(handle_t, uint64_t, uint32_t, const uint8_t*, uint32_t* count) {
  *count = 0;
  return ENOSYS;
}
JEX_WEAK errno_t CZORMHandler::OnRename(const wchar_t*, const wchar_t*) { return 0; }
JEX_WEAK errno_t CZORMHandler::OnRemove(const wchar_t*) { return ENOSYS; }
JEX_WEAK errno_t CZORMHandler::OnRmDir(const wchar_t*) { return 0; }
JEX_WEAK errno_t CZORMHandler::OnSetFileAttr(const wchar_t*, file_attr_t*) { return ENOSYS; }
JEX_WEAK errno_t CZORMHandler::OnGetFileAttr(const wchar_t*, file_attr_t*) { return ENOSYS; }
JEX_WEAK errno_t CZORMHandler::OnIoctl(const wchar_t*, uint32_t, uint8_t*) { return ENOSYS; }
JEX_WEAK errno_t CZORMHandler::OnSetVolumeAttr(const volume_attr_t&) { return 0; }
JEX_WEAK errno_t CZORMHandler::OnGetVolumeAttr(volume_attr_t*) { return 0; }
JEX_WEAK errno_t CZORMHandler::OnGetNRTData(uint64_t, uint32_t, uint32_t*, uint8_t*, uint8_t*) { return 0; }
JEX_WEAK errno_t CZORMHandler::OnGetNRTFileinfo(uint32_t, uint32_t, uint32_t*, uint8_t*, nrt_fileinfo_t*) {
  return 0;
}
JEX_WEAK errno_t CZORMHandler::OnGetWritePolicyInfo(uint32_t*, uint32_t*, uint32_t*, uint32_t*) { return ENOSYS; }
// The one operation answered with ENODATA, which sets it apart from the ENOSYS group.
JEX_WEAK errno_t CZORMHandler::OnFlushBuffers(uint32_t) { return ENODATA; }
JEX_WEAK errno_t CZORMHandler::OnGetVolumeSizeInfo(uint64_t*, uint64_t*, uint64_t*) { return ENOSYS; }
// Leaves *out alone. OnMount passes a verdict preset to {0, 0}, so with this definition those
// zeros go to the core.
JEX_WEAK bool CZORMHandler::GetMountInformation(ZORM_ERROR, uint32_t, KVXFS_FILTER_MOUNT_INFORMATION*) {
  return true;
}
