// Local file access: every path call enters the path's folder first (piece
// by piece when the folder's name is too long) and works on the last name.
#include "FileOperationCallbackImpl.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#include "CallerFile.h"
#include "MaintenanceLog.h"
#include "Util.h"
#include "jex/platform/paths.h"
#include "kvxfs_ctl.h"

namespace WqdUtilityLib {

namespace {

using W = WQDUtility;

// Runs `op` on the last component of `path` inside its folder; the working
// directory is restored afterwards. False when the folder cannot be entered.
template <typename Op>
bool inFolder(const STRING& path, Op&& op) {
  // `name` means something only while the guard holds the folder, so op must finish its work
  // before returning. The callers below ignore the result: each presets a failure value that only
  // op overwrites.
  cdutil guard;
  std::string name;
  // The system's own folders are where the host seam puts them.
  if (!guard.chdir(jex::platform::host_path(path), name)) return false;
  op(name);
  return true;
}

}  // namespace

unsigned FileOperationCallbackImpl::modeWithUmask(unsigned mode) {
  // Read without changing it: umask() would race with other threads.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Umask:", 0) == 0) {
      unsigned mask = 0;
      // The value is octal and follows the six characters of "Umask:". With a mask of 0022, mode
      // 0666 becomes 0644.
      if (std::sscanf(line.c_str() + 6, "%o", &mask) == 1) return mode & ~mask & 07777;
    }
  }
  // Fallback when the status file gives no mask: umask() can only be read by setting it, so the
  // old value is put back at once.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mode & ~static_cast<unsigned>(mask) & 07777;
}

W::FileOpenStatus FileOperationCallbackImpl::open(const STRING& path, FileOpenType type, HandleType& handle) {
  // The range test relies on WRITE_NEW being the lowest and READ_SYNC the highest value of the
  // enumeration.
  if (type < W::WRITE_NEW || type > W::READ_SYNC) {
    MT_LOG(2, L"internal error bad type=%u", static_cast<unsigned>(type));
    return W::OPEN_ERROR;
  }
  W::FileOpenStatus status = W::OPEN_ERROR;
  // Every path that fails leaves -1, which close() ignores.
  handle = -1;
  inFolder(path, [&](const std::string& name) {
    struct stat st;
    // lstat sees the link itself, so even a dangling link counts as existing and blocks a new file
    // of that name.
    const bool exists = ::lstat(name.c_str(), &st) == 0;
    if (type == W::WRITE_NEW || type == W::WRITE_NEW_CONTROLLED) {
      if (exists) {
        status = W::OPEN_EXISTS;
        return;
      }
      // Created read-only; the caller sets the final mode once the data is in.
      // Only in a real folder of root's or the caller's, never through a link.
      std::string leaf;
      const int folder = openCallerFolder(name, ::getuid(), leaf);
      // The 0444 mode does not hinder writing through this descriptor, because permissions are
      // checked only when a file is opened.
      int fd = folder < 0 ? -1 : createNewIn(folder, leaf, 0444);
      if (folder >= 0) {
        // Closing the folder may overwrite errno, and the status below is chosen from the error of
        // the creation.
        const int e = errno;
        ::close(folder);
        errno = e;
      }
      if (fd < 0) {
        const int err = errno;
        MT_LOG(2, L"open(path=%hs, O_WRONLY|O_CREAT|O_EXCL) <errno=%d>", path.c_str(), err);
        // EEXIST is still possible after the lstat above, when another process creates the name in
        // between.
        status = err == EEXIST ? W::OPEN_EXISTS : err == ENAMETOOLONG ? W::OPEN_NAME_TOO_LONG : W::OPEN_ERROR;
        return;
      }
      if (type == W::WRITE_NEW_CONTROLLED) {
        uint32_t option = 16;
        // A file system that refuses the option does not fail the open; the file is then written
        // without it.
        if (::ioctl(fd, KVXFSCTL_SET_FILE_CONTROL_OPTION, &option) != 0)
          MT_LOG(2, L"::ioctl:(fd = %d), KVXFSCTL_SET_FILE_CONTROL_OPTION <errno=%d>", fd, errno);
      }
      handle = fd;
      status = W::OPEN_SUCCESS;
      return;
    }
    if (!exists) {
      status = W::OPEN_NOT_FOUND;
      return;
    }
    int flags = O_RDONLY | O_CLOEXEC | (type == W::READ_SYNC ? O_SYNC : 0);
    int fd = ::open(name.c_str(), flags);
    if (fd < 0) {
      const int err = errno;
      MT_LOG(2, L"open(path=%hs, O_RDONLY) <errno=%d>", path.c_str(), err);
      // Reading follows links, so a link whose target is gone passes the lstat check and ends here
      // as not found.
      status = err == ENOENT ? W::OPEN_NOT_FOUND : W::OPEN_ERROR;
      return;
    }
    handle = fd;
    status = W::OPEN_SUCCESS;
  });
  return status;
}

