/*
 * Keeps the list of drives shown to the user in step with the daemon's notices. Notices change
 * _devices, then updateAllDrives() starts a cycle with one thread and one DriveInfoUpdater per
 * drive. Results and failures count updateDrives_ down, and at zero endCycle() publishes
 * driveInfos_ and emits onUpdateDevices(). A drive locked for an operation keeps the row it had
 * when locked. The cycle's state has no lock of its own and belongs to the manager's thread;
 * devicesMutex_ and lockedMutex_ guard the device list and the locked row.
 */
#include "DriveInfoManager.h"

#include <QFile>
#include <algorithm>

#include "DriveInfoUpdater.h"
#include "GuiLog.h"
#include "jex/platform/paths.h"

namespace {
const QString kModelName = QStringLiteral("modelName");
const QString kSerialNumber = QStringLiteral("serialNumber");
const QString kDeviceName = QStringLiteral("deviceName");
// Marks a row the program cannot read nor act on: the daemon is gone.
const QString kUnavailable = QStringLiteral("unavailable");
// Product-ID heads of the supported drives and libraries.
const char* const kSupportedHeads[] = {"QRS-K", "QLX-K"};

// The head must match in case, so "QRS-K1" passes and "qrs-k1" does not. A row without a model
// name fails.
bool supported(const QVariantMap& m) {
  const QString model = m.value(kModelName).toString();
  for (const char* head : kSupportedHeads)
    if (model.startsWith(QLatin1String(head), Qt::CaseSensitive)) return true;
  return false;
}
}  // namespace

// The operation lives in the thread, so it is destroyed first. The thread must have ended by then,
// as destroying a running QThread aborts the program.
DriveInfoManager::CommandThread::~CommandThread() {
  operation.reset();
  thread.reset();
}

DriveInfoManager& DriveInfoManager::instance() {
  static DriveInfoManager manager;
  return manager;
}

DriveInfoManager::DriveInfoManager() = default;

DriveInfoManager::~DriveInfoManager() { shutdown(); }

bool DriveInfoManager::initialize() {
  deviceListener_ = std::make_shared<DeviceListener>();
  // Arguments of signals that cross threads are queued by type name, so the types must be
  // registered before the first such signal.
  qRegisterMetaType<std::string>("std::string");
  qRegisterMetaType<DriveInfoUpdater*>("DriveInfoUpdater*");
  qRegisterMetaType<JEXOperatorBase*>("JEXOperatorBase*");
  connect(deviceListener_.get(), &DeviceListener::on_error, this, &DriveInfoManager::on_error_from_DeviceListener);
  connect(deviceListener_.get(), &DeviceListener::on_update_devices, this,
          &DriveInfoManager::on_update_devices_from_DeviceListener);
  connect(deviceListener_.get(), &DeviceListener::on_update_device, this,
          qOverload<DeviceListener::UPDATE_TYPE, DeviceInformation>(
              &DriveInfoManager::on_update_device_from_DeviceListener));
  connect(deviceListener_.get(), &DeviceListener::on_update_nonspecific_device, this,
          qOverload<DeviceListener::UPDATE_TYPE>(&DriveInfoManager::on_update_device_from_DeviceListener));
  // Started after the connections are made, so that the first drive list cannot be missed.
  deviceListener_->initialize();
  return true;
}

// The listener goes first so that it sends no more notices while the readers are being ended. A
// second call, as from the destructor, finds nothing left to do.
void DriveInfoManager::shutdown() {
  if (deviceListener_) {
    deviceListener_->stop();
    deviceListener_.reset();
  }
  for (const auto& ct : commandThreads_) {
    // abort() comes before quit() because quit() takes effect only when the operation returns to
    // the thread's event loop.
    ct->operation->abort();
    ct->thread->quit();
    ct->thread->wait();
  }
  commandThreads_.clear();
}

bool DriveInfoManager::hasLockedDrive() const {
  QMutexLocker lock(&lockedMutex_);
  return !lockedDriveInfo_.isEmpty();
}

QList<DeviceInformation> DriveInfoManager::devices() const {
  std::lock_guard<std::recursive_mutex> lock(devicesMutex_);
  return _devices;
}

// Returns the devices whose node exists and prunes the others from _devices as well. With three
// devices and one node gone, both lists end up with two.
std::vector<DeviceInformation> DriveInfoManager::getLocalDriveDevicePathList() {
  std::lock_guard<std::recursive_mutex> lock(devicesMutex_);
  std::vector<DeviceInformation> result;
  bool missing = false;
  for (const auto& d : _devices) {
    if (d.blockDevice.isEmpty()) {
      missing = true;
      continue;
    }
    if (QFile::exists(QString::fromStdString(jex::platform::host_path(gui_u8(d.blockDevice))))) {
      result.push_back(d);
    } else {
      GUI_LOG(LEVEL_W, L"%s:not found, skip to append on list", gui_u8(d.blockDevice).c_str());
      missing = true;
    }
  }
  if (missing) {
    _devices = QList<DeviceInformation>(result.begin(), result.end());
    GUI_LOG(LEVEL_W, L"_devices modified. count=%d", static_cast<int>(_devices.size()));
  }
  return result;
}

