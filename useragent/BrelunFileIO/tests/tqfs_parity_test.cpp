// The parity calculator against an XOR computed here from the definition:
// byte i of cluster j's parity is the XOR of the cluster's bytes at offsets
// o with o mod P = i; the last incomplete cluster's parity is cut to whole
// symbols when shorter than P.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "parity_stream.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Geometry {
  int n, k, symbol;
  size_t cluster() const { return static_cast<size_t>(k) * symbol; }
  size_t parity() const { return static_cast<size_t>(n - k) * symbol; }
};

constexpr Geometry kReal{2064, 2048, 65536};
constexpr Geometry kReal242{516, 512, 262144};
// Small enough to walk many clusters quickly; P divides C as in the real one.
constexpr Geometry kSmall{36, 32, 64};

Bytes referenceStream(const Bytes& data, const Geometry& g) {
  const size_t c = g.cluster(), p = g.parity();
  Bytes out;
  for (size_t start = 0; start < data.size(); start += c) {
    const size_t len = std::min(c, data.size() - start);
    Bytes block(p, 0);
    for (size_t o = 0; o < len; ++o) block[o % p] ^= data[start + o];
    size_t keep = p;
    if (len < c) keep = std::min(p, (len + g.symbol - 1) / g.symbol * g.symbol);
    out.insert(out.end(), block.begin(), block.begin() + keep);
  }
  return out;
}

Bytes randomBytes(size_t n, uint32_t seed) {
  Bytes b(n);
  std::mt19937 rng(seed);
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    uint32_t v = rng();
    std::memcpy(&b[i], &v, 4);
  }
  for (; i < n; ++i) b[i] = static_cast<uint8_t>(rng());
  return b;
}

// The engine's parity work of one buffer: cut at cluster ends, one parity
// block per completed cluster, the incomplete one at the close buffer.
void feedBuffer(Util::CalcParity& calc, const uint8_t* data, size_t size, bool close, Bytes& stream) {
  size_t offset = 0;
  for (;;) {
    size_t divided = 0;
    bool complete = calc.addDataSymbol(data + offset, size - offset, divided);
    if (!complete && !close) return;
    uint8_t* parity = nullptr;
    size_t length = 0;
    calc.getParity(parity, length);
    if (length == 0) return;
    stream.insert(stream.end(), parity, parity + length);
    if (!complete || divided == size - offset) return;
    offset += divided;
    calc.reset();
  }
}

// Writes `data` in buffers of the given sizes (cycled), the last one the
// close buffer, then takes any leftover parity as the close does.
Bytes writeWith(Util::CalcParity& calc, const Bytes& data, const std::vector<size_t>& sizes) {
  Bytes stream;
  size_t pos = 0, i = 0;
  while (pos < data.size()) {
    size_t n = std::min(sizes[i++ % sizes.size()], data.size() - pos);
    bool last = pos + n == data.size();
    feedBuffer(calc, data.data() + pos, n, last, stream);
    pos += n;
    if (last) calc.reset();
  }
  uint8_t* parity = nullptr;
  size_t length = 0;
  calc.getParity(parity, length);
  stream.insert(stream.end(), parity, parity + length);
  return stream;
}

Bytes writeInBuffers(const Bytes& data, const Geometry& g, const std::vector<size_t>& sizes) {
  Util::CalcParity calc(g.n, g.k, g.symbol);
  return writeWith(calc, data, sizes);
}

// Reopening a file of `old.size()` bytes whose stream is `oldStream` and
// appending `extra`, as the front and the engine do it.
Bytes appendTo(const Bytes& old, const Bytes& oldStream, const Bytes& extra, const Geometry& g, size_t bufferSize) {
  const uint64_t s = old.size(), c = g.cluster(), p = g.parity(), rub = g.symbol;
  Util::CalcParity calc(g.n, g.k, g.symbol);
  Bytes stream = oldStream;
  if (s % c != 0) {
    uint64_t o = oldStream.size() % p;
    if (o == 0) o = p;
    Bytes tail(oldStream.end() - static_cast<long>(o), oldStream.end());
    stream.resize(oldStream.size() - o);
    calc.setupLastIncompleteParity(s, tail.data(), o);
  }
  Bytes head;
  if (s % rub != 0) {
    const uint64_t rubStart = s / rub * rub;
    Bytes partial(old.begin() + static_cast<long>(rubStart), old.end());
    partial.resize(rub, 0);
    calc.setupLastIncompleteRUBParity(s, partial.data());
    head.assign(old.begin() + static_cast<long>(rubStart), old.end());
  }
  Bytes data = head;
  data.insert(data.end(), extra.begin(), extra.end());
  size_t pos = 0;
  while (pos < data.size()) {
    size_t n = std::min(bufferSize, data.size() - pos);
    bool last = pos + n == data.size();
    feedBuffer(calc, data.data() + pos, n, last, stream);
    pos += n;
    if (last) calc.reset();
  }
  return stream;
}

