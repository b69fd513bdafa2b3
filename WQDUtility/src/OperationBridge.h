// The objects that start one operator each for the page and carry its
// notices and the page's answers.
#pragma once

#include <QObject>
#include <QString>
#include <QThread>
#include <QTimer>
#include <QVariantMap>
#include <memory>
#include <string>

#include "JEXOperatorBase.h"

// Base of the bridges, one object per operation. It has no parent and deletes itself at the end of
// a run, so a plain pointer to it dangles from then on.
class JEXSpecificOperationBridge : public QObject {
  Q_OBJECT
 public:
  JEXSpecificOperationBridge();
  ~JEXSpecificOperationBridge() override;

  void initializeForSetLabel(const std::string& serialNumber, const std::string& labelName);
  void initializeForGetFirmwareVersions();
  void initializeForLog(const std::string* logDate, const std::string* filter);
  void initializeForLogExport(const std::string& exportFilePath);
  void initializeForGetLogExportDestination();
  void initializeForGetUserSetting();
  void initializeForGetUserSettingDefault();
  void initializeForSetUserSetting(const QVariantMap& settings);
  void initializeForRecoverFileDuringRollback(const std::string& serialNumber);
  void initializeForIsDriveLogVersion(const std::string& serialNumber);
  void initializeForGetDriveLog(const std::string& serialNumber);
  void initializeForLogFileGC();
  void initializeForSystemCheck(const std::string& numDrives, const std::string& maxGen, const std::string& isReExec,
                                const std::string& JEXDevices, const std::string& drivesGen,
                                const std::string& homeFolder);
  void initializeForChangeCacheDirectory(const std::string& cachePath);
  void initializeForCMWriteProtect(const std::string& serialNumber, bool isProtectEnable);
  void initializeForMediaEject(const std::string& serialNumber, const std::string& modelName,
                               const std::string& mediumSerialNumber);

  // For tests and the program: the operator this bridge runs.
  JEXSpecificOperator* operation() const { return operator_.get(); }
  // Has to be called before run(), which connects the signals of the operator it finds.
  void setOperator(std::shared_ptr<JEXSpecificOperator> op) { operator_ = std::move(op); }

  Q_INVOKABLE void operationRun() { run(); }
  // Puts the answers into the operator's io context; does nothing while no operator is set.
  Q_INVOKABLE void operationBridgeSlot(QVariantMap answers);

 signals:
  void onReceivedNotify(QVariantMap notice);
  void operationBridgeSignal(QVariantMap answers);

 public slots:
  // The three slots are virtual and reached as such: run() connects the base class's member
  // pointers, yet Qt's call through them dispatches to the subclass's override.
  virtual void run();
  virtual void operationFinished();
  virtual void operationThreadFinished();

 protected:
  // Deletes the bridge once both its own end is reached and its thread is gone.
  void endBridge();

  // Shared so that operationBridgeSlot() can hand a weak reference to the operator's loop.
  std::shared_ptr<JEXSpecificOperator> operator_;
  // Null until run() and then kept until the destructor, which also makes it the mark of a started
  // bridge.
  QThread* operationThread_ = nullptr;
  // The operator has ended; its thread may still be closing down.
  bool ended_ = false;
  bool threadFinished_ = false;
};

// Binds the operation to a single drive, whose serial number it gives to the operators it creates
// and to on_operation_start.
class JEXSpecificDriveOperationBridge : public JEXSpecificOperationBridge {
  Q_OBJECT
 public:
  explicit JEXSpecificDriveOperationBridge(const QString& serialNumber) : serialNumber_(serialNumber) {}

  void initializeForRecoverFile();
  void initializeForClearAlarm();
  void initializeForFinalize();
  void initializeForMediaCheck(bool isContinue);
  void initializeForFormatter(bool isBackTrack, int defaultVolumeType);
  void initializeForVolumeDuplicate(const std::string& srcPath, bool isDuplicateAttr, const std::string& dstPath,
                                    const std::string& duplicateKind, bool bNoLock, bool bNeedProtect,
                                    bool bRestrictDiscSpanning);
  void initializeForRollback();
  void initializeForSalvage();

  const QString& serialNumber() const { return serialNumber_; }

 signals:
  void on_operation_start(QString serialNumber);
  void on_operation_finished();

 public slots:
  void run() override;
  void operationFinished() override;
  // Empty here, so hot-plug signals can be connected to a drive bridge of whatever kind; the
  // firmware bridge overrides both.
  virtual void onAddDeviceSlot(QString) {}
  virtual void onRemoveDeviceSlot(QString) {}

 protected:
  std::string serialUtf8() const { return serialNumber_.toUtf8().toStdString(); }
  QString serialNumber_;
};

// A firmware update ends only when the drive, reset by the update, is back.
class JEXFirmwareUpdateBridge : public JEXSpecificDriveOperationBridge {
  Q_OBJECT
 public:
  explicit JEXFirmwareUpdateBridge(const QString& serialNumber);
  void initializeForFirmwareUpdate();
  // The value is read when the wait starts, so a later change has no effect on the running timer.
  void setDriveWaitTimeout(int ms) { driveWaitMs_ = ms; }

  // Status reported when the drive does not come back in time.
  static constexpr uint32_t kDriveNotBackStatus = 0xFFFFFFFFu;
  // Ten minutes, 600000 ms.
  static constexpr int kDefaultDriveWaitMs = 10 * 60 * 1000;

  bool isDriveRemoved = false;

 public slots:
  void operationFinished() override;
  void operationThreadFinished() override;
  void onAddDeviceSlot(QString serialNumber) override;
  void onRemoveDeviceSlot(QString serialNumber) override;

 private:
  void complete(uint32_t status);
  // Opens the device slots: before it is set, removals and arrivals are just logged.
  bool updateSucceeded_ = false;
  // The outcome is settled: this blocks a second result and lets the end of the thread delete the
  // bridge.
  bool completed_ = false;
  int driveWaitMs_ = kDefaultDriveWaitMs;
  QTimer driveWait_;
};
