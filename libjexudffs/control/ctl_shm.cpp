// The shared-memory transfer of the control commands' bulk data. The object
// is the caller's: opened, never created, only when it belongs to the
// caller's user (the file system runs as root and every mount is open to all
// users, so a name alone must not reach someone else's object).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ctl_handlers.h"
#include "kvxudfsr/process.h"
#include "log.h"

using namespace kvxudfsr;

namespace {

// A name the caller may give: "/name" within its field, no other slash.
bool valid_name(const char* name, size_t size) {
  if (name == nullptr) return false;
  const size_t n = strnlen(name, size);
  return n > 1 && n < size && name[0] == '/' && std::memchr(name + 1, '/', n - 1) == nullptr;
}

// Whose objects the caller may name: *any for root and for the agents of
// this process, else objects of *uid. A caller that cannot be told (no
// context) may name only objects of this process's own user.
bool caller_owner(int pid, uid_t* uid, bool* any) {
  *any = false;
  if (pid == getpid()) {
    *any = true;
    return true;
  }
  if (pid <= 0) {
    *uid = geteuid();
    return true;
  }
  if (kvxudfsr_process_uid(pid, uid) != 0) return false;
  *any = *uid == 0;
  return true;
}

void open_failed() {
  KVX_LOG(kErr, kModFs, "shm_open fd invalid");
  KVX_LOG(kErr, kModFs, "can't open shm");
}

void allocate_failed(const char* what) {
  KVX_LOG(kErr, kModFs, "%s", what);
  KVX_LOG(kErr, kModFs, "can't allocate shm");
}

// Opens the caller's object and makes sure it holds `length` bytes: a
// result may grow it to exactly that, an input must have them already.
// The descriptor, or -1 (logged).
int open_object(const char* name, size_t name_size, size_t length, bool may_grow, int pid) {
  uid_t uid = 0;
  bool any = false;
  if (!valid_name(name, name_size) || !caller_owner(pid, &uid, &any)) {
    open_failed();
    return -1;
  }
  const int fd = shm_open(name, O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) {
    open_failed();
    return -1;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (!any && st.st_uid != uid)) {
    KVX_LOG(kErr, kModFs, "shm %s is not the caller's (uid=%u owner=%u)", name, static_cast<unsigned>(uid),
            static_cast<unsigned>(st.st_uid));
    open_failed();
    close(fd);
    return -1;
  }
  if (static_cast<uint64_t>(st.st_size) < length) {
    if (!may_grow || ftruncate(fd, static_cast<off_t>(length)) != 0) {
      allocate_failed("ftruncate err");
      close(fd);
      return -1;
    }
  }
  return fd;
}

void* map_object(int fd, size_t length) {
  void* map = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (map == MAP_FAILED) {
    allocate_failed("mmap err");
    return nullptr;
  }
  return map;
}

}  // namespace

extern "C" {

int kvxudfsr_shm_transfer(const char* name, size_t name_size, void* data, size_t length, int to_shm, int pid) {
  if (length == 0) return 0;
  if (data == nullptr) return EINVAL;
  const int fd = open_object(name, name_size, length, to_shm != 0, pid);
  if (fd < 0) return EINVAL;
  void* map = map_object(fd, length);
  if (map == nullptr) return EINVAL;
  if (to_shm)
    std::memcpy(map, data, length);
  else
    std::memcpy(data, map, length);
  if (munmap(map, length) != 0) KVX_LOG(kErr, kModFs, "can't munmap shm");
  return 0;
}

int kvxudfsr_shm_map(const char* name, size_t name_size, size_t length, int pid, struct kvxudfsr_shm_mapping* out) {
  if (out == nullptr || length == 0) return EINVAL;
  out->addr = nullptr;
  out->length = 0;
  const int fd = open_object(name, name_size, length, true, pid);
  if (fd < 0) return EINVAL;
  void* map = map_object(fd, length);
  if (map == nullptr) return EINVAL;
  out->addr = map;
  out->length = length;
  return 0;
}

void kvxudfsr_shm_unmap(struct kvxudfsr_shm_mapping* mapping) {
  if (mapping == nullptr || mapping->addr == nullptr) return;
  if (munmap(mapping->addr, mapping->length) != 0) KVX_LOG(kErr, kModFs, "can't munmap shm");
  mapping->addr = nullptr;
  mapping->length = 0;
}

}  // extern "C"
