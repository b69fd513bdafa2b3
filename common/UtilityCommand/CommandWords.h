// The quoting of the command lines the graphical program sends the daemon.
// The graphical program writes every parameter with quote_command_word; the
// daemon splits the line with split_command_line and runs the words as an
// argument vector. Both follow the shell's quoting, so a line means the same
// to a shell and to the daemon, and every text comes back unchanged.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace JEXUtility {

// The text as one word between single quotes; each single quote in it is
// closed, given in double quotes and reopened ('"'"').
std::string quote_command_word(const std::string& text);

// The words of a line, or none when the line holds anything a shell would
// read as more than quoted words. Words are separated by blanks and made of
// adjacent parts: plain characters; '...' (taken as it is); "..." (where \"
// \\ \$ \` stand for the character, any other backslash stays); a backslash
// outside quotes taking the next character as it is. As in the shell, a
// backslash before a line feed, outside single quotes, joins the lines.
// Unquoted characters other than letters, digits and /._-,:=+@% are refused,
// and so are $ and ` unescaped in double quotes.
std::optional<std::vector<std::string>> split_command_line(const std::string& line);

}  // namespace JEXUtility
