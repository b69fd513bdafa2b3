// The logging calls: level routing, record header, syslog hand-off.
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>

#include <cerrno>
#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cwchar>
#include <vector>

#include "jexlogger.h"
#include "logger_internal.h"

namespace jex::logger {
namespace {

// Turns each logging call into a record header plus message and hands the result to syslog, the
// log file or both. The narrow, wide and C entry points pass through route(), which loads the
// settings on first use, asks which destinations admit the level and only then builds any text;
// header-only records take the same path without a message. One QRSLogFile, made on first use,
// holds the routing, serial and file state for the process. Test hooks for the clock, sink and
// socket path share g_hooks_mu.
constexpr size_t kMessageBytes = 1024;
constexpr size_t kWideChars = 1024;

std::mutex g_hooks_mu;
std::function<struct timespec()> g_clock;
std::function<void(int, const std::string&)> g_syslog_sink;
// Milliseconds a record may wait for the log-directory lock, handed out through lock_bound(). It
// is atomic, so setting it needs no mutex.
std::atomic<long long> g_lock_bound_ms{3000};

std::atomic<QRSLogFile*> g_instance{nullptr};
std::mutex g_instance_mu;

// syslog(3) formats the text and tries to connect to the syslog socket on
// every call while it is not connected, and drops the text when there is no
// socket. Where there is none, that work is skipped. The answer, present or
// absent, is kept for a second: a busy writer would otherwise stat the socket
// once per record, and a syslog daemon that starts is still seen within a
// second.
constexpr const char* kSyslogSocket = "/dev/log";
std::string g_syslog_socket = kSyslogSocket;  // under g_hooks_mu; tests move it
std::atomic<long long> g_syslog_checked_until_ns{0};
std::atomic<bool> g_syslog_present{false};

long long coarse_now_ns() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Answers from the kept result until its deadline, then asks the file system again. Threads that
// pass the deadline together may each call stat, which costs time but gives the same kind of
// answer.
bool syslog_socket_may_exist() {
  const long long t = coarse_now_ns();
  if (t < g_syslog_checked_until_ns.load(std::memory_order_acquire))
    return g_syslog_present.load(std::memory_order_relaxed);
  // Logging never changes the caller's errno, as syslog(3) does not.
  const int saved = errno;
  std::string socket_path;
  {
    std::lock_guard<std::mutex> g(g_hooks_mu);
    socket_path = g_syslog_socket;
  }
  struct stat st {};
  // Only a missing path counts as absent. Another failure, such as a denied lookup, proves nothing
  // about the socket, so syslog is still tried.
  const bool absent = ::stat(socket_path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
  errno = saved;
  g_syslog_present.store(!absent, std::memory_order_relaxed);
  // The deadline is stored last with release order. A thread that reads the new deadline with
  // acquire therefore also sees the presence flag stored before it.
  g_syslog_checked_until_ns.store(t + 1000000000LL, std::memory_order_release);
  return !absent;
}

std::string format_narrow(const char* format, va_list ap) {
  char buf[kMessageBytes];
  buf[0] = '\0';
  // vsnprintf cuts at 1023 characters plus the NUL; a null format leaves the empty string set
  // above.
  if (format != nullptr) std::vsnprintf(buf, sizeof buf, format, ap);
  return buf;
}

std::string format_wide(const wchar_t* format, va_list ap) {
  std::vector<wchar_t> buf(kWideChars + 1, L'\0');  // 4,100 bytes
  if (format != nullptr) {
    // On overflow vswprintf reports -1; keep what fits.
    std::vswprintf(buf.data(), kWideChars, format, ap);
    // Ends the text at 1023 wide characters even if an overflowing call left no terminator there.
    buf[kWideChars - 1] = L'\0';
  }
  return LogFunc::logwcs2mbs(buf.data());
}

int level_of_code(int code) { return JexLogLevelOfCode(code); }

// Steps shared by every call once the message text exists.
void route(QRSLogFile& log, int level, int module, int comment, const char* function, int line,
           unsigned thread, const std::function<std::string()>& message) {
  log.ensureConfigured();
  if (!log.anyOn()) return;
  bool operator_event = (comment & JEXLOG_OPERATOR_EVENT) != 0;
  if (operator_event) comment &= ~JEXLOG_OPERATOR_EVENT;
  bool to_syslog_dest = log.syslogAdmits(level);
  bool to_file = log.fileAdmits(level);
  if (!to_syslog_dest && !to_file) return;
  std::string header = LogFunc::makeHeaderMsg(level, module, comment, function, line, thread);
  std::string text = message();
  if (operator_event) text = "<FA>[" + log.serial() + "]" + text;
  // The finished text is passed as an argument, not as the format, so a percent sign in a message
  // is not read as a directive. Syslog receives line breaks as they are; writeLog() replaces them
  // for the file.
  if (to_syslog_dest) to_syslog(level, "%s%s", header.c_str(), text.c_str());
  if (to_file) log.writeLog(header, text);
}

}  // namespace

// Double-checked creation: the acquire load is the fast path, and the second look under the mutex
// keeps two first callers from each making an object. The locale is set before the pointer is
// published.
QRSLogFile& instance() {
  QRSLogFile* p = g_instance.load(std::memory_order_acquire);
  if (p != nullptr) return *p;
  std::lock_guard<std::mutex> g(g_instance_mu);
  p = g_instance.load(std::memory_order_relaxed);
  if (p == nullptr) {
    // Wide-to-multibyte conversions of the agents follow this locale.
    // Without that locale installed, any UTF-8 one keeps non-ASCII text intact.
    if (std::setlocale(LC_CTYPE, "ja_JP.UTF-8") == nullptr) std::setlocale(LC_CTYPE, "C.UTF-8");
    p = new QRSLogFile();  // lives until the process ends
    g_instance.store(p, std::memory_order_release);
  }
  return *p;
}

struct timespec now() {
  {
    std::lock_guard<std::mutex> g(g_hooks_mu);
    // The clock hook runs with g_hooks_mu held, so it must not call now(), to_syslog() or a hook
    // setter, which take the same mutex.
    if (g_clock) return g_clock();
  }
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return ts;
}

std::chrono::milliseconds lock_bound() { return std::chrono::milliseconds(g_lock_bound_ms.load()); }

// Lets callers skip work done only for a trace line, such as reading semaphore values. An
// installed sink counts as reachable whatever the state of the socket.
bool syslog_reachable() {
  {
    std::lock_guard<std::mutex> g(g_hooks_mu);
    if (g_syslog_sink) return true;
  }
  return syslog_socket_may_exist();
}

void to_syslog(int priority, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::function<void(int, const std::string&)> sink;
  {
    std::lock_guard<std::mutex> g(g_hooks_mu);
    // The sink is copied and then called outside the mutex, so a sink may itself use the hooks.
    // Just one of the two branches below consumes ap.
    sink = g_syslog_sink;
  }
  if (sink) {
    sink(priority, format_narrow(format, ap));
  } else if (syslog_socket_may_exist()) {
    ::vsyslog(priority, format, ap);
  }
  va_end(ap);
}

namespace testing {
void reset() {
  std::lock_guard<std::mutex> g(g_instance_mu);
  // References returned earlier by instance() die here, so no other thread may be logging. The
  // next call makes a new object, which loads the settings again.
  delete g_instance.exchange(nullptr);
}
void set_clock(std::function<struct timespec()> clock) {
  std::lock_guard<std::mutex> g(g_hooks_mu);
  g_clock = std::move(clock);
}
void set_lock_bound(std::chrono::milliseconds bound) { g_lock_bound_ms.store(bound.count()); }
void set_syslog_sink(std::function<void(int, const std::string&)> sink) {
  std::lock_guard<std::mutex> g(g_hooks_mu);
  g_syslog_sink = std::move(sink);
}
void set_syslog_socket_path(const std::string& path) {
  {
    std::lock_guard<std::mutex> g(g_hooks_mu);
    g_syslog_socket = path.empty() ? kSyslogSocket : path;
  }
  // Expires the kept answer, so the next check looks at the new path at once instead of up to a
  // second later.
  g_syslog_checked_until_ns.store(0);
}
int settings_steps() { return instance().settingsSteps(); }
}  // namespace testing

}  // namespace jex::logger

using jex::logger::instance;

// ---- LogFunc ---------------------------------------------------------------

const char* LogFunc::logLevelToStr(int level) {
  static const char* const kTags[] = {"EMGN", "ALET", "CRIT", "ERR_", "WARN", "NOTI", "INFO", "DEBG"};
  return level >= 0 && level < 8 ? kTags[level] : "????";
}

const char* LogFunc::logModuleNameToStr(int module) {
  static const char* const kTags[] = {"FS__", "DRV_", "CORE", "PROT", "USER", "WRIT", "SDKC",
                                      "LIBW", "LOGG", "CONF", "JEXC", "FUSE", "_MNT", "RMNT"};
  return module >= 0 && module < 14 ? kTags[module] : "????";
}

const char* LogFunc::logCommentToStr(int comment) {
  static const char* const kMarks[] = {"++++", "----", "++--", "****", "    "};
  return comment >= 0 && comment < 5 ? kMarks[comment] : "????";
}

std::string LogFunc::makeHeaderMsg(int level, int module, int comment, const char* function, int line,
                                   unsigned thread) {
  char tid[24];
  std::snprintf(tid, sizeof tid, "TID[%08x] ", thread);
  std::string h;
  h.reserve(96);
  h += "[";
  h += instance().serial();
  h += "] ";
  h += logModuleNameToStr(module);
  h += "{";
  h += logLevelToStr(level);
  h += "} ";
  h += tid;
  h += logCommentToStr(comment);
  h += "[";
  h += function != nullptr ? function : "No Set(NULL)";
  h += ":";
  h += std::to_string(line);
  h += "] ";
  return h;
}

std::string LogFunc::logwcs2mbs(const wchar_t* text) {
  if (text == nullptr) return {};
  size_t n = std::wcslen(text);
  // The cap counts bytes, not characters: four wide characters give room for 8 bytes, so
  // three-byte characters stop after two, at 6 bytes, because a third would need 9.
  size_t room = 2 * n;  // the conversion buffer holds 2n bytes and a NUL
  std::string out;
  out.reserve(room);
  std::mbstate_t st{};
  char piece[MB_LEN_MAX];
  for (size_t i = 0; i < n; ++i) {
    size_t len = std::wcrtomb(piece, text[i], &st);
    if (len == static_cast<size_t>(-1)) break;  // not convertible in this locale
    if (out.size() + len > room) break;         // only whole characters that fit
    out.append(piece, len);
  }
  return out;
}

void LogFunc::WriteLogUA(int levelCode, ModuleName module, CommentType comment, const char* function,
                         int line, unsigned thread, const wchar_t* format, ...) {
  va_list ap;
  va_start(ap, format);
  // The lambda captures ap by reference. That holds because route() runs it, if at all, before
  // returning and so before va_end.
  jex::logger::route(instance(), jex::logger::level_of_code(levelCode), module, comment, function, line,
                     thread, [&] { return jex::logger::format_wide(format, ap); });
  va_end(ap);
}

void LogFunc::WriteLogW(LogLevel level, ModuleName module, CommentType comment, const wchar_t* function,
                        int line, unsigned thread, const wchar_t* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string fn;
  if (function != nullptr) fn = logwcs2mbs(function);
  // A null function name stays null, so that the header shows "No Set(NULL)" rather than an empty
  // name.
  jex::logger::route(instance(), level, module, comment, function != nullptr ? fn.c_str() : nullptr, line,
                     thread, [&] { return jex::logger::format_wide(format, ap); });
  va_end(ap);
}

// ---- C calls ---------------------------------------------------------------

extern "C" void WriteLogA(int level, int module, int comment, const char* function, int line,
                          unsigned thread, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  jex::logger::route(instance(), level, module, comment, function, line, thread,
                     [&] { return jex::logger::format_narrow(format, ap); });
  va_end(ap);
}

// Follows the order of route() but has no message to format and gives the operator bit no special
// treatment.
extern "C" void WriteLogANoMessage(int level, int module, int comment, const char* function, int line,
                                   unsigned thread) {
  auto& log = instance();
  log.ensureConfigured();
  if (!log.anyOn()) return;
  bool to_sys = log.syslogAdmits(level);
  bool to_file = log.fileAdmits(level);
  if (!to_sys && !to_file) return;
  std::string header = LogFunc::makeHeaderMsg(level, module, comment, function, line, thread);
  if (to_sys) jex::logger::to_syslog(level, "%s", header.c_str());
  if (to_file) log.writeLogNoMessage(header);
}

extern "C" bool CheckLogLevel_syslog_jexlog(int level) {
  auto& log = instance();
  // The first question asked in a process loads the settings, so the answer reflects the
  // configured level word.
  log.ensureConfigured();
  return log.anyOn() && (log.syslogAdmits(level) || log.fileAdmits(level));
}

// Does not load the settings itself. A word stored before the first logging call is replaced when
// that call loads them, so a lasting change has to come after it.
extern "C" void SetLogLevel(int word) { instance().setLevelWord(static_cast<uint32_t>(word)); }

extern "C" int GetLogLevel(void) { return static_cast<int>(instance().levelWord()); }

// A null serial is stored as an empty string, and the header then begins with "[] ".
extern "C" void Logger_SetProductSerialNo(const char* serial) { instance().setSerial(serial); }
