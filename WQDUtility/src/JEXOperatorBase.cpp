/*
 * Runs one command through the daemon's command channel and turns the replies into Qt signals.
 * run() connects, sends the command line and then blocks in the io_context loop; each message
 * passes through on_json_receive, and an output line goes on to on_cout_receive, where the
 * interpreter's verdict picks a handler. Answers travel back over the same connection as stdInput
 * messages. isErrorOccurred_ and isCommandSuccess_ are the shared state: once either is set,
 * further output lines are dropped and the end of the connection no longer counts as a failure.
 */
#include "JEXOperatorBase.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstdio>
#include <regex>
#include <thread>

#include "CommandWords.h"
#include "GuiLog.h"
#include "TextConvert.h"
#include "ToolPath.h"
#include "jex/platform/paths.h"
#include "jex/platform/spawn.h"
#include "jexdaemon/DaemonMessages.h"

extern char** environ;

const std::string ShellCommandPath = "/usr/sbin/jexutility-tools -jexdaemon";

// Nothing in the text is escaped, so a single quote inside it would end the word early. String
// literals pick this overload, std::string values the quoting one below.
JEXCommandComposer& JEXCommandComposer::addParameter(const char* text) {
  append(" '").append(text).append("'");
  return *this;
}

JEXCommandComposer& JEXCommandComposer::addParameter(const std::string& text) {
  // The daemon reads the line back with the same grammar (CommandWords.h).
  append(" ").append(JEXUtility::quote_command_word(text));
  return *this;
}

// rfind with position 0 can match only at the start, so it is a prefix test. "command_eof", an
// empty text and unknown texts all fall through to kNoResult.
uint32_t RunFailure::forExitStatus(const std::wstring& status) {
  // The daemon's texts: "command_eof" when the tool's output ended,
  // "command_error:..." when it refused the line or could not read the
  // output, "receive_error:..." when it could not read from this program.
  if (status.rfind(L"command_error:", 0) == 0) return kCommandRefused;
  if (status.rfind(L"receive_error:", 0) == 0) return kConnectionLost;
  return kNoResult;
}

std::string statusText(uint32_t status) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", status);
  return buf;
}

JEXOperatorBase::JEXOperatorBase() {
  // Errors cross to the GUI thread in queued signals.
  static const bool registered = [] {
    // Queued connections copy their arguments by registered type, and onOperationError carries
    // both of these. The static initialiser runs once, at the first construction.
    qRegisterMetaType<JEXOperatorBase*>("JEXOperatorBase*");
    qRegisterMetaType<std::string>("std::string");
    return true;
  }();
  (void)registered;
}

JEXOperatorBase::~JEXOperatorBase() {
  // The connection is shared and may outlive this object, so its pointer back is cleared before
  // the reference is dropped.
  if (connection_) connection_->handler_ = nullptr;
  connection_.reset();
}

// The new connection is checked before the old one is touched, so a throw leaves connection_ as it
// was.
void JEXOperatorBase::connectServer() {
  auto connection = client_.connect_server(JEXDaemon::kCommandPort);
  // The tool's lines decide what this program does next: only a daemon that
  // runs as root is believed.
  if (connection->peer().uid != 0) {
    connection->cancel_socket();
    throw std::runtime_error("the command channel is not served by root");
  }
  // The previous command's connection is done with: its end must not keep
  // the operator's loop alive.
  if (connection_) {
    // Cleared before the stop, so that nothing the old connection still reports is taken for part
    // of the new run.
    connection_->handler_ = nullptr;
    connection_->stop_recv_loop();
  }
  connection_ = connection;
}

void JEXOperatorBase::startCommand(const std::string& commandLine) {
  connectServer();
  connection_->handler_ = this;
  JEXUtility::PTREE_TYPE message;
  message.put(L"type", L"commandExec");
  // Sent as hex digits, so quotes and backslashes in the command need no JSON escaping; output
  // lines come back the same way.
  message.put(L"commandLine", JEXUtility::w2hex(JEXUtility::c2w(commandLine)));
  connection_->send_json_sync(message);
  command_line_ = commandLine;
  GUI_LOG(LEVEL_I, L"command_line:%s", command_line_.c_str());
}

