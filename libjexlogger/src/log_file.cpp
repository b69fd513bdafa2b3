// The file writer: daily "LogMsg-" files, continuation past the size limit,
// pruning past the count limit, all under the log-directory lock.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "jex/platform/paths.h"
#include "jex_safe_file.h"
#include "jexconfig_setting.h"
#include "jexlogger.h"
#include "logger_internal.h"

namespace jex::logger {
namespace {

// Appends records to dated files in the log directory, which several processes may share. Every
// record goes through append(), which takes the in-process mutex, then the directory lock, picks
// or reopens the file, writes one line and may remove one old file. The open descriptor, its name
// and the directory count are kept between records and checked against the file system before
// reuse. Limits, routing and directory come from the settings, loaded once by ensureConfigured()
// before the first record is routed.
constexpr const char* kPrefix = "LogMsg-";
constexpr const char* kDefaultDir = "/var/log/qorv/jexudf";
// Per thread, so that only the thread loading the settings skips the wait in ensureConfigured();
// other threads still block until the load is done.
thread_local bool t_in_settings_step = false;

bool starts_with(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

std::string local_date(const struct timespec& ts) {
  struct tm tm {};
  ::localtime_r(&ts.tv_sec, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y%m%d", &tm);
  return buf;
}

std::string time_prefix(const struct timespec& ts) {
  struct tm tm {};
  ::localtime_r(&ts.tv_sec, &tm);
  char buf[32];
  // Milliseconds are cut, not rounded: 42,900,000 ns at 9:05:07 gives "09:05:07:042 ".
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d:%03d ", tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ts.tv_nsec / 1000000));
  return buf;
}

// Passes on each name readdir returns, "." and ".." included, so callers filter by prefix. A
// directory that cannot be opened yields no calls, which callers see as an empty one.
template <typename F>
void for_each_entry(const std::string& dir, F&& f) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (struct dirent* e = ::readdir(d)) f(std::string(e->d_name));
  ::closedir(d);
}

}  // namespace

// The bytes, from the top, are syslog switch, syslog threshold, file switch and file threshold.
// 0x01050105 gives on, 5, on, 5. A threshold of 8 or more falls back to 5, so 0x01090107 gives 5
// for syslog and 7 for the file. The raw word is kept for reading back.
Routing decode_level_word(uint32_t word) {
  Routing r;
  r.word = word;
  uint32_t b3 = (word >> 24) & 0xFF, b2 = (word >> 16) & 0xFF, b1 = (word >> 8) & 0xFF, b0 = word & 0xFF;
  r.syslog_on = b3 != 0 ? 1 : 0;
  r.syslog_threshold = b2 >= 8 ? 5 : b2;
  r.file_on = b1 >= 2 ? 1 : b1;
  r.file_threshold = b0 >= 8 ? 5 : b0;
  return r;
}

QRSLogFile::QRSLogFile() : dir_(jex::platform::host_path(kDefaultDir)) {}

void QRSLogFile::setLevelWord(uint32_t word) {
  Routing r = decode_level_word(word);
  syslog_on_ = r.syslog_on;
  syslog_th_ = r.syslog_threshold;
  file_on_ = r.file_on;
  file_th_ = r.file_threshold;
  word_ = word;
}

bool QRSLogFile::syslogAdmits(int level) const {
  // Lower numbers are more severe, so threshold 5 admits 0 to 5 and refuses 6 and 7. The cast
  // turns a negative level into a huge value, which is refused as well.
  return syslog_on_.load() != 0 && static_cast<uint32_t>(level) <= syslog_th_.load();
}
bool QRSLogFile::fileAdmits(int level) const {
  return file_on_.load() != 0 && static_cast<uint32_t>(level) <= file_th_.load();
}
bool QRSLogFile::anyOn() const { return syslog_on_.load() != 0 || file_on_.load() != 0; }

void QRSLogFile::setSerial(const char* serial) {
  std::lock_guard<std::mutex> g(serial_mu_);
  serial_ = serial != nullptr ? serial : "";
}

std::string QRSLogFile::serial() const {
  std::lock_guard<std::mutex> g(serial_mu_);
  return serial_;
}

// Once per process. Records logged by the settings library from inside the
// step (same thread) pass by it instead of waiting for themselves.
void QRSLogFile::ensureConfigured() {
  if (configured_.load(std::memory_order_acquire) || t_in_settings_step) return;
  std::lock_guard<std::mutex> g(step_mu_);
  // A thread that waited for the mutex finds the work done here and must not load the settings
  // twice.
  if (configured_.load(std::memory_order_relaxed)) return;
  // Set before the load: a record logged from inside it would otherwise try to take step_mu_ again
  // on the same thread.
  t_in_settings_step = true;
  getConfigSetting();
  t_in_settings_step = false;
  configured_.store(true, std::memory_order_release);
}

void QRSLogFile::getConfigSetting() {
  ++settings_steps_;
  ConfigInitial(nullptr);
  jex::config::TableLock table;
  // The default 0xA00000 is 10,485,760 bytes, or 10 MiB.
  max_size_ = static_cast<uint64_t>(getConfigLong("MaxLogSize", 0xA00000));
  max_files_ = static_cast<uint64_t>(getConfigLong("MaxLogFiles", 100));
  setLevelWord(static_cast<uint32_t>(getConfigLong("LogLevel", JEXLOG_DEFAULT_LEVEL_WORD)));
  char path[512];
  getConfigString("LOG_PATH", path, sizeof path, kDefaultDir);
  path[sizeof path - 1] = '\0';
  std::string dir = jex::platform::host_path(path);
  {
    // append() and its helpers read dir_ under write_mu_, so it is replaced under the same mutex.
    // The local copy serves the steps below.
    std::lock_guard<std::mutex> w(write_mu_);
    dir_ = dir;
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) createDirectories(dir.c_str());
  // The lock comes after the directory is created because its key is made with ftok, which fails
  // on a path that does not exist.
  if (!lock_) lock_ = std::make_unique<FileLock>(dir);
}

bool QRSLogFile::createDirectories(const char* path) {
  if (path == nullptr) return false;
  std::string p(path);
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) return true;
  // Makes each parent in turn: "/var/log/x" tries "/var", "/var/log" and "/var/log/x". Starting at
  // 1 skips the leading slash. EEXIST is accepted, since a parent may already be there or another
  // process may have just made it.
  for (size_t pos = 1; pos <= p.size(); ++pos) {
    if (pos != p.size() && p[pos] != '/') continue;
    std::string part = p.substr(0, pos);
    if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) return false;
  }
  // EEXIST is also reported for a plain file, so the result is confirmed to be a directory.
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void QRSLogFile::writeLog(const std::string& header, const std::string& message) {
  // Line breaks become spaces so that one record stays one line in the file.
  std::string clean = message;
  for (char& c : clean)
    if (c == '\r' || c == '\n') c = ' ';
  append(time_prefix(now()) + header + clean, "writeLog");
}

void QRSLogFile::writeLogNoMessage(const std::string& header) {
  append(time_prefix(now()) + header, "writeLogNoMessage");
}

void QRSLogFile::append(const std::string& line, const char* who) {
  // Taken before the directory lock, and it guards the name, descriptor and count used below.
  // Threads of this process thus queue here, and one at a time competes with other processes.
  std::lock_guard<std::mutex> w(write_mu_);
  // There is no lock until the settings load has finished, so a file record logged from inside the
  // load is reported to syslog and dropped.
  if (!lock_) {
    to_syslog(LOG_ERR, "%s(NG) lock == NULL", who);
    return;
  }
  FileLock::Guard guard(*lock_);
  if (guard.state() == FileLock::Taken::no) {
    to_syslog(LOG_ERR, "%s(NG) lock == NULL", who);
    return;
  }
  openLogFile();
  writeLogFile(line);
  endRecord();
  // Pruning changes what other processes see; leave it to a holder of the lock.
  if (guard.state() == FileLock::Taken::yes && countLogFiles() > max_files_) {
    std::string old = getLogFileOld();
    if (!old.empty()) ::unlink(full(old).c_str());
    // The count is dropped outright, because a removal within one clock tick might leave the
    // directory times looking unchanged.
    dir_count_.valid = false;
  }
}

QRSLogFile::~QRSLogFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::string QRSLogFile::today() const { return local_date(now()); }

bool QRSLogFile::checkLogDate() const { return today() != name_date_; }

bool QRSLogFile::isExistLogFile(const std::string& name) const {
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link counts as existing even when its target
  // does not.
  return ::lstat(full(name).c_str(), &st) == 0;
}

bool QRSLogFile::checkLogFileSize(const std::string& name) const {
  struct stat st {};
  if (::lstat(full(name).c_str(), &st) != 0) return false;
  // The comparison is strict: a file of exactly the limit takes one more record, and the record
  // after that moves on to another file.
  return static_cast<uint64_t>(st.st_size) > max_size_;
}

uint64_t QRSLogFile::getLogFileCount() const {
  uint64_t n = 0;
  for_each_entry(dir_, [&](const std::string& e) {
    if (starts_with(e, kPrefix)) ++n;
  });
  return n;
}

// The directory is read again only when its times have changed. A count is
// kept only when the directory's last change lies well before it, since an
// entry made within the same clock tick would leave its time as it was.
uint64_t QRSLogFile::countLogFiles() {
  struct stat st {};
  // The times are read before the entries are counted. A file added during the count then makes
  // the stored times differ from the directory's, and the next call counts again.
  if (::stat(dir_.c_str(), &st) != 0) {
    dir_count_.valid = false;
    return getLogFileCount();
  }
  auto same = [](const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  };
  DirCount& c = dir_count_;
  // Appending to a log file leaves the directory's times alone, so ordinary records end here
  // without reading the directory.
  if (c.valid && c.dev == st.st_dev && c.ino == st.st_ino && same(c.mtime, st.st_mtim) &&
      same(c.ctime, st.st_ctim))
    return c.count;
  uint64_t n = getLogFileCount();
  struct timespec real {};
  ::clock_gettime(CLOCK_REALTIME, &real);
  constexpr time_t kSettledSeconds = 2;
  // A directory changed at second 100 and counted at 101 is not kept, since 1 is below 2; counted
  // at 102 it is.
  c.valid = real.tv_sec - st.st_mtim.tv_sec >= kSettledSeconds;
  c.dev = st.st_dev;
  c.ino = st.st_ino;
  c.mtime = st.st_mtim;
  c.ctime = st.st_ctim;
  c.count = n;
  return n;
}

std::string QRSLogFile::getLogFileOld() const {
  std::string oldest;
  struct timespec best {};
  bool have = false;
  for_each_entry(dir_, [&](const std::string& e) {
    if (!starts_with(e, kPrefix)) return;
    struct stat st {};
    struct timespec t {};
    // An entry that cannot be examined keeps time zero and so ranks as older than ordinary files.
    // Equal times keep the entry seen first.
    if (::lstat(full(e).c_str(), &st) == 0) t = st.st_mtim;
    if (!have || t.tv_sec < best.tv_sec || (t.tv_sec == best.tv_sec && t.tv_nsec < best.tv_nsec)) {
      best = t;
      oldest = e;
      have = true;
    }
  });
  return oldest;
}

bool QRSLogFile::isDigitString(const std::string& text) {
  // An empty string passes, which is why getLogNum() tests for it separately.
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// "LogMsg-20240307_12.log" gives 12, while "LogMsg-20240307.log" has no underscore and gives 0. A
// part that is not all digits, or a number too large for unsigned long, also gives 0, so such
// names do not affect the numbering.
unsigned long QRSLogFile::getLogNum(const std::string& name) {
  size_t dot = name.rfind('.');
  size_t us = name.rfind('_');
  if (dot == std::string::npos || us == std::string::npos || us > dot) return 0;
  std::string digits = name.substr(us + 1, dot - us - 1);
  if (!isDigitString(digits) || digits.empty()) return 0;
  errno = 0;
  unsigned long v = std::strtoul(digits.c_str(), nullptr, 10);
  return errno == ERANGE ? 0 : v;
}

// Continues the highest numbered file of today, or starts the next one when that file is over the
// limit. With ".log", "_2.log" and "_3.log" present the result is "_3.log", or "_4.log" if the
// third is too large. The plain name counts as the first file, so numbering begins at 2. The date
// is remembered for checkLogDate().
std::string QRSLogFile::createFileName() {
  name_date_ = today();
  std::string base = std::string(kPrefix) + name_date_;
  unsigned long max = 0;
  for_each_entry(dir_, [&](const std::string& e) {
    if (!starts_with(e, base)) return;
    unsigned long n = getLogNum(e);
    if (n > max) max = n;
  });
  std::string candidate = max < 2 ? base + ".log" : base + "_" + std::to_string(max) + ".log";
  if (isExistLogFile(candidate) && checkLogFileSize(candidate))
    candidate = max < 2 ? base + "_2.log" : base + "_" + std::to_string(max + 1) + ".log";
  return candidate;
}

void QRSLogFile::openLogFile() {
  struct stat st {};
  const bool exists = !name_.empty() && ::lstat(full(name_).c_str(), &st) == 0;
  bool fresh = false;
  // A new name is chosen on the first record, on a new day, when the file has been removed,
  // perhaps by another process's pruning, and when it is over the limit. st.st_size is read only
  // if lstat succeeded.
  if (name_.empty() || checkLogDate() || !exists || static_cast<uint64_t>(st.st_size) > max_size_) {
    name_ = createFileName();
    fresh = true;
  } else if (fd_ >= 0 && S_ISREG(st.st_mode) && st.st_dev == fd_dev_ && st.st_ino == fd_ino_) {
    return;  // the same file as the last record
  }
  // Reached with an open descriptor when the name changed or when the same name now leads to a
  // different file.
  if (fd_ >= 0) closeLogFile();
  std::string path = full(name_);
  // Never through a symbolic link: the directory is shared and we may be root.
  fd_ = jex::safefile::open_fd(path, O_WRONLY | O_CREAT | O_APPEND);
  if (fd_ < 0) {
    to_syslog(LOG_ERR, "openLogFile(NG) file: %s error %s\n", path.c_str(), std::strerror(errno));
    fd_ = -1;
    return;
  }
  struct stat opened {};
  // Identity is taken from the descriptor, not the path, so it describes the file really opened
  // even if the path has been replaced since.
  if (::fstat(fd_, &opened) == 0) {
    fd_dev_ = opened.st_dev;
    fd_ino_ = opened.st_ino;
  } else {
    fd_dev_ = 0;
    fd_ino_ = 0;
  }
  // The time zone and OS line is written whenever a name has been chosen, so a process that joins
  // an existing file of the day adds one there too.
  if (fresh) {
    char tz[16];
    getTimezone(tz, sizeof tz);
    writeLogFile(std::string(tz) + ", " + getOSVersion());
  }
}

void QRSLogFile::writeLogFile(const std::string& line) {
  if (fd_ < 0) {
    to_syslog(LOG_ERR, "writeLogFile(NG) m_isStart_fd[%d]", fd_);
    return;
  }
  std::string out = line + "\n";
  // The text and its newline go out in one write on an O_APPEND descriptor, which matters because
  // a writer whose lock wait timed out may be appending at the same time.
  ssize_t n = ::write(fd_, out.data(), out.size());
  // A short write sets no errno, so it is reported as EIO. The rest of the line is not retried.
  if (n < 0 || static_cast<size_t>(n) != out.size())
    to_syslog(LOG_ERR, "writeLogFile(NG) error %s\n", std::strerror(n < 0 ? errno : EIO));
}

void QRSLogFile::closeLogFile() {
  if (fd_ < 0) {
    to_syslog(LOG_ERR, "closeLogFile(NG) m_isStart_fd[%d]", fd_);
    return;
  }
  if (::close(fd_) != 0) to_syslog(LOG_ERR, "closeLogFile(NG) error %s\n", std::strerror(errno));
  // Forgotten even after a failed close: Linux has normally released the number by then, and
  // closing it again could hit a file opened by another thread.
  fd_ = -1;
}

// The file stays open for the next record; a record without a file still
// reports the close it could not make.
void QRSLogFile::endRecord() {
  if (fd_ < 0) to_syslog(LOG_ERR, "closeLogFile(NG) m_isStart_fd[%d]", fd_);
}

}  // namespace jex::logger
