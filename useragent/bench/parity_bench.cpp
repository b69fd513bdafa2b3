// Parity throughput of the write engine: 1 GiB of data fed to CalcParity in
// the engine's 32 MiB buffers (parity handed out per 128 MiB cluster),
// printed in GB/s beside memcpy of the same buffers on this machine, and
// beside a plain 64-bit XOR loop folding the same data into a 1 MiB
// accumulator (what the calculator would do without the vector routine).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "parity_stream.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kBuffer = 32u << 20;
constexpr size_t kParity = 1u << 20;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

uint8_t* alignedBuffer(size_t bytes) {
  auto* p = static_cast<uint8_t*>(std::aligned_alloc(64, bytes));
  if (p == nullptr) std::abort();
  for (size_t i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
  return p;
}

void loopXor(uint8_t* acc, const uint8_t* src, size_t len) {
  for (size_t i = 0; i + 8 <= len; i += 8) {
    uint64_t a, s;
    std::memcpy(&a, acc + i, 8);
    std::memcpy(&s, src + i, 8);
    a ^= s;
    std::memcpy(acc + i, &a, 8);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const size_t gib = argc > 1 ? static_cast<size_t>(std::atoi(argv[1])) : 1;
  const size_t total = gib << 30;
  const size_t rounds = total / kBuffer;
  uint8_t* data = alignedBuffer(kBuffer);
  uint8_t* copy = alignedBuffer(kBuffer);
  uint8_t* acc = alignedBuffer(kParity);
  volatile uint8_t sink = 0;

  // Warm both buffers and the accumulator once.
  std::memcpy(copy, data, kBuffer);

  Util::CalcParity calc(2064, 2048, 65536);
  auto t0 = Clock::now();
  for (size_t r = 0; r < rounds; ++r) {
    size_t divided = 0;
    if (calc.addDataSymbol(data, kBuffer, divided)) {
      uint8_t* parity = nullptr;
      size_t length = 0;
      calc.getParity(parity, length);
      sink = sink ^ parity[length - 1];
    }
  }
  const double parityS = seconds_since(t0);

  t0 = Clock::now();
  for (size_t r = 0; r < rounds; ++r) {
    for (size_t off = 0; off < kBuffer; off += kParity) loopXor(acc, data + off, kParity);
  }
  const double loopS = seconds_since(t0);
  sink = sink ^ acc[0];

  t0 = Clock::now();
  for (size_t r = 0; r < rounds; ++r) {
    std::memcpy(copy, data, kBuffer);
    sink = sink ^ copy[r % kBuffer];
  }
  const double memcpyS = seconds_since(t0);

  const double gb = static_cast<double>(rounds * kBuffer) / 1e9;
  std::printf("data            %zu MiB in %zu MiB buffers\n", (rounds * kBuffer) >> 20, kBuffer >> 20);
  std::printf("CalcParity      %6.2f GB/s\n", gb / parityS);
  std::printf("64-bit XOR loop %6.2f GB/s\n", gb / loopS);
  std::printf("memcpy          %6.2f GB/s\n", gb / memcpyS);
  std::free(data);
  std::free(copy);
  std::free(acc);
  return sink == 0xFF ? 1 : 0;
}