TEST(TqfsParityStream, OneByteFileHasOneSymbolWithTheDataByteFirst) {
  for (const Geometry& g : {kReal, kReal242}) {
    Bytes data{0x5A};
    Bytes stream = writeInBuffers(data, g, {1});
    ASSERT_EQ(stream.size(), static_cast<size_t>(g.symbol));
    EXPECT_EQ(stream[0], 0x5A);
    EXPECT_TRUE(std::all_of(stream.begin() + 1, stream.end(), [](uint8_t b) { return b == 0; }));
  }
}

TEST(TqfsParityStream, StreamSizesFollowTheLayout) {
  const uint64_t MiB = 1 << 20, KiB = 1 << 10;
  struct Case {
    uint64_t file, stream, stream242;  // 64 KiB and 256 KiB symbols
  } cases[] = {
      {1, 64 * KiB, 256 * KiB},
      {128 * MiB, 1 * MiB, 1 * MiB},
      {128 * MiB + 100 * KiB, 1 * MiB + 128 * KiB, 1 * MiB + 256 * KiB},
      {128 * MiB + 3 * MiB, 2 * MiB, 2 * MiB},
      {256 * MiB, 2 * MiB, 2 * MiB},
      {0, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BrelunFileIO::parityStreamSize(c.file, 65536, 2048, 16), c.stream) << c.file;
    EXPECT_EQ(BrelunFileIO::parityStreamSize(c.file, 262144, 512, 4), c.stream242) << c.file;
  }
  EXPECT_EQ(BrelunFileIO::parityStreamPath("/m/$/f"), "/m/$/f#*ECC_Parity_V100_N=2064_K=2048");
}

// The must-hold sizes with real data in the engine's 32 MiB buffers.
TEST(TqfsParityStream, LargeFilesEqualTheReferenceXor) {
  const size_t MiB = 1 << 20, KiB = 1 << 10;
  for (size_t size : {128 * MiB, 128 * MiB + 100 * KiB}) {
    Bytes data = randomBytes(size, static_cast<uint32_t>(size));
    Bytes stream = writeInBuffers(data, kReal, {32 * MiB});
    Bytes expected = referenceStream(data, kReal);
    ASSERT_EQ(stream.size(), expected.size()) << size;
    EXPECT_EQ(stream.size(), BrelunFileIO::parityStreamSize(size, 65536, 2048, 16));
    EXPECT_TRUE(stream == expected) << size;
  }
}

// Parity positions do not depend on how the data was cut into buffers, also
// when buffers end at odd offsets or a cluster ends inside a buffer.
TEST(TqfsParityStream, BufferSplitsDoNotChangeTheStream) {
  const Geometry g = kSmall;
  const std::vector<std::vector<size_t>> splits = {
      {1}, {3}, {64}, {g.cluster()}, {g.cluster() - 1}, {g.cluster() + 5}, {7, 130, 1, 2048, 33}, {g.parity() * 3 + 1}};
  for (size_t size : {size_t{1}, size_t{63}, size_t{65}, g.cluster(), g.cluster() + 1, 5 * g.cluster() + 777}) {
    Bytes data = randomBytes(size, static_cast<uint32_t>(size) * 7);
    Bytes expected = referenceStream(data, g);
    for (const auto& split : splits) {
      if (split[0] >= 2 * g.cluster()) continue;
      EXPECT_TRUE(writeInBuffers(data, g, split) == expected) << "size " << size << " split " << split[0];
    }
  }
}

TEST(TqfsParityStream, ClusterEndInsideABufferDividesIt) {
  const Geometry g = kSmall;
  Util::CalcParity calc(g.n, g.k, g.symbol);
  Bytes first = randomBytes(g.cluster() - 10, 1);
  size_t divided = 99;
  EXPECT_FALSE(calc.addDataSymbol(first.data(), first.size(), divided));
  EXPECT_EQ(divided, 0u);
  Bytes second = randomBytes(25, 2);
  EXPECT_TRUE(calc.addDataSymbol(second.data(), second.size(), divided));
  EXPECT_EQ(divided, 10u);
  uint8_t* parity = nullptr;
  size_t length = 0;
  calc.getParity(parity, length);
  EXPECT_EQ(length, g.parity());
  // The 15 bytes after the cluster end already belong to the next cluster.
  EXPECT_EQ(calc.clusterPosition(), 15u);
  calc.getParity(parity, length);
  ASSERT_EQ(length, static_cast<size_t>(g.symbol));
  for (size_t i = 0; i < 15; ++i) EXPECT_EQ(parity[i], second[10 + i]);
}

