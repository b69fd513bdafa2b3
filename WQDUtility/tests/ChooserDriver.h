// Plays the user in front of a modal file chooser: waits for the chooser a
// test opens, then picks entries in its list or looks at it, as a hand would.
#pragma once

#include <QAbstractProxyModel>
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QItemSelectionModel>
#include <QListView>
#include <QStringList>
#include <QTimer>
#include <functional>
#include <ostream>

#include "QtTestSupport.h"

// gtest shows a QString as its text.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace jexutility_testing {

class ChooserDriver {
 public:
  // `act` runs once, inside the chooser's own event loop, as soon as a file
  // chooser is the active modal window.
  explicit ChooserDriver(std::function<void(QFileDialog*)> act) : act_(std::move(act)) {
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      if (dialog == nullptr || !dialog->isVisible()) return;
      timer_.stop();
      ++runs_;
      act_(dialog);
    });
    timer_.start(50);
  }
  int runs() const { return runs_; }

 private:
  std::function<void(QFileDialog*)> act_;
  QTimer timer_;
  int runs_ = 0;
};

// Selects `paths` (all in one folder) in the chooser's list, as clicks with
// Ctrl held would. False when an entry never shows up in the list.
inline bool selectInList(QFileDialog* dialog, const QStringList& paths) {
  if (paths.isEmpty()) return false;
  dialog->setDirectory(QFileInfo(paths.first()).absolutePath());
  auto* view = dialog->findChild<QListView*>(QStringLiteral("listView"));
  auto* files = dialog->findChild<QFileSystemModel*>();
  if (view == nullptr || files == nullptr) return false;
  for (const QString& path : paths) {
    QModelIndex index;
    if (!waitUntil([&] { return (index = files->index(path)).isValid(); }, 30)) return false;
    if (auto* proxy = qobject_cast<QAbstractProxyModel*>(view->model())) index = proxy->mapFromSource(index);
    view->selectionModel()->select(index, QItemSelectionModel::Select | QItemSelectionModel::Rows);
  }
  return true;
}

// Presses the chooser's accept button (its accept step, overrides included).
inline void acceptChooser(QFileDialog* dialog) {
  QMetaObject::invokeMethod(dialog, "accept", Qt::DirectConnection);
}

}  // namespace jexutility_testing
