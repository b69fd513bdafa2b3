/*
 * Holds directory times in memory, keyed by the upper-cased path so that lookups ignore case.
 * InitTimestamp must enter a directory before the other two methods can find it, and no method
 * here removes an entry.
 */
#include "dir_timestamp_manager.h"

#include <cwctype>
#include <map>

#include "ua_common.h"
#include "ua_log.h"

namespace {

// Built when the library is loaded, gone at exit.
std::map<std::wstring, CZORMObject::file_attr_t> dirTimestamp;

// towupper follows the process's current locale, so keys made under different locales may differ.
std::wstring upper(const std::wstring& text) {
  std::wstring out(text);
  for (wchar_t& c : out) c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
  return out;
}

}  // namespace

void CDirTimestampManager::InitTimestamp(const std::wstring& path, const CZORMObject::dir_entry_t& entry) {
  CZORMObject::file_attr_t attr{};
  attr.CreationTime = entry.attr.CreationTime;
  attr.ModificationTime = entry.attr.ModificationTime;
  attr.AccessTime = entry.attr.AccessTime;
  attr.AttributeModificationTime = entry.attr.AttributeModificationTime;
  // emplace leaves an existing entry alone, so times set by UpdateTimestamp survive a later
  // InitTimestamp of the same directory.
  dirTimestamp.emplace(upper(path), attr);
}

void CDirTimestampManager::UpdateTimestamp(const std::wstring& path) {
  auto it = dirTimestamp.find(upper(path));
  if (it == dirTimestamp.end()) return;
  // One clock reading serves all three fields, which therefore stay equal.
  const timespec now = UACommon::Now2timespec();
  const CZORMObject::timespec64 stamp{static_cast<int64_t>(now.tv_sec), static_cast<int64_t>(now.tv_nsec)};
  it->second.ModificationTime = stamp;
  it->second.AccessTime = stamp;
  it->second.AttributeModificationTime = stamp;
}

bool CDirTimestampManager::GetTimestamp(const std::wstring& path, CZORMObject::file_attr_t& attr) {
  UA_LOG_JEXC(UaLog::DEBG, L"(tid=%08x)GetTimestamp path=%ls\n", UaLog::threadTag(), path.c_str());
  auto it = dirTimestamp.find(upper(path));
  if (it == dirTimestamp.end()) return false;
  attr = it->second;
  return true;
}
