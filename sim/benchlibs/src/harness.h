// The common frame of a workload: arguments, timing and the report lines.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "jex/benchlibs/workloads.h"

namespace benchlibs {

// Iterations asked for with "-iN" (1 when absent or invalid).
inline int iterations(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (argv[i] != nullptr && std::strncmp(argv[i], "-i", 2) == 0) {
      const int n = std::atoi(argv[i] + 2);
      if (n > 0) return n;
    }
  return 1;
}

// Runs `step` the asked number of times and reports; the step's results are
// folded into a sink so the work cannot be optimised away.
template <typename Step>
int run(const char* name, int argc, char** argv, cm_print_fn print, Step step) {
  if (print == nullptr) return 1;
  const int n = iterations(argc, argv);
  volatile unsigned long long sink = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) sink = sink + step(i);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  char line[160];
  std::snprintf(line, sizeof line, "-- %s:iterations=%d\n", name, n);
  print(0, 0, line);
  std::snprintf(line, sizeof line, "-- %s:time(secs)=%.6f\n", name, secs);
  print(0, 0, line);
  std::snprintf(line, sizeof line, "-- %s:checksum=%llx\n", name, static_cast<unsigned long long>(sink));
  print(0, 0, line);
  return 0;
}

}  // namespace benchlibs
