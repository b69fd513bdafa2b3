// The one place where library exceptions become result codes.
#pragma once

#include <exception>
#include <utility>

#include "ZORMLogger.h"
#include "UtilResult.h"

namespace WqdUtilityLib {

// Runs `op` and returns its result; a thrown library exception gives its
// code, a standard exception 0x00010001, anything else 0x00010002, each logged
// with the caller's place.
template <typename Op>
UTIL_RESULT convertException(const wchar_t* source, const char* function, int line, Op&& op) {
  try {
    return std::forward<Op>(op)();
  } catch (const WQDUtilityLibException& e) {
    ::ZORMLogger::WriteLog(1, ::ZORMLogger::LEVEL_D, ::ZORMLogger::MODULE_JEXUTILITY, source, function, line,
                           L"WQDUtilityLibException result=0x%08X throw at path=%ls function=%s line=%u",
                           e.getResult(), e.getPath().c_str(), e.getFunction().c_str(),
                           static_cast<unsigned>(e.getLine()));
    return e.getResult();
  } catch (const std::exception& e) {
    ::ZORMLogger::WriteLog(1, ::ZORMLogger::LEVEL_I, ::ZORMLogger::MODULE_JEXUTILITY, source, function, line,
                           L"std::exception: what()=%hs", e.what());
    return result::STD_EXCEPTION;
  } catch (...) {
    ::ZORMLogger::WriteLog(1, ::ZORMLogger::LEVEL_I, ::ZORMLogger::MODULE_JEXUTILITY, source, function, line,
                           L"unknown exception");
    return result::UNKNOWN_EXCEPTION;
  }
}

}  // namespace WqdUtilityLib

#define UL_CONVERT(...) \
  ::WqdUtilityLib::convertException(ZORM_WIDEN(__FILE__), __PRETTY_FUNCTION__, __LINE__, __VA_ARGS__)
