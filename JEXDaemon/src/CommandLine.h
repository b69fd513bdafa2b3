// The command lines the daemon runs for its clients. The graphical program
// sends one shell line: "/usr/sbin/jexutility-tools -jexdaemon <word>" and
// the parameters, each quoted by JEXUtility::quote_command_word. Only that
// program with a known command word is run, split into an argument vector by
// JEXUtility::split_command_line; no shell sees it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace JEXDaemon {

constexpr const char* kToolProgram = "/usr/sbin/jexutility-tools";

// The argument vector for the tool (argv[0] is the system path of the
// program), or none when the line names another program, an unknown command
// word or the developer console. For "logExport" the owner ids become the
// client's own.
std::optional<std::vector<std::string>> tool_arguments(const std::string& line, uid_t client_uid, gid_t client_gid);

}  // namespace JEXDaemon
