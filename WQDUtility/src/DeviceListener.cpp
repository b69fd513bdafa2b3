/*
 * Keeps a connection to the daemon and turns its JSON messages into Qt signals. initialize() moves
 * the object into thread_, where run() connects, asks for the full drive list and then stays in
 * io_service_.run() while messages arrive. When that returns or a step throws, it pauses and
 * connects again. stop() ends the loop from another thread; stopMutex_ guards the fields both
 * sides touch.
 */
#include "DeviceListener.h"

#include <boost/system/system_error.hpp>
#include <chrono>
#include <thread>

#include "GuiLog.h"
#include "jexdaemon/DaemonMessages.h"

// There must be no parent, since Qt refuses to move an object with a parent to another thread.
DeviceListener::DeviceListener() : QObject(nullptr) {}

DeviceListener::~DeviceListener() { stop(); }

void DeviceListener::initialize() {
  qRegisterMetaType<QList<DeviceInformation>>("QList<DeviceInformation>");
  qRegisterMetaType<DeviceListener::UPDATE_TYPE>("DeviceListener::UPDATE_TYPE");
  qRegisterMetaType<DeviceInformation>("DeviceInformation");
  moveToThread(&thread_);
  thread_.start(QThread::InheritPriority);
  // The object already belongs to thread_, so this call is queued and run() executes there, not in
  // the caller's thread.
  QMetaObject::invokeMethod(this, "run", Qt::AutoConnection);
}

void DeviceListener::stop() {
  {
    // Setting the flag and stopping the io_context under one lock keeps run() from calling
    // restart() in between, which would undo the stop and leave wait() hanging.
    std::lock_guard<std::mutex> lock(stopMutex_);
    stopping_ = true;
    io_service_.stop();
  }
  if (thread_.isRunning()) {
    thread_.quit();
    thread_.wait();
  }
  // Qt's wait for the thread is not an ordering ThreadSanitizer sees; the
  // lock that the loop took last is.
  std::lock_guard<std::mutex> lock(stopMutex_);
  // handler_ is a raw pointer to this object, so it is cleared in case something else still holds
  // the connection.
  if (connection_) connection_->handler_ = nullptr;
  connection_.reset();
  client_.reset();
}

// Sleeps in slices of 50 ms so that stop() need not wait out a pause of up to 8 seconds. False
// means that the caller should give up.
bool DeviceListener::sleepUnlessStopped(int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (stopping_) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return !stopping_;
}

// A program started before the daemon, or one whose daemon restarted, would
// otherwise never learn of a drive again: connect until stopped, pausing
// longer after each failure.
void DeviceListener::run() {
  int backoff = 250;
  while (!stopping_) {
    {
      std::lock_guard<std::mutex> lock(stopMutex_);
      if (stopping_) break;
      // Once run() has returned, an io_context returns at once from further run() calls until it
      // is restarted.
      io_service_.restart();
    }
    // The connection is made and used outside the lock; only its hand-over
    // to the fields that stop() reads is under it.
    std::shared_ptr<JEXUtility::TcpConnection> connection;
    try {
      auto client = std::make_shared<JEXUtility::SocketClient>(io_service_);
      {
        std::lock_guard<std::mutex> lock(stopMutex_);
        client_ = client;
      }
      connection = client->connect_server(JEXDaemon::kDriveNoticePort);
      {
        std::lock_guard<std::mutex> lock(stopMutex_);
        connection_ = connection;
      }
      // A server under another user is refused before the handler is set and the request sent, so
      // its messages are not acted on.
      if (connection->peer().uid != 0) throw std::runtime_error("the drive notices are not served by root");
      connection->handler_ = this;
      JEXUtility::PTREE_TYPE request;
      request.put(L"type", L"getDriveList");
      connection->send_json_sync(request);
      // Reset once the request is out, so a connection lost later is retried after 250 ms.
      backoff = 250;
      connection->start_async_receive();
      boost::system::error_code ec;
      io_service_.run(ec);
      if (ec) throw boost::system::system_error(ec);
    } catch (const std::exception& e) {
      emit on_error(QStringLiteral("exception occured at DeviceListener::run():") + QString::fromUtf8(e.what()));
    }
    if (connection) {
      connection->handler_ = nullptr;
      connection->cancel_socket();
    }
    {
      std::lock_guard<std::mutex> lock(stopMutex_);
      connection_.reset();
    }
    if (!sleepUnlessStopped(backoff)) break;
    // Repeated failures pause 250, 500, 1000, 2000, 4000 and then 8000 ms.
    backoff = std::min(backoff * 2, kMaxBackoffMs);
  }
  // The loop's last act: stop() takes this lock after the thread ended, so
  // everything the loop did comes before what stop() and the destructor do.
  std::lock_guard<std::mutex> lock(stopMutex_);
}

// blockDevice is required and characterDevice falls back to empty. The serial number stays blank
// here; it is learned later by reading the drive.
std::optional<DeviceInformation> DeviceListener::getInformationFromJson(const JEXUtility::PTREE_TYPE& message) {
  auto block = message.get_optional<std::wstring>(L"blockDevice");
  if (!block) return std::nullopt;
  DeviceInformation info;
  info.blockDevice = QString::fromStdWString(*block);
  info.characterDevice = QString::fromStdWString(message.get<std::wstring>(L"characterDevice", L""));
  return info;
}

void DeviceListener::on_json_receive(std::shared_ptr<JEXUtility::PTREE_TYPE> json) {
  auto type = json->get_optional<std::wstring>(L"type");
  if (!type) return;
  if (*type == L"getDriveListResult") {
    all_device_update(*json);
    return;
  }
  if (auto info = getInformationFromJson(*json)) {
    specific_device_update(*info, *type);
  } else if (*type == L"updateDrive") {
    emit on_update_nonspecific_device(UPDATE);
  }
}

void DeviceListener::all_device_update(const JEXUtility::PTREE_TYPE& message) {
  QList<DeviceInformation> devices;
  // get_child() throws if the message has no "result"; elements without a block device are
  // skipped.
  for (const auto& element : message.get_child(L"result")) {
    if (auto info = getInformationFromJson(element.second)) devices.append(*info);
  }
  emit on_update_devices(devices);
}

void DeviceListener::specific_device_update(const DeviceInformation& info, const std::wstring& type) {
  if (type == L"addDrive") {
    // The pause blocks the thread that runs the io_context, so later notices wait behind this one.
    // Its result is ignored: the signal goes out even when stop() cuts the pause short.
    sleepUnlessStopped(600);
    emit on_update_device(ADD, info);
  } else if (type == L"removeDrive") {
    emit on_update_device(REMOVE, info);
  } else if (type == L"changeDrive") {
    sleepUnlessStopped(600);
    emit on_update_device(CHANGE, info);
  }
}

// Only reports the end; the reconnect begins when io_service_.run() returns in run().
void DeviceListener::on_socket_eof() { emit on_error(QStringLiteral("on_socket_eof")); }
void DeviceListener::on_receive_error(const boost::system::error_code&) {}
void DeviceListener::on_binary_receive(std::shared_ptr<JEXUtility::BinaryBuffer>) {}
