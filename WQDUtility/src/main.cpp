// jexutility: the graphical administration program.
#include <unistd.h>

#include <QApplication>
#include <QLibraryInfo>
#include <QTextCodec>
#include <QTranslator>
#include <clocale>
#include <memory>
#include <vector>

#include "DriveInfoManager.h"
#include "FileAccessServer.h"
#include "GuiLog.h"
#include "MainWindow.h"
#include "SingleApplication.h"

// The order matters at both ends: the instance lock comes before anything is shown or served, and
// the file access server is up before the window can start operators that use its port.
int main(int argc, char* argv[]) {
  ZORMLogger::setCategory(ZORMLogger::MODULE_JEXUTILITY);
  if (SingleApplication::get().isRunning("jexutility")) return 1;

  std::vector<char*> args(argv, argv + argc);
  static char webEngineArgs[] = "--webEngineArgs", disableGpu[] = "--disable-gpu", platform[] = "-platform",
              xcb[] = "xcb";
  // QApplication keeps references to the count and the array, so both are declared before it and
  // outlive it. With argc 1 the count is 5 and the array has 6 entries, the last one null.
  for (char* extra : {webEngineArgs, disableGpu, platform, xcb}) args.push_back(extra);
  args.push_back(nullptr);
  int count = argc + 4;
  auto app = std::make_unique<QApplication>(count, args.data());

  QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));
  const char* messages = std::setlocale(LC_MESSAGES, "");
  // Must precede the translator, whose file name comes from the default locale, such as "qt_de_DE"
  // for German.
  QLocale::setDefault(localeForMessages(messages ? messages : ""));
  auto translator = std::make_unique<QTranslator>();
  if (translator->load(QStringLiteral("qt_") + QLocale().name(),
                       QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
    app->installTranslator(translator.get());

  GUI_LOG(LEVEL_EVENT1, L"Lumivault Utility started.  %ls", ZORMLogger::formatInt(L"Utility: %d", ::getpid()).c_str());
  FileAccessServer::instance().initialize();

  auto window = std::make_unique<MainWindow>();
  window->show();
  const int result = app->exec();

  FileAccessServer::instance().terminate();
  DriveInfoManager::instance().shutdown();
  // Widgets must be gone before the QApplication, so the application goes last.
  window.reset();
  translator.reset();
  app.reset();
  return result;
}
