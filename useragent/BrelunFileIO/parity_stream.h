// XOR parity of a user-data file and the layout of its parity stream.
//
// The file's data is cut into clusters of K symbols (one symbol = one RUB);
// each cluster gets (N - K) symbols of parity: byte i of a cluster's parity
// is the XOR of every data byte whose cluster offset is i modulo the parity
// size. The stream holds the parity blocks in cluster order, the last
// incomplete cluster's parity shortened to whole symbols when its data is
// shorter than a parity block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace BrelunFileIO {

// Parity geometry of the process. Set by computeParityConstants once the RUB
// size and the write policy are known; the initial values are those of a
// 64 KiB RUB and the default policy.
extern int64_t PARITY_TOTALSYMBOLS;         // N, symbols per write cluster
extern int64_t PARITY_PARITYSYMBOLS;        // N - K
extern int64_t PARITY_DATASYMBOLS;          // K
extern int64_t PARITY_PARITYSYMBOLS_BYTES;  // P, bytes of one parity block
extern int64_t PARITY_DATASYMBOLS_BYTES;    // C, bytes of one data cluster

// Recomputes the five constants from TqfsCtrlVolume's write cluster and
// parity-in-cluster blocks and USBManager's blocks per RUB.
void computeParityConstants();

// "*ECC_Parity_V100_N=<N>_K=<K>" of the current constants.
std::string parityStreamIdentifier();
std::wstring parityStreamIdentifierW();
// The stream of `filePath`: filePath + "#" + identifier.
std::string parityStreamPath(const std::string& filePath);
std::wstring parityStreamPathW(const std::wstring& filePath);

// Bytes of the parity stream of a file of `fileSize` bytes: k x P, plus
// min(P, the last incomplete cluster rounded up to whole symbols).
uint64_t parityStreamSize(uint64_t fileSize, uint64_t symbolBytes, uint64_t dataSymbols, uint64_t paritySymbols);
// The same with the process's constants and RUB.
uint64_t parityStreamSize(uint64_t fileSize);

// XORs `len` bytes of `src` into `acc`.
void xorInto(uint8_t* acc, const uint8_t* src, size_t len);

}  // namespace BrelunFileIO

namespace Util {

// Parity of one file, fed in file order. Not thread-safe: the engine hands it
// from one parity thread to the next, in buffer order.
class CalcParity {
 public:
  CalcParity(int N, int K, int symbolBytes);
  virtual ~CalcParity();
  CalcParity(const CalcParity&) = delete;
  CalcParity& operator=(const CalcParity&) = delete;

  // Positions and flags cleared, both accumulators zeroed.
  void reset();
  // XORs `length` bytes in. True when a cluster completed in this call; then
  // `dividedPosition` is the number of this call's bytes that belong to the
  // completed cluster (0 otherwise). Bytes after the cluster end start the
  // next cluster. One call completes at most one cluster (std::length_error).
  bool addDataSymbol(const uint8_t* data, size_t length, size_t& dividedPosition);
  // Hands out the current parity: a completed cluster's whole block, or the
  // incomplete cluster's parity rounded up to symbols (0 bytes when nothing
  // is held). The pointer stays valid until the next add or get.
  void getParity(uint8_t*& parity, size_t& length);
  // Resuming a file of `fileSize` bytes whose stream ends in the incomplete
  // cluster's `length` parity bytes: loads them. Returns the cluster index.
  uint64_t setupLastIncompleteParity(uint64_t fileSize, const uint8_t* parity, uint64_t length);
  // Removes the contribution of the file's partial last RUB (fileSize mod
  // symbol bytes of `rubData`), which is then written again from its start.
  void setupLastIncompleteRUBParity(uint64_t fileSize, const uint8_t* rubData);

  int totalSymbols() const { return n_; }
  int dataSymbols() const { return k_; }
  int symbolBytes() const { return symbolBytes_; }
  size_t clusterBytes() const { return clusterBytes_; }
  size_t parityBytes() const { return parityBytes_; }
  size_t clusterPosition() const { return clusterPos_; }
  size_t parityPosition() const { return parityPos_; }

 private:
  // Accumulators are private anonymous mappings of `bytes`, zero without
  // being written. Each remembers how far from its start it may hold
  // non-zero bytes, so clearing it writes only that much.
  struct MapDeleter {
    MapDeleter() : bytes(0), dirty(0) {}
    explicit MapDeleter(size_t mapped) : bytes(mapped), dirty(0) {}
    void operator()(uint8_t* p) const;
    size_t bytes;
    size_t dirty;
  };
  using Accumulator = std::unique_ptr<uint8_t, MapDeleter>;

  static Accumulator allocAccumulator(size_t bytes);
  static void clear(Accumulator& acc);
  // accumulate() into `acc`, remembering the bytes it may have changed.
  size_t accumulateInto(Accumulator& acc, size_t pos, const uint8_t* data, size_t length) const;

  // XORs data into `acc` from parity position `pos`, wrapping at the parity
  // size; returns the new position.
  size_t accumulate(uint8_t* acc, size_t pos, const uint8_t* data, size_t length) const;

  int n_;
  int k_;
  int paritySymbols_;
  int symbolBytes_;
  size_t clusterBytes_;
  size_t parityBytes_;
  bool handedOut_ = false;
  size_t parityPos_ = 0;
  size_t clusterPos_ = 0;
  bool clusterCompleted_ = false;
  bool dataAdded_ = false;
  Accumulator current_;
  Accumulator next_;
};

}  // namespace Util
