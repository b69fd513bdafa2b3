// The program runner: shells with an empty environment, fixed commands
// without a shell, and the table of open streams.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <string>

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

}  // namespace
