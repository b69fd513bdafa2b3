/*
 * Pins down a redirection manager that redirects nothing: names starting with "._" and .DS_Store
 * are treated like plain ones.
 */
#include <gtest/gtest.h>

#include "redirection_manager.h"

namespace {

TEST(RedirectionManagerTest, SwitchedOffRedirectsNothing) {
  CRedirectionManager m;
  EXPECT_FALSE(m.IsInitialized());
  const char* paths[] = {"/._a.mxf", "/dir/.DS_Store", "/.DS_Store", "/._", "/plain", "", nullptr};
  // The null entry goes to the member function only; the static helpers are skipped for it.
  for (const char* p : paths) {
    EXPECT_FALSE(m.IsRedirectable(p)) << (p ? p : "(null)");
    if (p != nullptr) {
      EXPECT_FALSE(CRedirectionManager::IsRedirectableFile(p));
      EXPECT_FALSE(UARedirectManagerHelper::IsAppleDouble(p));
      EXPECT_FALSE(UARedirectManagerHelper::IsDSStore(p));
    }
  }
  EXPECT_FALSE(m.CanRename("/._a", "/._b"));
  EXPECT_TRUE(m.GetRedirectDirPath().empty());
}

TEST(RedirectionManagerTest, RenameChangesNothing) {
  CRedirectionManager m;
  const char* pairs[][2] = {{"/a", "/b"}, {"/._a", "/._b"}, {"/.DS_Store", "/x"}, {"/d", "/d/e"}};
  for (auto& p : pairs) {
    // Starts as true so that the check below proves Rename cleared it; a return of 0 alone does
    // not mean the rename was handled.
    bool handled = true;
    EXPECT_EQ(m.Rename(p[0], p[1], handled), 0);
    EXPECT_FALSE(handled);
  }
}

TEST(RedirectionManagerTest, KeepsTheMediumFlagAndEmptiesOnUninitialize) {
  CRedirectionManager m;
  EXPECT_FALSE(m.IsRmedia());
  m.SetIsRmedia(true);
  EXPECT_TRUE(m.IsRmedia());
  // Nothing was initialized before, so Uninitialize must cope with that too.
  m.Uninitialize();
  EXPECT_FALSE(m.IsInitialized());
  EXPECT_TRUE(m.GetRedirectDirPath().empty());
}

}  // namespace
