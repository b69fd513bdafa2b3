// gtest with a Qt application object; no display is needed. Every test
// process gets a root of its own, so that tests of one program running side
// by side never share a socket or a lock file.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>
#include <filesystem>

#include "jex/platform/paths.h"
#include "jex/testing/temp_root.h"

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  jex::testing::TempRoot root;
  std::filesystem::create_directories(jex::platform::host_path("/tmp"));
  int status = 0;
  {
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    status = RUN_ALL_TESTS();
  }
  return status;
}
