/*
 * Turns the page's calls into drive operations, file dialogs, log lines and file queries. An
 * operation slot creates a new bridge object, starts it through one of its initializeFor functions
 * with the texts converted to UTF-8, and returns it to the page, keeping no pointer here. Bridges
 * that hold a drive busy are first connected to DriveInfoManager, which learns of the start and
 * the finish by signal. Dialogs and file queries answer directly instead, and showHelp starts an
 * outside viewer without waiting for it.
 */
#include "JEXBridgeObject.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <clocale>
#include <cstring>
#include <thread>

#include "DriveInfoManager.h"
#include "GuiLog.h"
#include "JEXUtilityFileAccessor.h"
#include "ToolPath.h"
#include "jex/platform/paths.h"
#include "jex/platform/spawn.h"
#include "OperationBridge.h"
#include "UtilitySettings.h"

// Handed to posix_spawn in showHelp, so the help viewer gets this program's environment.
extern char** environ;

namespace {
std::string u8(const QString& s) { return gui_u8(s); }

// Makes a bridge for one drive and, with lock set, wires its start and finish signals to
// DriveInfoManager. The caller runs the initializeFor function only afterwards, so a start signal
// sent from there already finds its receiver. Without lock the bridge works the same but
// DriveInfoManager hears nothing from it.
JEXSpecificDriveOperationBridge* driveBridge(const QString& serialNumber, bool lock = true) {
  auto* bridge = new JEXSpecificDriveOperationBridge(serialNumber);
  if (lock) {
    QObject::connect(bridge, &JEXSpecificDriveOperationBridge::on_operation_start, &DriveInfoManager::instance(),
                     &DriveInfoManager::specificDriveOperationStart);
    QObject::connect(bridge, &JEXSpecificDriveOperationBridge::on_operation_finished, &DriveInfoManager::instance(),
                     &DriveInfoManager::specificDriveOperationFinished);
  }
  return bridge;
}
}  // namespace

JEXBridgeObject::JEXBridgeObject(QObject* parent) : QObject(parent) {}

QObject* JEXBridgeObject::driveInfoManager() { return &DriveInfoManager::instance(); }

QObject* JEXBridgeObject::fileDialog() {
  GUI_LOG(LEVEL_I, L"");
  // Each call makes a new object without a parent.
  return new JEXUtilityFileDialogBridge();
}

QString JEXBridgeObject::showFileDialog() {
  GUI_LOG(LEVEL_I, L"");
  // Blocks until the dialog closes; cancelling gives a null string.
  return QFileDialog::getOpenFileName(QApplication::activeWindow(), tr("Open File"), QStringLiteral("."), tr("(*)"));
}

QString JEXBridgeObject::showFileDialogDirectory() {
  GUI_LOG(LEVEL_I, L"");
  auto* dialog = new QFileDialog(QApplication::activeWindow(), Qt::Dialog);
  dialog->setFileMode(QFileDialog::Directory);
  QString chosen;
  // The choice is copied out before the dialog is deleted. Cancelling leaves it empty, so the page
  // must take an empty string as no choice.
  if (dialog->exec() == QDialog::Accepted && !dialog->selectedFiles().isEmpty()) chosen = dialog->selectedFiles().first();
  delete dialog;
  return chosen;
}

QString JEXBridgeObject::showSaveDialog(QString fileName) {
  GUI_LOG(LEVEL_I, L"fileName:%s", u8(fileName).c_str());
  // fileName is only the suggestion the dialog opens with. The chosen path is returned, and no
  // file is created here.
  return QFileDialog::getSaveFileName(QApplication::activeWindow(), tr("Save File"), fileName, QString());
}

QObject* JEXBridgeObject::doFormat(QString serialNumber, bool isBackTrack, int defaultVolumeType) {
  // The default lock applies, so DriveInfoManager is told when the format starts and finishes. The
  // other calls that use driveBridge without a second argument behave alike.
  auto* b = driveBridge(serialNumber);
  b->initializeForFormatter(isBackTrack, defaultVolumeType);
  return b;
}

QObject* JEXBridgeObject::doRollback(QString serialNumber) {
  GUI_LOG(LEVEL_I, L"serialNumber:%s", u8(serialNumber).c_str());
  auto* b = driveBridge(serialNumber);
  b->initializeForRollback();
  return b;
}

QObject* JEXBridgeObject::doRecoverFile(QString serialNumber) {
  GUI_LOG(LEVEL_I, L"serialNumber:%s", u8(serialNumber).c_str());
  auto* b = driveBridge(serialNumber);
  b->initializeForRecoverFile();
  return b;
}

