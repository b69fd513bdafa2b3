// The few facade calls the commands share in one form: the information
// groups by flag, and the log families the shell browses and exports.
#pragma once

#include <string>
#include <vector>

#include "WQDUtility.h"

namespace jexshell {

using WqdUtilityLib::UTIL_RESULT;
using WqdUtilityLib::WQDUtility;
using InfoView = WQDUtility::Information;

struct InfoSelect {
  bool drive = false, hours = false, alarm = false, mount = false, media = false;
};

inline UTIL_RESULT getInformation(WQDUtility& u, const InfoSelect& want, InfoView& info) {
  WQDUtility::GetInformationSelect s;
  s.driveInformation = want.drive;
  s.hoursMeter = want.hours;
  s.alarmCode = want.alarm;
  s.mountInformation = want.mount;
  s.mediaInformation = want.media;
  return u.getInformation(s, info, nullptr);
}

// The folder of a log family (0 file system, 1 user agent, 2 library, 3 utility, 4 command line).
inline std::string getLogFolder(int kind) { return WQDUtility::getLogFolder(static_cast<WQDUtility::LogKind>(kind)); }

// The dates with operation-log entries, over the four browsed log families.
inline UTIL_RESULT getLogDateList(WQDUtility::LogDateSet& dates) {
  WQDUtility::VecLogFile sources;
  const auto add = [&](WQDUtility::LogKind kind, const char* pattern, bool keyword) {
    WQDUtility::LogFile f;
    f.type = 0;
    f.folder = WQDUtility::getLogFolder(kind);
    f.pattern = pattern;
    if (keyword) f.keywords.push_back({"{ZEVUVOR_LOG}", true});
    sources.push_back(f);
  };
  add(WQDUtility::LOG_FILESYSTEM, "LogMsg-*.log", true);
  add(WQDUtility::LOG_USERAGENT, "JEXUSERAGENT_*.log", false);
  add(WQDUtility::LOG_LIBRARY, "JEXLIB_*.log", false);
  add(WQDUtility::LOG_UTILITY, "JEXUTILITY_*.log", false);
  return WQDUtility::getLogDateList({"1", "2", "3"}, sources, dates);
}

}  // namespace jexshell
