#include "SocketClient.h"

#include <boost/system/system_error.hpp>

namespace JEXUtility {

std::shared_ptr<TcpConnection> SocketClient::connect_server(int port) {
  current_connection_ = std::make_shared<TcpConnection>(io_);
  boost::asio::local::stream_protocol::endpoint ep(make_local_socket_name(port));
  boost::system::error_code ec;
  current_connection_->socket().connect(ep, ec);
  if (ec) throw boost::system::system_error(ec, "connect");
  PeerCredentials peer;
  if (peer_credentials(current_connection_->socket().native_handle(), peer)) current_connection_->set_peer(peer);
  return current_connection_;
}

}  // namespace JEXUtility
