// Log browsing and export: the operation commands and jex-util log export.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/format.hpp>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "FacadeCalls.h"
#include "JEXShell.h"
#include "ShellInternal.h"
#include "UtilitySettings.h"
#include "jex/platform/paths.h"

namespace {

using WqdUtilityLib::WQDUtility;

// A listing stopped by SIGINT ends with this code instead of vanishing.
constexpr uint32_t kListingCancelled = 0x0000FFFF;

struct Entry {
  std::string level;
  boost::posix_time::ptime time;
  std::string message;
};

// Collects the reader's entries so they can be sorted before printing.
class Collector : public WqdUtilityLib::WQDUtility::LogHandler {
 public:
  void operator()(const std::string& level, const boost::posix_time::ptime& time, const std::string& message) override {
    entries.push_back({level, time, message});
  }
  std::vector<Entry> entries;
};

std::string clockText(const boost::posix_time::ptime& time) {
  if (time.is_special()) return std::string();
  const auto t = time.time_of_day();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", static_cast<int>(t.hours()), static_cast<int>(t.minutes()),
                static_cast<int>(t.seconds()),
                static_cast<int>(t.fractional_seconds() * 1000 / boost::posix_time::time_duration::ticks_per_second()));
  return buf;
}

// Files an export packs, as folder/pattern, then the system logs; their
// private parts only for an archive that goes to root.
std::vector<std::string> exportFiles(bool privateParts) {
  std::vector<std::string> files = {
      jexshell::getLogFolder(0) + "/LogMsg-*.log",     jexshell::getLogFolder(1) + "/JEXUSERAGENT_*.log",
      jexshell::getLogFolder(2) + "/JEXLIB_*.log",     jexshell::getLogFolder(4) + "/JEXCLI_*.log",
      jexshell::getLogFolder(3) + "/JEXUTILITY_*.log", jexshell::getLogFolder(3) + "/Q??-*_*.log",
  };
  std::vector<std::string> system;
  WQDUtility::getSystemLog(jexshell::getLogFolder(3), system, privateParts);
  files.insert(files.end(), system.begin(), system.end());
  return files;
}

}  // namespace

JEXShell::UTIL_RESULT JEXShell::getLogDateListImpl(WQDUtility::LogDateSet& dates) {
  return jexshell::getLogDateList(dates);
}

JEXShell::UTIL_RESULT JEXShell::getLogDateList() {
  WQDUtility::LogDateSet dates;
  const UTIL_RESULT r = getLogDateListImpl(dates);
  if (r == 0) {
    outputArrayBegin("logDates");
    for (const auto& d : dates) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "%4d/%02d/%02d", static_cast<int>(d.year()), static_cast<int>(d.month()),
                    static_cast<int>(d.day()));
      stdOutput(getOutput("date", std::string(buf)));
    }
    outputArrayEnd();
  }
  notifyResult(r);
  return r;
}

JEXShell::UTIL_RESULT JEXShell::getLogMessage() {
  if (commands.size() < 3) {
    SHELL_LOG(2, L"getLogMessage parameter error paramnum %u <= 2", static_cast<unsigned>(commands.size()));
    return kParameterError;
  }
  WQDUtility::LogDateSet dates;
  getLogDateListImpl(dates);
  unsigned year = 0, month = 0, day = 0;
  char tail = 0;
  boost::optional<WQDUtility::LogDate> date;
  if (std::sscanf(commands[2].c_str(), "%u/%u/%u%c", &year, &month, &day, &tail) == 3) {
    try {
      date = WQDUtility::LogDate(static_cast<unsigned short>(year), static_cast<unsigned short>(month),
                                 static_cast<unsigned short>(day));
    } catch (const std::exception&) {
    }
  }
  if (!date || year < 1400 || year > 9999) {
    SHELL_LOG(2, L"getLogMessage parameter error date %s", commands[2].c_str());
    notifyResult(kParameterError);
    return kParameterError;
  }
  const std::string levels = commands.size() > 3 ? commands[3] : "123";
  Collector collector;
  const UTIL_RESULT r = WQDUtility::getLogMessage(*date, levels, collector);
  std::sort(collector.entries.begin(), collector.entries.end(),
            [](const Entry& a, const Entry& b) { return a.time > b.time; });
  for (const Entry& e : collector.entries) {
    if (canceled) {
      notifyResult(kListingCancelled);
      return kListingCancelled;
    }
    stdOutput(getOutput("loglevel", e.level) + "," + getOutput("time", clockText(e.time)) + "," +
              getOutput("message", e.message));
  }
  notifyResult(r);
  return r;
}