QObject* JEXBridgeObject::doRecoverFileDuringRollback(QString serialNumber) {
  GUI_LOG(LEVEL_I, L"serialNumber:%s", u8(serialNumber).c_str());
  // A plain operation bridge, not one from driveBridge: this call sends DriveInfoManager no start
  // or finish of its own.
  auto* b = new JEXSpecificOperationBridge();
  b->initializeForRecoverFileDuringRollback(u8(serialNumber));
  return b;
}

QObject* JEXBridgeObject::doFinalize(QString serialNumber) {
  auto* b = driveBridge(serialNumber);
  b->initializeForFinalize();
  return b;
}

QObject* JEXBridgeObject::doVolumeDuplicate(QString serialNumber, QString srcPath, bool isDuplicateAttr,
                                            QString dstPath, QString duplicateKind, bool bNoLock, bool bNeedProtect,
                                            bool bRestrictDiscSpanning) {
  GUI_LOG(LEVEL_I,
          L"serialNumber:%s, srcPath=%s, isDuplicateAttr=%d, dstPath=%s, duplicateKind=%s, bNoLock=%d, "
          L"bNeedProtect=%d, bRestrictDiscSpanning=%d",
          u8(serialNumber).c_str(), u8(srcPath).c_str(), isDuplicateAttr ? 1 : 0, u8(dstPath).c_str(),
          u8(duplicateKind).c_str(), bNoLock ? 1 : 0, bNeedProtect ? 1 : 0, bRestrictDiscSpanning ? 1 : 0);
  // The flag is turned round: bNoLock true becomes lock false, and DriveInfoManager is not told of
  // the duplication. The operation still receives bNoLock itself below.
  auto* b = driveBridge(serialNumber, !bNoLock);
  b->initializeForVolumeDuplicate(u8(srcPath), isDuplicateAttr, u8(dstPath), u8(duplicateKind), bNoLock, bNeedProtect,
                                  bRestrictDiscSpanning);
  return b;
}

QObject* JEXBridgeObject::doMediaCheck(QString serialNumber, bool isContinue) {
  auto* b = driveBridge(serialNumber);
  b->initializeForMediaCheck(isContinue);
  return b;
}

QObject* JEXBridgeObject::doSalvage(QString serialNumber) {
  GUI_LOG(LEVEL_I, L"serialNumber:%s", u8(serialNumber).c_str());
  auto* b = driveBridge(serialNumber);
  b->initializeForSalvage();
  return b;
}

QObject* JEXBridgeObject::doFirmwareUpdate(QString serialNumber) {
  // Connected by hand, not through driveBridge, because the update needs its own bridge type with
  // slots for the drive leaving and coming back.
  auto* b = new JEXFirmwareUpdateBridge(serialNumber);
  auto& model = DriveInfoManager::instance();
  connect(b, &JEXSpecificDriveOperationBridge::on_operation_start, &model,
          &DriveInfoManager::specificDriveOperationStart);
  connect(b, &JEXSpecificDriveOperationBridge::on_operation_finished, &model,
          &DriveInfoManager::specificDriveOperationFinished);
  // Cleared before the device signals are connected, so a removal reported later is not
  // overwritten by this reset.
  b->isDriveRemoved = false;
  // The model's update notice serves as the sign that a drive has been added. Both device
  // connections must stand before the update is started below.
  connect(&model, &DriveInfoManager::onUpdatedDevice, b, &JEXFirmwareUpdateBridge::onAddDeviceSlot);
  connect(&model, &DriveInfoManager::onRemoveDevice, b, &JEXFirmwareUpdateBridge::onRemoveDeviceSlot);
  b->initializeForFirmwareUpdate();
  return b;
}

QObject* JEXBridgeObject::doClearAlarm(QString serialNumber) {
  auto* b = driveBridge(serialNumber);
  b->initializeForClearAlarm();
  return b;
}

QObject* JEXBridgeObject::getFirmwareVersions() {
  auto* b = new JEXSpecificOperationBridge();
  b->initializeForGetFirmwareVersions();
  return b;
}

QObject* JEXBridgeObject::doCMWriteProtect(QString serialNumber, bool isProtectEnable) {
  // This call names a drive but, like eject, label and the drive log calls, uses a bridge that is
  // not connected to DriveInfoManager.
  auto* b = new JEXSpecificOperationBridge();
  b->initializeForCMWriteProtect(u8(serialNumber), isProtectEnable);
  return b;
}

QObject* JEXBridgeObject::doEject(QString serialNumber, QString modelName, QString mediumSerialNumber) {
  GUI_LOG(LEVEL_I, L"serialNumber:%s", u8(serialNumber).c_str());
  auto* b = new JEXSpecificOperationBridge();
  b->initializeForMediaEject(u8(serialNumber), u8(modelName), u8(mediumSerialNumber));
  return b;
}

