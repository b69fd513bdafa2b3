// List processing, a small matrix product and a state machine with a CRC.
#include <algorithm>
#include <cstdint>
#include <list>
#include <vector>

#include "harness.h"

namespace {
// Folds one byte into a running CRC, low bit first. Each iteration of the workload carries one
// such CRC from the sorted list into the state machine, so a change in either alters the checksum;
// the matrix product adds its last element at the end.
uint16_t crc16(uint16_t crc, uint8_t b) {
  crc ^= b;
  for (int i = 0; i < 8; ++i) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
  return crc;
}
}  // namespace

extern "C" int core_main(int argc, char** argv, cm_print_fn print) {
  return benchlibs::run("core", argc, argv, print, [](int it) {
    std::list<int> l;
    for (int i = 0; i < 2000; ++i) l.push_back((i * 7919 + it) % 1000);
    l.sort();
    uint16_t crc = 0;
    // Only the low byte counts: 999 goes in as 231.
    for (int v : l) crc = crc16(crc, static_cast<uint8_t>(v));
    constexpr int N = 40;
    std::vector<int> a(N * N), b(N * N), m(N * N, 0);
    for (int i = 0; i < N * N; ++i) a[i] = i % 17 + it, b[i] = i % 13;
    for (int i = 0; i < N; ++i)
      for (int k = 0; k < N; ++k)
        for (int j = 0; j < N; ++j) m[i * N + j] += a[i * N + k] * b[k * N + j];
    int state = 0;
    for (int i = 0; i < 20000; ++i) {
      const int in = (i * 31 + it) & 7;
      // The remainder keeps state within 0 to 10: 10 with input 7 gives 57 % 11 = 2.
      state = (state * 5 + in) % 11;
      crc = crc16(crc, static_cast<uint8_t>(state));
    }
    return static_cast<unsigned long long>(crc) + static_cast<unsigned long long>(m[N * N - 1]);
  });
}
