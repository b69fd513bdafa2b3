// gtest with a Qt application that can host the web view in process: the
// offscreen platform, the web engine's sandbox off (tests run as root), and
// a root, home and runtime folder of the process's own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <cstdlib>
#include <filesystem>

#include "DriveInfoManager.h"
#include "jex/platform/paths.h"
#include "jex/testing/temp_root.h"

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
  ::setenv("QTWEBENGINE_CHROMIUM_FLAGS",
           "--no-sandbox --disable-gpu --disable-background-networking --disable-component-update --disable-sync", 1);
  jex::testing::TempRoot root;
  std::filesystem::create_directories(jex::platform::host_path("/tmp"));
  const auto home = root.path() / "home";
  const auto runtime = root.path() / "run";
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) ::unsetenv(name);
  int status = 0;
  {
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    // A test closes windows; that must not end the application.
    app.setQuitOnLastWindowClosed(false);
    ::testing::InitGoogleTest(&argc, argv);
    status = RUN_ALL_TESTS();
    DriveInfoManager::instance().shutdown();
  }
  return status;
}
