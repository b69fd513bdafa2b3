// The main window: one web view showing the compiled-in user interface.
#pragma once

#include <QCloseEvent>
#include <QLocale>
#include <QMainWindow>
#include <QPointer>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <string>

class JEXBridgeObject;

// The designer form of the window.
class Ui_MainWindow {
 public:
  QWidget* centralWidget = nullptr;
  QWebEngineView* webView = nullptr;
  void setupUi(QMainWindow* window);
};

// The page shows only the program's own pages, and only they get the web
// channel with the bridge: a page from anywhere else could drive every
// operation of the program.
class JEXWebPage : public QWebEnginePage {
  Q_OBJECT
 public:
  explicit JEXWebPage(QObject* parent) : QWebEnginePage(parent) {}

  // One of the pages compiled into the program.
  static bool isOwnPage(const QUrl& url);
  // The channel given to the program's own pages.
  void setBridgeChannel(QWebChannel* channel);

 public slots:
  bool shouldInterruptJavaScript() { return false; }

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString&, int, const QString&) override {}

 private:
  QPointer<QWebChannel> bridgeChannel_;
};

class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  explicit MainWindow(QWidget* parent = nullptr);
  ~MainWindow() override;

  static constexpr const char* kBridgeName = "wqdBridgeObjCpp";
  static constexpr const char* kStartPage = "qrc:/resource/html/index.html";
  // How long a close waits for the page to count its open dialogs.
  static constexpr int kDialogQueryLimitMs = 10000;

  QWebEngineView* webView() const;
  JEXBridgeObject* bridge() const { return bridge_; }

 public slots:
  void closeMainWindow();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  // The number of jQuery UI dialogs the page shows; 0 when it does not answer.
  int openPageDialogs();

  bool isCloseRequested_ = false;
  Ui_MainWindow* ui;
  JEXBridgeObject* bridge_ = nullptr;
};

#include "UiLocale.h"
