// Large buffer storage kept for the next writer instead of going back to the
// system at each file close.
#pragma once

#include <cstddef>
#include <cstdint>

namespace BrelunFileIO::storage_pool {

// Storage of exactly `bytes` bytes, contents undefined: kept storage of that
// size when there is some, else new.
uint8_t* take(size_t bytes);

// Storage from take(). Large storage with few pages in memory is kept for
// the next take(); anything else goes back to the system.
void give(uint8_t* storage, size_t bytes);

// How many are kept now (tests).
size_t kept();

}  // namespace BrelunFileIO::storage_pool
