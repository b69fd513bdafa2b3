// Times of directories as the agent last saw or changed them: one
// process-wide table from directory path (upper-cased) to its attribute
// record. Only the agent's request thread uses it, so it is not locked.
#pragma once

#include <string>

#include "zorm_object.h"

class CDirTimestampManager {
 public:
  virtual ~CDirTimestampManager() = default;

  // Records the entry's four times for the directory, the other fields 0;
  // a directory already recorded keeps its record.
  static void InitTimestamp(const std::wstring& path, const CZORMObject::dir_entry_t& entry);
  // Modification, access and attribute-change times become now; the
  // creation time stays. Nothing for a directory not recorded.
  static void UpdateTimestamp(const std::wstring& path);
  // Copies the directory's record out; false when it has none.
  static bool GetTimestamp(const std::wstring& path, CZORMObject::file_attr_t& attr);
};
