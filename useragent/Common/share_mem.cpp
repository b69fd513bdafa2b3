/*
 * Carries a table through a named POSIX shared-memory object. create reserves a free name and
 * keeps no descriptor; write or map opens that name again and maps it, and unmap removes both
 * mapping and name. Without a successful create, write and map fail with ENOENT. Each object holds
 * one view at a time, and a new mapping drops the old one first, so a view pointer must not be
 * kept across these calls.
 */
#include "share_mem.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "jexmount/fuse_calls.h"
#include "ua_log.h"

namespace {

uint64_t page_round(uint64_t length) {
  // With 4096-byte pages 1 becomes 4096, 4096 stays, 4097 becomes 8192, and 0 stays 0.
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  return (length + page - 1) / page * page;
}

}  // namespace

ShareMem::ShareMem(const std::string& baseName) : m_baseName(baseName) {}

ShareMem::~ShareMem() { unmap(); }

std::string ShareMem::engineBaseName() { return "/wqd_" + fuse_get_device_name() + "_"; }

bool ShareMem::create() {
  // Exclusive and closed to others; a name that exists is skipped, any
  // other refusal ends the search, and so does a bounded number of names.
  for (uint32_t i = 0; i < kMaxNameTries; ++i) {
    const std::string name = m_baseName + std::to_string(i);
    const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      // The object lives on under its name without a descriptor, with length zero until write
      // sizes it.
      close(fd);
      m_name = name;
      return true;
    }
    const int err = errno;
    UA_LOG_SDKC(UaLog::WARN, L"shm_open(%hs) errno=%d", name.c_str(), err);
    if (err != EEXIST) return false;
  }
  return false;
}

bool ShareMem::write(const void* data, uint64_t length, uint64_t bytes) {
  if (m_name.empty()) {
    errno = ENOENT;
    return false;
  }
  const uint64_t len = page_round(length);
  if (len == 0) return true;
  if (bytes > len || (bytes > 0 && data == nullptr)) {
    errno = EINVAL;
    return false;
  }
  if (m_mapped) {
    munmap(m_view, m_length);
    m_mapped = false;
    m_view = nullptr;
  }
  m_fd = shm_open(m_name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (m_fd < 0) {
    UA_LOG_SDKC(UaLog::ERR, L"shm_open(%hs) errno=%d", m_name.c_str(), errno);
    return false;
  }
  // Must come before the copy: touching mapped pages beyond the end of the object raises SIGBUS.
  if (ftruncate(m_fd, static_cast<off_t>(len)) != 0) {
    UA_LOG_SDKC(UaLog::ERR, L"shm_open(%hs) errno=%d", m_name.c_str(), errno);
    close(m_fd);
    m_fd = -1;
    return false;
  }
  void* v = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, 0);
  if (v == MAP_FAILED) {
    // Saved because logging and close may change errno before the caller reads it.
    const int err = errno;
    UA_LOG_SDKC(UaLog::ERR, L"mmap(%hs) errno=%d", m_name.c_str(), err);
    close(m_fd);
    m_fd = -1;
    errno = err;
    return false;
  }
  m_view = v;
  m_mapped = true;
  m_length = len;
  if (bytes > 0) std::memcpy(m_view, data, bytes);
  // The mapping stays valid without the descriptor.
  close(m_fd);
  m_fd = -1;
  return true;
}

void* ShareMem::map(uint64_t length) {
  if (m_name.empty()) {
    errno = ENOENT;
    return nullptr;
  }
  const uint64_t len = page_round(length);
  if (len == 0) {
    errno = EINVAL;
    return nullptr;
  }
  if (m_mapped) {
    munmap(m_view, m_length);
    m_mapped = false;
    m_view = nullptr;
  }
  // Nothing here sizes the object, so it must already cover the pages that will be read.
  m_fd = shm_open(m_name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (m_fd < 0) {
    UA_LOG_SDKC(UaLog::ERR, L"shm_open(%hs) errno=%d", m_name.c_str(), errno);
    return nullptr;
  }
  void* v = mmap(nullptr, len, PROT_READ, MAP_SHARED, m_fd, 0);
  const int err = errno;
  close(m_fd);
  m_fd = -1;
  if (v == MAP_FAILED) {
    UA_LOG_SDKC(UaLog::ERR, L"mmap(%hs) errno=%d", m_name.c_str(), err);
    errno = err;
    return nullptr;
  }
  m_view = v;
  m_mapped = true;
  m_length = len;
  return m_view;
}

void ShareMem::unmap() {
  if (m_fd >= 0) {
    close(m_fd);
    m_fd = -1;
  }
  if (m_mapped) {
    if (munmap(m_view, m_length) != 0) UA_LOG_SDKC(UaLog::ERR, L"shm munmap(%hs) errno=%d", m_name.c_str(), errno);
    m_mapped = false;
    m_view = nullptr;
    m_length = 0;
  }
  // Runs even when nothing is mapped. Clearing the name makes a second unmap, such as the
  // destructor's, do nothing.
  if (!m_name.empty()) {
    if (shm_unlink(m_name.c_str()) != 0) UA_LOG_SDKC(UaLog::ERR, L"shm_unlink(%hs) errno=%d", m_name.c_str(), errno);
    m_name.clear();
  }
}

void ShareMem::copy_name(char* buffer, size_t size) const {
  if (buffer == nullptr || size == 0) return;
  // A buffer of 8 takes at most 7 characters and the terminator.
  const size_t n = std::min(m_name.size(), size - 1);
  std::memcpy(buffer, m_name.data(), n);
  buffer[n] = '\0';
}
