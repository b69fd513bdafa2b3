// The main window with the real pages in it: closing while a page dialog is
// open, the file chooser and help as the pages use them over the web channel.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QWindow>
#include <memory>
#include <optional>

#include "ChooserDriver.h"
#include "HelpViewerStub.h"
#include "MainWindow.h"
#include "QtTestSupport.h"
#include "jex/platform/paths.h"

using jexutility_testing::acceptChooser;
using jexutility_testing::ChooserDriver;
using jexutility_testing::HelpViewerStub;
using jexutility_testing::selectInList;
using jexutility_testing::waitUntil;

namespace {

class PageWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    window_ = std::make_unique<MainWindow>();
    window_->show();
    ASSERT_TRUE(waitUntil([&] { return eval("document.body && document.body.getAttribute('data-ready')") == "true"; },
                          180))
        << "the page never finished its start";
  }
  void TearDown() override { window_.reset(); }

  // Runs `script` in the page and answers its value as text ("<none>" when
  // the page gave no answer in time).
  QString eval(const char* script, int seconds = 60) { return eval(QString::fromUtf8(script), seconds); }
  QString eval(const QString& script, int seconds = 60) {
    auto answer = std::make_shared<std::optional<QVariant>>();
    window_->webView()->page()->runJavaScript(script, [answer](const QVariant& v) { *answer = v; });
    if (!waitUntil([&] { return answer->has_value(); }, seconds)) return QStringLiteral("<none>");
    return (*answer)->toString();
  }
  int dialogs() { return eval("String($('.ui-dialog-content').length)").toInt(); }
  void openDialog() {
    eval("wqdUtilityGlobal.showMessageDialog({ title: 'About', informative: 'open' }); 0");
    ASSERT_TRUE(waitUntil([&] { return dialogs() == 1; }, 60));
  }
  // A JavaScript string literal holding `text`.
  static QString literal(const QString& text) {
    const QByteArray json = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(json.mid(1, json.size() - 2));
  }

  std::unique_ptr<MainWindow> window_;
};

TEST_F(PageWindow, CloseIsRefusedWhileThePageShowsADialogAndTakenOnceItIsGone) {
  openDialog();
  // The close a window manager sends, and a plain close of the widget.
  EXPECT_FALSE(window_->windowHandle()->close());
  EXPECT_FALSE(window_->close());
  EXPECT_TRUE(window_->isVisible());
  // Why is said once, beside the open dialog.
  ASSERT_TRUE(waitUntil([&] { return dialogs() == 2; }, 60));
  EXPECT_EQ(eval("$('.close-refused .message-box-text').text()"),
            eval("localize('main-window-close-refused')"));

  // The user presses the dialogs' buttons.
  eval("$('.ui-dialog .dialog-button-right').click(); 0");
  ASSERT_TRUE(waitUntil([&] { return dialogs() == 0; }, 60));
  EXPECT_TRUE(window_->windowHandle()->close());
  EXPECT_FALSE(window_->isVisible());
}

TEST_F(PageWindow, ThePageItselfClosesTheWindowEvenWithADialogOpen) {
  openDialog();
  eval("wqdBridgeObj.windowClose(); 0");
  EXPECT_TRUE(waitUntil([&] { return !window_->isVisible(); }, 60));
}

// A page busy past the close's wait: the window closes, and the answer that
// comes afterwards finds nothing of the finished close to write into.
TEST_F(PageWindow, APageThatDoesNotAnswerInTimeDoesNotKeepTheWindow) {
  openDialog();
  const int busyMs = MainWindow::kDialogQueryLimitMs + 5000;
  window_->webView()->page()->runJavaScript(
      QStringLiteral("(function () { var end = Date.now() + %1; while (Date.now() < end) {} })()").arg(busyMs));
  EXPECT_TRUE(window_->close());
  EXPECT_FALSE(window_->isVisible());
  // The late answer has arrived once the page answers again.
  EXPECT_EQ(eval("String(1 + 1)", 120), QStringLiteral("2"));
  EXPECT_EQ(dialogs(), 1);
}

// Chosen paths reach the page as values, whatever characters they hold.
TEST_F(PageWindow, ChosenFilesReachThePageAsData) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  QStringList paths;
  for (const QString& name : {QStringLiteral("a,b:c.txt"), QStringLiteral("say \"hi\" it's\\.txt"),
                              QStringLiteral("');window.pwned=1;('.txt"),
                              QStringLiteral("<img src=x onerror=\"window.pwned=1\">.txt"),
                              QStringLiteral("ünïcödé 名前.txt")}) {
    QFile f(dir.filePath(name));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    paths << f.fileName();
  }
  ChooserDriver driver([&](QFileDialog* d) {
    ASSERT_TRUE(selectInList(d, paths));
    acceptChooser(d);
  });
  eval(QStringLiteral("window.chosen = null; wqdBridgeObj.fileDialog(function (c) {"
                      "  c.dialogClosed.connect(function (list) { window.chosen = JSON.stringify(list); });"
                      "  c.showFileDialog({ fileMode: 'file', directory: %1 }); }); 0")
           .arg(literal(dir.path())));
  QString chosen;
  ASSERT_TRUE(waitUntil([&] { return (chosen = eval("window.chosen === null ? '' : window.chosen")) != ""; }, 120));
  EXPECT_EQ(driver.runs(), 1);
  QStringList got;
  for (const auto& v : QJsonDocument::fromJson(chosen.toUtf8()).array()) got << v.toString();
  got.sort();
  paths.sort();
  EXPECT_EQ(got, paths);
  EXPECT_EQ(eval("String(window.pwned)"), QStringLiteral("undefined"));
}

// The cache folder dialog of the Tools menu: the folder chosen in the
// chooser shows in its field as text.
TEST_F(PageWindow, AChosenFolderShowsInThePageAsText) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString folder = dir.filePath(QStringLiteral("cache, \"q\" 'x' <b>bold</b> ü 名"));
  ASSERT_TRUE(QDir().mkpath(folder));
  ChooserDriver driver([&](QFileDialog* d) {
    ASSERT_TRUE(selectInList(d, {folder}));
    acceptChooser(d);
  });
  eval("wqdUtilityGlobal.execCacheDirectoryChange(); 0");
  ASSERT_TRUE(waitUntil([&] { return eval("String($('.cache-browse').length)") == "1"; }, 60));
  eval("$('.cache-browse').click(); 0");
  EXPECT_TRUE(waitUntil([&] { return eval("$('.cache-path').val()") == folder; }, 120))
      << eval("$('.cache-path').val()").toStdString();
  EXPECT_EQ(driver.runs(), 1);
  EXPECT_EQ(eval("String($('.cache-path-row b').length)"), QStringLiteral("0"));
}

TEST_F(PageWindow, HelpFromThePageOpensTheLocalDocument) {
  HelpViewerStub::installDocuments();
  HelpViewerStub viewer;
  eval("wqdUtilityGlobal.showHelp(); 0");
  ASSERT_TRUE(waitUntil([&] { return viewer.opened(); }, 120));
  const auto lines = viewer.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "argc=1");
  const std::string prefix = "arg=" + jex::platform::host_path("/opt/qorv/jexudf/help/utility/JEX_Utility_Help_Linux_");
  EXPECT_EQ(lines[1].rfind(prefix, 0), 0u) << lines[1];
  EXPECT_EQ(dialogs(), 0);
  HelpViewerStub::removeDocuments();
}

}  // namespace
