// The outcome record of writer operations, the writer exceptions and the
// per-thread first error of the write engine.
#include <cstdio>
#include <cwchar>
#include <memory>
#include <sstream>

#include "ua_log.h"
#include "writer_errors.h"

namespace {

// Each byte becomes one wide character, with no UTF-8 decoding. The unsigned char cast keeps bytes
// from 0x80 up positive, so 0xE9 becomes 0x00E9 instead of being sign-extended. A null pointer
// gives an empty string.
std::wstring widen(const char* text) {
  std::wstring out;
  for (const char* p = text; p != nullptr && *p != '\0'; ++p) out.push_back(static_cast<unsigned char>(*p));
  return out;
}

// Lower-case digits without prefix or padding: 26 gives "1a". Eight digits and the terminator fit
// the buffer.
std::string hex(uint32_t value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", value);
  return buf;
}

}  // namespace

ZORMWriterException::ZORMWriterException(const std::string& message, YWE_RESULT writerStatus,
                                         const std::wstring& file, const std::string& function, int line,
                                         ZORMREPAIR_STATUS repair)
    : std::domain_error(message),
      m_writerStatus(writerStatus),
      m_repairStatus(repair),
      m_file(file),
      m_function(function),
      m_line(line) {}

namespace ZORMWriter {
SDKException::SDKException(const std::string& message, int64_t code)
    : std::runtime_error(message + " (" + std::to_string(code) + ")"), m_code(code) {}
}  // namespace ZORMWriter

// ---- WriterStatus ----------------------------------------------------------

WriterStatus::WriterStatus() : m_status(NOT_SET), m_error(-1), m_writerStatus(0) {}

// SUCCESS leaves error 0 and an empty message. Any other status gets the general error -1 with its
// text and a debug log line; the engine result stays 0 because none is known here.
WriterStatus::WriterStatus(STATUS s) : m_status(s), m_error(0), m_writerStatus(0) {
  if (s == SUCCESS) return;
  m_error = -1;
  m_message = getZormErrorMessage(m_error);
  UA_LOG_SDKC(UaLog::DEBG, L"WriterStatus::STATUS=%d\n", static_cast<int>(s));
}

// The exception's own text is dropped here; getCppExceptionLogMessage is the way to keep it.
// Overloads go by static type, so a ZORMWriterException caught as std::exception lands here and
// loses its engine result and repair state.
WriterStatus::WriterStatus(const std::exception&)
    : m_status(FAILURE), m_error(-3), m_message(getZormErrorMessage(-3)), m_writerStatus(0) {}

// The status is FAILURE whatever the code, 0 included.
WriterStatus::WriterStatus(ZORM_ERROR e)
    : m_status(FAILURE), m_error(e), m_message(getZormErrorMessage(e)), m_writerStatus(0) {}

// Repair states 1 to 3 are added to FAILURE, so repair 2 gives 3 + 2 = 5, REPAIR_2. Larger values
// fall back to FAILURE; without the cap a 4 would give 7 and read as NOT_SET. The message is built
// from m_error, which works because m_error is declared before m_message in the class.
WriterStatus::WriterStatus(const ZORMWriterException& x)
    : m_status(static_cast<STATUS>(FAILURE + (x.repairStatus() <= 3 ? x.repairStatus() : 0))),
      m_error(writerError2ZORMError(x.writerStatus())),
      m_message(makeErrorMessage(m_error, x.writerStatus())),
      m_writerStatus(x.writerStatus()) {}

WriterStatus::WriterStatus(YWE_RESULT value, STATUS s)
    : m_status(s),
      m_error(writerError2ZORMError(value)),
      m_message(makeErrorMessage(m_error, value)),
      m_writerStatus(value) {}

// The engine result is appended because the file-API text alone may not identify it: results
// without a row share -1. A result of 0x1A ends the text with " (0x0000001A)".
std::wstring WriterStatus::makeErrorMessage(ZORM_ERROR error, YWE_RESULT value) {
  wchar_t tail[32];
  std::swprintf(tail, sizeof tail / sizeof tail[0], L" (0x%08X)", value);
  return std::wstring(getZormErrorMessage(error)) + tail;
}

