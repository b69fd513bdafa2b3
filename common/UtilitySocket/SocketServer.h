// Listens on a port's socket file and hands each accepted connection, whose
// peer the server's policy allows, to its accept handler.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/system/error_code.hpp>

#include "CommonObject.h"
#include "PeerCheck.h"
#include "TcpConnection.h"

namespace JEXUtility {

class AcceptHandler {
 public:
  // True: go on accepting.
  virtual bool on_accept(int port, std::shared_ptr<TcpConnection> connection) = 0;
  virtual void on_accept_error(int port, const boost::system::error_code& error) = 0;

 protected:
  ~AcceptHandler() = default;
};

class SocketServer : public CommonObject {
 public:
  explicit SocketServer(boost::asio::io_context& io);
  ~SocketServer() override;

  static void delete_socketfile(int port);
  // The same for this user's own socket of the port (see set_private_socket).
  static void delete_private_socketfile(int port);

  void start_accept(int port);
  void start_accept();
  void on_accept(const boost::system::error_code& error);

  // Which peers this server serves; the default is its own user and root.
  void set_peer_policy(PeerPolicy policy) { peer_policy_ = std::move(policy); }
  // Listen in this user's own socket folder, open to this user only, instead
  // of the shared /tmp; listening fails when that folder is not ours.
  void set_private_socket(bool on) { private_socket_ = on; }
  std::string socket_path(int port) const;
  int port() const { return port_; }

  AcceptHandler* accept_handler_ = nullptr;

 protected:
  boost::asio::io_context& io_;
  std::shared_ptr<boost::asio::local::stream_protocol::acceptor> acceptor_;
  std::shared_ptr<TcpConnection> pending_;
  int port_ = -1;
  PeerPolicy peer_policy_ = same_user_or_root;
  // Refused peers are logged once a minute per user, with the count between.
  struct Refusals {
    std::chrono::steady_clock::time_point logged;
    unsigned long unlogged = 0;
  };
  std::map<uid_t, Refusals> refusals_;
  void log_refusal(const PeerCredentials& peer);
  bool private_socket_ = false;
  // Accept completions that arrive after the server is gone do nothing.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace JEXUtility
