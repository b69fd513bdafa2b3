// The concrete operators: one per command word of the operations program.
#pragma once

#include <QString>
#include <QVariantMap>
#include <optional>
#include <string>

#include "JEXOperatorBase.h"

using line_type = CompositeInterpreter::line_type;

// Roll-back and salvage: an interactive search, inspection and apply.
class SearchOperator : public JEXSpecificOperator {
  Q_OBJECT
 public:
  // Answers the program's SEARCHING status itself and tells from the other lines when the program
  // waits for the page.
  void on_receive_line() override;

 signals:
  // Both can come more than once in a run: finished when the program reports another status or a
  // close-other notice, start when the page's answer is sent on.
  void emit_operation_start(QString serialNumber);
  void emit_operation_finished();

 public slots:
  // The bridge posts the page's answers to the operator's io context, so this runs on the thread
  // of that loop.
  void operationSlot(QVariantMap answers) override;

 protected:
  // Protected: the subclasses supply the table, the command word and the two notice keys in which
  // roll-back and salvage differ.
  SearchOperator(const line_type& table, const char* word, const std::string& serialNumber, const char* closeOtherKey,
                 const char* errorKey, bool salvage);

  // The page asked to suspend; the request waits here until the program's next SEARCHING status is
  // answered.
  bool isSuspend = false;
  QString serialNumber_;

 private:
  QString closeOtherKey_;
  QString errorKey_;
  // Adds a log line in operationSlot(); the flow is the same for both commands.
  bool salvage_;
  // The program waits for an acknowledgement of a close-other notice; it
  // reads none after an error notice.
  bool closeOtherPending_ = false;
  // Used for the log; whether CONTINUE is held back depends on closeOtherPending_ alone.
  bool errorNoticed_ = false;
};

class Rollbacker : public SearchOperator {
  Q_OBJECT
 public:
  explicit Rollbacker(const std::string& serialNumber);
  // Built on first use and shared by all instances; static, so the constructor can pass it to the
  // base before the object exists.
  static const line_type& jtype_map_();
};

class Salvager : public SearchOperator {
  Q_OBJECT
 public:
  explicit Salvager(const std::string& serialNumber);
  static const line_type& jtype_map_();
};

// Has no command fixed at construction: one object serves a series of commands, one per request of
// the page, until the page says quit.
class RecoverFile : public JEXSpecificOperator {
  Q_OBJECT
 public:
  explicit RecoverFile(const std::string& serialNumber);
  ~RecoverFile() override;
  static const line_type& jtype_map_();
  void on_receive_children() override;
  void on_receive_array() override;
  void on_receive_error(const boost::system::error_code& error) override;

 public slots:
  // Blocks in the io loop and starts no command of its own; commands come in through
  // operationSlot().
  void run() override;
  void operationSlot(QVariantMap answers) override;

 private:
  std::string serialNumber_;
  // Keeps the io loop from ending while no command is open. As a member of the derived class it is
  // destroyed before the base's io_service_ it refers to.
  std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  // Set before the receive is stopped, so that the aborted read is not taken for a failure.
  bool quitting_ = false;
};

class VolumeDuplicate : public JEXSpecificOperator {
  Q_OBJECT
 public:
  // The last three parameters are all bool, so an exchanged order compiles unnoticed.
  VolumeDuplicate(const std::string& serialNumber, const std::string& srcPath, bool isDuplicateAttr,
                  const std::string& dstPath, const std::string& duplicateKind, bool bNoLock, bool bNeedProtect,
                  bool bRestrictDiscSpanning);
  static const line_type& jtype_map_();
  void on_receive_line() override;

 signals:
  void driveInfoLockStart(QString serialNumber);
  void driveInfoLockStop();

 public slots:
  void operationSlot(QVariantMap answers) override;

 private:
  std::string serialNumber_;
  bool isSuspend = false;
};

class MediaCheck : public JEXSpecificOperator {
  Q_OBJECT
 public:
  MediaCheck(const std::string& serialNumber, bool isContinue);
  static const line_type& jtype_map_();

 public slots:
  void operationSlot(QVariantMap answers) override;

 private:
  bool isPaused_ = false;
};

