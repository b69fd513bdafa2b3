/*
 * Starts a child process with pipes on its standard input and output, turns its output into line
 * callbacks on the event loop, and ends and reaps it. exec_command() forks and queues the first
 * read; on_read() hands a line to the handler and queues the next, until the handler declines, the
 * stream ends or fails, or cancelled_ is set. A pending read holds a shared pointer to the object,
 * so the object lives at least until that read completes. pid_ is above zero only while there is a
 * child to signal or reap.
 */
#include "ShellCommand.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/placeholders.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/bind/bind.hpp>
#include <chrono>
#include <cstring>
#include <thread>

#include "CommonLog.h"
#include "PeerCheck.h"
#include "jex/platform/spawn.h"

namespace JEXUtility {

namespace {

// Storing -1 makes a second call do nothing, and lets the error paths name all four descriptors
// whichever pipes were opened.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

ShellCommand::ShellCommand(boost::asio::io_context& io) : io_(io), buffer_(boost::make_shared<boost::asio::streambuf>()) {}

ShellCommand::~ShellCommand() {
  JEXU_LOG(LEVEL_D, L"shell_command_pid = %d", pid_);
  cancelled_ = true;
  handler_ = nullptr;
  JEXU_LOG(LEVEL_D, L"wait_command_exit ...");
  // An exception that left a destructor would end the daemon, so it is caught here. The child gets
  // two seconds to end by itself before its group is killed.
  try {
    wait_command_exit(2);
  } catch (const std::exception& e) {
    JEXU_LOG(LEVEL_I, L"### exception occured:%hs", e.what());
  }
  JEXU_LOG(LEVEL_D, L"wait_command_exit done.");
}

bool ShellCommand::exec_command(const std::vector<std::string>& argv) {
  // started_ is not reset after the child ends, so one object runs one command and the next needs
  // a new object.
  if (started_) {
    JEXU_LOG(LEVEL_E, L"already command execute. pid =%d", pid_);
    return false;
  }
  // execve() does not search PATH, hence the absolute path.
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') return false;
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  // The originals close themselves at exec, while the copies that dup2() makes on 0 and 1 do not
  // inherit the flag and stay open for the tool.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    JEXU_LOG(LEVEL_E, L"::pipe() error errno=%d", errno);
    close_fd(in[0]), close_fd(in[1]), close_fd(out[0]), close_fd(out[1]);
    return false;
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The daemon's environment, with the requesting user named by the daemon
  // alone (never passed on from elsewhere).
  const std::string prefix = std::string(requesting_user_variable) + "=";
  const std::string client = prefix + std::to_string(client_uid_);
  std::vector<char*> env;
  // The prefix includes the "=", so a variable whose name merely begins the same way is kept.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e)
    if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0) env.push_back(*e);
  // The value -1 means that no user was set; the variable is then absent altogether.
  if (client_uid_ != static_cast<uid_t>(-1)) env.push_back(const_cast<char*>(client.c_str()));
  env.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    JEXU_LOG(LEVEL_E, L"::fork() error errno=%d", errno);
    close_fd(in[0]), close_fd(in[1]), close_fd(out[0]), close_fd(out[1]);
    return false;
  }
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::setpgid(0, 0);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    // Blocked and ignored signals survive an exec, so both are reset; otherwise a tool would not
    // react to a SIGTERM that the daemon keeps blocked.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    jex::platform::close_inherited_descriptors();
    ::execve(args[0], args.data(), env.data());
    ::_exit(127);
  }
  // Both sides set the group, so a signal sent right after the fork finds it.
  ::setpgid(pid, pid);
  pid_ = pid;
  JEXU_LOG(LEVEL_D, L"child pid=%d", pid_);
  // While the parent itself held the child's output end open, reading would not reach end of file.
  close_fd(in[0]);
  close_fd(out[1]);
  input_fd_ = boost::make_shared<boost::asio::posix::stream_descriptor>(io_, out[0]);
  output_fd_ = boost::make_shared<boost::asio::posix::stream_descriptor>(io_, in[1]);
  started_ = true;
  start_async_receive();
  return true;
}

void ShellCommand::start_async_receive() {
  if (!input_fd_ || !input_fd_->is_open()) return;
  // Bytes after the newline stay in buffer_ and serve the next read first.
  boost::asio::async_read_until(*input_fd_, *buffer_, '\n',
                                boost::bind(&ShellCommand::on_read, shared_from_this(),
                                            boost::asio::placeholders::error,
                                            boost::asio::placeholders::bytes_transferred));
}

