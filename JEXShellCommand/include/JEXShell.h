// The command front end behind jexutility-tools, jex-util, mkfs.jexudf,
// jexudf.label and jexudf.finalize: one object per process. It is every
// callback of the facade, so a command passes the shell itself.
#pragma once

#include <boost/optional.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "ProcessCallback.h"
#include "WQDUtility.h"

// The front end's own media-check interface: the facade's cancel query plus
// one of its own.
class MyMediaCheckCallback : public WqdUtilityLib::WQDUtility::MediaCheckCallback {
 public:
  ~MyMediaCheckCallback() override = default;
  bool isCanceled() override = 0;
  virtual bool isMediaCheckCanceled() = 0;
};

class JEXShell : public WqdUtilityLib::ProcessCallback,
                 public WqdUtilityLib::WQDUtility::RollbackCallback,
                 public WqdUtilityLib::WQDUtility::FormatCallback,
                 public WqdUtilityLib::WQDUtility::RecoveryFileCallback,
                 public WqdUtilityLib::WQDUtility::DuplicateMediaCallback,
                 public MyMediaCheckCallback,
                 public WqdUtilityLib::WQDUtility::LogHandler,
                 public WqdUtilityLib::WQDUtility::ChangeCacheCallback,
                 public WqdUtilityLib::WQDUtility::SalvageCallback {
 public:
  using UTIL_RESULT = WqdUtilityLib::UTIL_RESULT;
  using STRING = WqdUtilityLib::STRING;
  using WQDUtility = WqdUtilityLib::WQDUtility;

  // One argv word; an option's text is the word without its leading "-".
  struct Arg {
    std::string text;
    bool isOption = false;
  };

  // One message in both languages.
  struct Strings {
    const char* japanese;
    const char* english;
  };

  // Rows 0-60 of the message table, in table order.
  enum StringId : int32_t {
    STRING_ID_FIRST = 0,
    STRING_ID_LAST = 60,
  };
  static constexpr size_t kStringCount = 61;
  struct StringRow {
    StringId id;
    Strings text;
  };
  static const StringRow strTable[kStringCount];

  // What the installed version record says about one drive model.
  struct FWInfo {
    std::string version;
    std::string file;  // relative to /opt/qorv/jexudf/
  };
  using FWInfoMap = std::map<std::string, FWInfo>;

  // Result codes of the shell itself.
  static constexpr UTIL_RESULT kParameterError = 0x101;
  static constexpr UTIL_RESULT kReplyError = 0x102;
  static constexpr UTIL_RESULT kFileServerUnreachable = 0x201;
  static constexpr UTIL_RESULT kLogExportOwnerError = 0x301;
  static constexpr UTIL_RESULT kLogExportArchiveError = 0x302;

  JEXShell(int argc, char** argv, bool human);
  ~JEXShell() override;
  JEXShell(const JEXShell&) = delete;
  JEXShell& operator=(const JEXShell&) = delete;

  // --- program entry and dispatch
  void toolAnalize();
  bool isTestMode() const;
  UTIL_RESULT run();
  int jexutil(int argc, char** argv);
  void signalHandler(int signal);
  void datFileAnalyze();
  template <typename T>
  bool strToNum(const std::string& text, T& out) const;

  // --- tool line protocol
  std::ostream& stdOutput(const std::string& text, bool newline = true) const;
  std::string stdInput() const;
  std::vector<std::pair<std::string, std::string>> parseInput(const std::string& line) const;
  void notifyResult(uint32_t result) const;
  std::string getOutput(const std::string& name) const;
  std::string getOutput(const std::string& name, const std::string& value, bool hex = false,
                        unsigned long width = 0) const;
  std::string getOutput(const std::string& name, const char* value, bool hex = false, unsigned long width = 0) const;
  std::string getOutput(const std::string& name, bool value, bool hex = false, unsigned long width = 0) const;
  std::string getOutput(const std::string& name, uint8_t value, bool hex = false, unsigned long width = 0) const;
  std::string getOutput(const std::string& name, uint16_t value, bool hex = false, unsigned long width = 0) const;
  std::string getOutput(const std::string& name, uint32_t value, bool hex = false, unsigned long width = 0) const;
  std::string getOutput(const std::string& name, uint64_t value, bool hex = false, unsigned long width = 0) const;
  std::string getOutput(const std::string& name, int32_t value, bool hex = false, unsigned long width = 0) const;
  std::string getOutput(const WQDUtility::RollbackPoint& point) const;
  void outputArrayBegin(const std::string& name);
  void outputArray(const std::string& name, FWInfoMap::const_iterator first, FWInfoMap::const_iterator last);
  void outputArray(const std::string& name, const WQDUtility::VecRecoveryRequiredFile& files);
  void outputArrayEnd();
  void userModeCommand(const std::string& command);
  std::string getOutputInfo(const std::string& name, const std::string& value) const;
  void stdOutputInfo(const std::string& name, const std::string& value) const;

  // --- messages
  const char* getMessage(StringId id) const;
  void printMessage(StringId id);
  template <typename T>
  void printMessage(StringId id, T value);
  std::string getErrorReason(uint32_t result);
  std::string getErrorCodeMessage(uint32_t result);
  std::string getUnexpectedErrorMessage(uint32_t result);
  void duplicateErrorLog(uint32_t result);
  std::string getEnMessage(std::string key) const;

  // --- machine-mode commands (each returns the result that becomes the exit status)
  UTIL_RESULT getinfo();
  UTIL_RESULT rollback();
  UTIL_RESULT format();
  UTIL_RESULT finalize();
  UTIL_RESULT getRecoveryRequiredFile();
  UTIL_RESULT recoveryFile();
  UTIL_RESULT duplicate();
  UTIL_RESULT mediaCheck();
  UTIL_RESULT cmWrite();
  UTIL_RESULT getLogDateList();
  UTIL_RESULT getLogMessage();
  UTIL_RESULT logExport();
  UTIL_RESULT getLogExportDestination();
  UTIL_RESULT isDriveLogVersion();
  UTIL_RESULT getDriveLog();
  UTIL_RESULT logFileGC();
  UTIL_RESULT getFWVersion();
  UTIL_RESULT firmwareUpdate();
  UTIL_RESULT getUserSetting();
  UTIL_RESULT getDefaultSetting();
  UTIL_RESULT setUserSetting();
  UTIL_RESULT eject();
  UTIL_RESULT setLabel();
  UTIL_RESULT systemCheck();
  UTIL_RESULT clearAlarm();
  UTIL_RESULT salvage();
  UTIL_RESULT getSalvageRequiredFile();
  UTIL_RESULT doChangeCachePath();

  // --- command helpers
  UTIL_RESULT getLogDateListImpl(WQDUtility::LogDateSet& dates);
  int setLogExportDestination(std::string folder);
  int logExportCmd(const std::string& destination, bool yes, bool drive);
  int32_t getStatusCode(const std::string& name);
  std::string getMountDetailString(const boost::optional<std::string>& mountPath,
                                   const boost::optional<uint32_t>& mountStatus,
                                   const boost::optional<uint32_t>& writeProtectReason,
                                   const boost::optional<uint64_t>& freeSpace);
  bool isJEX(const boost::optional<std::string>& productId);
  boost::optional<bool> isREMedium(const boost::optional<uint8_t>& mediumType);
  std::string transformFWVersion(const std::string& revision);
  UTIL_RESULT driveVersionCheck(bool& canUpdate, std::string& currentVersion, std::string& packageVersion,
                                std::string& firmwareFile, std::string& modelName, bool& fibreChannel);

  // --- console programs and jex-util
  int formatImpl(std::string device, bool restore, uint8_t volumeType, std::string label);
  int formatCmd();
  int labelImpl(std::string device, std::string label);
  int labelCmd();
  int finalizeImpl(std::string device);
  int finalizeCmd();
  int32_t driveVersionCmd(const std::string& device);
  int32_t driveUpdateCmd(const std::string& device, bool yes);
  int32_t driveAFPResetCmd(const std::string& device);
  int32_t mediaInfoCmd(const std::string& device);
  int32_t driveInfoCmd(const std::string& device);
  int mediaFormatCmd(const std::string& device, bool restore, bool parity, bool yes);
  int mediaFinalizeCmd(const std::string& device, bool yes);
  int mediaLabelCmd(const std::string& device, const std::string& label);
  int zarorUritectCmd(const std::string& device, bool yes, bool status, bool enable);
  int configCmd(const std::string& name, bool status, bool enable);
  int configInhibitCmd(bool status, bool enable);
  int configParityCmd(bool status, bool enable);
  int configSyncCmd(bool status, bool enable);
  int configVerifyCmd(bool status, bool enable);
  void configCmd_ResultMessage(UTIL_RESULT result, const WQDUtility::UserSetting& setting);
  void printHelpMessage(const std::string& key, const std::string& options);
  std::string getCommandSummary(const std::string& key);
  std::string getCommandListRow(const std::string& key);
  std::string getOptionDescription(const std::string& key);
  std::string getNoJEXMessage(const std::string& device);
  std::string getSeeHelpMessage(const std::string& command);
  std::string getArgumentMessage(const std::string& command, int count);
  std::string getUnknownCmdMessage(const std::string& command, const std::string& word);
  std::string getInvalidArgumentMessage(const std::string& command);

  // --- console interaction and spinner
  bool answerCheck(bool yes, const std::string& question);
  static bool labaelCheck(const std::string& label);
  void spinnerStart(const std::string& text, bool showPercent);
  std::ostream& spinnerPrint();
  void spinnerSetPercent(uint8_t percent);
  void spinnerEnd();
  void spinnerRun();
  // The cause of a failure, when the library or the shell knows one: a line
  // after the message in console mode, the item "errorCause" before the
  // final line in machine mode. Nothing for success or an unknown cause.
  void printFailureCause(uint32_t result) const;

  // --- callbacks of the facade
  void nortifyProgress(uint8_t percent, FunctionKind kind) override;
  void nortifyStep(const STRING& step) override;
  bool nortifyUserModeCommand(const STRING& command) override;
  uint32_t notifyStatus(WQDUtility::RB_Status status, const boost::optional<std::vector<uint32_t>>& points,
                        uint32_t& chosen, bool& backtrack) override;
  void notifyCloseOther(WQDUtility::RB_Function step) override;
  void notifyRollbackPoint(const WQDUtility::RollbackPoint& point) override;
  void notifyError(uint32_t result) override;
  bool notifyDiscNum(uint32_t discs) override;
  bool isCanceled() override;
  void progress(const WQDUtility::FilesInfo& info) override;
  bool cancelCheck() override;
  bool isMediaCheckCanceled() override;
  void operator()(const STRING& level, const boost::posix_time::ptime& time, const STRING& message) override;
  bool notifySapce(const STRING& space) override;
  uint32_t notifySalvageStatus(WQDUtility::SV_Status status, const boost::optional<std::vector<uint32_t>>& points,
                               uint32_t& chosen) override;
  void notifySalvageCloseOther(WQDUtility::SV_Function step) override;
  void notifySalvagePoint(const WQDUtility::SalvagePoint& point) override;
  void notifySalvageError(uint32_t result) override;

 private:
  std::unique_ptr<WQDUtility> utility;
  std::vector<Arg> args;
  std::vector<std::string> commands;
  std::vector<std::string> options;
  int32_t functionKind = -1;
  bool arrayMode = false;
  volatile bool canceled = false;  // set by the SIGINT handler
  mutable bool inputEnded = false;  // standard input ended while an answer was awaited
  bool askDiscNum = false;
  std::string devicePath;
  int32_t rollbackStatus = 0;
  uint32_t rollbackPoint = 0;
  bool rollbackBackTrack = false;
  bool startLogged = false;
  int32_t salvageStatus = 0;
  uint32_t salvagePoint = 0;
  uint32_t salvageFiles = 0;  // files the running salvage has offered
  FWInfoMap fwInfos;
  std::map<StringId, Strings> messages;
  bool japanese = false;
  bool human = false;
  bool spinnerActive = false;
  bool assumeYes = false;
  std::unique_ptr<boost::thread> spinnerThread;
  int32_t spinnerCount = 0;
  uint8_t spinnerPercent = 0;
  std::string spinnerText;
  std::string spinnerStep;   // the library's step, shown after the text
  size_t spinnerWidth = 0;   // of the longest frame drawn on this line
  bool spinnerShowPercent = false;
  boost::timed_mutex spinnerMutex;
};

// The option prefix of the command line.
extern const char* const OPTION_TOP;
// The settings-file key of the last log export folder.
extern const char* const keyLogExportDestination;
// The process's shell, for the SIGINT handler; null while none runs.
extern JEXShell* pJEXShell;

// The SIGINT handler of the command programs.
void handler(int signal);
// Search predicate of the recoveryFile command.
bool equalFile(const WqdUtilityLib::WQDUtility::RecoveryRequiredFile& file, const std::string& name);
// The developer console of jexutility-tools.
int testMode();
