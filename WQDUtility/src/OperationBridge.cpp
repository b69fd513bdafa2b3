/*
 * Runs an operation on a thread of its own and relays between it and the page. An initializeFor
 * method stores an operator in operator_, run() connects its signals and moves it to a new thread;
 * notices come back through onReceivedNotify, answers go into the operator's io context. When the
 * operator ends, operationFinished() stops the thread, and the bridge deletes itself once that
 * thread is gone. The drive bridge adds start and finish signals; the firmware bridge puts the end
 * off until the drive is back or a timer expires.
 */
#include "OperationBridge.h"

#include <boost/asio/post.hpp>

#include "DriveInfoManager.h"
#include "GuiLog.h"
#include "Operators.h"

JEXSpecificOperationBridge::JEXSpecificOperationBridge() : QObject(nullptr) {}

JEXSpecificOperationBridge::~JEXSpecificOperationBridge() {
  operator_.reset();
  if (operationThread_) {
    // Destroying a QThread that still runs aborts the program, so its event loop is told to end
    // and the destructor blocks until the thread has finished.
    operationThread_->quit();
    operationThread_->wait();
    delete operationThread_;
  }
}

// Like the other initializeFor methods, this just chooses the operator. It has to come before
// run(), which connects and moves the operator it finds.
void JEXSpecificOperationBridge::initializeForSetLabel(const std::string& serialNumber, const std::string& labelName) {
  operator_ = std::make_shared<SetLabel>(serialNumber, labelName);
}
void JEXSpecificOperationBridge::initializeForGetFirmwareVersions() {
  operator_ = std::make_shared<FirmwareVersionCollector>();
}
void JEXSpecificOperationBridge::initializeForLog(const std::string* logDate, const std::string* filter) {
  operator_ = std::make_shared<LogCollector>(logDate, filter);
}
void JEXSpecificOperationBridge::initializeForLogExport(const std::string& exportFilePath) {
  operator_ = std::make_shared<LogExporter>(exportFilePath);
}
void JEXSpecificOperationBridge::initializeForGetLogExportDestination() {
  operator_ = std::make_shared<GetLogExportDestination>();
}
void JEXSpecificOperationBridge::initializeForGetUserSetting() {
  // The shared_ptr takes ownership and deletes the object with the last reference, so the factory
  // has to hand out a new object for each call.
  operator_.reset(UserSetting::getInstanceForGetUserSetting());
}
void JEXSpecificOperationBridge::initializeForGetUserSettingDefault() {
  operator_.reset(UserSetting::getInstanceForGetDefaultSetting());
}
void JEXSpecificOperationBridge::initializeForSetUserSetting(const QVariantMap& settings) {
  operator_.reset(UserSetting::getInstanceForSetUserSetting(settings));
}
void JEXSpecificOperationBridge::initializeForRecoverFileDuringRollback(const std::string& serialNumber) {
  operator_ = std::make_shared<RecoverFile>(serialNumber);
}
void JEXSpecificOperationBridge::initializeForIsDriveLogVersion(const std::string& serialNumber) {
  operator_ = std::make_shared<IsDriveLogVersion>(serialNumber);
}
void JEXSpecificOperationBridge::initializeForGetDriveLog(const std::string& serialNumber) {
  operator_ = std::make_shared<GetDriveLog>(serialNumber);
}
void JEXSpecificOperationBridge::initializeForLogFileGC() { operator_ = std::make_shared<LogFileGC>(); }
void JEXSpecificOperationBridge::initializeForSystemCheck(const std::string& numDrives, const std::string& maxGen,
                                                          const std::string& isReExec, const std::string& JEXDevices,
                                                          const std::string& drivesGen,
                                                          const std::string& homeFolder) {
  operator_ = std::make_shared<SystemCheck>(numDrives, maxGen, isReExec, JEXDevices, drivesGen, homeFolder);
}
void JEXSpecificOperationBridge::initializeForChangeCacheDirectory(const std::string& cachePath) {
  operator_ = std::make_shared<ChangeCacheDirectory>(cachePath);
}
void JEXSpecificOperationBridge::initializeForCMWriteProtect(const std::string& serialNumber, bool isProtectEnable) {
  operator_ = std::make_shared<CMWriteProtect>(serialNumber, isProtectEnable);
}
void JEXSpecificOperationBridge::initializeForMediaEject(const std::string& serialNumber, const std::string& modelName,
                                                         const std::string& mediumSerialNumber) {
  const QString block = DriveInfoManager::instance().getBlockDeviceNameFormSerialNumber(QString::fromStdString(serialNumber));
  operator_ = std::make_shared<MediaEject>(gui_u8(block), modelName, serialNumber, mediumSerialNumber);
}

