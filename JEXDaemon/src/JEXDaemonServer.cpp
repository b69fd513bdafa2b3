/*
 * Runs the daemon: three listening sockets feed one event loop, and a watcher thread stops that
 * loop on SIGTERM. Each port has its own rule for who may connect, and an accepted connection
 * becomes a client object owned by clients_. Clients hold plain pointers to the server, so they
 * must be detached and released before it goes. A closing client is detached at once but erased by
 * a posted task. The one notice client is also held in constant_connection_, through which drive
 * events go out.
 */
#include "JEXDaemonServer.h"

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <thread>

#include "CommonLog.h"
#include "UtilitySettings.h"

namespace JEXDaemon {

// Shared by the watcher thread and the thread in run, hence atomic. Nothing here sets it back to
// false, so a later run in the same process would stop at once.
std::atomic<bool> JEXDaemonServer::flag_service_stop{false};

// Root passes before the settings are looked at. For others, a missing or empty setting or a group
// name that does not exist means refusal.
bool administrator(const JEXUtility::PeerCredentials& peer) {
  if (peer.uid == 0) return true;
  std::string name;
  if (!WqdUtilityLib::readUtilitySetting("DaemonAdminGroup=", name) || name.empty()) return false;
  const group* g = ::getgrnam(name.c_str());
  if (g == nullptr) return false;
  // The group's member list usually leaves out users who have it as their primary group, so that
  // case is tested on its own.
  if (peer.gid == g->gr_gid) return true;
  // Supplementary groups of the peer's user.
  for (char** m = g->gr_mem; m && *m; ++m) {
    // The list holds names, so each is resolved to a user id for the comparison; a name without an
    // account is skipped.
    if (const passwd* pw = ::getpwnam(*m); pw && pw->pw_uid == peer.uid) return true;
  }
  return false;
}

namespace {

bool root_only(const JEXUtility::PeerCredentials& peer) { return peer.uid == 0; }

}  // namespace

JEXDaemonServer::JEXDaemonServer(boost::asio::io_context& io)
    : io_(io), command_server_(io), report_server_(io), notice_server_(io) {
  // Handlers and policies are set before start_accept, so no connection is taken without them. The
  // report channel admits root alone; membership in the administrators' group is not enough there.
  for (auto* s : {&command_server_, &report_server_, &notice_server_}) s->accept_handler_ = this;
  command_server_.set_peer_policy(administrator);
  report_server_.set_peer_policy(root_only);
  notice_server_.set_peer_policy(administrator);
}

// New connections are cut off first, then the clients are detached, then released. The notice
// client has two owners, so both must let go. Doing this in the body means the clients go while
// the server's members still exist.
JEXDaemonServer::~JEXDaemonServer() {
  for (auto* s : {&command_server_, &report_server_, &notice_server_}) s->accept_handler_ = nullptr;
  for (const auto& c : clients_) c->event_cancel();
  constant_connection_.reset();
  clients_.clear();
}

bool JEXDaemonServer::start_accept() {
  for (int port : {kCommandPort, kDriveReportPort, kDriveNoticePort}) JEXU_LOG(LEVEL_I, L"# start_accept : port=%d", port);
  try {
    command_server_.start_accept(kCommandPort);
    report_server_.start_accept(kDriveReportPort);
    notice_server_.start_accept(kDriveNoticePort);
  } catch (const std::exception& e) {
    JEXU_LOG(LEVEL_E, L"start_accept failed: %hs", e.what());
    return false;
  }
  return true;
}

bool JEXDaemonServer::run() {
  boost::asio::io_context io;
  bool served = false;
  // SIGTERM is taken by the watcher with sigtimedwait, not by an
  // asynchronous handler: blocked here, before any thread exists, it stays
  // queued until the watcher takes it, whichever thread it was sent to and
  // whatever that thread is doing (a handler's delivery can be deferred and
  // lost, e.g. under ThreadSanitizer). Children unblock it before exec.
  sigset_t term, old_mask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &term, &old_mask);
  {
    // The inner block destroys the server before the old signal mask returns, so SIGTERM stays
    // blocked during the teardown.
    JEXDaemonServer server(io);
    std::thread watcher([&io, term] {
      // The wait ends every 100,000,000 ns (0.1 s), so the thread also notices a flag set
      // elsewhere, as when the sockets could not be set up.
      const timespec tick{0, 100000000};
      while (!flag_service_stop)
        if (::sigtimedwait(&term, nullptr, &tick) == SIGTERM) flag_service_stop = true;
      io.stop();
    });
    // A client that went away must not end the daemon on a write.
    ::signal(SIGPIPE, SIG_IGN);
    if (server.start_accept()) {
      served = true;
      // An exception from a handler leaves io.run() without stopping the context, so the loop
      // enters it again and the other clients are still served. Only a normal return ends the
      // loop.
      for (int count = 0;;) {
        try {
          io.run();
          JEXU_LOG(LEVEL_I, L"# jexutilityd: ioservice run() is stoped normally.");
          break;
        } catch (const std::exception& e) {
          JEXU_LOG(LEVEL_I, L"exception occurred[%d]: %hs", count++, e.what());
        }
      }
    } else {
      // Without this the join below would wait for a SIGTERM.
      flag_service_stop = true;
    }
    // The thread uses io by reference, and destroying a joinable std::thread ends the process, so
    // it must be joined here.
    watcher.join();
  }
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  return served;
}

