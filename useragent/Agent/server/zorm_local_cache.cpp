// The agent's local cache on the host disk: a folder per disc under the
// cache root, named by the disc's volume set identifier, holding the cache
// files of the core's cache requests. Every folder is 0700 and every file
// 0600; nothing is followed through a symbolic link.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "ua_log.h"
#include "zorm_handler.h"

namespace fs = std::filesystem;

namespace {

// Keeps cached data as one file per unique id and limits how many disc folders pile up under the
// root. OnMount must set m_cacheRoot and m_cacheDir first; InitializeCache then makes the folder,
// opens its "referenced" file and sweeps. Two locks work together: the root's "lock" file
// serialises setup and sweeping between agents, and a lock on a folder's "referenced" file marks
// it as in use. The read, write and delete requests take neither lock, and a write calls
// CheckCache when its folder has vanished. FinalizeCache closes the reference file and sweeps
// again.
#define JEXC_LOG(level, fmt, ...) UA_LOG_JEXC((level), L"(tid=%08x)" fmt, UaLog::threadTag(), ##__VA_ARGS__)

// Highest end offset a read may reach: offset 0xF000 with length 0x1000 just fits, one byte more
// is refused.
constexpr uint64_t kCacheFileLimit = 0x10000;

// Makes `path` a folder of this user closed to others: created 0700, or
// an existing one that is a real folder (not a link) owned by this user.
bool privateFolder(const std::string& path, bool& created) {
  created = false;
  // Creating first and examining only on EEXIST leaves no gap between a check and the creation; of
  // two racing agents, one creates and the other goes on to the checks.
  if (mkdir(path.c_str(), 0700) == 0) {
    created = true;
    return true;
  }
  if (errno != EEXIST) return false;
  struct stat st {};
  // lstat looks at the name itself, so a link to a folder fails S_ISDIR. errno becomes EPERM
  // because EEXIST would hide the real reason.
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
    errno = EPERM;
    return false;
  }
  // Tests the group and other bits: 0755 & 0077 is 0055, so the mode is reset to 0700, while 0700
  // gives 0 and needs no chmod.
  if ((st.st_mode & 0077) != 0 && chmod(path.c_str(), 0700) != 0) return false;
  return true;
}

bool isFolder(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void closeFd(int fd) {
  if (fd >= 0) close(fd);
}

// Positions `fd` at `offset`; 0, or the errno answer (EIO for a seek that
// landed elsewhere).
int seekTo(int fd, uint64_t offset, const std::string& path) {
  // Seeking past the end succeeds: a later read then finds 0 bytes, and a later write leaves a
  // hole before its data.
  const off_t at = lseek(fd, static_cast<off_t>(offset), SEEK_SET);
  if (at < 0) {
    const int err = errno;
    JEXC_LOG(UaLog::ERR, "lseek path=(%s) fd=0x%08x errno=%d(%s)", path.c_str(), fd, err, std::strerror(err));
    return err != 0 ? err : EIO;
  }
  if (static_cast<uint64_t>(at) != offset) {
    JEXC_LOG(UaLog::ERR, "lseek path=(%s) fd=0x%08x requestedOffset=%d soughtSize=%d", path.c_str(), fd,
             static_cast<int>(offset), static_cast<int>(at));
    return EIO;
  }
  return 0;
}

}  // namespace

bool CZORMHandler::ProvideCacheRoot() {
  if (m_cacheRoot.empty()) return false;
  std::error_code ec;
  // The error is dropped on purpose of the next step: if a parent is still missing, mkdir in
  // privateFolder fails and reports it. Only the root itself is made private, not its parents.
  fs::create_directories(fs::path(m_cacheRoot).parent_path(), ec);
  bool created = false;
  if (!privateFolder(m_cacheRoot, created)) {
    JEXC_LOG(UaLog::ERR, "cache root directory failed. path=(%s)", m_cacheRoot.c_str());
    return false;
  }
  return true;
}

// Waits without a time limit for the exclusive lock on the folder's "lock" file. On success fd
// owns the lock and must go to TryUnLock; on failure it is negative.
bool CZORMHandler::TryLock(int& fd, const std::string& folder) {
  const std::string path = folder + "/lock";
  // flock needs no write access, so read-only is enough. O_CLOEXEC keeps a program started by exec
  // from inheriting the descriptor and holding the lock on.
  fd = open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;
    JEXC_LOG(UaLog::ERR, "open path=%s, err=%d(%s)", path.c_str(), err, std::strerror(err));
    return false;
  }
  while (flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    JEXC_LOG(UaLog::ERR, "flock path=%s, err=%d(%s)", path.c_str(), err, std::strerror(err));
    close(fd);
    fd = -1;
    return false;
  }
  return true;
}

