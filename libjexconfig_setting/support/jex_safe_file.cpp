/*
 * Maps fopen-style modes to open(2) flags, creates directory chains and tests text for line
 * breaks. open() gets its descriptor from open_fd(), so streams and bare descriptors share the
 * same symlink and close-on-exec rules. open() and make_dirs() leave the cause of a failure in
 * errno.
 */
#include "jex_safe_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace jex::safefile {

int open_fd(const std::string& host_path, int flags) {
  return ::open(host_path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, kFileMode);
}

FILE* open(const std::string& host_path, const char* mode) {
  int flags;
  if (std::strcmp(mode, "r") == 0) flags = O_RDONLY;
  else if (std::strcmp(mode, "r+") == 0) flags = O_RDWR;
  else if (std::strcmp(mode, "w") == 0) flags = O_WRONLY | O_CREAT | O_TRUNC;
  else if (std::strcmp(mode, "w+") == 0) flags = O_RDWR | O_CREAT | O_TRUNC;
  else if (std::strcmp(mode, "a") == 0) flags = O_WRONLY | O_CREAT | O_APPEND;
  else {
    errno = EINVAL;
    return nullptr;
  }
  int fd = open_fd(host_path, flags);
  if (fd < 0) return nullptr;
  FILE* f = ::fdopen(fd, mode);
  if (f == nullptr) {
    // close() may overwrite errno, so the fdopen() error is kept across it.
    int e = errno;
    ::close(fd);
    errno = e;
  }
  return f;
}

int make_dirs(const std::string& host_dir) {
  struct stat st {};
  if (::stat(host_dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : (errno = ENOTDIR, -1);
  // "/a/b" makes "/a" at pos 2 and "/a/b" at pos 4, the end. Starting at 1 skips the empty part
  // before a leading slash.
  for (size_t pos = 1; pos <= host_dir.size(); ++pos) {
    if (pos != host_dir.size() && host_dir[pos] != '/') continue;
    std::string part = host_dir.substr(0, pos);
    if (::mkdir(part.c_str(), kDirMode) != 0 && errno != EEXIST) return -1;
  }
  return 0;
}

bool has_line_break(const char* text) {
  return text != nullptr && std::strpbrk(text, "\r\n") != nullptr;
}

}  // namespace jex::safefile
