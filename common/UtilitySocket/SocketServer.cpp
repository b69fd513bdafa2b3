#include "SocketServer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <stdexcept>

#include <boost/asio/socket_base.hpp>
#include <boost/system/system_error.hpp>

#include "CommonLog.h"

namespace JEXUtility {

using boost::asio::local::stream_protocol;

SocketServer::SocketServer(boost::asio::io_context& io) : io_(io) {}

SocketServer::~SocketServer() {
  pending_.reset();
  acceptor_.reset();
}

void SocketServer::delete_socketfile(int port) { ::unlink(make_local_socket_name(port).c_str()); }

void SocketServer::delete_private_socketfile(int port) {
  // Only inside a folder that is ours: never through a folder someone else holds.
  if (prepare_user_socket_folder()) ::unlink(make_user_socket_name(port, ::geteuid()).c_str());
  release_user_socket_folder();
}

std::string SocketServer::socket_path(int port) const {
  return private_socket_ ? make_user_socket_name(port, ::geteuid()) : make_local_socket_name(port);
}

void SocketServer::start_accept(int port) {
  port_ = port;
  if (private_socket_ && !prepare_user_socket_folder()) throw std::runtime_error("socket folder is not this user's");
  std::string path = socket_path(port);
  auto acceptor = std::make_shared<stream_protocol::acceptor>(io_);
  boost::system::error_code ec;
  stream_protocol::endpoint ep(path);
  acceptor->open(ep.protocol(), ec);
  if (ec) throw boost::system::system_error(ec, "open");
  acceptor->set_option(boost::asio::socket_base::reuse_address(true), ec);
  if (ec) throw boost::system::system_error(ec, "set_option");
  // An existing file, also one planted by another user, makes this fail.
  acceptor->bind(ep, ec);
  if (ec) throw boost::system::system_error(ec, "bind");
  acceptor->listen(128, ec);
  if (ec) throw boost::system::system_error(ec, "listen");
  acceptor_ = acceptor;
  start_accept();
  // Programs of other users connect; each peer is checked when accepted. A
  // private socket is reached by root only, which needs no permission.
  if (::chmod(path.c_str(), private_socket_ ? 0600 : 0777) != 0) {
    JEXU_LOG(LEVEL_E, L"chmod() error. errno=%d", errno);
    throw std::runtime_error("chmod() error");
  }
  JEXU_LOG(LEVEL_D, L"start accept...:%d", port);
}

// A peer that keeps connecting must not fill the log: one line a minute per
// user, with the number refused since its last line.
void SocketServer::log_refusal(const PeerCredentials& peer) {
  const auto now = std::chrono::steady_clock::now();
  const auto minute = std::chrono::minutes(1);
  if (refusals_.size() >= 4096) {
    for (auto it = refusals_.begin(); it != refusals_.end();)
      it = now - it->second.logged >= minute ? refusals_.erase(it) : std::next(it);
  }
  auto [it, fresh] = refusals_.try_emplace(peer.uid);
  Refusals& r = it->second;
  if (!fresh && now - r.logged < minute) {
    ++r.unlogged;
    return;
  }
  JEXU_LOG(LEVEL_E, L"connection refused: port=%d, pid=%d, uid=%d (%lu more refused since the last line)", port_,
           static_cast<int>(peer.pid), static_cast<int>(peer.uid), r.unlogged);
  r.logged = now;
  r.unlogged = 0;
}

void SocketServer::start_accept() {
  pending_ = std::make_shared<TcpConnection>(io_);
  std::weak_ptr<int> alive = alive_;
  acceptor_->async_accept(pending_->socket(), [this, alive](const boost::system::error_code& ec) {
    if (!alive.expired()) on_accept(ec);
  });
}

void SocketServer::on_accept(const boost::system::error_code& error) {
  if (error) {
    if (accept_handler_ != nullptr) accept_handler_->on_accept_error(port_, error);
    return;
  }
  std::shared_ptr<TcpConnection> conn = std::move(pending_);
  PeerCredentials peer;
  if (!peer_credentials(conn->socket().native_handle(), peer) || !peer_policy_ || !peer_policy_(peer)) {
    log_refusal(peer);
    conn->stop_recv_loop();
    start_accept();
    return;
  }
  conn->set_peer(peer);
  bool keep = accept_handler_ != nullptr && accept_handler_->on_accept(port_, conn);
  conn->start_async_receive();
  conn.reset();
  if (keep) start_accept();
}

}  // namespace JEXUtility
