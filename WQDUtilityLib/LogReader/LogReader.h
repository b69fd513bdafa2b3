// Reads log entries of several sources: the dates that have entries, and the
// entries of one date.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "WQDUtility.h"

namespace WqdUtilityLib {

using LogDate = WQDUtility::LogDate;
using LogDateSet = WQDUtility::LogDateSet;

class LogMessageParser {
 public:
  virtual ~LogMessageParser() = default;
  virtual void LogMessageParse(const std::string& line) = 0;
};

class LogDateParser {
 public:
  virtual ~LogDateParser() = default;
  virtual void LogDateParse(const std::string& line) = 0;
};

// One source: a folder, a file-name pattern and the level letters it lets through.
class logTypeBase {
 public:
  logTypeBase(const std::vector<std::string>& letters, std::string folder, std::string pattern);
  virtual ~logTypeBase() = default;
  virtual void pushLogDates(LogDateSet& dates) = 0;
  virtual bool getLogMessage(WQDUtility::LogHandler& handler, const LogDate& date, const std::string& letters) = 0;

  bool isValidLogtype(char letter) const;
  void getLogFileList(std::vector<std::string>& paths) const;

 protected:
  std::string folder_;
  std::string pattern_;
  std::vector<std::string> letters_;
};

// Files whose names carry their date.
class LogTypeFile : public logTypeBase, public LogMessageParser {
 public:
  LogTypeFile(const std::vector<std::string>& letters, const WQDUtility::LogFile& source);
  void pushLogDates(LogDateSet& dates) override;
  bool getLogMessage(WQDUtility::LogHandler& handler, const LogDate& date, const std::string& letters) override;
  void LogMessageParse(const std::string& line) override;
  // The date a file name carries; false when it carries none.
  static bool dateOfName(const std::string& name, LogDate& date);

 private:
  std::vector<std::pair<std::string, LogDate>> files_;
  WQDUtility::LogHandler* handler_ = nullptr;
  LogDate date_;
  std::vector<WQDUtility::Keyword> keywords_;
};

// Files of any name whose entries are keyword-marked records.
class LogTypeSysLog : public logTypeBase, public LogDateParser {
 public:
  struct result {
    char letter = 0;
    uint64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0, microsecond = 0;
    int position = 0;
  };
  LogTypeSysLog(const std::vector<std::string>& letters, const WQDUtility::LogFile& source);
  void pushLogDates(LogDateSet& dates) override;
  bool getLogMessage(WQDUtility::LogHandler& handler, const LogDate& date, const std::string& letters) override;
  void LogDateParse(const std::string& line) override;

 private:
  LogDateSet* dates_ = nullptr;
  std::map<LogDate, std::vector<WQDUtility::LogMessage>> entries_;
  std::vector<WQDUtility::Keyword> keywords_;
};

class LogReader {
 public:
  LogReader(const std::vector<std::string>& letters, const WQDUtility::VecLogFile& sources);
  bool getLogDateList(LogDateSet& dates);
  bool getLogMessage(WQDUtility::LogHandler& handler, const LogDate& date, const std::string& letters);

 private:
  std::vector<std::unique_ptr<logTypeBase>> sources_;
};

}  // namespace WqdUtilityLib
