/*
 * Shows a modal file chooser set up from a map of options and reports the chosen paths in one
 * signal. showFileDialog blocks until the chooser closes, emits dialogClosed and then schedules
 * the bridge's own deletion, so a bridge serves one chooser and must live on the heap.
 */
#include <QApplication>
#include <QGridLayout>
#include <QLabel>
#include <QStandardPaths>

#include "GuiLog.h"
#include "JEXUtilityFileAccessor.h"

void JEXUtilityFileDialog::accept() {
  const QStringList selection = selectedFiles();
  // A check that returns false leaves the dialog open; with no check set, the selection is
  // accepted.
  if (!acceptanceCheck || acceptanceCheck(selection)) QFileDialog::accept();
}

JEXUtilityFileDialogBridge::~JEXUtilityFileDialogBridge() {
  GUI_LOG(LEVEL_D, L"~JEXUtilityFileDialogBridge()");
}

// "Documents" and "Root" are keywords; other text is used as the path itself.
QString JEXUtilityFileDialogBridge::startPath(const QVariantMap& options) {
  const QVariant directory = options.value(QStringLiteral("directory"));
  if (!directory.isValid()) return QString();
  const QString d = directory.toString();
  if (d == QLatin1String("Documents")) return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  if (d == QLatin1String("Root")) return QStringLiteral("/");
  return d;
}

void JEXUtilityFileDialogBridge::applyOptions(JEXUtilityFileDialog& dialog, const QVariantMap& options) {
  // The message label below needs a widget layout to go into, which a native dialog does not
  // offer.
  dialog.setOption(QFileDialog::DontUseNativeDialog, true);
  auto has = [&](const char* key) { return options.value(QLatin1String(key)).isValid(); };
  auto text = [&](const char* key) { return options.value(QLatin1String(key)).toString(); };
  if (has("acceptMode"))
    dialog.setAcceptMode(text("acceptMode") == QLatin1String("save") ? QFileDialog::AcceptSave
                                                                     : QFileDialog::AcceptOpen);
  // An unknown mode keeps the dialog's default; "file" allows several files at once.
  if (has("fileMode")) {
    if (text("fileMode") == QLatin1String("directory"))
      dialog.setFileMode(QFileDialog::Directory);
    else if (text("fileMode") == QLatin1String("file"))
      dialog.setFileMode(QFileDialog::ExistingFiles);
  }
  if (has("acceptBtnLabel")) dialog.setLabelText(QFileDialog::Accept, text("acceptBtnLabel"));
  if (has("rejectBtnLabel")) dialog.setLabelText(QFileDialog::Reject, text("rejectBtnLabel"));
  if (has("message")) {
    if (auto* grid = qobject_cast<QGridLayout*>(dialog.layout())) {
      auto* label = new QLabel(text("message"), &dialog);
      grid->addWidget(label, 4, 1);
    }
  }
}

void JEXUtilityFileDialogBridge::showFileDialog(QVariantMap options) {
  QWidget* parent = QApplication::activeWindow();
  dialog_ = std::make_shared<JEXUtilityFileDialog>(parent, options.value(QStringLiteral("caption")).toString(),
                                                   startPath(options), QString());
  applyOptions(*dialog_, options);
  QList<QString> list;
  // After a cancel the list stays empty, and the signal is still sent.
  if (dialog_->exec() == QDialog::Accepted) list = dialog_->selectedFiles();
  emit dialogClosed(list);
  deleteLater();
}
