// Runs a program as a user would: its argument vector, its environment, a
// text on standard input (or a pseudo-terminal), its output and exit status.
// Every child is waited for, or killed after a generous deadline.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <cstring>
#include <map>
#include <optional>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

namespace jexshell_testing {

struct RunResult {
  int status = -1;  // exit status, or -1 when killed by a signal or the deadline
  std::string out;  // standard output (with a terminal: everything the terminal got)
  std::string err;  // standard error (empty with a terminal)

  std::vector<std::string> lines() const {
    std::vector<std::string> v;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
  }
};

struct RunOptions {
  std::string input;                         // written to standard input, then closed
  std::map<std::string, std::string> env;    // added to (or replacing) the environment
  std::vector<std::string> unset;            // removed from the environment
  bool terminal = false;                     // run on a pseudo-terminal
  std::chrono::seconds deadline{120};
};

// Messages in English, whatever the host's locale.
inline RunOptions english() {
  RunOptions o;
  o.unset = {"LC_ALL", "LANG", "LANGUAGE"};
  o.env["LC_MESSAGES"] = "C";
  return o;
}

inline std::vector<std::string> childEnvironment(const RunOptions& o) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq != nullptr) env[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
  }
  for (const auto& u : o.unset) env.erase(u);
  for (const auto& [k, v] : o.env) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// The vectors execve takes: `args` points into the caller's argv, `envp`
// into this object's own copy of the environment.
struct ExecVectors {
  ExecVectors(const std::vector<std::string>& argv, const RunOptions& o) : envText(childEnvironment(o)) {
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  ExecVectors(const ExecVectors&) = delete;
  ExecVectors& operator=(const ExecVectors&) = delete;

  std::vector<std::string> envText;
  std::vector<char*> args, envp;
};

inline RunResult runProgram(const std::vector<std::string>& argv, const RunOptions& o = {}) {
  ExecVectors v(argv, o);

  RunResult result;
  int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
  int master = -1;
  pid_t pid = -1;
  if (o.terminal) {
    pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
      ::execve(v.args[0], v.args.data(), v.envp.data());
      ::_exit(127);
    }
  } else {
    if (::pipe2(inPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0)
      return result;
    pid = ::fork();
    if (pid == 0) {
      ::dup2(inPipe[0], 0);
      ::dup2(outPipe[1], 1);
      ::dup2(errPipe[1], 2);
      ::execve(v.args[0], v.args.data(), v.envp.data());
      ::_exit(127);
    }
    ::close(inPipe[0]);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
  }
  if (pid < 0) return result;

  // Feed the input, then close it (a terminal gets an end-of-file character).
  const int inFd = o.terminal ? master : inPipe[1];
  {
    const ::sighandler_t old = ::signal(SIGPIPE, SIG_IGN);
    size_t off = 0;
    while (off < o.input.size()) {
      const ssize_t n = ::write(inFd, o.input.data() + off, o.input.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    if (o.terminal) {
      const char eof = 4;
      (void)::write(master, &eof, 1);
    } else {
      ::close(inPipe[1]);
    }
    ::signal(SIGPIPE, old);
  }

  const auto end = std::chrono::steady_clock::now() + o.deadline;
  std::vector<pollfd> fds;
  if (o.terminal) {
    fds.push_back({master, POLLIN, 0});
  } else {
    fds.push_back({outPipe[0], POLLIN, 0});
    fds.push_back({errPipe[0], POLLIN, 0});
  }
  bool killed = false;
  size_t open = fds.size();
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    if (::poll(fds.data(), fds.size(), static_cast<int>(std::min<long>(left.count(), 1000))) < 0) continue;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
      } else {
        // A terminal answers EIO once the child has gone.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (o.terminal) {
    ::close(master);
  } else {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
  }
  result.status = !killed && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// A program in a dialogue: its lines are read one by one and answered.
class Session {
 public:
  explicit Session(const std::vector<std::string>& argv, const RunOptions& o = {}) {
    ExecVectors v(argv, o);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execve(v.args[0], v.args.data(), v.envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    toChild_ = in[1];
    fromChild_ = out[0];
  }
  ~Session() {
    if (toChild_ >= 0) ::close(toChild_);
    if (fromChild_ >= 0) ::close(fromChild_);
    if (pid_ > 0 && status_ < -1) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The next output line, or nothing at the end of output or the deadline.
  std::optional<std::string> readLine(std::chrono::seconds deadline = std::chrono::seconds(120)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      const size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        seen_ += line + "\n";
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || fromChild_ < 0) return std::nullopt;
      pollfd p{fromChild_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 1000))) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fromChild_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }
  void writeLine(const std::string& line) {
    const std::string text = line + "\n";
    const ::sighandler_t old = ::signal(SIGPIPE, SIG_IGN);
    (void)::write(toChild_, text.data(), text.size());
    ::signal(SIGPIPE, old);
  }
  void closeInput() {
    if (toChild_ >= 0) ::close(toChild_);
    toChild_ = -1;
  }
  // Waits for the end (killing the program after the deadline); its exit status.
  int wait(std::chrono::seconds deadline = std::chrono::seconds(120)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        status_ = -1;
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return status_;
  }
  pid_t pid() const { return pid_; }
  const std::string& seen() const { return seen_; }

 private:
  pid_t pid_ = -1;
  int toChild_ = -1, fromChild_ = -1;
  int status_ = -2;
  std::string buffer_, seen_;
};

// Answers the operations program's copy as the daemon's client does: the
// first READY gets `start`, a later one and every end status END, COPYING
// CONTINUE, and a userModeCommand is done once `onUserMode` has run. Every
// line read is returned.
inline std::vector<std::string> answerDuplicate(Session& s, const std::string& start,
                                                const std::function<void()>& onUserMode = {}) {
  std::vector<std::string> lines;
  int starts = 0;
  while (auto l = s.readLine(std::chrono::seconds(120))) {
    lines.push_back(*l);
    if (*l == "status:\"READY\"") {
      s.writeLine(starts++ == 0 ? start : "function:END,delete:false");
    } else if (*l == "status:\"FINISH\"" || *l == "status:\"ERROR\"" || *l == "status:\"CANCELED\"") {
      s.writeLine("function:END,delete:false");
    } else if (*l == "status:\"COPYING\"") {
      s.writeLine("function:CONTINUE");
    } else if (l->rfind("userModeCommand=", 0) == 0) {
      if (onUserMode) onUserMode();
      s.writeLine("userModeCommand:done");
    }
  }
  return lines;
}

}  // namespace jexshell_testing
