// The other platform's calls on Linux. Paths on the mounted volume go to
// the mount program's in-process calls, never through the kernel (which
// would send them back into this very process); other paths go to the
// system.
#include "win_shims.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "jexmount/fuse_calls.h"
#include "ua_log.h"

namespace {

// A null path becomes an empty string, so functions that must refuse null with EINVAL test for it
// before converting.
std::string narrow(LPCWSTR text) { return text != nullptr ? zorm_conv::to_utf8(text) : std::string(); }

// Folders and files this process makes are closed to others.
constexpr mode_t kFolderMode = 0700;

bool onVolume(const std::string& path) { return !get_volume_path(path.c_str()).empty(); }

// remove(3) of a volume path.
int removeOnVolume(const char* path) {
  // remove(3) accepts files and empty folders alike, but the in-process calls are separate, so the
  // type has to be known first.
  struct stat st;
  if (fuse_stat(path, &st) != 0) return -1;
  return S_ISDIR(st.st_mode) ? fuse_rmdir(path) : fuse_unlink(path);
}

// rename(2), or renameat2(2) with RENAME_NOREPLACE when `replace` is false.
bool renamePath(const std::string& from, const std::string& to, bool replace) {
  // One path on the volume is enough to choose the in-process call, since the branches below would
  // hand that path to the kernel.
  if (onVolume(from) || onVolume(to)) return fuse_rename(from.c_str(), to.c_str(), replace) == 0;
  if (replace) return ::rename(from.c_str(), to.c_str()) == 0;
  // The kernel checks for the target and renames in one step, so no other process can create it in
  // between, as it could after a separate existence test.
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

int changeMode(const std::string& path, mode_t mode) {
  return onVolume(path) ? fuse_chmod(path.c_str(), mode) : ::chmod(path.c_str(), mode);
}

}  // namespace

BOOL DeleteFileW(LPCWSTR path) {
  const std::string p = narrow(path);
  return (onVolume(p) ? removeOnVolume(p.c_str()) : ::remove(p.c_str())) == 0;
}

// Replaces an existing target; a caller that must keep one uses MoveFileExW without
// MOVEFILE_REPLACE_EXISTING.
BOOL MoveFileW(LPCWSTR from, LPCWSTR to) { return renamePath(narrow(from), narrow(to), true); }

// Only the replace flag is read. MOVEFILE_COPY_ALLOWED has no effect, so off the volume a move
// between file systems fails with EXDEV instead of copying.
BOOL MoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags) {
  return renamePath(narrow(from), narrow(to), (flags & MOVEFILE_REPLACE_EXISTING) != 0);
}

BOOL RemoveDirectoryW(LPCWSTR path) {
  const std::string p = narrow(path);
  return (onVolume(p) ? fuse_rmdir(p.c_str()) : ::rmdir(p.c_str())) == 0;
}

BOOL CreateDirectoryA(LPCSTR path, void*) {
  if (path == nullptr) {
    errno = EINVAL;
    return FALSE;
  }
  return (onVolume(path) ? fuse_mkdir(path, kFolderMode) : ::mkdir(path, kFolderMode)) == 0;
}

BOOL CreateDirectoryW(LPCWSTR path, void* security) {
  // Tested here because narrow would turn null into an empty string, which the null test in
  // CreateDirectoryA would let through.
  if (path == nullptr) {
    errno = EINVAL;
    return FALSE;
  }
  return CreateDirectoryA(narrow(path).c_str(), security);
}