bool FileOperationCallbackImpl::seek(HandleType handle, int64_t position) {
  if (::lseek(handle, position, SEEK_SET) < 0) {
    MT_LOG(2, L"lseek pos=0x%llx error errno=%u", static_cast<unsigned long long>(position), errno);
    return false;
  }
  return true;
}

bool FileOperationCallbackImpl::write(HandleType handle, uint32_t size, const uint8_t* data) {
  const ssize_t written = ::write(handle, data, size);
  // A short write counts as a failure and is not continued, though the file position has already
  // moved by the bytes that were written.
  if (written != static_cast<ssize_t>(size)) {
    MT_LOG(2, L"write error errnro=%u or written(%zd) != size(%u)", errno, written, size);
    return false;
  }
  return true;
}

bool FileOperationCallbackImpl::read(HandleType handle, uint32_t size, uint32_t& readSize, uint8_t* buffer) {
  readSize = 0;
  const ssize_t n = ::read(handle, buffer, size);
  if (n < 0) {
    MT_LOG(2, L"read error errnro=%u", errno);
    return false;
  }
  // Fewer bytes than asked for is a success, and 0 means the end of the file, so callers must look
  // at readSize.
  readSize = static_cast<uint32_t>(n);
  return true;
}

bool FileOperationCallbackImpl::setEOF(HandleType handle, int64_t length) {
  // This can lengthen a file with zeros as well as cut it, and it leaves the file position where
  // it was.
  if (::ftruncate(handle, length) != 0) {
    MT_LOG(2, L"ftruncate pos=0x%llx error errno=%u", static_cast<unsigned long long>(length), errno);
    return false;
  }
  return true;
}

void FileOperationCallbackImpl::close(HandleType handle) {
  if (handle >= 0) ::close(handle);
}

bool FileOperationCallbackImpl::getFileSize(HandleType handle, uint64_t& size) {
  struct stat st;
  if (::fstat(handle, &st) != 0) {
    MT_LOG(2, L"fstat error errno=%u", errno);
    return false;
  }
  size = static_cast<uint64_t>(st.st_size);
  return true;
}

bool FileOperationCallbackImpl::getFileTime(HandleType handle, FileTime& times) {
  struct stat st;
  if (::fstat(handle, &st) != 0) {
    MT_LOG(2, L"fstat error errno=%u", errno);
    return false;
  }
  times = {st.st_atim.tv_sec, st.st_atim.tv_nsec, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  return true;
}

bool FileOperationCallbackImpl::setFileTime(const STRING& path, const FileTime& times) {
  bool ok = false;
  inFolder(path, [&](const std::string& name) {
    const struct timespec ts[2] = {{static_cast<time_t>(times.actime_sec), static_cast<long>(times.actime_nsec)},
                                   {static_cast<time_t>(times.modtime_sec), static_cast<long>(times.modtime_nsec)}};
    // Sets the times of a link itself, matching the path form of getFileTime, which reads them
    // with lstat.
    ok = ::utimensat(AT_FDCWD, name.c_str(), ts, AT_SYMLINK_NOFOLLOW) == 0;
    if (!ok) MT_LOG(2, L"utimensat(%hs) error errno=%u", path.c_str(), errno);
  });
  return ok;
}

bool FileOperationCallbackImpl::deleteFile(const STRING& path) {
  bool ok = false;
  inFolder(path, [&](const std::string& name) {
    ok = ::unlink(name.c_str()) == 0;
    if (!ok) MT_LOG(2, L"unlink(%hs) error errno=%u", path.c_str(), errno);
  });
  return ok;
}

bool FileOperationCallbackImpl::setFileAttribute(const STRING& path, Attributes attributes) {
  // The mode a user's own copy gets: rw for whom the umask allows, the write
  // bits dropped for a read-only file, x added where r is for executables.
  unsigned mode = modeWithUmask(0666);
  // With a umask of 022 the mode starts as 0644. Read-only makes it 0444, executable 0755, and
  // both together 0555, since x is derived from the r bits alone.
  if (attributes & 0x01) mode &= ~0222u;
  if (attributes & 0x08) mode |= (mode & 0444) >> 2;
  bool ok = false;
  inFolder(path, [&](const std::string& name) {
    // Never through a symbolic link: as root that would change its target.
    int fd = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    // A folder without search permission could not be entered at all.
    const unsigned folderBits = fd >= 0 && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) ? (mode & 0444) >> 2 : 0;
    ok = fd >= 0 && ::fchmod(fd, mode | folderBits) == 0;
    if (!ok) MT_LOG(2, L"chmod(%hs) error errno=%u", path.c_str(), errno);
    if (fd >= 0) ::close(fd);
  });
  return ok;
}

