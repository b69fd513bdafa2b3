// The executable exports the interface; shared libraries bind to it by name,
// both when linked in and when loaded later.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>

extern "C" int kif_probe_uiomove(char* dst, int n);

TEST(Binding, LinkedLibraryCallsTheProgramsUiomove) {
  char dst[8] = {};
  EXPECT_EQ(kif_probe_uiomove(dst, 5), 0);  // all 5 bytes moved, resid 0
  EXPECT_EQ(std::memcmp(dst, "probe", 5), 0);
}

TEST(Binding, LoadedLibraryResolvesAgainstTheProgram) {
  // RTLD_NOW fails the load when any reference stays unresolved.
  void* h = dlopen(KIF_PROBE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(h, nullptr) << dlerror();
  using Fn = size_t (*)(char*, const char*, size_t);
  auto fn = reinterpret_cast<Fn>(dlsym(h, "kif_probe_strlcpy"));
  ASSERT_NE(fn, nullptr);
  char buf[4];
  EXPECT_EQ(fn(buf, "abcdefghij", sizeof buf), 10u);
  EXPECT_STREQ(buf, "abc");
  dlclose(h);
}
