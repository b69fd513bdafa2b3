// Change of the local cache path: checks of the new folder, its creation,
// the free-space warning, the SELinux type probe, the stored setting and the
// removal of the old cache root folder (never a cache a mounted volume uses).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "FacadeLog.h"
#include "FileOperationCallbackImpl.h"
#include "PathResolution.h"
#include "ToolPath.h"
#include "Util.h"
#include "UtilResult.h"
#include "UtilitySettings.h"
#include "WQDUtilityImpl.h"
#include "jex/platform/paths.h"

namespace WqdUtilityLib {

namespace fs = std::filesystem;

namespace {

// Only this folder below the chosen path is compared and later deleted; the chosen folder itself
// may hold other data.
constexpr const char* kCacheRoot = ".#WQD_CACHE";
constexpr UTIL_RESULT kNoCallback = 0x0E000101;
constexpr UTIL_RESULT kBadPath = 0x0E000002;
constexpr UTIL_RESULT kBadFileSystem = 0x0E000003;
constexpr UTIL_RESULT kCreateFailed = 0x0E000004;
constexpr UTIL_RESULT kNotUsable = 0x0E000005;
constexpr UTIL_RESULT kCancelled = 0x0E000006;
// One byte less than 320 GiB (0x5000000000), so exactly 320 GiB free gives no warning.
constexpr uint64_t kSpaceWarning = 0x4FFFFFFFFFULL;
const char* const availableType[] = {"etc_t", "tmp_t", "tmpfs_t", "usr_t", "var_log_t", "var_run_t", "var_t"};

// Works on the text alone and does not look at the disk: "/a//b/../c" becomes "/a/c". A trailing
// slash gets a dot, so "/a/" becomes "/a/.", while "/" and the empty string stay as they are.
std::string normalise(const std::string& path) {
  std::string n = fs::path(path).lexically_normal().string();
  if (n.size() > 1 && n.back() == '/') n += ".";
  return n;
}

bool iequals(const std::string& a, const std::string& b) {
  // The size test comes first because std::equal reads as many characters of b as a has. The casts
  // keep negative char values away from tolower, where they would be undefined.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Each prefix after the first piece must be a real folder or not exist yet.
UTIL_RESULT checkPrefixes(const std::string& path) {
  std::string prefix;
  size_t pos = 0;
  bool first = true;
  while (pos < path.size()) {
    const size_t next = path.find('/', pos);
    const std::string piece = path.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
    pos = next == std::string::npos ? path.size() : next + 1;
    if (piece.empty()) {
      // The empty piece before a leading slash starts the prefix at the root; later empty pieces
      // come from doubled slashes and are skipped.
      if (prefix.empty()) prefix = "/";
      continue;
    }
    prefix += (prefix.empty() || prefix.back() == '/' ? "" : "/") + piece;
    // For "/mnt/c" both "/mnt" and "/mnt/c" are checked. For a relative "a/b" the first piece is
    // passed over and only "a/b" is checked.
    if (first) {
      first = false;
      if (path[0] != '/') continue;
    }
    struct stat st {};
    // lstat looks at the entry itself; stat would follow a link and the link test below could not
    // catch it.
    if (::lstat(prefix.c_str(), &st) != 0) {
      // A missing prefix is fine, since the folder is created later.
      if (errno == ENOENT) continue;
      UL_LOG(2, L"lstat(%hs) error errno=%u", prefix.c_str(), static_cast<unsigned>(errno));
      return kBadPath;
    }
    if (S_ISLNK(st.st_mode)) {
      UL_LOG(2, L"%hs is SymbolicLink path=%hs buf.st_mode=0x%08X", prefix.c_str(), path.c_str(), st.st_mode);
      return kBadPath;
    }
    if (!S_ISDIR(st.st_mode)) {
      UL_LOG(2, L"%hs is not directory path=%hs buf.st_mode=0x%08X", prefix.c_str(), path.c_str(), st.st_mode);
      return kBadPath;
    }
  }
  return 0;
}

// Looks for a by-path link with "-usb-" in its name that leads to the device. A missing by-path
// folder sets ec, the loop does not run and the answer is false.
bool onUsbDisk(const std::string& device) {
  const std::string byPath = jex::platform::host_path("/dev/disk/by-path");
  std::error_code ec;
  for (fs::directory_iterator it(byPath, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find("-usb-") == std::string::npos) continue;
    std::error_code e2;
    if (it->symlink_status(e2).type() == fs::file_type::directory) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) {
      UL_LOG(2, L"lstat(%hs) errorno=%u", it->path().c_str(), static_cast<unsigned>(errno));
      continue;
    }
    fs::path target = fs::read_symlink(it->path(), e2);
    if (e2) {
      UL_LOG(2, L"readlink(%hs) errorno=%u", it->path().c_str(), static_cast<unsigned>(e2.value()));
      continue;
    }
    // Link targets here are usually relative: "../../sdb1" seen from /dev/disk/by-path becomes
    // "/dev/sdb1".
    if (target.is_relative()) target = (fs::path(byPath) / target).lexically_normal();
    const std::string resolved = jex::platform::system_path(target.string());
    // The device matches in either form, as the host sees the target or as system_path maps it
    // back.
    if (resolved == device || target.string() == device) {
      UL_LOG(2, L"%hs %hs is USB %hs %hs", it->path().c_str(), target.c_str(), device.c_str(), resolved.c_str());
      return true;
    }
  }
  return false;
}

// The SELinux type that new folders get at the new place.
UTIL_RESULT probeSecurityType(const std::string& folder, std::string& type) {
  FileOperationCallbackImpl ops;
  const std::string probe = folder + "/.tmp";
  // Anything but a fresh creation ends here, so the deletion below removes only a folder this call
  // made.
  if (ops.createDirectory(probe) != WQDUtility::DIR_CREATED) return kNotUsable;
  std::vector<std::string> lines;
  const int status = runProgram({volume::toolPath("/bin/ls"), "-aZ", probe}, &lines);
  // The probe folder goes before the ls status is judged, so a failed listing does not leave it
  // behind.
  if (!ops.deleteDirectory(probe)) {
    UL_LOG(2, L"remove \".tmp\" directory error.");
    return kNotUsable;
  }
  if (status != 0) return kNotUsable;
  bool longLayout = false;
  bool firstLine = true;
  for (const auto& raw : lines) {
    const size_t b = raw.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) continue;
    const std::string line = raw.substr(b, raw.find_last_not_of(" \t\r\n") - b + 1);
    std::vector<std::string> fields;
    size_t pos = 0;
    for (;;) {
      const size_t ws = line.find_first_of(" \t", pos);
      fields.push_back(line.substr(pos, ws == std::string::npos ? std::string::npos : ws - pos));
      if (ws == std::string::npos) break;
      pos = ws + 1;
    }
    if (firstLine) {
      // The first line with text settles the layout for all lines. "drwxr-xr-x. root root
      // u:r:usr_t:s0 ." has five fields, with the context at 3 and the name at 4; "u:r:usr_t:s0 ."
      // has two, at 0 and 1.
      longLayout = fields.size() > 4;
      firstLine = false;
    }
    const size_t ctx = longLayout ? 3 : 0, name = longLayout ? 4 : 1;
    // The exceptions thrown in this function are caught in doChangeCachePath, which undoes the new
    // folder and returns kNotUsable.
    if (fields.size() <= name) throw std::runtime_error("unexpected listing line");
    // "." is the probe folder itself; ".." would show the type of its parent, which need not be
    // the same.
    if (fields[name] != ".") continue;
    std::vector<std::string> parts;
    size_t p = 0;
    while (p < fields[ctx].size()) {
      const size_t c = fields[ctx].find(':', p);
      const std::string part = fields[ctx].substr(p, c == std::string::npos ? std::string::npos : c - p);
      if (!part.empty()) parts.push_back(part);
      if (c == std::string::npos) break;
      p = c + 1;
    }
    if (parts.size() < 3) throw std::runtime_error("no security context in the listing");
    // The context reads user, role, type and level, so "unconfined_u:object_r:usr_t:s0" gives
    // "usr_t".
    type = parts[2];
    return 0;
  }
  return kNotUsable;
}

// Deletes the cache root, keeping every cache folder whose reference file a
// running agent holds locked (and so the root that holds it).
void removeOldCacheRoot(const std::string& root) {
  struct stat st {};
  // A root that is a link is left alone, as lstat does not report it as a directory.
  if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  uint64_t deleted = 0;
  bool kept = false;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path entry = it->path();
    std::error_code e2;
    if (it->symlink_status(e2).type() == fs::file_type::directory) {
      const std::string reference = (entry / "referenced").string();
      // O_NONBLOCK keeps the open from waiting on a pipe of that name, and O_NOFOLLOW refuses a
      // link.
      const int fd = ::open(reference.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
      // LOCK_NB makes a lock held elsewhere fail at once instead of waiting for the volume to be
      // unmounted.
      if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        UL_LOG(2, L"Delete Directory(%hs) skipped: in use", entry.c_str());
        ::close(fd);
        kept = true;
        continue;
      }
      deleted += fs::remove_all(entry, e2);
      // The lock is held until the folder is gone, so another process cannot take it halfway
      // through the deletion.
      if (fd >= 0) ::close(fd);
    } else {
      // Links also come here, because symlink_status does not follow them; the link goes and its
      // target stays.
      deleted += fs::remove(entry, e2) ? 1 : 0;
    }
    if (e2) UL_LOG(2, L"Delete Directory(%hs) FAILED exception %hs", entry.c_str(), e2.message().c_str());
  }
  // rmdir takes only an empty folder, so entries that could not be deleted keep the root in place
  // as well.
  if (!kept && ::rmdir(root.c_str()) == 0) ++deleted;
  if (deleted > 0)
    UL_LOG(1, L"Delete Directory(%hs) SUCCESS", root.c_str());
  else
    UL_LOG(2, L"Delete Directory(%hs) FAILED", root.c_str());
}

}  // namespace

