// The command channel: one tool command per connection, its output relayed
// line by line, its input and signals passed on.
#include <signal.h>

#include "CommandLine.h"
#include "CommonLog.h"
#include "JEXDaemonServer.h"
#include "TextConvert.h"
#include "jex/platform/paths.h"

namespace JEXDaemon {

namespace {

// The tool escapes '%' as "%%" and a control byte b as '%' and b + 0x30.
std::string unescape_tool_line(const std::string& line) {
  // "100%%" becomes "100%", and "%:" becomes a line feed, since ':' is 0x3A and 0x3A - 0x30 =
  // 0x0A. A single '%' at the end of the line has nothing to escape and is dropped.
  std::string out;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '%') {
      out += line[i];
    } else if (i + 1 < line.size()) {
      const char c = line[++i];
      out += c == '%' ? '%' : static_cast<char>(c - 0x30);
    }
  }
  return out;
}

}  // namespace

// The base class takes over the connection, so the body must use connection_ and not the
// moved-from parameter. The runner gets a plain pointer to this object, which event_cancel and the
// destructor have to clear.
JEXCommand::JEXCommand(JEXDaemonServer* server, std::shared_ptr<JEXUtility::TcpConnection> connection)
    : JEXClientBase(server, std::move(connection)),
      runner_(boost::make_shared<JEXUtility::ShellCommand>(server->io())) {
  runner_->handler_ = this;
  // The tool carries out this client's requests, in its name.
  if (connection_) runner_->set_client_uid(connection_->peer().uid);
}

JEXCommand::~JEXCommand() {
  JEXU_LOG(LEVEL_D, L"~JEXCommand()");
  // The runner is shared and may outlive this object, so its pointer back is cleared here even if
  // event_cancel never ran.
  if (runner_) {
    runner_->handler_ = nullptr;
    runner_->cancelled_ = true;
  }
}

// The runner is detached before its pipe is cancelled, so the cancelling cannot call back into
// this client. May run more than once: the server's destructor calls it again for a client whose
// posted release has not run yet.
void JEXCommand::event_cancel() {
  if (runner_) {
    runner_->handler_ = nullptr;
    runner_->cancel_pipe();
    runner_->cancelled_ = true;
  }
  JEXClientBase::event_cancel();
}

// Dispatches on "type": a command to start, input for it, or a signal to it. A message with a
// missing member or an unknown type is logged and dropped while the connection stays open; a
// refused command line or an exception closes it.
void JEXCommand::on_json_receive(std::shared_ptr<JEXUtility::PTREE_TYPE> json) {
  try {
    const auto type = json->get_optional<std::wstring>(L"type");
    if (!type) {
      JEXU_LOG(LEVEL_E, L"unknown message:%ls", JEXUtility::json_excerpt(*json).c_str());
      return;
    }
    if (*type == L"commandExec") {
      // A connection runs one command in its life; a second request gets no reply and leaves the
      // first undisturbed.
      if (runner_->started()) {
        JEXU_LOG(LEVEL_E, L"already command execute. pid =%d", runner_->pid());
        return;
      }
      const auto line = json->get_optional<std::wstring>(L"commandLine");
      if (!line) {
        JEXU_LOG(LEVEL_E, L"not found commandLine:%ls", JEXUtility::json_excerpt(*json).c_str());
        return;
      }
      const std::wstring text = JEXUtility::hex2w(*line);
      JEXU_LOG(LEVEL_D, L"command execute:[%ls]", JEXUtility::text_excerpt(text).c_str());
      // The user and group come from the socket's peer credentials, not from the message, so the
      // line is judged by who is really connected.
      const auto& peer = connection_->peer();
      auto argv = tool_arguments(JEXUtility::w2c(text), peer.uid, peer.gid);
      if (!argv) {
        // Only the operations program with a known command word is run.
        JEXU_LOG(LEVEL_E, L"refused command line:[%ls]", JEXUtility::text_excerpt(text).c_str());
        // The reply must go out before do_command_error, which detaches the connection and stops
        // its receive loop.
        send_command_exit_messsage(L"command_error:" + JEXUtility::c2w("command refused"));
        do_command_error();
        return;
      }
      (*argv)[0] = jex::platform::host_path(kToolProgram);
      // From here the runner reports through the handler methods: output lines to on_cout_receive,
      // the end to on_command_eof or on_command_error.
      runner_->exec_command(*argv);
    } else if (*type == L"stdInput") {
      const auto input = json->get_optional<std::wstring>(L"input");
      if (!input) {
        JEXU_LOG(LEVEL_E, L"not found input:%ls", JEXUtility::json_excerpt(*json).c_str());
        return;
      }
      const std::wstring text = JEXUtility::hex2w(*input);
      JEXU_LOG(LEVEL_D, L"shell input:%ls", JEXUtility::text_excerpt(text).c_str());
      if (!runner_->started()) return;  // nothing to take it
      runner_->write_string(JEXUtility::w2c(text));
    } else if (*type == L"sendSignal") {
      const auto name = json->get_optional<std::wstring>(L"signal");
      if (!name) {
        JEXU_LOG(LEVEL_E, L"not found signal:%ls", JEXUtility::json_excerpt(*json).c_str());
        return;
      }
      // Zero marks a name that is not accepted, as no signal has that number. Only pause, resume
      // and interrupt can be asked for; "SIGKILL", for example, is logged and dropped.
      int number = 0;
      if (*name == L"SIGSTOP")
        number = SIGSTOP;
      else if (*name == L"SIGCONT")
        number = SIGCONT;
      else if (*name == L"SIGINT")
        number = SIGINT;
      if (number == 0) {
        JEXU_LOG(LEVEL_E, L"unknown signal:%ls", name->c_str());
        return;
      }
      JEXU_LOG(LEVEL_D, L"send signal:%ls", name->c_str());
      runner_->send_signal(number);
    } else {
      JEXU_LOG(LEVEL_E, L"unknown message(invalid type):%ls", JEXUtility::json_excerpt(*json).c_str());
    }
  } catch (const std::exception& e) {
    JEXU_LOG(LEVEL_I, L"exception occurred::%hs", e.what());
    // The connection closes here without a commandExit message.
    do_command_error();
  }
}

