/*
 * Finds the dates that have log entries and hands the entries of one date to a handler. LogReader
 * makes one object per source description and passes each call on to all of them. The dates must
 * be listed first: that step fills the file list or the entry store from which getLogMessage
 * works, and without it nothing is delivered. Sources with dated file names parse their files only
 * when a date is asked for; keyword sources parse everything while listing and keep the entries in
 * memory. Both cut messages down with messageOnly.
 */
#include "LogReader.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <boost/date_time/c_local_time_adjustor.hpp>
#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/iostreams/device/file.hpp>
#include <boost/iostreams/filter/bzip2.hpp>
#include <boost/iostreams/filtering_stream.hpp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string_view>

#include "ZORMLogger.h"

#define LR_LOG(level, ...) ZORM_LOG(::ZORMLogger::level, ::ZORMLogger::MODULE_JEXUTILITY, __VA_ARGS__)
#define LR_THROW(code) \
  throw ::WqdUtilityLib::WQDUtilityLibException((code), ZORM_WIDEN(__FILE__), __PRETTY_FUNCTION__, __LINE__)

namespace WqdUtilityLib {

namespace pt = boost::posix_time;
namespace gr = boost::gregorian;

namespace {

constexpr UTIL_RESULT kBadSource = 0x0B000102;

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Feeds every line of one file to `parse`; a ".bz2" file is decompressed on
// the way. An error stops this file only.
template <typename Parse>
void parseLogFile(const std::string& path, Parse parse) {
  std::ifstream file(path, std::ios::in | std::ios::binary);
  if (!file) {
    LR_LOG(LEVEL_I, L"logfile(%hs) not opened", path.c_str());
    return;
  }
  try {
    // The decompressor must be pushed before the file, because the file is the end of the chain.
    // The chain refers to the file stream and is destroyed before it.
    boost::iostreams::filtering_istream in;
    if (endsWith(path, ".bz2")) in.push(boost::iostreams::bzip2_decompressor());
    in.push(file);
    // Exceptions from parse end up in the catch below too: an impossible date in one record drops
    // the rest of its file, while the lines before it have already been handled.
    for (std::string line; std::getline(in, line);) parse(line);
  } catch (const std::exception& e) {
    LR_LOG(LEVEL_I, L"logfile(%hs) std::exception what=%hs", path.c_str(), e.what());
  }
}

// The time of a keyword record: its own date and time, from UTC when asked.
pt::ptime recordTime(const LogTypeSysLog::result& r, bool utc) {
  const gr::date day(static_cast<unsigned short>(r.year), static_cast<unsigned short>(r.month),
                     static_cast<unsigned short>(r.day));  // raises on an impossible date
  pt::ptime t(day, pt::hours(static_cast<long>(r.hour)) + pt::minutes(static_cast<long>(r.minute)) +
                       pt::seconds(static_cast<long>(r.second)) +
                       pt::milliseconds(static_cast<long>(r.millisecond)) +
                       pt::microseconds(static_cast<long>(r.microsecond)));
  // This can move the record to another day: 23:59:59 UTC is 05:29:59 of the next day in a zone 5
  // h 30 min ahead.
  if (utc) t = boost::date_time::c_local_adjustor<pt::ptime>::utc_to_local(t);
  return t;
}

// The record after a keyword: " [%c] {y:m:d} [h:m:s:ms.us] ", blanks matching any white space.
bool scanRecord(const char* at, LogTypeSysLog::result& r) {
  unsigned long v[8] = {};
  int pos = -1;
  const int n = std::sscanf(at, " [%c] {%lu:%lu:%lu} [%lu:%lu:%lu:%lu.%lu] %n", &r.letter, &v[0], &v[1], &v[2], &v[3],
                            &v[4], &v[5], &v[6], &v[7], &pos);
  // The letter and eight numbers make nine conversions; %n is not counted. It sets pos only once
  // the closing "]" has matched, so a negative pos means the record was cut short.
  if (n != 9 || pos < 0) return false;
  r.year = v[0], r.month = v[1], r.day = v[2], r.hour = v[3], r.minute = v[4], r.second = v[5];
  r.millisecond = v[6], r.microsecond = v[7];
  r.position = pos;
  return true;
}


// The program's logger writes, after the time, where a line was written:
// "PID:n " or "[X:nnnnnnnn] ", "file.cpp:38 ", "function() " (a bare "() "
// when it was given none) and "DRV[x:] ". The reader hands on the message.
std::string messageOnly(const char* text) {
  std::string_view s(text);
  auto drop = [&s](size_t n) {
    s.remove_prefix(n);
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  };
  auto digitsFrom = [&s](size_t i) {
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i;
  };
  if (s.starts_with("PID:")) {
    const size_t end = digitsFrom(4);
    if (end > 4 && end < s.size() && s[end] == ' ') drop(end);
  } else if (s.size() > 4 && s[0] == '[' && s[2] == ':') {
    // In "[c:00000042] x" the digits start at index 3 and end is 11, the place of the "]".
    const size_t end = digitsFrom(3);
    if (end > 3 && end + 1 < s.size() && s[end] == ']' && s[end + 1] == ' ') drop(end + 1);
  }
  bool located = false;
  // Looks for a word such as "x.cpp:1": a dot before the last colon and only digits after it.
  // Without such a word only a leading bare "()" is taken off, which keeps brackets inside an
  // ordinary message from being cut.
  const size_t blank = s.find(' ');
  if (blank != std::string_view::npos) {
    const std::string_view word = s.substr(0, blank);
    const size_t colon = word.rfind(':');
    if (colon != std::string_view::npos && colon > 0 && word.find('.') < colon && colon + 1 < word.size() &&
        word.find_first_not_of("0123456789", colon + 1) == std::string_view::npos) {
      drop(blank);
      located = true;
    }
  }
  // The function's name ends with the "()" the logger adds, outside any
  // bracket of the name, right after the name's own argument list or
  // "[with ...]" (a name that ends in a qualifier takes the first "() ").
  if (s.starts_with("() ") || s == "()") {
    drop(2);
  } else if (located) {
    // For "void A::f() [with T = int]() DRV[b:] Write failed()" the "()" behind f sets first, as a
    // blank follows; the one behind "]" then sets after and ends the loop, so the "()" of the
    // message is never reached.
    int depth = 0;
    size_t first = std::string_view::npos, after = std::string_view::npos;
    for (size_t i = 0; i + 1 < s.size() && after == std::string_view::npos; ++i) {
      const char c = s[i];
      if (depth == 0 && c == '(' && s[i + 1] == ')' && (i + 2 == s.size() || s[i + 2] == ' ')) {
        if (first == std::string_view::npos) first = i + 2;
        if (i > 0 && (s[i - 1] == ')' || s[i - 1] == ']')) after = i + 2;
      }
      if (c == '(' || c == '[') ++depth;
      if ((c == ')' || c == ']') && depth > 0) --depth;
    }
    if (after != std::string_view::npos) {
      drop(after);
    } else if (first != std::string_view::npos) {
      drop(first);
    }
  }
  if (s.starts_with("DRV[")) {
    const size_t end = s.find(":] ");
    if (end != std::string_view::npos) drop(end + 2);
  }
  return std::string(s);
}
}  // namespace

logTypeBase::logTypeBase(const std::vector<std::string>& letters, std::string folder, std::string pattern)
    : folder_(std::move(folder)), pattern_(std::move(pattern)), letters_(letters) {}

bool logTypeBase::isValidLogtype(char letter) const {
  for (const auto& l : letters_)
    if (l.size() == 1 && l[0] == letter) return true;
  return false;
}

// The paths come in the order the folder yields them, not sorted. A folder that cannot be opened
// gives an empty list.
void logTypeBase::getLogFileList(std::vector<std::string>& paths) const {
  paths.clear();
  DIR* dir = ::opendir(folder_.c_str());
  if (dir == nullptr) return;
  while (const dirent* e = ::readdir(dir)) {
    const std::string path = folder_ + "/" + e->d_name;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (::fnmatch(pattern_.c_str(), e->d_name, 0) != 0) continue;
    paths.push_back(path);
  }
  ::closedir(dir);
}

LogTypeFile::LogTypeFile(const std::vector<std::string>& letters, const WQDUtility::LogFile& source)
    : logTypeBase(letters, source.folder, source.pattern), keywords_(source.keywords) {}

// "JEXLIB_20240105_02.log" has no "-", so the text after the first "_" is the date and 02 the
// continuation number. A number below 2 or with other characters behind it, as in "_1" or "_x",
// makes the name count as undated. A name with a "-" is cut there instead.
bool LogTypeFile::dateOfName(const std::string& fileName, LogDate& date) {
  std::string name = fileName;
  if (endsWith(name, ".bz2")) name.resize(name.size() - 4);  // a compressed rotation keeps its date
  const size_t dot = name.rfind('.');
  const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  size_t s = stem.find('-');
  if (s == std::string::npos) s = stem.find('_');
  s = s == std::string::npos ? 0 : s + 1;
  std::string text;
  const size_t under = stem.find('_', s);
  if (under == std::string::npos) {
    text = stem.substr(s);
  } else {
    text = stem.substr(s, under - s);
    const std::string number = stem.substr(under + 1);
    char* end = nullptr;
    const unsigned long n = number.empty() ? 0 : std::strtoul(number.c_str(), &end, 10);
    if (number.empty() || *end != '\0' || n < 2) return false;
  }
  // A wrong length only skips the file. Eight characters that are no real date raise an exception
  // that nothing here catches, so it ends the listing of all sources.
  if (text.size() != 8) return false;
  date = gr::from_undelimited_string(text);  // raises on an impossible date
  return true;
}

void LogTypeFile::pushLogDates(LogDateSet& dates) {
  // Starting afresh keeps a second listing from adding each file twice.
  files_.clear();
  std::vector<std::string> paths;
  getLogFileList(paths);
  for (const auto& path : paths) {
    LogDate date;
    if (!dateOfName(path.substr(path.rfind('/') + 1), date)) continue;
    dates.insert(date);
    files_.emplace_back(path, date);
  }
}

bool LogTypeFile::getLogMessage(WQDUtility::LogHandler& handler, const LogDate& date, const std::string& letters) {
  handler_ = &handler;
  date_ = date;
  // The letters of this call replace those given to the constructor. LogMessageParse gets only the
  // line and takes handler, date and letters from the members set here.
  letters_.clear();
  for (char c : letters) letters_.emplace_back(1, c);
  for (const auto& [path, day] : files_)
    if (day == date) parseLogFile(path, [this](const std::string& line) { LogMessageParse(line); });
  return true;
}

void LogTypeFile::LogMessageParse(const std::string& line) {
  const pt::ptime base(date_);
  const char* scan = line.c_str();
  for (const auto& k : keywords_) {
    const size_t at = line.find(k.text);
    if (at == std::string::npos || k.text.empty()) continue;
    // Moves past the keyword for good: if no full record fits there, or its letter is not wanted,
    // the short form below is tried from this place, not from the start of the line.
    scan = line.c_str() + at + k.text.size();
    LogTypeSysLog::result r;
    if (scanRecord(scan, r) && isValidLogtype(r.letter)) {
      (*handler_)(std::string(1, r.letter), recordTime(r, k.utc), messageOnly(scan + r.position));
      return;
    }
    break;  // the first keyword found decides
  }
  char letter = 0;
  unsigned long h = 0, m = 0, s = 0, ms = 0, us = 0;
  int pos = -1;
  if (std::sscanf(scan, "[%c] [%lu:%lu:%lu:%lu.%lu] %n", &letter, &h, &m, &s, &ms, &us, &pos) != 6 || pos < 0) return;
  if (!isValidLogtype(letter)) return;
  // The short form has no date of its own, so the day from the file name is the base. No
  // conversion from UTC takes place.
  const pt::ptime t = base + pt::hours(static_cast<long>(h)) + pt::minutes(static_cast<long>(m)) +
                      pt::seconds(static_cast<long>(s)) + pt::milliseconds(static_cast<long>(ms)) +
                      pt::microseconds(static_cast<long>(us));
  (*handler_)(std::string(1, letter), t, messageOnly(scan + pos));
}

LogTypeSysLog::LogTypeSysLog(const std::vector<std::string>& letters, const WQDUtility::LogFile& source)
    : logTypeBase(letters, source.folder, source.pattern), keywords_(source.keywords) {}

void LogTypeSysLog::pushLogDates(LogDateSet& dates) {
  entries_.clear();
  dates_ = &dates;
  std::vector<std::string> paths;
  getLogFileList(paths);
  for (const auto& path : paths) parseLogFile(path, [this](const std::string& line) { LogDateParse(line); });
  dates_ = nullptr;
}

void LogTypeSysLog::LogDateParse(const std::string& line) {
  for (const auto& k : keywords_) {
    const size_t at = line.find(k.text);
    if (at == std::string::npos || k.text.empty()) continue;
    const char* scan = line.c_str() + at + k.text.size();
    result r;
    // There is no short form here: a line whose first keyword is not followed by a wanted record
    // is dropped.
    if (!scanRecord(scan, r) || !isValidLogtype(r.letter)) return;
    const pt::ptime t = recordTime(r, k.utc);
    if (dates_ != nullptr) dates_->insert(t.date());
    entries_[t.date()].push_back(WQDUtility::LogMessage{std::string(1, r.letter), t, messageOnly(scan + r.position)});
    return;
  }
}

bool LogTypeSysLog::getLogMessage(WQDUtility::LogHandler& handler, const LogDate& date, const std::string& letters) {
  const auto it = entries_.find(date);
  if (it == entries_.end()) return true;
  // These letters can only narrow the choice, since records with a letter unknown to the
  // constructor were never stored.
  for (const auto& e : it->second)
    if (!e.level.empty() && letters.find(e.level[0]) != std::string::npos) handler(e.level, e.time, e.message);
  return true;
}

LogReader::LogReader(const std::vector<std::string>& letters, const WQDUtility::VecLogFile& sources) {
  for (const auto& s : sources) {
    if (s.type == 0) {
      sources_.push_back(std::make_unique<LogTypeFile>(letters, s));
    } else if (s.type == 1) {
      // A source of type 1 finds its records by keyword alone, so without one it could never
      // deliver anything.
      if (s.keywords.empty()) {
        LR_LOG(LEVEL_I, L"keywords is empty");
        LR_THROW(kBadSource);
      }
      sources_.push_back(std::make_unique<LogTypeSysLog>(letters, s));
    } else {
      LR_LOG(LEVEL_I, L"invalid logFileType=%u error", s.type);
      LR_THROW(kBadSource);
    }
  }
}

bool LogReader::getLogDateList(LogDateSet& dates) {
  // Cleared once here; the sources only insert, which makes the result the union of their dates.
  dates.clear();
  for (auto& s : sources_) s->pushLogDates(dates);
  return true;
}

bool LogReader::getLogMessage(WQDUtility::LogHandler& handler, const LogDate& date, const std::string& letters) {
  // Entries come source by source in the order of the descriptions, not sorted by time across
  // them.
  for (auto& s : sources_) s->getLogMessage(handler, date, letters);
  return true;
}

}  // namespace WqdUtilityLib