DWORD FileAttributesOfMode(mode_t mode) {
  DWORD a = 0;
  if (S_ISDIR(mode)) a |= FILE_ATTRIBUTE_DIRECTORY;
  else if (S_ISREG(mode)) a |= FILE_ATTRIBUTE_ARCHIVE;
  // Read-only unless owner, group and others may all write. A regular file with mode 0644 gives
  // 0x20 + 0x1 = 0x21, one with 0755 gives 0x29, and a folder with 0700 gives 0x10 + 0x1 + 0x8 =
  // 0x19.
  if ((mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != (S_IWUSR | S_IWGRP | S_IWOTH)) a |= FILE_ATTRIBUTE_READONLY;
  if ((mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) a |= FILE_ATTRIBUTE_EXECUTE;
  return a;
}

DWORD GetFileAttributesA(LPCSTR path) {
  if (path == nullptr) {
    errno = EINVAL;
    return INVALID_FILE_ATTRIBUTES;
  }
  struct stat st;
  // Asks the mount program without testing onVolume first; StatPath is the call for a path that
  // may lie elsewhere.
  if (fuse_stat(path, &st) != 0) return INVALID_FILE_ATTRIBUTES;
  return FileAttributesOfMode(st.st_mode);
}

DWORD GetFileAttributesW(LPCWSTR path) {
  if (path == nullptr) {
    errno = EINVAL;
    return INVALID_FILE_ATTRIBUTES;
  }
  return GetFileAttributesA(narrow(path).c_str());
}

BOOL SetFileAttributesW(LPCWSTR path, DWORD attributes) {
  if (path == nullptr) {
    errno = EINVAL;
    return FALSE;
  }
  const std::string p = narrow(path);
  struct stat st;
  if (StatPath(p.c_str(), &st) != 0) return FALSE;
  // The mask drops the file type but keeps the set-id and sticky bits. From 0644, setting
  // read-only gives 0444 and clearing it gives 0666.
  mode_t mode = st.st_mode & 07777;
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) mode &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
  else mode |= S_IWUSR | S_IWGRP | S_IWOTH;
  // Nothing to change, so the chmod and the new status-change time it would bring are avoided.
  if (mode == (st.st_mode & 07777)) return TRUE;
  return changeMode(p, mode) == 0;
}

BOOL SetFilePermissionW(LPCWSTR path, mode_t mode) {
  if (path == nullptr) {
    errno = EINVAL;
    return FALSE;
  }
  // Set-id and sticky bits in the request are dropped: 04755 is applied as 0755.
  return changeMode(narrow(path), mode & 0777) == 0;
}

int StatPath(const char* path, struct stat* st) {
  return onVolume(path) ? fuse_stat(path, st) : ::stat(path, st);
}

// The input length is ignored, so text must end with a null. A result above outLength means the
// output was cut and has no terminator: "abc" into 3 characters copies all three letters and
// returns 4.
int MultiByteToWideChar(UINT, DWORD, const char* text, int, wchar_t* out, int outLength) {
  const std::wstring w = zorm_conv::to_utf32(text);
  if (out != nullptr && outLength > 0) {
    const size_t n = std::min(w.size() + 1, static_cast<size_t>(outLength));
    std::wmemcpy(out, w.c_str(), n);
  }
  return static_cast<int>(w.size()) + 1;
}

// Works like the call above but counts UTF-8 bytes, so a single two-byte character returns 3.
int WideCharToMultiByte(UINT, DWORD, const wchar_t* text, int, char* out, int outLength, const char*, BOOL*) {
  const std::string s = zorm_conv::to_utf8(text);
  if (out != nullptr && outLength > 0) {
    const size_t n = std::min(s.size() + 1, static_cast<size_t>(outLength));
    std::memcpy(out, s.c_str(), n);
  }
  return static_cast<int>(s.size()) + 1;
}

DWORD GetFileVersionInfoSize(LPCSTR, DWORD*) { return 0; }
// These three answer TRUE without writing any output, so a caller has to stop at the zero size
// above, as getFileVersionString does.
BOOL GetFileVersionInfo(LPCSTR, DWORD, DWORD, void*) { return TRUE; }
BOOL VerQueryValueA(const void*, LPCSTR, void**, UINT*) { return TRUE; }
BOOL VerQueryValueW(const void*, LPCWSTR, void**, UINT*) { return TRUE; }

BOOL QueryPerformanceCounter(LARGE_INTEGER* counter) {
  if (counter == nullptr) return FALSE;
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Widened to 64 bits before multiplying, so the product can't overflow a narrower time_t. 2 s
  // and 5 ns give 2000000005.
  counter->QuadPart = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
  if (frequency == nullptr) return FALSE;
  frequency->QuadPart = 1000000000;
  return TRUE;
}

void _tzset() { tzset(); }

int _get_timezone(long* seconds) {
  tzset();
  if (seconds == nullptr) return 0;
  const time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  // The result counts seconds west of UTC, the opposite sign of tm_gmtoff, with daylight saving
  // taken out. One hour east in summer, 3600 - 7200 gives -3600, the same as -3600 in winter.
  if (local.tm_isdst > 0) *seconds = 3600L * daylight - local.tm_gmtoff;
  else *seconds = -local.tm_gmtoff;
  return 0;
}

int _get_daylight(int* hours) {
  // Tells whether the zone has daylight-saving rules, not whether they apply now.
  if (hours != nullptr) *hours = daylight;
  return 0;
}

time_t _mkgmtime(struct tm* tm) { return tm != nullptr ? timegm(tm) : static_cast<time_t>(-1); }

int localtime_s(struct tm* tm, time_t* t) {
  if (tm == nullptr || t == nullptr) return EINVAL;
  *t = time(nullptr);
  localtime_r(t, tm);
  return 0;
}

// This is a Linux errno value, not a Windows code, and later calls may overwrite it, so read it
// straight after the failure.
DWORD GetLastError() { return static_cast<DWORD>(errno); }

void OutputDebugStringA(const char* text) { std::fprintf(stderr, "%s\n", text != nullptr ? text : ""); }

void OutputDebugStringW(const wchar_t* text) { std::fprintf(stderr, "%ls\n", text != nullptr ? text : L""); }

int chflags(const char*, unsigned long) {
  UA_TRACE(LogFunc::LV_ERR, LogFunc::MOD_LIBW, LogFunc::CMT_TRACE);
  return 0;
}

namespace {

void attr_fail(const wchar_t* text) { UA_LOG_LIBW(UaLog::ERR, L"%ls", text); }

// Both attribute-list calls run this first, so bad arguments are logged and answered with -1
// before any file is touched.
bool attr_args(const char* path, struct attrlist* list, void* buffer, size_t size) {
  if (path == nullptr) {
    attr_fail(L"NG Path(Null)");
    return false;
  }
  if (list == nullptr) {
    attr_fail(L"NG attrList(Null)");
    return false;
  }
  if (buffer == nullptr || size == 0) {
    attr_fail(L"NG attrBuf");
    return false;
  }
  return true;
}

}  // namespace

int getattrlist(const char* path, struct attrlist* list, void* buffer, size_t size, unsigned long) {
  UA_TRACE(LogFunc::LV_INFO, LogFunc::MOD_LIBW, LogFunc::CMT_ENTRY);
  int result = -1;
  if (attr_args(path, list, buffer, size)) {
    struct stat st;
    if (StatPath(path, &st) != 0) {
      attr_fail(L"NG stat(Error)");
    } else if (size < 64) {
      // The last value starts at byte 56 and takes 8 bytes, so 64 is the smallest buffer that
      // holds all three.
      errno = EINVAL;
      attr_fail(L"NG attrBuf");
    } else {
      auto* b = static_cast<uint8_t*>(buffer);
      const int64_t m = st.st_mtim.tv_sec, c = st.st_ctim.tv_sec, a = st.st_atim.tv_sec;
      // Copied bytewise because the buffer need not be aligned for 64-bit values. Bytes outside
      // the three fields keep what the caller had there.
      std::memcpy(b + 24, &m, sizeof m);
      std::memcpy(b + 40, &c, sizeof c);
      std::memcpy(b + 56, &a, sizeof a);
      result = 0;
    }
  }
  UA_TRACE(LogFunc::LV_INFO, LogFunc::MOD_LIBW, LogFunc::CMT_EXIT);
  return result;
}

int setattrlist(const char* path, struct attrlist* list, void* buffer, size_t size, unsigned long) {
  UA_TRACE(LogFunc::LV_INFO, LogFunc::MOD_LIBW, LogFunc::CMT_ENTRY);
  int result = -1;
  if (attr_args(path, list, buffer, size)) {
    if (size < 48 + sizeof(struct timespec)) {
      errno = EINVAL;
      attr_fail(L"NG attrBuf");
    } else {
      const auto* b = static_cast<const uint8_t*>(buffer);
      struct timespec times[2];
      // The buffer holds modification before access, while utimensat wants access first, hence the
      // crossed offsets. They also differ from those getattrlist fills, so its buffer can't be
      // passed back here unchanged.
      std::memcpy(&times[0], b + 48, sizeof times[0]);  // access
      std::memcpy(&times[1], b + 16, sizeof times[1]);  // modification
      const int r = onVolume(path) ? fuse_utimens(path, times) : utimensat(AT_FDCWD, path, times, 0);
      if (r != 0) attr_fail(L"NG utimensat(Error)");
      else result = 0;
    }
  }
  UA_TRACE(LogFunc::LV_INFO, LogFunc::MOD_LIBW, LogFunc::CMT_EXIT);
  return result;
}

int pthread_yield_np() {
  sched_yield();
  return 0;
}
