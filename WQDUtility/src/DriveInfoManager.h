// The program's model of the attached drives: learned from the daemon's
// notices, read with one "getinfo" per drive in parallel, published to the
// page as one sorted list of drive information maps.
#pragma once

#include <QList>
#include <QMutex>
#include <QObject>
#include <QThread>
#include <QVariantList>
#include <QVariantMap>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "DeviceInformation.h"
#include "DeviceListener.h"

class DriveInfoUpdater;
class JEXOperatorBase;

class DriveInfoManager : public QObject {
  Q_OBJECT
 public:
  struct CommandThread {
    std::shared_ptr<QThread> thread;
    std::shared_ptr<DriveInfoUpdater> operation;
    ~CommandThread();
  };

  class UpdateDrives {
   public:
    size_t updateNumber_ = 0;
    QVariantList entries_;
    QVariantMap lockedEntry_;
    QString lockedSerialNumber_;
    void addEntry(QVariantMap entry);
    void onError();
    QVariantList getInfo();
    static bool caseInsensitiveLessThan(const QVariant& a, const QVariant& b);
  };

  static DriveInfoManager& instance();
  bool initialize();
  // Ends the listener and any running reads; called before the program ends.
  void shutdown();

  // Whether a drive operation holds a drive busy; safe from any thread.
  bool hasLockedDrive() const;
  QList<DeviceInformation> devices() const;

  Q_INVOKABLE QString getBlockDeviceNameFormSerialNumber(QString serialNumber);

 signals:
  void onUpdateDevices();
  void onUpdatedDevice(QString serialNumber);
  void onRemoveDevice(QString serialNumber);

 public slots:
  void updateAllDrives();
  QVariantList getDriveInfos();
  void specificDriveOperationStart(QString serialNumber);
  void specificDriveOperationFinished();

 private slots:
  void onUpdateDriveInfoSlot(DriveInfoUpdater* updater, QVariantMap info);
  void onOperationErrorSlot(JEXOperatorBase* aOperation, std::string errmsg);
  void on_error_from_DeviceListener(QString errmsg);
  void on_update_devices_from_DeviceListener(QList<DeviceInformation> devices);
  void on_update_device_from_DeviceListener(DeviceListener::UPDATE_TYPE type, DeviceInformation devices);
  void on_update_device_from_DeviceListener(DeviceListener::UPDATE_TYPE type);

 public:
  DriveInfoManager();
  ~DriveInfoManager() override;

 private:
  void waitForDriveUpdaterThread(JEXOperatorBase* updater);
  std::vector<DeviceInformation> getLocalDriveDevicePathList();
  void deleteLockedBlockDevice(std::vector<DeviceInformation>& list);
  void relateBlockDeviceAndSerialNumber(DriveInfoUpdater* updater, const QString& serialNumber);
  void endCycle();

  QVariantList driveInfos_;
  bool updatePending_ = false;
  // The daemon's drive notices are lost: the rows shown are the last known.
  bool daemonGone_ = false;
  std::shared_ptr<DeviceListener> deviceListener_;
  UpdateDrives updateDrives_;
  QVariantMap lockedDriveInfo_;
  mutable QMutex lockedMutex_;
  QList<DeviceInformation> _devices;
  mutable std::recursive_mutex devicesMutex_;
  std::set<std::shared_ptr<CommandThread>> commandThreads_;
};
