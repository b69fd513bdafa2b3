// Operation-log records of the file API: kind-1 (success) and kind-3
// (failure) records of opens, creations, closes and failed reads and
// writes, the operator-event lines of failures, and the plain lines of
// deletions and attribute changes. The tools' log readers pick these out
// of the log files, so their texts are fixed.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "open_type_for_log.h"
#include "writer_errors.h"

namespace KVXCOREAPI_LOG {

// "{ZEVUVOR_LOG}[<kind>]{YYYY:MM:DD}[hh:mm:ss:ccc.mmm]" for the time `now`
// (UTC; centiseconds and hundreds of microseconds).
std::wstring recordPrefix(int kind, const struct timespec& now);
// The same for the real-time clock now.
std::wstring recordPrefix(int kind);

// "File: <last component of path>".
std::wstring L_FILE_PATH(const std::wstring& path);
// "UniqueID: <hex>".
std::wstring L_FILE_UNIQUE_ID(uint64_t uniqueId);
std::wstring L_HANDLE(int64_t handle);
std::wstring L_ERROR(ZORM_ERROR error);

// The record facts of one call.
struct CallFacts {
  const char* signature;       // the call's signature text, the log line's function name
  std::wstring tag;            // volume tag
  ZORM_ERROR lastError = 0;
  uint32_t rawStatus = 0;      // write-engine status returned with the call
  bool writeError = false;     // a write command failed during the call
};

void createFileRecord(const CallFacts& f, bool ok, OpenTypeForLog kind, bool createOnly, const std::wstring& path,
                      uint64_t uniqueId, int64_t handle);
void closeHandleRecord(const CallFacts& f, bool ok, OpenTypeForLog kind, int64_t handle, int64_t size, bool synced);
void readFileRecord(const CallFacts& f, const std::wstring& path, uint64_t uniqueId, int64_t handle);
void writeFileRecord(const CallFacts& f, int64_t handle, uint64_t uniqueId);
void deleteFileLine(const CallFacts& f, bool ok, const std::wstring& path, uint64_t uniqueId);
void setFileInformationLine(const CallFacts& f, bool ok, const std::wstring& path, uint64_t uniqueId);

}  // namespace KVXCOREAPI_LOG
