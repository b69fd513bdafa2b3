/*
 * Runs child processes and supplies small helpers for paths, buffers and strings. JEX_system and
 * JEX_popen go through /bin/sh with an empty environment, while runProgram starts a program
 * directly, collects its output and enforces a time limit. Streams from JEX_popen are recorded in
 * a locked list so that JEX_pclose can find the child to wait for; each must therefore be closed
 * with JEX_pclose. cdutil moves the working directory of the whole process and puts it back when
 * destroyed.
 */
#include "Util.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "CommandWords.h"
#include "FacadeLog.h"
#include "UtilResult.h"
#include "jex/platform/spawn.h"

namespace WqdUtilityLib {

namespace {

// Children of open JEX_popen streams, newest first.
struct PopenNode {
  FILE* fp;
  pid_t pid;
  PopenNode* next;
};
PopenNode* popen_chain = nullptr;
std::mutex popen_chain_lock;

// The shell inherits no variables from this process, so commands cannot count on its PATH or
// locale.
char* const kEmptyEnv[] = {nullptr};

// Only async-signal-safe calls between fork and exec: a multi-threaded parent
// may hold the logger's locks, so the child never logs.
[[noreturn]] void execShell(const char* cmd_line) {
  jex::platform::close_inherited_descriptors();
  const char* argv[] = {"sh", "-c", cmd_line, nullptr};
  ::execve("/bin/sh", const_cast<char* const*>(argv), kEmptyEnv);
  ::_exit(255);
}

// Returns the raw wait status, not the exit code: on Linux a child that exits with 3 gives 768, to
// be taken apart with WIFEXITED and WEXITSTATUS. A signal that interrupts the wait only restarts
// it.
int waitChild(pid_t pid) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    UL_LOG(4, L"Error waiting for child process to end ret=%d", static_cast<int>(r));
    return static_cast<int>(r);
  }
  return status;
}

}  // namespace

int JEX_system(const char* cmd_line) {
  if (cmd_line == nullptr) {
    UL_LOG(4, L"cmd_line NULL NG");
    return -1;
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    UL_LOG(4, L"fork NG strerror:%s", std::strerror(errno));
    return -1;
  }
  if (pid == 0) execShell(cmd_line);
  return waitChild(pid);
}

FILE* JEX_popen(const char* cmd_line, const char* mode) {
  if (cmd_line == nullptr || mode == nullptr) {
    UL_LOG(4, L"command or mode NULL NG");
    return nullptr;
  }
  const bool reading = std::strcmp(mode, "r") == 0;
  if (!reading && std::strcmp(mode, "w") != 0) {
    UL_LOG(4, L"mode NG mode[%s]", mode);
    return nullptr;
  }
  int fds[2];
  // Close-on-exec keeps both ends out of programs that other threads start meanwhile; a stray copy
  // of the write end would keep the reader from ever seeing end of file.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    UL_LOG(4, L"pipe2 NG strerror:%s", std::strerror(errno));
    return nullptr;
  }
  const int mine = reading ? fds[0] : fds[1];
  const int theirs = reading ? fds[1] : fds[0];
  // Allocated before the fork, so that running out of memory cannot leave a running child without
  // a list entry.
  auto* node = static_cast<PopenNode*>(std::calloc(1, sizeof(PopenNode)));
  if (node == nullptr) {
    UL_LOG(4, L"malloc NG");
    ::close(fds[0]);
    ::close(fds[1]);
    return nullptr;
  }
  // From here on fp owns this end of the pipe, so later paths close it with fclose and only the
  // child's end with close.
  FILE* fp = ::fdopen(mine, mode);
  if (fp == nullptr) {
    UL_LOG(4, L"fdopen NG mode[%s]", mode);
    ::close(fds[0]);
    ::close(fds[1]);
    std::free(node);
    return nullptr;
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    UL_LOG(4, L"fork NG strerror:%s", std::strerror(errno));
    std::free(node);
    std::fclose(fp);
    ::close(theirs);
    return nullptr;
  }
  if (pid == 0) {
    const int target = reading ? STDOUT_FILENO : STDIN_FILENO;
    // dup2 clears close-on-exec on the copy only.
    if (::dup2(theirs, target) < 0) ::_exit(255);
    execShell(cmd_line);
  }
  ::close(theirs);
  node->fp = fp;
  node->pid = pid;
  {
    // The lock covers just the linking; JEX_pclose likewise releases it before it waits, so a slow
    // child does not block other streams.
    std::lock_guard<std::mutex> g(popen_chain_lock);
    node->next = popen_chain;
    popen_chain = node;
  }
  return fp;
}