int JEXShell::setLogExportDestination(std::string folder) {
  const auto r = WqdUtilityLib::rewriteUtilitySettings({{keyLogExportDestination, folder}});
  if (r != WqdUtilityLib::RewriteResult::OK) {
    SHELL_LOG(2, L"setLogExportDestination rewrite error %d", static_cast<int>(r));
    return -1;
  }
  return 0;
}

JEXShell::UTIL_RESULT JEXShell::getLogExportDestination() {
  std::string value = "/";
  int openError = 0;
  std::string stored;
  UTIL_RESULT r = 0;
  if (WqdUtilityLib::readUtilitySetting(keyLogExportDestination, stored, &openError)) {
    value = stored;
  } else if (openError != 0) {
    SHELL_LOG(2, L"getLogExportDestination open(%s) error. errno:%d", WqdUtilityLib::kUtilitySettingsFile, openError);
    r = 0xFFFFFFFF;
  }
  stdOutput(getOutput("notifyLogExportDestination", value));
  SHELL_LOG(2, L"getLogExportDestination ret=%s", value.c_str());
  notifyResult(r);
  return r;
}

JEXShell::UTIL_RESULT JEXShell::logExport() {
  if (commands.size() < 3) {
    SHELL_LOG(2, L"logExport parameter error paramnum %u <= 2", static_cast<unsigned>(commands.size()));
    return kParameterError;
  }
  if (commands.size() < 6) {
    SHELL_LOG(2, L"logExport parameter error paramnum %u < 5", static_cast<unsigned>(commands.size()));
    return kParameterError;
  }
  int uid = 0, gid = 0;
  if (!strToNum(commands[3], uid)) {
    SHELL_LOG(2, L"logExport parameter error parameter[3] %s", commands[3].c_str());
    return kParameterError;
  }
  if (!strToNum(commands[4], gid)) {
    SHELL_LOG(2, L"logExport parameter error parameter[4] %s", commands[4].c_str());
    return kParameterError;
  }
  const std::string archive = commands[2];
  // The archive goes only to its caller: a user may name only their own ids
  // (the daemon runs as root and passes its client's).
  if (::getuid() != 0 && (static_cast<uid_t>(uid) != ::getuid() || static_cast<gid_t>(gid) != ::getgid())) {
    SHELL_LOG(2, L"logExport owner %d:%d is not the caller", uid, gid);
    notifyResult(kLogExportOwnerError);
    return kLogExportOwnerError;
  }
  // Only an archive this run creates is handed over, never a file that was there.
  struct stat before {};
  if (::lstat(jex::platform::host_path(archive).c_str(), &before) == 0) {
    SHELL_LOG(2, L"logExport %s already exists", archive.c_str());
    notifyResult(kLogExportArchiveError);
    return kLogExportArchiveError;
  }
  (void)WQDUtility::checkUSB();
  const std::string& destination = commands[5];
  const size_t slash = destination.rfind('/');
  setLogExportDestination(slash == std::string::npos ? std::string() : destination.substr(0, slash));

  // Built privately and placed as a new file of uid:gid, written with
  // their rights when they are not root.
  const UTIL_RESULT r = WQDUtility::logExportImpl(archive, exportFiles(uid == 0), static_cast<uint32_t>(uid),
                                                  static_cast<uint32_t>(gid))
                            ? 0
                            : kLogExportArchiveError;
  notifyResult(r);
  return r;
}

