// The program's connection to the daemon's drive notices, in a thread of its
// own. It reconnects with back-off when the daemon is not there yet or goes.
#pragma once

#include <QObject>
#include <QThread>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <mutex>
#include <optional>

#include "DeviceInformation.h"
#include "SocketClient.h"
#include "TcpConnection.h"

class DeviceListener : public QObject, public JEXUtility::TcpConnectionHandler {
  Q_OBJECT
 public:
  enum UPDATE_TYPE { ADD = 0, REMOVE = 1, CHANGE = 2, UPDATE = 3 };
  Q_ENUM(UPDATE_TYPE)

  DeviceListener();
  ~DeviceListener() override;

  void initialize();
  // Stops the connection and the thread; waits for it.
  void stop();

  static std::optional<DeviceInformation> getInformationFromJson(const JEXUtility::PTREE_TYPE& message);

  void on_socket_eof() override;
  void on_receive_error(const boost::system::error_code& error) override;
  void on_json_receive(std::shared_ptr<JEXUtility::PTREE_TYPE> json) override;
  void on_binary_receive(std::shared_ptr<JEXUtility::BinaryBuffer> data) override;

  // Longest pause between two connection attempts.
  static constexpr int kMaxBackoffMs = 8000;

 signals:
  void on_error(QString errmsg);
  void on_update_devices(QList<DeviceInformation> devices);
  void on_update_device(DeviceListener::UPDATE_TYPE type, DeviceInformation devices);
  void on_update_nonspecific_device(DeviceListener::UPDATE_TYPE type);

 public slots:
  void run();

 private:
  void all_device_update(const JEXUtility::PTREE_TYPE& message);
  void specific_device_update(const DeviceInformation& info, const std::wstring& type);
  bool sleepUnlessStopped(int ms);

  QThread thread_;
  boost::asio::io_context io_service_;
  std::shared_ptr<JEXUtility::SocketClient> client_;
  std::shared_ptr<JEXUtility::TcpConnection> connection_;
  std::mutex stopMutex_;
  std::atomic<bool> stopping_{false};
};

Q_DECLARE_METATYPE(DeviceListener::UPDATE_TYPE)