void CZORMHandler::TryUnLock(int& fd) {
  // Closing the descriptor releases the lock. The file itself stays, so that later agents lock the
  // same inode; setting fd to -1 makes a second call harmless.
  if (fd != -1) close(fd);
  fd = -1;
}

bool CZORMHandler::InitializeCache() { return ProvideCacheFolder(true); }

bool CZORMHandler::CheckCache() { return ProvideCacheFolder(false); }

// Does the work of InitializeCache (initial true: always opens the reference file, then sweeps)
// and of CheckCache (initial false: restores only what is gone, no sweep).
bool CZORMHandler::ProvideCacheFolder(bool initial) {
  if (!isFolder(m_cacheRoot) && !ProvideCacheRoot()) return false;
  int lockFd = -1;
  // A failed lock still answers true, so OnMount keeps its volume open; this call then makes no
  // folder and sweeps nothing.
  if (!TryLock(lockFd, m_cacheRoot)) return true;
  bool created = false;
  if (!privateFolder(m_cacheDir, created)) {
    JEXC_LOG(UaLog::ERR, "cache directory failed. path=(%s)", m_cacheDir.c_str());
    TryUnLock(lockFd);
    return false;
  }
  const std::string reference = m_cacheDir + "/referenced";
  struct stat st {};
  // Nothing to restore when the file is on disk and a descriptor is held. If the folder was
  // deleted and has just been recreated, the old descriptor belongs to a removed file, so the
  // reference must be opened again.
  if (!initial && lstat(reference.c_str(), &st) == 0 && m_referenceFile.descriptor() >= 0) {
    TryUnLock(lockFd);
    return true;
  }
  if (!m_referenceFile.OpenReferenceFileHandle(reference)) {
    TryUnLock(lockFd);
    return false;
  }
  // Comes after the reference file is opened and before the root lock is released, so no other
  // agent that takes this lock creates or sweeps folders meanwhile.
  if (initial) GarbageCache();
  TryUnLock(lockFd);
  return true;
}

void CZORMHandler::GetCacheDirList(std::vector<std::string>& out) {
  out.clear();
  DIR* dir = opendir(m_cacheRoot.c_str());
  // An unreadable root leaves the list empty, and GarbageCache then deletes nothing.
  if (dir == nullptr) return;
  while (const dirent* e = readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    const std::string path = m_cacheRoot + "/" + e->d_name;
    // Skips plain files such as the root's own "lock", and links.
    if (!isFolder(path)) continue;
    JEXC_LOG(UaLog::DEBG, "cacheDirList.push_back(%s)", path.c_str());
    out.push_back(path);
  }
  closedir(dir);
  // A fixed order makes the sweep independent of the order readdir happens to give.
  std::sort(out.begin(), out.end());
}

// Deletes unused folders until one more than the drive count is left. The caller must hold the
// root lock, as both callers do.
void CZORMHandler::GarbageCache() {
  std::vector<std::string> dirs;
  GetCacheDirList(dirs);
  const int drives = CountJEXDrive();
  // With 5 folders and 2 drives, 5 - 3 = 2 must go; with 2 folders the result is -1 and the loop
  // stops at once. The cast to int comes first because an unsigned difference would wrap.
  int mustDelete = static_cast<int>(dirs.size()) - (drives + 1);
  JEXC_LOG(UaLog::DEBG, "dirCount=%d, driveCount+1=%d, mustDeleteCount=%d", static_cast<int>(dirs.size()),
           drives + 1, mustDelete);
  for (const std::string& dir : dirs) {
    if (mustDelete <= 0) break;
    const std::string reference = dir + "/referenced";
    struct stat st {};
    // A folder without a reference file is passed over, though it was counted in the total.
    if (lstat(reference.c_str(), &st) != 0) {
      JEXC_LOG(UaLog::DEBG, "reference file no exist(%s)", reference.c_str());
      continue;
    }
    // O_NONBLOCK keeps the open from hanging if the name is a FIFO without a reader.
    const int fd = open(reference.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      JEXC_LOG(UaLog::DEBG, "open path=(%s) fd=0x%08x errno=%d(%s)", reference.c_str(), -1, err, std::strerror(err));
      continue;
    }
    // A folder whose reference file another mount holds locked is in use.
    const bool inUse = flock(fd, LOCK_EX | LOCK_NB) != 0;
    if (inUse) {
      close(fd);
      continue;
    }
    std::error_code ec;
    // The descriptor stays open until the removal ends, so the lock just taken covers the whole
    // deletion.
    fs::remove_all(dir, ec);
    close(fd);
    // A failed removal does not lower mustDelete, so a later folder is tried in its place.
    if (ec) {
      JEXC_LOG(UaLog::ERR, "filesystem_error what=(%s) path=(%s)", ec.message().c_str(), dir.c_str());
      continue;
    }
    --mustDelete;
    JEXC_LOG(UaLog::DEBG, "delete cacheDir(%s)", dir.c_str());
  }
}