W::CreateDirectoryResult FileOperationCallbackImpl::createDirectory(const STRING& path) {
  W::CreateDirectoryResult result = W::DIR_FAILED;
  inFolder(path, [&](const std::string& name) {
    // mkdir applies the umask to 0777, as any copy tool does.
    if (::mkdir(name.c_str(), 0777) == 0) {
      result = W::DIR_CREATED;
      return;
    }
    // Kept before logging, which might change errno.
    const int err = errno;
    MT_LOG(2, L"mkdir(%hs) error errno=%u", path.c_str(), err);
    result = err == EEXIST ? W::DIR_ALREADY_EXISTS : W::DIR_FAILED;
  });
  return result;
}

bool FileOperationCallbackImpl::deleteDirectory(const STRING& path) {
  bool ok = false;
  inFolder(path, [&](const std::string& name) {
    // rmdir takes only empty folders, so the contents have to be deleted first.
    ok = ::rmdir(name.c_str()) == 0;
    if (!ok) MT_LOG(2, L"rmdir(%hs) error errno=%u", path.c_str(), errno);
  });
  return ok;
}

bool FileOperationCallbackImpl::getFileTime(const STRING& path, FileTime& times) {
  bool ok = false;
  inFolder(path, [&](const std::string& name) {
    struct stat st;
    ok = ::lstat(name.c_str(), &st) == 0;
    if (!ok) {
      MT_LOG(2, L"lstat(%hs) error errno=%u", path.c_str(), errno);
      return;
    }
    times = {st.st_atim.tv_sec, st.st_atim.tv_nsec, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  });
  return ok;
}

bool FileOperationCallbackImpl::getSymLinkTarget(const STRING& path, STRING& target) {
  bool ok = false;
  auto readLink = [&](const std::string& name) {
    struct stat st;
    if (::lstat(name.c_str(), &st) != 0) {
      MT_LOG(2, L"lstat(%hs) errorno=%u", path.c_str(), errno);
      return;
    }
    // For a link, st_size is the length of its target. readlink adds no terminator, so the string
    // is built from the returned count.
    std::vector<char> buf(static_cast<size_t>(st.st_size) + 1);
    const ssize_t n = ::readlink(name.c_str(), buf.data(), buf.size());
    if (n < 0) {
      MT_LOG(2, L"readlink(%hs) errorno=%u", path.c_str(), errno);
      return;
    }
    target.assign(buf.data(), static_cast<size_t>(n));
    ok = true;
  };
  // The root has no last name to work on inside a folder, so it skips inFolder. It is not a link,
  // so readlink fails and the answer is false.
  if (path == "/") {
    readLink(path);
    return ok;
  }
  inFolder(path, readLink);
  return ok;
}

W::FileOpenStatus FileOperationCallbackImpl::createSymLink(const STRING& path, const STRING& target) {
  W::FileOpenStatus status = W::OPEN_ERROR;
  inFolder(path, [&](const std::string& name) {
    // The target is stored as given and need not exist; a relative one is resolved from the link's
    // own folder. Only `path` goes through the host mapping.
    if (::symlink(target.c_str(), name.c_str()) == 0) {
      MT_LOG(1, L"symlink success");
      status = W::OPEN_SUCCESS;
      return;
    }
    const int err = errno;
    MT_LOG(2, L"symlink(%hs, %hs) error errno=%u", target.c_str(), path.c_str(), err);
    status = err == EEXIST ? W::OPEN_EXISTS : err == ENAMETOOLONG ? W::OPEN_NAME_TOO_LONG : W::OPEN_ERROR;
  });
  return status;
}

}  // namespace WqdUtilityLib
