// The fuzzers' case loop: each case runs in a child of its own, a number of
// them at a time and each under a time limit, so that a crash, a hang or a
// sanitizer report fails that case alone and names how to replay it.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>

namespace fuzz {

// What a case's exit status means beside 0 (passed).
constexpr int kCaseFailed = 3;
constexpr int kSetupFailed = 4;

struct CaseRun {
  unsigned long long seed = 1;
  long first = 0, last = 0;  // cases [first, last)
  int jobs = 1;
  int time_limit = 60;  // seconds per case
  const char* replay = "scripts/fuzz";  // the command that runs one case again
};

// Runs every case; 0 when all passed, 1 otherwise.
inline int run_cases(const CaseRun& r, const std::function<int(long)>& run_case) {
  std::map<pid_t, long> running;
  long failed = 0, done = 0;
  auto reap = [&]() {
    int status = 0;
    const pid_t pid = wait(&status);
    if (pid <= 0) return;
    const long k = running[pid];
    running.erase(pid);
    ++done;
    std::string why;
    if (WIFSIGNALED(status))
      why = WTERMSIG(status) == SIGALRM ? "out of time" : std::string("signal ") + strsignal(WTERMSIG(status));
    else if (WEXITSTATUS(status) == kCaseFailed)
      why = "check failed";
    else if (WEXITSTATUS(status) == kSetupFailed)
      why = "the volume could not be made";
    else if (WEXITSTATUS(status) != 0)
      why = "exit " + std::to_string(WEXITSTATUS(status)) + " (sanitizer report above)";
    if (!why.empty()) {
      ++failed;
      std::fprintf(stderr, "FAIL seed %llu case %ld: %s (replay: %s --seed %llu --case %ld)\n", r.seed, k,
                   why.c_str(), r.replay, r.seed, k);
    }
  };
  for (long k = r.first; k < r.last; ++k) {
    while (static_cast<int>(running.size()) >= r.jobs) reap();
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      alarm(static_cast<unsigned>(r.time_limit));
      // exit, not _Exit: the leak check runs at exit.
      std::exit(run_case(k));
    }
    running[pid] = k;
  }
  while (!running.empty()) reap();
  std::fprintf(stderr, "seed %llu: %ld cases, %ld failed\n", r.seed, done, failed);
  return failed ? 1 : 0;
}

}  // namespace fuzz
