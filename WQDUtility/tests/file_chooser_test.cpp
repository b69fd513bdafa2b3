// The file chooser the pages open through the bridge, and the bridge's own
// open, folder and save choosers, driven without a human.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <memory>

#include "ChooserDriver.h"
#include "JEXBridgeObject.h"
#include "JEXUtilityFileAccessor.h"
#include "QtTestSupport.h"

using jexutility_testing::acceptChooser;
using jexutility_testing::ChooserDriver;
using jexutility_testing::selectInList;
using jexutility_testing::waitUntil;

namespace {

// Names a user may well have: separators of the reply lines, quotes, markup,
// shell words and text outside ASCII.
const QStringList kAwkwardNames = {
    QStringLiteral("plain.txt"),
    QStringLiteral("a,b:c.txt"),
    QStringLiteral("say \"hi\" it's.txt"),
    QStringLiteral("<img src=x onerror=alert(1)>.txt"),
    QStringLiteral("$(touch pwned); `id`.txt"),
    QStringLiteral("ünïcödé 名前 ファイル.txt"),
};

// Gives each test a temporary folder and one way to run a page's chooser from request to answer.
// The choose method shows the dialog, a callback plays the user on the open QFileDialog, and the
// Outcome tells what the dialogClosed signal delivered and whether the chooser object went away.
// Tests create their files first, since the callback can only select what exists.
class FileChooser : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running without a usable folder.
  void SetUp() override { ASSERT_TRUE(dir_.isValid()); }

  // Returns the full path, which tests later compare with the chooser's answer. The checks are
  // EXPECT because ASSERT needs a function returning void; after a failure the path is still
  // returned.
  QString make(const QString& name, bool folder = false) {
    const QString path = dir_.filePath(name);
    if (folder) {
      EXPECT_TRUE(QDir().mkpath(path)) << path.toStdString();
    } else {
      QFile f(path);
      EXPECT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
      f.write("x");
    }
    return path;
  }

  // The count is kept apart from the list, because an empty list alone could mean a cancelled
  // dialog, a signal never sent or one sent twice.
  struct Outcome {
    int signalCount = 0;
    QList<QString> list;
    bool bridgeGone = false;
  };

  // One chooser as the page asks for it: a fresh object from the bridge,
  // its signal connected, then shown with `options`.
  Outcome choose(const QVariantMap& options, std::function<void(QFileDialog*)> act) {
    JEXBridgeObject bridge(nullptr);
    // The pointer turns null when the chooser is deleted, which is how its end is noticed below.
    QPointer<QObject> chooser = bridge.fileDialog();
    auto* typed = qobject_cast<JEXUtilityFileDialogBridge*>(chooser.data());
    EXPECT_NE(typed, nullptr);
    Outcome out;
    if (typed == nullptr) return out;
    QObject::connect(typed, &JEXUtilityFileDialogBridge::dialogClosed, [&out](QList<QString> list) {
      ++out.signalCount;
      out.list = list;
    });
    // The driver has to exist before the dialog opens. Its run count is read right after
    // showFileDialog returns, so the callback must have run by then, and exactly once.
    ChooserDriver driver(std::move(act));
    typed->showFileDialog(options);
    EXPECT_EQ(driver.runs(), 1);
    // The wait also delivers deferred deletions. The bridge is still in scope here, so the chooser
    // cannot have gone merely because the bridge was destroyed.
    out.bridgeGone = waitUntil([&] { return chooser.isNull(); }, 30);
    return out;
  }

  QTemporaryDir dir_;
};

TEST_F(FileChooser, CancelReportsOnceWithAnEmptyListAndTheObjectGoes) {
  make(QStringLiteral("some.txt"));
  for (const char* how : {"reject", "close"}) {
    SCOPED_TRACE(how);
    const Outcome out = choose({{QStringLiteral("directory"), dir_.path()}}, [&](QFileDialog* d) {
      // Something is selected before cancelling, so the empty list shows that the selection was
      // discarded and not that there was none.
      selectInList(d, {dir_.filePath(QStringLiteral("some.txt"))});
      if (std::string(how) == "reject") d->reject(); else d->close();
    });
    EXPECT_EQ(out.signalCount, 1);
    EXPECT_TRUE(out.list.isEmpty());
    EXPECT_TRUE(out.bridgeGone);
  }
}

