#include "parity_stream.h"

#include <isa-l/raid.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "ctrl_volume.h"
#include "storage_pool.h"
#include "usb_manager.h"

namespace BrelunFileIO {

int64_t PARITY_TOTALSYMBOLS = 2064;
int64_t PARITY_PARITYSYMBOLS = 2064 - 2048;
int64_t PARITY_DATASYMBOLS = 2048;
int64_t PARITY_PARITYSYMBOLS_BYTES = (2064 - 2048) * 65536LL;
int64_t PARITY_DATASYMBOLS_BYTES = 2048 * 65536LL;

void computeParityConstants() {
  const int64_t rubBlocks = static_cast<int64_t>(USBManager::m_pddBlockPerRUB);
  const int64_t rubBytes = rubBlocks * 2048;
  PARITY_TOTALSYMBOLS = TqfsCtrlVolume::m_writeClusterBlocks / rubBlocks;
  PARITY_PARITYSYMBOLS = TqfsCtrlVolume::m_parityInClusterBlocks / rubBlocks;
  PARITY_DATASYMBOLS = PARITY_TOTALSYMBOLS - PARITY_PARITYSYMBOLS;
  PARITY_PARITYSYMBOLS_BYTES = PARITY_PARITYSYMBOLS * rubBytes;
  PARITY_DATASYMBOLS_BYTES = PARITY_DATASYMBOLS * rubBytes;
}

std::string parityStreamIdentifier() {
  return "*ECC_Parity_V100_N=" + std::to_string(PARITY_TOTALSYMBOLS) + "_K=" + std::to_string(PARITY_DATASYMBOLS);
}

std::wstring parityStreamIdentifierW() {
  std::string id = parityStreamIdentifier();
  return std::wstring(id.begin(), id.end());
}

std::string parityStreamPath(const std::string& filePath) { return filePath + "#" + parityStreamIdentifier(); }

std::wstring parityStreamPathW(const std::wstring& filePath) { return filePath + L"#" + parityStreamIdentifierW(); }

uint64_t parityStreamSize(uint64_t fileSize, uint64_t symbolBytes, uint64_t dataSymbols, uint64_t paritySymbols) {
  const uint64_t c = dataSymbols * symbolBytes;
  const uint64_t p = paritySymbols * symbolBytes;
  if (c == 0 || p == 0) return 0;
  const uint64_t k = fileSize / c;
  const uint64_t l = fileSize % c;
  uint64_t size = k * p;
  if (l != 0) size += std::min(p, (l + symbolBytes - 1) / symbolBytes * symbolBytes);
  return size;
}

uint64_t parityStreamSize(uint64_t fileSize) {
  return parityStreamSize(fileSize, USBManager::getRubBytes(), static_cast<uint64_t>(PARITY_DATASYMBOLS),
                          static_cast<uint64_t>(PARITY_PARITYSYMBOLS));
}

namespace {

constexpr uintptr_t kSimdAlign = 32;
// Below this the call overhead of the vector routine is not worth it.
constexpr size_t kSimdMin = 1024;
// Sources per vector call: a few cache-resident pointers, many slices.
constexpr int kMaxSlicesPerCall = 64;

bool simdAligned(const void* p) { return (reinterpret_cast<uintptr_t>(p) & (kSimdAlign - 1)) == 0; }

void xorWords(uint8_t* acc, const uint8_t* src, size_t len) {
  size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    uint64_t a, s;
    std::memcpy(&a, acc + i, 8);
    std::memcpy(&s, src + i, 8);
    a ^= s;
    std::memcpy(acc + i, &a, 8);
  }
  for (; i < len; ++i) acc[i] ^= src[i];
}

// acc ^= slices[0] ^ ... ^ slices[count-1], each `len` bytes, `stride` apart.
void xorSlices(uint8_t* acc, const uint8_t* data, size_t len, size_t stride, size_t count) {
  const size_t simdLen = len & ~static_cast<size_t>(63);
  const bool simd = simdLen >= kSimdMin && simdAligned(acc) && simdAligned(data) && stride % kSimdAlign == 0;
  size_t done = 0;
  while (done < count) {
    const size_t n = std::min<size_t>(count - done, kMaxSlicesPerCall);
    const uint8_t* first = data + done * stride;
    if (simd) {
      // isa-l writes the XOR of every source into the last pointer; the
      // accumulator is both the first source and the destination.
      void* array[kMaxSlicesPerCall + 2];
      array[0] = acc;
      for (size_t s = 0; s < n; ++s) array[1 + s] = const_cast<uint8_t*>(first + s * stride);
      array[n + 1] = acc;
      if (xor_gen(static_cast<int>(n + 2), static_cast<int>(simdLen), array) == 0) {
        if (simdLen < len) {
          for (size_t s = 0; s < n; ++s) xorWords(acc + simdLen, first + s * stride + simdLen, len - simdLen);
        }
        done += n;
        continue;
      }
    }
    for (size_t s = 0; s < n; ++s) xorWords(acc, first + s * stride, len);
    done += n;
  }
}

}  // namespace