// Undoes the tool's escaping first and then codes the text in hex for the message, so the client
// gets the original control bytes after decoding. A failed send closes the connection, but the
// result is true even then.
bool JEXCommand::on_cout_receive(const std::string& line) {
  try {
    JEXUtility::PTREE_TYPE m;
    m.put(L"type", L"stdOutput");
    m.put(L"output", JEXUtility::w2hex(JEXUtility::c2w(unescape_tool_line(line))));
    connection_->send_json_sync(m);
  } catch (const std::exception& e) {
    JEXU_LOG(LEVEL_I, L"exception occurred::%hs", e.what());
    do_command_error();
  }
  return true;
}

// The client learns how the command ended from the status text: "command_eof" here, or
// "command_error:" or "receive_error:" followed by the reason. The status is sent first because
// closing detaches the connection.
void JEXCommand::on_command_eof() {
  JEXU_LOG(LEVEL_D, L"on_command_eof this=%p", static_cast<void*>(this));
  send_command_exit_messsage(L"command_eof");
  do_command_error();
}

void JEXCommand::on_command_error(const boost::system::error_code& error) {
  JEXU_LOG(LEVEL_D, L"on_command_error:error=%hs this=%p", error.message().c_str(), static_cast<void*>(this));
  send_command_exit_messsage(L"command_error:" + JEXUtility::c2w(error.message()));
  do_command_error();
}

void JEXCommand::on_receive_error(const boost::system::error_code& error) {
  JEXU_LOG(LEVEL_D, L"receive_error:error=%hs pid=%d", error.message().c_str(), runner_ ? runner_->pid() : -1);
  // Receiving has failed, but sending may still work, so the status is tried anyway; a failure to
  // send is only logged.
  send_command_exit_messsage(L"receive_error:" + JEXUtility::c2w(error.message()));
  do_command_error();
}

// The client has ended its side, so no exit status is sent; the command is just detached and
// released.
void JEXCommand::on_socket_eof() {
  JEXU_LOG(LEVEL_D, L"on_socket_eof");
  do_command_error();
}

// Exceptions end here, so that callers go on to do_command_error even when the client can no
// longer be reached.
void JEXCommand::send_command_exit_messsage(const std::wstring& status) {
  try {
    JEXUtility::PTREE_TYPE m;
    m.put(L"type", L"commandExit");
    m.put(L"status", status);
    connection_->send_json_sync(m);
  } catch (const std::exception& e) {
    JEXU_LOG(LEVEL_D, L"exception occurred::%hs", e.what());
  }
}

// The shared pointer passed on keeps this object alive until the server's posted release, so the
// calling callback can finish. This needs an owner in a boost::shared_ptr and cannot be used from
// the constructor. A repeated call posts another erase, which finds nothing to remove.
void JEXCommand::do_command_error() {
  JEXU_LOG(LEVEL_D, L"do_command_error. pid=%d", runner_ ? runner_->pid() : -1);
  server_->on_connection_close(shared_from_this());
}

}  // namespace JEXDaemon
