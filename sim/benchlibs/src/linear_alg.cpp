// LU decomposition with partial pivoting and a solve, 100x100 single precision.
#include <cmath>
#include <utility>
#include <vector>

#include "harness.h"

// Solves one dense system per iteration by Gaussian elimination and back substitution. Matrix and
// right-hand side are rebuilt in the step because elimination overwrites both.
extern "C" int linear_alg_main(int argc, char** argv, cm_print_fn print) {
  constexpr int N = 100;
  return benchlibs::run("linear_alg-mid-100x100-sp", argc, argv, print, [](int it) {
    std::vector<float> a(N * N), b(N);
    for (int i = 0; i < N; ++i) {
      b[i] = static_cast<float>(i + it);
      for (int j = 0; j < N; ++j) a[i * N + j] = (i == j ? N : 0) + static_cast<float>((i * 3 + j * 5) % 7);
    }
    for (int k = 0; k < N; ++k) {
      // Takes the largest magnitude on or below the diagonal; a tie keeps the upper row.
      int p = k;
      for (int i = k + 1; i < N; ++i)
        if (std::fabs(a[i * N + k]) > std::fabs(a[p * N + k])) p = i;
      if (p != k) {
        for (int j = 0; j < N; ++j) std::swap(a[k * N + j], a[p * N + j]);
        // The right-hand side must follow its row, or the equations no longer match.
        std::swap(b[k], b[p]);
      }
      for (int i = k + 1; i < N; ++i) {
        // Taken before the inner loop, whose first pass (j = k) overwrites this element.
        const float f = a[i * N + k] / a[k * N + k];
        for (int j = k; j < N; ++j) a[i * N + j] -= f * a[k * N + j];
        b[i] -= f * b[k];
      }
    }
    // Runs upwards because row i needs the unknowns after it, which b already holds.
    for (int i = N - 1; i >= 0; --i) {
      float s = b[i];
      for (int j = i + 1; j < N; ++j) s -= a[i * N + j] * b[j];
      b[i] = s / a[i * N + i];
    }
    return static_cast<unsigned long long>(std::fabs(b[0]) * 1000);
  });
}
