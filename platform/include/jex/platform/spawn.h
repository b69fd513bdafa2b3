// Every program the system starts gets only the standard descriptors 0, 1
// and 2: none of the starting process's files, sockets or pipes leak into a
// child that may outlive it.
#pragma once

#include <spawn.h>

namespace jex::platform {

// For a child between fork and exec (async-signal-safe): marks every
// descriptor above 2 close-on-exec, so exec drops them all while the child
// may still use its own until then.
void close_inherited_descriptors() noexcept;

// For posix_spawn: adds to `actions` the closing of every descriptor above 2.
// Add it after the actions that set up 0, 1 and 2. Returns 0 or an error number.
int add_close_inherited(posix_spawn_file_actions_t* actions) noexcept;

// posix_spawn of `path` that keeps the caller's 0, 1 and 2 and nothing else.
// Returns 0 or an error number, as posix_spawn does.
int spawn_program(pid_t* pid, const char* path, char* const argv[], char* const envp[]) noexcept;

}  // namespace jex::platform
