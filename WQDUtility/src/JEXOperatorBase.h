// One run of the operations program through the daemon's command channel:
// the connection and message loop (JEXOperatorBase), and the line dispatch,
// notices, answers and user-mode commands (JEXSpecificOperator).
#pragma once

#include <QObject>
#include <QVariantMap>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>

#include "CompositeInterpreter.h"
#include "SocketClient.h"
#include "TcpConnection.h"

extern const std::string ShellCommandPath;

// Results the program gives a run that ends without the tool's own result
// line, so that the page ends every operation with a code it can show.
namespace RunFailure {
constexpr uint32_t kDaemonUnreachable = 0x00020001;  // no command channel, or the command could not be sent
constexpr uint32_t kCommandRefused = 0x00020002;     // the daemon refused the command or could not read it
constexpr uint32_t kNoResult = 0x00020003;           // the tool ended without a result line
constexpr uint32_t kConnectionLost = 0x00020004;     // the connection ended or failed before the result
// The code for the status text of the daemon's commandExit message.
uint32_t forExitStatus(const std::wstring& status);
}  // namespace RunFailure

// The command line: the fixed head, then one single-quoted word per parameter.
class JEXCommandComposer : public std::string {
 public:
  JEXCommandComposer() : std::string(ShellCommandPath) {}
  explicit JEXCommandComposer(const std::string& head) : std::string(head) {}
  // The text as it is, between single quotes.
  JEXCommandComposer& addParameter(const char* text);
  // The text with each single quote closed, given in double quotes and reopened.
  JEXCommandComposer& addParameter(const std::string& text);
  JEXCommandComposer& addParameter(bool flag) { return addParameter(flag ? "1" : "0"); }
  JEXCommandComposer& addNumber(long long value) { return addParameter(std::to_string(value).c_str()); }
};

class JEXOperatorBase : public QObject, public JEXUtility::TcpConnectionHandler {
  Q_OBJECT
 public:
  JEXOperatorBase();
  ~JEXOperatorBase() override;

  void connectServer();
  void startCommand(const std::string& commandLine);
  void startASyncReceive();
  void sendStdOutput(const std::wstring& text);
  void sendSignalMessage(const std::wstring& signal);

  void on_socket_eof() override;
  void on_receive_error(const boost::system::error_code& error) override;
  void on_json_receive(std::shared_ptr<JEXUtility::PTREE_TYPE> json) override;
  void on_binary_receive(std::shared_ptr<JEXUtility::BinaryBuffer> data) override;
  virtual void on_cout_receive(const std::string& line);
  virtual void operationError(const std::string& text);
  // The run ends in failure without a result line of the tool: `code` stands
  // for the tool's status. Sets the error mark and reports through
  // operationError.
  virtual void runFailed(uint32_t code, const std::string& text);

  boost::asio::io_context& ioContext() { return io_service_; }
  bool isCommandSuccess() const { return isCommandSuccess_; }
  bool isErrorOccurred() const { return isErrorOccurred_; }

 public slots:
  virtual void run() = 0;

 protected:
  boost::asio::io_context io_service_;
  JEXUtility::SocketClient client_{io_service_};
  std::shared_ptr<JEXUtility::TcpConnection> connection_;
  std::string command_line_;
  bool isErrorOccurred_ = false;
  bool isCommandSuccess_ = false;
  bool isStopReceiveAtExit_ = true;
};

class JEXSpecificOperator : public JEXOperatorBase {
  Q_OBJECT
 public:
  JEXSpecificOperator() = default;

  void on_cout_receive(const std::string& line) override;
  void operationError(const std::string& text) override;
  // Also gives the page the run's result notice with `code`, once, unless
  // the run already has its result.
  void runFailed(uint32_t code, const std::string& text) override;

  virtual void on_receive_command_exit();
  virtual void on_receive_line();
  virtual void on_receive_children() {}
  virtual void on_receive_array();
  virtual void callback(CompositeInterpreter::ExitStatus&) {}
  virtual void on_receive_user_mode_command();

  // The answer map as one reply line: key:value, in ascending key order, each
  // item closed by ",". Backslash, "," and ":" inside keys and values are
  // escaped so that a folder name cannot cut the line.
  static std::wstring convertStringFromQVMap(const QVariantMap& answers);
  // The desktop mount command the operations program may ask for, as an
  // argument vector; empty when the request is anything else.
  static std::vector<std::string> userModeArguments(const std::string& command);

  const std::string& command() const { return command_; }

 signals:
  void onReceivedNotify(QVariantMap notice);
  void onOperationError(JEXOperatorBase* aOperation, std::string errmsg);
  void onOperationFinished();

 public slots:
  void run() override;
  virtual void operationSlot(QVariantMap answers);

 protected:
  std::string command_;
  std::shared_ptr<CompositeInterpreter> interpreter_;
};

// The status as the operator reports it in texts: "0x%08X".
std::string statusText(uint32_t status);