// Needs the connection made by startCommand, and blocks until the io_context has no work left,
// which stopping the receive loop brings about. Exceptions from message handlers also leave
// through run(ec). An io_context that ran out of work must be restarted before it can run again.
void JEXOperatorBase::startASyncReceive() {
  connection_->start_async_receive();
  boost::system::error_code ec;
  io_service_.run(ec);
  if (ec) throw boost::system::system_error(ec);
}

void JEXOperatorBase::sendStdOutput(const std::wstring& text) {
  if (!connection_) return;
  JEXUtility::PTREE_TYPE message;
  message.put(L"type", L"stdInput");
  message.put(L"input", JEXUtility::w2hex(text));
  connection_->send_json_sync(message);
}

void JEXOperatorBase::sendSignalMessage(const std::wstring& signal) {
  GUI_LOG(LEVEL_I, L"");
  if (!connection_) return;
  JEXUtility::PTREE_TYPE message;
  message.put(L"type", L"sendSignal");
  message.put(L"signal", signal);
  connection_->send_json_sync(message);
}

void JEXOperatorBase::on_json_receive(std::shared_ptr<JEXUtility::PTREE_TYPE> json) {
  // Output is looked for first, so a message that carries it is never examined for a type.
  if (auto output = json->get_optional<std::wstring>(L"output")) {
    const std::string line = JEXUtility::w2c(JEXUtility::hex2w(*output));
    on_cout_receive(line);
    GUI_LOG(LEVEL_D, L"output : %s", line.c_str());
    return;
  }
  auto type = json->get_optional<std::wstring>(L"type");
  if (!type) {
    GUI_LOG(LEVEL_D, L" \"output\" is notfound.");
    return;
  }
  if (*type == L"commandExit") {
    GUI_LOG(LEVEL_D, L" \"commandExit\" found.");
    // A command the daemon refused, or a tool that ended without its result
    // line, still ends the run for whoever waits for its result.
    if (!isCommandSuccess_ && !isErrorOccurred_) {
      // A missing status reads as empty and so ends as kNoResult. For example, "command_eof"
      // before any result line gives code 0x00020003 with the text "commandExit command_eof".
      const std::wstring status = json->get<std::wstring>(L"status", L"");
      GUI_LOG(LEVEL_I, L"command ended without a result: %ls", status.c_str());
      runFailed(RunFailure::forExitStatus(status), "commandExit " + JEXUtility::w2c(status));
    }
    if (isStopReceiveAtExit_) {
      auto calling = calling_connection_.lock();
      if (calling)
        calling->stop_recv_loop();
      else if (connection_)
        connection_->stop_recv_loop();
    }
  }
}

void JEXOperatorBase::on_binary_receive(std::shared_ptr<JEXUtility::BinaryBuffer>) {}

void JEXOperatorBase::on_cout_receive(const std::string&) {}

void JEXOperatorBase::operationError(const std::string&) {}

void JEXOperatorBase::runFailed(uint32_t, const std::string& text) {
  isErrorOccurred_ = true;
  operationError(text);
}

void JEXOperatorBase::on_receive_error(const boost::system::error_code& error) {
  GUI_LOG(LEVEL_D, L"on_receive_error : %s", error.message().c_str());
  GUI_LOG(LEVEL_I, L"n_receive_error : %s", error.message().c_str());
  runFailed(RunFailure::kConnectionLost, error.message());
}

void JEXOperatorBase::on_socket_eof() {
  GUI_LOG(LEVEL_D, L"on_socket_eof : %s", command_line_.c_str());
  if (isErrorOccurred_ || isCommandSuccess_) return;
  // The end of a connection that has since been replaced says nothing about the current run.
  if (calling_connection_.lock() != connection_) return;
  GUI_LOG(LEVEL_I, L"operationError(\"on_socket_eof\")");
  runFailed(RunFailure::kConnectionLost, "on_socket_eof");
}

