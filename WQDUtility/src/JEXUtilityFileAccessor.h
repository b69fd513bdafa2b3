// The page's file chooser: one object per chooser, gone once it reported.
#pragma once

#include <QFileDialog>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <functional>
#include <memory>

#include "FileAccessServer.h"

class JEXUtilityFileDialog : public QFileDialog {
  Q_OBJECT
 public:
  using QFileDialog::QFileDialog;
  std::function<bool(const QStringList&)> acceptanceCheck;
  void accept() override;
};

class JEXUtilityFileDialogBridge : public QObject {
  Q_OBJECT
 public:
  JEXUtilityFileDialogBridge() : QObject(nullptr) {}
  ~JEXUtilityFileDialogBridge() override;
  // Applies the page's options to a chooser (also used by tests).
  static void applyOptions(JEXUtilityFileDialog& dialog, const QVariantMap& options);
  static QString startPath(const QVariantMap& options);

  Q_INVOKABLE void showFileDialog(QVariantMap options);

 signals:
  void dialogClosed(QList<QString> list);

 private:
  std::shared_ptr<JEXUtilityFileDialog> dialog_;
};
