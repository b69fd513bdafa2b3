// In-process file calls of the agents, the path conversion they rely on,
// and the inside/outside rule of every request.
#include "inprocess.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fuse_ops.h"
#include "ioctl_guard.h"
#include "mount_log.h"
#include "mount_options.h"
#include "volume.h"
#include "jex/platform/file_times.h"
#include "jex/platform/self.h"

using namespace jexmount;

namespace {

int g_set_pgid = -1;

// Makes sure the mount program leads its own process group, so the
// programs and threads it starts count as inside.
void set_context_self_pid() {
  if (__atomic_load_n(&g_set_pgid, __ATOMIC_ACQUIRE) >= 0) return;
  const pid_t self = jex::platform::self_pid();
  if (getpgid(self) == self) {
    __atomic_store_n(&g_set_pgid, 1, __ATOMIC_RELEASE);
    MLOG(kDebg, "g_set_pgid=%d, getpgid(getpid())=%d, getpid()=%d", 1, getpgid(self), self);
    return;
  }
  const int r = setpgid(0, 0);
  const int err = errno;
  __atomic_store_n(&g_set_pgid, r, __ATOMIC_RELEASE);
  MLOG(kDebg, "g_set_pgid=%d, getpgid(getpid())=%d, getpid()=%d, err=%d", r, getpgid(self), self, err);
}

Caller own_caller() {
  Caller c;
  c.pid = jex::platform::self_pid();
  c.uid = jex::platform::self_euid();
  c.gid = jex::platform::self_egid();
  return c;
}

std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j;
  }
  return out;
}

// The target of a link, read again only when the link is another one (a
// link's target never changes in place: a new target is a new link). The
// agents' link to the mount path is met on nearly every call.
struct LinkSeen {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  struct timespec ctime {};
  std::string target;
};
std::mutex g_link_mu;
LinkSeen g_link;

bool read_link(const std::string& p, const struct stat& st, std::string& out) {
  {
    std::lock_guard<std::mutex> g(g_link_mu);
    if (g_link.path == p && g_link.dev == st.st_dev && g_link.ino == st.st_ino &&
        jex::platform::same_time(g_link.ctime, st.st_ctim)) {
      out = g_link.target;
      return true;
    }
  }
  char target[4096];
  ssize_t n = readlink(p.c_str(), target, sizeof target);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof target) return false;
  out.assign(target, static_cast<size_t>(n));
  // Kept only when the link read is the one looked at, and when it was made
  // a while ago: a link made again in the same tick of the file system's
  // clock, on the same inode, would look the same.
  struct stat after;
  if (jex::platform::settled_for(st.st_ctim, 100) && lstat(p.c_str(), &after) == 0 && after.st_dev == st.st_dev &&
      after.st_ino == st.st_ino && jex::platform::same_time(after.st_ctim, st.st_ctim)) {
    std::lock_guard<std::mutex> g(g_link_mu);
    g_link = LinkSeen{p, st.st_dev, st.st_ino, st.st_ctim, out};
  }
  return true;
}

// Whether `p` is the mount path or one of the folders leading to it.
bool on_mount_path(const std::string& p, const std::string& mount) {
  if (mount.empty() || p.size() > mount.size() || mount.compare(0, p.size(), p) != 0) return false;
  return p.size() == mount.size() || p == "/" || mount[p.size()] == '/';
}

}  // namespace

std::string get_volume_path(const char* path) {
  if (path == nullptr) {
    MLOG(kErr, "Invalid argument");
    return {};
  }
  const std::string mount = g_mount_path;
  std::vector<std::string> elems = components(path);
  std::string p;
  size_t i = 0;
  bool reached = false;
  for (size_t step = 0; step <= elems.size(); ++step) {
    if (!mount.empty() && p == mount) {
      reached = true;
      break;
    }
    if (step == elems.size()) break;
    const std::string& e = elems[step];
    p = p == "/" || p.empty() ? "/" + e : p + "/" + e;
    i = step + 1;
    // The mount path is canonical: neither it nor a folder on the way to it
    // is a link, so they need no look (the mount point itself would only
    // send a request to this very process through the kernel).
    if (on_mount_path(p, mount)) continue;
    struct stat st;
    if (lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      std::string t;
      if (!read_link(p, st, t)) return {};
      if (t[0] != '/') {
        const size_t slash = p.rfind('/');
        t = (slash == 0 ? std::string("/") : p.substr(0, slash)) + "/" + t;
      }
      // Canonical form so the comparison with the mount path holds; the
      // agents' own link names the mount path as it is, already canonical.
      char resolved[PATH_MAX];
      if (!mount.empty() && t == mount)
        p = t;
      else
        p = realpath(t.c_str(), resolved) != nullptr ? std::string(resolved) : t;
    }
  }
  // A path that never reaches the mount point names nothing on the volume.
  if (!reached) return {};
  std::string out;
  for (; i < elems.size(); ++i) out += "/" + elems[i];
  return out.empty() ? "/" : out;
}

