// Where each log family lives, and the export of log files into one zip
// archive.
#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "CallerFile.h"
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
// wildcards of an entry are expanded here (glob), never by a shell; links
// among the inputs are stored as links (-y), not followed. zip writes only in
// a private folder of this process's: the caller's folder sees nothing until
// the finished archive is placed there as a new file of the caller's.
bool WQDUtilityImpl::logExportImpl(const STRING& destination, const std::vector<STRING>& files, uint32_t owner,
                                   uint32_t group) {
  const std::string target = jex::platform::host_path(destination);
  std::error_code ec;
  const PrivateFolder stage(std::filesystem::temp_directory_path(ec).string());
  if (stage.path().empty()) return false;
  const std::string archive = stage.path() + "/export.zip";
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
  // Core images of running programs are kept only inside the archive.
  for (size_t i = fixed; i < argv.size(); ++i)
    if (std::filesystem::path(argv[i]).extension() == ".core") ::unlink(argv[i].c_str());
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  const int fd = ::open(archive.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    UL_LOG(2, L"open(%hs) errno=%d", archive.c_str(), errno);
    return false;
  }
  const int e = placeForCaller(fd, target, owner, group, 0600);
  ::close(fd);
  UL_LOG(1, L"archive for %u:%u at %hs errno=%d", owner, group, target.c_str(), e);
  return e == 0;
}

}  // namespace WqdUtilityLib
