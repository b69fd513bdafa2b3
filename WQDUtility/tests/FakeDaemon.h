// A scripted stand-in for the daemon's command channel: each command line
// the operator sends runs the script, which prints lines, reads replies and
// ends the command as the daemon would.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "SocketServer.h"
#include "TextConvert.h"

namespace jexutility_testing {

// Works with two kinds of thread. The io thread accepts connections, receives messages and does
// the sending; each command received gets a script thread, which may block while waiting for
// replies. The mutex here guards the lists of sessions and script threads, and each Session has
// its own for its replies and signals.
class FakeDaemon : public JEXUtility::AcceptHandler {
 public:
  // One connection from an operator. A script calls its methods from the script thread, while the
  // on_ handlers fill the queues on the io thread.
  class Session : public JEXUtility::TcpConnectionHandler, public std::enable_shared_from_this<Session> {
   public:
    Session(FakeDaemon& d, std::shared_ptr<JEXUtility::TcpConnection> c) : daemon_(d), conn_(std::move(c)) {}
    std::string command;
    void line(const std::string& text) {
      JEXUtility::PTREE_TYPE m;
      m.put(L"type", L"stdOutput");
      // Output and input text travels hex-encoded, whereas the exit status and signal names are
      // sent as they are.
      m.put(L"output", JEXUtility::w2hex(JEXUtility::c2w(text)));
      send(m);
    }
    // The daemon's end of a command, with its status text ("command_eof"
    // when the tool's output ended, "command_error:..." for a refusal).
    void exit(const std::wstring& status = L"0") {
      JEXUtility::PTREE_TYPE m;
      m.put(L"type", L"commandExit");
      m.put(L"status", status);
      send(m);
    }
    // Ends the connection as a daemon that died would.
    void close() {
      auto conn = conn_;
      // Posted so that the socket is touched on the io thread only. The lambda holds its own
      // reference to the connection and does not depend on the session.
      boost::asio::post(daemon_.io_, [conn] { conn->cancel_socket(); });
    }
    // The next reply line, or nothing after `seconds`.
    std::optional<std::string> input(int seconds = 30) {
      std::unique_lock<std::mutex> lock(mutex_);
      // The condition is checked before waiting, so a reply that came earlier is returned at once.
      if (!cv_.wait_for(lock, std::chrono::seconds(seconds), [&] { return !inputs_.empty(); })) return std::nullopt;
      auto s = inputs_.front();
      inputs_.pop_front();
      return s;
    }
    // Whether a reply arrives within `ms` (for answers that must not come).
    bool inputWithin(int ms) {
      std::unique_lock<std::mutex> lock(mutex_);
      // Leaves the reply in the queue, so a later input() still gets it.
      return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return !inputs_.empty(); });
    }
    std::vector<std::string> receivedSignals() {
      std::lock_guard<std::mutex> lock(mutex_);
      return signals_;
    }
    // Signals are read through an index and not removed, so receivedSignals() still shows the
    // whole history. After SIGSTOP and SIGCONT, the first call returns entry 0, the second entry
    // 1, and a third waits for a new one.
    std::optional<std::string> nextSignal(int seconds = 30) {
      std::unique_lock<std::mutex> lock(mutex_);
      const size_t seen = signalsRead_;
      if (!cv_.wait_for(lock, std::chrono::seconds(seconds), [&] { return signals_.size() > seen; }))
        return std::nullopt;
      return signals_[signalsRead_++];
    }

