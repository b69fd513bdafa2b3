// Operation-log records of the file API.
#include "kvxapi_log.h"

#include <kvxudfsr/timestamp.h>

#include <cstdarg>
#include <cwchar>
#include <vector>

#include "ua_log.h"

namespace KVXCOREAPI_LOG {
namespace {

// Passed where the trace macro passes __LINE__, so the log lines written from here do not change
// when this code moves.
constexpr int kLine = 0;

// A record can hold a long path: the buffer grows until the text fits.
std::wstring format(const wchar_t* fmt, ...) {
  // vswprintf only reports that the text did not fit, not the length it needs, so the sizes are
  // tried in turn: 1024, 4096, 16384, 65536. The argument list is used up by each attempt and has
  // to be started anew inside the loop. The upper limit also ends the loop for text that can never
  // be converted.
  std::vector<wchar_t> buf(1024);
  for (;;) {
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vswprintf(buf.data(), buf.size(), fmt, ap);
    va_end(ap);
    if (n >= 0) return std::wstring(buf.data(), static_cast<size_t>(n));
    if (buf.size() >= 65536) return std::wstring(buf.data());
    buf.resize(buf.size() * 4);
  }
}

// Anything but CREATING reads "Opening"; the callers have already dropped the kinds that are not
// for writing.
const wchar_t* verbOf(OpenTypeForLog kind) { return kind == OPEN_TYPE_CREATING ? L"Creating" : L"Opening"; }

// The gate for open and close records: reading and NONE leave no trace in the operation log.
bool writing(OpenTypeForLog kind) { return kind == OPEN_TYPE_CREATING || kind == OPEN_TYPE_OPENING; }

// "<error>:<reason>" or "<error>" when the last error has no reason.
std::wstring errorAndReason(ZORM_ERROR error) {
  // With a reason the result looks like "Error: -3003:reason", without one just "Error: -3003".
  const wchar_t* reason = getErrorReason(error);
  return reason != nullptr ? L_ERROR(error) + L":" + reason : L_ERROR(error);
}
// The operator-event form: the reason last, after a blank ("" when none).
std::wstring errorBlankReason(ZORM_ERROR error) {
  const wchar_t* reason = getErrorReason(error);
  return L_ERROR(error) + L" " + (reason != nullptr ? reason : L"");
}

// The callers pass kind 1 for success and 3 for failure, which ends up in the prefix. The finished
// line goes through "%ls", so a percent sign in a file name is printed and not taken as a format.
void record(const CallFacts& f, int kind, const std::wstring& text) {
  const std::wstring line = recordPrefix(kind) + text;
  LogFunc::WriteLogUA(UaLog::WARN, LogFunc::MOD_WRIT, LogFunc::CMT_MESSAGE, f.signature, kLine, 0, L"%ls",
                      line.c_str());
}

// The second copy of a failure, flagged for the operator: it has no time prefix, and it carries
// the thread tag where record() passes 0.
void operatorEvent(const CallFacts& f, const std::wstring& text) {
  LogFunc::WriteLogUA(UaLog::WARN, LogFunc::MOD_SDKC,
                      static_cast<LogFunc::CommentType>(LogFunc::CMT_MESSAGE | JEXLOG_OPERATOR_EVENT), f.signature,
                      kLine, UaLog::threadTag(), L"%ls", text.c_str());
}

// Goes to the same module as record() but without the prefix, so these lines carry no kind or time
// of their own.
void plainLine(const CallFacts& f, const std::wstring& text) {
  LogFunc::WriteLogUA(UaLog::WARN, LogFunc::MOD_WRIT, LogFunc::CMT_MESSAGE, f.signature, kLine, 0, L"%ls",
                      text.c_str());
}

const wchar_t* createFailureText(const CallFacts& f, bool createOnly) {
  // The order decides when several reasons apply. Raw status 0x8B00000B with last error -3010
  // gives "already exists", as the raw status is tested first. For a check without a file the raw
  // status is skipped, and the same values give "a file is opened as writing mode".
  if (f.lastError == -3012) return L"failed because the volume is read only.";
  if (!createOnly && f.rawStatus == 0x86000014u) return L"failed because the number of files/folders exceeds the limit.";
  if (!createOnly && f.rawStatus == 0x8B00000Bu) return L"failed because the file already exists.";
  if (f.lastError == -3010) return L"failed because a file is opened as writing mode.";
  if (!createOnly && f.rawStatus == 0x8B00000Cu) return L"failed because the file is not last written file.";
  if (!createOnly && f.rawStatus == 0x8B00000Au) return L"failed. No such file.";
  return L"failed.";
}

const wchar_t* closeFailureText(const CallFacts& f) {
  // Lack of space is tested before the write error, so a close that reports both is explained by
  // the space.
  if (f.lastError == -3003) return L"failed because the volume does not have enough space.";
  if (f.writeError) return L"failed because the write command error occurred.";
  return L"failed.";
}

const wchar_t* writeFailureText(const CallFacts& f) {
  if (f.lastError == -3003) return L"failed because the volume does not have enough space.";
  if (f.rawStatus == 0x82000033u) return L"failed because non-sequential writing is not supported.";
  if (f.writeError) return L"failed because the write command error occurred.";
  return L"failed.";
}

}  // namespace

std::wstring recordPrefix(int kind, const struct timespec& now) {
  // The calendar breakdown is the file system's own, in UTC.
  struct timestamp t {};
  kvxudfsr_timespec2timestampLog(nullptr, &now, &t, 0);
  // Fields are padded with zeros to a fixed width; hour 7, minute 8, second 9, centisec 12 and
  // hund_usec 34 give [07:08:09:012.034].
  return format(L"{ZEVUVOR_LOG}[%d]{%04d:%02d:%02d}[%02d:%02d:%02d:%03d.%03d]", kind, t.year, t.month, t.day, t.hour,
                t.minute, t.second, t.centisec, t.hund_usec);
}

std::wstring recordPrefix(int kind) {
  struct timespec now {};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) {
    UA_LOG_SDKC(UaLog::WARN, L"Cannot get the time\n");
    // Falls back to time zero, so the record is still written, only with a meaningless date.
    now = {};
  }
  return recordPrefix(kind, now);
}

