/*
 * Wraps the shim file calls with log records, lists folders, and compares and copies UMIDs in
 * their long and short forms. Deleting a folder runs through the listing and the single-file
 * deletion before the folder itself is removed, so a failure midway leaves it partly emptied. The
 * one state kept between calls is the cache-reader pointer; the rest works on its arguments and
 * the file system.
 */
#include "util.h"

#include <dirent.h>

#include <cerrno>
#include <cstring>

#include "ua_log.h"
#include "win_shims.h"

namespace Util {

namespace {
ZORMWriter::ZORMCacheReader* g_cacheReader = nullptr;
}  // namespace

bool deleteFile(const std::wstring& path) {
  UA_LOG_SDKC(UaLog::DEBG, L"::DeleteFileW(%ls) begin... \n", path.c_str());
  const bool ok = DeleteFileW(path.c_str());
  if (ok) UA_LOG_SDKC(UaLog::DEBG, L"::DeleteFileW(%ls) success\n", path.c_str());
  else UA_LOG_SDKC(UaLog::WARN, L"::DeleteFileW(%ls) error GetLastError()=0x%08X\n", path.c_str(), GetLastError());
  return ok;
}

bool renameFile(const std::wstring& from, const std::wstring& to) {
  UA_LOG_SDKC(UaLog::DEBG, L"::MoveFileW(%ls, %ls) begin... \n", from.c_str(), to.c_str());
  const bool ok = MoveFileW(from.c_str(), to.c_str());
  if (ok) UA_LOG_SDKC(UaLog::DEBG, L"::MoveFileW(%ls, %ls) success\n", from.c_str(), to.c_str());
  else
    UA_LOG_SDKC(UaLog::WARN, L"::MoveFileW(%ls, %ls) error GetLastError()=0x%08X\n", from.c_str(), to.c_str(),
                GetLastError());
  return ok;
}

// Any failure to read the attributes counts as absent, not just a missing entry.
bool isFileExist(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

bool isPathWithin(const std::wstring& path, const std::wstring& folder) {
  // Trailing slashes go first, so "/tmp/" and "/tmp" give the same answer; the size test keeps the
  // root "/" from becoming empty.
  std::wstring f = folder;
  while (f.size() > 1 && f.back() == L'/') f.pop_back();
  if (f.empty()) return false;
  // The root needs its own case: for "/a" the component test below would look at index 1, find "a"
  // and refuse.
  if (f == L"/") return !path.empty() && path[0] == L'/';
  if (path.compare(0, f.size(), f) != 0) return false;
  // The prefix matched, so the path is at least as long as f, and the index is read only when it
  // is longer.
  return path.size() == f.size() || path[f.size()] == L'/';
}

bool createFolder(const std::wstring& path) {
  UA_LOG_SDKC(UaLog::DEBG, L"CreateDirectory(%ls) \n", path.c_str());
  if (CreateDirectoryW(path.c_str(), nullptr)) return true;
  // Kept before the log call, which may change errno, because the result depends on it.
  const int err = errno;
  UA_LOG_SDKC(UaLog::WARN, L"CreateDirectory(%ls) ERROR errno = %d\n", path.c_str(), err);
  return err == EEXIST;
}

bool deleteFolder(const std::wstring& path) {
  std::vector<std::wstring> files;
  // If the folder can't be opened the list stays empty and RemoveDirectoryW decides the result.
  FolderList(path + L"/").getFileList(files);
  for (const std::wstring& name : files)
    if (!deleteFile(path + L"/" + name)) return false;
  UA_LOG_SDKC(UaLog::DEBG, L"::RemoveDirectoryW(%ls) begin... \n", path.c_str());
  const bool ok = RemoveDirectoryW(path.c_str());
  if (ok) UA_LOG_SDKC(UaLog::DEBG, L"::RemoveDirectoryW(%ls) success\n", path.c_str());
  else
    UA_LOG_SDKC(UaLog::WARN, L"::RemoveDirectoryW(%ls) error GetLastError()=0x%08X\n", path.c_str(), GetLastError());
  return ok;
}

bool FolderList::getFileList(std::vector<std::wstring>& names, const std::wstring&) { return list(names, false); }

bool FolderList::getSubFolderList(std::vector<std::wstring>& names, const std::wstring&) { return list(names, true); }

bool FolderList::list(std::vector<std::wstring>& names, bool folders) {
  DIR* dir = opendir(xercesc_x::w2c(m_path).c_str());
  if (dir == nullptr) return false;
  while (struct dirent* e = readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    // Bare names are appended to what the caller's vector already holds. Whatever isn't DT_DIR
    // counts as a file, so a symbolic link to a folder is listed with the files.
    if ((e->d_type == DT_DIR) == folders) names.push_back(xercesc_x::c2w(e->d_name));
  }
  return closedir(dir) == 0;
}

// Points into the caller's 32 bytes (10 + 22 = 32) and is valid only as long as they are.
const uint8_t* getUmid22from32(const UMID32& umid) { return umid + 10; }
const uint8_t* getUmid22from32p(const uint8_t* umid) { return umid + 10; }
bool equalUmid22_32(const UMID22& s, const UMID32& l) { return std::memcmp(s, l + 10, 22) == 0; }
bool equalUmid22_32p(const uint8_t* s, const uint8_t* l) { return std::memcmp(s, l + 10, 22) == 0; }
void cpyUmid22_32(UMID22& out, const UMID32& l) { std::memcpy(out, l + 10, 22); }
// Sizes are not checked: l must hold 32 bytes and out 22. memcpy forbids overlap, so a long form
// can't be shortened in place.
void cpyUmid22_32p(uint8_t* out, const uint8_t* l) { std::memcpy(out, l + 10, 22); }
void cpyUmid22_22(UMID22& out, const UMID22& s) { std::memcpy(out, s, 22); }
void cpyUmid22_22p(uint8_t* out, const uint8_t* s) { std::memcpy(out, s, 22); }
void cpyUmid32_32(UMID32& out, const UMID32& l) { std::memcpy(out, l, 32); }
void cpyUmid32_32p(uint8_t* out, const uint8_t* l) { std::memcpy(out, l, 32); }
void cpyUmid32p_32(uint8_t* out, const UMID32& l) { std::memcpy(out, l, 32); }

void setZORMCacheReader(ZORMWriter::ZORMCacheReader* reader) { g_cacheReader = reader; }
ZORMWriter::ZORMCacheReader* getZORMCacheReader() { return g_cacheReader; }

std::wstring getFileVersionString() {
  DWORD handle = 0;
  const DWORD size = GetFileVersionInfoSize("BrelunFileIO.dll", &handle);
  if (size == 0) return std::wstring();
  // No version resources here; a platform that has them fills the words.
  return std::wstring();
}

}  // namespace Util
