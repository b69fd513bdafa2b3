// The system calls of the engine on a volume without a kernel mount.
//
// Inside mount.jexudf such calls of a program on the volume go through the
// kernel into the process's FUSE callbacks. The rig has no kernel mount, so
// a test program (a test's own "application" calls) carries these
// definitions instead: they take precedence over the
// C library's for the whole program (the program exports them), send paths
// under the mounted volume (also through the ".#" link beside the mount
// point) to the mount program's path operations, and pass everything else
// to the C library. A descriptor of a volume file is a real descriptor of
// /dev/null kept in a table with the file's FUSE open record.
#define FUSE_USE_VERSION 29
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "fuse_ops.h"
#include "jexmount/fuse_calls.h"
#include "mount_options.h"

namespace jexua::testing {

namespace {

// Set by route_host_calls once the prefix is in place. It governs calls that take a path; calls on
// a descriptor go by g_files instead.
std::atomic<bool> g_route{false};
// The same, as a plain word that uninstrumented code may read.
bool g_route_word = false;
std::mutex g_prefix_mutex;
std::string g_prefix;  // the folder that holds the mount point

// One open volume file. The FUSE record is the one filled by open and must be passed to each later
// read, write, fsync and release, since it carries the file handle. The position lives here
// because the descriptor behind it is only /dev/null.
struct VolumeFile {
  std::string path;  // inside the volume
  struct fuse_file_info fi;
  off_t pos = 0;
};
std::mutex g_files_mutex;
std::map<int, VolumeFile> g_files;
// Mirrors the size of g_files so that lookup can skip the mutex while no volume file is open. It
// is changed only together with the map, under g_files_mutex.
std::atomic<size_t> g_file_count{0};
std::atomic<size_t> g_routed{0};

// Finds the next definition of the name after this program's own, which is how the C library's
// function is reached. A plain call by name would come back to the replacement and recurse.
// Callers keep the result in a static, so the search is done once per function.
template <class F>
F real(const char* name) {
  static_assert(sizeof(F) == sizeof(void*));
  void* p = dlsym(RTLD_NEXT, name);
  F f;
  // Copied byte by byte because C++ does not guarantee a cast from an object pointer to a function
  // pointer; the assertion above checks that the sizes agree.
  std::memcpy(&f, &p, sizeof f);
  return f;
}

// Built anew for each operation with the effective ids, so a test that switches its user or group
// is seen under the new one from the next call on.
jexmount::Caller self() {
  jexmount::Caller c;
  c.pid = getpid();
  c.uid = geteuid();
  c.gid = getegid();
  return c;
}

// The path inside the volume, "" for a path the volume does not hold.
std::string volume_path(const char* path) {
  // Null and relative paths are never routed; they go to the C library as they are.
  if (!g_route.load(std::memory_order_acquire) || path == nullptr || path[0] != '/') return {};
  {
    std::lock_guard<std::mutex> g(g_prefix_mutex);
    // A cheap first test that spares most other paths the full translation. Passing it is not
    // enough: get_volume_path may still answer "" for a neighbour in the same folder.
    if (g_prefix.empty() || std::strncmp(path, g_prefix.c_str(), g_prefix.size()) != 0) return {};
  }
  std::string vp = get_volume_path(path);
  if (!vp.empty()) g_routed.fetch_add(1, std::memory_order_relaxed);
  return vp;
}

// FUSE operations return a negative errno, while C library calls return -1 and set errno:
// fail(-ENOENT) sets ENOENT and returns -1.
int fail(int negative) {
  errno = -negative;
  return -1;
}

// Hands out a copy, so the FUSE operation runs without the table lock and other descriptors are
// not held up. A changed position must therefore be written back with set_pos.
bool lookup(int fd, VolumeFile& out) {
  if (g_file_count.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard<std::mutex> g(g_files_mutex);
  auto it = g_files.find(fd);
  if (it == g_files.end()) return false;
  out = it->second;
  g_routed.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void set_pos(int fd, off_t pos) {
  std::lock_guard<std::mutex> g(g_files_mutex);
  auto it = g_files.find(fd);
  // The descriptor may have been closed since lookup made its copy; then the new position is
  // dropped and no entry is created.
  if (it != g_files.end()) it->second.pos = pos;
}

// Does in sequence what the kernel does for one open: look up, create if asked, open, cut to
// length zero. Each step that fails returns its own error, and once the FUSE open has succeeded, a
// later failure must release it again.
int open_volume(const std::string& vp, int flags, mode_t mode) {
  struct stat st;
  const bool exists = g_fuse_ops.getattr(vp.c_str(), &st, self()) == 0;
  if (exists && (flags & O_CREAT) && (flags & O_EXCL)) return fail(-EEXIST);
  if (!exists) {
    if ((flags & O_CREAT) == 0) return fail(-ENOENT);
    const int r = g_fuse_ops.mknod(vp.c_str(), S_IFREG | (mode & 07777), self());
    if (r != 0) return fail(r);
  }
  VolumeFile f;
  f.path = vp;
  std::memset(&f.fi, 0, sizeof f.fi);
  f.fi.flags = flags;
  int r = g_fuse_ops.open(vp.c_str(), &f.fi, self());
  if (r != 0) return fail(r);
  // O_TRUNC takes effect only when the file is opened for writing.
  if ((flags & O_TRUNC) && (flags & O_ACCMODE) != O_RDONLY) {
    r = g_fuse_ops.truncate(vp.c_str(), 0, self());
    if (r != 0) {
      g_fuse_ops.release(vp.c_str(), &f.fi, self());
      return fail(r);
    }
  }
  static auto real_open = real<int (*)(const char*, int, ...)>("open");
  // A real descriptor reserves its number in the kernel, so no other open can be given the same
  // one while the table uses it as a key. The C library's open is called directly to stay out of
  // the routing.
  const int fd = real_open("/dev/null", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    // Saved because release may change errno before the caller sees why the open failed.
    const int err = errno;
    g_fuse_ops.release(vp.c_str(), &f.fi, self());
    errno = err;
    return -1;
  }
  std::lock_guard<std::mutex> g(g_files_mutex);
  g_files[fd] = f;
  g_file_count.store(g_files.size(), std::memory_order_release);
  return fd;
}

mode_t mode_arg(int flags, va_list ap) { return (flags & (O_CREAT | O_TMPFILE)) ? va_arg(ap, mode_t) : 0; }

}  // namespace

// Lets a test show that its calls reached the volume and not the C library. Paths and descriptors
// both count, so a rename inside the volume adds two.
size_t kernel_route_calls() { return g_routed.load(std::memory_order_relaxed); }

// An empty path turns routing off. Volume files that are still open stay in the table, and calls
// on their descriptors are served as before.
void route_host_calls(const std::string& mount_path) {
  {
    std::lock_guard<std::mutex> g(g_prefix_mutex);
    // For /tmp/rig/vol the prefix is "/tmp/rig/", with the slash, so names beside the mount point
    // match too. Without any slash the prefix is empty and nothing is routed.
    const size_t slash = mount_path.rfind('/');
    g_prefix = mount_path.empty() ? std::string() : mount_path.substr(0, slash + 1);
  }
  // Stored after the prefix, so a thread that sees the flag set also finds the new prefix.
  g_route.store(!mount_path.empty(), std::memory_order_release);
  __atomic_store_n(&g_route_word, !mount_path.empty(), __ATOMIC_RELEASE);
}

}  // namespace jexua::testing

using namespace jexua::testing;

extern "C" {

// The assembler label exports the function under the C library's symbol while its C++ name stays
// different, so it does not collide with the declaration in the system header. The other host_
// functions do the same.
int host_open(const char* path, int flags, ...) __asm__("open");
int host_open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  const std::string vp = volume_path(path);
  if (!vp.empty()) return open_volume(vp, flags, mode);
  static auto f = real<int (*)(const char*, int, ...)>("open");
  // Passing the mode each time does no harm: the C library looks at it only when a file is to be
  // created.
  return f(path, flags, mode);
}

int host_open64(const char* path, int flags, ...) __asm__("open64");
int host_open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return host_open(path, flags, mode);
}

int close(int fd) {
  VolumeFile f;
  if (lookup(fd, f)) {
    {
      std::lock_guard<std::mutex> g(g_files_mutex);
      // The entry must be gone before the real close below. After that the kernel may give the
      // number to another thread's open, whose calls would otherwise land on the old volume file.
      g_files.erase(fd);
      g_file_count.store(g_files.size(), std::memory_order_release);
    }
    g_fuse_ops.release(f.path.c_str(), &f.fi, self());
  }
  static auto real_close = real<int (*)(int)>("close");
  // Also closes the /dev/null descriptor of a volume file. Its result is what the caller gets; the
  // result of release is not passed on.
  return real_close(fd);
}

ssize_t write(int fd, const void* buf, size_t n) {
  VolumeFile f;
  if (lookup(fd, f)) {
    const int r = g_fuse_ops.write(f.path.c_str(), static_cast<const char*>(buf), n, f.pos, &f.fi, self());
    if (r < 0) return fail(r);
    // Moves by the bytes really written, not by those asked for: at position 100, a request for
    // 4096 that writes 1000 leaves 1100.
    set_pos(fd, f.pos + r);
    return r;
  }
  static auto real_write = real<ssize_t (*)(int, const void*, size_t)>("write");
  return real_write(fd, buf, n);
}

ssize_t read(int fd, void* buf, size_t n) {
  VolumeFile f;
  if (lookup(fd, f)) {
    const int r = g_fuse_ops.read(f.path.c_str(), static_cast<char*>(buf), n, f.pos, &f.fi, self());
    if (r < 0) return fail(r);
    // At the end of the file r is 0 and the position stays.
    set_pos(fd, f.pos + r);
    return r;
  }
  static auto real_read = real<ssize_t (*)(int, void*, size_t)>("read");
  return real_read(fd, buf, n);
}

ssize_t host_pwrite(int fd, const void* buf, size_t n, off_t offset) __asm__("pwrite");
ssize_t host_pwrite64(int fd, const void* buf, size_t n, off_t offset) __asm__("pwrite64");
// Writes at the given offset and leaves the stored position alone, as POSIX asks of pwrite;
// host_pread does the same for reading. Both are exported under the plain and the 64-bit symbol,
// because a program may be linked against either.
ssize_t host_pwrite(int fd, const void* buf, size_t n, off_t offset) {
  VolumeFile f;
  if (lookup(fd, f)) {
    const int r = g_fuse_ops.write(f.path.c_str(), static_cast<const char*>(buf), n, offset, &f.fi, self());
    return r < 0 ? fail(r) : r;
  }
  static auto real_pwrite = real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  return real_pwrite(fd, buf, n, offset);
}
ssize_t host_pwrite64(int fd, const void* buf, size_t n, off_t offset) { return host_pwrite(fd, buf, n, offset); }

ssize_t host_pread(int fd, void* buf, size_t n, off_t offset) __asm__("pread");
ssize_t host_pread64(int fd, void* buf, size_t n, off_t offset) __asm__("pread64");
ssize_t host_pread(int fd, void* buf, size_t n, off_t offset) {
  VolumeFile f;
  if (lookup(fd, f)) {
    const int r = g_fuse_ops.read(f.path.c_str(), static_cast<char*>(buf), n, offset, &f.fi, self());
    return r < 0 ? fail(r) : r;
  }
  static auto real_pread = real<ssize_t (*)(int, void*, size_t, off_t)>("pread");
  return real_pread(fd, buf, n, offset);
}
ssize_t host_pread64(int fd, void* buf, size_t n, off_t offset) { return host_pread(fd, buf, n, offset); }

int fdatasync(int fd) {
  VolumeFile f;
  if (lookup(fd, f)) {
    // The 1 asks for the data only; fsync passes 0 for data and metadata.
    const int r = g_fuse_ops.fsync(f.path.c_str(), 1, &f.fi, self());
    return r != 0 ? fail(r) : 0;
  }
  static auto real_fdatasync = real<int (*)(int)>("fdatasync");
  return real_fdatasync(fd);
}

off_t host_lseek(int fd, off_t offset, int whence) __asm__("lseek");
// Works on the stored position alone, since seeking on /dev/null would say nothing about the
// volume file. With a size of 1000, SEEK_END and -200 give 800.
off_t host_lseek(int fd, off_t offset, int whence) {
  VolumeFile f;
  if (lookup(fd, f)) {
    off_t base = 0;
    if (whence == SEEK_CUR) {
      base = f.pos;
    } else if (whence == SEEK_END) {
      // The size is asked for at each call, so growth through another descriptor is seen.
      struct stat st;
      const int r = g_fuse_ops.getattr(f.path.c_str(), &st, self());
      if (r != 0) return fail(r);
      base = st.st_size;
    } else if (whence != SEEK_SET) {
      return fail(-EINVAL);
    }
    // A target before the start is refused and the position stays; a target past the end is
    // allowed.
    if (base + offset < 0) return fail(-EINVAL);
    set_pos(fd, base + offset);
    return base + offset;
  }
  static auto real_lseek = real<off_t (*)(int, off_t, int)>("lseek");
  return real_lseek(fd, offset, whence);
}

off_t host_lseek64(int fd, off_t offset, int whence) __asm__("lseek64");
off_t host_lseek64(int fd, off_t offset, int whence) { return host_lseek(fd, offset, whence); }

int host_ftruncate(int fd, off_t length) __asm__("ftruncate");
int host_ftruncate64(int fd, off_t length) __asm__("ftruncate64");
int host_ftruncate64(int fd, off_t length) { return host_ftruncate(fd, length); }
int host_ftruncate(int fd, off_t length) {
  VolumeFile f;
  if (lookup(fd, f)) {
    // The path operation is used, as truncate here takes no open record.
    const int r = g_fuse_ops.truncate(f.path.c_str(), length, self());
    return r != 0 ? fail(r) : 0;
  }
  static auto real_ftruncate = real<int (*)(int, off_t)>("ftruncate");
  return real_ftruncate(fd, length);
}

int fsync(int fd) {
  VolumeFile f;
  if (lookup(fd, f)) {
    const int r = g_fuse_ops.fsync(f.path.c_str(), 0, &f.fi, self());
    return r != 0 ? fail(r) : 0;
  }
  static auto real_fsync = real<int (*)(int)>("fsync");
  return real_fsync(fd);
}

int host_fstat(int fd, struct stat* st) __asm__("fstat");
int host_fstat64(int fd, struct stat* st) __asm__("fstat64");
int host_fstat64(int fd, struct stat* st) { return host_fstat(fd, st); }
int host_fstat(int fd, struct stat* st) {
  VolumeFile f;
  if (lookup(fd, f)) {
    // Asks for the volume file by its path; the descriptor itself would describe /dev/null.
    const int r = g_fuse_ops.getattr(f.path.c_str(), st, self());
    return r != 0 ? fail(r) : 0;
  }
  static auto real_fstat = real<int (*)(int, struct stat*)>("fstat");
  return real_fstat(fd, st);
}

int host_stat(const char* path, struct stat* st) __asm__("stat");
int host_stat64(const char* path, struct stat* st) __asm__("stat64");
int host_stat64(const char* path, struct stat* st) { return host_stat(path, st); }
int host_stat(const char* path, struct stat* st) {
  const std::string vp = volume_path(path);
  if (!vp.empty()) {
    const int r = g_fuse_ops.getattr(vp.c_str(), st, self());
    return r != 0 ? fail(r) : 0;
  }
  static auto real_stat = real<int (*)(const char*, struct stat*)>("stat");
  return real_stat(path, st);
}

int host_truncate(const char* path, off_t length) __asm__("truncate");
int host_truncate64(const char* path, off_t length) __asm__("truncate64");
int host_truncate64(const char* path, off_t length) { return host_truncate(path, length); }
int host_truncate(const char* path, off_t length) {
  const std::string vp = volume_path(path);
  if (!vp.empty()) {
    const int r = g_fuse_ops.truncate(vp.c_str(), length, self());
    return r != 0 ? fail(r) : 0;
  }
  static auto real_truncate = real<int (*)(const char*, off_t)>("truncate");
  return real_truncate(path, length);
}

int unlink(const char* path) {
  const std::string vp = volume_path(path);
  if (!vp.empty()) {
    const int r = g_fuse_ops.unlink(vp.c_str(), self());
    return r != 0 ? fail(r) : 0;
  }
  static auto real_unlink = real<int (*)(const char*)>("unlink");
  return real_unlink(path);
}

int rmdir(const char* path) {
  const std::string vp = volume_path(path);
  if (!vp.empty()) {
    const int r = g_fuse_ops.rmdir(vp.c_str(), self());
    return r != 0 ? fail(r) : 0;
  }
  static auto real_rmdir = real<int (*)(const char*)>("rmdir");
  return real_rmdir(path);
}

int remove(const char* path) {
  const std::string vp = volume_path(path);
  if (!vp.empty()) {
    struct stat st;
    int r = g_fuse_ops.getattr(vp.c_str(), &st, self());
    // The type decides, as in the C library's remove: rmdir for a directory, unlink for anything
    // else. If getattr fails, its error is returned and nothing is removed.
    if (r == 0) r = S_ISDIR(st.st_mode) ? g_fuse_ops.rmdir(vp.c_str(), self()) : g_fuse_ops.unlink(vp.c_str(), self());
    return r != 0 ? fail(r) : 0;
  }
  static auto real_remove = real<int (*)(const char*)>("remove");
  return real_remove(path);
}

// Kept apart from mkdir so that the strings, locks and statics used here stay out of the function
// that runs during sanitizer start-up.
static int mkdir_routed(const char* path, mode_t mode) {
  const std::string vp = volume_path(path);
  if (!vp.empty()) {
    const int r = g_fuse_ops.mkdir(vp.c_str(), mode, self());
    return r != 0 ? fail(r) : 0;
  }
  static auto real_mkdir = real<int (*)(const char*, mode_t)>("mkdir");
  return real_mkdir(path, mode);
}

// A sanitizer makes its report folders with mkdir while it starts, before
// this program can run instrumented code (ThreadSanitizer's entry hook
// included): until a volume is routed the call goes straight to the system.
__attribute__((no_sanitize("address", "undefined", "thread"))) int mkdir(const char* path, mode_t mode) {
  // syscall sets errno and returns -1 by itself, so callers see the usual mkdir result. The plain
  // word is read with a builtin, not through std::atomic, whose member functions could be
  // instrumented.
  if (!__atomic_load_n(&g_route_word, __ATOMIC_ACQUIRE)) return static_cast<int>(syscall(SYS_mkdir, path, mode));
  return mkdir_routed(path, mode);
}

int chmod(const char* path, mode_t mode) {
  const std::string vp = volume_path(path);
  if (!vp.empty()) {
    const int r = g_fuse_ops.chmod(vp.c_str(), mode, self());
    return r != 0 ? fail(r) : 0;
  }
  static auto real_chmod = real<int (*)(const char*, mode_t)>("chmod");
  return real_chmod(path, mode);
}

// The kernel looks the path up, then hands the change to the mount
// program's owner callback.
int chown(const char* path, uid_t uid, gid_t gid) {
  const std::string vp = volume_path(path);
  if (!vp.empty()) {
    struct stat st;
    int r = g_fuse_ops.getattr(vp.c_str(), &st, self());
    // Runs only if the lookup succeeded, so a missing path gives the error of getattr. This
    // callback takes no caller, unlike the operations in g_fuse_ops.
    if (r == 0) r = g_fuse_operations.chown(vp.c_str(), uid, gid);
    return r != 0 ? fail(r) : 0;
  }
  static auto real_chown = real<int (*)(const char*, uid_t, gid_t)>("chown");
  return real_chown(path, uid, gid);
}

int rename(const char* from, const char* to) {
  const std::string vf = volume_path(from), vt = volume_path(to);
  if (!vf.empty() || !vt.empty()) {
    // One side inside the volume and one outside is a move between file systems, which the kernel
    // refuses with EXDEV; tools such as mv then copy instead.
    if (vf.empty() || vt.empty()) return fail(-EXDEV);
    const int r = g_fuse_ops.rename(vf.c_str(), vt.c_str(), self());
    return r != 0 ? fail(r) : 0;
  }
  static auto real_rename = real<int (*)(const char*, const char*)>("rename");
  return real_rename(from, to);
}

int renameat2(int olddir, const char* from, int newdir, const char* to, unsigned int flags) {
  // Only names given with AT_FDCWD are checked against the volume. With a real directory
  // descriptor both names count as outside, and the C library gets the call.
  const std::string vf = olddir == AT_FDCWD ? volume_path(from) : std::string();
  const std::string vt = newdir == AT_FDCWD ? volume_path(to) : std::string();
  if (!vf.empty() || !vt.empty()) {
    if (vf.empty() || vt.empty()) return fail(-EXDEV);
    struct stat st;
    // RENAME_NOREPLACE is checked here, because the rename operation takes no flags: a target that
    // exists gives EEXIST and nothing is moved.
    if ((flags & RENAME_NOREPLACE) && g_fuse_ops.getattr(vt.c_str(), &st, self()) == 0) return fail(-EEXIST);
    const int r = g_fuse_ops.rename(vf.c_str(), vt.c_str(), self());
    return r != 0 ? fail(r) : 0;
  }
  static auto real_renameat2 = real<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
  return real_renameat2(olddir, from, newdir, to, flags);
}

int utimensat(int dirfd, const char* path, const struct timespec times[2], int flags) {
  // As in renameat2, a call reaches the volume only with AT_FDCWD and an absolute path.
  const std::string vp = dirfd == AT_FDCWD ? volume_path(path) : std::string();
  if (!vp.empty()) {
    struct timespec now[2] = {};
    const int r = g_fuse_ops.utimens(vp.c_str(), times != nullptr ? times : now, self());
    return r != 0 ? fail(r) : 0;
  }
  static auto real_utimensat = real<int (*)(int, const char*, const struct timespec*, int)>("utimensat");
  return real_utimensat(dirfd, path, times, flags);
}

}  // extern "C"