// The match is by serial number, which is blank until a drive has been read. After a fresh list
// nothing matches here, and addEntry() drops the duplicate row instead.
void DriveInfoManager::deleteLockedBlockDevice(std::vector<DeviceInformation>& list) {
  QMutexLocker lock(&lockedMutex_);
  if (lockedDriveInfo_.isEmpty()) return;
  const QString serial = lockedDriveInfo_.value(kSerialNumber).toString();
  if (serial.isEmpty()) return;
  auto it = std::find_if(list.begin(), list.end(), [&](const DeviceInformation& d) { return d.serialNumber == serial; });
  if (it != list.end()) list.erase(it);
}

void DriveInfoManager::updateAllDrives() {
  updatePending_ = false;
  // Threads still present mean that a cycle is running. Requests made meanwhile merge into one
  // flag, so five of them cause one further cycle, started by endCycle().
  if (!commandThreads_.empty()) {
    updatePending_ = true;
    return;
  }
  auto list = getLocalDriveDevicePathList();
  deleteLockedBlockDevice(list);
  QVariantMap locked;
  {
    QMutexLocker lock(&lockedMutex_);
    locked = lockedDriveInfo_;
  }
  // With no drive to read, no reader would ever report back, so the result is published right
  // here.
  if (list.empty()) {
    driveInfos_.clear();
    if (!locked.isEmpty()) driveInfos_.append(locked);
    emit onUpdateDevices();
    return;
  }
  // The count is set before any reader starts, since the slots take zero to mean that no cycle is
  // running.
  updateDrives_.updateNumber_ = list.size();
  updateDrives_.entries_.clear();
  updateDrives_.lockedEntry_ = locked;
  // The locked drive is not read in this case; its saved row goes straight into the new list.
  if (!locked.isEmpty()) {
    updateDrives_.entries_.append(locked);
    updateDrives_.lockedSerialNumber_ = locked.value(kSerialNumber).toString();
  } else {
    updateDrives_.lockedSerialNumber_.clear();
  }
  for (const auto& d : list) {
    auto ct = std::make_shared<CommandThread>();
    ct->thread = std::make_shared<QThread>();
    ct->operation = std::make_shared<DriveInfoUpdater>(gui_u8(d.blockDevice));
    commandThreads_.insert(ct);
    // Connected before the thread starts, so no result is lost. The updater emits from its own
    // thread, so the slots run queued in the manager's thread.
    connect(ct->operation.get(), &DriveInfoUpdater::onUpdateDriveInfo, this, &DriveInfoManager::onUpdateDriveInfoSlot);
    connect(ct->operation.get(), &DriveInfoUpdater::onOperationError, this, &DriveInfoManager::onOperationErrorSlot);
    ct->operation->moveToThread(ct->thread.get());
    ct->thread->start(QThread::InheritPriority);
    QMetaObject::invokeMethod(ct->operation.get(), "run", Qt::AutoConnection);
  }
}

// Blocks until the updater's thread has ended, after which its fields can be read without a lock.
// The entry stays in commandThreads_ until endCycle(), which keeps the updater pointer valid in
// the slots.
void DriveInfoManager::waitForDriveUpdaterThread(JEXOperatorBase* updater) {
  for (const auto& ct : commandThreads_) {
    if (ct->operation.get() == updater) {
      ct->thread->quit();
      ct->thread->wait();
    }
  }
}

// The updater knows only the device path, so the path is what ties the serial number to a device.
// A device removed during the read is not found, and nothing happens.
void DriveInfoManager::relateBlockDeviceAndSerialNumber(DriveInfoUpdater* updater, const QString& serialNumber) {
  std::lock_guard<std::recursive_mutex> lock(devicesMutex_);
  for (auto& d : _devices) {
    if (gui_u8(d.blockDevice) == updater->devicePath()) {
      emit onUpdatedDevice(serialNumber);
      d.serialNumber = serialNumber;
      return;
    }
  }
}

void DriveInfoManager::onUpdateDriveInfoSlot(DriveInfoUpdater* updater, QVariantMap info) {
  if (updateDrives_.updateNumber_ == 0) return;  // not of the running cycle
  waitForDriveUpdaterThread(updater);
  relateBlockDeviceAndSerialNumber(updater, info.value(kSerialNumber).toString());
  // onOperationErrorSlot() finds a drive's earlier row by this name in a later cycle.
  info.insert(kDeviceName, QString::fromStdString(updater->devicePath()));
  updateDrives_.addEntry(info);
  if (updateDrives_.updateNumber_ == 0) endCycle();
}

