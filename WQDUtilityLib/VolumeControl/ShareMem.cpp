/*
 * Claims a shared-memory name, fills or maps the region behind it, and removes the name at the
 * end. Only the name is kept between calls: writing, mapping and asking for the size each open the
 * region again, so create has to succeed first. An object holds one mapping at a time, and a
 * pointer it handed out ends with the next write, map or unmap, or with the object.
 */
#include "ShareMem.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "DriveControlLog.h"

namespace WqdUtilityLib {

namespace {

// Marks "nothing mapped"; it must equal the initial value of mapped_ in the header, or release
// would unmap an address that was never mapped.
void* const kNoMapping = reinterpret_cast<void*>(-1);

// With 4096-byte pages, 5000 becomes 8192 and 4096 stays; 0 stays 0.
size_t pageMultiple(size_t n) {
  const long page = ::sysconf(_SC_PAGESIZE);
  const size_t p = page > 0 ? static_cast<size_t>(page) : 4096;
  return (n + p - 1) / p * p;
}

}  // namespace

ShareMem::ShareMem(const std::string& baseName) : base_(baseName) {}

ShareMem::~ShareMem() { unmap(); }

// Regions are only for this tool and the mount process, which runs as root:
// created 0600 and exclusively, so a region planted by someone else is never used.
bool ShareMem::create() {
  for (unsigned counter = 0; counter < kMaxNames; ++counter) {
    const std::string candidate = base_ + std::to_string(counter);
    const int fd = ::shm_open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) {
      ::close(fd);
      // Set only on success, so after a failed first create there is no name for unmap to remove.
      name_ = candidate;
      return true;
    }
    // Copied at once, as building the log line may change errno.
    const int err = errno;
    DC_LOG(LEVEL_I, L"shm_open(%hs) errno=%d", candidate.c_str(), err);
    // Only a name already in use is worth another try.
    if (err != EEXIST) return false;
  }
  return false;
}

bool ShareMem::write(const void* data, size_t regionSize, size_t dataLength) {
  release();
  const int fd = ::shm_open(name_.c_str(), O_RDWR | O_NOFOLLOW, 0600);
  if (fd < 0) {
    DC_LOG(LEVEL_I, L"shm_open(%hs) errno=%d", name_.c_str(), errno);
    return false;
  }
  const size_t size = pageMultiple(regionSize);
  bool ok = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
  if (!ok) DC_LOG(LEVEL_I, L"ftruncate(%hs) errno=%d", name_.c_str(), errno);
  // mmap refuses a length of 0, so an empty region counts as written without a mapping or a copy.
  if (ok && size != 0) {
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
      DC_LOG(LEVEL_I, L"mmap(%hs) errno=%d", name_.c_str(), errno);
      ok = false;
    } else {
      std::memcpy(p, data, std::min(size, dataLength));
      // The mapping outlives the descriptor closed below and stays until release.
      mapped_ = p;
      mappedLength_ = size;
    }
  }
  ::close(fd);
  return ok;
}

const void* ShareMem::map(size_t length) {
  release();
  const int fd = ::shm_open(name_.c_str(), O_RDONLY | O_NOFOLLOW, 0600);
  if (fd < 0) {
    DC_LOG(LEVEL_I, L"shm_open(%hs) errno=%d", name_.c_str(), errno);
    return nullptr;
  }
  const size_t size = pageMultiple(length);
  // The volume sized the region; a mapping past its end would fault on access.
  struct stat st {};
  // The size is checked against the length asked for, not the rounded one: a region of 5000 bytes
  // serves a request for 5000, though 8192 are mapped, because the rest of its last page can still
  // be read.
  if (size == 0 || ::fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) < length) {
    DC_LOG(LEVEL_I, L"mmap(%hs) errno=%d", name_.c_str(), size == 0 ? EINVAL : ERANGE);
    ::close(fd);
    return nullptr;
  }
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (p == MAP_FAILED) {
    DC_LOG(LEVEL_I, L"mmap(%hs) errno=%d", name_.c_str(), errno);
    return nullptr;
  }
  mapped_ = p;
  mappedLength_ = size;
  return p;
}

void ShareMem::release() {
  if (fd_ != -1) {
    ::close(fd_);
    fd_ = -1;
  }
  if (mapped_ != kNoMapping) {
    ::munmap(mapped_, mappedLength_);
    mapped_ = kNoMapping;
    mappedLength_ = 0;
  }
}

// The name is forgotten even when shm_unlink fails, so a second call, such as the destructor's,
// does nothing and returns 0.
int ShareMem::unmap() {
  release();
  if (name_.empty()) return 0;
  const int r = ::shm_unlink(name_.c_str());
  name_.clear();
  return r;
}

// Returns the full length of the name; a result of `length` or more means it was cut.
int ShareMem::copy_name(char* buffer, size_t length) const { return std::snprintf(buffer, length, "%s", name_.c_str()); }

// A region that cannot be opened or examined also gives 0.
size_t ShareMem::regionSize() const {
  const int fd = ::shm_open(name_.c_str(), O_RDONLY | O_NOFOLLOW, 0600);
  if (fd < 0) return 0;
  struct stat st {};
  const size_t size = ::fstat(fd, &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
  ::close(fd);
  return size;
}

}  // namespace WqdUtilityLib