    void on_json_receive(std::shared_ptr<JEXUtility::PTREE_TYPE> json) override {
      const auto type = json->get<std::wstring>(L"type", L"");
      if (type == L"commandExec") {
        // Stored before the script thread starts, so the script can rely on it.
        command = JEXUtility::w2c(JEXUtility::hex2w(json->get<std::wstring>(L"commandLine", L"")));
        daemon_.startScript(shared_from_this());
      } else if (type == L"stdInput") {
        std::lock_guard<std::mutex> lock(mutex_);
        inputs_.push_back(JEXUtility::w2c(JEXUtility::hex2w(json->get<std::wstring>(L"input", L""))));
        cv_.notify_all();
      } else if (type == L"sendSignal") {
        std::lock_guard<std::mutex> lock(mutex_);
        signals_.push_back(JEXUtility::w2c(json->get<std::wstring>(L"signal", L"")));
        cv_.notify_all();
      }
    }
    void on_binary_receive(std::shared_ptr<JEXUtility::BinaryBuffer>) override {}
    void on_socket_eof() override { closed(); }
    void on_receive_error(const boost::system::error_code&) override { closed(); }

   private:
    void closed() {
      std::lock_guard<std::mutex> lock(mutex_);
      cv_.notify_all();
    }
    void send(const JEXUtility::PTREE_TYPE& m) {
      auto conn = conn_;
      // The message is captured by value, because the caller's copy is gone by the time the io
      // thread sends it. A failed send is swallowed: an exception leaving io_.run() would end the
      // test program.
      boost::asio::post(daemon_.io_, [conn, m] {
        try {
          conn->send_json_sync(m);
        } catch (...) {
        }
      });
    }
    FakeDaemon& daemon_;
    std::shared_ptr<JEXUtility::TcpConnection> conn_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::string> inputs_;
    std::vector<std::string> signals_;
    size_t signalsRead_ = 0;
  };

  using Script = std::function<void(Session&)>;

  explicit FakeDaemon(Script script, int port = 31400) : script_(std::move(script)), server_(io_) {
    // A socket file left by an earlier run would stand in the way of listening on the same port.
    JEXUtility::SocketServer::delete_socketfile(port);
    // Set before accepting starts, so that no connection arrives without a handler.
    server_.accept_handler_ = this;
    server_.start_accept(port);
    io_thread_ = std::thread([this] {
      // Keeps run() from returning while no work is pending; stop() in the destructor ends it.
      auto guard = boost::asio::make_work_guard(io_);
      io_.run();
    });
  }
  // Scripts are joined first, since they still need the io thread for their sends and replies. The
  // destructor therefore blocks until every script returns. Sessions are released only after the
  // io thread has ended and can no longer call into them.
  ~FakeDaemon() {
    for (auto& t : scripts_) t.join();
    io_.stop();
    io_thread_.join();
    for (auto& s : sessions_) s.reset();
    JEXUtility::SocketServer::delete_socketfile(server_.port());
  }

  bool on_accept(int, std::shared_ptr<JEXUtility::TcpConnection> connection) override {
    auto session = std::make_shared<Session>(*this, connection);
    // The connection gets a bare pointer; the entry in sessions_ is what keeps the session alive
    // behind it.
    connection->handler_ = session.get();
    std::lock_guard<std::mutex> lock(mutex_);
    sessions_.push_back(session);
    return true;
  }
  void on_accept_error(int, const boost::system::error_code&) override {}

  // Command lines received, in order.
  std::vector<std::string> commands() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    // Sessions that connected but sent no command are left out.
    for (auto& s : sessions_)
      if (!s->command.empty()) out.push_back(s->command);
    return out;
  }

 private:
  friend class Session;
  // A thread of its own lets the script block in input() while the io thread goes on filling the
  // queue. The captured pointer keeps the session alive until the script ends.
  void startScript(std::shared_ptr<Session> s) {
    std::lock_guard<std::mutex> lock(mutex_);
    scripts_.emplace_back([this, s] { script_(*s); });
  }
  Script script_;
  // Declared before server_, which is constructed from it and must be destroyed first.
  boost::asio::io_context io_;
  JEXUtility::SocketServer server_;
  std::thread io_thread_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<Session>> sessions_;
  std::vector<std::thread> scripts_;
};

}  // namespace jexutility_testing
