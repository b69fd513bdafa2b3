#include "storage_pool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <mutex>
#include <utility>
#include <vector>

namespace BrelunFileIO::storage_pool {
namespace {

// Every file writer sets up a ring of 32 MiB buffers and drops it at close.
// Mapping, faulting in and unmapping them cost a small file more CPU than
// its data; kept storage skips all three.
constexpr size_t kMinBytes = size_t{1} << 20;
// Enough for one writer's ring and read buffer.
constexpr size_t kMaxKept = 8;
// Storage that a large write has filled goes back to the system, so an idle
// mount does not hold its pages.
constexpr size_t kMaxResidentBytes = size_t{2} << 20;

// Never destroyed: buffers may still be given back while the process exits.
KeptBlocks* g_kept = new KeptBlocks(kMaxKept);

bool few_pages_resident(const uint8_t* storage, size_t bytes) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t first = reinterpret_cast<uintptr_t>(storage) / page * page;
  const uintptr_t end = reinterpret_cast<uintptr_t>(storage) + bytes;
  const size_t span = end - first;
  std::vector<unsigned char> in_core((span + page - 1) / page);
  if (::mincore(reinterpret_cast<void*>(first), span, in_core.data()) != 0) return false;
  size_t resident = 0;
  for (unsigned char c : in_core) {
    if ((c & 1) != 0 && (resident += page) > kMaxResidentBytes) return false;
  }
  return true;
}

}  // namespace

uint8_t* KeptBlocks::take(size_t bytes) {
  std::lock_guard<std::mutex> g(mu_);
  for (auto it = kept_.begin(); it != kept_.end(); ++it) {
    if (it->first != bytes) continue;
    uint8_t* block = it->second;
    kept_.erase(it);
    return block;
  }
  return nullptr;
}

bool KeptBlocks::keep(uint8_t* block, size_t bytes) {
  std::lock_guard<std::mutex> g(mu_);
  if (kept_.size() >= max_) return false;
  kept_.emplace_back(bytes, block);
  return true;
}

size_t KeptBlocks::size() const {
  std::lock_guard<std::mutex> g(mu_);
  return kept_.size();
}

uint8_t* take(size_t bytes) {
  if (bytes >= kMinBytes) {
    if (uint8_t* storage = g_kept->take(bytes)) return storage;
  }
  return new uint8_t[bytes];
}

void give(uint8_t* storage, size_t bytes) {
  if (storage == nullptr) return;
  if (bytes >= kMinBytes && few_pages_resident(storage, bytes) && g_kept->keep(storage, bytes)) return;
  delete[] storage;
}

size_t kept() { return g_kept->size(); }

}  // namespace BrelunFileIO::storage_pool
