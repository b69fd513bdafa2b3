/*
 * Gives open files a common shape of Read, Write and CloseHandle, once over a KVXAPI handle and
 * once over a plain file descriptor. Reads and writes carry their own offset: the file position is
 * set first, then the data is moved, and 0 means success. The base constructor and destructor keep
 * a set of the addresses of existing wrappers, which isLive consults, so that a number received as
 * a handle can be checked before it is used as a pointer.
 */
#include "file_handle_wrapper.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include "handler_errors.h"
#include "ua_log.h"
#include "win_shims.h"
#include "writer_errors.h"

using zorm_handlers::apiErrno;

namespace {
// Only the request thread makes wrappers; the number is for log lines.
uint32_t g_wrapperId = 0;

// Guards the set below; take it around each use of liveWrappers().
std::mutex g_liveMutex;
// Built on first use, so a wrapper created during static initialisation elsewhere still finds a
// working set.
std::set<uint64_t>& liveWrappers() {
  static std::set<uint64_t> live;
  return live;
}
uint64_t addressOf(const CFileHandleWrapper* w) { return reinterpret_cast<uintptr_t>(w); }

void defunctLine(const wchar_t* text, int err) {
  LogFunc::WriteLogUA(UaLog::DEBG, LogFunc::MOD_LOGG, LogFunc::CMT_MESSAGE, __func__, __LINE__, 0, text, err);
}
}  // namespace

// ---- base ----

uint32_t CFileHandleWrapper::incrementId() { return g_wrapperId++; }

// The number is only compared, not dereferenced, so stale values may be asked about. True means
// that some wrapper exists at that address now, which may be a newer one than the caller
// remembers.
bool CFileHandleWrapper::isLive(uint64_t handle) {
  std::lock_guard<std::mutex> lock(g_liveMutex);
  return handle != 0 && liveWrappers().count(handle) != 0;
}

CFileHandleWrapper::CFileHandleWrapper() : m_id(incrementId()) {
  std::lock_guard<std::mutex> lock(g_liveMutex);
  liveWrappers().insert(addressOf(this));
}

// The base destructor runs last, so the address still counts as live while a derived destructor is
// working.
CFileHandleWrapper::~CFileHandleWrapper() {
  {
    // The inner block releases the mutex before the log line is written.
    std::lock_guard<std::mutex> lock(g_liveMutex);
    liveWrappers().erase(addressOf(this));
  }
  UA_LOG_JEXC(UaLog::DEBG, L"(tid=%08x)~CFileHandleWrapper id %d\n", UaLog::threadTag(), static_cast<int>(m_id));
}

// ---- file of the file API ----

CZORMHandler::CNormalFileHandleWrapper::CNormalFileHandleWrapper(const std::wstring& path, ZORM_HANDLE handle,
                                                                 uint32_t openFlags)
    : m_path(path), m_accessMode(openFlags & 3), m_openFlags(openFlags), m_handle(handle) {
  // m_accessMode keeps just the two lowest bits of openFlags: 0x402 gives 2, while m_openFlags
  // keeps the whole value.
  UA_LOG_JEXC(UaLog::DEBG, L"(tid=%08x)********Enter [%hs(tid=%08x) (handle=0x%x, path=%ls )]********\n",
              UaLog::threadTag(), __func__, UaLog::threadTag(), static_cast<unsigned>(handle), m_path.c_str());
}

// Only forgets the handle. Closing it is left to CloseHandle, unlike the redirect wrapper, whose
// destructor closes its descriptor.
CZORMHandler::CNormalFileHandleWrapper::~CNormalFileHandleWrapper() { m_handle = ZORM_INVALID_HANDLE; }

// The previous handle is returned still open, so the caller becomes responsible for it.
ZORM_HANDLE CZORMHandler::CNormalFileHandleWrapper::SetHandle(ZORM_HANDLE handle) {
  const ZORM_HANDLE previous = m_handle;
  m_handle = handle;
  return previous;
}

