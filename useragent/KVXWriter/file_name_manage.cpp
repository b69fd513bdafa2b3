#include "file_name_manage.h"

#include <cwctype>

FileNameManage::FileNameManage(const std::wstring& path) : m_path(path) { analyze(); }

void FileNameManage::analyze() {
  // The create-only form of the file API passes an empty path and still
  // means a user-data file.
  if (m_path.empty()) {
    m_name.clear();
    m_type = FILE_TYPE_USERDATA;
    return;
  }
  if (isDirectorySeparator(m_path[0])) {
    m_name = m_path.substr(1);
    m_type = FILE_TYPE_USERDATA;
  }
}

std::wstring FileNameManage::toUpper(const std::wstring& text) {
  std::wstring out(text);
  for (wchar_t& c : out) c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
  return out;
}
