/*
 * Serves the core's cache files from three folders under one configured path. OnMount has to run
 * first, as it reads the settings and opens the folders the later calls work in. An open returns
 * the file descriptor itself as the handle and records it in m_handles, and calls that take a
 * handle refuse a number missing from that set. FS-management files get extra care: old files are
 * evicted before an open, and an existing file is kept only if its header fits the request.
 * Outcomes go out twice, as a KVX status and as an errno value.
 */
#include "zorm_handler22.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <jex/platform/crc16.h>
#include <jex/platform/paths.h>
#include <jexconfig_setting.h>
#include <limits>

#include "agent_log.h"

namespace jexfsc {

namespace {

constexpr char kDefaultCachePath[] = "/opt/qorv/jexudf/FsCacheFile";
constexpr char kSettingsFile[] = "/etc/qorv/jexudf/jexudf-utility.conf";
// Counted in kLimitUnit: 0x100000 * 65536 bytes is 64 GiB.
constexpr long kDefaultLimitBlocks = 0x100000;
constexpr uint64_t kLimitUnit = 65536;
constexpr size_t kMaxFiles = 1000;
constexpr size_t kPathBuffer = 4096;

constexpr size_t kIdentityBytes = 67;  // compared with the request's identity
constexpr size_t kCrcCovered = 126;    // bytes 0-125, CRC big-endian at 126
constexpr size_t kMarkerAt = 32768;
constexpr uint8_t kMarker = 2;
// Has to exceed kMarkerAt, since the marker is tested in the same buffer.
constexpr size_t kCheckRead = 65536;

// Moves up to `length` bytes at `offset` with pread or pwrite, going on after
// short transfers and interrupts; the count, or -1 with errno.
template <typename Byte, typename Io>
ssize_t transfer_at(int fd, Byte* data, size_t length, uint64_t offset, Io io) {
  // Reading 65536 bytes from a 40000-byte file gives 40000 first; the loop then asks for 25536 at
  // offset 40000, gets 0 for end of file and returns 40000.
  size_t done = 0;
  while (done < length) {
    const ssize_t n = io(fd, data + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

ssize_t read_at(int fd, uint8_t* data, size_t length, uint64_t offset) {
  return transfer_at(fd, data, length, offset, ::pread);
}

ssize_t write_at(int fd, const uint8_t* data, size_t length, uint64_t offset) {
  return transfer_at(fd, data, length, offset, ::pwrite);
}

// Tells whether the range ends within off_t. The length is compared with the room above the offset
// because offset + length could wrap: with the offset at the maximum and length 1, the room is 0
// and the range is refused.
bool offset_fits(uint64_t offset, uint64_t length) {
  const uint64_t max = static_cast<uint64_t>(std::numeric_limits<off_t>::max());
  return offset <= max && length <= max - offset;
}

}  // namespace

uint16_t CalculateCRC(const uint8_t* buffer, size_t length) {
  return length == 0 ? 0 : jex::platform::crc16_itu(buffer, length);
}

// Both settings are read inside one lock, and the folder names are built from the local copies
// after it is released. An empty path setting counts as absent and gives the default.
extern "C" int GetPListParam22(const char* /*file_name*/, PListParam22* param) {
  char path[kPathBuffer] = {};
  long limit;
  ConfigInitial(nullptr);
  ConfigLock();
  getConfigString("Fs Cache File Path", path, sizeof path, kDefaultCachePath);
  limit = getConfigLong("LmtFsCchTtlBlks", kDefaultLimitBlocks);
  ConfigUnlock();
  path[sizeof path - 1] = '\0';
  std::string base = path[0] != '\0' ? path : kDefaultCachePath;
  base = jex::platform::host_path(base);
  auto folder = [&](const char* leaf) {
    std::string p = base + "/Caches/" + leaf;
    if (p.size() >= kPathBuffer) p.resize(kPathBuffer - 1);
    return p;
  };
  param->local_cache_folder = folder("LocalCache");
  param->fsmanage_cache_folder = folder("FsCache");
  param->efe_cache_folder = folder("EFECache");
  param->size_limit_blocks = static_cast<uint32_t>(limit);
  return 0;
}

CZORMHandler22::CZORMHandler22() : m_FsManageFd(-1), m_SizeLimit(0) {}

CZORMHandler22::~CZORMHandler22() {}

// Opens the folders from the top down, each through its parent, and creates what is missing except
// FsCache. If any other folder fails the result is EINVAL, and Start ends without entering its
// request loop.
errno_t CZORMHandler22::OnMount() {
  FSC_LOG(kDebug, L"********Enter [%s(tid=%08x)]********\n", __PRETTY_FUNCTION__, thread_id());
  PListParam22 param;
  GetPListParam22(kSettingsFile, &param);
  FSC_LOG(kDebug, L"plist was not found (%s). Load default parameter.\n", kSettingsFile);
  const std::string suffix = "/Caches/LocalCache";
  // Recovers the base path by cutting the 18 characters of the suffix: /data/c/Caches/LocalCache
  // gives /data/c.
  m_CachePath = param.local_cache_folder.substr(0, param.local_cache_folder.size() - suffix.size());
  m_SizeLimit = param.size_limit_blocks;

  int err = 0;
  // The package's own cache folder exists whatever the setting.
  boost::shared_ptr<CacheFolder> fixed = CacheFolder::openPath(jex::platform::host_path(kDefaultCachePath), true, &err);
  if (!fixed || !CacheFolder::open(*fixed, "Caches", true, &err)) return EINVAL;

  boost::shared_ptr<CacheFolder> root = CacheFolder::openPath(m_CachePath, true, &err);
  if (root) m_Caches = CacheFolder::open(*root, "Caches", true, &err);
  if (m_Caches) m_LocalFolder = CacheFolder::open(*m_Caches, "LocalCache", true, &err);
  if (!m_LocalFolder) {
    FSC_LOG(kError, L"cache local directory failed.\n");
    return EINVAL;
  }
  m_EfeFolder = CacheFolder::open(*m_Caches, "EFECache", true, &err);
  if (!m_EfeFolder) {
    FSC_LOG(kError, L"cache efe directory failed.\n");
    return EINVAL;
  }
  // Not created here. Its absence is only a warning, because FsManageCacheAjust creates it on the
  // first open that needs it.
  m_FsManageFolder = CacheFolder::open(*m_Caches, "FsCache", false, &err);
  if (!m_FsManageFolder) FSC_LOG(kWarn, L"FS management cache path is not exist.\n");
  return 0;
}

errno_t CZORMHandler22::OnUnmount() {
  FSC_LOG(kDebug, L"********Enter [%s(tid=%08x)]********\n", __PRETTY_FUNCTION__, thread_id());
  return 0;
}

errno_t CZORMHandler22::GetDevName(char* buffer, uint32_t size, const char* text) {
  FSC_LOG(kDebug, L"********Enter [%s(tid=%08x)]********\n", __PRETTY_FUNCTION__, thread_id());
  return 0;
}

// Opens the folder on first need and keeps it. While it is null each call tries again, so a folder
// that appears after the mount is found. If no attempt is made, `err` is left untouched.
boost::shared_ptr<CacheFolder> CZORMHandler22::FsManageFolder(bool create, int* err) {
  if (!m_FsManageFolder && m_Caches) m_FsManageFolder = CacheFolder::open(*m_Caches, "FsCache", create, err);
  return m_FsManageFolder;
}

// ---- FS-management cache file ------------------------------------------------------

errno_t CZORMHandler22::FsManageCacheAjust(const std::string& name) {
  if (!m_Caches) {
    FSC_LOG(kError, L"FsManageCachePath empty\n");
    return EINVAL;
  }
  int err = 0;
  // OnOpenFsManageCache uses m_FsManageFolder right after this method without testing it, so a
  // return of 0 has to mean that the folder is open.
  if (!m_FsManageFolder) {
    FSC_LOG(kInfo, L"FS management cache path is not exist and create path.\n");
    if (!FsManageFolder(true, &err)) {
      FSC_LOG(kError, L"Creation of fs management cache dirctory is failed.\n");
      return EINVAL;
    }
  }
  if (name.empty()) {
    FSC_LOG(kError, L"FS Manage Cache File Name is failed.\n");
    return EINVAL;
  }
  FSC_LOG(kInfo, L"Fs Manage Cache=%s lmtBlk=%d\n", m_FsManageFolder->pathOf(name).c_str(),
          static_cast<int>(m_SizeLimit));
  const uint64_t limit = uint64_t{m_SizeLimit} * kLimitUnit;

  std::vector<CacheFolder::Entry> list = m_FsManageFolder->files();
  uint64_t total = 0;
  for (const auto& e : list) {
    total += e.size;
    FSC_LOG(kDebug, L"cacheDirList.push_back(%s)", m_FsManageFolder->pathOf(e.name).c_str());
  }
  size_t count = list.size();
  // Oldest modification time first, as eviction starts at the front. Nanoseconds decide within a
  // second, and equal times keep the listed order.
  std::stable_sort(list.begin(), list.end(), [](const CacheFolder::Entry& a, const CacheFolder::Entry& b) {
    return a.mtime.tv_sec != b.mtime.tv_sec ? a.mtime.tv_sec < b.mtime.tv_sec : a.mtime.tv_nsec < b.mtime.tv_nsec;
  });
  // The count has to be below 1000, not at it, because the open that follows may add a file. With
  // 999 files and space left nothing is deleted; with 1000 one has to go.
  if (total < limit && count < kMaxFiles) {
    FSC_LOG(kInfo, L"Cache Directory is max size OK.\n");
    return 0;
  }
  for (const auto& e : list) {
    const std::string path = m_FsManageFolder->pathOf(e.name);
    if (m_FsManageFolder->lookup(e.name) != 0) {
      FSC_LOG(kDebug, L"reference file no exist(%s)", path.c_str());
      continue;
    }
    // The file about to be opened is spared, but its size and place stay in the totals. If it
    // alone reaches the limit, all the others are tried and the result is ENOSPC.
    if (e.name == name) {
      FSC_LOG(kInfo, L"This File is not delete[%s]\n", path.c_str());
      continue;
    }
    FSC_LOG(kDebug, L"Target Delete file:%s\n", path.c_str());
    if (const int rerr = m_FsManageFolder->remove(e.name)) {
      FSC_LOG(kError, L"filesystem_error  (%s) path=(%s)\n", std::strerror(rerr), path.c_str());
      continue;
    }
    FSC_LOG(kDebug, L"delete success path=(%s)\n", path.c_str());
    total -= e.size;
    count -= 1;
    // Stops as soon as both limits hold, so no more files go than needed: from 1000 files within
    // the size limit, one removal is enough.
    if (total < limit && count <= kMaxFiles - 1) break;
  }
  // The loop may also run out of files with a limit still exceeded. A size limit of 0 always ends
  // here, since no total is below it.
  if (total >= limit) {
    FSC_LOG(kInfo, L"Cache Directory is max size Over.\n");
    return ENOSPC;
  }
  if (count > kMaxFiles - 1) {
    FSC_LOG(kInfo, L"Cache Directory is max number Over.\n");
    return ENOSPC;
  }
  FSC_LOG(kInfo, L"Cache Directory is max size OK.\n");
  return 0;
}

// Compares the CRC over the first 126 bytes with the two bytes after them, high byte first: 0x12
// at 126 and 0x34 at 127 stand for 0x1234. The buffer must hold 128 bytes whatever `length` says,
// because they are read before it is tested.
errno_t CZORMHandler22::FsManageCacheVUVICrcCheck(const uint8_t* buffer, size_t length) {
  const uint16_t crc = CalculateCRC(buffer, kCrcCovered);
  const uint8_t hi = buffer[kCrcCovered], lo = buffer[kCrcCovered + 1];
  if (length >= kCrcCovered + 2 && crc == static_cast<uint16_t>(hi << 8 | lo)) {
    FSC_LOG(kInfo, L"CRC chek success.\n");
    return 0;
  }
  FSC_LOG(kInfo, L"CRC chek err. coherent crc:0x%4x [%x][%x] \n", crc, hi, lo);
  return EINVAL;
}

errno_t CZORMHandler22::FsManageCacheCoherentCheck(const std::string& name, int* fd, const uint8_t* identity,
                                                  bool* created, bool recreate) {
  if (*fd == -1) {
    FSC_LOG(kError, L"fd invalid");
    return EINVAL;
  }
  // Stands as the cause when the content is rejected or `recreate` skips the check, so the return
  // is non-zero even if the fresh file opens well. The caller has to look at `created` to tell
  // that case from a failure.
  errno_t err = EINVAL;
  if (!recreate) {
    std::vector<uint8_t> head(kCheckRead, 0);
    // Up to 64 KiB is read, but 32769 bytes are enough: the marker at 32768 is the last byte
    // tested.
    const ssize_t n = read_at(*fd, head.data(), head.size(), 0);
    if (n < 0) {
      err = errno;
      FSC_LOG(kError, L"fs cache read error");
    } else if (n == 0) {
      FSC_LOG(kError, L"fs cache read error. end of file.");
    } else if (static_cast<size_t>(n) > kMarkerAt &&  // too short to hold what is tested: not valid
               FsManageCacheVUVICrcCheck(head.data(), static_cast<size_t>(n)) == 0 && head[kMarkerAt] == kMarker &&
               std::memcmp(head.data(), identity, kIdentityBytes) == 0) {
      return 0;
    }
  }
  // Start afresh: the old file goes, an empty one takes its name.
  m_handles.erase(*fd);
  ::close(*fd);
  *fd = -1;
  if (const int rerr = m_FsManageFolder->remove(name); rerr != 0 && rerr != ENOENT) {
    FSC_LOG(kError, L"filesystem_error  (%s) path=(%s)", std::strerror(rerr), m_FsManageFolder->pathOf(name).c_str());
    err = EIO;
  }
  *fd = m_FsManageFolder->openFile(name, O_RDWR | O_CREAT);
  // The descriptor may have a new number now, and OnWriteMetaCache compares handles with this
  // field.
  m_FsManageFd = *fd;
  if (*fd >= 0) {
    give(*fd);
    *created = true;
  } else {
    err = errno;
    FSC_LOG(kInfo, L"reopen failed:%d\n", err);
  }
  return err;
}

errno_t CZORMHandler22::OnOpenFsManageCache(const std::string& name, const uint8_t* identity, uint32_t flags,
                                            bool recreate, uint32_t* status, int64_t* handle, bool* valid,
                                            bool* created) {
  *handle = -1;
  *valid = false;
  *created = false;
  if (!m_Caches) {
    FSC_LOG(kError, L"FsCache Path error\n");
    *status = KVX_CACHE_NO_PATH;
    return EINVAL;
  }
  // Tested before eviction starts, so a refused name costs no cache file.
  if (!CacheFolder::isComponent(name)) {
    FSC_LOG(kError, L"cache file name refused\n");
    *status = KVX_CACHE_FILE_ERROR;
    return EINVAL;
  }
  if (const errno_t err = FsManageCacheAjust(name)) {
    FSC_LOG(kError, L"FsManageCacheAjust is failed. err=%d mount is not use FS Management Cache.\n", err);
    *status = KVX_CACHE_FILE_ERROR;
    return err;
  }
  // Opened without O_CREAT first, so that an existing file, whose header must be checked, is told
  // apart from a new one.
  int fd = m_FsManageFolder->openFile(name, O_RDWR);
  if (fd >= 0) {
    give(fd);
    m_FsManageFd = fd;
    bool made = false;
    // The check may close `fd` and put another descriptor in its place, so the handle is taken
    // from `fd` only afterwards.
    const errno_t err = FsManageCacheCoherentCheck(name, &fd, identity, &made, recreate);
    if (err == 0) {
      *status = KVX_CACHE_SUCCESS;
      *valid = true;
    } else if (made) {
      // The non-zero `err` is dropped: the core gets 0 with `created` set and `valid` clear, which
      // tells it that the old content was not accepted.
      FSC_LOG(kInfo, L"coherent check err but cache create.\n");
      *status = KVX_CACHE_SUCCESS;
      *created = true;
    } else {
      FSC_LOG(kInfo, L"coherent check err and not cache create.\n");
      *status = KVX_CACHE_FILE_ERROR;
      return err;
    }
    *handle = fd;
    return 0;
  }
  // Saved before the log call, which may change errno.
  const int oerr = errno;
  if (oerr != ENOENT) {
    FSC_LOG(kError, L"open failed. err=%d(%s)\n", oerr, std::strerror(oerr));
    *status = KVX_CACHE_FILE_ERROR;
    return oerr;
  }
  fd = m_FsManageFolder->openFile(name, O_RDWR | O_CREAT);
  if (fd < 0) {
    const int cerr = errno;
    FSC_LOG(kError, L"open path=(%s) fd=0x%08x errno=%d(%s)\n", m_FsManageFolder->pathOf(name).c_str(), -1, cerr,
            std::strerror(cerr));
    *status = KVX_CACHE_FILE_ERROR;
    return cerr;
  }
  give(fd);
  m_FsManageFd = fd;
  *status = KVX_CACHE_SUCCESS;
  *created = true;
  *handle = fd;
  return 0;
}

// ---- Local and extended-file-entry cache files --------------------------------------

errno_t CZORMHandler22::OnOpenLocalMetaCache(const std::string& name, uint32_t flags, uint32_t* status,
                                             int64_t* handle) {
  *handle = -1;
  if (!m_LocalFolder) {
    FSC_LOG(kError, L"CachePath error");
    *status = KVX_CACHE_NO_PATH;
    return EINVAL;
  }
  // O_CREAT is added whatever the core's flags say, so a missing local file is created and not
  // reported.
  int fd = m_LocalFolder->openFile(name, static_cast<int>(flags) | O_CREAT);
  if (fd < 0 && errno == ENOENT) fd = m_LocalFolder->openFile(name, static_cast<int>(flags) | O_CREAT);
  if (fd < 0) {
    const int err = errno;
    FSC_LOG(kError, L"open path=(%s) fd=0x%08x errno=%d(%s)", m_LocalFolder->pathOf(name).c_str(), -1, err,
            std::strerror(err));
    *status = KVX_CACHE_FILE_ERROR;
    return err;
  }
  give(fd);
  *status = KVX_CACHE_SUCCESS;
  *handle = fd;
  return 0;
}

errno_t CZORMHandler22::OnOpenEfeCache(const std::string& name, uint32_t flags, uint32_t* status, int64_t* handle) {
  *handle = -1;
  if (!m_EfeFolder) {
    FSC_LOG(kError, L"CachePath error");
    *status = KVX_CACHE_NO_PATH;
    return EINVAL;
  }
  // Looked up first because the open below carries O_CREAT and would create a missing file.
  // Absence gets a status of its own, while EINVAL from the lookup counts as a file error.
  if (const int err = m_EfeFolder->lookup(name)) {
    FSC_LOG(kError, L" NoFile open path=(%s) errno=%d(%s)", m_EfeFolder->pathOf(name).c_str(), err,
            std::strerror(err));
    *status = err == EINVAL ? KVX_CACHE_FILE_ERROR : KVX_CACHE_NO_FILE;
    return err;
  }
  const int fd = m_EfeFolder->openFile(name, static_cast<int>(flags) | O_CREAT);
  if (fd < 0) {
    const int err = errno;
    FSC_LOG(kError, L"open path=(%s) fd=0x%08x errno=%d(%s)", m_EfeFolder->pathOf(name).c_str(), -1, err,
            std::strerror(err));
    *status = KVX_CACHE_FILE_ERROR;
    return err;
  }
  give(fd);
  *status = KVX_CACHE_SUCCESS;
  *handle = fd;
  return 0;
}

// ---- Operations on a handle ---------------------------------------------------------
//
// A failed read or write leaves the descriptor open: the core still holds
// the handle and closes it with its own request.

errno_t CZORMHandler22::OnCloseMetaCache(int32_t handle, uint32_t* status) {
  if (!owns(handle)) {
    FSC_LOG(kError, L"fd invalid");
    *status = KVX_CACHE_FILE_ERROR;
    return EBADF;
  }
  // Forgotten whatever close returns: Linux frees the number even when close reports an error, and
  // a later open may get it again. A handle left in the set could then reach another file.
  m_handles.erase(handle);
  // Otherwise a later file with the same number would pass for the FS-management file when
  // OnWriteMetaCache decides on fsync.
  if (handle == m_FsManageFd) m_FsManageFd = -1;
  if (::close(handle) != 0) {
    *status = KVX_CACHE_FILE_ERROR;
    return errno;
  }
  *status = KVX_CACHE_SUCCESS;
  return 0;
}

errno_t CZORMHandler22::OnReadMetaCache(int32_t handle, uint64_t offset, uint32_t length, uint32_t* status,
                                        uint32_t* read_length, uint8_t* data) {
  FSC_LOG(kDebug, L"********Enter [%s(tid=%08x)] fd=%d offset=%llu len=%u********\n", __PRETTY_FUNCTION__,
          thread_id(), handle, static_cast<unsigned long long>(offset), length);
  *read_length = 0;
  *status = KVX_CACHE_FILE_ERROR;
  if (!owns(handle)) {
    FSC_LOG(kError, L"fd invalid");
    return EBADF;
  }
  if (!offset_fits(offset, length)) {
    FSC_LOG(kError, L"meta cache read error");
    return EIO;
  }
  // `data` must have room for `length` bytes. Reaching the end of the file is no error: the call
  // succeeds with a smaller count, or 0.
  const ssize_t n = read_at(handle, data, length, offset);
  if (n < 0) {
    const int err = errno;
    FSC_LOG(kError, L"meta cache read error");
    return err;
  }
  *read_length = static_cast<uint32_t>(n);
  FSC_LOG(kDebug, L"offset=%llu len=%u *pRead_length=%u", static_cast<unsigned long long>(offset), length,
          *read_length);
  *status = KVX_CACHE_SUCCESS;
  return 0;
}

errno_t CZORMHandler22::OnWriteMetaCache(int32_t handle, uint64_t offset, uint32_t length, const uint8_t* data,
                                         uint32_t* status, uint32_t* write_length) {
  FSC_LOG(kDebug, L"********Enter [%s(tid=%08x)] fd=%d offset=%llu len=%u********\n", __PRETTY_FUNCTION__,
          thread_id(), handle, static_cast<unsigned long long>(offset), length);
  *write_length = 0;
  *status = KVX_CACHE_FILE_ERROR;
  if (!owns(handle)) {
    FSC_LOG(kError, L"fd=0x%08x errno=%d(%s)", -1, EBADF, std::strerror(EBADF));
    return EBADF;
  }
  if (!offset_fits(offset, length)) {
    FSC_LOG(kError, L"fd=0x%08x requestedOffset=%d soughtSize=%d", handle, static_cast<int>(offset), -1);
    return EIO;
  }
  const ssize_t n = write_at(handle, data, length, offset);
  // A short write counts as a failure: write_length stays 0, although some bytes may already be in
  // the file. errno is set only with -1, so a short count gives EIO.
  if (n != static_cast<ssize_t>(length)) {
    const int err = n < 0 ? errno : EIO;
    FSC_LOG(kError, L"fd=0x%08x errno=%d(%s)", handle, err, std::strerror(err));
    return err;
  }
  *write_length = length;
  // Only a write that covers bytes 0-127 of the FS-management file opened last, the header with
  // its CRC, is forced to disk. The length test comes before memcmp, so there are three bytes to
  // compare.
  if (handle == m_FsManageFd && offset == 0 && length >= 128 && std::memcmp(data, "JEX", 3) == 0) {
    FSC_LOG(kInfo, L"call FULLFSYNC fd=%d offset=%lld length=%d\n", handle, static_cast<long long>(offset),
            static_cast<int>(length));
    fsync(handle);
  }
  FSC_LOG(kDebug, L" offset=%llu len=%u *pWrite_length=%u", static_cast<unsigned long long>(offset), length,
          *write_length);
  *status = KVX_CACHE_SUCCESS;
  return 0;
}

errno_t CZORMHandler22::OnTruncateMetaCache(int32_t handle, uint32_t size, uint32_t* status) {
  FSC_LOG(kDebug, L"********Enter [%s(tid=%08x)] fd=%d size=%u********\n", __PRETTY_FUNCTION__, thread_id(), handle,
          size);
  if (!owns(handle)) {
    FSC_LOG(kError, L"fd=0x%08x errno=%d(%s)", -1, EBADF, std::strerror(EBADF));
    *status = KVX_CACHE_FILE_ERROR;
    return EBADF;
  }
  // A size above the current one extends the file with zeros.
  if (ftruncate(handle, static_cast<off_t>(size)) != 0) {
    const int err = errno;
    FSC_LOG(kError, L"failed truncate. fd=0x%08x errno=%d(%s)", handle, err, std::strerror(err));
    *status = KVX_CACHE_FILE_ERROR;
    return err;
  }
  *status = KVX_CACHE_SUCCESS;
  return 0;
}

// ---- Removal ------------------------------------------------------------------------

namespace {

// Finding nothing to remove is a success, so a repeated delete gives the same answer as the first.
// Errors are a name the folder refuses and a failed removal, whose own errno goes to the log while
// the caller gets EIO.
errno_t delete_in(const boost::shared_ptr<CacheFolder>& folder, const std::string& name, uint32_t* status) {
  if (!folder) {
    // No folder: nothing of that name can exist.
    *status = KVX_CACHE_SUCCESS;
    return 0;
  }
  const std::string path = folder->pathOf(name);
  const int lerr = folder->lookup(name);
  if (lerr == EINVAL) {
    FSC_LOG(kError, L"Path error");
    *status = KVX_CACHE_FILE_ERROR;
    return EINVAL;
  }
  if (lerr != 0) {
    FSC_LOG(kDebug, L"cache file not exist path=(%s)", path.c_str());
    *status = KVX_CACHE_SUCCESS;
    return 0;
  }
  if (const int rerr = folder->remove(name)) {
    FSC_LOG(kError, L"filesystem_error what=(%s) path=(%s)", std::strerror(rerr), path.c_str());
    *status = KVX_CACHE_FILE_ERROR;
    return EIO;
  }
  FSC_LOG(kDebug, L"delete success path=(%s)", path.c_str());
  *status = KVX_CACHE_SUCCESS;
  return 0;
}

}  // namespace

errno_t CZORMHandler22::OnDeleteMetaCache(const std::string& name, uint32_t* status) {
  if (!m_LocalFolder) {
    FSC_LOG(kError, L"Path error");
    *status = KVX_CACHE_NO_PATH;
    return EINVAL;
  }
  return delete_in(m_LocalFolder, name, status);
}

errno_t CZORMHandler22::OnDeleteFsManageCache(const std::string& name, uint32_t* status) {
  if (!m_Caches) {
    FSC_LOG(kError, L"Path error");
    *status = KVX_CACHE_NO_PATH;
    return EINVAL;
  }
  int err = 0;
  // Asks for the folder without creating it, since a delete has no use for an empty one; null then
  // makes delete_in answer success.
  return delete_in(FsManageFolder(false, &err), name, status);
}

}  // namespace jexfsc
