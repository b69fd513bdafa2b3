/*
 * Bounds-checked copying into a block of fixed length; a range that does not fit throws before any
 * byte moves.
 */
#include "BinaryBuffer.h"

#include <cstring>
#include <stdexcept>

namespace JEXUtility {

void BinaryBuffer::copy_data(size_t position, const void* source, size_t count) {
  // Subtracting from length_ instead of adding to position keeps a huge count from wrapping round
  // and passing the test.
  if (position > length_ || count > length_ - position) throw std::length_error("BinaryBuffer::copy_data(): size over.");
  if (count != 0) std::memcpy(data_.get() + position, source, count);
}

}  // namespace JEXUtility
