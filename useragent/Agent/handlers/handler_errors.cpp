/*
 * Turns failed file-API calls and C++ exceptions into log lines and errno values for the request
 * handlers. The file API keeps only its last error, so a handler must come here straight after the
 * call that failed, before it makes another. The error's text is fetched only for the log; the
 * errno is worked out separately, so a missing message does not change the answer.
 */
#include "handler_errors.h"

#include <string>
#include <vector>

#include "writer_errors.h"

namespace {

// The last error's code and message, cut after 256 characters; false when
// there is none to log.
bool lastErrorText(ZORM_ERROR& code, std::wstring& message) {
  if (KVXAPI_GetLastError() == 0) return false;
  uint32_t needed = 0;
  // The first call only asks for the length and the second fetches the text. The extra zeroed
  // element keeps the buffer terminated even if the length leaves out the terminator, which the
  // assign below relies on.
  KVXAPI_GetLastErrorWithMessage(nullptr, 0, &needed);
  if (needed == 0) return false;
  std::vector<wchar_t> buffer(static_cast<size_t>(needed) + 1, L'\0');
  code = KVXAPI_GetLastErrorWithMessage(buffer.data(), needed, nullptr);
  message.assign(buffer.data());
  if (message.size() > 256) message.resize(256);
  return true;
}

}  // namespace

void ZORMAPI_Error(const char* name) {
  ZORM_ERROR code = 0;
  std::wstring message;
  if (!lastErrorText(code, message)) return;
  UA_LOG_JEXC(UaLog::ERR, L"{%hs}(tid=%08x)%ls err=%d (%hs)\n", "kvxudfsr", UaLog::threadTag(), message.c_str(),
              static_cast<int>(code), name);
  UA_LOG_JEXC(UaLog::ERR, L"(tid=%08x)%hs err=%d msg=%ls\n", UaLog::threadTag(), name, static_cast<int>(code),
              message.c_str());
}

void ZORMAPI_Warn(const char* name) {
  ZORM_ERROR code = 0;
  std::wstring message;
  if (!lastErrorText(code, message)) return;
  UA_LOG_JEXC(UaLog::WARN, L"(tid=%08x)%hs err=%d msg=%ls\n", UaLog::threadTag(), name, static_cast<int>(code),
              message.c_str());
}

namespace zorm_handlers {

int apiErrno(int context) {
  // The file API leaves its last error at 0 when the engine failed on a
  // system error and errno names it instead.
  const int saved = errno;
  const ZORM_ERROR last = KVXAPI_GetLastError();  // traces, which may change errno
  errno = saved;
  const int err = GetErrorZormToPosix(context, last);
  return err != 0 ? err : EIO;
}

int apiFailure(const char* name, int context) {
  const int err = apiErrno(context);
  ZORMAPI_Error(name);
  return err;
}

int answerException() {
  const unsigned tid = UaLog::threadTag();
  try {
    // Rethrows the exception in flight to find its type, so this may only be called from inside a
    // catch block; without an active exception the program terminates. filesystem_error has to
    // stay ahead of std::exception, its base, or its error code would not be logged.
    throw;
  } catch (YWE_RESULT value) {
    UA_LOG_JEXC(UaLog::ERR, L"(tid=%08x)agent: catch exception YWE_RESULT=%d\n", tid, static_cast<int>(value));
  } catch (int code) {
    UA_LOG_JEXC(UaLog::ERR, L"(tid=%08x)agent: catch exception errcode=%08X\n", tid, static_cast<unsigned>(code));
  } catch (const std::filesystem::filesystem_error& e) {
    UA_LOG_JEXC(UaLog::ERR, L"(tid=%08x)agent: catch exception filesystem_error=%d msg=%hs\n", tid,
                e.code().value(), e.what());
  } catch (const std::exception& e) {
    UA_LOG_JEXC(UaLog::ERR, L"(tid=%08x)agent: catch exception msg=%hs\n", tid, e.what());
  } catch (...) {
    UA_LOG_JEXC(UaLog::ERR, L"(tid=%08x)agent: catch exception msg=Unknown\n", tid);
  }
  return EINVAL;
}

}  // namespace zorm_handlers
