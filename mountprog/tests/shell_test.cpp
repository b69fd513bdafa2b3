// The program runner: shells with an empty environment, fixed commands
// without a shell, and the table of open streams.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "jex/testing/inherit_marker.h"
#include "jex/testing/temp_root.h"
#include "jexmount/shell.h"

namespace {

std::string read_all(FILE* f) {
  std::string out;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

TEST(ShellRunner, SystemReturnsTheWaitStatus) {
  EXPECT_EQ(JEX_system("exit 3"), 0x300);
  EXPECT_EQ(JEX_system("true"), 0);
  EXPECT_EQ(JEX_system(nullptr), -1);
}

TEST(ShellRunner, CommandsSeeNoEnvironment) {
  setenv("JEX_SHELL_TEST_VAR", "visible", 1);
  FILE* f = JEX_popen("echo \"[$JEX_SHELL_TEST_VAR]\"", "r");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(read_all(f), "[]\n");
  EXPECT_EQ(JEX_pclose(f), 0);
}

TEST(ShellRunner, PopenModesAndUnknownStreams) {
  EXPECT_EQ(JEX_popen("true", "rw"), nullptr);
  EXPECT_EQ(JEX_popen("true", "re"), nullptr);
  EXPECT_EQ(JEX_popen(nullptr, "r"), nullptr);
  FILE* w = JEX_popen("read x; test \"$x\" = hello", "w");
  ASSERT_NE(w, nullptr);
  fputs("hello\n", w);
  EXPECT_EQ(JEX_pclose(w), 0);
  FILE* other = fopen("/dev/null", "r");
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(JEX_pclose(other), -1);  // closed by the call
  EXPECT_EQ(JEX_pclose(nullptr), -1);
}

TEST(ShellRunner, OpenStreamsAreNotInherited) {
  // A second command started while the first one's pipe is open must not
  // hold that pipe, or the first command would not see its end of input.
  FILE* a = JEX_popen("/bin/cat >/dev/null", "w");
  ASSERT_NE(a, nullptr);
  FILE* b = JEX_popen("/bin/sleep 3", "r");
  ASSERT_NE(b, nullptr);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(JEX_pclose(a), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2500));
  EXPECT_EQ(JEX_pclose(b), 0);
}

TEST(ShellRunner, SpawnRunsAnArgumentVectorWithoutAShell) {
  const char* ok[] = {"/bin/sh", "-c", "exit 4", nullptr};
  EXPECT_EQ(JEX_spawnv(ok), 0x400);
  // Words are not split or interpreted: "; exit 5" is one argument to true.
  const char* literal[] = {"/bin/true", "; exit 5", nullptr};
  EXPECT_EQ(JEX_spawnv(literal), 0);
  const char* relative[] = {"true", nullptr};
  EXPECT_EQ(JEX_spawnv(relative), -1);
  const char* missing[] = {"/nonexistent/program", nullptr};
  EXPECT_EQ(WEXITSTATUS(JEX_spawnv(missing)), 127);
}

// Every road that starts a program leaves the caller's other descriptors behind.
TEST(ShellRunner, ProgramsSeeOnlyTheStandardDescriptors) {
  jex::testing::TempRoot root;
  jex::testing::InheritMarker marker(root.path().string());
  ASSERT_TRUE(marker.open());
  const std::string listing = jex::testing::InheritMarker::kListing;
  const auto file_text = [](const std::string& path) {
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr) return std::string();
    std::string text = read_all(f);
    fclose(f);
    return text;
  };

  FILE* f = JEX_popen(listing.c_str(), "r");
  ASSERT_NE(f, nullptr);
  const std::string by_popen = read_all(f);
  EXPECT_EQ(JEX_pclose(f), 0);
  EXPECT_NE(by_popen.find(" 1 -> "), std::string::npos) << by_popen;
  EXPECT_FALSE(marker.seen_in(by_popen)) << by_popen;

  const std::string out = root.path().string() + "/by-system";
  EXPECT_EQ(JEX_system((listing + " > '" + out + "'").c_str()), 0);
  const std::string by_system = file_text(out);
  EXPECT_NE(by_system.find(" 1 -> "), std::string::npos) << by_system;
  EXPECT_FALSE(marker.seen_in(by_system)) << by_system;

  const std::string out2 = root.path().string() + "/by-spawn";
  const std::string script = listing + " > '" + out2 + "'";
  const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
  EXPECT_EQ(JEX_spawnv(argv), 0);
  const std::string by_spawn = file_text(out2);
  EXPECT_NE(by_spawn.find(" 1 -> "), std::string::npos) << by_spawn;
  EXPECT_FALSE(marker.seen_in(by_spawn)) << by_spawn;
}

}  // namespace