void JEXSpecificOperationBridge::run() {
  // A bridge runs once: operationThread_ stays set after the thread has ended, so a second call
  // does nothing.
  if (!operator_ || operationThread_) return;
  connect(operator_.get(), &JEXSpecificOperator::onReceivedNotify, this, &JEXSpecificOperationBridge::onReceivedNotify);
  // For an operator whose run() blocks its thread, as RecoverFile's does, an answer queued by this
  // signal would wait until run() returns; operationBridgeSlot() goes through the io context
  // instead.
  connect(this, &JEXSpecificOperationBridge::operationBridgeSignal, operator_.get(), &JEXSpecificOperator::operationSlot);
  connect(operator_.get(), &JEXSpecificOperator::onOperationFinished, this,
          &JEXSpecificOperationBridge::operationFinished);
  operationThread_ = new QThread();
  // moveToThread needs an object without a parent and must be called from the thread the object
  // lives in.
  operator_->moveToThread(operationThread_);
  connect(operationThread_, &QThread::finished, this, &JEXSpecificOperationBridge::operationThreadFinished);
  operationThread_->start(QThread::InheritPriority);
  // The operator now lives in another thread, so AutoConnection queues the call: run() starts in
  // the new thread's event loop and this method returns at once.
  QMetaObject::invokeMethod(operator_.get(), "run", Qt::AutoConnection);
}

void JEXSpecificOperationBridge::operationBridgeSlot(QVariantMap answers) {
  if (!operator_) return;
  // The handler lives in the operator's own loop: holding the operator there
  // would keep it alive for ever when the loop has already ended.
  std::weak_ptr<JEXSpecificOperator> op = operator_;
  // The handler holds its own copy of the answers. If the operator is gone when the loop reaches
  // it, lock() yields null and the answer is dropped.
  boost::asio::post(operator_->ioContext(), [op, answers] {
    if (auto alive = op.lock()) alive->operationSlot(answers);
  });
}

// Does not delete the bridge itself. The thread's finished signal is emitted in the worker and
// arrives queued, when ended_ is already set; operationThreadFinished() then calls endBridge().
void JEXSpecificOperationBridge::operationFinished() {
  if (operationThread_) operationThread_->quit();
  ended_ = true;
}

void JEXSpecificOperationBridge::operationThreadFinished() {
  threadFinished_ = true;
  endBridge();
}

void JEXSpecificOperationBridge::endBridge() {
  // A bridge whose thread was never started has no finished signal to wait for, so ended_ suffices
  // there. deleteLater() lets the slot running on this object return first.
  if (ended_ && (threadFinished_ || !operationThread_)) deleteLater();
}

void JEXSpecificDriveOperationBridge::initializeForRecoverFile() {
  operator_ = std::make_shared<RecoverFile>(serialUtf8());
}
void JEXSpecificDriveOperationBridge::initializeForClearAlarm() {
  operator_ = std::make_shared<ClearAlarm>(serialUtf8());
}
void JEXSpecificDriveOperationBridge::initializeForFinalize() { operator_ = std::make_shared<Finalizer>(serialUtf8()); }
void JEXSpecificDriveOperationBridge::initializeForMediaCheck(bool isContinue) {
  operator_ = std::make_shared<MediaCheck>(serialUtf8(), isContinue);
}
void JEXSpecificDriveOperationBridge::initializeForFormatter(bool isBackTrack, int defaultVolumeType) {
  operator_ = std::make_shared<Formatter>(serialUtf8(), isBackTrack, defaultVolumeType);
}
void JEXSpecificDriveOperationBridge::initializeForVolumeDuplicate(const std::string& srcPath, bool isDuplicateAttr,
                                                                   const std::string& dstPath,
                                                                   const std::string& duplicateKind, bool bNoLock,
                                                                   bool bNeedProtect, bool bRestrictDiscSpanning) {
  operator_ = std::make_shared<VolumeDuplicate>(serialUtf8(), srcPath, isDuplicateAttr, dstPath, duplicateKind, bNoLock,
                                                bNeedProtect, bRestrictDiscSpanning);
}
void JEXSpecificDriveOperationBridge::initializeForRollback() {
  // The local keeps the concrete type, because these signals belong to SearchOperator. They can
  // come several times in a run: finished when the program waits for the page, start at its
  // answer.
  auto op = std::make_shared<Rollbacker>(serialUtf8());
  connect(op.get(), &SearchOperator::emit_operation_start, &DriveInfoManager::instance(),
          &DriveInfoManager::specificDriveOperationStart);
  connect(op.get(), &SearchOperator::emit_operation_finished, &DriveInfoManager::instance(),
          &DriveInfoManager::specificDriveOperationFinished);
  operator_ = op;
}
void JEXSpecificDriveOperationBridge::initializeForSalvage() {
  auto op = std::make_shared<Salvager>(serialUtf8());
  connect(op.get(), &SearchOperator::emit_operation_start, &DriveInfoManager::instance(),
          &DriveInfoManager::specificDriveOperationStart);
  connect(op.get(), &SearchOperator::emit_operation_finished, &DriveInfoManager::instance(),
          &DriveInfoManager::specificDriveOperationFinished);
  operator_ = op;
}

