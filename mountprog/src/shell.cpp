// Runs other programs: command lines through /bin/sh with an empty
// environment, fixed commands from an argument vector without a shell.
#include "jexmount/shell.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "jex/platform/spawn.h"

namespace {

// Runs child programs by fork and execve with an empty environment. JEX_system and JEX_spawnv
// block until the child ends, the first through the shell and the second directly. JEX_popen
// returns at once with one end of a pipe and lists the stream with its process id, so that
// JEX_pclose can find the child to wait for; its streams must therefore be closed there. Failures
// are told to a log callback, if one is set.
jex_shell_log_fn g_log = nullptr;

void shell_log(const char* function, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void shell_log(const char* function, const char* fmt, ...) {
  // Read once, so a callback cleared by another thread cannot turn null between the test and the
  // call.
  jex_shell_log_fn fn = __atomic_load_n(&g_log, __ATOMIC_ACQUIRE);
  if (fn == nullptr) return;
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  fn(function, text);
}

struct StreamNode {
  FILE* stream;
  pid_t pid;
  StreamNode* next;
};

pthread_mutex_t g_streams_mtx = PTHREAD_MUTEX_INITIALIZER;
StreamNode* g_streams = nullptr;  // newest first

char* const kEmptyEnv[] = {nullptr};

// Only async-signal-safe calls between fork and exec: the child logs nothing
// itself and tells the parent through its exit code.
[[noreturn]] void exec_shell(const char* cmd_line) {
  jex::platform::close_inherited_descriptors();
  const char* argv[] = {"sh", "-c", cmd_line, nullptr};
  execve("/bin/sh", const_cast<char* const*>(argv), kEmptyEnv);
  // _exit skips the exit handlers and stdio buffers copied from the parent, which would otherwise
  // be flushed twice.
  _exit(127);
}

// Gives the raw wait status, not the exit code: a child that exits with 127 yields 32512 (127 *
// 256).
int wait_child(const char* function, pid_t pid) {
  int status = 0;
  pid_t r;
  // A signal may interrupt the wait; giving up then would leave the child unreaped.
  do {
    r = waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    shell_log(function, "Error waiting for child process to end ret=%d", static_cast<int>(r));
    return static_cast<int>(r);
  }
  return status;
}

}  // namespace

extern "C" {

void jex_shell_set_log(jex_shell_log_fn fn) { __atomic_store_n(&g_log, fn, __ATOMIC_RELEASE); }

int JEX_system(const char* cmd_line) {
  if (cmd_line == nullptr) {
    shell_log("JEX_system", "cmd_line NULL NG");
    return -1;
  }
  pid_t pid = fork();
  if (pid < 0) {
    shell_log("JEX_system", "fork NG strerror:%s", std::strerror(errno));
    return -1;
  }
  if (pid == 0) exec_shell(cmd_line);
  return wait_child("JEX_system", pid);
}

int JEX_spawnv(const char* const argv[]) {
  // execve does not search PATH, so the program must be named by its absolute path.
  if (argv == nullptr || argv[0] == nullptr || argv[0][0] != '/') {
    shell_log("JEX_spawnv", "argv NG");
    return -1;
  }
  pid_t pid = fork();
  if (pid < 0) {
    shell_log("JEX_spawnv", "fork NG strerror:%s", std::strerror(errno));
    return -1;
  }
  if (pid == 0) {
    jex::platform::close_inherited_descriptors();
    execve(argv[0], const_cast<char* const*>(argv), kEmptyEnv);
    _exit(127);
  }
  return wait_child("JEX_spawnv", pid);
}

FILE* JEX_popen(const char* command, const char* mode) {
  if (command == nullptr || mode == nullptr) {
    shell_log("JEX_popen", "command or mode NULL NG");
    return nullptr;
  }
  const bool reading = std::strcmp(mode, "r") == 0;
  if (!reading && std::strcmp(mode, "w") != 0) {
    shell_log("JEX_popen", "mode NG");
    return nullptr;
  }
  int fds[2];
  // Close-on-exec keeps a program started meanwhile by another thread from holding a pipe end,
  // which would delay the end of file.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    shell_log("JEX_popen", "pipe2 NG strerror:%s", std::strerror(errno));
    return nullptr;
  }
  const int mine = reading ? fds[0] : fds[1];
  const int theirs = reading ? fds[1] : fds[0];
  // Allocated before the fork, so that running out of memory cannot leave a child that no list
  // entry names.
  auto* node = static_cast<StreamNode*>(std::calloc(1, sizeof(StreamNode)));
  if (node == nullptr) {
    shell_log("JEX_popen", "malloc NG strerror:%s", std::strerror(errno));
    close(fds[0]);
    close(fds[1]);
    return nullptr;
  }
  FILE* stream = fdopen(mine, mode);
  if (stream == nullptr) {
    shell_log("JEX_popen", "fdopen NG strerror:%s", std::strerror(errno));
    close(fds[0]);
    close(fds[1]);
    std::free(node);
    return nullptr;
  }
  pid_t pid = fork();
  if (pid < 0) {
    shell_log("JEX_popen", "fork NG strerror:%s", std::strerror(errno));
    std::free(node);
    // This also closes the parent's descriptor, which the stream owns since fdopen; only the
    // child's end remains to be closed.
    std::fclose(stream);
    close(theirs);
    return nullptr;
  }
  if (pid == 0) {
    close(mine);
    const int target = reading ? 1 : 0;
    // If the parent runs with its standard streams closed, the pipe end may already have the
    // target number. dup2 would then change nothing and the close would lose it, so just the
    // close-on-exec flag is cleared.
    if (theirs != target) {
      dup2(theirs, target);  // the duplicate is not close-on-exec
      close(theirs);
    } else {
      fcntl(target, F_SETFD, 0);
    }
    exec_shell(command);
  }
  // While the parent held the write end too, a reader of the child's output would not see its end.
  close(theirs);
  node->stream = stream;
  node->pid = pid;
  pthread_mutex_lock(&g_streams_mtx);
  node->next = g_streams;
  g_streams = node;
  pthread_mutex_unlock(&g_streams_mtx);
  return stream;
}

int JEX_pclose(FILE* fp) {
  if (fp == nullptr) {
    shell_log("JEX_pclose", "fp NULL NG");
    return -1;
  }
  pthread_mutex_lock(&g_streams_mtx);
  StreamNode** link = &g_streams;
  while (*link != nullptr && (*link)->stream != fp) link = &(*link)->next;
  StreamNode* node = *link;
  if (node == nullptr) {
    pthread_mutex_unlock(&g_streams_mtx);
    shell_log("JEX_pclose", "Unregistered fp");
    std::fclose(fp);
    return -1;
  }
  *link = node->next;
  // Released before the close and the wait, so a slow child does not block the other streams.
  pthread_mutex_unlock(&g_streams_mtx);
  const pid_t pid = node->pid;
  std::free(node);
  // Closed before the wait: a child that reads its input to the end would otherwise not finish,
  // and both sides would wait for each other.
  if (std::fclose(fp) != 0) {
    shell_log("JEX_pclose", "fclose NG strerror:%s", std::strerror(errno));
    return -1;
  }
  return wait_child("JEX_pclose", pid);
}

}  // extern "C"
