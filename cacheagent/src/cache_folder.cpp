/*
 * Turns a path into a descriptor once and does later work relative to that descriptor, so renaming
 * the folder does not redirect an object already in use. The cache root comes from openPath,
 * folders below it from open, which passes the new descriptor through checked. Calls that take a
 * name screen it with isComponent before any system call, and failures come back as errno values.
 */
#include "cache_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "agent_log.h"
#include "kvxudfsr/cachefile.h"

namespace jexfsc {

namespace {
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;
}  // namespace

bool CacheFolder::isComponent(const std::string& name) {
  // The NUL test comes first because c_str() would show the next check only the part before it:
  // "a\0b" would pass as "a". A name of 255 bytes passes the length test, 256 fails.
  return name.size() < 256 && name.find('\0') == std::string::npos &&
         kvxudfsr_cache_name_is_component(name.c_str(), name.size() + 1);
}

// Takes over fd: it ends up owned by the returned object or closed here, so the caller must not
// close it.
boost::shared_ptr<CacheFolder> CacheFolder::checked(int fd, const std::string& path, int* err) {
  struct stat st{};
  if (fstat(fd, &st) != 0) {
    *err = errno;
    ::close(fd);
    return {};
  }
  // Tests the opened folder itself, not its path. Any group or other bit refuses it: 0750 & 077
  // leaves 050, 0700 leaves 0.
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    FSC_LOG(kError, L"cache folder refused: %s (mode %o, owner %u)\n", path.c_str(),
            static_cast<unsigned>(st.st_mode & 07777), static_cast<unsigned>(st.st_uid));
    ::close(fd);
    *err = EPERM;
    return {};
  }
  return boost::shared_ptr<CacheFolder>(new CacheFolder(fd, path));
}

boost::shared_ptr<CacheFolder> CacheFolder::open(const CacheFolder& parent, const std::string& name, bool create,
                                                 int* err) {
  const std::string path = parent.pathOf(name);
  if (!isComponent(name)) {
    *err = EINVAL;
    return {};
  }
  // EEXIST is accepted because whatever already holds the name still has to pass the open and
  // checked below.
  if (create && mkdirat(parent.m_fd, name.c_str(), kFolderMode) != 0 && errno != EEXIST) {
    *err = errno;
    return {};
  }
  const int fd = openat(parent.m_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *err = errno;
    if (errno != ENOENT) FSC_LOG(kError, L"cache folder refused: %s errno=%d\n", path.c_str(), errno);
    return {};
  }
  return checked(fd, path, err);
}

boost::shared_ptr<CacheFolder> CacheFolder::openPath(const std::string& path, bool create, int* err) {
  if (path.empty() || path[0] != '/') {
    *err = EINVAL;
    return {};
  }
  // For "/a/b/c" the loop makes "/a" and "/a/b". A failure there only ends the loop; the mkdir of
  // the full path then reports the error.
  if (create) {
    // Parents are the administrator's; only missing ones are made.
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
      if (mkdir(path.substr(0, at).c_str(), 0755) != 0 && errno != EEXIST) break;
    if (mkdir(path.c_str(), kFolderMode) != 0 && errno != EEXIST) {
      *err = errno;
      return {};
    }
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    *err = errno;
    FSC_LOG(kError, L"cache path refused: %s errno=%d\n", path.c_str(), errno);
    return {};
  }
  return boost::shared_ptr<CacheFolder>(new CacheFolder(fd, path));
}

CacheFolder::~CacheFolder() { ::close(m_fd); }

int CacheFolder::openFile(const std::string& name, int flags) const {
  if (!isComponent(name)) {
    errno = EINVAL;
    return -1;
  }
  const int fd = openat(m_fd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, kFileMode);
  if (fd < 0) return -1;
  struct stat st{};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    // Set after close, which may itself change errno.
    errno = EINVAL;
    return -1;
  }
  // Cache files never block; the flag only kept a planted pipe from stalling the open.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

int CacheFolder::lookup(const std::string& name) const {
  if (!isComponent(name)) return EINVAL;
  struct stat st{};
  // Examines a link itself, so a dangling one counts as existing.
  return fstatat(m_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

int CacheFolder::remove(const std::string& name) const {
  if (!isComponent(name)) return EINVAL;
  return unlinkat(m_fd, name.c_str(), 0) == 0 ? 0 : errno;
}

std::vector<CacheFolder::Entry> CacheFolder::files() const {
  std::vector<Entry> out;
  // A fresh descriptor, since closedir closes it and reading moves its position; m_fd stays
  // usable.
  const int fd = openat(m_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return out;
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return out;
  }
  while (dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st{};
    // An entry removed since readdir returned it fails here and is skipped.
    if (fstatat(m_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    out.push_back({name, static_cast<uint64_t>(st.st_size), st.st_mtim});
  }
  closedir(dir);
  return out;
}

}  // namespace jexfsc
