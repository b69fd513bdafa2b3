// Time and permission conversions of the agent, and the names of a clip's
// companion files (KLV, NRT and proxy) derived from its path.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>

// A calendar time as the file API carries it; the first field is not used
// by the conversion.
struct _ZORM_TIMESTAMP {
  int16_t unused;
  int16_t year;
  int16_t month;  // 1-12
  int16_t day;
  int16_t hour;
  int16_t minute;
  int16_t second;
  int16_t millisecond;
};
static_assert(sizeof(_ZORM_TIMESTAMP) == 16);

class UACommon {
 public:
  // Now, in whole seconds.
  static timespec Now2timespec();
  // The calendar time taken as UTC.
  static timespec ZORMTimeStamp2timespec(const _ZORM_TIMESTAMP& stamp);
  // Mode and file flags of the file API's attribute bits.
  static void GetPermission(uint32_t attributes, bool unused, mode_t& mode, uint32_t& flags);

  static std::wstring getKLVFilePath(const std::wstring& path);
  static std::wstring getNRTFilePath(const std::wstring& path, bool appleDouble);
  static std::wstring getProxyFilePath(const std::wstring& path);
};