// Operators of one command whose lines go to the page unchanged.
class SimpleOperator : public JEXSpecificOperator {
  Q_OBJECT
 protected:
  SimpleOperator(const line_type& table, const std::string& commandLine);
};

class Finalizer : public SimpleOperator {
  Q_OBJECT
 public:
  explicit Finalizer(const std::string& serialNumber);
};
class Formatter : public SimpleOperator {
  Q_OBJECT
 public:
  Formatter(const std::string& serialNumber, bool isBackTrack, int defaultVolumeType);
};
class SetLabel : public SimpleOperator {
  Q_OBJECT
 public:
  SetLabel(const std::string& serialNumber, const std::string& labelName);
};
class ClearAlarm : public SimpleOperator {
  Q_OBJECT
 public:
  explicit ClearAlarm(const std::string& serialNumber);
};
class CMWriteProtect : public SimpleOperator {
  Q_OBJECT
 public:
  CMWriteProtect(const std::string& serialNumber, bool isProtectEnable);
};
class MediaEject : public SimpleOperator {
  Q_OBJECT
 public:
  // The order differs from initializeForMediaEject(), which takes the serial number before the
  // model name; all four are strings, so an exchange compiles unnoticed.
  MediaEject(const std::string& blockDevice, const std::string& modelName, const std::string& serialNumber,
             const std::string& mediumSerialNumber);
  void callback(CompositeInterpreter::ExitStatus& status) override;

 private:
  std::string modelName_, serialNumber_, mediumSerialNumber_;
};
class ChangeCacheDirectory : public SimpleOperator {
  Q_OBJECT
 public:
  explicit ChangeCacheDirectory(const std::string& cachePath);
};

class UserSetting : public SimpleOperator {
  Q_OBJECT
 public:
  // The caller owns the returned object; the bridge puts it straight into a shared_ptr. The
  // constructor is private, so outside code has to use these factories.
  static UserSetting* getInstanceForGetUserSetting();
  static UserSetting* getInstanceForGetDefaultSetting();
  static UserSetting* getInstanceForSetUserSetting(const QVariantMap& settings);

 private:
  explicit UserSetting(const std::string& commandLine);
};

// Its isCommandSuccess() decides in the firmware bridge whether to wait for the drive or to report
// the end at once.
class FirmwareUpdate : public SimpleOperator {
  Q_OBJECT
 public:
  explicit FirmwareUpdate(const std::string& serialNumber);
  void on_receive_command_exit() override;
};

class FirmwareVersionCollector : public SimpleOperator {
  Q_OBJECT
 public:
  FirmwareVersionCollector();
};

class LogCollector : public SimpleOperator {
  Q_OBJECT
 public:
  LogCollector(const std::string* logDate, const std::string* filter);
  void on_receive_array() override;
  static QString dateStringtoLocalDateString(const QString& date);
  static std::string dateStringfromLocalDateString(const std::string& date);

 public slots:
  void operationSlot(QVariantMap answers) override;
};

class LogExporter : public SimpleOperator {
  Q_OBJECT
 public:
  explicit LogExporter(std::string exportFilePath);
  void on_receive_command_exit() override;
  const std::string& temporaryPath() const { return temporaryPath_; }

 private:
  void moveExportFile();
  std::string exportFilePath_;
  std::string temporaryPath_;
};

class GetLogExportDestination : public SimpleOperator {
  Q_OBJECT
 public:
  GetLogExportDestination();
};
class IsDriveLogVersion : public SimpleOperator {
  Q_OBJECT
 public:
  explicit IsDriveLogVersion(const std::string& serialNumber);
};
class GetDriveLog : public SimpleOperator {
  Q_OBJECT
 public:
  explicit GetDriveLog(const std::string& serialNumber);
};
class LogFileGC : public SimpleOperator {
  Q_OBJECT
 public:
  LogFileGC();
};
class SystemCheck : public SimpleOperator {
  Q_OBJECT
 public:
  // Six strings told apart by position alone; initializeForSystemCheck() passes them in this same
  // order.
  SystemCheck(const std::string& numDrives, const std::string& maxGen, const std::string& isReExec,
              const std::string& JEXDevices, const std::string& drivesGen, const std::string& homeFolder);
};

// Port of the file-access server that recovery and copy write through.
constexpr int kFileAccessPort = 31403;