JEXShell::UTIL_RESULT JEXShell::logFileGC() {
  const UTIL_RESULT r = WQDUtility::driveLogDelete(jexshell::getLogFolder(3));
  notifyResult(r);
  return r;
}

int JEXShell::logExportCmd(const std::string& destination, bool yes, bool drive) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // Checked, created and handed to zip as one path: the host seam's.
  std::string path = jex::platform::host_path(destination);
  if (fs::is_directory(path, ec)) {
    stdOutput("Please input a file path of a log file to be output.");
    SHELL_LOG(2, L"%s is directory", path.c_str());
    return 1;
  }
  const std::string parent = fs::path(path).parent_path().string();
  if (!parent.empty() && !fs::is_directory(parent, ec)) {
    stdOutput(parent + ": No such directory.");
    SHELL_LOG(2, L"directory %s is not exist. filepath='%s'", parent.c_str(), path.c_str());
    return 1;
  }
  if (fs::path(path).extension().string() != ".zip") path += ".zip";
  if (fs::exists(fs::symlink_status(path, ec))) {
    stdOutput(path + ": File already exists.");
    SHELL_LOG(2, L"%s is already exists.", path.c_str());
    return 1;
  }
  std::vector<std::string> devices;
  if (drive) {
    std::ifstream strs(jex::platform::host_path("/proc/scsi/sg/device_strs"));
    std::string line;
    for (int n = 0; std::getline(strs, line); ++n) {
      size_t head = line.find("QRS-K");
      if (head == std::string::npos) head = line.find("QLX-K");
      if (head == std::string::npos) continue;
      std::string word = line.substr(head, 15);
      word = word.substr(0, word.find_first_of(" \t"));
      if (isJEX(word)) devices.push_back("sg" + std::to_string(n));
    }
    stdOutput("Eject cartridge from drive.");
    stdOutput("Unable to get the log from drive a cartridge is injected.");
  }
  if (!answerCheck(yes, "Are you sure you want to export logs? [y/n]")) return 0;
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      stdOutput((boost::format("Cannot create log file '%1%': Permission denied.") % path).str());
      SHELL_LOG(2, L"%s open error", path.c_str());
      return 1;
    }
    ::close(fd);
    ::unlink(path.c_str());
  }
  stdOutput("Exporting logs.");
  stdOutput("Do not inject the cartridge; do not turn off the drive; do not disconnect cables during exporting.");
  spinnerStart("Processing...", false);
  if (!devices.empty()) {
    const std::string folder = jexshell::getLogFolder(3);
    if (const UTIL_RESULT gc = WQDUtility::driveLogDelete(folder); gc != 0)
      SHELL_LOG(2, L"Drivelog GC error result=0x%08X", gc);
    for (const std::string& dev : devices) {
      const std::string device = "/dev/" + dev;
      utility = std::make_unique<WQDUtility>(device, this);
      std::string name;
      UTIL_RESULT r = utility->makeDriveLogFileName(folder, 0xA00000u, name);
      if (r != 0) {
        SHELL_LOG(2, L"Make drivelog filename error %s result=0x%08X", device.c_str(), r);
        continue;
      }
      r = utility->outputDriveLog(name, true);
      if (r != 0) SHELL_LOG(2, L"Drivelog output error %s %s result=0x%08X", device.c_str(), name.c_str(), r);
    }
    utility.reset();
  }
  (void)WQDUtility::checkUSB();
  const bool ok = WQDUtility::logExportImpl(path, exportFiles(::getuid() == 0), ::getuid(), ::getgid());
  spinnerEnd();
  if (ok) {
    stdOutput("Export completed.");
    return 0;
  }
  stdOutput("Export incompleted.");
  stdOutput("Export is discontinued due to an error.");
  return 1;
}
