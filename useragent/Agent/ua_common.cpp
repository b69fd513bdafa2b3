/*
 * Turns attribute bits and calendar times into their POSIX forms, and derives companion file names
 * purely by rewriting path text, without asking the file system. The name functions share one
 * shape: split at the last slash, change the name, join again, log and return. Extensions are
 * matched in any case by searching an upper-cased copy and cutting the original at the position
 * found.
 */
#include "ua_common.h"

#include <sys/time.h>

#include <cwctype>
#include <regex>

#include "ua_log.h"

namespace {

constexpr uint32_t ATTR_READONLY = 0x01;
constexpr uint32_t ATTR_EXECUTABLE = 0x08;
constexpr uint32_t ATTR_DIRECTORY = 0x10;
constexpr uint32_t UF_IMMUTABLE_FLAG = 2;

// Converts one character to one character, so the length stays the same and a position found in
// the result is valid in the original.
std::wstring upper(const std::wstring& text) {
  std::wstring out(text);
  for (wchar_t& c : out) c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
  return out;
}

// The suffix must be given in upper case, since only the text is raised. The size test has to come
// first: the subtraction is unsigned and would wrap for a shorter text.
bool endsWithNoCase(const std::wstring& text, const std::wstring& suffix) {
  return text.size() >= suffix.size() && upper(text.substr(text.size() - suffix.size())) == suffix;
}

// Replaces the last `what` (any case) in `text`; unchanged when absent.
std::wstring replaceLastNoCase(const std::wstring& text, const std::wstring& what, const std::wstring& with) {
  // `what` must be upper-case too, or it is never found.
  const size_t at = upper(text).rfind(what);
  if (at == std::wstring::npos) return text;
  return text.substr(0, at) + with + text.substr(at + what.size());
}

struct SplitPath {
  std::wstring dir;   // up to and without the last '/'
  std::wstring name;  // after it
  // Tells "/a", whose folder part is empty, from "a", which has none, so that join restores the
  // slash only for the first.
  bool hasDir = false;
};

SplitPath split(const std::wstring& path) {
  SplitPath s;
  const size_t slash = path.rfind(L'/');
  if (slash == std::wstring::npos) {
    s.name = path;
  } else {
    s.dir = path.substr(0, slash);
    s.name = path.substr(slash + 1);
    s.hasDir = true;
  }
  return s;
}

std::wstring join(const SplitPath& s) { return s.hasDir ? s.dir + L"/" + s.name : s.name; }

}  // namespace

timespec UACommon::Now2timespec() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  timespec ts{};
  ts.tv_sec = tv.tv_sec;
  ts.tv_nsec = 0;
  return ts;
}

timespec UACommon::ZORMTimeStamp2timespec(const _ZORM_TIMESTAMP& stamp) {
  tm t{};
  // tm counts years from 1900 and months from 0, so 2001-09 is stored as 101 and 8.
  t.tm_year = stamp.year - 1900;
  t.tm_mon = stamp.month - 1;
  t.tm_mday = stamp.day;
  t.tm_hour = stamp.hour;
  t.tm_min = stamp.minute;
  t.tm_sec = stamp.second;
  timespec ts{};
  // timegm reads the fields as UTC; mktime would shift them by the local time zone.
  ts.tv_sec = timegm(&t);
  ts.tv_nsec = static_cast<long>(stamp.millisecond) * 1000000L;
  return ts;
}

void UACommon::GetPermission(uint32_t attributes, bool, mode_t& mode, uint32_t& flags) {
  const bool readOnly = (attributes & ATTR_READONLY) != 0;
  if (attributes & ATTR_DIRECTORY) {
    mode = readOnly ? 0555 : 0777;
  } else {
    mode = readOnly ? 0444 : 0666;
    // Applied after read-only, so 0x09 gives 0444 | 0111 = 0555.
    if (attributes & ATTR_EXECUTABLE) mode |= 0111;
  }
  flags = readOnly ? UF_IMMUTABLE_FLAG : 0;
  UA_LOG_JEXC(UaLog::DEBG, L"(tid=%08x)Permission mode=%04o flag=%d", UaLog::threadTag(), static_cast<unsigned>(mode),
              static_cast<int>(flags));
}

std::wstring UACommon::getKLVFilePath(const std::wstring& path) {
  SplitPath s = split(path);
  // The end test keeps a ".MXF" in the middle of a name from being replaced.
  if (endsWithNoCase(s.name, L".MXF")) s.name = replaceLastNoCase(s.name, L".MXF", L"M02.KLV");
  const std::wstring out = join(s);
  UA_LOG_JEXC(UaLog::INFO, L"(tid=%08x)Original=%ls KLV File=%ls\n", UaLog::threadTag(), path.c_str(), out.c_str());
  return out;
}

std::wstring UACommon::getNRTFilePath(const std::wstring& path, bool appleDouble) {
  SplitPath s = split(path);
  if (endsWithNoCase(s.name, L".SMI")) {
    static const std::wregex plain(L"^E\\d\\d\\d\\dE01.SMI$");
    static const std::wregex doubled(L"^._E\\d\\d\\d\\dE01.SMI$");
    // The search runs from the end because the digits can form the same text: "E0101E01.SMI" must
    // lose its second "E01" and become "E0101.SMI", then "E0101M01.XML".
    if (std::regex_match(s.name, appleDouble ? doubled : plain)) s.name = replaceLastNoCase(s.name, L"E01", L"");
    s.name = replaceLastNoCase(s.name, L".SMI", L"M01.XML");
  } else {
    s.name = replaceLastNoCase(s.name, L".MXF", L"M01.XML");
  }
  const std::wstring out = join(s);
  UA_LOG_JEXC(UaLog::INFO, L"(tid=%08x)Original=%ls NRT File=%ls\n", UaLog::threadTag(), path.c_str(), out.c_str());
  return out;
}

std::wstring UACommon::getProxyFilePath(const std::wstring& path) {
  SplitPath s = split(path);
  std::wstring out = path;
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix test.
  if (s.hasDir && upper(s.dir).rfind(L"/CLIP", 0) == 0) {
    s.dir = L"/Sub";
    s.name = replaceLastNoCase(s.name, L".MXF", L"S01.MXF");
    out = join(s);
  }
  UA_LOG_JEXC(UaLog::INFO, L"(tid=%08x)Original=%ls Proxy File=%ls\n", UaLog::threadTag(), path.c_str(),
              out.c_str());
  return out;
}
