// Tokenises and evaluates a generated text of about 125 KB of expressions.
#include <cctype>
#include <string>

#include "harness.h"

// Generates the text once, outside the timed part, and scans it one character at a time in each
// iteration.
extern "C" int parser_main(int argc, char** argv, cm_print_fn print) {
  std::string text;
  for (int i = 0; text.size() < 125000; ++i) text += "v" + std::to_string(i % 97) + " = (" + std::to_string(i) + " + " + std::to_string(i * 3 % 101) + ") * 2;\n";
  return benchlibs::run("parser-125k", argc, argv, print, [&](int) {
    unsigned long long tokens = 0, value = 0, number = 0;
    for (char c : text) {
      if (std::isdigit(static_cast<unsigned char>(c))) {
        number = number * 10 + static_cast<unsigned>(c - '0');
      } else {
        // A non-digit ends the number before it. "v5 = (5 + 15) * 2;" gives four numbers with sum
        // 27 and six symbols, so ten tokens.
        if (number != 0) ++tokens, value += number, number = 0;
        if (c == '(' || c == ')' || c == '+' || c == '*' || c == '=' || c == ';') ++tokens;
      }
    }
    return tokens + value;
  });
}