// Only the fixed-size part goes through the buffer; what() is appended afterwards, so a long text
// can't overflow or truncate it.
std::wstring WriterStatus::getExceptionLogMessage(const ZORMWriterException& x) {
  wchar_t head[128];
  std::swprintf(head, sizeof head / sizeof head[0], L"ZORMWriterException : writerStatus=0x%08X ZORMREPAIR_STATUS=%d what=",
                x.writerStatus(), static_cast<int>(x.repairStatus()));
  return std::wstring(head) + L"\"" + widen(x.what()) + L"\"";
}

std::wstring WriterStatus::getCppExceptionLogMessage(const std::exception& e) {
  return L"std::exception : what=\"" + widen(e.what()) + L"\"";
}

std::wstring WriterStatus::getUnknownExceptionLogMessage() { return L"unknown exception"; }

// ---- VolumeManagerWrapper --------------------------------------------------

namespace VolumeManagerWrapper {

// Repair 0 makes a WriterStatus built from this exception a plain FAILURE.
void throwExceptionFunc(const char* message, YWE_RESULT value, const std::wstring& file, const char* function,
                        int line) {
  throw ZORMWriterException(std::string(message) + " : YWE_RESULT=0x" + hex(value), value, file, function, line, 0);
}

// The repair state travels in the exception as well as in its text, so WriterStatus can later
// choose among REPAIR_1 to REPAIR_3.
void throwExceptionFunc(const char* message, const RQTKYWE::VolumeManagerStatus& status, const std::wstring& file,
                        const char* function, int line) {
  throw ZORMWriterException(
      std::string(message) + " : YWE_RESULT=0x" + hex(status.result) + " YWEREPAIR_STATUS=0x" + hex(status.repair),
      status.result, file, function, line, repairStatusConv(status.repair));
}

// The code takes the engine result's place in the exception and the message is kept without a code
// appended.
void throwExceptionZORMCodeFunc(const char* message, uint32_t code, const std::wstring& file, const char* function,
                                int line) {
  throw ZORMWriterException(message, code, file, function, line, 0);
}

ZORMWriterException::ZORMREPAIR_STATUS repairStatusConv(YWEREPAIR_STATUS repair) { return repair; }

std::wstring getVolumeManagerStatusMessage(const RQTKYWE::VolumeManagerStatus& status) {
  wchar_t text[64];
  std::swprintf(text, sizeof text / sizeof text[0], L"yweresult=0x%08X repairStatus=%d", status.result,
                static_cast<int>(status.repair));
  return text;
}

}  // namespace VolumeManagerWrapper

// ---- ZORMWriterLastError ---------------------------------------------------

namespace ZORMWriterLastError {

namespace {
// Starts null on each thread and is reached only by its own thread, so no lock is needed.
thread_local std::unique_ptr<LastError> t_record;
}  // namespace

// The pointer is good until forget() or the end of the thread.
LastError* lastError() { return t_record.get(); }

LastError& ZORMLastErrorManager::ensure() {
  if (!t_record) t_record = std::make_unique<LastError>();
  return *t_record;
}

// The first non-zero error wins: set(5) followed by set(28) leaves 5. set(0) creates the record
// but leaves it open for a later error.
void ZORMLastErrorManager::set(int error) {
  LastError& r = ensure();
  if (r.firstError == 0) r.firstError = error;
}

void ZORMLastErrorManager::clearError() { ensure().firstError = 0; }

// Unlike clearError(), this doesn't allocate a record just to zero it.
void ZORMLastErrorManager::clear() {
  if (!t_record) return;
  t_record->writeErrorFlag = 0;
  t_record->firstError = 0;
}

// References obtained from ensure() dangle after this.
void ZORMLastErrorManager::forget() { t_record.reset(); }

// Independent of firstError: neither setter changes the other's word.
void ZORMLastErrorManager::setWriteFailed() { ensure().writeErrorFlag = 1; }

void ZORMLastErrorManager::clearWriteFailed() { ensure().writeErrorFlag = 0; }

}  // namespace ZORMWriterLastError
