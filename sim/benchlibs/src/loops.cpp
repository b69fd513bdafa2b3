// Classic loop kernels over 10k single-precision values.
#include <vector>

#include "harness.h"

// Runs three kernels eight times over arrays that are refilled in each iteration. They are
// chained: z gathers the products, x is then rewritten from y, and the inner product feeds one
// element of y for the next pass.
extern "C" int loops_main(int argc, char** argv, cm_print_fn print) {
  constexpr int N = 10000;
  return benchlibs::run("loops-all-mid-10k-sp", argc, argv, print, [](int it) {
    std::vector<float> x(N), y(N), z(N);
    for (int i = 0; i < N; ++i) x[i] = 0.001f * i, y[i] = 0.002f * (N - i), z[i] = 0;
    for (int k = 0; k < 8; ++k) {
      for (int i = 0; i < N; ++i) z[i] = x[i] * y[i] + z[i];                 // multiply-add
      for (int i = 1; i < N; ++i) x[i] = x[i - 1] * 0.5f + y[i];             // recurrence
      float s = 0;
      for (int i = 0; i < N; ++i) s += z[i] * x[i];                          // inner product
      // The remainder keeps the index in range: iteration 10003 changes y[3].
      y[it % N] += s * 1e-9f;
    }
    return static_cast<unsigned long long>(z[N / 2]);
  });
}