// Answers 0 even when the lock fails, in which case the reference file stays open and no sweep
// runs.
errno_t CZORMHandler::FinalizeCache() {
  int lockFd = -1;
  if (m_cacheRoot.empty() || !TryLock(lockFd, m_cacheRoot)) return 0;
  // Closed before the sweep, so that this disc's own folder can be among those deleted.
  m_referenceFile.Close();
  GarbageCache();
  TryUnLock(lockFd);
  return 0;
}

std::string CZORMHandler::GetUniqueIdPath(uint64_t uniqueId) {
  if (m_cacheDir.empty()) return {};
  char name[32];
  // Lower-case hex without leading zeros: id 255 becomes "ff". At most 16 digits fit the buffer,
  // and no such name can equal "referenced".
  std::snprintf(name, sizeof name, "%llx", static_cast<unsigned long long>(uniqueId));
  return m_cacheDir + "/" + name;
}

errno_t CZORMHandler::OnReadCache(uint64_t uniqueId, uint64_t offset, uint32_t length, uint32_t* status,
                                  uint32_t* count, uint8_t* buffer) {
  JEXC_LOG(UaLog::DEBG, "********Enter [%s(tid=%08x) (unique_id=%llu offset=%llu len=%u)]********\n", "OnReadCache",
           UaLog::threadTag(), static_cast<unsigned long long>(uniqueId), static_cast<unsigned long long>(offset),
           length);
  // The first test keeps the sum from wrapping: an offset of 2^64 - 1 with length 2 adds up to 1
  // and would pass the second test alone.
  if (offset > kCacheFileLimit || offset + length > kCacheFileLimit) {
    JEXC_LOG(UaLog::ERR, "size is too large offset + len=%u", static_cast<unsigned>(offset + length));
    *status = KVX_ZORM_CACHE_INVALID;
    return EINVAL;
  }
  const std::string path = GetUniqueIdPath(uniqueId);
  if (path.empty()) {
    JEXC_LOG(UaLog::ERR, "GetUniqueIdPath error unique_id=%llu", static_cast<unsigned long long>(uniqueId));
    *status = KVX_ZORM_CACHE_INVALID;
    return EINVAL;
  }
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    // A missing file is an ordinary miss, told by the status and a count of 0, not by an error.
    if (err == ENOENT) {
      JEXC_LOG(UaLog::DEBG, "cache file not exist path=(%s)", path.c_str());
      *status = KVX_ZORM_CACHE_NOT_CACHED;
      *count = 0;
      return 0;
    }
    JEXC_LOG(UaLog::ERR, "open path=(%s) fd=0x%08x errno=%d(%s)", path.c_str(), fd, err, std::strerror(err));
    *status = KVX_ZORM_CACHE_IO_FAILURE;
    return err;
  }
  int err = seekTo(fd, offset, path);
  if (err != 0) {
    closeFd(fd);
    *status = KVX_ZORM_CACHE_IO_FAILURE;
    return err;
  }
  uint32_t done = 0;
  // read may return less than asked, so it repeats until the length is met or the file ends; a
  // short file still answers DONE with the smaller count.
  while (done < length) {
    const ssize_t n = read(fd, buffer + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      JEXC_LOG(UaLog::ERR, "read path=(%s) fd=0x%08x errno=%d(%s)", path.c_str(), fd, err, std::strerror(err));
      closeFd(fd);
      *status = KVX_ZORM_CACHE_IO_FAILURE;
      return err;
    }
    if (n == 0) break;
    done += static_cast<uint32_t>(n);
  }
  *count = done;
  JEXC_LOG(UaLog::DEBG, "unique_id=%llu offset=%llu len=%u *pRead_length=%u", static_cast<unsigned long long>(uniqueId),
           static_cast<unsigned long long>(offset), length, done);
  closeFd(fd);
  *status = KVX_ZORM_CACHE_DONE;
  return 0;
}

