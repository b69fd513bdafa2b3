// The daemon: three listening sockets on one event loop, the clients of
// each, and the stop on SIGTERM.
#pragma once

#include <atomic>
#include <memory>
#include <boost/asio/io_context.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <set>

#include "CommonObject.h"
#include "ShellCommand.h"
#include "SocketServer.h"
#include "TcpConnection.h"
#include "jexdaemon/DaemonMessages.h"

namespace JEXDaemon {

class JEXDaemonServer;

// Most bytes of a client's frame after its length element. The longest
// message, a command line of long paths in hex, takes a few tens of KiB.
constexpr uint64_t kMaxClientFrame = 1024 * 1024;

class JEXClientBase : public JEXUtility::CommonObject,
                      public JEXUtility::TcpConnectionHandler,
                      public JEXUtility::ShellCommandHandler {
 public:
  JEXClientBase(JEXDaemonServer* server, std::shared_ptr<JEXUtility::TcpConnection> connection);
  ~JEXClientBase() override;
  virtual void event_cancel();
  void on_json_receive(std::shared_ptr<JEXUtility::PTREE_TYPE>) override {}
  void on_binary_receive(std::shared_ptr<JEXUtility::BinaryBuffer>) override {}
  void on_socket_eof() override {}
  void on_receive_error(const boost::system::error_code&) override {}
  bool on_cout_receive(const std::string&) override { return true; }
  void on_command_error(const boost::system::error_code&) override {}
  void on_command_eof() override {}

 protected:
  JEXDaemonServer* server_;
  std::shared_ptr<JEXUtility::TcpConnection> connection_;
};

// Port 31400: one command line per connection, relayed both ways.
class JEXCommand : public JEXClientBase, public boost::enable_shared_from_this<JEXCommand> {
 public:
  JEXCommand(JEXDaemonServer* server, std::shared_ptr<JEXUtility::TcpConnection> connection);
  ~JEXCommand() override;
  void event_cancel() override;
  void on_json_receive(std::shared_ptr<JEXUtility::PTREE_TYPE> json) override;
  void on_binary_receive(std::shared_ptr<JEXUtility::BinaryBuffer>) override {}
  void on_socket_eof() override;
  void on_receive_error(const boost::system::error_code& error) override;
  bool on_cout_receive(const std::string& line) override;
  void on_command_error(const boost::system::error_code& error) override;
  void on_command_eof() override;
  void send_command_exit_messsage(const std::wstring& status);
  virtual void do_command_error();
  const boost::shared_ptr<JEXUtility::ShellCommand>& runner() const { return runner_; }

 private:
  boost::shared_ptr<JEXUtility::ShellCommand> runner_;
};

// Port 31401: one report of a drive report program.
class JEXDriveConnection : public JEXClientBase, public boost::enable_shared_from_this<JEXDriveConnection> {
 public:
  JEXDriveConnection(JEXDaemonServer* server, std::shared_ptr<JEXUtility::TcpConnection> connection);
  ~JEXDriveConnection() override;
  void on_json_receive(std::shared_ptr<JEXUtility::PTREE_TYPE> json) override;
  void on_socket_eof() override;
  void on_receive_error(const boost::system::error_code& error) override;

 private:
  void update_all_device(const JEXUtility::PTREE_TYPE& message);
  void update_specific_device(DeviceInfo::TYPE type, const JEXUtility::PTREE_TYPE& message);
  void update_nonspecific_device(DeviceInfo::TYPE type);
  void do_connection_close();
};

// Port 31402: the graphical program's one connection for drive notices.
class JEXConstantConnection : public JEXClientBase, public boost::enable_shared_from_this<JEXConstantConnection> {
 public:
  JEXConstantConnection(JEXDaemonServer* server, std::shared_ptr<JEXUtility::TcpConnection> connection);
  ~JEXConstantConnection() override;
  void on_json_receive(std::shared_ptr<JEXUtility::PTREE_TYPE> json) override;
  void on_socket_eof() override;
  void on_receive_error(const boost::system::error_code& error) override;
  void on_send_device_info(DeviceInfo::TYPE type, const boost::optional<DeviceInfo::Info>& info);

 private:
  void send_all_device_info();
  void send_specific_device_info(DeviceInfo::TYPE type, const DeviceInfo::Info& info);
  void send_update_device_info();
  void do_connection_close();
};

// The drive scan the graphical program asks for: one scan program at a time.
// Requests while one runs are served by a single further scan after it (a
// drive may have changed since the running one looked).
class DriveScan : public JEXUtility::ShellCommandHandler {
 public:
  explicit DriveScan(boost::asio::io_context& io) : io_(io) {}
  ~DriveScan();
  void request();
  bool on_cout_receive(const std::string& line) override;
  void on_command_error(const boost::system::error_code& error) override;
  void on_command_eof() override;

 private:
  void start();
  void finished();

  boost::asio::io_context& io_;
  boost::shared_ptr<JEXUtility::ShellCommand> runner_;
  bool busy_ = false;   // from the start until the program is reaped
  bool again_ = false;  // asked for while busy
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

class JEXDaemonServer : public JEXUtility::AcceptHandler {
 public:
  explicit JEXDaemonServer(boost::asio::io_context& io);
  ~JEXDaemonServer();
  // The daemon body: returns when SIGTERM stopped the loop, or false at once
  // when a socket could not be set up.
  static bool run();
  bool start_accept();
  bool on_accept(int port, std::shared_ptr<JEXUtility::TcpConnection> connection) override;
  void on_accept_error(int port, const boost::system::error_code& error) override;
  void on_connection_close(const boost::shared_ptr<JEXClientBase>& client);
  void do_connection_close(const boost::shared_ptr<JEXClientBase>& client);
  void on_constant_connection_closed(const boost::shared_ptr<JEXClientBase>& client);
  void cleaning_zombie();
  void delegate_of_send_device_info(DeviceInfo::TYPE type, const boost::optional<DeviceInfo::Info>& info);
  boost::asio::io_context& io() { return io_; }
  DriveScan& drive_scan() { return drive_scan_; }

  static std::atomic<bool> flag_service_stop;

 private:
  boost::asio::io_context& io_;
  JEXUtility::SocketServer command_server_;
  JEXUtility::SocketServer report_server_;
  JEXUtility::SocketServer notice_server_;
  std::set<boost::shared_ptr<JEXClientBase>> clients_;
  boost::shared_ptr<JEXConstantConnection> constant_connection_;
  DriveScan drive_scan_{io_};
};

// Who may use the command and notice channels: root and the members of the
// administrators' group named by "DaemonAdminGroup=" in the utility settings.
bool administrator(const JEXUtility::PeerCredentials& peer);

}  // namespace JEXDaemon
