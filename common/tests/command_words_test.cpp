// The command lines' quoting: what the graphical program writes, the daemon
// reads back unchanged, and as a shell would read it.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include "jex/testing/forked_child.h"

#include <cstdio>

#include "CommandWords.h"

using JEXUtility::quote_command_word;
using JEXUtility::split_command_line;
using Words = std::vector<std::string>;

namespace {

// The words /bin/sh makes of the line (each printed with a NUL after it).
Words shell_words(const std::string& line) {
  int out[2];
  if (::pipe(out) != 0) return {};
  // printf repeats its format for each argument. NUL can mark the ends because no argument can
  // contain it, whereas a newline may be part of a word.
  const std::string script = "printf '%s\\0' " + line;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  // Reads to end of file before reaping the child, which could otherwise block forever on a full
  // pipe.
  std::string all;
  char buf[4096];
  for (ssize_t r; (r = ::read(out[0], buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(r));
  ::close(out[0]);
  (void)jex::testing::reapChild(pid);
  Words words;
  // Each NUL ends one word, so two in a row yield an empty word: a, NUL, NUL gives "a" and "".
  for (size_t at = 0; at < all.size();) {
    const size_t end = all.find('\0', at);
    words.push_back(all.substr(at, end - at));
    at = end + 1;
  }
  return words;
}

// Texts that a shell would split, expand, run or join if they were left unquoted, along with
// quotes of both kinds, an option look-alike and non-ASCII names.
const char* const kHostile[] = {
    "it's", "'); x;", "o'neil", "$(id)", "`id`", ";", "|", "a\nb", "\n", "\\", "back\\slash\\", "", "''",
    "\"", "\"'\"", "a b  c", "-jexdaemon", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e/\xc3\xa9t\xc3\xa9", "$HOME", "*",
    "~root", "#x", "a\\\nb", "\t", "\r\n",
};

}  // namespace

// Quotes all the texts into one line and compares our splitter and the real shell with the same
// expected words, so an error shared by quoting and splitting still shows.
TEST(CommandWords, EveryQuotedTextComesBackUnchangedAsTheShellReadsIt) {
  Words texts(std::begin(kHostile), std::end(kHostile));
  std::string line = "/usr/sbin/jexutility-tools -jexdaemon 'setLabel'";
  for (const auto& t : texts) line += " " + quote_command_word(t);
  Words expected = {"/usr/sbin/jexutility-tools", "-jexdaemon", "setLabel"};
  expected.insert(expected.end(), texts.begin(), texts.end());
  const auto words = split_command_line(line);
  ASSERT_TRUE(words) << line;
  EXPECT_EQ(*words, expected);
  EXPECT_EQ(shell_words(line), expected);
  // Alone on a line, each text must also come back as exactly one word.
  for (const auto& t : texts) {
    const auto one = split_command_line(quote_command_word(t));
    ASSERT_TRUE(one) << t;
    EXPECT_EQ(*one, Words{t});
  }
}

TEST(CommandWords, ReadsTheShellsQuotingAsTheShellDoes) {
  // Inside double quotes a backslash is dropped only before a double quote, backslash, dollar
  // sign, backquote or newline; before a or a single quote it stays. Adjacent pieces join into one
  // word, so a'b'"c"d\e is abcde. A backslash before a newline vanishes with it and makes no word.
  struct Case {
    const char* line;
    Words words;
  } cases[] = {
      {"/usr/sbin/jexutility-tools -jexdaemon getinfo '/dev/sg2'",
       {"/usr/sbin/jexutility-tools", "-jexdaemon", "getinfo", "/dev/sg2"}},
      {"a 'my label; rm -rf /'", {"a", "my label; rm -rf /"}},
      {"a 'it'\"'\"'s' ''", {"a", "it's", ""}},
      {"a 'it'\\''s'", {"a", "it's"}},
      {"  a   b  ", {"a", "b"}},
      {"a \"b c\" \"\"", {"a", "b c", ""}},
      {"\"\\\"\\\\\\$\\`\" \"\\a\\'\"", {"\"\\$`", "\\a\\'"}},
      {"\"x\\\ny\" x\\\ny \\\n", {"xy", "xy"}},
      {"\\;\\|\\ \\'\\\"x\\$", {";| '\"x$"}},
      {"a'b'\"c\"d\\e", {"abcde"}},
      {"'multi\nline' \"dq\nline\"", {"multi\nline", "dq\nline"}},
      {"x=1 %%:@+,._-", {"x=1", "%%:@+,._-"}},
  };
  // The shell check also proves the table itself: a wrong expectation fails even if the splitter
  // agrees with it.
  for (const auto& c : cases) {
    const auto w = split_command_line(c.line);
    ASSERT_TRUE(w) << c.line;
    EXPECT_EQ(*w, c.words) << c.line;
    EXPECT_EQ(shell_words(c.line), c.words) << c.line;
  }
}

// Refusal covers more than operators and expansions: an unquoted tab, newline or non-ASCII byte
// fails too, though the same characters pass when quoted. In the case "a\" the backslash escapes
// the closing quote, which leaves the text open.
TEST(CommandWords, RefusesWhatAShellWouldRunOrExpand) {
  for (const char* bad : {"a; b", "a | b", "a & b", "a $(b)", "a `b`", "a > f", "a < f", "a 'open", "a \"open",
                          "a \"$(id)\"", "a \"`id`\"", "a \"$HOME\"", "a $HOME", "a\tb", "a\nb", "a *", "a ?",
                          "a [x]", "~root", "#x", "a (b)", "a {b,c}", "a !b", "a\\", "\"a\\\"", "\xc3\xa9"})
    EXPECT_FALSE(split_command_line(bad)) << bad;
}
