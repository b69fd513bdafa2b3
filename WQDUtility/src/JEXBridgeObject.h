// The one native object the page sees by name ("wqdBridgeObjCpp").
#pragma once

#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantMap>

class JEXBridgeObject : public QObject {
  Q_OBJECT
 public:
  explicit JEXBridgeObject(QObject* parent);

  // The help document for an LC_MESSAGES value.
  static QString helpDocumentFor(const std::string& lcMessages);

  Q_INVOKABLE QObject* driveInfoManager();

  // The answers of showHelp.
  static constexpr int kHelpShown = 1;
  static constexpr int kHelpNotInstalled = 0;
  static constexpr int kHelpViewerFailed = -1;

 signals:
  void updateDevices();
  void closeMainWindow();

 public slots:
  QObject* fileDialog();
  QString showFileDialog();
  QString showFileDialogDirectory();
  QString showSaveDialog(QString fileName);
  QObject* doFormat(QString serialNumber, bool isBackTrack, int defaultVolumeType);
  QObject* doRollback(QString serialNumber);
  QObject* doRecoverFile(QString serialNumber);
  QObject* doRecoverFileDuringRollback(QString serialNumber);
  QObject* doFinalize(QString serialNumber);
  QObject* doVolumeDuplicate(QString serialNumber, QString srcPath, bool isDuplicateAttr, QString dstPath,
                             QString duplicateKind, bool bNoLock, bool bNeedProtect, bool bRestrictDiscSpanning);
  QObject* doMediaCheck(QString serialNumber, bool isContinue);
  QObject* doSalvage(QString serialNumber);
  QObject* doFirmwareUpdate(QString serialNumber);
  QObject* doClearAlarm(QString serialNumber);
  QObject* getFirmwareVersions();
  QObject* doCMWriteProtect(QString serialNumber, bool isProtectEnable);
  QObject* doEject(QString serialNumber, QString modelName, QString mediumSerialNumber);
  QObject* setLabel(QString serialNumber, QString labelName);
  QObject* doLogDateGather();
  QObject* doLogMessageGather(QString logDate, QString filter);
  QObject* doLogExport(QString exportFilePath);
  QObject* getLogExportDestination();
  QObject* getUserSetting();
  QObject* getUserSettingDefault();
  QObject* setUserSetting(QVariantMap settings);
  QObject* isDriveLogVersion(QString serialNumber);
  QObject* getDriveLog(QString serialNumber);
  QObject* logFileGC();
  QObject* doSystemCheck(QString numDrives = QStringLiteral("0"), QString maxGen = QStringLiteral("0"),
                         QString isReExec = QStringLiteral("0"), QString JEXDevices = QString(),
                         QString drivesGen = QString());
  QObject* doChangeCachePath(QString cachePath);
  // The cache folder the settings name, "" when they name none.
  QString getCurrentCachePath();
  void writeLog(QString logLevel, QString logContent);
  // Opens the help document of the language in the desktop's viewer without
  // waiting for it: kHelpShown, kHelpNotInstalled (no document) or
  // kHelpViewerFailed (the opener could not be started).
  int showHelp();
  void windowClose();
  QVariant getFileSize(QString filePath);
  QVariant getVolumeSize(QString filePath);
  bool checkWritePermission(QString dirPath);
  bool isEmptyDirectory(QString dirPath);
};
