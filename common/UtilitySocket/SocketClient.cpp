/*
 * Opens a connection to a local socket and hands it out only after the peer policy has accepted
 * the server's credentials. Both a failed connect and a refused server are thrown as system_error,
 * so callers never get a null pointer.
 */
#include "SocketClient.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "CommonLog.h"

namespace JEXUtility {

std::shared_ptr<TcpConnection> SocketClient::connect_server(int port) { return connect_path(make_local_socket_name(port)); }

std::shared_ptr<TcpConnection> SocketClient::connect_path(const std::string& path) {
  current_connection_ = std::make_shared<TcpConnection>(io_);
  boost::asio::local::stream_protocol::endpoint ep(path);
  boost::system::error_code ec;
  current_connection_->socket().connect(ep, ec);
  if (ec) throw boost::system::system_error(ec, "connect");
  // Anyone may have made the socket file: who listens is what counts.
  PeerCredentials peer;
  // An empty policy refuses every server. When the credentials cannot be read, the log shows -1
  // for pid and uid.
  if (!peer_credentials(current_connection_->socket().native_handle(), peer) || !peer_policy_ || !peer_policy_(peer)) {
    JEXU_LOG(LEVEL_E, L"server refused: path=%s, pid=%d, uid=%d", path.c_str(), static_cast<int>(peer.pid),
             static_cast<int>(peer.uid));
    current_connection_->cancel_socket();
    // Keeps a refused connection from staying behind as the current one.
    current_connection_.reset();
    throw boost::system::system_error(boost::asio::error::access_denied, "peer");
  }
  current_connection_->set_peer(peer);
  return current_connection_;
}

}  // namespace JEXUtility
