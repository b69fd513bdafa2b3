/*
 * Builds the operators that carry out one drive or settings command apiece. A constructor composes
 * the command line into command_ and gives interpreter_ a table of the values the reply may carry,
 * with their types; the inherited operator code works from those two members. The tables are
 * function statics, built on first use and shared by later operators of the same kind. MediaCheck,
 * MediaEject and FirmwareUpdate also step into the running or ending command, to send signals, log
 * a failure or report an exit status.
 */
#include "GuiLog.h"
#include "OperatorTables.h"
#include "Operators.h"

namespace {
// Shared by the operators whose commands name no values in their reply: SetLabel, ClearAlarm,
// CMWriteProtect and MediaEject. The table has no children, so for these commands the exit status
// is what tells the outcome.
const line_type& emptyTable() {
  static const line_type table("", JTYPE_NONE);
  return table;
}
}  // namespace

// Takes the table by reference. The callers here pass function statics, which last to the end of
// the program and so outlive the interpreter.
SimpleOperator::SimpleOperator(const line_type& table, const std::string& commandLine) {
  interpreter_ = std::make_shared<CompositeInterpreter>(table);
  command_ = commandLine;
}

// Media check ----------------------------------------------------------------

const line_type& MediaCheck::jtype_map_() {
  static const line_type table =
      makeTable({{"nortifyProgress", JTYPE_NUMBER}, {"status", JTYPE_TEXT}, {"mediaCheckResult", JTYPE_TEXT}});
  return table;
}

// Sets interpreter_ and command_ itself rather than through SimpleOperator, because this class
// also needs its own operationSlot. The parameter order is fixed: command word, serial number,
// then the flag for continuing.
MediaCheck::MediaCheck(const std::string& serialNumber, bool isContinue) {
  interpreter_ = std::make_shared<CompositeInterpreter>(jtype_map_());
  JEXCommandComposer c;
  c.addParameter("mediaCheck").addParameter(serialNumber).addParameter(isContinue);
  command_ = c;
}

// Splits the answers in two: a map without a "signal" key goes to the base slot, and one with it
// becomes a signal message and does not reach the base slot.
void MediaCheck::operationSlot(QVariantMap answers) {
  const QVariant signal = answers.value(QStringLiteral("signal"));
  if (!signal.isValid()) {
    JEXSpecificOperator::operationSlot(answers);
    return;
  }
  // Once the command has failed or succeeded there is nothing left to signal, so late requests are
  // dropped.
  if (isErrorOccurred_ || isCommandSuccess_) return;
  const QString text = signal.toString();
  // A process stopped by SIGSTOP does not act on SIGINT until it is continued. Cancelling a paused
  // check therefore sends two messages, SIGCONT and then SIGINT; while it runs, SIGINT goes alone.
  if (text == QLatin1String("SIGINT") && isPaused_) sendSignalMessage(L"SIGCONT");
  sendSignalMessage(text.toStdWString());
  if (text == QLatin1String("SIGSTOP")) isPaused_ = true;
  if (text == QLatin1String("SIGCONT")) isPaused_ = false;
}

// Simple drive operators -----------------------------------------------------

namespace {
// Composes a command line from fixed words; the composer converts to a string on return. Commands
// that take flags or numbers use the composer directly.
std::string line(std::initializer_list<const char*> words) {
  JEXCommandComposer c;
  for (const char* w : words) c.addParameter(w);
  return c;
}
}  // namespace

// The lambda is called in place because the table must exist before the base constructor runs. Its
// written return type matters: without it the lambda would return a copy of the table instead of a
// reference to the static.
Finalizer::Finalizer(const std::string& serialNumber)
    : SimpleOperator(
          [] () -> const line_type& {
            static const line_type t = makeTable({{"nortifyProgress", JTYPE_NUMBER}});
            return t;
          }(),
          JEXCommandComposer().addParameter("finalize").addParameter(serialNumber)) {}

// The reply carries a disc number besides the progress, so this table has one entry more than that
// of Finalizer. The volume type goes in as a number, last on the line.
Formatter::Formatter(const std::string& serialNumber, bool isBackTrack, int defaultVolumeType)
    : SimpleOperator(
          [] () -> const line_type& {
            static const line_type t =
                makeTable({{"notifyDiscNum", JTYPE_NUMBER}, {"nortifyProgress", JTYPE_NUMBER}});
            return t;
          }(),
          JEXCommandComposer()
              .addParameter("format")
              .addParameter(serialNumber)
              .addParameter(isBackTrack)
              .addNumber(defaultVolumeType)) {}

SetLabel::SetLabel(const std::string& serialNumber, const std::string& labelName)
    : SimpleOperator(emptyTable(),
                     JEXCommandComposer().addParameter("setLabel").addParameter(serialNumber).addParameter(labelName)) {}

ClearAlarm::ClearAlarm(const std::string& serialNumber)
    : SimpleOperator(emptyTable(), JEXCommandComposer().addParameter("clearAlarm").addParameter(serialNumber)) {}