std::wstring L_FILE_PATH(const std::wstring& path) {
  // Keeps the part after the last forward slash: "/a/b/clip.dat" gives "File: clip.dat". A path
  // without a slash is kept whole, and one ending in a slash leaves the name empty.
  const size_t slash = path.find_last_of(L"/");
  return L"File: " + (slash == std::wstring::npos ? path : path.substr(slash + 1));
}

std::wstring L_FILE_UNIQUE_ID(uint64_t uniqueId) {
  return format(L"UniqueID: %llx", static_cast<unsigned long long>(uniqueId));
}

// Shows the low 32 bits as eight hex digits: handle 10 is 0x0000000A, and -1 is 0xFFFFFFFF.
std::wstring L_HANDLE(int64_t handle) { return format(L"Handle: 0x%08X", static_cast<unsigned>(handle)); }

std::wstring L_ERROR(ZORM_ERROR error) { return format(L"Error: %lld", static_cast<long long>(error)); }

void createFileRecord(const CallFacts& f, bool ok, OpenTypeForLog kind, bool createOnly, const std::wstring& path,
                      uint64_t uniqueId, int64_t handle) {
  if (!writing(kind)) return;
  const std::wstring file = L_FILE_PATH(path);
  if (ok) {
    // A check with an empty path opened nothing, so there is no start to record.
    if (createOnly) return;
    // The temporaries behind c_str() live until the end of this whole statement, so the pointers
    // hold while format() reads them.
    record(f, 1, format(L"%ls %ls the file started. %ls %ls %ls", f.tag.c_str(), verbOf(kind), file.c_str(),
                        L_FILE_UNIQUE_ID(uniqueId).c_str(), L_HANDLE(handle).c_str()));
    return;
  }
  // One text serves both lines of a failure, so the record and the operator event cannot disagree
  // on the cause.
  const wchar_t* text = createFailureText(f, createOnly);
  record(f, 3, format(L"%ls %ls the file %ls %ls %ls", f.tag.c_str(), verbOf(kind), text, file.c_str(),
                      errorAndReason(f.lastError).c_str()));
  operatorEvent(f, format(L"%ls %ls the file %ls %ls %ls", f.tag.c_str(), verbOf(kind), text, file.c_str(),
                          errorBlankReason(f.lastError).c_str()));
}

