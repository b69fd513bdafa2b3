/*
 * Gives the disc writer one object per open file, with reads, writes, cuts and extent requests
 * that report failure as false or -1 instead of throwing. Setting the name sorts the path into a
 * cache file, a file of the mounted volume or an ordinary file, and that choice picks the calls
 * used to open, write, cut and close it. Positions of volume files live in m_filePointer, which is
 * -1 while nothing is open. Extent, parity and id requests go by path through fsctl, so the name
 * must be set before them. Failures keep errno in m_lastError, and most also pass it to
 * ZORMLastErrorManager.
 */
#include "tqfs_file.h"

#include <fcntl.h>
#include <jexmount/fuse_calls.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ctrl_volume.h"
#include "share_mem.h"
#include "ua_log.h"
#include "win_shims.h"
#include "writer_errors.h"

using ZORMWriterLastError::ZORMLastErrorManager;

namespace BrelunFileIO {

// Shared by all objects: createFile holds it from choosing the flags until the new descriptor is
// stored, so opens run one at a time.
std::recursive_mutex TQFSFile::m_exclusiveObjectOfOpen;

namespace {

// The distance from 1601 to 1970 in 100 ns ticks; setFileTime subtracts it to reach Unix time.
constexpr uint64_t kUnixEpochIn100ns = 116444736000000000ULL;

// Path components of `path` ("/a//b/" gives a, b).
std::vector<std::wstring> components(const std::wstring& path) {
  std::vector<std::wstring> out;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == L'/') ++i;
    size_t j = i;
    while (j < path.size() && path[j] != L'/') ++j;
    // A trailing slash leaves j equal to i, so no empty component is added; "" and "/" both give
    // an empty list.
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

// Without mappedOpen, createFile ignores the caller's access and disposition and opens with one
// fixed set of flags.
TQFSFile::TQFSFile(FS_TYPE type) : TQFSFile(false, type) {}

TQFSFile::TQFSFile(bool mappedOpen, FS_TYPE type)
    : m_discSpanInhibit(TqfsCtrlVolume::m_isDiscSpanInhibit), m_mappedOpen(mappedOpen), m_type(type) {}

// Closes whatever the reference count says, so a holder's addRef does not keep the descriptor open
// past the object's life.
TQFSFile::~TQFSFile() { closeDescriptor(); }

// An errno of 0 reaches the manager as EIO, so a failure is not reported there as success;
// m_lastError keeps the raw value.
void TQFSFile::record(int error) {
  m_lastError = error;
  ZORMLastErrorManager::set(error != 0 ? error : EIO);
}

// Compares whole components, not characters: with the folder "/tmp/c", "/tmp/c/x" matches but
// "/tmp/cd/x" does not. The comparison is textual, so ".." and links are not resolved here.
bool TQFSFile::isLocalCachePath(const std::wstring& path) {
  const std::wstring& folder = TqfsCtrlVolume::m_cacheFolderPath;
  std::vector<std::wstring> base = components(folder);
  // An empty setting names no folder: nothing is a cache file then.
  if (base.empty()) return false;
  std::vector<std::wstring> p = components(path);
  // The path must be longer than the folder's, so the cache folder itself is not a cache file.
  if (p.size() <= base.size()) return false;
  for (size_t i = 0; i < base.size(); ++i) {
    if (p[i] != base[i]) return false;
  }
  // The volume itself may lie below the cache folder (both under /tmp, say,
  // or reached through the agent's link): its files are never cache files.
  return get_volume_path(xercesc_x::w2c(path).c_str()).empty();
}

// Spreads the nine mode bits over three groups of five, other lowest. Mode 0644 gives owner read
// (bit 12) and write (bits 11, 13, 14), group read (bit 7) and other read (bit 2): 0x7884.
uint32_t TQFSFile::permissionFromMode(mode_t mode) {
  uint32_t p = 0;
  struct Class {
    mode_t r, w, x;
    int shift;  // bit of execute; write +1, read +2, change-attribute +3, delete +4
  };
  const Class classes[] = {{S_IRUSR, S_IWUSR, S_IXUSR, 10}, {S_IRGRP, S_IWGRP, S_IXGRP, 5}, {S_IROTH, S_IWOTH, S_IXOTH, 0}};
  for (const Class& c : classes) {
    if (mode & c.x) p |= 1u << c.shift;
    if (mode & c.w) p |= (1u << (c.shift + 1)) | (1u << (c.shift + 3)) | (1u << (c.shift + 4));
    if (mode & c.r) p |= 1u << (c.shift + 2);
  }
  return p;
}

int TQFSFile::openCacheFile(int flags, mode_t mode) {
  // Head-cache files live in a folder of this process's own, closed to
  // others; a file is only ever made anew there, as ours, never through a
  // link somebody else left.
  std::string folder = m_path.substr(0, m_path.find_last_of('/'));
  // The folder is opened once and the file is then reached through this descriptor, so the folder
  // that was checked is the one used even if its path is changed meanwhile.
  int dir = open(folder.empty() ? "/" : folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return -1;
  struct stat st;
  // Only a folder owned by the effective user with no group or other bits passes: mode 0700 is
  // accepted, 0750 ends in EACCES.
  if (fstat(dir, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    close(dir);
    errno = EACCES;
    return -1;
  }
  const char* name = m_fileName.c_str();
  int fd;
  if (flags & O_CREAT) {
    if (flags & O_TRUNC) {
      // Replacing: the old file goes, the new one is made exclusively.
      if (unlinkat(dir, name, 0) != 0 && errno != ENOENT) {
        // close may change errno, so the reason for the failed unlink is carried across it.
        int err = errno;
        close(dir);
        errno = err;
        return -1;
      }
    }
    // O_TRUNC is dropped because a file made with O_EXCL is empty already. O_EXCL also makes the
    // call fail if the name reappeared after the unlink. The mask keeps owner read and write only,
    // so 0644 becomes 0600.
    fd = openat(dir, name, (flags & ~O_TRUNC) | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0600);
    // The name was taken, but the caller asked neither for a new file nor for an empty one, so the
    // existing file is opened as it is.
    if (fd < 0 && errno == EEXIST && !(flags & O_EXCL) && !(flags & O_TRUNC)) {
      fd = openat(dir, name, (flags & ~O_CREAT) | O_NOFOLLOW | O_CLOEXEC);
    }
  } else {
    fd = openat(dir, name, flags | O_NOFOLLOW | O_CLOEXEC);
  }
  // createFile reads errno after this returns, so the result of openat must survive the close of
  // the folder.
  int err = errno;
  close(dir);
  errno = err;
  return fd;
}

bool TQFSFile::createFile(const std::wstring& name, uint32_t access, uint32_t shareMode, void* /*security*/,
                          uint32_t creationDisposition, uint32_t flagsAndAttributes, void* /*templateFile*/,
                          mode_t mode) {
  // The old descriptor is closed before the name changes, and the object stays closed if the new
  // open fails.
  closeDescriptor();
  setFileName(xercesc_x::w2c(name));
  std::lock_guard<std::recursive_mutex> lock(m_exclusiveObjectOfOpen);

  int flags;
  if (m_mappedOpen) {
    // Read-write needs both access bits; access with neither bit falls through to read-only.
    if ((access & (ACCESS_READ | ACCESS_WRITE)) == (ACCESS_READ | ACCESS_WRITE)) {
      flags = O_RDWR;
    } else if (access & ACCESS_WRITE) {
      flags = O_WRONLY;
    } else {
      flags = O_RDONLY;
    }
    switch (creationDisposition) {
      case OPEN_ALWAYS:
        flags |= O_CREAT;
        break;
      case CREATE_ALWAYS:
        // Create-always means an empty file, also when one was there.
        flags |= O_CREAT | O_TRUNC;
        break;
      case CREATE_NEW:
        flags |= O_CREAT | O_EXCL;
        break;
      // Any other disposition adds no flag, so the file must exist and its contents are kept.
      default:
        break;
    }
    if (shareMode == 0) flags |= O_NONBLOCK;
    if (flagsAndAttributes & FLAG_NO_BUFFERING) flags |= O_SYNC;
  } else {
    // The fixed flags create a missing file but do not empty an existing one, since O_TRUNC is
    // absent.
    flags = O_SYNC | O_CREAT | O_RDWR;
  }
  UA_LOG_SDKC(UaLog::DEBG, L"open( %s, 0x%x, 0%o )", m_path.c_str(), static_cast<unsigned>(flags),
              static_cast<unsigned>(mode));

  // The cache test comes first. openCacheFile adds O_CLOEXEC itself, which is why it is not passed
  // here.
  int fd = m_localCache ? openCacheFile(flags, mode)
           : m_onVolume ? fuse_open(m_path.c_str(), flags, mode)
                        : ::open(m_path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) {
    int err = errno;
    // An unmapped open keeps its error in this object; only a mapped one also hands it to the
    // manager.
    if (m_mappedOpen) {
      record(err);
    } else {
      m_lastError = err;
    }
    UA_LOG_SDKC(UaLog::WARN, L"ERROR : TQFSFile::createFile open m_dwErrorCode=0x%08x path=%s\n", err, m_path.c_str());
    return false;
  }
  m_fd = fd;
  // Remembers which kind of descriptor m_fd is, because closeDescriptor and seek must treat a
  // volume descriptor differently from a system one.
  m_handleInProcess = !m_localCache && m_onVolume;
  {
    // A successful open starts again with one reference, whatever count an earlier open left.
    std::lock_guard<std::mutex> ref(m_refLock);
    m_refCount = 1;
  }
  m_filePointer = 0;
  return true;
}

// Can be called repeatedly: with nothing open it returns true. The descriptor is forgotten even
// when the close fails, and the position becomes -1, which makes later reads and volume writes
// fail with EBADF. The reference count is not changed here.
bool TQFSFile::closeDescriptor() {
  if (m_fd < 0) return true;
  int r = m_handleInProcess ? fuse_close(m_fd) : ::close(m_fd);
  m_fd = -1;
  m_handleInProcess = false;
  m_filePointer = -1;
  return r == 0;
}

// Cuts by path, so it needs no open descriptor; callers read errno when the result is not 0.
int TQFSFile::cutAt(int64_t size) {
  return m_onVolume ? fuse_truncate(m_path.c_str(), static_cast<off_t>(size))
                    : ::truncate(m_path.c_str(), static_cast<off_t>(size));
}

void TQFSFile::addRef() {
  std::lock_guard<std::mutex> lock(m_refLock);
  ++m_refCount;
}

// The last release closes the file while still holding m_refLock; closeDescriptor must therefore
// not take that lock. Extra releases at zero do nothing. After createFile and one addRef, the
// second release is the one that closes.
void TQFSFile::relRef() {
  std::lock_guard<std::mutex> lock(m_refLock);
  if (m_refCount == 0) return;
  if (--m_refCount == 0) closeDescriptor();
}

int TQFSFile::getRefCount() const {
  std::lock_guard<std::mutex> lock(m_refLock);
  return m_refCount;
}

// Drops one reference and returns true even if other holders keep the file open or the close
// itself fails.
bool TQFSFile::closeFile() {
  relRef();
  return true;
}

// "/a/b" gives the file name "b"; a path without a slash is its own file name. m_onVolume depends
// on m_localCache, so the two are set in this order and are never both true.
void TQFSFile::setFileName(const std::string& path) {
  m_path = path;
  size_t slash = path.find_last_of('/');
  m_fileName = slash == std::string::npos ? path : path.substr(slash + 1);
  m_widePath = xercesc_x::c2w(path);
  m_localCache = isLocalCachePath(m_widePath);
  m_onVolume = !m_localCache && !get_volume_path(path.c_str()).empty();
}

// On entry count is the number of bytes to write, on return the number written. A true result may
// come with a smaller count, or 0 after EIO, so callers must check count as well. Cache files are
// written at the descriptor's own offset, volume writes at m_filePointer.
bool TQFSFile::writeFile(const void* data, int64_t& count) {
  UA_LOG_SDKC(UaLog::DEBG, L"::write() [%s] sizeBytes=%lld\n", m_path.c_str(), static_cast<long long>(count));
  if (m_localCache) {
    ssize_t n = m_fd >= 0 ? ::write(m_fd, data, static_cast<size_t>(count)) : (errno = EBADF, -1);
    if (n >= 0) {
      count = n;
      return true;
    }
    int err = errno;
    count = 0;
    m_lastError = err;
    // As on the volume path below, EIO is returned as true with count 0, and the manager is not
    // told.
    if (err == EIO) {
      UA_LOG_SDKC(UaLog::WARN, L"WARNING : [%s] ::WriteFile(Cache) CRC error m_dwErrorCode==0x%08X\n", m_path.c_str(),
                  err);
      return true;
    }
    record(err);
    UA_LOG_SDKC(UaLog::WARN, L"ERROR : [%s] ::WriteFile(Cache) m_dwErrorCode==0x%08X\n", m_path.c_str(), err);
    return false;
  }

  // A closed object has no position to write at.
  int n = m_filePointer < 0 ? (errno = EBADF, -1)
                            : fuse_write(m_path.c_str(), static_cast<const char*>(data), static_cast<size_t>(count),
                                         static_cast<off_t>(m_filePointer));
  if (n >= 0) {
    count = n;
    // Moves by what was written, not by what was asked: 4096 requested and 2048 written at
    // position 0 leaves the position at 2048.
    m_filePointer += n;
    UA_LOG_SDKC(UaLog::DEBG, L"::write OK sizeBytes=%lld\n", static_cast<long long>(count));
    return true;
  }
  // errno is saved first because the manager and logging calls that follow may change it.
  int err = errno;
  count = 0;
  m_lastError = err;
  ZORMLastErrorManager::ensure();
  ZORMLastErrorManager::setWriteFailed();
  if (err == EIO) {
    // The range failed verification: the caller sees no bytes written and
    // writes the range again.
    UA_LOG_SDKC(UaLog::WARN, L"WARNING : [%s] ::WriteFile CRC error m_dwErrorCode==0x%08X\n", m_path.c_str(), err);
    UA_LOG_SDKC(UaLog::DEBG, L"::write OK sizeBytes=%lld\n", 0LL);
    return true;
  }
  record(err);
  UA_LOG_SDKC(UaLog::WARN, L"ERROR : [%s] ::WriteFile m_dwErrorCode==0x%08X\n", m_path.c_str(), err);
  return false;
}

// Reads at m_filePointer by path. A short read, or one of 0 bytes, is a success, so the caller
// must look at count.
bool TQFSFile::readFile(void* buffer, int64_t size, int64_t& count) {
  int n = m_filePointer < 0 ? (errno = EBADF, -1)
                            : fuse_read(m_path.c_str(), static_cast<char*>(buffer), static_cast<size_t>(size),
                                        static_cast<off_t>(m_filePointer));
  if (n < 0) {
    record(errno);
    count = 0;
    UA_LOG_SDKC(UaLog::WARN, L"ERROR : TQFSFile::readFile ReadFile m_dwErrorCode=%08x\n", m_lastError);
    return false;
  }
  count = n;
  m_filePointer += n;
  return true;
}

// Discards the byte count, so this form cannot tell a short read from a full one.
bool TQFSFile::readFile(void* buffer, int64_t size) {
  int64_t count = 0;
  return readFile(buffer, size, count);
}

bool TQFSFile::seek(int64_t offset) {
  if (m_fd < 0) return false;
  // A volume file's position is m_filePointer alone.
  if (!m_handleInProcess && ::lseek(m_fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
    m_lastError = errno;
    UA_LOG_SDKC(UaLog::WARN, L"ERROR : [%s] lseek error %d", m_path.c_str(), m_lastError);
    return false;
  }
  // Reached only after a needed lseek succeeded, so a failed seek leaves the old position in
  // place.
  m_filePointer = offset;
  return true;
}

// Takes a file back to a known length: the position moves to offset and everything after it is
// cut. Unlike seek, a failed lseek is only logged and the cut still goes ahead. The position stays
// at offset even if the cut fails.
bool TQFSFile::rollbackFilePointer(int64_t offset) {
  if (m_fd >= 0 && !m_handleInProcess && ::lseek(m_fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
    m_lastError = errno;
    UA_LOG_SDKC(UaLog::WARN, L"ERROR : [%s] lseek error %d", m_path.c_str(), m_lastError);
  }
  m_filePointer = offset;
  if (cutAt(offset) != 0) {
    record(errno);
    UA_LOG_SDKC(UaLog::WARN, L"ERROR : [%s] ::ftruncate() error m_dwErrorCode==0x%08X\n", m_path.c_str(),
                m_lastError);
    return false;
  }
  return true;
}

// The cut is made at the current position, so callers seek to the wanted length first; a closed
// file returns false without recording an error.
bool TQFSFile::setEndOfFile() {
  if (m_filePointer == -1) return false;
  if (cutAt(m_filePointer) != 0) {
    record(errno);
    UA_LOG_SDKC(UaLog::WARN, L"ERROR : [%s] ::ftruncate() error m_dwErrorCode==0x%08X\n", m_path.c_str(),
                m_lastError);
    return false;
  }
  return true;
}

int64_t TQFSFile::getFileSize() {
  struct stat st;
  if (fuse_stat(m_path.c_str(), &st) != 0) {
    record(errno);
    return -1;
  }
  return static_cast<int64_t>(st.st_size);
}

// Returns 1 for a regular file, 2 for a character device, 3 for a FIFO, 0 for anything else, such
// as a directory, and -1 when the stat fails.
int TQFSFile::getFileType() {
  struct stat st;
  if (fuse_stat(m_path.c_str(), &st) != 0) {
    record(errno);
    return -1;
  }
  if (S_ISREG(st.st_mode)) return 1;
  if (S_ISCHR(st.st_mode)) return 2;
  if (S_ISFIFO(st.st_mode)) return 3;
  return 0;
}

int32_t TQFSFile::getFilePermission(const char* path) {
  if (path == nullptr) {
    UA_LOG_SDKC(UaLog::ERR, L"lpFileName[Null]");
    return -1;
  }
  struct stat st;
  if (fuse_stat(path, &st) != 0) {
    record(errno);
    return -1;
  }
  return static_cast<int32_t>(permissionFromMode(st.st_mode));
}

// Times come back in whole Unix seconds, whereas setFileTime takes 100 ns ticks counted from 1601.
// Null outputs are skipped and the creation time is not filled in.
bool TQFSFile::getFileTimeAttributes(uint64_t* /*creation*/, uint64_t* access, uint64_t* write, uint32_t* attributes) {
  struct stat st;
  if (fuse_stat(m_path.c_str(), &st) != 0) {
    m_lastError = errno;
    UA_LOG_SDKC(UaLog::WARN, L"ERROR : stat64() errno=0x%08X", m_lastError);
    return false;
  }
  if (access != nullptr) *access = static_cast<uint64_t>(st.st_atime);
  if (write != nullptr) *write = static_cast<uint64_t>(st.st_mtime);
  if (attributes != nullptr) {
    uint32_t a = 0;
    if (S_ISDIR(st.st_mode)) a |= 0x10;
    // Set unless owner, group and other may all write: 0666 leaves it clear, 0644 sets it. A
    // directory of mode 0755 ends up with 0x10, 0x1 and 0x8, that is 0x19.
    if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != (S_IWUSR | S_IWGRP | S_IWOTH)) a |= 0x1;
    if (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) a |= 0x8;
    *attributes = a;
  }
  return true;
}

bool TQFSFile::getFileTime(uint64_t* creation, uint64_t* access, uint64_t* write) {
  uint32_t attributes = 0;
  return getFileTimeAttributes(creation, access, write, &attributes);
}

bool TQFSFile::setFileTime(const uint64_t* /*creation*/, const uint64_t* access, const uint64_t* write) {
  // getattrlist leaves seconds at bytes 24 (modification) and 56 (access);
  // setattrlist, given the buffer 8 bytes on, reads the timespecs there.
  alignas(8) uint8_t buffer[128] = {};
  struct attrlist list {};
  // The current times are read first, so a time the caller does not give can be written back from
  // the buffer.
  if (getattrlist(m_path.c_str(), &list, buffer, sizeof buffer, 0) != 0) {
    record(errno);
    UA_LOG_SDKC(UaLog::WARN, L"ERROR : TQFSFile::setFileTime getattrlist m_dwErrorCode==0x%08X\n", m_lastError);
    return false;
  }
  auto put = [&](size_t secondsAt, const uint64_t* t) {
    int64_t sec;
    std::memcpy(&sec, buffer + secondsAt, 8);
    int64_t nsec = 0;
    // The epoch itself is a time like any other; only a time before it (0:
    // none given) keeps what the file has.
    if (t != nullptr && *t >= kUnixEpochIn100ns) {
      // A time 15,000,000 ticks after the epoch becomes 1 second and 500,000,000 nanoseconds: the
      // remainder of 5,000,000 ticks times 100.
      sec = static_cast<int64_t>((*t - kUnixEpochIn100ns) / 10000000ULL);
      nsec = static_cast<int64_t>((*t - kUnixEpochIn100ns) % 10000000ULL) * 100;
    }
    std::memcpy(buffer + secondsAt, &sec, 8);
    std::memcpy(buffer + secondsAt + 8, &nsec, 8);
  };
  put(24, write);
  put(56, access);
  // With the buffer passed 8 bytes on, the times put at 24 and 56 lie at 16 and 48 of what
  // setattrlist reads.
  if (setattrlist(m_path.c_str(), &list, buffer + 8, sizeof buffer - 8, 0) != 0) {
    record(errno);
    UA_LOG_SDKC(UaLog::WARN, L"ERROR : TQFSFile::setFileTime setattrlist m_dwErrorCode==0x%08X\n", m_lastError);
    return false;
  }
  return true;
}

bool TQFSFile::customizeFileSetting(const KVXFS_CUSTOM_FILE_SETTING& setting) {
  if (m_fd < 0) return false;
  // A local copy, because fsctl takes a writable pointer and the caller's setting is const.
  KVXFS_CUSTOM_FILE_SETTING s = setting;
  if (fsctl(m_path.c_str(), KVXFSCTL_CUSTOMIZE_FILE_SETTING, &s, 0) != 0) {
    record(errno);
    UA_LOG_SDKC(UaLog::WARN, L"ERROR : TQFSFile::customizeFileSetting m_dwErrorCode==0x%08X\n", m_lastError);
    return false;
  }
  return true;
}

// Builds the whole record: normal leaves attributes and control at zero, otherwise manual
// allocation is requested, with the realtime attribute only for an RT file. Permissions come from
// the file's present mode.
bool TQFSFile::customizeFileSetting(bool normal) {
  KVXFS_CUSTOM_FILE_SETTING s{};
  if (!normal) {
    s.FileAttributes = m_type == RT ? KVXFS_CUSTOM_FILE_REALTIME : 0;
    s.Control = KVXFS_CUSTOM_FILE_MANUAL_ALLOCATION;
  }
  s.Permissions = static_cast<uint32_t>(getFilePermission(m_path.c_str()));
  return customizeFileSetting(s);
}

bool TQFSFile::queryCustomizeFileSetting(KVXFS_CUSTOM_FILE_SETTING& setting) {
  // Cleared before the request, so nothing of the caller's old contents is left in the setting.
  std::memset(&setting, 0, sizeof setting);
  if (fsctl(m_path.c_str(), KVXFSCTL_QUERY_CUSTOM_FILE_SETTING, &setting, 0) != 0) {
    record(errno);
    return false;
  }
  return true;
}

// Records no error itself; errno is left for the callers, which handle it differently. The entries
// are passed by address and must stay alive until the call returns.
bool TQFSFile::sendAllocation(const KVXFS_SPACE_ENTRY* entries, uint32_t count) {
  kvxfs_space_entries_buf buf{};
  buf.SpaceEntries = reinterpret_cast<uintptr_t>(entries);
  buf.TotalSpaceCount = count;
  return fsctl(m_path.c_str(), KVXFSCTL_ADD_FILE_ALLOCATION, &buf, 0) == 0;
}

bool TQFSFile::addFileAllocation(const UsbBlockArea& area) {
  KVXFS_SPACE_ENTRY e{area.m_zoneId, area.m_startBlock, area.m_numBlocks};
  if (!sendAllocation(&e, 1)) {
    record(errno);
    UA_LOG_SDKC(UaLog::WARN, L"ERROR : KVXFSCTL_ADD_FILE_ALLOCATION [%s] m_dwErrorCode==0x%08X\n", m_path.c_str(),
                m_lastError);
    return false;
  }
  // Set only once the extent was accepted, so a failed request does not mark the volume as
  // changed.
  TqfsCtrlVolume::m_isNewAllocatedVolume = true;
  return true;
}

bool TQFSFile::addFileAllocationAll(const std::vector<UsbBlockArea>& areas) {
  std::vector<KVXFS_SPACE_ENTRY> entries;
  entries.reserve(areas.size());
  UA_LOG_SDKC(UaLog::DEBG, L"KVXFSCTL_ADD_FILE_ALLOCATION [%s] TotalSpaceCount=%u", m_path.c_str(),
              static_cast<unsigned>(areas.size()));
  for (const UsbBlockArea& a : areas) {
    UA_LOG_SDKC(UaLog::DEBG, L"ZoneId=0x%X, BlockOffset=0x%X, NumberOfBlocks=0x%X", a.m_zoneId, a.m_startBlock,
                a.m_numBlocks);
    entries.push_back(KVXFS_SPACE_ENTRY{a.m_zoneId, a.m_startBlock, a.m_numBlocks});
  }
  // All extents travel in one request, in the order of the vector, so there is a single result for
  // the whole list.
  if (!sendAllocation(entries.data(), static_cast<uint32_t>(entries.size()))) {
    record(errno);
    UA_LOG_SDKC(UaLog::WARN, L"ERROR : KVXFSCTL_ADD_FILE_ALLOCATION [%s] m_dwErrorCode==0x%08X\n", m_path.c_str(),
                m_lastError);
    return false;
  }
  TqfsCtrlVolume::m_isNewAllocatedVolume = true;
  return true;
}

// For NRT files only, and in zone 0. Other types get false with no error recorded, and a failure
// here stays in m_lastError alone.
bool TQFSFile::addFileAllocation(uint32_t blockOffset, uint32_t numberOfBlocks) {
  if (m_type != NRT) return false;
  KVXFS_SPACE_ENTRY e{0, blockOffset, numberOfBlocks};
  if (!sendAllocation(&e, 1)) {
    m_lastError = errno;
    return false;
  }
  return true;
}

bool TQFSFile::addFileAllocationDummyArea(uint64_t bytes) {
  if (m_fd < 0) return false;
  // A placeholder counts its blocks in full: cut to 21 bits, a 4 GiB
  // placeholder would become a few blocks and leave the file short.
  const uint64_t blocks = bytes / 2048;
  // Whole blocks only: 5000 bytes count as 2. 4 GiB gives 2,097,152 blocks and fits, while 8 TiB
  // gives 2^32, one more than the 32-bit field holds, and fails with EFBIG.
  if (blocks > 0xFFFFFFFFu) {
    record(EFBIG);
    return false;
  }
  KVXFS_SPACE_ENTRY e{KVXFS_ZONE_CONTINUATION, 0, static_cast<uint32_t>(blocks)};
  if (!sendAllocation(&e, 1)) {
    record(errno);
    return false;
  }
  return true;
}

// Asks twice: the first request, with an empty record, returns the number of extents; the second
// has them delivered through a shared memory segment of that size. The caller's vector is replaced
// only on success, and a file without extents returns true and leaves it untouched.
bool TQFSFile::readAllocation(std::vector<KVXFS_SPACE_ENTRY>& entries) {
  kvxfs_space_entries_buf buf{};
  if (fsctl(m_path.c_str(), KVXFSCTL_GET_FILE_ALLOCATION, &buf, 0) != 0) {
    record(errno);
    UA_LOG_SDKC(UaLog::WARN, L"ERROR : TQFSFile::getFileAllocation KVXFSCTL_GET_FILE_ALLOCATION m_dwErrorCode=%08x\n",
                m_lastError);
    return false;
  }
  const uint32_t count = buf.TotalSpaceCount;
  if (count == 0) return true;
  std::vector<KVXFS_SPACE_ENTRY> local(count);
  ShareMem shm(ShareMem::engineBaseName());
  if (!shm.create()) return false;
  const uint64_t bytes = static_cast<uint64_t>(count) * sizeof(KVXFS_SPACE_ENTRY);
  // Writing the zeroed entries gives the segment its full size before its name is handed over in
  // the record.
  bool ok = shm.write(local.data(), bytes, bytes);
  if (ok) {
    shm.copy_name(buf.shm_name, sizeof buf.shm_name);
    buf.SpaceEntries = reinterpret_cast<uintptr_t>(local.data());
    buf.TotalSpaceCount = count;
    if (fsctl(m_path.c_str(), KVXFSCTL_GET_FILE_ALLOCATION, &buf, 0) != 0) {
      record(errno);
      ok = false;
    }
  }
  if (ok) {
    const void* view = shm.view();
    if (view == nullptr) {
      ok = false;
    } else {
      // The extents are taken from the segment, not from the address in the record, and must be
      // copied before the unmap below. The number copied is the one from the first request.
      std::memcpy(local.data(), view, bytes);
    }
  }
  shm.unmap();
  if (!ok) return false;
  entries = std::move(local);
  return true;
}

bool TQFSFile::getFileAllocation(UsbBlockArea& area) {
  std::vector<KVXFS_SPACE_ENTRY> entries;
  if (!readAllocation(entries)) {
    UA_LOG_SDKC(UaLog::WARN, L"ERROR : TQFSFile::getFileAllocation KVXFSCTL_GET_FILE_ALLOCATION m_dwErrorCode==0x%08X\n",
                m_lastError);
    return false;
  }
  // Only the first extent is returned; without extents the result is still true and area keeps
  // what the caller put in it.
  if (!entries.empty()) area = UsbBlockArea(entries[0].ZoneId, entries[0].BlockOffset, entries[0].NumberOfBlocks);
  return true;
}

bool TQFSFile::getFileAllocationAll(std::vector<UsbBlockArea>& areas) {
  std::vector<KVXFS_SPACE_ENTRY> entries;
  if (!readAllocation(entries)) {
    UA_LOG_SDKC(UaLog::WARN,
                L"ERROR : TQFSFile::getFileAllocationAll KVXFSCTL_GET_FILE_ALLOCATION m_dwErrorCode==0x%08X\n",
                m_lastError);
    return false;
  }
  // Appends to the caller's list without clearing it, so a reused vector keeps its earlier
  // entries.
  for (const KVXFS_SPACE_ENTRY& e : entries) areas.emplace_back(e.ZoneId, e.BlockOffset, e.NumberOfBlocks);
  return true;
}

bool TQFSFile::getFileAllocation(uint32_t& blockOffset, uint32_t& numberOfBlocks) {
  UsbBlockArea area;
  // Seeded with the caller's values so that a file without extents hands them back unchanged.
  area.m_startBlock = blockOffset;
  area.m_numBlocks = numberOfBlocks;
  if (!getFileAllocation(area)) return false;
  blockOffset = area.m_startBlock;
  numberOfBlocks = area.m_numBlocks;
  return true;
}

bool TQFSFile::deleteFileAllocation(uint32_t blockOffset) {
  UA_LOG_SDKC(UaLog::DEBG, L"::deleteFileAllocation() [%s] offsetBlock=[%lld]\n", m_path.c_str(),
              static_cast<long long>(blockOffset));
  uint32_t value = blockOffset;
  if (fsctl(m_path.c_str(), KVXFSCTL_DELETE_FILE_ALLOCATION, &value, 0) != 0) {
    record(errno);
    return false;
  }
  return true;
}

bool TQFSFile::replaceFileAllocation(const UsbBlockArea& area) {
  KVXFS_REPLACE_SPACE r{};
  // Index 0 means that the first extent is the one replaced.
  r.Index = 0;
  r.NewSpace = KVXFS_SPACE_ENTRY{area.m_zoneId, area.m_startBlock, area.m_numBlocks};
  if (fsctl(m_path.c_str(), KVXFSCTL_REPLACE_FILE_ALLOCATION, &r, 0) != 0) {
    record(errno);
    return false;
  }
  return true;
}

bool TQFSFile::reallocateFileRange(uint32_t firstBlock, const UsbBlockArea& area) {
  KVXFS_REPLACE_SPACE r{};
  // The same record as in replaceFileAllocation, but here Index carries the first block of the
  // range instead of an extent's position in the list.
  r.Index = firstBlock;
  r.NewSpace = KVXFS_SPACE_ENTRY{area.m_zoneId, area.m_startBlock, area.m_numBlocks};
  if (fsctl(m_path.c_str(), KVXFSCTL_REALLOCATE_FILE_RANGE, &r, 0) != 0) {
    record(errno);
    UA_LOG_SDKC(UaLog::WARN, L"ERROR KVXFSCTL_REALLOCATE_FILE_RANGE [%s] m_dwErrorCode==0x%08X\n", m_path.c_str(),
                m_lastError);
    return false;
  }
  return true;
}

bool TQFSFile::setupParity(const std::wstring& parityName) {
  std::string name = xercesc_x::w2c(parityName);
  // Zero-filling supplies the terminator after the name, since the memcpy below copies none.
  KVXFS_SETUP_PARITY rec{};
  rec.NameLength = static_cast<uint32_t>(name.size());
  // At most 257 bytes with the terminator, as the name field was sized.
  const size_t n = std::min<size_t>(name.size(), 256);
  std::memcpy(rec.ParityName, name.data(), n);
  UA_LOG_SDKC(UaLog::DEBG, L"TQFSFile::setupParity KVXFSCTL_SETUP_PARITY parityPath=%s", name.c_str());
  if (fsctl(m_path.c_str(), KVXFSCTL_SETUP_PARITY, &rec, 0) != 0) {
    record(errno);
    return false;
  }
  return true;
}

bool TQFSFile::getUniqueId(uint64_t& id) {
  KVXFS_UNIQUE_ID rec{};
  if (fsctl(m_path.c_str(), KVXFSCTL_GET_UNIQUE_ID, &rec, 0) != 0) {
    record(errno);
    return false;
  }
  // Written only on success, so the caller's id survives a failed request.
  id = rec.Value;
  return true;
}

// Uses the same record as getUniqueId with a different request; the value is returned signed so
// that -1 can mean failure.
int64_t TQFSFile::getFileIndex() {
  KVXFS_UNIQUE_ID rec{};
  if (fsctl(m_path.c_str(), KVXFSCTL_GET_MASTER_FILE_INDEX, &rec, 0) != 0) {
    record(errno);
    return -1;
  }
  return static_cast<int64_t>(rec.Value);
}

}  // namespace BrelunFileIO