TEST_F(FileChooser, SeveralFilesComeBackAsTheirFullPathsUnchanged) {
  QStringList paths;
  for (const QString& name : kAwkwardNames) paths << make(name);
  const Outcome out = choose({{QStringLiteral("fileMode"), QStringLiteral("file")},
                              {QStringLiteral("directory"), dir_.path()}},
                             [&](QFileDialog* d) {
                               ASSERT_TRUE(selectInList(d, paths));
                               acceptChooser(d);
                             });
  EXPECT_EQ(out.signalCount, 1);
  // Compared as sets because the order of the answer is not fixed. A set would hide a path
  // reported twice, 7 entries for 6 files, so the size is checked as well.
  EXPECT_EQ(QSet<QString>(out.list.begin(), out.list.end()), QSet<QString>(paths.begin(), paths.end()));
  EXPECT_EQ(out.list.size(), paths.size());
  EXPECT_TRUE(out.bridgeGone);
}

// The chooser starts at the root folder, so the answer cannot simply be its start folder. The
// second folder is a neighbour that must not slip into the list.
TEST_F(FileChooser, FolderModeGivesExactlyTheOneFolderChosen) {
  const QString folder = make(QStringLiteral("copy, \"to\" here ü"), true);
  make(QStringLiteral("other folder"), true);
  const Outcome out = choose({{QStringLiteral("fileMode"), QStringLiteral("directory")},
                              {QStringLiteral("directory"), QStringLiteral("Root")}},
                             [&](QFileDialog* d) {
                               ASSERT_TRUE(selectInList(d, {folder}));
                               acceptChooser(d);
                             });
  EXPECT_EQ(out.signalCount, 1);
  EXPECT_EQ(out.list, QList<QString>{folder});
}

TEST_F(FileChooser, SaveModeProposesTheFileNamedInTheStartPath) {
  QDir().mkpath(dir_.filePath(QStringLiteral("logs")));
  // The folder exists but the file does not: the chooser has to split this path into the folder
  // logs and the proposed name, comma and space included.
  const QString proposed = dir_.filePath(QStringLiteral("logs/JEXLog, 2026 ü.zip"));
  const Outcome out = choose({{QStringLiteral("acceptMode"), QStringLiteral("save")},
                              {QStringLiteral("directory"), proposed}},
                             [&](QFileDialog* d) {
                               // Found by the object name that Qt's own dialog gives its name
                               // field.
                               auto* name = d->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
                               ASSERT_NE(name, nullptr);
                               EXPECT_EQ(name->text(), QStringLiteral("JEXLog, 2026 ü.zip"));
                               EXPECT_EQ(QDir(d->directory()).absolutePath(), dir_.filePath(QStringLiteral("logs")));
                               // Accepted without typing, so the answer can only come from the
                               // proposal.
                               acceptChooser(d);
                             });
  EXPECT_EQ(out.list, QList<QString>{proposed});
}

