#include "LogFileManager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <thread>

#include <log4cxx/fileappender.h>
#include <log4cxx/helpers/pool.h>
#include <log4cxx/patternlayout.h>

#include "jex/platform/paths.h"

namespace ZORMLogger {

const char* LockFilePath = "/run/qorv/jexudf/ZORMLoggerExclusiveLock";

const char* LogFileManager::m_LogFileNameExt = ".log";
const char* LogFileManager::m_loggerStr = "JEX_LOGGER";
const char* LogFileManager::m_encodeStr = "utf-8";
std::shared_ptr<LogFileManager> LogFileManager::pLogFileManager;

namespace {

std::mutex g_create_mu;
bool g_created = false;

// How long a writer waits for the lock before it writes without it. After
// one such wait the writers of this process only try, until the lock is
// taken again, so a holder that never lets go costs one wait, not one a line.
constexpr std::chrono::milliseconds kLockWait{2000};
std::atomic<bool> g_lock_degraded{false};

// The folder of the lock file must be ours (or root's) and closed to others
// for writing; it is made when missing.
int openLockFolder(const std::string& folder) {
  int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0 && errno == ENOENT) {
    for (size_t i = 1; i <= folder.size(); ++i)
      if (i == folder.size() || folder[i] == '/') ::mkdir(folder.substr(0, i).c_str(), 0755);
    dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (dfd < 0) return -1;
  struct stat st {};
  if (::fstat(dfd, &st) != 0 || (st.st_uid != ::geteuid() && st.st_uid != 0) || (st.st_mode & 0022) != 0) {
    ::close(dfd);
    return -1;
  }
  return dfd;
}

// The lock every writer of every process takes. It lives in a folder others
// cannot write, is never followed through a link and is open to its owner
// only, so no other user can even open it, let alone hold it. The wait for it
// is bounded: past it the line is written without the lock.
class ExclusiveLock {
 public:
  ExclusiveLock() {
    const std::string path = jex::platform::host_path(LockFilePath);
    const size_t slash = path.rfind('/');
    const int dfd = openLockFolder(path.substr(0, slash));
    if (dfd < 0) return;
    fd_ = ::openat(dfd, path.c_str() + slash + 1, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    ::close(dfd);
    if (fd_ < 0) return;
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        ((st.st_mode & 0077) != 0 && ::fchmod(fd_, 0600) != 0)) {
      release();
      return;
    }
    const auto until = std::chrono::steady_clock::now() + (g_lock_degraded ? std::chrono::milliseconds(0) : kLockWait);
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
      if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
        held_ = true;
        g_lock_degraded = false;
        return;
      }
      if (errno != EWOULDBLOCK && errno != EINTR) break;
      if (std::chrono::steady_clock::now() >= until) {
        g_lock_degraded = true;
        break;
      }
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    release();
  }
  ~ExclusiveLock() { release(); }
  ExclusiveLock(const ExclusiveLock&) = delete;
  ExclusiveLock& operator=(const ExclusiveLock&) = delete;
  bool held() const { return held_; }

