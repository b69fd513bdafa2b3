/*
 * Recovers files one after another within a single operator run. run() blocks in the io loop,
 * which the work guard keeps open while no command is active; operationSlot() turns a page request
 * into a command line, starts it and begins to receive. List elements that come back become
 * notices to the page. command_ and the two result flags describe one command at a time, so the
 * next request belongs after the end of the last. A quit releases the guard and lets the loop end.
 */
#include "FileAccessServer.h"
#include "GuiLog.h"
#include "OperatorTables.h"
#include "Operators.h"

const line_type& RecoverFile::jtype_map_() {
  static const line_type table = [] {
    auto t = makeTable({{"nortifyProgress", JTYPE_NUMBER}, {"recoveredFileName", JTYPE_TEXT}});
    t.addChildren(makeBlock("recoveryRequiredFiles", {{"fileName", JTYPE_TEXT}, {"fileIndex", JTYPE_NUMBER}}));
    return t;
  }();
  return table;
}

RecoverFile::RecoverFile(const std::string& serialNumber) : serialNumber_(serialNumber) {
  interpreter_ = std::make_shared<CompositeInterpreter>(jtype_map_());
  work_ = std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
      io_service_.get_executor());
  // A command's exit must not end the operator before quit, as another file may follow.
  isStopReceiveAtExit_ = false;
}

RecoverFile::~RecoverFile() = default;

void RecoverFile::run() {
  GUI_LOG(LEVEL_I, L"io_service_.run()");
  try {
    boost::system::error_code ec;
    io_service_.run(ec);
    if (ec) throw boost::system::system_error(ec);
  } catch (const std::exception& e) {
    emit onOperationError(this, e.what());
  }
  GUI_LOG(LEVEL_I, L"call onOperationFinished()");
  // Emitted after an error too: the bridge stops the thread on this signal and would otherwise
  // keep both the thread and itself alive.
  emit onOperationFinished();
}

void RecoverFile::on_receive_children() {
  GUI_LOG(LEVEL_I, L"on_receive_children()");
  emit onReceivedNotify(interpreter_->line_values_);
}

void RecoverFile::on_receive_array() {
  GUI_LOG(LEVEL_I, L"on_receive_array()");
  QVariantMap notice;
  // Marks the end of the list whose elements on_receive_children() sent one at a time.
  notice.insert(interpreter_->children_name_, QStringLiteral("END"));
  emit onReceivedNotify(notice);
}

// The page's quit stops the receive of a finished command whose connection
// the daemon has not closed yet: the read it aborts is no error of the run.
void RecoverFile::on_receive_error(const boost::system::error_code& error) {
  if (quitting_ && error == boost::asio::error::operation_aborted) {
    GUI_LOG(LEVEL_I, L"receive stopped at quit");
    return;
  }
  JEXSpecificOperator::on_receive_error(error);
}

void RecoverFile::operationSlot(QVariantMap answers) {
  GUI_LOG(LEVEL_I, L"operationSlot");
  if (answers.contains(QStringLiteral("command"))) {
    const QString command = answers.value(QStringLiteral("command")).toString();
    JEXCommandComposer line;
    if (command == QLatin1String("doRecoverFile")) {
      const QVariantMap args = answers.value(QStringLiteral("args")).toMap();
      // For file a.txt and outputPath /out the parameters are recoveryFile, the serial number,
      // a.txt, /out and the port of the file-access server.
      line.addParameter("recoveryFile")
          .addParameter(serialNumber_)
          .addParameter(gui_u8(args.value(QStringLiteral("file")).toString()))
          .addParameter(gui_u8(args.value(QStringLiteral("outputPath")).toString()))
          .addNumber(FileAccessServer::instance().port());
    } else if (command == QLatin1String("recoveryRequiredFiles")) {
      line.addParameter("getRecoveryRequiredFile").addParameter(serialNumber_);
    } else if (command == QLatin1String("salvageRequiredFiles")) {
      line.addParameter("getSalvageRequiredFile").addParameter(serialNumber_);
    } else {
      GUI_LOG(LEVEL_W, L"unknown command %s", gui_u8(command).c_str());
      return;
    }
    command_ = line;
    // Left true from the previous file, a flag would make sendSignal be ignored and a quit stop
    // the receive of the new command.
    isErrorOccurred_ = false;
    isCommandSuccess_ = false;
    GUI_LOG(LEVEL_I, L"command_:%s", command_.c_str());
    // A command that cannot be sent ends as a failed one: the page goes on
    // with its next file or quits.
    try {
      startCommand(command_);
    } catch (const std::exception& e) {
      runFailed(RunFailure::kDaemonUnreachable, e.what());
      return;
    }
    connection_->start_async_receive();
    GUI_LOG(LEVEL_I, L"isErrorOccurred_=%d, isCommandSuccess_=%d", isErrorOccurred_ ? 1 : 0,
            isCommandSuccess_ ? 1 : 0);
    return;
  }
  if (answers.contains(QStringLiteral("sendSignal"))) {
    GUI_LOG(LEVEL_I, L"signal.isValid()");
    // A signal is meant for a running command; once either flag is set, it is dropped.
    if (!isErrorOccurred_ && !isCommandSuccess_ && connection_) {
      const std::wstring signal = answers.value(QStringLiteral("sendSignal")).toString().toStdWString();
      GUI_LOG(LEVEL_I, L"call sendSignalMessage():signal=%ls", signal.c_str());
      sendSignalMessage(signal);
    }
    return;
  }
  if (answers.value(QStringLiteral("function")).toString() == QLatin1String("quit")) {
    // Without the guard the loop returns when its pending work is done, and run() can finish.
    work_.reset();
    isStopReceiveAtExit_ = true;
    quitting_ = true;
    // A finished command's connection may still be open; a running one ends
    // the loop at its exit.
    if (connection_ && (isErrorOccurred_ || isCommandSuccess_)) connection_->stop_recv_loop();
    return;
  }
  JEXSpecificOperator::operationSlot(answers);
}
