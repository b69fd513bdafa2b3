// Forward 8x8 DCT and quantisation over a synthetic picture, as a JPEG encoder does.
#include <cmath>
#include <vector>

#include "harness.h"

// Builds the picture and the cosine table once, outside the timed part, then transforms and
// quantises all 8x8 blocks in each iteration. The step ignores its iteration number, so each pass
// adds the same sum to the checksum.
extern "C" int cjpeg_rose7_main(int argc, char** argv, cm_print_fn print) {
  constexpr int W = 128, H = 128;
  std::vector<float> image(W * H);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) image[y * W + x] = static_cast<float>((x * 7 + y * 13 + x * y) % 256);
  float c[8][8];
  // Row u holds the samples of one cosine, scaled so that the rows are orthonormal.
  for (int u = 0; u < 8; ++u)
    for (int x = 0; x < 8; ++x) c[u][x] = (u == 0 ? std::sqrt(0.125f) : 0.5f) * std::cos((2 * x + 1) * u * 3.14159265f / 16);
  return benchlibs::run("cjpeg-rose7-preset", argc, argv, print, [&](int) {
    unsigned long long sum = 0;
    for (int by = 0; by < H; by += 8)
      for (int bx = 0; bx < W; bx += 8) {
        float tmp[8][8], out[8][8];
        // The 2-D transform is split into two 1-D passes, x first and then y through tmp.
        for (int u = 0; u < 8; ++u)
          for (int y = 0; y < 8; ++y) {
            float s = 0;
            for (int x = 0; x < 8; ++x) s += c[u][x] * (image[(by + y) * W + bx + x] - 128);
            tmp[u][y] = s;
          }
        for (int u = 0; u < 8; ++u)
          for (int v = 0; v < 8; ++v) {
            float s = 0;
            for (int y = 0; y < 8; ++y) s += c[v][y] * tmp[u][y];
            out[u][v] = s;
            // The divisor grows with frequency, from 1 at u=v=0 to 15 at u=v=7.
            sum += static_cast<unsigned long long>(std::lround(std::fabs(out[u][v]) / (1 + u + v)));
          }
      }
    return sum;
  });
}