// The sent flag tells the failures apart: a throw from startCommand reports 0x00020001, one from
// the receive loop 0x00020004. onOperationFinished follows a normal return and a caught exception
// alike, so a waiting receiver is released either way.
void JEXSpecificOperator::run() {
  bool sent = false;
  try {
    startCommand(command_);
    sent = true;
    startASyncReceive();
  } catch (const std::exception& e) {
    runFailed(sent ? RunFailure::kConnectionLost : RunFailure::kDaemonUnreachable, e.what());
  }
  emit onOperationFinished();
}

void JEXSpecificOperator::operationError(const std::string& text) {
  GUI_LOG(LEVEL_I, L"errmsg=%s", text.c_str());
  isErrorOccurred_ = true;
  emit onOperationError(this, text);
}

void JEXSpecificOperator::runFailed(uint32_t code, const std::string& text) {
  // This test must come before operationError, which sets the error mark itself and would
  // otherwise suppress the notice. The notice goes out only while the run has no result; the error
  // signal goes out on each call.
  if (!isErrorOccurred_ && !isCommandSuccess_) {
    GUI_LOG(LEVEL_I, L"result %s: %s", statusText(code).c_str(), text.c_str());
    isErrorOccurred_ = true;
    QVariantMap notice;
    notice.insert(QStringLiteral("result"), QVariant::fromValue<uint>(code));
    emit onReceivedNotify(notice);
  }
  operationError(text);
}

void JEXSpecificOperator::on_cout_receive(const std::string& line) {
  if (isErrorOccurred_ || isCommandSuccess_) {
    GUI_LOG(LEVEL_I, L"isCommandFnished=%d", 1);
    return;
  }
  switch (interpreter_->parseOfCommandLine(line)) {
    case CompositeInterpreter::RESULT_LINE:
      on_receive_line();
      break;
    case CompositeInterpreter::RESULT_CHILDREN_END:
      GUI_LOG(LEVEL_I, L"CompositeInterpreter::RESULT_CHILDREN_END");
      on_receive_array();
      break;
    case CompositeInterpreter::RESULT_CHILDREN:
      on_receive_children();
      break;
    case CompositeInterpreter::RESULT_COMMAND_EXIT:
      GUI_LOG(LEVEL_I, L"CompositeInterpreter::RESULT_COMMAND_EXIT");
      on_receive_command_exit();
      break;
    case CompositeInterpreter::RESULT_USER_MODE_COMMAND:
      GUI_LOG(LEVEL_I, L"CompositeInterpreter::RESULT_USER_MODE_COMMAND");
      on_receive_user_mode_command();
      break;
    case CompositeInterpreter::RESULT_NONE:
      break;
  }
}

void JEXSpecificOperator::on_receive_line() { emit onReceivedNotify(interpreter_->line_values_); }

void JEXSpecificOperator::on_receive_array() {
  QVariantMap notice;
  notice.insert(interpreter_->children_name_, interpreter_->children_values_);
  emit onReceivedNotify(notice);
}

void JEXSpecificOperator::on_receive_command_exit() {
  // A copy that callback() receives by reference, so a subclass can alter the status before
  // success is judged and the result is reported.
  CompositeInterpreter::ExitStatus status = interpreter_->exit_status_;
  callback(status);
  GUI_LOG(LEVEL_I, L"status.getErrorCode()=%d(%s)", static_cast<int>(status.getErrorCode()),
          statusText(status.getErrorCode()).c_str());
  QVariantMap notice;
  notice.insert(QStringLiteral("result"), QVariant::fromValue<uint>(status.getErrorCode()));
  if (status.isSuccess()) {
    // Set before the signal, so that a directly connected slot already sees the final state.
    isCommandSuccess_ = true;
    emit onReceivedNotify(notice);
  } else {
    isErrorOccurred_ = true;
    emit onReceivedNotify(notice);
    emit onOperationError(this, statusText(status.getErrorCode()));
  }
}

void JEXSpecificOperator::operationSlot(QVariantMap answers) {
  GUI_LOG(LEVEL_I, L"command_:%s", command_.c_str());
  sendStdOutput(convertStringFromQVMap(answers));
}

namespace {
// A single pass, so the added backslashes are not escaped again: a:b,c becomes a\:b\,c.
QString escapeReply(const QString& text) {
  QString out;
  out.reserve(text.size());
  for (QChar c : text) {
    if (c == u'\\' || c == u',' || c == u':') out += u'\\';
    out += c;
  }
  return out;
}
}  // namespace