pid_t get_context_pid() {
  struct fuse_context* fc = fuse_get_context();
  const pid_t ctx_pid = fc != nullptr ? fc->pid : 0;
  const pid_t self = jex::platform::self_pid();
  const pid_t group = getpgid(ctx_pid);
  const int set_pgid = __atomic_load_n(&g_set_pgid, __ATOMIC_ACQUIRE);
  if (group == self) {
    MLOG(kDebg, "called from inside : ctx_pid=%d, ctx_gpid=%d, g_set_pgid=%d", ctx_pid, group, set_pgid);
    return self;
  }
  MLOG(kDebg, "called from outside : ctx_pid=%d, ctx_gpid=%d, g_set_pgid=%d", ctx_pid, group, set_pgid);
  return ctx_pid;
}

int fuse_read(const char* path, char* buf, size_t size, off_t offset) {
  if (path == nullptr || buf == nullptr) {
    MLOG(kErr, "Invalid argument");
    errno = EINVAL;
    return -1;
  }
  const std::string vp = get_volume_path(path);
  MLOGC(kInfo, kCommentStart, "fuse_read: %s, size:%ld, offset:%ld", vp.c_str(), static_cast<long>(size),
        static_cast<long>(offset));
  if (vp.empty()) {
    MLOGC(kErr, kCommentEnd, "fuse_read: illegal path %s", path);
    errno = EINVAL;
    return -1;
  }
  int r = g_fuse_ops.read(vp.c_str(), buf, size, offset, nullptr, own_caller());
  if (r < 0) {
    errno = -r;
    return -1;
  }
  return r;
}

int fuse_write(const char* path, const char* data, size_t size, off_t offset) {
  if (path == nullptr || data == nullptr) {
    MLOG(kErr, "Invalid argument");
    errno = EINVAL;
    return -1;
  }
  const std::string vp = get_volume_path(path);
  MLOGC(kInfo, kCommentStart, "fuse_write: %s, size:%ld, offset:%ld", vp.c_str(), static_cast<long>(size),
        static_cast<long>(offset));
  if (vp.empty()) {
    MLOGC(kErr, kCommentEnd, "fuse_write: illegal path %s", path);
    errno = EINVAL;
    return -1;
  }
  int r = g_fuse_ops.write(vp.c_str(), data, size, offset, nullptr, own_caller());
  if (r < 0) {
    errno = -r;
    return -1;
  }
  return r;
}

int fuse_stat(const char* path, struct stat* st) {
  if (path == nullptr || st == nullptr) {
    MLOG(kErr, "Invalid argument");
    errno = EINVAL;
    return -1;
  }
  const std::string vp = get_volume_path(path);
  MLOGC(kInfo, kCommentStart, "fuse_stat: %s", vp.c_str());
  if (vp.empty()) {
    MLOGC(kErr, kCommentEnd, "fuse_stat: illegal path %s", path);
    errno = EINVAL;
    return -1;
  }
  int r = g_fuse_ops.getattr(vp.c_str(), st, own_caller());
  if (r < 0) {
    errno = -r;
    return -1;
  }
  return 0;
}

int fuse_ioctl_inner(const char* path, int cmd, void* data) {
  // The answer is the result; the caller's errno stays as it was.
  const int saved_errno = errno;
  int result;
  if (path == nullptr) {
    MLOG(kErr, "Invalid argument");
    result = EINVAL;
  } else {
    const std::string vp = get_volume_path(path);
    MLOGC(kInfo, kCommentStart, "fuse_ioctl_inner: %s, cmd: 0x%x", vp.c_str(), static_cast<unsigned>(cmd));
    if (vp.empty()) {
      MLOGC(kErr, kCommentEnd, "fuse_ioctl_inner: illegal path %s", path);
      result = EINVAL;
    } else {
      set_context_self_pid();
      result = -g_fuse_ops.ioctl_inner(vp.c_str(), static_cast<int>(static_cast<uint32_t>(cmd) & kCoreCodeMask), data);
    }
  }
  errno = saved_errno;
  return result;
}

namespace {

// The agents' open volume files, by handle.
struct InProcessFile {
  std::string path;  // inside the volume
  struct fuse_file_info fi;
};
std::mutex g_files_mutex;
std::map<int, InProcessFile> g_files;
int g_next_handle = 0;

int failed(int negative_errno) {
  errno = -negative_errno;
  return -1;
}

// `call` on the volume path of `path`: its 0, or -1 with errno (EINVAL for a
// path off the volume).
template <typename Call>
int on_volume(const char* label, const char* path, Call call) {
  const std::string vp = path != nullptr ? get_volume_path(path) : std::string();
  MLOG(kInfo, "%s: %s", label, vp.c_str());
  if (vp.empty()) {
    MLOG(kErr, "%s: illegal path %s", label, path != nullptr ? path : "(null)");
    errno = EINVAL;
    return -1;
  }
  const int r = call(vp.c_str());
  return r < 0 ? failed(r) : 0;
}

}  // namespace

