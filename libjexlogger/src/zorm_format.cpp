// Wide formatting helpers of the agents (Boost.Format, wide).
#include <boost/format.hpp>

#include "jexlogger.h"

namespace {
// Each public overload ends here with its own value type, so the conversion follows the argument
// and not a length letter in the format. The fold feeds the values left to right, one per
// directive.
template <typename... A>
std::wstring fmt(const wchar_t* format, const A&... args) {
  // Null becomes an empty format, which has no place for a value, so Boost raises format_error.
  boost::wformat f(format != nullptr ? format : L"");
  (f % ... % args);
  // A directive still without a value raises here; a surplus value already raised at its %.
  return f.str();
}
}  // namespace

std::wstring ZORMLogger::formatLetter(const wchar_t* format, const char& value) { return fmt(format, value); }
std::wstring ZORMLogger::formatLetter(const wchar_t* format, const wchar_t& value) { return fmt(format, value); }
std::wstring ZORMLogger::formatString(const wchar_t* format, const char* value) { return fmt(format, value); }
std::wstring ZORMLogger::formatString(const wchar_t* format, const wchar_t* value) { return fmt(format, value); }
std::wstring ZORMLogger::formatUint32(const wchar_t* format, unsigned value) { return fmt(format, value); }
std::wstring ZORMLogger::formatLong(const wchar_t* format, long value) { return fmt(format, value); }
std::wstring ZORMLogger::formatInt(const wchar_t* format, int value) { return fmt(format, value); }
std::wstring ZORMLogger::formatDate(const wchar_t* format, int year, int month, int day) {
  return fmt(format, year, month, day);
}
