// The owned byte block a binary frame carries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "CommonObject.h"

namespace JEXUtility {

class BinaryBuffer : public CommonObject {
 public:
  BinaryBuffer() = default;
  // A block of `length` bytes, ready for copy_data.
  explicit BinaryBuffer(uint64_t length) : length_(length), data_(length ? new uint8_t[length] : nullptr) {}

  void copy_data(size_t position, const void* source, size_t count);

  uint64_t length_ = 0;
  std::unique_ptr<uint8_t[]> data_;
};

}  // namespace JEXUtility