CMWriteProtect::CMWriteProtect(const std::string& serialNumber, bool isProtectEnable)
    : SimpleOperator(emptyTable(),
                     JEXCommandComposer().addParameter("cmWrite").addParameter(serialNumber).addParameter(isProtectEnable)) {}

// Only the block device goes into the command. The model and the two serial numbers are kept for
// the log line in callback.
MediaEject::MediaEject(const std::string& blockDevice, const std::string& modelName, const std::string& serialNumber,
                       const std::string& mediumSerialNumber)
    : SimpleOperator(emptyTable(), JEXCommandComposer().addParameter("eject").addParameter(blockDevice)),
      modelName_(modelName),
      serialNumber_(serialNumber),
      mediumSerialNumber_(mediumSerialNumber) {}

// Adds a log entry for a failed eject and nothing else; a success returns without a trace.
void MediaEject::callback(CompositeInterpreter::ExitStatus& status) {
  if (status.isSuccess()) return;
  GUI_LOG(LEVEL_I, L"<FA>[%s]Eject failed. Error:%s {Model:%s, DriveSNo:%s, MediaID:%s}", serialNumber_.c_str(),
          statusText(status.getErrorCode()).c_str(), modelName_.c_str(), serialNumber_.c_str(),
          mediumSerialNumber_.c_str());
}

ChangeCacheDirectory::ChangeCacheDirectory(const std::string& cachePath)
    : SimpleOperator(
          [] () -> const line_type& {
            static const line_type t = makeTable({{"notifySpace", JTYPE_TEXT}});
            return t;
          }(),
          JEXCommandComposer().addParameter("doChangeCachePath").addParameter(cachePath)) {}

// Settings and firmware ------------------------------------------------------

namespace {
// One table serves reading, reading the defaults and writing. Its keys are the same four that
// getInstanceForSetUserSetting takes from its map.
const line_type& userSettingTable() {
  static const line_type t = makeTable({{"recInhibit", JTYPE_BOOLEAN},
                                        {"verifyOnWrite", JTYPE_BOOLEAN},
                                        {"defaultVolType", JTYPE_NUMBER},
                                        {"dfltFsFlshPlcy", JTYPE_NUMBER}});
  return t;
}
}  // namespace

UserSetting::UserSetting(const std::string& commandLine) : SimpleOperator(userSettingTable(), commandLine) {}

// The three factories return a new object that nothing here keeps, so ownership passes to the
// caller.
UserSetting* UserSetting::getInstanceForGetUserSetting() { return new UserSetting(line({"getUserSetting"})); }

UserSetting* UserSetting::getInstanceForGetDefaultSetting() { return new UserSetting(line({"getDefaultSetting"})); }

// The four values are sent by position, not by name, so their order must stay. A key absent from
// the map yields an invalid QVariant and is sent as false or 0: a map with only verifyOnWrite set
// to true sends false, true, 0, 0. Callers should pass all four.
UserSetting* UserSetting::getInstanceForSetUserSetting(const QVariantMap& settings) {
  JEXCommandComposer c;
  c.addParameter("setUserSetting")
      .addParameter(settings.value(QStringLiteral("recInhibit")).toBool())
      .addParameter(settings.value(QStringLiteral("verifyOnWrite")).toBool())
      .addNumber(settings.value(QStringLiteral("defaultVolType")).toInt())
      .addNumber(settings.value(QStringLiteral("dfltFsFlshPlcy")).toInt());
  return new UserSetting(c);
}

FirmwareUpdate::FirmwareUpdate(const std::string& serialNumber)
    : SimpleOperator(
          [] () -> const line_type& {
            static const line_type t =
                makeTable({{"nortifyProgress", JTYPE_NUMBER}, {"notifyReseted", JTYPE_BOOLEAN}});
            return t;
          }(),
          JEXCommandComposer().addParameter("firmwareUpdate").addParameter(serialNumber)) {}

void FirmwareUpdate::on_receive_command_exit() {
  // A copy, so the code reported below stays the same whatever the slots called by the signals do
  // to the interpreter.
  const auto status = interpreter_->exit_status_;
  if (status.isSuccess()) {
    isCommandSuccess_ = true;
    return;
  }
  // Set before the signals go out, so that a slot called directly already sees the operator as
  // failed. The numeric code is sent first as a notice under "result", then its text with the
  // error signal.
  isErrorOccurred_ = true;
  QVariantMap notice;
  notice.insert(QStringLiteral("result"), QVariant::fromValue<uint>(status.getErrorCode()));
  emit onReceivedNotify(notice);
  emit onOperationError(this, statusText(status.getErrorCode()));
}

FirmwareVersionCollector::FirmwareVersionCollector()
    : SimpleOperator(
          [] () -> const line_type& {
            // The versions come as a named block, not as single values, so the block is added to a
            // root. The inner lambda lets the table be filled before it becomes const.
            static const line_type t = [] {
              line_type root("", JTYPE_NONE);
              root.addChildren(
                  makeBlock("updatedVersions", {{"versionNumber", JTYPE_TEXT}, {"modelName", JTYPE_TEXT}}));
              return root;
            }();
            return t;
          }(),
          line({"getFWVersion"})) {}
