/*
 * Builds the operators for the log, drive log and system check commands. Each constructor hands
 * SimpleOperator a command line and a table of the fields expected in the reply; the tables are
 * function-local statics, built at first use and shared by later objects. LogCollector also
 * converts dates between the tool's year-first form and that of the message language. LogExporter
 * has the tool write an archive under /tmp and copies it to the chosen file once the tool reports
 * success.
 */
#include <unistd.h>

#include <QDate>
#include <chrono>
#include <clocale>
#include <filesystem>
#include <thread>

#include "GuiLog.h"
#include "jex/platform/paths.h"
#include "OperatorTables.h"
#include "Operators.h"

namespace {
const QString DATE_FORMAT_JA = QStringLiteral("yyyy/MM/dd");
const QString DATE_FORMAT_EN = QStringLiteral("MM/dd/yyyy");

// German, French and Spanish write the day first.
const QString DATE_FORMAT_DE = QStringLiteral("dd.MM.yyyy");
const QString DATE_FORMAT_DAY_FIRST = QStringLiteral("dd/MM/yyyy");

// Takes the language from the environment, so "ja_JP.UTF-8" is cut to "ja_JP" and then to "ja".
// setlocale returns null for a locale the system lacks; the language is then empty and dates fall
// back to the month-first form. The call also sets the process's message locale.
std::string messagesLanguage() {
  const char* name = std::setlocale(LC_MESSAGES, "");
  std::string lang = name ? name : "";
  lang = lang.substr(0, lang.find('.'));
  return lang.substr(0, lang.find('_'));
}

// Japanese, Korean and Chinese write dates year first, as the tool does.
bool yearFirstLanguage() {
  const std::string lang = messagesLanguage();
  return lang == "ja" || lang == "ko" || lang == "zh";
}

// The local form of a date for the other languages.
QString localDateFormat() {
  // The 2nd of March starts with 02.03 in German, 02/03 in French and Spanish and 03/02 otherwise.
  // Both conversions below must use this same format, or day and month would change places.
  const std::string lang = messagesLanguage();
  if (lang == "de") return DATE_FORMAT_DE;
  if (lang == "fr" || lang == "es") return DATE_FORMAT_DAY_FIRST;
  return DATE_FORMAT_EN;
}

// Meant for fixed words, because the const char* overload does not escape quotes. The return keeps
// just the std::string part of the composer.
std::string words(std::initializer_list<const char*> w) {
  JEXCommandComposer c;
  for (const char* x : w) c.addParameter(x);
  return c;
}
}  // namespace

// Year-first languages get the text back unchecked. For the others a date that cannot be parsed
// becomes an empty string, which on_receive_array takes as a sign to skip the entry.
QString LogCollector::dateStringtoLocalDateString(const QString& date) {
  if (yearFirstLanguage()) return date;
  const QDate d = QDate::fromString(date, DATE_FORMAT_JA);
  if (!d.isValid()) return QString();
  return d.toString(localDateFormat());
}

std::string LogCollector::dateStringfromLocalDateString(const std::string& date) {
  if (yearFirstLanguage()) return date;
  const QDate d = QDate::fromString(QString::fromUtf8(date.c_str()), localDateFormat());
  return gui_u8(d.toString(DATE_FORMAT_JA));
}

// The two pointers choose the command: without logDate the list of dates is requested and filter
// is ignored; with it, the messages of that day, narrowed by filter if given. Both are read only
// during construction. The lambdas run before the base class exists, so they may call static
// functions but not touch members.
LogCollector::LogCollector(const std::string* logDate, const std::string* filter)
    : SimpleOperator(
          [] () -> const line_type& {
            static const line_type t = [] {
              auto root = makeTable({{"loglevel", JTYPE_TEXT}, {"time", JTYPE_TEXT}, {"message", JTYPE_TEXT}});
              // One table serves both commands: the flat fields describe a message, this block the
              // list of dates.
              root.addChildren(makeBlock("logDates", {{"date", JTYPE_TEXT}}));
              return root;
            }();
            return t;
          }(),
          [&] {
            JEXCommandComposer c;
            if (!logDate) {
              c.addParameter("getLogDateList");
            } else {
              c.addParameter("getLogMessage").addParameter(dateStringfromLocalDateString(*logDate));
              if (filter) c.addParameter(*filter);
            }
            return std::string(c);
          }()) {}

// Replaces the base version so that dates reach the page in local form. Entries without a usable
// date are dropped, but the notice is sent even when none remain.
void LogCollector::on_receive_array() {
  QVariantList dates;
  for (const QVariant& element : interpreter_->children_values_) {
    const QVariantMap m = element.toMap();
    if (m.isEmpty()) continue;
    const QString date = m.value(QStringLiteral("date")).toString();
    if (date.isEmpty()) continue;
    const QString local = dateStringtoLocalDateString(date);
    if (local.isEmpty()) continue;
    QVariantMap entry;
    entry.insert(QStringLiteral("date"), local);
    dates.append(entry);
  }
  QVariantMap notice;
  notice.insert(interpreter_->children_name_, dates);
  emit onReceivedNotify(notice);
}

// Unlike the base slot, this forwards no answers as input; the one key it acts on is sendSignal.
void LogCollector::operationSlot(QVariantMap answers) {
  const QVariant signal = answers.value(QStringLiteral("sendSignal"));
  if (!signal.isValid()) return;
  // Once the run has its result, a signal has nothing left to act on.
  if (isCommandSuccess_ || isErrorOccurred_) return;
  sendSignalMessage(signal.toString().toStdWString());
}

