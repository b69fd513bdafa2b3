/*
 * Carries the dialogue of roll-back and salvage between the program and the page. While the
 * program searches, on_receive_line() answers it without waiting for the page; at another status
 * or a close-other notice it signals the operation as finished, and operationSlot() signals a
 * start again when the page's answer goes on. isSuspend and closeOtherPending_ connect the two
 * directions. The subclasses supply the key table, the command word and the notice keys.
 */
#include "GuiLog.h"
#include "OperatorTables.h"
#include "Operators.h"

SearchOperator::SearchOperator(const line_type& table, const char* word, const std::string& serialNumber,
                               const char* closeOtherKey, const char* errorKey, bool salvage)
    : serialNumber_(QString::fromStdString(serialNumber)),
      closeOtherKey_(QString::fromLatin1(closeOtherKey)),
      errorKey_(QString::fromLatin1(errorKey)),
      salvage_(salvage) {
  interpreter_ = std::make_shared<CompositeInterpreter>(table);
  JEXCommandComposer c;
  c.addParameter(word).addParameter(serialNumber);
  command_ = c;
}

void SearchOperator::on_receive_line() {
  JEXSpecificOperator::on_receive_line();
  const QVariantMap line = interpreter_->line_values_;
  const QString status = line.value(QStringLiteral("status")).toString();
  if (line.contains(QStringLiteral("status")) && status == QLatin1String("SEARCHING")) {
    // After a SUSPEND from the page the answer is function:SUSPEND, and it stays so at later
    // SEARCHING lines until the page sends SEARCHING, which clears isSuspend.
    sendStdOutput(isSuspend ? L"function:SUSPEND" : L"function:SEARCHING");
    return;
  }
  if (line.contains(errorKey_)) errorNoticed_ = true;
  // A line with the error key alone does not get in here: it sets errorNoticed_, and the operation
  // still counts as started.
  if (line.contains(QStringLiteral("status")) || line.contains(closeOtherKey_)) {
    if (line.contains(closeOtherKey_)) closeOtherPending_ = true;
    GUI_LOG(LEVEL_D, L"status=%s", gui_u8(status).c_str());
    emit emit_operation_finished();
  }
}

void SearchOperator::operationSlot(QVariantMap answers) {
  const QVariant function = answers.value(QStringLiteral("function"));
  if (function.isValid()) {
    const QString text = function.toString();
    if (text == QLatin1String("SUSPEND")) {
      // Not sent now: on_receive_line() delivers the request as its answer to the next SEARCHING
      // status.
      isSuspend = true;
      return;
    }
    // The page acknowledges an error notice with CONTINUE. The program reads
    // no answer there; sent on, the text would wait in its input and end the
    // run at its next question as a cancel.
    if (text == QLatin1String("CONTINUE") && !closeOtherPending_) {
      GUI_LOG(LEVEL_I, L"acknowledged notice kept from the program, errorNoticed=%d", errorNoticed_ ? 1 : 0);
      errorNoticed_ = false;
      return;
    }
    if (text == QLatin1String("SEARCHING")) isSuspend = false;
    if (salvage_)
      GUI_LOG(LEVEL_I, L"function=%s, isSuspend=%d, serialNumber_=%s", gui_u8(text).c_str(), isSuspend ? 1 : 0,
              gui_u8(serialNumber_).c_str());
    GUI_LOG(LEVEL_D, L"function=%s", gui_u8(text).c_str());
    emit emit_operation_start(serialNumber_);
  }
  // An answer sent on settles the close-other notice, so a second CONTINUE is kept back again.
  closeOtherPending_ = false;
  JEXSpecificOperator::operationSlot(answers);
}

const line_type& Rollbacker::jtype_map_() {
  static const line_type table = [] {
    // The constructor names notifyCloseOther and notifyError once more; with a different spelling
    // there, on_receive_line() would miss these notices.
    auto t = makeTable({{"status", JTYPE_TEXT},
                        {"nortifyProgress", JTYPE_NUMBER},
                        {"rollbackPointNo", JTYPE_NUMBER},
                        {"string", JTYPE_TEXT},
                        {"index", JTYPE_NUMBER},
                        {"discNo", JTYPE_NUMBER},
                        {"mfe", JTYPE_NUMBER},
                        {"notifyCloseOther", JTYPE_TEXT},
                        {"notifyError", JTYPE_NUMBER},
                        {"bBackTrack", JTYPE_BOOLEAN}});
    t.addChildren(makeBlock("rollbackPointIndexes", {{"index", JTYPE_NUMBER}}));
    return t;
  }();
  return table;
}

Rollbacker::Rollbacker(const std::string& serialNumber)
    : SearchOperator(jtype_map_(), "rollback", serialNumber, "notifyCloseOther", "notifyError", false) {}

const line_type& Salvager::jtype_map_() {
  static const line_type table = [] {
    // The same holds here for notifySalvageCloseOther and notifySalvageError, the keys given to
    // the base for salvage.
    auto t = makeTable({{"status", JTYPE_TEXT},
                        {"nortifyProgress", JTYPE_NUMBER},
                        {"path", JTYPE_TEXT},
                        {"name", JTYPE_TEXT},
                        {"notifySalvageCloseOther", JTYPE_TEXT},
                        {"notifySalvageError", JTYPE_NUMBER}});
    t.addChildren(makeBlock("salvagePointIndexes", {{"index", JTYPE_NUMBER}}));
    return t;
  }();
  return table;
}

// Same dialogue as roll-back under salvage's own notice keys; the last argument adds a log line.
Salvager::Salvager(const std::string& serialNumber)
    : SearchOperator(jtype_map_(), "salvage", serialNumber, "notifySalvageCloseOther", "notifySalvageError", true) {}
