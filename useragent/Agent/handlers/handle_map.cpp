// The handle map: every live wrapper by path (letter case ignored) and then
// by access mode, so that operations naming a file by path find the handle
// it is open for writing with. The map does not own the wrappers.
#include <locale>

#include "file_handle_wrapper.h"
#include "ua_log.h"

bool icompstr::operator()(const std::wstring& a, const std::wstring& b) const {
  const auto& facet = std::use_facet<std::ctype<wchar_t>>(std::locale());
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const wchar_t x = facet.toupper(a[i]);
    const wchar_t y = facet.toupper(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

errno_t CZORMHandler::addWrapperToMap(CFileHandleWrapper* wrapper) {
  const std::wstring path = wrapper->GetPath();
  ModeMap& modes = m_handleWrapperMap[path];
  const uint32_t mode = wrapper->GetMode();
  auto it = modes.find(mode);
  if (it != modes.end()) {
    // A second open of the same path and mode: the newer wrapper answers
    // lookups by path; the older one stays alive for its own close.
    UA_LOG_JEXC(UaLog::WARN, L"(tid=%08x)%ls(%d) already exists\n", UaLog::threadTag(), path.c_str(),
                static_cast<int>(mode));
    it->second = wrapper;
  } else {
    modes.emplace(mode, wrapper);
  }
  return 0;
}

errno_t CZORMHandler::removeWrapperFromMap(CFileHandleWrapper* wrapper) {
  const std::wstring path = wrapper->GetPath();
  const uint32_t mode = wrapper->GetMode();
  auto outer = m_handleWrapperMap.find(path);
  // Only the wrapper asked for goes: a displaced wrapper's close must not
  // take the entry of the one that replaced it.
  if (outer == m_handleWrapperMap.end() || outer->second.count(mode) == 0 || outer->second[mode] != wrapper) {
    UA_LOG_JEXC(UaLog::WARN, L"(tid=%08x)%ls(%d) doesn't exists\n", UaLog::threadTag(), path.c_str(),
                static_cast<int>(mode));
    return ENOENT;
  }
  outer->second.erase(mode);
  if (outer->second.empty()) {
    UA_LOG_JEXC(UaLog::INFO, L"(tid=%08x)%ls(%d) removeWrapper success\n", UaLog::threadTag(), path.c_str(),
                static_cast<int>(mode));
    m_handleWrapperMap.erase(outer);
  }
  return 0;
}

CFileHandleWrapper* CZORMHandler::findWrapper(const std::wstring& path, uint32_t mode) {
  auto outer = m_handleWrapperMap.find(path);
  if (outer == m_handleWrapperMap.end()) return nullptr;
  auto it = outer->second.find(mode & 3);
  if (it != outer->second.end()) return it->second;
  it = outer->second.find(2);  // read-write
  return it != outer->second.end() ? it->second : nullptr;
}

int CZORMHandler::checkWrapper(CFileHandleWrapper* wrapper) {
  for (const auto& [path, modes] : m_handleWrapperMap) {
    for (const auto& [mode, held] : modes) {
      if (held == wrapper) return 1;
    }
  }
  return 0;
}

void* CZORMHandler::dispWrapper() {
  for (const auto& [path, modes] : m_handleWrapperMap) {
    UA_LOG_JEXC(UaLog::DEBG, L"(tid=%08x)--cache path =%ls", UaLog::threadTag(), path.c_str());
    for (const auto& [mode, held] : modes) {
      UA_LOG_JEXC(UaLog::DEBG, L"(tid=%08x)--cache path =%ls flags=0x%x handle=0x%x", UaLog::threadTag(),
                  path.c_str(), mode, static_cast<unsigned>(held->GetHandle()));
    }
  }
  return nullptr;
}

void CZORMHandler::renameWrapper(const std::wstring& oldPath, const std::wstring& newPath, int isDirectory) {
  if (!isDirectory) {
    auto it = m_handleWrapperMap.find(oldPath);
    if (it == m_handleWrapperMap.end()) return;
    UA_LOG_JEXC(UaLog::DEBG, L"(tid=%08x)--Rename(file) cache from=%ls -> to=%ls", UaLog::threadTag(),
                oldPath.c_str(), newPath.c_str());
    ModeMap modes = it->second;
    m_handleWrapperMap.erase(it);
    for (auto& [mode, held] : modes) held->SetPath(newPath);
    m_handleWrapperMap[newPath] = modes;
    return;
  }
  // Collected first, so that a new key sorting later is not met again.
  std::vector<std::wstring> keys;
  for (const auto& [key, modes] : m_handleWrapperMap) {
    if (key == oldPath || key.compare(0, oldPath.size() + 1, oldPath + L"/") == 0) keys.push_back(key);
  }
  for (const std::wstring& key : keys) {
    auto it = m_handleWrapperMap.find(key);
    if (it == m_handleWrapperMap.end()) continue;
    const std::wstring renamed = newPath + key.substr(oldPath.size());
    UA_LOG_JEXC(UaLog::DEBG, L"(tid=%08x)--Rename(dir ) cache before=%ls -> after=%ls", UaLog::threadTag(),
                key.c_str(), renamed.c_str());
    ModeMap modes = it->second;
    m_handleWrapperMap.erase(it);
    for (auto& [mode, held] : modes) held->SetPath(renamed);
    m_handleWrapperMap[renamed] = modes;
  }
}
