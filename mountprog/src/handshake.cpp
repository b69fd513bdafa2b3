// The start-up handshake: semaphore, report pipe and the starting process's
// bounded wait.
#include "handshake.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "mount_log.h"

using namespace jexmount;

int g_semid = -1;

namespace {

int g_report[2] = {-1, -1};
bool g_reported = false;

// The exit status in decimal, a newline, then the text for standard error.
// Only the first report counts. After a failure the write end stays open
// until the process ends: the starting process waits for that.
void report_write(int status, const std::string& message, bool keep_open) {
  const std::string text = std::to_string(status) + "\n" + message;
  if (g_report[1] < 0 || g_reported) return;
  g_reported = true;
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = write(g_report[1], p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (keep_open) return;
  close(g_report[1]);
  g_report[1] = -1;
}

// Reads what is there without blocking; true once every writer has gone.
bool drain_report(std::string& text) {
  char buf[512];
  for (;;) {
    ssize_t n = read(g_report[0], buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return true;
    if (errno == EINTR) continue;
    return false;  // EAGAIN: a writer still holds the pipe
  }
}

int sem_value(int semid) { return semctl(semid, 0, GETVAL); }

// A server that failed still frees its memory and stops its threads after
// it has reported: a caller that mounts again at once (the format tools
// retry with a format) would find it running and be refused. It holds the
// write end until it ends; so does the process the session's start forked
// it from.
void wait_writers_gone() {
  constexpr int kLimitMs = 60 * 1000;
  std::string ignored;
  for (int waited = 0;; waited += 20) {
    if (drain_report(ignored)) return;
    if (waited >= kLimitMs) {
      MLOG(kErr, "the failed mount process has not ended");
      return;
    }
    struct pollfd p = {g_report[0], POLLIN, 0};
    (void)poll(&p, 1, 20);
  }
}

}  // namespace

int seminit() {
  int semid = semget(IPC_PRIVATE, 1, 0600);
  if (semid < 0) {
    MLOG(kErr, "semget_failed...\n");
    return semid;
  }
  unsigned short zero[1] = {0};
  union {
    int val;
    struct semid_ds* buf;
    unsigned short* array;
  } arg{};
  arg.array = zero;
  if (semctl(semid, 0, SETALL, arg) < 0) MLOG(kErr, "semctl_failed...\n");
  return semid;
}

int JEXSemop(int semid, int semnum, int delta) {
  struct sembuf op = {static_cast<unsigned short>(semnum), static_cast<short>(delta), 0};
  int r = semop(semid, &op, 1);
  if (r == -1) MLOG(kErr, "semop_failed...\n");
  return r;
}

int semremove(int semid) {
  if (semid == -1) {
    MLOG(kErr, "semid is invalid sid[%d]", semid);
    return -1;
  }
  if (semctl(semid, 0, IPC_RMID) < 0) {
    MLOG(kErr, "semctl remove fail  sid[%d]", semid);
    return -1;
  }
  return 0;
}

namespace jexmount {

bool report_open() { return pipe2(g_report, O_CLOEXEC) == 0; }

void report_keep_reader() {
  if (g_report[1] >= 0) close(g_report[1]);
  g_report[1] = -1;
  if (g_report[0] >= 0) fcntl(g_report[0], F_SETFL, O_NONBLOCK);
}

void report_keep_writer() {
  if (g_report[0] >= 0) close(g_report[0]);
  g_report[0] = -1;
}

void report_mounted(const std::string& notice) { report_write(0, notice, false); }

void report_failed(const std::string& reason, int status) {
  report_write(status, "ERROR : Mounting the volume failed. " + reason + "\n", true);
}

void report_exit(int status) { report_write(status, "", status != 0); }

int parent_wait(int semid) {
  std::string report;
  bool writers_gone = false;
  for (;;) {
    struct sembuf op = {0, 0, 0};
    struct timespec slice = {1, 0};
    if (semtimedop(semid, &op, 1, &slice) == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      MLOG(kErr, "Semop wait failed status=%d", errno);
      break;
    }
    // The semaphore is still up: the serving process may have died (or
    // never existed) without lowering it.
    if (g_report[0] >= 0 && !writers_gone) writers_gone = drain_report(report);
    if (writers_gone && sem_value(semid) > 0) {
      MLOG(kErr, "the mount process ended without finishing the handshake");
      break;
    }
  }
  semremove(semid);
  bool ended = false;
  if (g_report[0] >= 0) {
    // Whatever the server wrote before lowering the semaphore is there now.
    ended = drain_report(report);
  }
  // A server that ended without a word has not mounted anything.
  int status = kExitMountFailure;
  std::string message = "ERROR : Mounting the volume failed. The mount process ended before the volume was mounted.\n";
  const size_t nl = report.find('\n');
  if (nl != std::string::npos && nl > 0 && nl <= 3 &&
      report.find_first_not_of("0123456789") == nl) {
    status = std::stoi(report.substr(0, nl));
    message = report.substr(nl + 1);
  } else {
    MLOG(kErr, "the mount process sent no outcome");
  }
  if (status > 255) status = kExitMountFailure;
  if (g_report[0] >= 0) {
    if (status != 0 && !ended) wait_writers_gone();
    close(g_report[0]);
    g_report[0] = -1;
  }
  if (!message.empty()) std::fputs(message.c_str(), stderr);
  return status;
}

}  // namespace jexmount
