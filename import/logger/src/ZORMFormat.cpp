// Message-text helpers: boost.format takes each value from its own type.
#include <cwchar>

#include <boost/format.hpp>

#include "ZORMLogger.h"

namespace ZORMLogger {

// The wide printf family returns a negative value when the text does not fit, so the last cell is
// terminated and the part that fitted is kept: 5000 letters come back as kMaxLineLength of them.
std::wstring formatString(const wchar_t* format, const char* value) {
  wchar_t buf[kMaxLineLength + 1];
  buf[0] = L'\0';
  if (SWPRINTF(buf, format, value) < 0) buf[kMaxLineLength] = L'\0';
  return buf;
}

// Unlike the narrow overload this one does not cut the text. Boost throws when the format has more
// or fewer directives than values, as "%d %d" with one value does.
std::wstring formatString(const wchar_t* format, const wchar_t* value) { return (boost::wformat(format) % value).str(); }

std::wstring formatLetter(const wchar_t* format, const char& value) { return (boost::wformat(format) % value).str(); }

std::wstring formatLetter(const wchar_t* format, const wchar_t& value) { return (boost::wformat(format) % value).str(); }

std::wstring formatUint32(const wchar_t* format, uint32_t value) { return (boost::wformat(format) % value).str(); }

std::wstring formatLong(const wchar_t* format, int64_t value) { return (boost::wformat(format) % value).str(); }

std::wstring formatInt(const wchar_t* format, int32_t value) { return (boost::wformat(format) % value).str(); }

std::wstring formatDate(const wchar_t* format, int32_t a, int32_t b, int32_t c) {
  return (boost::wformat(format) % a % b % c).str();
}

std::wstring L_TOTAL_NUMBER_OF_BYTES(uint64_t bytes) { return (boost::wformat(L"%llu bytes") % bytes).str(); }

}  // namespace ZORMLogger
