// A POSIX shared-memory region that carries one control command's large
// result or argument between a tool and the mounted volume.
#pragma once

#include <cstddef>
#include <string>

namespace WqdUtilityLib {

class ShareMem {
 public:
  explicit ShareMem(const std::string& baseName);
  virtual ~ShareMem();
  ShareMem(const ShareMem&) = delete;
  ShareMem& operator=(const ShareMem&) = delete;

  // Creates a new, empty region named base name + the first free counter.
  bool create();
  // Sizes the region to `regionSize` (raised to whole pages) and copies
  // min(that, dataLength) bytes of `data` into it.
  bool write(const void* data, size_t regionSize, size_t dataLength);
  // Maps `length` bytes (raised to whole pages) read-only; null on failure.
  const void* map(size_t length);
  // Unmaps and removes the region; the shm_unlink result.
  int unmap();
  int copy_name(char* buffer, size_t length) const;
  const std::string& name() const { return name_; }
  // Bytes of the region as it stands (0 when it has not been sized).
  size_t regionSize() const;

  // Names tried before create gives up.
  static constexpr unsigned kMaxNames = 1024;

 private:
  void release();

  std::string base_;
  std::string name_;
  int fd_ = -1;
  size_t mappedLength_ = 0;
  void* mapped_ = reinterpret_cast<void*>(-1);
};

}  // namespace WqdUtilityLib