// A drive whose read failed keeps its last row, marked stale, instead of
// vanishing from the list; the page is told in every case.
void DriveInfoManager::onOperationErrorSlot(JEXOperatorBase* aOperation, std::string errmsg) {
  if (updateDrives_.updateNumber_ == 0) return;
  waitForDriveUpdaterThread(aOperation);
  auto* updater = static_cast<DriveInfoUpdater*>(aOperation);
  const QString device = QString::fromStdString(updater->devicePath());
  GUI_LOG(LEVEL_I, L"%s: read failed: %s", gui_u8(device).c_str(), errmsg.c_str());
  // A drive that was never read has no earlier row and so does not appear. The locked drive is
  // passed over because its row is already in entries_.
  for (const QVariant& v : driveInfos_) {
    QVariantMap m = v.toMap();
    if (m.value(kDeviceName).toString() == device &&
        (updateDrives_.lockedSerialNumber_.isEmpty() ||
         m.value(kSerialNumber).toString() != updateDrives_.lockedSerialNumber_)) {
      m.insert(QStringLiteral("stale"), true);
      // The old row may still carry the mark from an outage; it is dropped once the daemon is
      // back.
      if (!daemonGone_) m.remove(kUnavailable);
      updateDrives_.entries_.append(m);
      break;
    }
  }
  // A failure counts as an answer too; otherwise the cycle would never reach zero and later
  // updates would stay pending.
  updateDrives_.onError();
  if (updateDrives_.updateNumber_ == 0) endCycle();
}

// The threads are cleared before the signal, so a receiver that asks for an update at once gets a
// new cycle rather than a pending one. This destroys the updaters, so callers must not touch
// theirs afterwards.
void DriveInfoManager::endCycle() {
  driveInfos_ = updateDrives_.getInfo();
  commandThreads_.clear();
  emit onUpdateDevices();
  if (updatePending_) updateAllDrives();
}

void DriveInfoManager::UpdateDrives::addEntry(QVariantMap entry) {
  GUI_LOG(LEVEL_I, L"[****]updateNumber_=%d", static_cast<int>(updateNumber_));
  // Counted down before the locked drive is sorted out, because its result also completes the
  // cycle. With two drives the count goes 2, 1, 0.
  --updateNumber_;
  if (!lockedSerialNumber_.isEmpty() && entry.value(kSerialNumber).toString() == lockedSerialNumber_) return;
  entries_.append(entry);
}

void DriveInfoManager::UpdateDrives::onError() {
  GUI_LOG(LEVEL_I, L"[****]updateNumber_=%d", static_cast<int>(updateNumber_));
  --updateNumber_;
}

QVariantList DriveInfoManager::UpdateDrives::getInfo() {
  std::sort(entries_.begin(), entries_.end(), caseInsensitiveLessThan);
  return entries_;
}

// Drives of one model are ordered by serial number. The comparison is by character, not by value,
// so "10" comes before "9".
bool DriveInfoManager::UpdateDrives::caseInsensitiveLessThan(const QVariant& a, const QVariant& b) {
  const QVariantMap ma = a.toMap(), mb = b.toMap();
  const QString modelA = ma.value(kModelName).toString(), modelB = mb.value(kModelName).toString();
  if (modelA == modelB)
    return ma.value(kSerialNumber).toString().toLower() < mb.value(kSerialNumber).toString().toLower();
  return modelA.toLower() < modelB.toLower();
}

// Removes unsupported drives from driveInfos_ itself, not just from the returned copy. They return
// with the next cycle and are filtered again.
QVariantList DriveInfoManager::getDriveInfos() {
  for (auto it = driveInfos_.begin(); it != driveInfos_.end();) {
    const QVariantMap m = it->toMap();
    if (supported(m)) {
      ++it;
      continue;
    }
    GUI_LOG(LEVEL_I, L"%s '%s' is not JEX. serialNumber:%s", gui_u8(m.value(kDeviceName).toString()).c_str(),
            gui_u8(m.value(kModelName).toString()).c_str(), gui_u8(m.value(kSerialNumber).toString()).c_str());
    it = driveInfos_.erase(it);
  }
  return driveInfos_;
}

