/*
 * Sends one "getinfo" command for a device path and gathers the answer line by line into a map.
 * run() starts the command and the receiving; after that on_cout_receive does the work, typing
 * each line by the table of jtype_map_() and adding its value to driveInfo_. The exit line settles
 * the read: success sends the map by signal, failure sends an error text. isCommandSuccess_ and
 * isErrorOccurred_ record that the outcome is known.
 */
#include "DriveInfoUpdater.h"

#include <boost/asio/post.hpp>

#include "OperatorTables.h"
#include "kvxfs_medium_name.h"

// The table is built on the first call and then shared by all updaters; C++ makes that first
// construction thread-safe, which matters because drives are read in parallel. The "mediumType"
// key must stay spelled as in on_cout_receive, which looks it up by name.
const CompositeInterpreter::line_type& DriveInfoUpdater::jtype_map_() {
  static const CompositeInterpreter::line_type table = makeTable({
      {"modelName", JTYPE_TEXT},
      {"serialNumber", JTYPE_TEXT},
      {"firmwareVersion", JTYPE_TEXT},
      {"operationTime", JTYPE_TEXT},
      {"laser", JTYPE_TEXT},
      {"laser1", JTYPE_TEXT},
      {"laser2", JTYPE_TEXT},
      {"laser3", JTYPE_TEXT},
      {"resetableOperationTime", JTYPE_TEXT},
      {"resetableSpindleTime", JTYPE_TEXT},
      {"resetableSelectCount", JTYPE_TEXT},
      {"resetableSeekCount", JTYPE_TEXT},
      {"resetableSeekCount1", JTYPE_TEXT},
      {"resetableSeekCount2", JTYPE_TEXT},
      {"resetableSeekCount3", JTYPE_TEXT},
      {"resetableCarryCount", JTYPE_TEXT},
      {"discGuideCounter", JTYPE_TEXT},
      {"carryMotorHCounter", JTYPE_TEXT},
      {"carryMotorVCounter", JTYPE_TEXT},
      {"airFilterParameter", JTYPE_TEXT},
      {"injectCount", JTYPE_TEXT},
      {"mainCode", JTYPE_NUMBER},
      {"subCode", JTYPE_NUMBER},
      {"mountStatus", JTYPE_NUMBER},
      {"writeProtectReasonFlags", JTYPE_NUMBER},
      {"mediumType", JTYPE_NUMBER},
      {"volumeType", JTYPE_NUMBER},
      {"enableAllDelete", JTYPE_BOOLEAN},
      {"enableFinalize", JTYPE_BOOLEAN},
      {"enableRollback", JTYPE_BOOLEAN},
      {"enableCMWriteProtect", JTYPE_BOOLEAN},
      {"enableSalvage", JTYPE_BOOLEAN},
      {"disableOrEnableCMWrite", JTYPE_BOOLEAN},
      {"enableRecoveryFile", JTYPE_BOOLEAN},
      {"isAllDeleteOnlyBackTrack", JTYPE_BOOLEAN},
      {"enableDuplicateMedia", JTYPE_BOOLEAN},
      {"enableMediaCheck", JTYPE_BOOLEAN},
      {"mediumSerialNumber", JTYPE_TEXT},
      {"volumeLabel", JTYPE_TEXT},
      {"mediaCapacity", JTYPE_TEXT},
      {"freeSpace", JTYPE_TEXT},
      {"numberOfFiles", JTYPE_TEXT},
      {"numberOfDirectories", JTYPE_TEXT},
      {"writeResources", JTYPE_NUMBER},
      {"formatCount", JTYPE_TEXT},
      {"rewriteCount", JTYPE_TEXT},
      {"mountPath", JTYPE_TEXT},
      {"mediaCheckResult", JTYPE_NUMBER},
      {"mediaCheckDate", JTYPE_TEXT},
      {"dateLastWritten", JTYPE_TEXT},
      {"vendor", JTYPE_TEXT},
      {"productName", JTYPE_TEXT},
  });
  return table;
}

DriveInfoUpdater::DriveInfoUpdater(const std::string& devicePath)
    : interpreter_(jtype_map_()), devicePath_(devicePath) {}

void DriveInfoUpdater::run() {
  try {
    JEXCommandComposer line;
    line.addParameter("getinfo").addParameter(devicePath_);
    startCommand(line);
    startASyncReceive();
  } catch (const std::exception& e) {
    // A failure to start becomes a signal here, so the exception does not leave the slot.
    emit onOperationError(this, e.what());
  }
}

void DriveInfoUpdater::abort() {
  // The test and the stop are queued on io_service_, so the calling thread does not touch
  // connection_ itself.
  boost::asio::post(io_service_, [this] {
    if (connection_) connection_->stop_recv_loop();
  });
  io_service_.stop();
}

void DriveInfoUpdater::on_cout_receive(const std::string& line) {
  // Once an outcome is recorded, later lines are dropped; otherwise a second exit line would send
  // a second result.
  if (isErrorOccurred_ || isCommandSuccess_) return;
  switch (interpreter_.parseOfCommandLine(line)) {
    case CompositeInterpreter::RESULT_COMMAND_EXIT:
      if (interpreter_.exit_status_.isSuccess()) {
        isCommandSuccess_ = true;
        // The medium's name from the table the volume's log takes it from.
        if (driveInfo_.contains("mediumType")) {
          // A type without a name in the table gives null, and the map then has no
          // "mediumTypeName" at all.
          const char* name = kvxfs_medium_type_name(driveInfo_.value("mediumType").toUInt());
          if (name) driveInfo_.insert("mediumTypeName", QString::fromUtf8(name));
        }
        emit onUpdateDriveInfo(this, driveInfo_);
      } else {
        isErrorOccurred_ = true;
        emit onOperationError(this, statusText(interpreter_.exit_status_.getErrorCode()));
      }
      if (isStopReceiveAtExit_ && connection_) connection_->stop_recv_loop();
      break;
    case CompositeInterpreter::RESULT_LINE:
      if (!interpreter_.line_values_.isEmpty()) {
        // One value is taken per line. A key that comes again replaces the value stored earlier.
        auto first = interpreter_.line_values_.constBegin();
        driveInfo_.insert(first.key(), first.value());
      }
      break;
    default:
      break;
  }
}

void DriveInfoUpdater::operationError(const std::string& text) {
  // Set before the signal goes out, so that output still arriving is ignored by on_cout_receive.
  isErrorOccurred_ = true;
  emit onOperationError(this, text);
}
