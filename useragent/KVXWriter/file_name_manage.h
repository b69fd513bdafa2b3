// A path as the file API receives it, analysed into its file type and the
// name the open-file table and the writer layer use.
#pragma once

#include <cstdint>
#include <string>

class FileNameManage {
 public:
  enum FileType : uint32_t { FILE_TYPE_NONE = 0, FILE_TYPE_USERDATA = 1 };

  explicit FileNameManage(const std::wstring& path);

  // Sets name and type from the path; only its first character counts.
  void analyze();

  const std::wstring& getPath() const { return m_path; }
  const std::wstring& getName() const { return m_name; }
  FileType getType() const { return m_type; }
  const std::string& getUtf8Path() const { return m_utf8Path; }
  void setUtf8Path(const std::string& path) { m_utf8Path = path; }

  static bool isDirectorySeparator(wchar_t c) { return c == L'/' || c == L'\\'; }
  static std::wstring toUpper(const std::wstring& text);
  static std::wstring replace(const std::wstring& text) { return text; }

 private:
  std::wstring m_path;
  std::wstring m_name;
  FileType m_type = FILE_TYPE_NONE;
  std::string m_utf8Path;
};