bool JEXDaemonServer::on_accept(int port, std::shared_ptr<JEXUtility::TcpConnection> connection) {
  JEXU_LOG(LEVEL_D, L"on_accept : port=%d", port);
  // The frame limit is set before any client object is attached to the connection.
  connection->set_max_frame_length(kMaxClientFrame);
  if (port == kCommandPort) {
    clients_.insert(boost::make_shared<JEXCommand>(this, connection));
  } else if (port == kDriveReportPort) {
    // Clients are created through make_shared because they later pass themselves on with
    // shared_from_this. A second notice connection, while one is held, gets no client object.
    clients_.insert(boost::make_shared<JEXDriveConnection>(this, connection));
  } else if (port == kDriveNoticePort && !constant_connection_) {
    constant_connection_ = boost::make_shared<JEXConstantConnection>(this, connection);
    clients_.insert(constant_connection_);
  }
  return true;
}

void JEXDaemonServer::on_accept_error(int port, const boost::system::error_code& error) {
  JEXU_LOG(LEVEL_I, L"# on_accept_error : port=%d, %hs", port, error.message().c_str());
}

// The client is detached at once and released from the loop afterwards, so
// it is never destroyed inside one of its own callbacks.
void JEXDaemonServer::on_connection_close(const boost::shared_ptr<JEXClientBase>& client) {
  JEXU_LOG(LEVEL_D, L"on_connection_close:%p", static_cast<void*>(client.get()));
  client->event_cancel();
  // The copy in the task keeps the client alive after its callback returns.
  boost::asio::post(io_, [this, client] { do_connection_close(client); });
}

void JEXDaemonServer::do_connection_close(const boost::shared_ptr<JEXClientBase>& client) {
  JEXU_LOG(LEVEL_D, L"do_connection_close !!:%p", static_cast<void*>(client.get()));
  clients_.erase(client);
}

void JEXDaemonServer::on_constant_connection_closed(const boost::shared_ptr<JEXClientBase>& client) {
  // Cleared first, so that the next notice connection can be accepted.
  constant_connection_.reset();
  cleaning_zombie();
  on_connection_close(client);
}

void JEXDaemonServer::cleaning_zombie() {
  for (const auto& c : clients_) {
    auto* command = dynamic_cast<JEXCommand*>(c.get());
    if (command && command->runner() && command->runner()->is_zombie()) {
      boost::shared_ptr<JEXClientBase> client = c;
      // Erasing here would invalidate the iterator of the running loop, so the release is posted,
      // with a copy of the pointer holding the client until then.
      boost::asio::post(io_, [this, client] {
        client->event_cancel();
        do_connection_close(client);
      });
    }
  }
}

void JEXDaemonServer::delegate_of_send_device_info(DeviceInfo::TYPE type, const boost::optional<DeviceInfo::Info>& info) {
  // With no notice client connected the event is dropped, not queued.
  if (constant_connection_) constant_connection_->on_send_device_info(type, info);
}

JEXClientBase::JEXClientBase(JEXDaemonServer* server, std::shared_ptr<JEXUtility::TcpConnection> connection)
    : server_(server), connection_(std::move(connection)) {
  connection_->handler_ = this;
}

JEXClientBase::~JEXClientBase() {
  // The connection is shared and may have been given another handler, so only a pointer to this
  // object is cleared.
  if (connection_ && connection_->handler_ == this) connection_->handler_ = nullptr;
}

void JEXClientBase::event_cancel() {
  if (!connection_) return;
  // Detached before the loop is stopped, so that stopping it cannot call back into this client.
  connection_->handler_ = nullptr;
  connection_->stop_recv_loop();
}

}  // namespace JEXDaemon
