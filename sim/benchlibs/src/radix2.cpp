// Iterative radix-2 complex FFT of 8192 points.
#include <cmath>
#include <complex>
#include <utility>
#include <vector>

#include "harness.h"

// Transforms a fresh sine signal in each iteration, in place: the input is first put in
// bit-reversed order, which the butterfly stages rely on.
extern "C" int radix2_main(int argc, char** argv, cm_print_fn print) {
  constexpr int N = 8192;
  return benchlibs::run("radix2-big-64k", argc, argv, print, [](int it) {
    std::vector<std::complex<double>> a(N);
    for (int i = 0; i < N; ++i) a[i] = {std::sin(0.01 * i * (it + 1)), 0};
    for (int i = 1, j = 0; i < N; ++i) {
      // Adds one to j from the top bit down: j runs 4096, 2048, 6144 for i = 1, 2, 3.
      int bit = N >> 1;
      for (; j & bit; bit >>= 1) j ^= bit;
      j ^= bit;
      // The test swaps each pair once; without it a second swap would undo the first.
      if (i < j) std::swap(a[i], a[j]);
    }
    for (int len = 2; len <= N; len <<= 1) {
      const std::complex<double> w(std::cos(-2 * M_PI / len), std::sin(-2 * M_PI / len));
      for (int i = 0; i < N; i += len) {
        std::complex<double> wn(1);
        for (int k = 0; k < len / 2; ++k) {
          // Both values are copied first, since the next two lines overwrite their sources.
          const auto u = a[i + k], v = a[i + k + len / 2] * wn;
          a[i + k] = u + v;
          a[i + k + len / 2] = u - v;
          wn *= w;
        }
      }
    }
    return static_cast<unsigned long long>(std::abs(a[1]) * 1000);
  });
}
