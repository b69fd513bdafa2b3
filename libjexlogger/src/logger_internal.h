// Process-wide logger state and the file writer behind the logging calls.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace jex::logger {

// The log-directory lock: one semaphore keyed on the directory, shared by every
// process that logs there. Only a Guard takes and releases it.
class FileLock {
 public:
  explicit FileLock(std::string dir);
  int id() const { return id_; }
  const std::string& dir() const { return dir_; }

  enum class Taken { yes, no, timed_out };

  class Guard {
   public:
    explicit Guard(FileLock& lock) : lock_(lock), state_(lock.lock()) {}
    ~Guard() {
      if (state_ == Taken::yes) lock_.unlock();
    }
    Taken state() const { return state_; }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    FileLock& lock_;
    Taken state_;
  };

 private:
  void open();
  Taken lock();
  void unlock();

  std::string dir_;
  int id_ = -1;
  bool degraded_ = false;  // the last wait timed out: do not wait again until it frees
};

struct Routing {
  uint32_t word = 0x01050105;
  uint32_t syslog_on = 1, syslog_threshold = 5, file_on = 1, file_threshold = 5;
};
Routing decode_level_word(uint32_t word);

class QRSLogFile {
 public:
  QRSLogFile();
  ~QRSLogFile();
  QRSLogFile(const QRSLogFile&) = delete;
  QRSLogFile& operator=(const QRSLogFile&) = delete;

  // Routing by the packed level word.
  void setLevelWord(uint32_t word);
  uint32_t levelWord() const { return word_.load(); }
  bool syslogAdmits(int level) const;
  bool fileAdmits(int level) const;
  bool anyOn() const;

  void setSerial(const char* serial);
  std::string serial() const;

  // Runs the one-time settings step (global settings, directory, lock).
  void ensureConfigured();
  int settingsSteps() const { return settings_steps_.load(); }

  void writeLog(const std::string& header, const std::string& message);
  void writeLogNoMessage(const std::string& header);

  // Steps of the writer, visible for tests.
  std::string createFileName();
  bool checkLogDate() const;
  bool isExistLogFile(const std::string& name) const;
  bool checkLogFileSize(const std::string& name) const;
  uint64_t getLogFileCount() const;
  std::string getLogFileOld() const;
  const std::string& currentName() const { return name_; }
  const std::string& logDir() const { return dir_; }

  static unsigned long getLogNum(const std::string& name);
  static bool isDigitString(const std::string& text);
  static bool createDirectories(const char* path);

 private:
  void getConfigSetting();
  void append(const std::string& line, const char* who);
  void openLogFile();
  void writeLogFile(const std::string& line);
  void closeLogFile();
  void endRecord();
  uint64_t countLogFiles();
  std::string today() const;
  std::string full(const std::string& name) const { return dir_ + "/" + name; }

  std::atomic<uint32_t> word_{0x01050105};
  std::atomic<uint32_t> syslog_on_{1}, syslog_th_{5}, file_on_{1}, file_th_{5};

  mutable std::mutex serial_mu_;
  std::string serial_ = "UNKNOWN";

  std::mutex step_mu_;
  std::atomic<bool> configured_{false};
  std::atomic<int> settings_steps_{0};

  std::mutex write_mu_;  // threads of this process; the semaphore serialises processes
  std::string name_;
  std::string name_date_;
  std::string dir_;
  // The current file stays open between records while the name still leads
  // to the same file; any other file at that name is opened afresh.
  int fd_ = -1;
  dev_t fd_dev_ = 0;
  ino_t fd_ino_ = 0;
  // Count of "LogMsg-" entries, valid while the directory is unchanged.
  struct DirCount {
    bool valid = false;
    dev_t dev = 0;
    ino_t ino = 0;
    struct timespec mtime {}, ctime {};
    uint64_t count = 0;
  } dir_count_;
  uint64_t max_size_ = 0xA00000;
  uint64_t max_files_ = 100;
  std::unique_ptr<FileLock> lock_;
};

// The one logger state of the process, created on first use.
QRSLogFile& instance();

// ---- Hooks for tests ------------------------------------------------------
namespace testing {
// Drops the process state so the next call starts as a fresh process would.
void reset();
// Replaces the wall clock used for file names and line times.
void set_clock(std::function<struct timespec()> clock);
// Bound on a wait for the log-directory lock.
void set_lock_bound(std::chrono::milliseconds bound);
// Receives every syslog call (priority, text) instead of syslog(3) when set.
void set_syslog_sink(std::function<void(int, const std::string&)> sink);
// Where syslog's socket is looked for (empty: the system's).
void set_syslog_socket_path(const std::string& path);
// How often the settings step ran since the last reset.
int settings_steps();
}  // namespace testing

// Internal helpers shared by the sources.
struct timespec now();
std::chrono::milliseconds lock_bound();
void to_syslog(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));
// False when a syslog call would be dropped anyway, so that its arguments
// need not be gathered.
bool syslog_reachable();

}  // namespace jex::logger