void xorInto(uint8_t* acc, const uint8_t* src, size_t len) { xorSlices(acc, src, len, 0, 1); }

}  // namespace BrelunFileIO

namespace Util {

namespace {

// Every file's calculator maps two accumulators and unmaps them at its end;
// a small file's pair goes back zeroed to a few kept for the next file
// instead, which saves a map, page faults and an unmap with its TLB
// shootdown. A pair that much parity went through is unmapped as before, so
// an idle mount keeps few pages.
constexpr size_t kMaxKeptAccumulators = 4;
constexpr size_t kMaxKeptDirtyBytes = size_t{256} << 10;

// Never destroyed: calculators may still end while the process exits.
BrelunFileIO::storage_pool::KeptBlocks* g_kept = new BrelunFileIO::storage_pool::KeptBlocks(kMaxKeptAccumulators);

}  // namespace

void CalcParity::MapDeleter::operator()(uint8_t* p) const {
  if (p == nullptr) return;
  if (dirty <= kMaxKeptDirtyBytes) {
    std::memset(p, 0, dirty);  // kept accumulators are all zero
    if (g_kept->keep(p, bytes)) return;
  }
  ::munmap(p, bytes);
}

// A file's parity touches only as much of the accumulators as it has data;
// a small file must not pay for writing zeros over the whole parity size.
CalcParity::Accumulator CalcParity::allocAccumulator(size_t bytes) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t rounded = (std::max<size_t>(bytes, 1) + page - 1) / page * page;
  if (uint8_t* kept = g_kept->take(rounded)) return Accumulator(kept, MapDeleter{rounded});
  void* p = ::mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return Accumulator(static_cast<uint8_t*>(p), MapDeleter{rounded});
}

void CalcParity::clear(Accumulator& acc) {
  MapDeleter& d = acc.get_deleter();
  std::memset(acc.get(), 0, d.dirty);
  d.dirty = 0;
}

size_t CalcParity::accumulateInto(Accumulator& acc, size_t pos, const uint8_t* data, size_t length) const {
  MapDeleter& d = acc.get_deleter();
  // A run that wraps past the parity size may have changed all of it.
  const size_t end = pos + length > parityBytes_ ? parityBytes_ : pos + length;
  d.dirty = std::max(d.dirty, end);
  return accumulate(acc.get(), pos, data, length);
}

CalcParity::CalcParity(int N, int K, int symbolBytes)
    : n_(N),
      k_(K),
      paritySymbols_(N - K),
      symbolBytes_(symbolBytes),
      clusterBytes_(static_cast<size_t>(K) * static_cast<size_t>(symbolBytes)),
      parityBytes_(static_cast<size_t>(N - K) * static_cast<size_t>(symbolBytes)) {
  if (N <= K || K <= 0 || symbolBytes <= 0 || clusterBytes_ % parityBytes_ != 0) {
    throw std::invalid_argument("CalcParity: parity size must divide the cluster size");
  }
  current_ = allocAccumulator(parityBytes_);
  next_ = allocAccumulator(parityBytes_);
}

CalcParity::~CalcParity() = default;

