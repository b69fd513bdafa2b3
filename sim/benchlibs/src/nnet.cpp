// Forward passes of a small fully connected network.
#include <cmath>
#include <vector>

#include "harness.h"

// Computes the weights once, outside the timed part, then sends 60 made-up samples through a
// hidden and an output layer in each iteration.
extern "C" int nnet_test_main(int argc, char** argv, cm_print_fn print) {
  constexpr int In = 64, Hidden = 64, Out = 10;
  std::vector<double> w1(In * Hidden), w2(Hidden * Out);
  for (int i = 0; i < In * Hidden; ++i) w1[i] = std::sin(i * 0.01);
  for (int i = 0; i < Hidden * Out; ++i) w2[i] = std::cos(i * 0.02);
  return benchlibs::run("nnet_test", argc, argv, print, [&](int it) {
    unsigned long long best = 0;
    for (int sample = 0; sample < 60; ++sample) {
      double in[In], hidden[Hidden], out[Out];
      // Inputs repeat every nine steps and lie between 0 and 8/9.
      for (int i = 0; i < In; ++i) in[i] = ((i + sample + it) % 9) / 9.0;
      for (int h = 0; h < Hidden; ++h) {
        double s = 0;
        for (int i = 0; i < In; ++i) s += in[i] * w1[i * Hidden + h];
        // The sigmoid squeezes the sum into the range 0 to 1.
        hidden[h] = 1 / (1 + std::exp(-s));
      }
      int arg = 0;
      for (int o = 0; o < Out; ++o) {
        double s = 0;
        for (int h = 0; h < Hidden; ++h) s += hidden[h] * w2[h * Out + o];
        out[o] = s;
        // arg never exceeds o, so out[arg] is already set; a tie keeps the lower index.
        if (out[o] > out[arg]) arg = o;
      }
      // Adds up winning indices, not scores: at most 60 * 9 = 540.
      best += static_cast<unsigned long long>(arg);
    }
    return best;
  });
}
