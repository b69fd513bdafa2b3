// The utility settings file: one "key=value" line per setting, shared with
// the file-system half, which reads it at mount time.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace WqdUtilityLib {

// As the system names it; open through jex::platform::host_path.
constexpr const char* kUtilitySettingsFile = "/etc/qorv/jexudf/jexudf-utility.conf";

// The folder below which the local cache lives, and where it is while the
// file has no line for it.
constexpr const char* kLocalCachePathKey = "Local Cache Path=";
constexpr const char* kDefaultLocalCachePath = "/tmp";

enum class RewriteResult {
  OK,
  BAD_VALUE,      // a key or value would start a new line
  LOCK_FAILED,    // another writer held the file too long
  TEMP_FAILED,    // the temporary file could not be made or written
  RENAME_FAILED,  // the new file could not be put in place
};

// Replaces (or appends, in the given order) each key's line. Keys carry their
// "=". Writers exclude each other; readers see the old or the new file whole.
RewriteResult rewriteUtilitySettings(const std::vector<std::pair<std::string, std::string>>& values);

// The value of the first line beginning with `key`, verbatim; false when
// there is none or the file is missing. `openError` is set (errno) when the
// file exists and cannot be read.
bool readUtilitySetting(const std::string& key, std::string& value, int* openError = nullptr);

}  // namespace WqdUtilityLib