 private:
  void release() {
    if (fd_ < 0) return;
    if (held_) ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
    held_ = false;
  }
  int fd_ = -1;
  bool held_ = false;
};

struct Family {
  const wchar_t* source;
  const char* prefix;
};

Family familyOf(TARGET_MODULE category) {
  switch (category) {
    case MODULE_JEXUTILITY: return {L"JEXUtility", "JEXUTILITY_"};
    case MODULE_JEXLIB: return {L"JEXLIB", "JEXLIB_"};
    case MODULE_JEXCLI: return {L"JEXCLI", "JEXCLI_"};
    default: return {L"JEXUserAgent", "JEXUSERAGENT_"};
  }
}

bool allDigits(const std::string& s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

uint32_t parseNumber(const std::string& v) { return static_cast<uint32_t>(std::strtoul(v.c_str(), nullptr, 10)); }

void finalizeAtExit() {
  if (LogFileManager::isCreateInstance()) {
    auto m = LogFileManager::getInstance();
    if (m) m->Finalize();
  }
}

}  // namespace

bool LogFileManager::FileInfo::operator<(const FileInfo& o) const {
  if (date != o.date) return date < o.date;
  return seq < o.seq;
}

LogFileManager::LogFileManager(std::wstring source, std::string prefix)
    : source_(std::move(source)), prefix_(std::move(prefix)) {
  settingsPath_ = jex::platform::host_path("/etc/qorv/jexudf/jexudf-utility.conf");
  defaultFolder_ = jex::platform::host_path("/var/log/qorv/jexudf/");
}

LogFileManager::~LogFileManager() { setFinished(); }

std::shared_ptr<LogFileManager> LogFileManager::getInstance() {
  {
    std::lock_guard<std::mutex> g(g_create_mu);
    if (!g_created) {
      createLogFileManager();  // a throw leaves the guard open for a retry
      g_created = true;
    }
  }
  return pLogFileManager;
}

bool LogFileManager::isCreateInstance() {
  std::lock_guard<std::mutex> g(g_create_mu);
  return g_created;
}

uint32_t LogFileManager::getTargetLogLevel(LOG_LEVEL level) { return level == LEVEL_D ? 2 : 1; }

std::wstring LogFileManager::getFileVersion() { return L"5.53.0d008"; }

void LogFileManager::createLogFileManager() {
  if (pLogFileManager) return;
  std::setlocale(LC_CTYPE, "ja_JP.UTF-8");
  Family f = familyOf(getCategory());
  auto m = std::make_shared<LogFileManagerLinux>(f.source, f.prefix);
  m->init();
  if (m->isSettingOK()) m->initLog4();
  pLogFileManager = m;
  std::atexit(finalizeAtExit);
}

void LogFileManagerLinux::init() {
  version_ = getFileVersion();
  settings_ = {defaultFolder_, 32, 1, 10485760};
  getSetting(settingsPath_, defaultFolder_, settings_);
}

bool LogFileManagerLinux::isOutput(LOG_LEVEL level, TARGET_MODULE) {
  if (settings_.LogLevel == 0) return false;
  return settings_.LogLevel >= getTargetLogLevel(level);
}

void LogFileManager::getSetting(const std::string& path, const std::string& defaultFolder, ZORMLoggerSettings& out) {
  std::ifstream in(path);
  if (!in) return;
  std::string line;
  while (std::getline(in, line)) {
    static const char* const keys[] = {"LogFolder=", "LogLevel=", "MaxLogFileNum=", "MaxLogFileSize="};
    int which = -1;
    for (int i = 0; i < 4 && which < 0; ++i)
      if (line.find(keys[i]) != std::string::npos) which = i;
    if (which < 0) continue;
    size_t klen = std::strlen(keys[which]);
    std::string value = line.size() > klen ? line.substr(klen) : std::string();
    if (which == 0) {
      if (value.empty() || value.back() != '/') value += '/';
      std::string host = jex::platform::host_path(value);
      out.folder = isExist(host) ? host : defaultFolder;
      continue;
    }
    uint32_t n = parseNumber(value);
    if (n == 0) continue;
    if (which == 1) out.LogLevel = n;
    if (which == 2) out.MaxLogFileNum = n;
    if (which == 3) out.MaxLogFileSize = n;
  }
}

void LogFileManager::initLog4() {
  logger_ = log4cxx::Logger::getLogger(m_loggerStr);
  logger_->setAdditivity(false);
  layout_ = std::make_shared<log4cxx::PatternLayout>("%m%n");
  // The default folder is ours to make; one named in the settings must exist.
  if (settings_.folder == defaultFolder_) {
    for (size_t i = 1; i <= defaultFolder_.size(); ++i)
      if (i == defaultFolder_.size() || defaultFolder_[i] == '/') ::mkdir(defaultFolder_.substr(0, i).c_str(), 0755);
  }
  ExclusiveLock lock;
  delOldLog();
}

std::string LogFileManager::dateText(const struct timeval& now) {
  struct tm lt {};
  time_t secs = now.tv_sec;
  ::localtime_r(&secs, &lt);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%hu%02hu%02hu", static_cast<unsigned short>(lt.tm_year + 1900),
                static_cast<unsigned short>(lt.tm_mon + 1), static_cast<unsigned short>(lt.tm_mday));
  return buf;
}

std::string LogFileManager::makeFileName(const std::string& date, uint32_t seq) const {
  std::string n = prefix_ + date;
  if (seq != 0) n += "_" + std::to_string(seq);
  return n + m_LogFileNameExt;
}

bool LogFileManager::checkLogFileName(const std::string& full, FileInfo& info) const {
  std::string name = full.substr(full.find_last_of('\\') == std::string::npos ? 0 : full.find_last_of('\\') + 1);
  const std::string ext = m_LogFileNameExt;
  if (name.size() < prefix_.size() + 4 + 8) return false;
  if (name.compare(0, prefix_.size(), prefix_) != 0) return false;
  if (name.compare(name.size() - ext.size(), ext.size(), ext) != 0) return false;
  std::string date = name.substr(prefix_.size(), 8);
  if (!allDigits(date)) return false;
  uint32_t seq = 0;
  size_t plain = prefix_.size() + 8 + ext.size();
  if (name.size() > plain) {
    if (name.size() < plain + 2) return false;  // a skipped character and nothing after it
    std::string rest = name.substr(prefix_.size() + 9, name.size() - plain - 1);
    if (rest.empty() || rest[0] == '0' || rest == "1" || !allDigits(rest) || rest.size() > 9) return false;
    seq = static_cast<uint32_t>(std::stoul(rest));
  }
  info = {date, seq, name, true};
  return true;
}