int fuse_open(const char* path, int flags, mode_t mode) {
  std::string vp;
  const int r = on_volume("fuse_open", path, [&](const char* p) {
    vp = p;
    struct stat st;
    const int found = g_fuse_ops.getattr(p, &st, own_caller());
    if (found == 0 && (flags & O_CREAT) && (flags & O_EXCL)) return -EEXIST;
    if (found != 0) {
      if ((flags & O_CREAT) == 0) return found;
      if (const int made = g_fuse_ops.mknod(p, S_IFREG | (mode & 07777), own_caller()); made != 0) return made;
    } else if ((flags & O_TRUNC) && (flags & O_ACCMODE) != O_RDONLY && st.st_size != 0) {
      // Cut while closed: a file open for writing is only appended to.
      if (const int cut = g_fuse_ops.truncate(p, 0, own_caller()); cut != 0) return cut;
    }
    return 0;
  });
  if (r != 0) return r;
  InProcessFile f;
  f.path = vp;
  std::memset(&f.fi, 0, sizeof f.fi);
  f.fi.flags = flags & ~(O_CREAT | O_EXCL | O_TRUNC);
  if (const int opened = g_fuse_ops.open(vp.c_str(), &f.fi, own_caller()); opened != 0) return failed(opened);
  std::lock_guard<std::mutex> lock(g_files_mutex);
  const int handle = g_next_handle++;
  g_files.emplace(handle, std::move(f));
  return handle;
}

int fuse_close(int handle) {
  InProcessFile f;
  {
    std::lock_guard<std::mutex> lock(g_files_mutex);
    auto it = g_files.find(handle);
    if (it == g_files.end()) {
      errno = EBADF;
      return -1;
    }
    f = std::move(it->second);
    g_files.erase(it);
  }
  // As the kernel closes a descriptor: flush, then release.
  const int flushed = g_fuse_ops.flush(f.path.c_str(), &f.fi, own_caller());
  const int released = g_fuse_ops.release(f.path.c_str(), &f.fi, own_caller());
  if (flushed != 0) return failed(flushed);
  return released != 0 ? failed(released) : 0;
}

int fuse_truncate(const char* path, off_t size) {
  return on_volume("fuse_truncate", path, [&](const char* p) { return g_fuse_ops.truncate(p, size, own_caller()); });
}

int fuse_statvfs(const char* path, struct statvfs* st) {
  if (st == nullptr) {
    errno = EINVAL;
    return -1;
  }
  return on_volume("fuse_statvfs", path, [&](const char* p) { return g_fuse_ops.statfs(p, st, own_caller()); });
}

int fuse_mkdir(const char* path, mode_t mode) {
  return on_volume("fuse_mkdir", path, [&](const char* p) {
    struct stat st;
    if (g_fuse_ops.getattr(p, &st, own_caller()) == 0) return -EEXIST;
    return g_fuse_ops.mkdir(p, mode, own_caller());
  });
}

int fuse_rmdir(const char* path) {
  return on_volume("fuse_rmdir", path, [&](const char* p) { return g_fuse_ops.rmdir(p, own_caller()); });
}

int fuse_unlink(const char* path) {
  return on_volume("fuse_unlink", path, [&](const char* p) { return g_fuse_ops.unlink(p, own_caller()); });
}

int fuse_rename(const char* from, const char* to, bool replace) {
  const std::string target = to != nullptr ? get_volume_path(to) : std::string();
  if (target.empty()) {
    MLOG(kErr, "fuse_rename: illegal path %s", to != nullptr ? to : "(null)");
    errno = to != nullptr && from != nullptr && !get_volume_path(from).empty() ? EXDEV : EINVAL;
    return -1;
  }
  return on_volume("fuse_rename", from, [&](const char* p) {
    struct stat st;
    if (!replace && g_fuse_ops.getattr(target.c_str(), &st, own_caller()) == 0) return -EEXIST;
    return g_fuse_ops.rename(p, target.c_str(), own_caller());
  });
}

int fuse_chmod(const char* path, mode_t mode) {
  return on_volume("fuse_chmod", path, [&](const char* p) { return g_fuse_ops.chmod(p, mode, own_caller()); });
}

int fuse_chown(const char* path, uid_t, gid_t) {
  return on_volume("fuse_chown", path, [&](const char* p) {
    struct stat st;
    return g_fuse_ops.getattr(p, &st, own_caller());
  });
}

int fuse_utimens(const char* path, const struct timespec times[2]) {
  const struct timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
  return on_volume("fuse_utimens", path,
                   [&](const char* p) { return g_fuse_ops.utimens(p, times != nullptr ? times : now, own_caller()); });
}

void fuse_sync() { g_fuse_ops.global_sync(); }

std::string fuse_get_mount_path() { return std::string(g_mount_path); }

std::string fuse_get_device_name() {
  pthread_mutex_lock(&g_device_name_mutex);
  std::string name = g_device_name != nullptr ? g_device_name : "";
  pthread_mutex_unlock(&g_device_name_mutex);
  return name;
}

void FuseOps::global_sync() {
  pthread_mutex_lock(&g_vfs_mutex);
  if (!g_unmounting && mounted) (void)sync(own_caller());
  pthread_mutex_unlock(&g_vfs_mutex);
}
