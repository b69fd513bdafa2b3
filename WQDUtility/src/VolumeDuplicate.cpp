/*
 * Runs a duplicate command and steers it while it copies. Lines from the command arrive in
 * on_receive_line and the user's answers in operationSlot; the two meet in isSuspend, which
 * decides whether a COPYING line gets its CONTINUE reply. The same answers also take and release
 * the drive lock in DriveInfoManager, through signals the constructor connects.
 */
#include "FileAccessServer.h"
#include "DriveInfoManager.h"
#include "GuiLog.h"
#include "OperatorTables.h"
#include "Operators.h"

const line_type& VolumeDuplicate::jtype_map_() {
  static const line_type table = [] {
    auto t = makeTable({{"status", JTYPE_TEXT},           {"totalFileNumber", JTYPE_NUMBER},
                        {"totalFileSize", JTYPE_TEXT},    {"spaceResult", JTYPE_TEXT},
                        {"bRE", JTYPE_BOOLEAN},           {"copiedFileNumber", JTYPE_NUMBER},
                        {"copiedFileSize", JTYPE_TEXT},   {"progressType", JTYPE_NUMBER},
                        {"readonlyResult", JTYPE_BOOLEAN}, {"sameMedia", JTYPE_BOOLEAN},
                        {"mounted", JTYPE_BOOLEAN},       {"mountPath", JTYPE_TEXT},
                        {"total", JTYPE_TEXT},            {"success", JTYPE_TEXT},
                        {"renamed", JTYPE_TEXT},          {"recoveryCompleted", JTYPE_TEXT},
                        {"recoveryIncmpleted", JTYPE_TEXT}, {"writeError", JTYPE_TEXT},
                        {"readError", JTYPE_TEXT},        {"pending", JTYPE_TEXT},
                        {"duplicateError", JTYPE_NUMBER}, {"nortifyProgress", JTYPE_NUMBER}});
    // Each result has three fields of its own, so it is a block under the table and not one more
    // single value. Its "status" is a number, while the top-level one is text.
    t.addChildren(
        makeBlock("duplicateResults", {{"srcPath", JTYPE_TEXT}, {"destPath", JTYPE_TEXT}, {"status", JTYPE_NUMBER}}));
    return t;
  }();
  return table;
}

// The parameters go out by position. The file access port is read here, so the server must have
// its port before this object is made. bNoLock is not sent: it only leaves the lock signals
// unconnected, and emitting them then does not reach DriveInfoManager.
VolumeDuplicate::VolumeDuplicate(const std::string& serialNumber, const std::string& srcPath, bool isDuplicateAttr,
                                 const std::string& dstPath, const std::string& duplicateKind, bool bNoLock,
                                 bool bNeedProtect, bool bRestrictDiscSpanning)
    : serialNumber_(serialNumber) {
  interpreter_ = std::make_shared<CompositeInterpreter>(jtype_map_());
  JEXCommandComposer c;
  c.addParameter("duplicate")
      .addParameter(serialNumber)
      .addParameter(srcPath)
      .addParameter(isDuplicateAttr)
      .addParameter(dstPath)
      .addParameter(duplicateKind)
      .addNumber(FileAccessServer::instance().port())
      .addParameter(bNeedProtect)
      .addParameter(bRestrictDiscSpanning);
  command_ = c;
  if (!bNoLock) {
    connect(this, &VolumeDuplicate::driveInfoLockStart, &DriveInfoManager::instance(),
            &DriveInfoManager::specificDriveOperationStart);
    connect(this, &VolumeDuplicate::driveInfoLockStop, &DriveInfoManager::instance(),
            &DriveInfoManager::specificDriveOperationFinished);
  }
}

void VolumeDuplicate::on_receive_line() {
  JEXSpecificOperator::on_receive_line();
  const QString status = interpreter_->line_values_.value(QStringLiteral("status")).toString();
  if (status == QLatin1String("COPYING")) {
    if (isSuspend) {
      QVariantMap notice;
      notice.insert(QStringLiteral("status"), QStringLiteral("SUSPENDED"));
      emit onReceivedNotify(notice);
    } else {
      // The go-ahead for the copy. While suspended it is withheld and the listeners get a
      // SUSPENDED notice instead.
      sendStdOutput(L"function:CONTINUE");
    }
  } else if (status == QLatin1String("READY")) {
    // A suspend request does not carry over past READY.
    isSuspend = false;
  }
}

void VolumeDuplicate::operationSlot(QVariantMap answers) {
  const QVariant function = answers.value(QStringLiteral("function"));
  if (function.isValid()) {
    const QString text = function.toString();
    if (text == QLatin1String("SUSPEND")) {
      // Nothing is sent for a suspend: the flag takes effect at the next COPYING line, and the
      // answer does not go on to the base slot.
      isSuspend = true;
      return;
    }
    if (text == QLatin1String("CONTINUE")) {
      isSuspend = false;
    } else if (text == QLatin1String("EJECT")) {
      emit driveInfoLockStop();
    } else if (text == QLatin1String("FORMAT") || text == QLatin1String("START")) {
      // The lock is asked for only when no drive is locked, so a START after a FORMAT does not
      // take it twice. EJECT gives it up.
      if (!DriveInfoManager::instance().hasLockedDrive()) emit driveInfoLockStart(QString::fromStdString(serialNumber_));
    }
  }
  JEXSpecificOperator::operationSlot(answers);
}
