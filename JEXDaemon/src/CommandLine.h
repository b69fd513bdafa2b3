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
// client's own. The tool runs as root: for any other client, every file it
// would write must be one the client could write itself (see below), or the
// line is refused.
std::optional<std::vector<std::string>> tool_arguments(const std::string& line, uid_t client_uid, gid_t client_gid);

// True when a user with these ids could create the file `path` (it does not
// exist yet) and nobody but root can make the path lead elsewhere before the
// tool writes it: every folder on the way is a real folder the user may
// search, the last one lets the user create entries, and no folder above it
// lets the user rename or replace the next one.
bool client_may_create(const std::string& path, uid_t uid, gid_t gid);

// True when the file-access server listening on `port` is the client's own:
// files reached through it are written with the client's rights.
bool client_file_server(int port, uid_t uid);

}  // namespace JEXDaemon