void CalcParity::reset() {
  handedOut_ = false;
  parityPos_ = 0;
  clusterPos_ = 0;
  clusterCompleted_ = false;
  dataAdded_ = false;
  clear(current_);
  clear(next_);
}

size_t CalcParity::accumulate(uint8_t* acc, size_t pos, const uint8_t* data, size_t length) const {
  while (length > 0) {
    if (pos == 0 && length >= 2 * parityBytes_) {
      // Whole parity-sized slices fold into the accumulator in one pass.
      size_t slices = length / parityBytes_;
      BrelunFileIO::xorSlices(acc, data, parityBytes_, parityBytes_, slices);
      data += slices * parityBytes_;
      length -= slices * parityBytes_;
      continue;
    }
    size_t n = std::min(length, parityBytes_ - pos);
    BrelunFileIO::xorSlices(acc + pos, data, n, 0, 1);
    pos = (pos + n) % parityBytes_;
    data += n;
    length -= n;
  }
  return pos;
}

bool CalcParity::addDataSymbol(const uint8_t* data, size_t length, size_t& dividedPosition) {
  if (handedOut_) {
    handedOut_ = false;
    clear(next_);
  }
  dataAdded_ = true;
  clusterCompleted_ = false;
  dividedPosition = 0;

  size_t inCluster = length;
  if (clusterPos_ + length >= clusterBytes_) {
    inCluster = clusterBytes_ - clusterPos_;
    if (length - inCluster >= clusterBytes_) {
      throw std::length_error("CalcParity: one call completes more than one cluster");
    }
    dividedPosition = inCluster;
    clusterCompleted_ = true;
  }
  parityPos_ = accumulateInto(current_, parityPos_, data, inCluster);
  clusterPos_ = (clusterPos_ + inCluster) % clusterBytes_;
  if (clusterCompleted_) {
    // The parity size divides the cluster size: a new cluster starts at
    // parity position 0.
    const size_t rest = length - inCluster;
    parityPos_ = accumulateInto(next_, 0, data + inCluster, rest);
    clusterPos_ = rest;
  }
  return clusterCompleted_;
}

void CalcParity::getParity(uint8_t*& parity, size_t& length) {
  if (handedOut_) {
    clear(next_);
    if (clusterPos_ == 0) {
      parity = current_.get();
      length = 0;
      return;
    }
  }
  parity = current_.get();
  length = parityBytes_;
  if (!clusterCompleted_) {
    if (clusterPos_ == 0 || !dataAdded_) {
      length = 0;
    } else if (clusterPos_ < parityBytes_) {
      const size_t sym = static_cast<size_t>(symbolBytes_);
      length = (clusterPos_ + sym - 1) / sym * sym;
    }
  }
  clusterCompleted_ = false;
  std::swap(current_, next_);
  handedOut_ = true;
}

uint64_t CalcParity::setupLastIncompleteParity(uint64_t fileSize, const uint8_t* parity, uint64_t length) {
  clear(current_);
  clear(next_);
  if (parity != nullptr) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(length, parityBytes_));
    std::memcpy(current_.get(), parity, n);
    current_.get_deleter().dirty = n;
  }
  handedOut_ = false;
  clusterCompleted_ = false;
  clusterPos_ = fileSize % clusterBytes_;
  parityPos_ = clusterPos_ % parityBytes_;
  return fileSize / clusterBytes_;
}

void CalcParity::setupLastIncompleteRUBParity(uint64_t fileSize, const uint8_t* rubData) {
  const uint64_t sym = static_cast<uint64_t>(symbolBytes_);
  const size_t rubClusterPos = static_cast<size_t>((fileSize % clusterBytes_) / sym * sym);
  const size_t rubParityPos = static_cast<size_t>((fileSize % parityBytes_) / sym * sym);
  const size_t partial = static_cast<size_t>(fileSize % sym);
  // XOR is its own inverse: adding the bytes again takes them out.
  if (rubData != nullptr && partial != 0) accumulateInto(current_, rubParityPos, rubData, partial);
  clusterPos_ = rubClusterPos;
  parityPos_ = rubParityPos;
  dataAdded_ = false;
}

}  // namespace Util
