// Redirection of AppleDouble ("._*") and ".DS_Store" companions to local
// storage. Switched off in this system: nothing initialises the manager and
// no name qualifies, but the request handlers still ask it and renames go
// through it, so its switched-off answers are kept here.
#pragma once

#include <string>

class UARedirectManagerHelper {
 public:
  static bool IsAppleDouble(const std::string& fileName);
  static bool IsDSStore(const std::string& fileName);
};

class CRedirectionManager {
 public:
  ~CRedirectionManager() { Uninitialize(); }

  bool IsInitialized() const { return !m_volumePath.empty() || !m_redirectDir.empty(); }
  void SetIsRmedia(bool isRmedia) { m_isRmedia = isRmedia; }
  bool IsRmedia() const { return m_isRmedia; }
  void Uninitialize();

  // Whether the path's operations go to the redirect area.
  bool IsRedirectable(const char* path) const;
  static bool IsRedirectableFile(const std::string& fileName);
  bool CanRename(const char* oldPath, const char* newPath) const;
  // errno; `handled` tells the caller the rename needs nothing more.
  int Rename(const char* oldPath, const char* newPath, bool& handled);
  std::string GetRedirectDirPath() const { return m_redirectDir; }

 private:
  std::string m_volumePath;
  std::string m_redirectDir;
  int m_value = 0;
  bool m_isRmedia = false;
};
