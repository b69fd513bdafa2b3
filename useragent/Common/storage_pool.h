// Large buffer storage kept for the next writer instead of going back to the
// system at each file close.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace BrelunFileIO::storage_pool {

// A few blocks of one kind kept for reuse, matched by their exact size. The
// owner decides what is worth keeping and how a block is made and freed.
class KeptBlocks {
 public:
  explicit KeptBlocks(size_t max_kept) : max_(max_kept) {}
  // A kept block of exactly `bytes`, or nullptr.
  uint8_t* take(size_t bytes);
  // False when enough are kept already: the caller frees the block.
  bool keep(uint8_t* block, size_t bytes);
  size_t size() const;

 private:
  const size_t max_;
  mutable std::mutex mu_;
  std::vector<std::pair<size_t, uint8_t*>> kept_;
};

// Storage of exactly `bytes` bytes, contents undefined: kept storage of that
// size when there is some, else new.
uint8_t* take(size_t bytes);

// Storage from take(). Large storage with few pages in memory is kept for
// the next take(); anything else goes back to the system.
void give(uint8_t* storage, size_t bytes);

// How many are kept now (tests).
size_t kept();

}  // namespace BrelunFileIO::storage_pool