errno_t CZORMHandler::OnWriteCache(uint64_t uniqueId, uint64_t offset, uint32_t length, const uint8_t* data,
                                   uint32_t* status, uint32_t* count) {
  JEXC_LOG(UaLog::DEBG, "********Enter [%s(tid=%08x) (unique_id=%llu offset=%llu len=%u)]********\n",
           "OnWriteCache", UaLog::threadTag(), static_cast<unsigned long long>(uniqueId),
           static_cast<unsigned long long>(offset), length);
  *count = 0;
  const std::string path = GetUniqueIdPath(uniqueId);
  if (path.empty()) {
    JEXC_LOG(UaLog::ERR, "GetUniqueIdPath error unique_id=%llu", static_cast<unsigned long long>(uniqueId));
    *status = KVX_ZORM_CACHE_INVALID;
    return EINVAL;
  }
  // There is no O_TRUNC, so bytes outside the written range keep their old content.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  // With O_CREAT, ENOENT means the folder is missing, for example swept by another agent.
  // CheckCache rebuilds it and the open is tried once more.
  if (fd < 0 && errno == ENOENT && CheckCache()) fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;
    JEXC_LOG(UaLog::ERR, "open path=(%s) fd=0x%08x errno=%d(%s)", path.c_str(), -1, err, std::strerror(err));
    *status = KVX_ZORM_CACHE_IO_FAILURE;
    return err;
  }
  int err = seekTo(fd, offset, path);
  if (err != 0) {
    closeFd(fd);
    *status = KVX_ZORM_CACHE_IO_FAILURE;
    return err;
  }
  uint32_t done = 0;
  while (done < length) {
    const ssize_t n = write(fd, data + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<uint32_t>(n);
  }
  if (done != length) {
    // EIO stands in when errno is 0, so a short write never answers success.
    err = errno != 0 ? errno : EIO;
    JEXC_LOG(UaLog::ERR, "write path=(%s) fd=0x%08x errno=%d(%s)", path.c_str(), fd, err, std::strerror(err));
    closeFd(fd);
    *status = KVX_ZORM_CACHE_IO_FAILURE;
    // A partly written cache file would answer wrong data later.
    if (unlink(path.c_str()) != 0) {
      const int e = errno;
      JEXC_LOG(UaLog::ERR, "unlink path=(%s) fd=0x%08x errno=%d(%s)", path.c_str(), fd, e, std::strerror(e));
    }
    return err;
  }
  *count = length;
  JEXC_LOG(UaLog::DEBG, "unique_id=%llu offset=%llu len=%u *pWrite_length=%u",
           static_cast<unsigned long long>(uniqueId), static_cast<unsigned long long>(offset), length, length);
  closeFd(fd);
  *status = KVX_ZORM_CACHE_DONE;
  return 0;
}

errno_t CZORMHandler::OnDeleteCache(uint64_t uniqueId, uint32_t* status) {
  JEXC_LOG(UaLog::DEBG, "********Enter [%s(tid=%08x) (unique_id=%llu)]********\n", "OnDeleteCache",
           UaLog::threadTag(), static_cast<unsigned long long>(uniqueId));
  const std::string path = GetUniqueIdPath(uniqueId);
  if (path.empty()) {
    JEXC_LOG(UaLog::ERR, "GetUniqueIdPath error unique_id=%llu", static_cast<unsigned long long>(uniqueId));
    *status = KVX_ZORM_CACHE_INVALID;
    return EINVAL;
  }
  if (unlink(path.c_str()) == 0) {
    JEXC_LOG(UaLog::DEBG, "delete success path=(%s)", path.c_str());
    *status = KVX_ZORM_CACHE_DONE;
    return 0;
  }
  const int err = errno;
  // Deleting what is not there counts as done, so the request can be repeated.
  if (err == ENOENT) {
    JEXC_LOG(UaLog::DEBG, "cache file not exist path=(%s)", path.c_str());
    *status = KVX_ZORM_CACHE_DONE;
    return 0;
  }
  JEXC_LOG(UaLog::ERR, "filesystem_error what=(%s) path=(%s)", std::strerror(err), path.c_str());
  *status = KVX_ZORM_CACHE_IO_FAILURE;
  // Other failures all answer EIO here, whereas reads and writes pass the errno on.
  return EIO;
}
