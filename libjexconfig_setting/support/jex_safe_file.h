// Opens of the system's own files that never follow a symbolic link in the
// last path component and create files 0644 whatever the umask allows.
#pragma once

#include <cstdio>
#include <string>

namespace jex::safefile {

constexpr unsigned kFileMode = 0644;
constexpr unsigned kDirMode = 0755;

// fopen() modes "r", "r+", "w", "w+", "a" on a host path; nullptr with errno set.
FILE* open(const std::string& host_path, const char* mode);

// open(2) flags plus O_NOFOLLOW | O_CLOEXEC; returns the descriptor or -1.
int open_fd(const std::string& host_path, int flags);

// mkdir -p with kDirMode: 0 when the directory exists afterwards, else the
// result of the failing mkdir (errno set). Parents matter only under a test root.
int make_dirs(const std::string& host_dir);

// True when `text` holds a CR or LF (a value that would start a new line).
bool has_line_break(const char* text);

}  // namespace jex::safefile
