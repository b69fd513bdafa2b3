/*
 * Quotes text as one shell word and splits a command line back into words without running a shell.
 * The splitter accepts a small subset of shell syntax and gives up on the whole line at the first
 * thing outside it, so a caller gets either all the words or none.
 */
#include "CommandWords.h"

#include <cstring>

namespace JEXUtility {

namespace {

bool plain(char c) {
  // strchr also matches the terminating zero of its list, so a zero character has to be ruled out
  // first.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         (c != '\0' && std::strchr("/._-,:=+@%", c) != nullptr);
}

}  // namespace

// For example, it's becomes 'it'"'"'s', which split_command_line joins again from three adjacent
// parts: it, ' and s.
std::string quote_command_word(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\"'\"'";
    else
      out += c;
  }
  out += '\'';
  return out;
}

std::optional<std::vector<std::string>> split_command_line(const std::string& line) {
  std::vector<std::string> words;
  size_t i = 0;
  const size_t n = line.size();
  while (i < n) {
    while (i < n && line[i] == ' ') ++i;
    if (i >= n) break;
    std::string word;
    bool any = false;  // a quoted empty part still makes a word
    // Only a blank ends a word; an unquoted tab or line feed reaches the refusal below.
    while (i < n && line[i] != ' ') {
      const char c = line[i];
      if (c == '\'') {
        const size_t end = line.find('\'', i + 1);
        if (end == std::string::npos) return std::nullopt;
        word.append(line, i + 1, end - i - 1);
        i = end + 1;
        any = true;
      } else if (c == '"') {
        ++i;
        for (;;) {
          if (i >= n) return std::nullopt;
          const char d = line[i];
          if (d == '"') break;
          if (d == '$' || d == '`') return std::nullopt;  // an expansion in a shell
          if (d == '\\' && i + 1 < n) {
            const char e = line[i + 1];
            if (e == '\n') {
              i += 2;
              continue;
            }
            if (e == '"' || e == '\\' || e == '$' || e == '`') {
              word += e;
              i += 2;
              continue;
            }
          }
          // A backslash before any other character is kept: "a\b" gives a\b.
          word += d;
          ++i;
        }
        ++i;
        any = true;
      } else if (c == '\\') {
        if (i + 1 >= n) return std::nullopt;
        if (line[i + 1] != '\n') {
          word += line[i + 1];
          any = true;
        }
        i += 2;
      } else if (plain(c)) {
        word += c;
        ++i;
        any = true;
      } else {
        return std::nullopt;  // anything a shell would read as syntax
      }
    }
    // A word made only of joined line ends leaves any false and is not stored.
    if (any) words.push_back(std::move(word));
  }
  return words;
}

}  // namespace JEXUtility
