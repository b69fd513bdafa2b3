/*
 * Tests the last component of a path for redirection and turns down every name, so renames stay
 * with the caller.
 */
#include "redirection_manager.h"

#include <cstdlib>

#include "ua_log.h"

bool UARedirectManagerHelper::IsAppleDouble(const std::string&) { return false; }

bool UARedirectManagerHelper::IsDSStore(const std::string&) { return false; }

// With both strings empty IsInitialized() is false again; m_isRmedia keeps its value.
void CRedirectionManager::Uninitialize() {
  m_volumePath.clear();
  m_redirectDir.clear();
}

bool CRedirectionManager::IsRedirectableFile(const std::string&) { return false; }

bool CRedirectionManager::IsRedirectable(const char* path) const {
  // Tested before the null check: a null path aborts only in an initialised manager.
  if (!IsInitialized()) return false;
  if (path == nullptr) {
    UA_LOG_JEXC(UaLog::ERR, L"(tid=%08x)IsRedirectable path=null", UaLog::threadTag());
    std::abort();
  }
  // "/w/._a" is judged as "._a", a path without a slash as a whole.
  const std::string p(path);
  const size_t slash = p.rfind('/');
  return IsRedirectableFile(slash == std::string::npos ? p : p.substr(slash + 1));
}

bool CRedirectionManager::CanRename(const char* oldPath, const char* newPath) const {
  return IsRedirectable(oldPath) && IsRedirectable(newPath);
}

int CRedirectionManager::Rename(const char* oldPath, const char* newPath, bool& handled) {
  // Never initialised here: the agent changes nothing on a rename.
  UA_LOG_JEXC(UaLog::INFO, L"(tid=%08x)rename from=(%hs) to=(%hs)\n", UaLog::threadTag(),
              oldPath != nullptr ? oldPath : "", newPath != nullptr ? newPath : "");
  // The 0 means no error, not a rename done.
  handled = false;
  return 0;
}