// One calculator through files of many sizes, as a writer that goes on to
// the next file: nothing of an earlier file's parity may remain, whether it
// filled the accumulators, wrapped in them or touched only their start.
TEST(TqfsParityStream, ACalculatorReusedAfterResetStartsClean) {
  const Geometry g = kSmall;
  Util::CalcParity calc(g.n, g.k, g.symbol);
  const size_t sizes[] = {g.cluster() * 3 + 5, 1, g.parity() + 7, g.cluster(), 3, g.cluster() - 1, 200, 2};
  uint32_t seed = 40;
  for (size_t size : sizes) {
    const Bytes data = randomBytes(size, seed++);
    EXPECT_TRUE(writeWith(calc, data, {50, 13}) == referenceStream(data, g)) << "file of " << size << " bytes";
  }
}

// The next file's calculator may get the accumulators an ended one used:
// they must come to it as clean as new ones, small file or large.
TEST(TqfsParityStream, ACalculatorAfterAnEndedOneStartsClean) {
  const Geometry g = kSmall;
  uint32_t seed = 70;
  for (size_t size : {size_t{3}, g.parity() + 7, g.cluster() - 1, size_t{1}, g.cluster(), size_t{200}}) {
    {
      // A writer that ends holding parity in both accumulators (a failed or
      // cancelled file): a whole cluster and the start of the next.
      Util::CalcParity ended(g.n, g.k, g.symbol);
      const Bytes junk = randomBytes(g.cluster() + 1 + size % 97, seed + 100);
      size_t divided = 0;
      ended.addDataSymbol(junk.data(), junk.size(), divided);
    }
    const Bytes data = randomBytes(size, seed++);
    Util::CalcParity calc(g.n, g.k, g.symbol);
    EXPECT_TRUE(writeWith(calc, data, {50, 13}) == referenceStream(data, g)) << "file of " << size << " bytes";
  }
}

TEST(TqfsParityStream, NothingWrittenGivesNoParity) {
  Util::CalcParity calc(kSmall.n, kSmall.k, kSmall.symbol);
  uint8_t* parity = nullptr;
  size_t length = 1;
  calc.getParity(parity, length);
  EXPECT_EQ(length, 0u);
  calc.getParity(parity, length);
  EXPECT_EQ(length, 0u);
}

// After an append the stream equals that of the whole file written at once.
TEST(TqfsParityStream, AppendEqualsOnePassWrite) {
  struct Case {
    Geometry g;
    size_t old, extra, buffer;
  };
  const size_t KiB = 1024, MiB = 1 << 20;
  const Case cases[] = {
      {kReal, 100 * KiB, 300 * KiB, 32 * MiB},           // the 100 KiB case: 128 KiB loaded, 36 KiB taken out
      {kReal, 128 * KiB, 64 * KiB + 3, 32 * MiB},        // RUB-aligned end
      {kSmall, kSmall.cluster(), 100, 70},               // ends on a cluster
      {kSmall, 3 * kSmall.cluster() + 200, 5000, 333},   // beyond a cluster, inside a RUB
      {kSmall, 3 * kSmall.cluster() + 250, 3, 1000},     // a short append
      {kSmall, 17, 2 * kSmall.cluster(), kSmall.cluster() + 9},
  };
  for (const Case& c : cases) {
    Bytes all = randomBytes(c.old + c.extra, static_cast<uint32_t>(c.old * 31 + c.extra));
    Bytes old(all.begin(), all.begin() + static_cast<long>(c.old));
    Bytes extra(all.begin() + static_cast<long>(c.old), all.end());
    Bytes oldStream = writeInBuffers(old, c.g, {c.buffer});
    ASSERT_TRUE(oldStream == referenceStream(old, c.g));
    Bytes appended = appendTo(old, oldStream, extra, c.g, c.buffer);
    EXPECT_TRUE(appended == referenceStream(all, c.g)) << "old " << c.old << " extra " << c.extra;
  }
}

TEST(TqfsParityStream, XorIntoMatchesByteLoopAtAnyAlignment) {
  Bytes src = randomBytes(70000, 5);
  for (size_t shift : {0u, 1u, 3u, 32u}) {
    for (size_t len : {0u, 1u, 63u, 1024u, 4096u + 7, 65536u}) {
      alignas(64) static uint8_t acc[70000 + 64];
      Bytes expect(len);
      for (size_t i = 0; i < len; ++i) {
        acc[shift + i] = static_cast<uint8_t>(i * 13);
        expect[i] = static_cast<uint8_t>(i * 13) ^ src[shift + i];
      }
      BrelunFileIO::xorInto(acc + shift, src.data() + shift, len);
      EXPECT_TRUE(std::equal(expect.begin(), expect.end(), acc + shift)) << shift << " " << len;
    }
  }
}

}  // namespace
