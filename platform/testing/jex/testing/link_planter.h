// A local attacker for tests: a process of uid 65534 (group 65534 only)
// watches a folder and, the moment an entry whose name starts with `prefix`
// appears there (zip's temporary "zi..." file), plants a symbolic link at
// `link` pointing to `target`. Made certain by inotify rather than by luck.
#pragma once

#include <grp.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>

namespace jex::testing {

class LinkPlanter {
 public:
  LinkPlanter(const std::string& folder, const std::string& prefix, const std::string& link,
              const std::string& target) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
      const int in = ::inotify_init1(IN_CLOEXEC);
      if (in < 0 || ::inotify_add_watch(in, folder.c_str(), IN_CREATE | IN_MOVED_TO) < 0) ::_exit(4);
      (void)!::write(ready[1], "r", 1);
      ::close(ready[1]);
      alignas(inotify_event) char buf[sizeof(inotify_event) + NAME_MAX + 1];
      for (;;) {
        const ssize_t n = ::read(in, buf, sizeof buf);
        if (n <= 0) ::_exit(5);
        for (ssize_t at = 0; at < n;) {
          const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
          if (e->len > 0 && std::strncmp(e->name, prefix.c_str(), prefix.size()) == 0)
            ::_exit(::symlink(target.c_str(), link.c_str()) == 0 ? 0 : 6);
          at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
      }
    }
    ::close(ready[1]);
    char c = 0;
    ready_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
  }
  ~LinkPlanter() { planted(); }
  LinkPlanter(const LinkPlanter&) = delete;
  LinkPlanter& operator=(const LinkPlanter&) = delete;

  // True once the watcher is in place (before the victim starts).
  bool ready() const { return ready_; }

  // Ends the watch; true when the link was planted.
  bool planted() {
    if (pid_ <= 0) return result_;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    result_ = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return result_;
  }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
  bool result_ = false;
};

}  // namespace jex::testing