void closeHandleRecord(const CallFacts& f, bool ok, OpenTypeForLog kind, int64_t handle, int64_t size, bool synced) {
  if (!writing(kind)) return;
  if (ok) {
    // Names the file only by its handle; the record of the open has name and handle together,
    // which links the two.
    record(f, 1, format(L"%ls Closing the file finished. %ls Size: %lld FsSync: %ls", f.tag.c_str(),
                        L_HANDLE(handle).c_str(), static_cast<long long>(size), synced ? L"Yes" : L"No"));
    return;
  }
  const wchar_t* text = closeFailureText(f);
  record(f, 3, format(L"%ls Closing the file %ls %ls %ls", f.tag.c_str(), text, L_HANDLE(handle).c_str(),
                      errorAndReason(f.lastError).c_str()));
  operatorEvent(f, format(L"%ls Closing the file %ls %ls %ls", f.tag.c_str(), text, L_HANDLE(handle).c_str(),
                          errorBlankReason(f.lastError).c_str()));
}

// Has no gate on the kind of open, since it is called only after a failed read.
void readFileRecord(const CallFacts& f, const std::wstring& path, uint64_t uniqueId, int64_t handle) {
  const std::wstring fields = L_FILE_PATH(path) + L" " + L_FILE_UNIQUE_ID(uniqueId) + L" " + L_HANDLE(handle);
  record(f, 3, format(L"%ls Reading the file failed. %ls %ls", f.tag.c_str(), fields.c_str(),
                      errorAndReason(f.lastError).c_str()));
  operatorEvent(f, format(L"%ls Reading the file failed. %ls %ls", f.tag.c_str(), fields.c_str(),
                          errorBlankReason(f.lastError).c_str()));
}

void writeFileRecord(const CallFacts& f, int64_t handle, uint64_t uniqueId) {
  const wchar_t* text = writeFailureText(f);
  // There is no path at this point, so the unique id identifies the file beside the handle.
  const std::wstring fields = L_HANDLE(handle) + L" " + L_FILE_UNIQUE_ID(uniqueId);
  record(f, 3, format(L"%ls Writing the file %ls %ls %ls", f.tag.c_str(), text, fields.c_str(),
                      errorAndReason(f.lastError).c_str()));
  operatorEvent(f, format(L"%ls Writing the file %ls %ls %ls", f.tag.c_str(), text, fields.c_str(),
                          errorBlankReason(f.lastError).c_str()));
}

// A failed deletion is written here once, as a plain line, and raises no operator event.
void deleteFileLine(const CallFacts& f, bool ok, const std::wstring& path, uint64_t uniqueId) {
  const std::wstring fields = L_FILE_PATH(path) + L" " + L_FILE_UNIQUE_ID(uniqueId);
  if (ok)
    plainLine(f, format(L"%ls Deleting the file finished. %ls", f.tag.c_str(), fields.c_str()));
  else
    plainLine(f, format(L"%ls Deleting the file failed. %ls %ls", f.tag.c_str(), fields.c_str(),
                        errorAndReason(f.lastError).c_str()));
}

void setFileInformationLine(const CallFacts& f, bool ok, const std::wstring& path, uint64_t uniqueId) {
  const std::wstring fields = L_FILE_PATH(path) + L" " + L_FILE_UNIQUE_ID(uniqueId);
  if (ok)
    plainLine(f, format(L"%ls Changing the attribute of the file finished. %ls", f.tag.c_str(), fields.c_str()));
  else
    plainLine(f, format(L"%ls Changing the attribute of the file failed. %ls %ls", f.tag.c_str(), fields.c_str(),
                        errorAndReason(f.lastError).c_str()));
}

}  // namespace KVXCOREAPI_LOG