int CZORMHandler::CNormalFileHandleWrapper::Read(uint64_t offset, uint32_t length, uint8_t* buffer,
                                                 uint32_t* count) {
  int result = 0;
  if (!KVXAPI_SetFilePointer(m_handle, static_cast<int64_t>(offset), nullptr, ZORM_FILE_BEGIN)) {
    result = zorm_handlers::apiFailure("KVXAPI_SetFilePointer", ZormContext::SetFilePointer);
  }
  // A read reads at the file pointer wherever it stands; the seek's error
  // is answered.
  if (!KVXAPI_ReadFile(m_handle, buffer, length, count)) {
    // If both calls fail, the read's error replaces the seek's.
    result = zorm_handlers::apiFailure("KVXAPI_ReadFile", ZormContext::ReadFile);
  }
  // Written after each read that gets this far, successful ones included, with err 0.
  defunctLine(L"CZORMHandler::CNormalFileHandleWrapper - defunct method - Read err=[%d]", result);
  return result;
}

int CZORMHandler::CNormalFileHandleWrapper::Write(uint64_t offset, uint32_t length, const uint8_t* data,
                                                  uint32_t* count) {
  // Set before the seek, so it records that a write was attempted, even if it fails.
  m_writeCalled = 1;
  if (!KVXAPI_SetFilePointer(m_handle, static_cast<int64_t>(offset), nullptr, ZORM_FILE_BEGIN)) {
    // Data written at the old position would land at the wrong offset.
    if (count != nullptr) *count = 0;
    return zorm_handlers::apiFailure("KVXAPI_SetFilePointer", ZormContext::SetFilePointer);
  }
  if (!KVXAPI_WriteFile(m_handle, data, length, count)) {
    return zorm_handlers::apiFailure("KVXAPI_WriteFile", ZormContext::WriteFile);
  }
  return 0;
}

int CZORMHandler::CNormalFileHandleWrapper::CloseHandle() {
  try {
    UA_LOG_JEXC(UaLog::DEBG, L"(tid=%08x)********Enter [%hs(tid=%08x) (handle=0x%x)]********\n",
                UaLog::threadTag(), __func__, UaLog::threadTag(), static_cast<unsigned>(m_handle));
    if (m_handle == ZORM_INVALID_HANDLE) return 0;
    if (KVXAPI_CloseHandle(m_handle)) return 0;
    // The answer is fixed before anything is logged; the general error differs from the others
    // only in being logged as a warning.
    const int result = apiErrno(ZormContext::CloseHandle);
    if (KVXAPI_GetLastError() == ZORM_ERROR_GENERAL)
      ZORMAPI_Warn("KVXAPI_CloseHandle");
    else
      ZORMAPI_Error("KVXAPI_CloseHandle");
    return result;
  } catch (...) {
    return zorm_handlers::answerException();
  }
}

// ---- file of the redirect area ----

CRedirectFileHandleWrapper::CRedirectFileHandleWrapper(const std::string& path, int fd, uint32_t flags)
    : m_path(path), m_fd(fd), m_flags(flags) {}

// A descriptor of -1 means there is nothing to close, which is also the state after a successful
// CloseHandle.
CRedirectFileHandleWrapper::~CRedirectFileHandleWrapper() {
  if (m_fd != -1) ::close(m_fd);
}

std::wstring CRedirectFileHandleWrapper::GetPath() const { return zorm_conv::to_utf32(m_path.c_str()); }

// Changes only the stored name, kept as UTF-8; the file itself is not renamed.
void CRedirectFileHandleWrapper::SetPath(const std::wstring& path) { m_path = zorm_conv::to_utf8(path.c_str()); }

// The number returned is a file descriptor in the handle type, not something obtained from KVXAPI.
ZORM_HANDLE CRedirectFileHandleWrapper::GetHandle() const {
  UA_LOG_JEXC(UaLog::WARN, L"(tid=%08x)\n", UaLog::threadTag());
  return static_cast<ZORM_HANDLE>(m_fd);
}