LogExporter::LogExporter(std::string exportFilePath)
    : SimpleOperator(
          [] () -> const line_type& {
            static const line_type t("", JTYPE_NONE);
            // The command stays empty here because it needs temporaryPath_, which is not yet
            // constructed while the base is; the body fills in command_ afterwards. It reads
            // exportFilePath_, since the parameter has been moved from.
            return t;
          }(),
          std::string()),
      exportFilePath_(std::move(exportFilePath)),
      temporaryPath_("/tmp/JEXLogExport_" + std::to_string(::getpid()) + ".zip") {
  JEXCommandComposer c;
  c.addParameter("logExport")
      .addParameter(temporaryPath_)
      .addNumber(::getuid())
      .addNumber(::getgid())
      .addParameter(exportFilePath_);
  command_ = c;
}

// On success no result is sent from here: moveExportFile sends it after the copy, so the page gets
// a single result that covers both steps.
void LogExporter::on_receive_command_exit() {
  const auto status = interpreter_->exit_status_;
  if (!status.isSuccess()) {
    isErrorOccurred_ = true;
    QVariantMap notice;
    notice.insert(QStringLiteral("result"), QVariant::fromValue<uint>(status.getErrorCode()));
    emit onReceivedNotify(notice);
    emit onOperationError(this, statusText(status.getErrorCode()));
    return;
  }
  // Set before the copy, so a copy that fails still leaves the run marked as successful and shows
  // only as result 1 in the notice.
  isCommandSuccess_ = true;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  moveExportFile();
}

void LogExporter::moveExportFile() {
  namespace fs = std::filesystem;
  // The tool names the archive in the system's /tmp; under a test root that
  // is below JEX_ROOT.
  const fs::path from = jex::platform::host_path(temporaryPath_);
  QVariant outcome = 0;
  try {
    // Copying and then removing also works when the target is on another file system, where a
    // rename would fail. An existing target is overwritten. A throw from either step gives result
    // 1, so a failed removal counts as a failed export even though the copy is there.
    fs::copy_file(from, exportFilePath_, fs::copy_options::overwrite_existing);
    fs::remove(from);
  } catch (const std::exception& e) {
    GUI_LOG(LEVEL_W, L"export copy: %s", e.what());
    outcome = QVariant::fromValue<uint>(1);
  }
  if (outcome.toUInt() == 0)
    ZORMLogger::WriteLog(1, ZORMLogger::LEVEL_EVENT1, ZORMLogger::MODULE_JEXUTILITY, L"", "", 0,
                         L"Logs export completed.");
  else
    ZORMLogger::WriteLog(1, ZORMLogger::LEVEL_EVENT3, ZORMLogger::MODULE_JEXUTILITY, L"", "", 0,
                         L"Logs export failed.");
  QVariantMap notice;
  notice.insert(QStringLiteral("result"), outcome);
  emit onReceivedNotify(notice);
}

GetLogExportDestination::GetLogExportDestination()
    : SimpleOperator(
          [] () -> const line_type& {
            static const line_type t = makeTable({{"notifyLogExportDestination", JTYPE_TEXT}});
            return t;
          }(),
          words({"getLogExportDestination"})) {}

// The serial number is a std::string and so takes the quoting overload. The temporary composer
// lasts until the base constructor has returned.
IsDriveLogVersion::IsDriveLogVersion(const std::string& serialNumber)
    : SimpleOperator(
          [] () -> const line_type& {
            static const line_type t = makeTable({{"notifyVersionOK", JTYPE_NUMBER}});
            return t;
          }(),
          JEXCommandComposer().addParameter("isDriveLogVersion").addParameter(serialNumber)) {}

GetDriveLog::GetDriveLog(const std::string& serialNumber)
    : SimpleOperator(
          [] () -> const line_type& {
            static const line_type t = makeTable({{"notifyLogFilename", JTYPE_TEXT}});
            return t;
          }(),
          JEXCommandComposer().addParameter("getDriveLog").addParameter(serialNumber)) {}

LogFileGC::LogFileGC()
    : SimpleOperator(
          [] () -> const line_type& {
            // An empty table: no reply fields are expected, only the exit status.
            static const line_type t("", JTYPE_NONE);
            return t;
          }(),
          words({"logFileGC"})) {}

// The tool receives these values by position. All six are strings, so the compiler would not
// notice two of them being swapped; keep the order the same here and at the callers.
SystemCheck::SystemCheck(const std::string& numDrives, const std::string& maxGen, const std::string& isReExec,
                         const std::string& JEXDevices, const std::string& drivesGen, const std::string& homeFolder)
    : SimpleOperator(
          [] () -> const line_type& {
            static const line_type t = makeTable(
                {{"checkResult", JTYPE_NUMBER}, {"causedDevice", JTYPE_TEXT}, {"causedDeviceG3", JTYPE_TEXT}});
            return t;
          }(),
          JEXCommandComposer()
              .addParameter("systemCheck")
              .addParameter(numDrives)
              .addParameter(maxGen)
              .addParameter(isReExec)
              .addParameter(JEXDevices)
              .addParameter(drivesGen)
              .addParameter(homeFolder)) {}
