#include "MainWindow.h"

#include <unistd.h>

#include <memory>

#include <QCoreApplication>
#include <QEventLoop>
#include <QIcon>
#include <QPointer>
#include <QTimer>
#include <QWebChannel>
#include <QWebEngineSettings>

#include "DriveInfoManager.h"
#include "GuiLog.h"
#include "JEXBridgeObject.h"

void Ui_MainWindow::setupUi(QMainWindow* window) {
  if (window->objectName().isEmpty()) window->setObjectName(QStringLiteral("MainWindow"));
  window->setEnabled(true);
  window->resize(1380, 880);
  window->setMinimumSize(1380, 880);
  window->setMaximumSize(1380, 880);
  window->setContextMenuPolicy(Qt::NoContextMenu);
  window->setWindowIcon(QIcon(QStringLiteral(":/resource/JEXUtility.png")));
  centralWidget = new QWidget(window);
  centralWidget->setObjectName(QStringLiteral("centralWidget"));
  centralWidget->setContextMenuPolicy(Qt::NoContextMenu);
  webView = new QWebEngineView(centralWidget);
  webView->setObjectName(QStringLiteral("webView"));
  webView->setGeometry(0, 0, 1380, 880);
  webView->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  webView->setAutoFillBackground(false);
  webView->setContextMenuPolicy(Qt::NoContextMenu);
  // The page takes its language from the view: the program's own locale.
  webView->setLocale(QLocale());
  window->setCentralWidget(centralWidget);
  window->setWindowTitle(QCoreApplication::translate("MainWindow", "Lumivault Utility"));
  QMetaObject::connectSlotsByName(window);
}

bool JEXWebPage::isOwnPage(const QUrl& url) {
  return url.scheme() == QLatin1String("qrc") && url.host().isEmpty() &&
         url.path().startsWith(QLatin1String("/resource/html/"));
}

void JEXWebPage::setBridgeChannel(QWebChannel* channel) {
  bridgeChannel_ = channel;
  setWebChannel(channel);
}

bool JEXWebPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) {
  if (!isOwnPage(url)) {
    GUI_LOG(LEVEL_W, L"navigation to %s refused", url.toDisplayString().toUtf8().constData());
    return false;
  }
  if (isMainFrame && webChannel() != bridgeChannel_) setWebChannel(bridgeChannel_);
  return QWebEnginePage::acceptNavigationRequest(url, type, isMainFrame);
}

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent), ui(new Ui_MainWindow) {
  DriveInfoManager::instance().initialize();
  setWindowFlags(windowFlags() & ~Qt::WindowMaximizeButtonHint);
  ui->setupUi(this);
  auto* page = new JEXWebPage(this);
  ui->webView->setPage(page);
  ui->webView->setAcceptDrops(false);
  // The page shows text from cartridges, drives and logs; it must not reach
  // remote or local files nor run plugins.
  auto* settings = ui->webView->settings();
  settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
  settings->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
  settings->setAttribute(QWebEngineSettings::PluginsEnabled, false);
  settings->setDefaultTextEncoding(QStringLiteral("utf-8"));
  bridge_ = new JEXBridgeObject(this);
  connect(bridge_, &JEXBridgeObject::closeMainWindow, this, &MainWindow::closeMainWindow);
  auto* channel = new QWebChannel(this);
  channel->registerObject(QString::fromLatin1(kBridgeName), bridge_);
  page->setBridgeChannel(channel);
  // Should any other document come to show (a load that is no navigation the
  // page was asked about), it does not keep the bridge.
  connect(page, &QWebEnginePage::urlChanged, page, [page](const QUrl& url) {
    if (!url.isEmpty() && !JEXWebPage::isOwnPage(url) && page->webChannel()) {
      GUI_LOG(LEVEL_W, L"bridge taken from %s", url.toDisplayString().toUtf8().constData());
      page->setWebChannel(nullptr);
    }
  });
  ui->webView->setUrl(QUrl(QString::fromLatin1(kStartPage)));
  setCentralWidget(ui->webView);
}

MainWindow::~MainWindow() { delete ui; }

QWebEngineView* MainWindow::webView() const { return ui->webView; }

void MainWindow::closeMainWindow() {
  isCloseRequested_ = true;
  close();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  if (!isCloseRequested_ && openPageDialogs() > 0) {
    // Said on the page, in its language: the window stays until the dialog ends.
    ui->webView->page()->runJavaScript(QStringLiteral(
        "if (window.wqdUtilityGlobal && wqdUtilityGlobal.showCloseRefused) wqdUtilityGlobal.showCloseRefused(); 0"));
    event->ignore();
    return;
  }
  GUI_LOG(LEVEL_EVENT1, L"Lumivault Utility finished.  %ls",
          ZORMLogger::formatInt(L"Utility: %d", ::getpid()).c_str());
  event->accept();
}

int MainWindow::openPageDialogs() {
  // The answer may come after the wait below has given up: it then lands in
  // this shared state, never in a finished stack frame.
  struct Answer {
    int count = 0;
    QPointer<QEventLoop> loop;
  };
  auto answer = std::make_shared<Answer>();
  QEventLoop loop;
  answer->loop = &loop;
  ui->webView->page()->runJavaScript(QStringLiteral("$('.ui-dialog-content').length"), [answer](const QVariant& v) {
    // Numbers come back from the page as double.
    if (v.isValid() && !v.isNull() && (v.typeId() == QMetaType::Int || v.typeId() == QMetaType::Double))
      answer->count = v.toInt();
    if (answer->loop) answer->loop->quit();
  });
  // A page that no longer answers does not keep the window open.
  QTimer::singleShot(kDialogQueryLimitMs, &loop, &QEventLoop::quit);
  loop.exec();
  answer->loop = nullptr;
  return answer->count;
}
