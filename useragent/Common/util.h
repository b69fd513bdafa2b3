// Utility functions of the write engine: logged file and folder calls,
// folder listings, UMID copies, the process-wide cache-reader pointer and
// the file-version string.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "win_types.h"

namespace ZORMWriter {
class ZORMCacheReader;
}

namespace Util {

typedef uint8_t UMID32[32];
typedef uint8_t UMID22[22];

bool deleteFile(const std::wstring& path);
bool renameFile(const std::wstring& from, const std::wstring& to);
// The path exists on the mounted volume.
bool isFileExist(const std::wstring& path);
// True also when the folder exists already.
bool createFolder(const std::wstring& path);
// `path` is `folder` or lies under it, compared by whole path components
// ("/tmp" holds "/tmp/a" but not "/tmpx/a"); an empty folder holds nothing.
bool isPathWithin(const std::wstring& path, const std::wstring& folder);
// Deletes the folder's files, then the folder; a sub-folder makes it fail.
bool deleteFolder(const std::wstring& path);

class FolderList {
 public:
  explicit FolderList(const std::wstring& path) : m_path(path) {}
  // Entries other than "." and ".."; the pattern is not used. The result is
  // whether the folder could be read (false when it cannot be opened).
  bool getFileList(std::vector<std::wstring>& names, const std::wstring& pattern = L"*");
  bool getSubFolderList(std::vector<std::wstring>& names, const std::wstring& pattern = L"*");

 private:
  bool list(std::vector<std::wstring>& names, bool folders);
  std::wstring m_path;
};

// The short form is bytes 10-31 of the long form.
const uint8_t* getUmid22from32(const UMID32& umid);
const uint8_t* getUmid22from32p(const uint8_t* umid);
bool equalUmid22_32(const UMID22& shortUmid, const UMID32& longUmid);
bool equalUmid22_32p(const uint8_t* shortUmid, const uint8_t* longUmid);
void cpyUmid22_32(UMID22& out, const UMID32& longUmid);
void cpyUmid22_32p(uint8_t* out, const uint8_t* longUmid);
void cpyUmid22_22(UMID22& out, const UMID22& shortUmid);
void cpyUmid22_22p(uint8_t* out, const uint8_t* shortUmid);
void cpyUmid32_32(UMID32& out, const UMID32& longUmid);
void cpyUmid32_32p(uint8_t* out, const uint8_t* longUmid);
void cpyUmid32p_32(uint8_t* out, const UMID32& longUmid);

// One process-wide pointer, not owned, no lock.
void setZORMCacheReader(ZORMWriter::ZORMCacheReader* reader);
ZORMWriter::ZORMCacheReader* getZORMCacheReader();

// "%u.%u.%u.%u" of the library's version resource; empty here.
std::wstring getFileVersionString();

}  // namespace Util

// vsnprintf into a buffer of N bytes.
template <size_t N>
int SPRINTF(char (&buffer)[N], const char* format, ...) __attribute__((format(printf, 2, 3)));
template <size_t N>
int SPRINTF(char (&buffer)[N], const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const int r = std::vsnprintf(buffer, N, format, ap);
  va_end(ap);
  return r;
}
