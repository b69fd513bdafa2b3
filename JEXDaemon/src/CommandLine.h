// The command lines the daemon runs for its clients. The graphical program
// sends one shell line: "/usr/sbin/jexutility-tools -jexdaemon <word>" and
// the parameters, each in single quotes. Only that program with a known
// command word is run, split into an argument vector here; no shell sees it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace JEXDaemon {

constexpr const char* kToolProgram = "/usr/sbin/jexutility-tools";

// The words of the line (single quotes removed, the shell's '\'' taken as
// one quote), or none when the line is not of the accepted form: bare words
// of plain characters, or quoted words, separated by blanks.
std::optional<std::vector<std::string>> split_command_line(const std::string& line);

// The argument vector for the tool (argv[0] is the system path of the
// program), or none when the line names another program, an unknown command
// word or the developer console. For "logExport" the owner ids become the
// client's own.
std::optional<std::vector<std::string>> tool_arguments(const std::string& line, uid_t client_uid, gid_t client_gid);

}  // namespace JEXDaemon