void JEXSpecificDriveOperationBridge::run() {
  // Taken before the base call, which sets operationThread_; afterwards a first run could not be
  // told from a repeated one.
  const bool starting = operator_ && !operationThread_;
  JEXSpecificOperationBridge::run();
  if (starting) emit on_operation_start(serialNumber_);
}

void JEXSpecificDriveOperationBridge::operationFinished() {
  emit on_operation_finished();
  JEXSpecificOperationBridge::operationFinished();
}

JEXFirmwareUpdateBridge::JEXFirmwareUpdateBridge(const QString& serialNumber)
    : JEXSpecificDriveOperationBridge(serialNumber) {
  driveWait_.setSingleShot(true);
  connect(&driveWait_, &QTimer::timeout, this, [this] {
    GUI_LOG(LEVEL_W, L"drive %s not back after the firmware update", gui_u8(serialNumber_).c_str());
    complete(kDriveNotBackStatus);
  });
}

void JEXFirmwareUpdateBridge::initializeForFirmwareUpdate() {
  operator_ = std::make_shared<FirmwareUpdate>(serialUtf8());
}

void JEXFirmwareUpdateBridge::operationFinished() {
  // Skips the drive bridge's version, which would emit on_operation_finished now, while the
  // updated drive is still to come back.
  JEXSpecificOperationBridge::operationFinished();
  if (!operator_ || !operator_->isCommandSuccess()) {
    // A failed update has no drive to wait for. If the thread is still running, endBridge() does
    // nothing here and operationThreadFinished() deletes the bridge, as completed_ is set.
    completed_ = true;
    emit on_operation_finished();
    endBridge();
    return;
  }
  updateSucceeded_ = true;
  driveWait_.start(driveWaitMs_);
}

void JEXFirmwareUpdateBridge::operationThreadFinished() {
  // After a success ended_ and threadFinished_ are both true while the drive is still away;
  // without the test of completed_ the bridge would be deleted during the wait.
  threadFinished_ = true;
  if (completed_) endBridge();
}

void JEXFirmwareUpdateBridge::onRemoveDeviceSlot(QString serialNumber) {
  GUI_LOG(LEVEL_I, L"serialNumber=[%s]", gui_u8(serialNumber).c_str());
  // Recorded for the log line in onAddDeviceSlot(); the drive's return completes the update even
  // when no removal was seen.
  if (updateSucceeded_ && serialNumber == serialNumber_) isDriveRemoved = true;
}

// Only the drive that was updated, by its exact serial number, and only after
// the tool reported the update's success, completes the update.
void JEXFirmwareUpdateBridge::onAddDeviceSlot(QString serialNumber) {
  GUI_LOG(LEVEL_I, L"serialNumber=[%s]", gui_u8(serialNumber).c_str());
  if (!updateSucceeded_ || completed_) return;
  if (!isDriveRemoved) GUI_LOG(LEVEL_I, L"isDriveRemoved is false, but continue procedure.");
  if (serialNumber.isEmpty() || serialNumber != serialNumber_) return;
  complete(0);
}

void JEXFirmwareUpdateBridge::complete(uint32_t status) {
  // The drive's return and the timeout compete, and whichever comes first sends the one result.
  if (completed_) return;
  completed_ = true;
  driveWait_.stop();
  // A failure status goes out as unsigned: kDriveNotBackStatus, 0xFFFFFFFF, is put into the notice
  // as 4294967295, where an int would give -1.
  QVariantMap notice;
  if (status == 0)
    notice.insert(QStringLiteral("result"), 0);
  else
    notice.insert(QStringLiteral("result"), QVariant::fromValue<uint>(status));
  emit onReceivedNotify(notice);
  emit on_operation_finished();
  endBridge();
}