QObject* JEXBridgeObject::setLabel(QString serialNumber, QString labelName) {
  auto* b = new JEXSpecificOperationBridge();
  b->initializeForSetLabel(u8(serialNumber), u8(labelName));
  return b;
}

QObject* JEXBridgeObject::doLogDateGather() {
  auto* b = new JEXSpecificOperationBridge();
  // Two null pointers mean that neither a date nor a filter is given. doLogMessageGather uses the
  // same function with both set, and an empty text there is still a non-null pointer.
  b->initializeForLog(nullptr, nullptr);
  return b;
}

QObject* JEXBridgeObject::doLogMessageGather(QString logDate, QString filter) {
  auto* b = new JEXSpecificOperationBridge();
  const std::string date = u8(logDate), f = u8(filter);
  // The pointers refer to locals that end with this call, so initializeForLog must not hold on to
  // them.
  b->initializeForLog(&date, &f);
  return b;
}

QObject* JEXBridgeObject::doLogExport(QString exportFilePath) {
  auto* b = new JEXSpecificOperationBridge();
  b->initializeForLogExport(u8(exportFilePath));
  return b;
}

QObject* JEXBridgeObject::getLogExportDestination() {
  auto* b = new JEXSpecificOperationBridge();
  b->initializeForGetLogExportDestination();
  return b;
}

QObject* JEXBridgeObject::getUserSetting() {
  auto* b = new JEXSpecificOperationBridge();
  b->initializeForGetUserSetting();
  return b;
}

QObject* JEXBridgeObject::getUserSettingDefault() {
  auto* b = new JEXSpecificOperationBridge();
  b->initializeForGetUserSettingDefault();
  return b;
}

QObject* JEXBridgeObject::setUserSetting(QVariantMap settings) {
  auto* b = new JEXSpecificOperationBridge();
  b->initializeForSetUserSetting(settings);
  return b;
}

QObject* JEXBridgeObject::isDriveLogVersion(QString serialNumber) {
  auto* b = new JEXSpecificOperationBridge();
  b->initializeForIsDriveLogVersion(u8(serialNumber));
  return b;
}

QObject* JEXBridgeObject::getDriveLog(QString serialNumber) {
  auto* b = new JEXSpecificOperationBridge();
  b->initializeForGetDriveLog(u8(serialNumber));
  return b;
}

QObject* JEXBridgeObject::logFileGC() {
  auto* b = new JEXSpecificOperationBridge();
  b->initializeForLogFileGC();
  return b;
}

QObject* JEXBridgeObject::doSystemCheck(QString numDrives, QString maxGen, QString isReExec, QString JEXDevices,
                                        QString drivesGen) {
  auto* b = new JEXSpecificOperationBridge();
  // The numbers travel as text, "0" when the page leaves them out. The home folder is added here,
  // since it is that of the user running this program.
  b->initializeForSystemCheck(u8(numDrives), u8(maxGen), u8(isReExec), u8(JEXDevices), u8(drivesGen),
                              u8(QDir::homePath()));
  return b;
}

QObject* JEXBridgeObject::doChangeCachePath(QString cachePath) {
  auto* b = new JEXSpecificOperationBridge();
  b->initializeForChangeCacheDirectory(u8(cachePath));
  return b;
}

void JEXBridgeObject::writeLog(QString logLevel, QString logContent) {
  static const struct {
    const char* text;
    ZORMLogger::LOG_LEVEL level;
    bool located;
  } table[] = {{"1", ZORMLogger::LEVEL_EVENT1, false}, {"2", ZORMLogger::LEVEL_EVENT2, false},
               {"3", ZORMLogger::LEVEL_EVENT3, false}, {"D", ZORMLogger::LEVEL_D, true},
               {"I", ZORMLogger::LEVEL_I, true},       {"W", ZORMLogger::LEVEL_W, true},
               {"E", ZORMLogger::LEVEL_E, true}};
  // Kept in a local because the "%ls" argument points into it during the call.
  const std::wstring text = logContent.toStdWString();
  for (const auto& row : table) {
    if (logLevel != QLatin1String(row.text)) continue;
    // The page's text is data: it goes in as an argument, never as a format.
    if (row.located)
      ZORMLogger::WriteLog(1, row.level, ZORMLogger::MODULE_JEXUTILITY, ZORM_WIDEN(__FILE__),
                           "void JEXBridgeObject::writeLog(QString, QString)", __LINE__, L"%ls", text.c_str());
    else
      ZORMLogger::WriteLog(1, row.level, ZORMLogger::MODULE_JEXUTILITY, L"", "", 0, L"%ls", text.c_str());
    return;
  }
}

