// Writes files the way an application does (open, write in 1 MiB pieces,
// close) and prints one line of figures, so the same workload can be run
// into a mount, a plain folder and a passthrough mount and compared.
//
//   jex_write_workload DIR COUNT SIZE_BYTES [SLICE]
//
// Output: files=N bytes=B seconds=S mbps=M files_per_s=F close_avg_ms=A
//         close_max_ms=X release_avg_ms=R release_max_ms=Y
//         released_seconds=T released_mbps=Q [slice_ms=a,b,...]
//
// release: from the start of a file's close() until the file system takes
// the next write-open. The mount finishes a writer's release after close()
// has returned and holds the next write-open until then, so this is the
// time the file really costs after its data. After the last file a probe
// file is opened for that (then removed). slice_ms: mean ms per file (open
// to the next write-open) for each run of SLICE files. released_seconds and
// released_mbps: the same run up to the last file's release.
//
// JEX_WORKLOAD_SLICE_HOOK=PROGRAM is run (PROGRAM SLICE_NUMBER, no shell)
// after each slice, e.g. to take the disc space used so far; its time is
// left out of every figure.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Runs the slice hook and waits for it.
void run_hook(const char* hook, long slice_number) {
  const std::string arg = std::to_string(slice_number);
  const pid_t pid = ::fork();
  if (pid == 0) {
    char* const argv[] = {const_cast<char*>(hook), const_cast<char*>(arg.c_str()), nullptr};
    ::execv(hook, argv);
    ::_exit(127);
  }
  if (pid > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: %s DIR COUNT SIZE_BYTES [SLICE]\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const long count = std::strtol(argv[2], nullptr, 10);
  const unsigned long long size = std::strtoull(argv[3], nullptr, 10);
  constexpr size_t piece = 1 << 20;
  // Data that does not compress or repeat within a unit.
  std::vector<char> buf(piece);
  unsigned x = 0x9E3779B9u;
  for (auto& c : buf) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  const long slice = argc > 4 ? std::strtol(argv[4], nullptr, 10) : 0;
  const char* hook = std::getenv("JEX_WORKLOAD_SLICE_HOOK");
  if (hook != nullptr && *hook == '\0') hook = nullptr;
  Clock::duration paused{};  // time spent in the hook
  double close_sum = 0, close_max = 0, release_sum = 0, release_max = 0;
  std::vector<double> slices;
  double slice_sum = 0;
  const auto start = Clock::now();
  auto open_write = [](const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) std::perror(path.c_str());
    return fd;
  };
  Clock::time_point prev_close{};  // start of the previous file's close()
  Clock::time_point file_start = Clock::now();
  // The previous file is released by now, when the next write-open was
  // accepted, and `done` files are finished.
  auto released = [&](Clock::time_point now, long done) {
    const double r = std::chrono::duration<double, std::milli>(now - prev_close).count();
    release_sum += r;
    release_max = std::max(release_max, r);
    // Per-file cost: from its open to the next write-open accepted.
    slice_sum += std::chrono::duration<double, std::milli>(now - file_start).count();
    file_start = now;
    if (slice > 0 && done % slice == 0) {
      slices.push_back(slice_sum / static_cast<double>(slice));
      slice_sum = 0;
      if (hook != nullptr) {
        run_hook(hook, static_cast<long>(slices.size()));
        const auto after = Clock::now();
        paused += after - now;
        file_start = after;
      }
    }
  };
  for (long i = 0; i < count; ++i) {
    const std::string path = dir + "/f" + std::to_string(i);
    int fd = open_write(path);
    if (fd < 0) return 1;
    if (i > 0) released(Clock::now(), i);
    unsigned long long left = size;
    while (left > 0) {
      const size_t n = static_cast<size_t>(std::min<unsigned long long>(left, piece));
      buf[0] = static_cast<char>(i);  // each file differs
      if (!write_all(fd, buf.data(), n)) {
        std::perror(path.c_str());
        return 1;
      }
      left -= n;
    }
    const auto c0 = Clock::now();
    prev_close = c0;
    if (::close(fd) != 0) {
      std::perror(path.c_str());
      return 1;
    }
    const double c = ms_since(c0);
    close_sum += c;
    close_max = std::max(close_max, c);
  }
  const double secs = (ms_since(start) - std::chrono::duration<double, std::milli>(paused).count()) / 1000.0;
  double released_secs = secs;
  if (count > 0) {
    // The last file's release, seen from a probe's write-open; the probe is
    // outside the timed run and goes again.
    const std::string probe = dir + "/.release-probe";
    int fd = open_write(probe);
    if (fd < 0) return 1;
    released(Clock::now(), count);
    released_secs = (std::chrono::duration<double, std::milli>(file_start - start).count() -
                     std::chrono::duration<double, std::milli>(paused).count()) /
                    1000.0;
    ::close(fd);
    ::unlink(probe.c_str());
  }
  const double bytes = static_cast<double>(size) * static_cast<double>(count);
  const double n = count ? static_cast<double>(count) : 1.0;
  std::printf(
      "files=%ld bytes=%.0f seconds=%.3f mbps=%.1f files_per_s=%.1f close_avg_ms=%.2f close_max_ms=%.2f "
      "release_avg_ms=%.2f release_max_ms=%.2f released_seconds=%.3f released_mbps=%.1f",
      count, bytes, secs, bytes / 1e6 / secs, static_cast<double>(count) / secs, close_sum / n, close_max,
      release_sum / n, release_max, released_secs, bytes / 1e6 / released_secs);
  if (!slices.empty()) {
    std::printf(" slice_ms=");
    for (size_t k = 0; k < slices.size(); ++k) std::printf("%s%.2f", k ? "," : "", slices[k]);
  }
  std::printf("\n");
  return 0;
}
