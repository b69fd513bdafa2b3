// The library's exception and result code: failures travel inside the
// library as this exception and leave the facade as a UTIL_RESULT.
#pragma once

#include <cstdint>
#include <string>

namespace WqdUtilityLib {

// 0 success; bits 31-24 the operation group, bits 15-0 the detail
// (0xFFFF: cancelled by the user). Codes: UtilResult.h.
using UTIL_RESULT = uint32_t;

// Thrown by value; deliberately not a std::exception, so a facade catch of
// std::exception never swallows it. Logs nothing itself: the thrower logs the
// reason, the catcher the four fields.
class WQDUtilityLibException {
 public:
  WQDUtilityLibException(UTIL_RESULT code, const std::wstring& path, const std::string& function, int line)
      : code_(code), path_(path), function_(function), line_(line) {}
  WQDUtilityLibException(const WQDUtilityLibException&) = default;
  virtual ~WQDUtilityLibException() = default;

  UTIL_RESULT getResult() const { return code_; }
  const std::wstring& getPath() const { return path_; }
  const std::string& getFunction() const { return function_; }
  int getLine() const { return line_; }

 private:
  UTIL_RESULT code_;
  std::wstring path_;
  std::string function_;
  int line_;
};

}  // namespace WqdUtilityLib