// Picks the help document by language. "ja_JP.UTF-8" is cut at the dot to "ja_JP", whose head "ja"
// has its own document. "pt_BR", "C" and an empty value end at "en".
QString JEXBridgeObject::helpDocumentFor(const std::string& lcMessages) {
  std::string name = lcMessages.substr(0, lcMessages.find('.'));
  std::string lang;
  // Chinese is chosen by region, since there are two documents: "zh_HK" takes the zh_TW one,
  // "zh_SG" the zh_CN one. A bare "zh" matches neither and falls through to "en".
  if (name.size() == 5) {
    if (name == "zh_CN" || name == "zh_SG") lang = "zh_CN";
    if (name == "zh_TW" || name == "zh_HK" || name == "zh_MO") lang = "zh_TW";
  }
  if (lang.empty()) {
    const std::string head = name.substr(0, name.find('_'));
    lang = head.size() == 2 && (head == "ja" || head == "ko" || head == "de" || head == "es" || head == "fr") ? head
                                                                                                             : "en";
  }
  return QStringLiteral("/opt/qorv/jexudf/help/utility/JEX_Utility_Help_Linux_%1.pdf").arg(QString::fromStdString(lang));
}

int JEXBridgeObject::showHelp() {
  // The empty name takes the locale from the environment and also sets it for the process. Null
  // comes back when that locale is not available, which then leads to the English document.
  const char* name = std::setlocale(LC_MESSAGES, "");
  const std::string document = helpDocumentFor(name ? name : "").toStdString();
  // The mapped path is what gets tested and opened; the log lines name the unmapped one.
  const std::string file = jex::platform::host_path(document);
  if (!QFileInfo(QString::fromStdString(file)).isFile()) {
    GUI_LOG(LEVEL_W, L"help document %s is not installed", document.c_str());
    return kHelpNotInstalled;
  }
  // A viewer placed under a test root stands in for the desktop's.
  std::string opener = WqdUtilityLib::volume::toolPath("/usr/bin/xdg-open");
  // argv takes pointers to writable characters, hence a copy of the const path. Both strings must
  // live until posix_spawn returns.
  std::string argument = file;
  char* argv[] = {opener.data(), argument.data(), nullptr};
  // The opener stays until its viewer is closed: started on its own, never
  // waited for here, with no pipe of ours that could close under it.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // Must follow the opening of descriptor 1, as it makes standard error a copy of it; both then
  // lead to /dev/null.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // An error here skips the spawn and is reported below in the same way as a failed start.
  int rc = jex::platform::add_close_inherited(&actions);
  pid_t pid = -1;
  if (rc == 0) rc = ::posix_spawn(&pid, opener.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number instead of setting errno, so rc is what strerror gets.
  if (rc != 0) {
    GUI_LOG(LEVEL_E, L"help viewer %s could not be started: %s", opener.c_str(), std::strerror(rc));
    return kHelpViewerFailed;
  }
  GUI_LOG(LEVEL_I, L"help viewer %s started for %s, pid %d", opener.c_str(), document.c_str(), static_cast<int>(pid));
  // A detached thread collects the viewer's exit status, so no zombie process is left behind. It
  // holds its own copy of pid because showHelp returns long before the viewer may close. A wait
  // interrupted by a signal is repeated; any other error ends the thread.
  std::thread([pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return kHelpShown;
}

// Only sends the signal; closing the window is up to whoever is connected to it.
void JEXBridgeObject::windowClose() { emit closeMainWindow(); }

// The four file queries run in the calling thread and return their answer directly, without a
// bridge. An invalid QVariant means that the size could not be read.
QVariant JEXBridgeObject::getFileSize(QString filePath) { return JEXUtilityFileAccessor::getFileSize(filePath); }
QVariant JEXBridgeObject::getVolumeSize(QString filePath) { return JEXUtilityFileAccessor::getVolumeSize(filePath); }
// Not a pure query: the test briefly creates a file in the directory and removes it again.
bool JEXBridgeObject::checkWritePermission(QString dirPath) {
  return JEXUtilityFileAccessor::checkWritePermission(dirPath);
}
bool JEXBridgeObject::isEmptyDirectory(QString dirPath) { return JEXUtilityFileAccessor::isEmptyDirectory(dirPath); }

// Where the cache is now: the setting, or the folder used while there is none.
// An unreadable settings file leaves it unknown.
QString JEXBridgeObject::getCurrentCachePath() {
  std::string path;
  // Tells the two failures apart: still 0 means there is just no such setting and the default
  // folder is returned, while any other value gives a null string.
  int openError = 0;
  if (WqdUtilityLib::readUtilitySetting(WqdUtilityLib::kLocalCachePathKey, path, &openError)) {
    return QString::fromStdString(path);
  }
  return openError != 0 ? QString() : QString::fromUtf8(WqdUtilityLib::kDefaultLocalCachePath);
}