void DriveInfoManager::specificDriveOperationStart(QString serialNumber) {
  QMutexLocker lock(&lockedMutex_);
  GUI_LOG(LEVEL_I, L"[****]thread id =%u", static_cast<unsigned>(reinterpret_cast<uintptr_t>(QThread::currentThreadId())));
  GUI_LOG(LEVEL_I, L"[****]lockedDriveInfo_.isEmpty()=%d", lockedDriveInfo_.isEmpty() ? 1 : 0);
  // A second request for the drive already held keeps the mark as it is.
  if (!lockedDriveInfo_.isEmpty() && lockedDriveInfo_.value(kSerialNumber).toString() == serialNumber) return;
  // An unknown serial number leaves the lock empty, even if another drive was held before. A cycle
  // already running keeps the locked serial number it started with.
  lockedDriveInfo_.clear();
  for (const QVariant& v : driveInfos_) {
    const QVariantMap m = v.toMap();
    if (m.value(kSerialNumber).toString() == serialNumber) {
      lockedDriveInfo_ = m;
      break;
    }
  }
}

void DriveInfoManager::specificDriveOperationFinished() {
  GUI_LOG(LEVEL_I, L"[****]thread id =%u", static_cast<unsigned>(reinterpret_cast<uintptr_t>(QThread::currentThreadId())));
  {
    // The scope ends before updateAllDrives(), which takes lockedMutex_ itself.
    QMutexLocker lock(&lockedMutex_);
    lockedDriveInfo_.clear();
  }
  updateAllDrives();
}

// Gives an empty string until a cycle has read the drive and relateBlockDeviceAndSerialNumber()
// has stored its serial number.
QString DriveInfoManager::getBlockDeviceNameFormSerialNumber(QString serialNumber) {
  std::lock_guard<std::recursive_mutex> lock(devicesMutex_);
  for (const auto& d : _devices)
    if (d.serialNumber == serialNumber) return d.blockDevice;
  return QString();
}

void DriveInfoManager::on_update_devices_from_DeviceListener(QList<DeviceInformation> devices) {
  GUI_LOG(LEVEL_I, L"devices.count()=%d", static_cast<int>(devices.size()));
  // The listener asks for the full list after each connection, so its arrival shows that the
  // daemon is back.
  daemonGone_ = false;
  {
    std::lock_guard<std::recursive_mutex> lock(devicesMutex_);
    _devices = devices;
    for (auto& d : _devices) d.serialNumber.clear();
  }
  updateAllDrives();
}

void DriveInfoManager::on_update_device_from_DeviceListener(DeviceListener::UPDATE_TYPE type, DeviceInformation info) {
  // Still held when updateAllDrives() locks it again further down, which works only because the
  // mutex is recursive.
  std::lock_guard<std::recursive_mutex> lock(devicesMutex_);
  GUI_LOG(LEVEL_I, L"type=%d, device=[%s, %s, %s]", static_cast<int>(type), gui_u8(info.blockDevice).c_str(),
          gui_u8(info.characterDevice).c_str(), gui_u8(info.serialNumber).c_str());
  auto it = std::find_if(_devices.begin(), _devices.end(),
                         [&](const DeviceInformation& d) { return d.blockDevice == info.blockDevice; });
  const bool found = it != _devices.end();
  if (type == DeviceListener::REMOVE) {
    if (found) {
      // Copied before erase() invalidates the iterator. It is empty if the drive was never read.
      const QString serial = it->serialNumber;
      _devices.erase(it);
      emit onRemoveDevice(serial);
    }
  } else if (type == DeviceListener::ADD || type == DeviceListener::CHANGE) {
    if (!found) {
      _devices.append(info);
    } else if (type == DeviceListener::CHANGE) {
      // A change keeps the serial number already learned, while a repeated ADD replaces the whole
      // entry and so blanks it until the next read.
      it->characterDevice = info.characterDevice;
    } else {
      GUI_LOG(LEVEL_I, L"[DeviceListener::ADD] block device [%s] alredy exists. overwrite on same value iterator.",
              gui_u8(info.blockDevice).c_str());
      *it = info;
    }
  }
  updateAllDrives();
}

void DriveInfoManager::on_update_device_from_DeviceListener(DeviceListener::UPDATE_TYPE type) {
  GUI_LOG(LEVEL_I, L"type=%d", static_cast<int>(type));
  if (type == DeviceListener::UPDATE) updateAllDrives();
}

// The daemon ended or cannot be reached: the drives stay listed but are shown
// as unavailable until its notices come back (the listener reconnects).
void DriveInfoManager::on_error_from_DeviceListener(QString errmsg) {
  // The listener reports each failed attempt; only the first marks the rows and notifies the page.
  if (daemonGone_) return;
  GUI_LOG(LEVEL_W, L"drive notices lost: %s", gui_u8(errmsg).c_str());
  daemonGone_ = true;
  for (QVariant& v : driveInfos_) {
    QVariantMap m = v.toMap();
    m.insert(kUnavailable, true);
    // toMap() returns a copy, so the changed map has to be written back.
    v = m;
  }
  emit onUpdateDevices();
}
