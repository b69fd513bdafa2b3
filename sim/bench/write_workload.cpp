// Writes files the way an application does (open, write in 1 MiB pieces,
// close) and prints one line of figures, so the same workload can be run
// into a mount, a plain folder and a passthrough mount and compared.
//
//   jex_write_workload DIR COUNT SIZE_BYTES
//
// Output: files=N bytes=B seconds=S mbps=M files_per_s=F close_avg_ms=A
//         close_max_ms=X
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s DIR COUNT SIZE_BYTES\n", argv[0]);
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
  double close_sum = 0, close_max = 0;
  const auto start = Clock::now();
  for (long i = 0; i < count; ++i) {
    const std::string path = dir + "/f" + std::to_string(i);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
      std::perror(path.c_str());
      return 1;
    }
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
    if (::close(fd) != 0) {
      std::perror(path.c_str());
      return 1;
    }
    const double c = ms_since(c0);
    close_sum += c;
    close_max = std::max(close_max, c);
  }
  const double secs = ms_since(start) / 1000.0;
  const double bytes = static_cast<double>(size) * static_cast<double>(count);
  std::printf("files=%ld bytes=%.0f seconds=%.3f mbps=%.1f files_per_s=%.1f close_avg_ms=%.2f close_max_ms=%.2f\n",
              count, bytes, secs, bytes / 1e6 / secs, static_cast<double>(count) / secs,
              count ? close_sum / static_cast<double>(count) : 0.0, close_max);
  return 0;
}
