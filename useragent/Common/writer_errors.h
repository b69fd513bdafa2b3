// The user agent's error vocabularies and their conversions: write-engine
// results to file-API errors, file-API errors to errno, the texts of both,
// the outcome record of a writer operation, the writer exceptions, and the
// per-thread first error of the write engine.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "ywe_result.h"

// Error code of the file API (0 = none).
typedef int64_t ZORM_ERROR;

// One row of the file API's error texts.
struct ZORM_ERROR_ITEM {
  ZORM_ERROR code;
  const wchar_t* message;
};
// The 42 rows of error texts.
extern const ZORM_ERROR_ITEM error_item[];
extern const size_t error_item_count;
// The text of a code, "not defined error" without a row.
const wchar_t* getZormErrorMessage(ZORM_ERROR code);

// errno of a failed file-API call: `context` (a multiple of 100000) names
// the call. Error 0 answers the current errno.
int GetErrorZormToPosix(int context, ZORM_ERROR error);

// File-API call contexts of GetErrorZormToPosix.
namespace ZormContext {
constexpr int CloseVolume = 200000;
constexpr int CreateFile = 300000;
constexpr int CloseHandle = 400000;
constexpr int ReadFile = 1500000;
constexpr int SetFilePointer = 1700000;
constexpr int WriteFile = 1800000;
constexpr int GetFileInformationWithHandle = 1900000;
constexpr int SetEndOfFile = 2500000;
constexpr int SetFileInformationWithHandle = 2600000;
constexpr int FlushVolumeBuffers = 2700000;
}  // namespace ZormContext

// File-API error of a write-engine result; -1 when it has no row.
ZORM_ERROR writerError2ZORMError(YWE_RESULT value);

namespace KVXCOREAPI_LOG {
extern const ZORM_ERROR_ITEM error_items[];
extern const size_t error_items_count;
// The operation log's reason for a code; null when there is none.
const wchar_t* getErrorReason(ZORM_ERROR code);
}  // namespace KVXCOREAPI_LOG

// A writer-layer failure: its text, the engine's result, the repair state
// and where it was thrown.
class ZORMWriterException : public std::domain_error {
 public:
  typedef uint32_t ZORMREPAIR_STATUS;

  ZORMWriterException(const std::string& message, YWE_RESULT writerStatus, const std::wstring& file,
                      const std::string& function, int line, ZORMREPAIR_STATUS repair = 0);
  YWE_RESULT writerStatus() const { return m_writerStatus; }
  ZORMREPAIR_STATUS repairStatus() const { return m_repairStatus; }
  const std::wstring& file() const { return m_file; }
  const std::string& function() const { return m_function; }
  int line() const { return m_line; }

 private:
  YWE_RESULT m_writerStatus;
  ZORMREPAIR_STATUS m_repairStatus;
  std::wstring m_file;
  std::string m_function;
  int m_line;
};

namespace ZORMWriter {
// text: message + " (" + code + ")".
class SDKException : public std::runtime_error {
 public:
  SDKException(const std::string& message, int64_t code);
  int64_t error() const { return m_code; }

 private:
  int64_t m_code;
};
}  // namespace ZORMWriter

// The outcome of one writer operation.
class WriterStatus {
 public:
  // 0 success; 3 failure; 4-6 a writer exception with repair 1-3; 7 not set.
  enum STATUS { SUCCESS = 0, FAILURE = 3, REPAIR_1 = 4, REPAIR_2 = 5, REPAIR_3 = 6, NOT_SET = 7 };

  WriterStatus();
  explicit WriterStatus(STATUS s);
  explicit WriterStatus(const std::exception& e);
  explicit WriterStatus(ZORM_ERROR e);
  explicit WriterStatus(const ZORMWriterException& x);
  WriterStatus(YWE_RESULT value, STATUS s);

  STATUS status() const { return m_status; }
  ZORM_ERROR error() const { return m_error; }
  const std::wstring& message() const { return m_message; }
  YWE_RESULT writerStatus() const { return m_writerStatus; }

  static std::wstring makeErrorMessage(ZORM_ERROR error, YWE_RESULT value);
  static std::wstring getExceptionLogMessage(const ZORMWriterException& x);
  static std::wstring getCppExceptionLogMessage(const std::exception& e);
  static std::wstring getUnknownExceptionLogMessage();

 private:
  STATUS m_status;
  ZORM_ERROR m_error;
  std::wstring m_message;
  YWE_RESULT m_writerStatus;
};

namespace RQTKYWE {
struct VolumeManagerStatus {
  YWE_RESULT result;
  YWEREPAIR_STATUS repair;
};
}  // namespace RQTKYWE

namespace VolumeManagerWrapper {
[[noreturn]] void throwExceptionFunc(const char* message, YWE_RESULT value, const std::wstring& file,
                                     const char* function, int line);
[[noreturn]] void throwExceptionFunc(const char* message, const RQTKYWE::VolumeManagerStatus& status,
                                     const std::wstring& file, const char* function, int line);
[[noreturn]] void throwExceptionZORMCodeFunc(const char* message, uint32_t code, const std::wstring& file,
                                             const char* function, int line);
ZORMWriterException::ZORMREPAIR_STATUS repairStatusConv(YWEREPAIR_STATUS repair);
std::wstring getVolumeManagerStatusMessage(const RQTKYWE::VolumeManagerStatus& status);
}  // namespace VolumeManagerWrapper

#define ZORM_WIDEN2(x) L##x
#define ZORM_WIDEN(x) ZORM_WIDEN2(x)
// Throws a ZORMWriterException for an engine result (or status record).
#define ZORM_THROW_WRITER(message, value) \
  ::VolumeManagerWrapper::throwExceptionFunc((message), (value), ZORM_WIDEN(__FILE__), __func__, __LINE__)

// The per-thread record of the engine's first system error and the
// failed-write mark. A thread has none until something records into it;
// it is freed with the thread.
namespace ZORMWriterLastError {

struct LastError {
  uint32_t writeErrorFlag = 0;  // low byte: a write to the volume failed
  int32_t firstError = 0;       // first errno recorded, 0 = none
};

// The calling thread's record, null when it has none.
LastError* lastError();

class ZORMLastErrorManager {
 public:
  // Creates the record with `error`, fills an empty one, keeps a first one.
  static void set(int error);
  // The record, created empty when missing.
  static LastError& ensure();
  // Error number back to 0 (the record is created when missing).
  static void clearError();
  // Both words back to 0, when the thread has a record.
  static void clear();
  // Drops the record, as a new thread has none (a kept thread's next body).
  static void forget();
  static void setWriteFailed();
  static void clearWriteFailed();
};

}  // namespace ZORMWriterLastError