// Returns how many entries were deleted, or 0 on an error or when there was nothing to delete. The
// empty path is a normal case: undo passes it when the change created no folder.
uint64_t WQDUtilityImpl::removeAllIfNotEmpty(const STRING& path) {
  if (path.empty()) {
    UL_LOG(2, L"Delete Directory(%hs) FAILED(numDeletedFiles==0)", path.c_str());
    return 0;
  }
  std::error_code ec;
  const auto n = fs::remove_all(path, ec);
  if (ec) {
    UL_LOG(2, L"Delete Directory(%hs) FAILED exception %hs", path.c_str(), ec.message().c_str());
    return 0;
  }
  if (n == 0 || n == static_cast<std::uintmax_t>(-1)) {
    UL_LOG(2, L"Delete Directory(%hs) FAILED(numDeletedFiles==0)", path.c_str());
    return 0;
  }
  return n;
}

// The checks that leave the disk untouched come first, then the folder is made, then come the
// checks that need it to exist. The setting is stored after all of them, and the old cache root is
// removed only after that, so a refused change leaves the old cache in use.
UTIL_RESULT WQDUtilityImpl::doChangeCachePath(const STRING& pathArg, W::ChangeCacheCallback* callback) {
  if (callback == nullptr) return kNoCallback;
  const std::string path = normalise(pathArg);
  const std::string hostPath = jex::platform::host_path(path);
  std::string oldRoot;
  std::string current;
  // If no current path can be read, oldRoot stays empty and nothing is deleted at the end.
  if (getCurrentCachePath(current) == 0) {
    oldRoot = normalise(jex::platform::host_path(current) + "/" + kCacheRoot);
    const std::string newRoot = normalise(hostPath + "/" + kCacheRoot);
    // Paths compare as the file system does: exactly, or as the same folder.
    struct stat a {}, b {};
    // Device and inode numbers reveal one folder under two spellings. Without this test the
    // cleanup at the end would delete the cache root that the new setting points to.
    const bool same = oldRoot == newRoot || (::stat(oldRoot.c_str(), &a) == 0 && ::stat(newRoot.c_str(), &b) == 0 &&
                                             a.st_dev == b.st_dev && a.st_ino == b.st_ino);
    if (same) {
      UL_LOG(1, L"same path new %hs old %hs %hs", newRoot.c_str(), oldRoot.c_str(), path.c_str());
      return 0;
    }
  }
  if (path.empty() || path[0] != '/') return kBadPath;
  if (UTIL_RESULT r = checkPrefixes(hostPath)) return r;
  std::string device, type;
  if (!GetDevicePathFromFilename(hostPath, device, type)) return kBadPath;
  if (!iequals(type, "ext4") && !iequals(type, "XFS")) {
    UL_LOG(2, L"%hs %hs error FileSystemName=%hs", path.c_str(), device.c_str(), type.c_str());
    return kBadFileSystem;
  }
  if (onUsbDisk(device)) return kBadPath;
  // The outermost folder this change creates; a failure removes it again.
  std::string createdTop;
  {
    fs::path p(hostPath);
    std::error_code ec;
    // With only "/data" present, "/data/a/b" sets createdTop to "/data/a/b" and then to "/data/a",
    // and stops at "/data". Undo then removes "/data/a" with all below it.
    while (!p.empty() && !fs::exists(fs::symlink_status(p, ec))) {
      createdTop = p.string();
      // The root is its own parent, so without this the walk would not end.
      if (p == p.parent_path()) break;
      p = p.parent_path();
    }
    if (!createdTop.empty()) {
      std::error_code cec;
      fs::create_directories(hostPath, cec);
      if (cec || !fs::is_directory(hostPath)) {
        UL_LOG(2, L"create_directories(%hs) FAILED exception %hs", hostPath.c_str(), cec.message().c_str());
        return kCreateFailed;
      }
    }
  }
  const auto undo = [&](UTIL_RESULT code) {
    // If the folder was there before, createdTop is empty and the user's folder is left alone.
    removeAllIfNotEmpty(createdTop);
    return code;
  };
  try {
    struct statvfs vfs {};
    if (::statvfs(hostPath.c_str(), &vfs) != 0) {
      UL_LOG(2, L"statvfs(%hs) error errno=%u", hostPath.c_str(), static_cast<unsigned>(errno));
      return undo(kBadPath);
    }
    const uint64_t free = uint64_t{vfs.f_bfree} * vfs.f_bsize;
    if (free <= kSpaceWarning) {
      char text[64];
      // Rounds down to one decimal so that the text does not promise more than there is:
      // 133000000000 bytes are 123.86 GiB and show as "123.8GB".
      const double gib = std::floor(static_cast<double>(free) / (1024.0 * 1024.0 * 1024.0) * 10.0) / 10.0;
      std::snprintf(text, sizeof text, "%.1fGB", gib);
      UL_LOG(1, L"free space %hs %llu", text, static_cast<unsigned long long>(free));
      // A false answer from the callback cancels the change; the folder made above is removed and
      // the setting stays as it was.
      if (!callback->notifySapce(text)) {
        UL_LOG(1, L"canceled");
        return undo(kCancelled);
      }
    }
    std::string securityType;
    if (UTIL_RESULT r = probeSecurityType(hostPath, securityType)) return undo(r);
    if (std::find_if(std::begin(availableType), std::end(availableType),
                     [&](const char* t) { return securityType == t; }) == std::end(availableType)) {
      UL_LOG(2, L"SELinux context of [%hs] is [%hs], not allowed as cache directory.", path.c_str(),
             securityType.c_str());
      return undo(kNotUsable);
    }
    UL_LOG(1, L"Cache Directory is changed to [%hs], SELinux context type=[%hs]", path.c_str(), securityType.c_str());
    // The path is stored as the user knows it, not in the host_path form used for the file calls.
    if (rewriteUtilitySettings({{"Local Cache Path=", path}}) != RewriteResult::OK) {
      UL_LOG(2, L"%hs set %hs %hs failed", kUtilitySettingsFile, "Local Cache Path=", path.c_str());
      return undo(kNotUsable);
    }
    UL_LOG(1, L"%hs set %hs %hs", kUtilitySettingsFile, "Local Cache Path=", path.c_str());
  } catch (...) {
    UL_LOG(2, L"Making Cache Directory(%hs) FAILED by exception", path.c_str());
    return undo(kNotUsable);
  }
  // Runs after the try block, so a cleanup that cannot delete everything is logged and does not
  // undo the stored setting.
  if (!oldRoot.empty()) removeOldCacheRoot(oldRoot);
  return 0;
}

}  // namespace WqdUtilityLib
