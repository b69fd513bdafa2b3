// One child command of the daemon, connected by two pipes: its output is read
// line by line on the event loop, lines can be written to its input, and it
// can be signalled and waited for. The child runs from an argument vector, in
// a process group of its own, so a signal reaches the tool and not only a
// shell in front of it.
#pragma once

#include <sys/types.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <string>
#include <vector>

#include "CommonObject.h"

namespace JEXUtility {

class ShellCommandHandler {
 public:
  virtual bool on_cout_receive(const std::string& line) = 0;
  virtual void on_command_error(const boost::system::error_code& error) = 0;
  virtual void on_command_eof() = 0;

 protected:
  ~ShellCommandHandler() = default;
};

class ShellCommand : public CommonObject, public boost::enable_shared_from_this<ShellCommand> {
 public:
  explicit ShellCommand(boost::asio::io_context& io);
  ~ShellCommand() override;

  // Starts argv[0] (an absolute path) with these arguments; true when started.
  bool exec_command(const std::vector<std::string>& argv);
  // The user whose request the child carries out, named to it in its
  // environment (requesting_user_variable).
  void set_client_uid(uid_t uid) { client_uid_ = uid; }
  void start_async_receive();
  void on_read(const boost::system::error_code& error, size_t bytes);
  // Writes the text and a newline to the child's input; throws on failure.
  void write_string(const std::string& text);
  void send_signal(int signal);
  // True once the child has ended (it is reaped here).
  bool is_zombie();
  // Waits up to `seconds` for the child, then kills its group; closes the pipes.
  bool wait_command_exit(int seconds);
  void cancel_pipe();
  void dump_object() override;

  ShellCommandHandler* handler_ = nullptr;
  bool cancelled_ = false;
  pid_t pid() const { return pid_; }
  bool started() const { return started_; }

 private:
  boost::asio::io_context& io_;
  pid_t pid_ = -1;
  bool started_ = false;
  uid_t client_uid_ = static_cast<uid_t>(-1);
  boost::shared_ptr<boost::asio::posix::stream_descriptor> input_fd_;   // the child's output
  boost::shared_ptr<boost::asio::posix::stream_descriptor> output_fd_;  // the child's input
  boost::shared_ptr<boost::asio::streambuf> buffer_;
};

}  // namespace JEXUtility
