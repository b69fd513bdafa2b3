// Running other programs from the mount program (and the volume probe).
//
// JEX_system / JEX_popen / JEX_pclose run a command line through /bin/sh
// with an empty environment and keep their own table of open streams; they
// are exported for the callers that give command lines. The program's own
// fixed commands use the argument-vector forms, which run no shell.
#pragma once

#include <stdio.h>

#if defined(__GNUC__)
#define JEXMOUNT_EXPORT __attribute__((visibility("default")))
#else
#define JEXMOUNT_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

// The child's wait status as waitpid reports it, or -1.
JEXMOUNT_EXPORT int JEX_system(const char* cmd_line);
// Mode "r" or "w"; null on failure.
JEXMOUNT_EXPORT FILE* JEX_popen(const char* command, const char* mode);
// The shell's wait status, or -1 (also for a stream JEX_popen did not give).
JEXMOUNT_EXPORT int JEX_pclose(FILE* fp);

// Runs argv[0] (an absolute path) with the arguments argv[1..] (null-ended)
// and an empty environment, without a shell: the wait status, or -1.
JEXMOUNT_EXPORT int JEX_spawnv(const char* const argv[]);

// Where the runner's failure lines go: the mount program's log by default;
// the probe sends them to syslog.
typedef void (*jex_shell_log_fn)(const char* function, const char* message);
JEXMOUNT_EXPORT void jex_shell_set_log(jex_shell_log_fn fn);

#ifdef __cplusplus
}
#endif