// A map with name = "a,b" and ok = true gives name:a\,b,ok:true, with the closing comma kept. An
// empty map gives an empty line.
std::wstring JEXSpecificOperator::convertStringFromQVMap(const QVariantMap& answers) {
  QString line;
  for (auto it = answers.cbegin(); it != answers.cend(); ++it) {
    const QVariant& v = it.value();
    // A value with no string form is left out together with its key.
    if (!v.canConvert<QString>()) continue;
    QString text;
    if (v.typeId() == QMetaType::Bool)
      text = v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    else
      text = v.toString();
    line += escapeReply(it.key()) + u':' + escapeReply(text) + u',';
  }
  return line.toStdWString();
}

// The patterns allow exactly one argument without spaces, and the whole request must match.
// "/usr/bin/udisksctl mount -b /dev/sdb1" gives four words ending in /dev/sdb1, while /dev/nvme0n1
// fails the disk pattern and gives an empty vector.
std::vector<std::string> JEXSpecificOperator::userModeArguments(const std::string& command) {
  static const std::regex udisksctl("^/usr/bin/udisksctl mount -b (/[^ ]+)$");
  static const std::regex udisks("^/usr/bin/udisks --mount (/[^ ]+)$");
  // A whole disk or one partition of it, named as the system names it (a
  // test root in front is allowed for).
  static const std::regex disk("^/dev/sd[a-z]{1,3}[0-9]{0,3}$");
  std::smatch m;
  std::vector<std::string> args;
  if (std::regex_match(command, m, udisksctl))
    args = {"/usr/bin/udisksctl", "mount", "-b", m[1].str()};
  else if (std::regex_match(command, m, udisks))
    args = {"/usr/bin/udisks", "--mount", m[1].str()};
  else
    return {};
  // Only the check uses the system form of the path; the returned vector keeps the path as it was
  // requested.
  if (!std::regex_match(jex::platform::system_path(args.back()), disk)) return {};
  return args;
}

// The operations program runs as root and asks the desktop user's session to
// mount a volume. Only that mount is run, from an argument vector, never
// through a shell. The lock file is close-on-exec, so the child carries no
// lock and the program keeps its own.
void JEXSpecificOperator::on_receive_user_mode_command() {
  const std::string command = interpreter_->user_mode_command_;
  GUI_LOG(LEVEL_I, L"commandStr=%s", command.c_str());
  const auto args = userModeArguments(command);
  if (args.empty()) {
    GUI_LOG(LEVEL_W, L"refused user mode command %s", command.c_str());
  } else {
    // argv holds bare pointers into this string and into args, so both must stay alive and
    // unchanged until the spawn call returns.
    const std::string program = WqdUtilityLib::volume::toolPath(args[0]);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (size_t i = 1; i < args.size(); ++i) argv.push_back(const_cast<char*>(args[i].c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (jex::platform::spawn_program(&pid, program.c_str(), argv.data(), environ) != 0) {
      GUI_LOG(LEVEL_I, L"for error for %s", command.c_str());
    } else {
      int status = 0;
      pid_t r = 0;
      // Polls every 50 ms for up to 120 seconds, on a clock that changes to the system time do not
      // move. The receive loop stands still meanwhile, because this handler runs inside it.
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      while ((r = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (r == 0) {
        ::kill(pid, SIGKILL);
        // Collects the killed child, which would otherwise remain as a zombie. It did not exit by
        // itself, so -1 is logged as its status.
        r = ::waitpid(pid, &status, 0);
      }
      if (r < 0)
        GUI_LOG(LEVEL_I, L"waitpid error for %s", command.c_str());
      else
        GUI_LOG(LEVEL_I, L"waitpid pid=%d status=%d for %s", static_cast<int>(pid),
                WIFEXITED(status) ? WEXITSTATUS(status) : -1, command.c_str());
    }
  }
  // Sent on every path, even after a refusal or a failed spawn: it says that the request was dealt
  // with, not that the volume is mounted.
  sendStdOutput(L"userModeCommand:done");
}
