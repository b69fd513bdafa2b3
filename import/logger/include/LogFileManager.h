// The process's log file family: settings, file choice, rotation, pruning and
// the cross-process lock, with log4cxx doing the writing.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <log4cxx/layout.h>
#include <log4cxx/logger.h>

#include "ZORMLogger.h"

namespace ZORMLogger {

extern const char* LockFilePath;

struct ZORMLoggerSettings {
  std::string folder;
  uint32_t MaxLogFileNum;
  uint32_t LogLevel;
  uint32_t MaxLogFileSize;
};

class LogFileManager {
 public:
  struct FileInfo {
    std::string date;
    uint32_t seq = 0;
    std::string name;
    bool valid = false;
    bool operator<(const FileInfo& o) const;
    bool operator==(const FileInfo& o) const { return date == o.date && seq == o.seq; }
  };

  LogFileManager(std::wstring source, std::string prefix);
  virtual void init() = 0;
  virtual bool isSettingOK() = 0;
  virtual bool isOutputFile() = 0;
  virtual bool isOutputDebugger() = 0;
  virtual ~LogFileManager();
  virtual bool isOutput(LOG_LEVEL level, TARGET_MODULE module) = 0;

  static std::shared_ptr<LogFileManager> getInstance();
  static bool isCreateInstance();
  static uint32_t getTargetLogLevel(LOG_LEVEL level);

  void writeLog(const struct timeval& now, const std::wstring& line);
  void Finalize();

  // Family membership of a file name; fills `info` when it belongs.
  bool checkLogFileName(const std::string& name, FileInfo& info) const;
  std::string makeFileName(const std::string& date, uint32_t seq) const;
  FileInfo getLogFileInfo(const struct timeval& now);
  void findFiles(const std::string& folder, std::set<FileInfo>& files) const;
  void delOldLog();
  std::wstring getWriteFirstLine(const struct timeval& now) const;
  const ZORMLoggerSettings& settings() const { return settings_; }

  static const char* m_LogFileNameExt;
  static const char* m_loggerStr;
  static const char* m_encodeStr;

 protected:
  static void createLogFileManager();
  static std::wstring getFileVersion();
  void getSetting(const std::string& path, const std::string& defaultFolder, ZORMLoggerSettings& out);
  void initLog4();
  bool checkLogFileSize(const std::string& path) const;
  static bool isExist(const std::string& path);
  static bool getFileSize(const std::string& path, uint64_t& size);
  void addFileAppender(const std::string& fullpath, const std::string& name);
  void removeAppender(const std::string& name);
  void removeAppenderFin();
  void doWriteLog(const std::wstring& line);
  static std::string dateText(const struct timeval& now);

  ZORMLoggerSettings settings_;
  std::wstring source_;
  std::wstring version_;
  FileInfo current_;
  std::mutex current_mu_;  // guards current_ between snapshot and switch
  log4cxx::LoggerPtr logger_;
  log4cxx::LayoutPtr layout_;
  std::atomic<bool> finalized_{false};
  std::string settingsPath_;
  std::string defaultFolder_;
  std::string prefix_;

  static std::shared_ptr<LogFileManager> pLogFileManager;
};

class LogFileManagerLinux : public LogFileManager {
 public:
  using LogFileManager::LogFileManager;
  void init() override;
  bool isSettingOK() override { return true; }
  bool isOutputFile() override { return true; }
  bool isOutputDebugger() override { return false; }
  bool isOutput(LOG_LEVEL level, TARGET_MODULE module) override;
};

}  // namespace ZORMLogger
