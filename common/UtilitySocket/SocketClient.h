// Connects to a port's socket; the caller then sends and receives frames
// synchronously on the returned connection.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "CommonObject.h"
#include "TcpConnection.h"

namespace JEXUtility {

class SocketClient : public CommonObject {
 public:
  explicit SocketClient(boost::asio::io_context& io) : io_(io) {}

  // Connects to the port's socket; a server whose peer the policy does not
  // allow (by default: other than this user or root) is refused.
  std::shared_ptr<TcpConnection> connect_server(int port);
  void set_peer_policy(PeerPolicy policy) { peer_policy_ = std::move(policy); }

 protected:
  std::shared_ptr<TcpConnection> connect_path(const std::string& path);
  PeerPolicy peer_policy_ = same_user_or_root;
  boost::asio::io_context& io_;
  std::shared_ptr<TcpConnection> current_connection_;
};

}  // namespace JEXUtility
