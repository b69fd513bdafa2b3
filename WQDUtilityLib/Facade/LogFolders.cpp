// Where each log family lives, and the export of log files into one zip
// archive.
#include <glob.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <fstream>

#include "FacadeLog.h"
#include "Util.h"
#include "UtilitySettings.h"
#include "WQDUtilityImpl.h"
#include "jex/platform/paths.h"

namespace WqdUtilityLib {

namespace {

constexpr const char* kDefaultLogFolder = "/var/log/qorv/jexudf";
constexpr const char* kGlobalSettingsFile = "/etc/qorv/jexudf/jexudf.conf";

bool hasWildcard(const std::string& s) { return s.find_first_of("*?[") != std::string::npos; }

}  // namespace

STRING WQDUtilityImpl::getLogFolder(W::LogKind kind) {
  const char* file = nullptr;
  const char* key = nullptr;
  if (kind == W::LOG_FILESYSTEM) {
    file = kGlobalSettingsFile;
    key = "LOG_PATH=";
  } else if (kind >= W::LOG_USERAGENT && kind <= W::LOG_CLI) {
    file = kUtilitySettingsFile;
    key = "LogFolder=";
  } else {
    return kDefaultLogFolder;
  }
  const std::string path = jex::platform::host_path(file);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return kDefaultLogFolder;
  std::ifstream in(path);
  if (!in) {
    // An empty folder would turn the callers' patterns into "/LogMsg-*.log"
    // and their clean-up onto the working directory: keep the default.
    UL_LOG(2, L"open(%hs) error. errno:%d", path.c_str(), errno);
    return kDefaultLogFolder;
  }
  const std::string k(key);
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, k.size(), k) != 0) continue;
    std::string value = line.substr(k.size());
    if (!value.empty() && value.back() == '\r') value.pop_back();
    if (value.empty()) {
      UL_LOG(2, L"%hs%hs has no folder, default used", file, key);
      return kDefaultLogFolder;
    }
    return value;
  }
  return kDefaultLogFolder;
}

// zip runs with an argument vector: each entry is one argument, and the
// wildcards of an entry are expanded here (glob), never by a shell. The
// archive itself must not be a link, so a planted link cannot send it
// elsewhere; links among the inputs are stored as links (-y), not followed.
bool WQDUtilityImpl::logExportImpl(const STRING& destination, const std::vector<STRING>& files) {
  const std::string archive = jex::platform::host_path(destination);
  struct stat st {};
  if (::lstat(archive.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    UL_LOG(2, L"%hs is not a plain file, export refused", archive.c_str());
    return false;
  }
  std::vector<std::string> argv = {"/usr/bin/zip", "-q", "-j", "-y", archive};
  const size_t fixed = argv.size();
  for (const auto& entry : files) {
    const std::string pattern = jex::platform::host_path(entry);
    if (!hasWildcard(pattern)) {
      argv.push_back(pattern);
      continue;
    }
    glob_t g{};
    const int r = ::glob(pattern.c_str(), 0, nullptr, &g);
    if (r == 0) {
      for (size_t i = 0; i < g.gl_pathc; ++i) argv.push_back(g.gl_pathv[i]);
    } else if (r != GLOB_NOMATCH) {
      UL_LOG(2, L"glob(%hs) error %d", pattern.c_str(), r);
    }
    ::globfree(&g);
  }
  std::string joined;
  for (const auto& a : argv) joined += (joined.empty() ? "" : " ") + a;
  if (argv.size() == fixed) {
    UL_LOG(2, L"nothing to export %hs", joined.c_str());
    return false;
  }
  const int status = runProgram(argv);
  UL_LOG(1, L"ret=%d %hs", status, joined.c_str());
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace WqdUtilityLib