void ShellCommand::on_read(const boost::system::error_code& error, size_t bytes) {
  if (cancelled_) return;
  try {
    if (error && error != boost::asio::error::eof) {
      JEXU_LOG(LEVEL_D, L"error:value()=%d pid=%d", error.value(), pid_);
      if (handler_)
        handler_->on_command_error(error);
      else if (error != boost::asio::error::operation_aborted)
        JEXU_LOG(LEVEL_I, L"error occured.:%hs", error.message().c_str());
      return;
    }
    // Only text ended by a newline is delivered as a line; a last piece without one is left in the
    // buffer.
    if (error == boost::asio::error::eof) {
      JEXU_LOG(LEVEL_D, L"error::eof pid=%d", pid_);
      if (handler_)
        handler_->on_command_eof();
      else
        JEXU_LOG(LEVEL_I, L"stdinput pipe of command is EOF.");
      return;
    }
    const char* data = static_cast<const char*>(buffer_->data().data());
    const std::string chunk(data, bytes);
    const size_t pos = chunk.find('\n');
    // bytes counts the newline too: "abc\n" gives bytes 4 and pos 3, so 4 characters are consumed
    // and "abc" is delivered.
    buffer_->consume(pos + 1);
    // An empty line does not reach the handler, but reading must go on.
    if (pos == 0) {
      JEXU_LOG(LEVEL_E, L"received data is less than terminate_string length.");
      start_async_receive();
      return;
    }
    const std::string line = chunk.substr(0, pos);
    JEXU_LOG(LEVEL_D, L"pid=%d, pos=%d, buf.size=%d, cout:%hs", pid_, static_cast<int>(pos),
             static_cast<int>(buffer_->size()), line.c_str());
    if (handler_) {
      // A handler that returns false stops the reading until start_async_receive() is called
      // again.
      if (handler_->on_cout_receive(line)) start_async_receive();
    } else {
      JEXU_LOG(LEVEL_D, L"bytes_transferred=%d is success. stdout of command is:%hs", static_cast<int>(bytes),
               line.c_str());
      start_async_receive();
    }
  } catch (const std::exception& e) {
    JEXU_LOG(LEVEL_I, L"exception occured:%hs pid=%d", e.what(), pid_);
    if (handler_ && !cancelled_) handler_->on_command_error(error);
  }
}

void ShellCommand::write_string(const std::string& text) {
  if (!output_fd_ || !output_fd_->is_open())
    throw boost::system::system_error(boost::asio::error::not_connected, "write_string");
  const std::string line = text + "\n";
  // A synchronous write: the caller waits while the pipe is full.
  boost::asio::write(*output_fd_, boost::asio::buffer(line));
}

void ShellCommand::send_signal(int signal) {
  // The signal goes to the group, -pid_. With pid_ at -1 that would be process 1, hence the guard.
  if (pid_ <= 0) return;
  JEXU_LOG(LEVEL_I, L"send signal(%d) to pid=%d", signal, pid_);
  ::kill(-pid_, signal);
}

bool ShellCommand::is_zombie() {
  if (pid_ <= 0) return false;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  // Zero means still running. Any other result, an error included, counts as ended and clears
  // pid_, so a reused number is not signalled later.
  if (r == 0) return false;
  JEXU_LOG(LEVEL_I, L"pid=%d is zombie?", pid_);
  pid_ = -1;
  return true;
}

// Blocks the calling thread, polling every 20 ms. The pipes are closed even when no child was
// started.
bool ShellCommand::wait_command_exit(int seconds) {
  if (pid_ > 0) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r != 0) {
        JEXU_LOG(LEVEL_D, L"waitpid() success. pid=%d", pid_);
        break;
      }
      if (std::chrono::steady_clock::now() - start > std::chrono::seconds(seconds)) {
        JEXU_LOG(LEVEL_I, L"waitpid() is time out(pid=%d). will send SIGKILL.", pid_);
        send_signal(SIGKILL);
        ::waitpid(pid_, &status, 0);  // reaped: no zombie is left behind
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
  }
  cancel_pipe();
  return true;
}

// Each descriptor has a try of its own, so a failed close of one does not keep the other open.
// Closing completes a pending read with operation_aborted.
void ShellCommand::cancel_pipe() {
  for (auto* fd : {&input_fd_, &output_fd_}) {
    try {
      if (*fd && (*fd)->is_open()) (*fd)->close();
    } catch (const std::exception& e) {
      JEXU_LOG(LEVEL_D, L"%p exception occured at cancel_pipe():%hs", static_cast<void*>(this), e.what());
    }
  }
}

void ShellCommand::dump_object() { JEXU_LOG(LEVEL_I, L"%hs : pid=%d", "", pid_); }

}  // namespace JEXUtility