TEST_F(FileChooser, OptionsShapeTheChooser) {
  const QString home = dir_.filePath(QStringLiteral("home"));
  QDir().mkpath(home);
  const QByteArray oldHome = qgetenv("HOME");
  // Qt looks for the Documents folder through the home folder, so this has to be set before the
  // lookup. The folder found is then created, so that the chooser can open in it.
  qputenv("HOME", home.toUtf8());
  const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  QDir().mkpath(documents);

  struct Case {
    const char* what;
    QVariantMap options;
    std::function<void(QFileDialog*)> check;
  };
  // Each check looks at the dialog while it is open. The first case fixes the defaults that the
  // last one expects again for an unknown mode.
  const Case cases[] = {
      {"defaults", {}, [](QFileDialog* d) {
         EXPECT_TRUE(d->testOption(QFileDialog::DontUseNativeDialog));
         EXPECT_EQ(d->acceptMode(), QFileDialog::AcceptOpen);
         EXPECT_EQ(d->fileMode(), QFileDialog::AnyFile);
         EXPECT_EQ(d->nameFilters(), QStringList{QStringLiteral("All Files (*)")});
       }},
      {"caption and root", {{"caption", "Choose <b>one</b>"}, {"directory", "Root"}}, [](QFileDialog* d) {
         EXPECT_EQ(d->windowTitle(), QStringLiteral("Choose <b>one</b>"));
         EXPECT_EQ(d->directory().absolutePath(), QStringLiteral("/"));
       }},
      {"documents", {{"directory", "Documents"}}, [&](QFileDialog* d) {
         EXPECT_EQ(d->directory().absolutePath(), QDir(documents).absolutePath());
       }},
      {"folder mode and labels", {{"fileMode", "directory"}, {"acceptBtnLabel", "Use"}, {"rejectBtnLabel", "Leave"}},
       [](QFileDialog* d) {
         EXPECT_EQ(d->fileMode(), QFileDialog::Directory);
         EXPECT_EQ(d->labelText(QFileDialog::Accept), QStringLiteral("Use"));
         EXPECT_EQ(d->labelText(QFileDialog::Reject), QStringLiteral("Leave"));
       }},
      {"message under the list", {{"message", "Pick the <i>source</i>"}}, [](QFileDialog* d) {
         auto* grid = qobject_cast<QGridLayout*>(d->layout());
         ASSERT_NE(grid, nullptr);
         // The message is expected in row 4, column 1 of the dialog's grid, so moving it elsewhere
         // fails this case.
         QLayoutItem* item = grid->itemAtPosition(4, 1);
         ASSERT_NE(item, nullptr);
         auto* label = qobject_cast<QLabel*>(item->widget());
         ASSERT_NE(label, nullptr);
         EXPECT_EQ(label->text(), QStringLiteral("Pick the <i>source</i>"));
       }},
      {"unknown keys and values", {{"fileMode", "bogus"}, {"acceptMode", "open"}, {"isRequireEmpty", true},
                                   {"colour", "red"}},
       [](QFileDialog* d) {
         EXPECT_EQ(d->fileMode(), QFileDialog::AnyFile);
         EXPECT_EQ(d->acceptMode(), QFileDialog::AcceptOpen);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome out = choose(c.options, [&](QFileDialog* d) {
      // An ASSERT that fails in a check leaves only that check, so the reject after it still
      // closes the dialog.
      c.check(d);
      d->reject();
    });
    EXPECT_EQ(out.signalCount, 1);
  }
  // The environment belongs to the whole process; later tests would otherwise inherit a home
  // folder that is deleted with dir_.
  qputenv("HOME", oldHome);
}

// The bridge's own choosers answer the chosen path, or "" when cancelled.
TEST_F(FileChooser, BridgeChoosersAnswerThePathOrNothing) {
  JEXBridgeObject bridge(nullptr);
  const QString file = make(QStringLiteral("say \"hi\", ü.txt"));
  const QString folder = make(QStringLiteral("a, 'b' ü"), true);
  // A typed name may not hold a double quote: the toolkit reads those as a list.
  const QString save = dir_.filePath(QStringLiteral("new, 'name' ü.zip"));

  struct Case {
    const char* what;
    // Kept as a call to make later, because the driver has to be in place before the dialog opens.
    std::function<QString()> open;
    std::function<void(QFileDialog*)> act;
    QString expected;
  };
  // Makes a callback that selects one path and accepts. The path is copied into it, since it runs
  // after pick has returned.
  const auto pick = [](const QString& path) {
    return [path](QFileDialog* d) {
      ASSERT_TRUE(selectInList(d, {path}));
      acceptChooser(d);
    };
  };
  const auto cancel = [](QFileDialog* d) { d->reject(); };
  // Each chooser is both accepted and cancelled. The save chooser is accepted untouched, so its
  // answer must equal the proposed path, though no such file exists yet.
  const Case cases[] = {
      {"open file", [&] { return bridge.showFileDialog(); }, pick(file), file},
      {"open file cancelled", [&] { return bridge.showFileDialog(); }, cancel, QString()},
      {"folder", [&] { return bridge.showFileDialogDirectory(); }, pick(folder), folder},
      {"folder cancelled", [&] { return bridge.showFileDialogDirectory(); }, cancel, QString()},
      {"save proposed name", [&] { return bridge.showSaveDialog(save); },
       [](QFileDialog* d) { acceptChooser(d); }, save},
      {"save cancelled", [&] { return bridge.showSaveDialog(save); }, cancel, QString()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new driver for each case, so the count of 1 below means one dialog for this call alone.
    ChooserDriver driver(c.act);
    EXPECT_EQ(c.open(), c.expected);
    EXPECT_EQ(driver.runs(), 1);
  }
}

}  // namespace