int JEX_pclose(FILE* fp) {
  if (fp == nullptr) {
    UL_LOG(4, L"fp NULL NG");
    return -1;
  }
  PopenNode* found = nullptr;
  {
    std::lock_guard<std::mutex> g(popen_chain_lock);
    // Walking by the address of each link lets the first node be removed in the same way as one in
    // the middle.
    for (PopenNode** p = &popen_chain; *p != nullptr; p = &(*p)->next) {
      if ((*p)->fp == fp) {
        found = *p;
        *p = found->next;
        break;
      }
    }
  }
  if (found == nullptr) {
    UL_LOG(4, L"Unregistered fp");
    std::fclose(fp);
    return -1;
  }
  // Copied out because the node is freed before the wait.
  const pid_t pid = found->pid;
  std::free(found);
  // The stream is closed before the wait: a child reading its standard input ends only once it
  // sees end of file, so the other order could block forever.
  if (std::fclose(fp) != 0) {
    UL_LOG(4, L"fclose NG:%s", std::strerror(errno));
    return -1;
  }
  return waitChild(pid);
}

// The shell quoting of the tool common layer, where the daemon reads it back.
std::string esc(const std::string& s) { return JEXUtility::quote_command_word(s); }

// Returns the raw wait status, or -1 if the program could not be started or waited for. No shell
// is involved and execve does not search PATH, so args[0] must be a path and the other words reach
// the program unchanged. Standard output and standard error arrive mixed in lines.
int runProgram(const std::vector<std::string>& args, std::vector<std::string>* lines, int limitSeconds) {
  if (args.empty()) return -1;
  std::vector<char*> argv;
  // The pointers refer to the strings in args, which stay in place until the exec.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The child gets only the system's root, so programs of the system that it
  // runs find their files where this process does.
  std::string rootVar;
  if (const char* r = std::getenv("JEX_ROOT"); r != nullptr && *r != '\0') rootVar = std::string("JEX_ROOT=") + r;
  char* rootEnv[] = {rootVar.empty() ? nullptr : rootVar.data(), nullptr};
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    UL_LOG(4, L"pipe2 NG strerror:%s", std::strerror(errno));
    return -1;
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    UL_LOG(4, L"fork NG strerror:%s", std::strerror(errno));
    ::close(fds[0]);
    ::close(fds[1]);
    return -1;
  }
  if (pid == 0) {
    if (::dup2(fds[1], STDOUT_FILENO) < 0 || ::dup2(fds[1], STDERR_FILENO) < 0) ::_exit(255);
    // With /dev/null as input, a program that asks for something gets end of file instead of
    // waiting on the caller's terminal.
    int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
    jex::platform::close_inherited_descriptors();
    ::execve(argv[0], argv.data(), rootEnv);
    ::_exit(255);
  }
  ::close(fds[1]);
  // A program that hangs (df on a FUSE mount whose server died) must not
  // hang the tool: past the limit it is killed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds);
  bool overdue = false;
  std::string pending;
  char buf[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      overdue = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    // Waits at most a second at a time, then works out the remaining time again: with 2500 ms left
    // it polls for 1000 ms.
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Zero means that the last copy of the write end has been closed, which may happen before the
    // program ends.
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  // Output closed: the program ends by itself, unless it left the pipe to
  // another process; that too is bounded by the limit.
  int status = 0;
  while (!overdue) {
    // waitpid has no timeout, so the child is asked every 10 ms and the deadline checked in
    // between.
    const pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) overdue = true;
    else std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (overdue) {
    UL_LOG(2, L"%hs did not end within %d s: killed", args[0].c_str(), limitSeconds);
    ::kill(pid, SIGKILL);
    // A process stuck in the kernel may take a moment to go.
    const auto grace = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      // The killed child must still be reaped, or it would stay as a zombie; the status then tells
      // of the signal.
      const pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) break;
      if ((w < 0 && errno != EINTR) || std::chrono::steady_clock::now() >= grace) {
        UL_LOG(2, L"%hs (pid %d) did not end after SIGKILL", args[0].c_str(), static_cast<int>(pid));
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Output gathered before a kill is delivered too. A last line without a line feed counts and
  // empty lines are kept: "a\n\nb" gives "a", "" and "b", while "a\n" gives just "a".
  if (lines != nullptr) {
    size_t start = 0;
    while (start < pending.size()) {
      size_t nl = pending.find('\n', start);
      if (nl == std::string::npos) nl = pending.size();
      lines->push_back(pending.substr(start, nl - start));
      start = nl + 1;
    }
  }
  return status;
}

// If the current folder cannot be determined, saved_ stays empty and the destructor leaves the
// working directory alone.
cdutil::cdutil() {
  char* cwd = ::getcwd(nullptr, 0);
  if (cwd != nullptr) {
    saved_ = cwd;
    std::free(cwd);
  }
}

cdutil::~cdutil() {
  if (!saved_.empty() && ::chdir(saved_.c_str()) != 0) {
    // Nothing more to do: the guard cannot report from a destructor.
  }
}

// Enters the folder part of path and hands back the last component, so the caller can open a file
// whose full path is too long for one system call. "/a/b/c.txt" enters "/a/b/" and gives "c.txt";
// a path without a slash moves nowhere.
bool cdutil::chdir(const std::string& path, std::string& name) {
  size_t last = path.rfind('/');
  if (last == std::string::npos) {
    name = path;
    return true;
  }
  const std::string dir = path.substr(0, last + 1);
  if (::chdir(dir.c_str()) == 0) {
    name = path.substr(last + 1);
    return true;
  }
  const int err = errno;
  if (err != ENAMETOOLONG) {
    UL_LOG(2, L"chdir %s error %d", dir.c_str(), err);
    return false;
  }
  UL_LOG(2, L"chdir %s error %d(ENAMETOOLONG), continue", dir.c_str(), err);
  size_t pos = 0;
  // Descends one component at a time, each relative to the one before: "/a/b/c.txt" takes "/",
  // "a/", "b/" and leaves "c.txt". After a failure the process stays where it got to until the
  // destructor runs.
  for (;;) {
    size_t slash = path.find('/', pos);
    if (slash == std::string::npos) break;
    const std::string piece = path.substr(pos, slash - pos + 1);
    if (::chdir(piece.c_str()) != 0) {
      UL_LOG(2, L"chdir %s error %d", piece.c_str(), errno);
      return false;
    }
    pos = slash + 1;
  }
  name = path.substr(pos);
  return true;
}

void DataArray::reset() { std::fill(bytes_.begin(), bytes_.end(), 0); }

// With 10 bytes, offset 4 allows a length of up to 6, and offset 10 is accepted with length 0. The
// pointer leads into the array's own storage, so the caller must not free it.
uint8_t* DataArray::getArray(ptrdiff_t offset, size_t length) {
  // Checked without overflow: a negative offset or a huge length is refused.
  if (offset < 0 || static_cast<size_t>(offset) > bytes_.size() ||
      length > bytes_.size() - static_cast<size_t>(offset)) {
    UL_LOG(2, L"DataArray::getArray out_of_range");
    UL_THROW(result::OUT_OF_RANGE);
  }
  return bytes_.data() + offset;
}

// Strips c from both ends and leaves it inside: "  a b " with a blank gives "a b". Text made up of
// c alone gives an empty string.
std::string trim(const std::string& text, char c) {
  size_t first = text.find_first_not_of(c);
  if (first == std::string::npos) return {};
  size_t last = text.find_last_not_of(c);
  return text.substr(first, last - first + 1);
}

// Returns the length the full text needs, as vsnprintf does; a result of size or more means that
// the text was cut.
int SPRINTF(char* buffer, size_t size, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(buffer, size, format, ap);
  va_end(ap);
  return n;
}

// A length of 0 counts as all zero.
bool isAll0(const void* data, size_t length) {
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < length; ++i)
    if (p[i] != 0) return false;
  return true;
}

// The comparison is exact, so an identifier padded with blanks must be trimmed first.
bool isJEX(const std::string& productId) {
  static const char* const kIds[] = {"QRS-K61U", "QRS-K62U", "QRS-K740U", "QRS-K850U",
                                     "QRS-K62F", "QRS-K740F", "QRS-K850F", "QLX-K960F"};
  for (const char* id : kIds)
    if (productId == id) return true;
  return false;
}

}  // namespace WqdUtilityLib