// Like the other SetHandle, this does not close the old descriptor but hands it back to the
// caller.
ZORM_HANDLE CRedirectFileHandleWrapper::SetHandle(ZORM_HANDLE handle) {
  UA_LOG_JEXC(UaLog::WARN, L"(tid=%08x)\n", UaLog::threadTag());
  const ZORM_HANDLE previous = m_fd;
  m_fd = static_cast<int>(handle);
  return previous;
}

int CRedirectFileHandleWrapper::seekTo(uint64_t offset) {
  const off_t at = ::lseek(m_fd, static_cast<off_t>(offset), SEEK_SET);
  if (at < 0) {
    // errno is saved first because the logging calls may overwrite it.
    const int err = errno;
    UA_LOG_JEXC(UaLog::ERR, L"(tid=%08x)lseek path=(%hs) fd=0x%08x errno=%d(%hs)\n", UaLog::threadTag(),
                m_path.c_str(), m_fd, err, std::strerror(err));
    return err;
  }
  // Catches an offset that off_t cannot hold. With a 32-bit off_t, 0x100000010 would be cut to
  // 0x10, and the mismatch answers EIO instead of touching the wrong place.
  if (static_cast<uint64_t>(at) != offset) {
    UA_LOG_JEXC(UaLog::ERR, L"(tid=%08x)lseek path=(%hs) fd=0x%08x requestedOffset=%d soughtSize=%d\n",
                UaLog::threadTag(), m_path.c_str(), m_fd, static_cast<int>(offset), static_cast<int>(at));
    return EIO;
  }
  return 0;
}

// Seek and read are two steps on one file position, so two threads must not use the same
// descriptor at once. At end of file the answer is 0 with a count of 0.
int CRedirectFileHandleWrapper::Read(uint64_t offset, uint32_t length, uint8_t* buffer, uint32_t* count) {
  if (const int err = seekTo(offset)) return err;
  const ssize_t n = ::read(m_fd, buffer, length);
  if (n < 0) {
    const int err = errno;
    UA_LOG_JEXC(UaLog::ERR, L"(tid=%08x)read path=(%hs) fd=0x%08x errno=%d (%hs)\n", UaLog::threadTag(),
                m_path.c_str(), m_fd, err, std::strerror(err));
    return err;
  }
  if (count != nullptr) *count = static_cast<uint32_t>(n);
  return 0;
}

int CRedirectFileHandleWrapper::Write(uint64_t offset, uint32_t length, const uint8_t* data, uint32_t* count) {
  if (const int err = seekTo(offset)) return err;
  const ssize_t n = ::write(m_fd, data, length);
  if (n < 0) {
    const int err = errno;
    UA_LOG_JEXC(UaLog::ERR, L"(tid=%08x)write path=(%hs) fd=0x%08x errno=%d (%hs)\n", UaLog::threadTag(),
                m_path.c_str(), m_fd, err, std::strerror(err));
    return err;
  }
  // A short write is still a success: if 4096 bytes were asked for and 1000 written, the answer is
  // 0 and count is 1000, so callers have to compare count with length.
  if (count != nullptr) *count = static_cast<uint32_t>(n);
  return 0;
}

int CRedirectFileHandleWrapper::CloseHandle() {
  if (m_fd == -1) return 0;
  if (::close(m_fd) == 0) {
    UA_LOG_JEXC(UaLog::INFO, L"(tid=%08x)close success. path=(%hs) fd=0x%08x\n", UaLog::threadTag(),
                m_path.c_str(), m_fd);
    // Keeps the destructor or a second CloseHandle from closing this number again after the system
    // has given it to another file.
    m_fd = -1;
    return 0;
  }
  const int err = errno;
  UA_LOG_JEXC(UaLog::ERR, L"(tid=%08x)close path=(%hs) fd=0x%08x errno=%d(%hs)\n", UaLog::threadTag(),
              m_path.c_str(), m_fd, err, std::strerror(err));
  return err;
}
