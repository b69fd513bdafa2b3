/*
 * Runs real programs through the library's replacements for system, popen and pclose and through
 * runProgram, which takes an argument vector. The shell calls depend on esc() to keep any text one
 * word, while runProgram needs no quoting. Statuses come back in the form of waitpid, so they are
 * taken apart with WIFEXITED and WEXITSTATUS. A stream from JEX_popen has to be closed with
 * JEX_pclose to get its status.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "Util.h"
#include "facade_test_root.h"
#include "jex/testing/inherit_marker.h"

using namespace WqdUtilityLib;

namespace {

// Reads up to the end of the stream, which comes when the command has closed its output, so call
// it before JEX_pclose.
std::string readAll(FILE* fp) {
  std::string out;
  char buf[256];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0) out.append(buf, n);
  return out;
}

}  // namespace

class Shell : public ::testing::Test {
 protected:
  void SetUp() override { root_ = makeFacadeTestRoot(); }
  std::string root_;
};

TEST_F(Shell, SystemGivesTheWaitStatusAndAnEmptyEnvironment) {
  int st = JEX_system("exit 3");
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 3);
  ::setenv("FACADE_SECRET", "visible", 1);
  // test -z succeeds only if the variable is empty or unset, so 0 proves that the value set above
  // was not handed on.
  EXPECT_EQ(WEXITSTATUS(JEX_system("test -z \"$FACADE_SECRET\"")), 0);
  // Unlike system(), which answers a null command by telling whether a shell exists.
  EXPECT_EQ(JEX_system(nullptr), -1);
}

TEST_F(Shell, PopenTakesOnlyExactlyROrW) {
  // The whole mode string has to match; one that merely starts with r or w is refused.
  for (const char* mode : {"rw", "R", "", "r+", "w "}) EXPECT_EQ(JEX_popen("true", mode), nullptr) << mode;
  EXPECT_EQ(JEX_popen(nullptr, "r"), nullptr);
  EXPECT_EQ(JEX_popen("true", nullptr), nullptr);
}

TEST_F(Shell, PopenReadsOutputAndPcloseGivesTheStatus) {
  FILE* fp = JEX_popen("echo hello; exit 4", "r");
  ASSERT_NE(fp, nullptr);
  EXPECT_EQ(readAll(fp), "hello\n");
  int st = JEX_pclose(fp);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 4);
}

TEST_F(Shell, PopenWritesToTheCommandsInput) {
  const std::string out = root_ + "/tmp/out.txt";
  FILE* fp = JEX_popen(("/bin/cat > " + esc(out)).c_str(), "w");
  ASSERT_NE(fp, nullptr);
  std::fputs("line\n", fp);
  // Closing flushes the line, ends cat's input and waits for it, so the file is complete before it
  // is read.
  EXPECT_EQ(WEXITSTATUS(JEX_pclose(fp)), 0);
  EXPECT_EQ(readFile(out), "line\n");
}

TEST_F(Shell, PcloseRefusesAStreamItDidNotOpen) {
  FILE* fp = std::fopen("/dev/null", "r");
  ASSERT_NE(fp, nullptr);
  EXPECT_EQ(JEX_pclose(fp), -1);
  EXPECT_EQ(JEX_pclose(nullptr), -1);
}

// The two exit codes differ, so a status taken from the wrong child would show.
TEST_F(Shell, TwoOpenStreamsCloseInEitherOrder) {
  FILE* older = JEX_popen("echo a; exit 1", "r");
  FILE* newer = JEX_popen("echo b; exit 2", "r");
  ASSERT_NE(older, nullptr);
  ASSERT_NE(newer, nullptr);
  EXPECT_EQ(readAll(older), "a\n");
  EXPECT_EQ(WEXITSTATUS(JEX_pclose(older)), 1);
  EXPECT_EQ(readAll(newer), "b\n");
  EXPECT_EQ(WEXITSTATUS(JEX_pclose(newer)), 2);
}

// Texts that would break out of a command line if they were pasted in.
const char* const kNasty[] = {
    "",          "plain",       "two words",   "it's",       "''",          "'\"'\"'",   "$(touch PWNED)",
    "`touch PWNED`", "a;touch PWNED", "a|touch PWNED", "a&&b",   "\\",          "\\'",       "*",
    "~root",     "-n",          "$HOME",       "line\nbreak", "tab\there",   "!x",        "a\"b",
    "}{",        "#comment",    "'; touch PWNED; '",
};

TEST_F(Shell, EscAlwaysGivesOneWordThatTheShellReadsBackVerbatim) {
  for (const char* text : kNasty) {
    const std::string word = esc(text);
    EXPECT_EQ(word.front(), '\'');
    EXPECT_EQ(word.back(), '\'');
    // The cd puts any file made by an injected touch where the last check looks for it. The bar
    // marks the end of each word: "two words" gives "two words|", but split it would give
    // "two|words|". The final # proves that the text did not swallow the rest of the command.
    const std::string cmd = "cd " + esc(root_) + " && /usr/bin/printf '%s|' " + word + " && /usr/bin/printf '#'";
    FILE* fp = JEX_popen(cmd.c_str(), "r");
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(readAll(fp), std::string(text) + "|#") << "[" << text << "]";
    EXPECT_EQ(WEXITSTATUS(JEX_pclose(fp)), 0);
  }
  EXPECT_NE(::access((root_ + "/PWNED").c_str(), F_OK), 0);
}

TEST_F(Shell, ProgramsRunWithAnArgumentVectorAndNoShell) {
  std::vector<std::string> lines;
  // printf repeats its format for each argument, which gives one line per text.
  std::vector<std::string> argv = {"/usr/bin/printf", "%s\\n"};
  for (const char* text : kNasty)
    if (std::string(text).find('\n') == std::string::npos) argv.push_back(text);
  int st = runProgram(argv, &lines);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  // The first two entries are the program and its format.
  ASSERT_EQ(lines.size(), argv.size() - 2);
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], argv[i + 2]);
  // A program that cannot be started is reported as exit code 255, not as a failed call.
  EXPECT_EQ(WEXITSTATUS(runProgram({"/nonexistent/program"})), 255);
  lines.clear();
  EXPECT_EQ(WEXITSTATUS(runProgram({"/bin/sh", "-c", "echo out; echo err >&2; exit 5"}, &lines)), 5);
  // Error output is collected along with standard output.
  EXPECT_EQ(lines, (std::vector<std::string>{"out", "err"}));
}

// Every road that starts a program leaves the caller's other descriptors behind.
TEST_F(Shell, ProgramsSeeOnlyTheStandardDescriptors) {
  jex::testing::InheritMarker marker(root_ + "/tmp");
  // Opened before any program starts, so each of the three ways has a descriptor it could pass on.
  ASSERT_TRUE(marker.open());
  const std::string listing = jex::testing::InheritMarker::kListing;

  FILE* fp = JEX_popen(listing.c_str(), "r");
  ASSERT_NE(fp, nullptr);
  const std::string by_popen = readAll(fp);
  EXPECT_EQ(WEXITSTATUS(JEX_pclose(fp)), 0);
  // Finding descriptor 1 proves that the listing worked; without it, a missing marker would mean
  // nothing.
  EXPECT_NE(by_popen.find(" 1 -> "), std::string::npos) << by_popen;
  EXPECT_FALSE(marker.seen_in(by_popen)) << by_popen;

  const std::string out = root_ + "/tmp/listing";
  // JEX_system returns only a status, so the listing goes through a file.
  EXPECT_EQ(WEXITSTATUS(JEX_system((listing + " > " + esc(out)).c_str())), 0);
  const std::string by_system = readFile(out);
  EXPECT_NE(by_system.find(" 1 -> "), std::string::npos) << by_system;
  EXPECT_FALSE(marker.seen_in(by_system)) << by_system;

  std::vector<std::string> lines;
  EXPECT_EQ(WEXITSTATUS(runProgram({"/bin/ls", "-l", "/proc/self/fd"}, &lines)), 0);
  std::string by_program;
  for (const auto& l : lines) by_program += l + "\n";
  EXPECT_NE(by_program.find(" 1 -> "), std::string::npos) << by_program;
  EXPECT_FALSE(marker.seen_in(by_program)) << by_program;
}
