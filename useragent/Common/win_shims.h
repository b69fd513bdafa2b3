// The other platform's file, attribute, text, time and debug calls as the
// write engine uses them, on Linux. Wide paths are converted to UTF-8.
// Failures leave the error number in errno (GetLastError).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <ctime>
#include <string>

#include "win_types.h"

BOOL DeleteFileW(LPCWSTR path);
BOOL MoveFileW(LPCWSTR from, LPCWSTR to);
// rename; without MOVEFILE_REPLACE_EXISTING an existing target is refused
// (EEXIST).
BOOL MoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags);
BOOL RemoveDirectoryW(LPCWSTR path);
// mkdir closed to others (0700); the process umask is left alone.
BOOL CreateDirectoryA(LPCSTR path, void* security);
BOOL CreateDirectoryW(LPCWSTR path, void* security);
// Attributes of a path on the mounted volume (the mount program's
// fuse_stat); INVALID_FILE_ATTRIBUTES when it is not found.
DWORD GetFileAttributesA(LPCSTR path);
DWORD GetFileAttributesW(LPCWSTR path);
// The attribute word of a stat record.
DWORD FileAttributesOfMode(mode_t mode);
// The read-only attribute through the file's write permission bits, as
// GetFileAttributes reads them (set: all write bits cleared; clear: all
// write bits set); other bits are kept as they are.
BOOL SetFileAttributesW(LPCWSTR path, DWORD attributes);
BOOL SetFilePermissionW(LPCWSTR path, mode_t mode);
// stat(2) of any path; one on the mounted volume is asked in process.
int StatPath(const char* path, struct stat* st);

// The whole text converted; returns the converted length + 1.
int MultiByteToWideChar(UINT codePage, DWORD flags, const char* text, int length, wchar_t* out, int outLength);
int WideCharToMultiByte(UINT codePage, DWORD flags, const wchar_t* text, int length, char* out, int outLength,
                        const char* defaultChar, BOOL* usedDefault);

// No version resources on this platform.
DWORD GetFileVersionInfoSize(LPCSTR name, DWORD* handle);
BOOL GetFileVersionInfo(LPCSTR name, DWORD handle, DWORD length, void* data);
BOOL VerQueryValueA(const void* block, LPCSTR subBlock, void** buffer, UINT* length);
BOOL VerQueryValueW(const void* block, LPCWSTR subBlock, void** buffer, UINT* length);

// Monotonic clock in nanoseconds; the frequency is 1e9 per second.
BOOL QueryPerformanceCounter(LARGE_INTEGER* counter);
BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency);

void _tzset();
int _get_timezone(long* seconds);
int _get_daylight(int* hours);
// The record read as UTC (no time-zone offset).
time_t _mkgmtime(struct tm* tm);
int localtime_s(struct tm* tm, time_t* time);

DWORD GetLastError();
void OutputDebugStringA(const char* text);
void OutputDebugStringW(const wchar_t* text);

// Flags are not changed; logged and answered 0.
int chflags(const char* path, unsigned long flags);

// The attribute-list record; only its presence is checked.
struct attrlist {
  uint16_t bitmapcount;
  uint16_t reserved;
  uint32_t commonattr;
  uint32_t volattr;
  uint32_t dirattr;
  uint32_t fileattr;
  uint32_t forkattr;
};
// Seconds of the modification, status-change and access times at bytes 24,
// 40 and 56 of the buffer.
int getattrlist(const char* path, struct attrlist* list, void* buffer, size_t size, unsigned long options);
// Access time = the timespec at byte 48, modification time = the one at 16.
int setattrlist(const char* path, struct attrlist* list, void* buffer, size_t size, unsigned long options);

int pthread_yield_np();

// Text conversion of the agents: UTF-8 <-> UTF-32; an invalid sequence
// ends the text converted so far.
namespace zorm_conv {
std::string to_utf8(const wchar_t* text);
std::wstring to_utf32(const char* text);
}  // namespace zorm_conv

namespace xercesc_x {
std::wstring c2w(const char* text);
std::wstring c2w(const std::string& text);
std::string w2c(const wchar_t* text);
std::string w2c(const std::wstring& text);
}  // namespace xercesc_x
