// Connects to a port's socket; the caller then sends and receives frames
// synchronously on the returned connection.
#pragma once

#include <memory>

#include <boost/asio/io_context.hpp>

#include "CommonObject.h"
#include "TcpConnection.h"

namespace JEXUtility {

class SocketClient : public CommonObject {
 public:
  explicit SocketClient(boost::asio::io_context& io) : io_(io) {}

  std::shared_ptr<TcpConnection> connect_server(int port);

 protected:
  boost::asio::io_context& io_;
  std::shared_ptr<TcpConnection> current_connection_;
};

}  // namespace JEXUtility