void LogFileManager::findFiles(const std::string& folder, std::set<FileInfo>& files) const {
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) throw std::runtime_error("log folder cannot be listed");
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    struct stat st {};
    if (::lstat((folder + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    FileInfo fi;
    if (checkLogFileName(name, fi)) files.insert(fi);
  }
  ::closedir(d);
}

void LogFileManager::delOldLog() {
  std::set<FileInfo> files;
  findFiles(settings_.folder, files);
  while (files.size() > settings_.MaxLogFileNum) {
    ::unlink((settings_.folder + files.begin()->name).c_str());
    files.erase(files.begin());
  }
}

bool LogFileManager::isExist(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT && errno != ENOTDIR;
}

bool LogFileManager::getFileSize(const std::string& path, uint64_t& size) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  size = static_cast<uint64_t>(st.st_size);
  return true;
}

bool LogFileManager::checkLogFileSize(const std::string& path) const {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return true;
  uint64_t size = 0;
  if (!getFileSize(path, size)) return false;
  return size <= settings_.MaxLogFileSize;
}

LogFileManager::FileInfo LogFileManager::getLogFileInfo(const struct timeval& now) {
  std::string today = dateText(now);
  std::set<FileInfo> files;
  findFiles(settings_.folder, files);
  uint32_t n = 0;
  for (const auto& f : files)
    if (f.date == today && f.seq > n) n = f.seq;
  FileInfo fi{today, n, makeFileName(today, n), true};
  if (!checkLogFileSize(settings_.folder + fi.name)) {
    fi.seq = n == 0 ? 2 : n + 1;
    fi.name = makeFileName(today, fi.seq);
  }
  return fi;
}

std::wstring LogFileManager::getWriteFirstLine(const struct timeval& now) const {
  struct tm lt {};
  time_t secs = now.tv_sec;
  ::localtime_r(&secs, &lt);
  wchar_t buf[64];
  SWPRINTF(buf, L"#Date=%hu/%02hu/%02hu", static_cast<unsigned short>(lt.tm_year + 1900),
           static_cast<unsigned short>(lt.tm_mon + 1), static_cast<unsigned short>(lt.tm_mday));
  return std::wstring(buf) + L", Source=" + source_ + L", Version=" + version_;
}

void LogFileManager::addFileAppender(const std::string& fullpath, const std::string& name) {
  if (!logger_ || logger_->getAppender(name)) return;
  if (!layout_ || fullpath.empty()) {
    ::syslog(LOG_ERR, "Input data chk m_layout %p fullpath.empty() %d", static_cast<void*>(layout_.get()),
             fullpath.empty() ? 1 : 0);
    return;
  }
  auto app = std::make_shared<log4cxx::FileAppender>(layout_, fullpath, true);
  app->setEncoding(m_encodeStr);
  app->setName(name);
  log4cxx::helpers::Pool pool;
  app->activateOptions(pool);
  logger_->addAppender(app);
  ::chmod(fullpath.c_str(), 0644);
}

void LogFileManager::removeAppender(const std::string& name) {
  if (logger_ && !name.empty()) logger_->removeAppender(name);
}

void LogFileManager::removeAppenderFin() { removeAppender(current_.name); }

void LogFileManager::doWriteLog(const std::wstring& line) {
  if (logger_) logger_->error(line);
}

void LogFileManager::writeLog(const struct timeval& now, const std::wstring& line) {
  try {
    std::string today = dateText(now);
    FileInfo snapshot;
    {
      std::lock_guard<std::mutex> g(current_mu_);
      snapshot = current_;
    }
    bool fast = isOutputFile() && !snapshot.name.empty() && snapshot.date == today &&
                checkLogFileSize(settings_.folder + snapshot.name) && isExist(settings_.folder + snapshot.name);
    if (isOutputFile() && !fast) {
      ExclusiveLock lock;
      if (finalized_) return;
      FileInfo next = getLogFileInfo(now);
      std::lock_guard<std::mutex> g(current_mu_);
      if (current_.name == snapshot.name && current_ == snapshot) {
        removeAppender(current_.name);
        std::string full = settings_.folder + next.name;
        bool existed = isExist(full);
        addFileAppender(full, next.name);
        delOldLog();
        if (!existed) doWriteLog(getWriteFirstLine(now));
        current_ = next;
      }
    }
    ExclusiveLock lock;
    if (finalized_) return;
    doWriteLog(line);
  } catch (...) {
    // The line is lost; the next one retries the switch.
  }
}

void LogFileManager::Finalize() {
  ExclusiveLock lock;
  std::lock_guard<std::mutex> g(current_mu_);
  finalized_ = true;
  removeAppenderFin();
}

}  // namespace ZORMLogger
