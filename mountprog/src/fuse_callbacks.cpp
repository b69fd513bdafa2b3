// The FUSE operations table: each callback checks its arguments, names its
// caller and hands over to the FuseOps object.
#include <unistd.h>

#include <cerrno>

#include "fuse_ops.h"
#include "inprocess.h"
#include "mount_log.h"

using namespace jexmount;

namespace jexmount {

// The pid comes from get_context_pid and not from the FUSE context, while uid and gid do come from
// there. Without a context they keep the defaults of Caller. A pid of -1 means that the caller
// could not be told, and each callback decides what to do about it.
Caller current_caller() {
  Caller c;
  struct fuse_context* fc = fuse_get_context();
  c.pid = get_context_pid();
  if (fc != nullptr) {
    c.uid = fc->uid;
    c.gid = fc->gid;
  }
  return c;
}

}  // namespace jexmount

namespace {

// Returns from the callback that uses it. The do/while makes it one statement; CALLER below cannot
// be wrapped this way, because it declares a variable the rest of the callback needs.
#define REQUIRE(cond)                    \
  do {                                   \
    if (!(cond)) {                       \
      MLOG(kErr, "Invalid argument");    \
      return -EINVAL;                    \
    }                                    \
  } while (0)

// The caller; -ESRCH for callers whose pid cannot be told.
#define CALLER(c)                         \
  Caller c = current_caller();            \
  if (c.pid == -1) {                      \
    MLOG(kErr, "getpgid err(-1)");        \
    return -ESRCH;                        \
  }

// Unlike most callbacks, an unknown caller is logged and still served here, with pid -1 passed on.
int fuse_ops_getattr(const char* path, struct stat* st) {
  REQUIRE(path != nullptr && st != nullptr);
  Caller c = current_caller();
  if (c.pid == -1) MLOG(kWarn, "getpgid ctx.pid(0x%x)", c.pid);
  return g_fuse_ops.getattr(path, st, c);
}

int fuse_ops_readlink(const char* path, char* buf, size_t size) {
  REQUIRE(path != nullptr && buf != nullptr);
  CALLER(c);
  return g_fuse_ops.readlink(path, buf, size, c);
}

// The device number is dropped: FuseOps::mknod takes the mode alone and refuses one without the
// regular-file bit.
int fuse_ops_mknod(const char* path, mode_t mode, dev_t) {
  REQUIRE(path != nullptr);
  CALLER(c);
  return g_fuse_ops.mknod(path, mode, c);
}

int fuse_ops_mkdir(const char* path, mode_t mode) {
  REQUIRE(path != nullptr);
  CALLER(c);
  return g_fuse_ops.mkdir(path, mode, c);
}

int fuse_ops_unlink(const char* path) {
  REQUIRE(path != nullptr);
  CALLER(c);
  return g_fuse_ops.unlink(path, c);
}

int fuse_ops_rmdir(const char* path) {
  REQUIRE(path != nullptr);
  CALLER(c);
  return g_fuse_ops.rmdir(path, c);
}

int fuse_ops_symlink(const char* target, const char* linkpath) {
  REQUIRE(target != nullptr && linkpath != nullptr);
  // Logged before the caller is looked up, so a call that ends in -ESRCH leaves its names in the
  // log too. It must stay behind REQUIRE, which keeps null away from %s.
  MLOG(kErr, "fuse_ops_symlink 1st=%s, 2nd=%s", target, linkpath);
  CALLER(c);
  return g_fuse_ops.symlink(target, linkpath, c);
}

int fuse_ops_rename(const char* from, const char* to) {
  REQUIRE(from != nullptr && to != nullptr);
  CALLER(c);
  return g_fuse_ops.rename(from, to, c);
}

int fuse_ops_chmod(const char* path, mode_t mode) {
  REQUIRE(path != nullptr);
  CALLER(c);
  return g_fuse_ops.chmod(path, mode, c);
}

// Owners are not kept on the volume: every change is accepted and dropped.
int stub_chown(const char*, uid_t, gid_t) { return 0; }

int fuse_ops_truncate(const char* path, off_t size) {
  REQUIRE(path != nullptr);
  CALLER(c);
  return g_fuse_ops.truncate(path, size, c);
}

int fuse_ops_ftruncate(const char* path, off_t size, struct fuse_file_info* fi) {
  // A null fi is let through: FuseOps::ftruncate then falls back to truncating by path.
  REQUIRE(path != nullptr);
  CALLER(c);
  return g_fuse_ops.ftruncate(path, size, fi, c);
}

int fuse_ops_open(const char* path, struct fuse_file_info* fi) {
  // fi is required because the open stores its record in fi->fh, where write, flush and release
  // look for it.
  REQUIRE(path != nullptr && fi != nullptr);
  CALLER(c);
  return g_fuse_ops.open(path, fi, c);
}

int fuse_ops_read(const char* path, char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
  REQUIRE(path != nullptr && buf != nullptr);
  CALLER(c);
  return g_fuse_ops.read(path, buf, size, offset, fi, c);
}

int fuse_ops_write(const char* path, const char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
  // fi may be null here; the write then goes ahead without append or sync flags and marks no open
  // record.
  REQUIRE(path != nullptr && buf != nullptr);
  CALLER(c);
  return g_fuse_ops.write(path, buf, size, offset, fi, c);
}

int fuse_ops_statfs(const char* path, struct statvfs* st) {
  REQUIRE(path != nullptr && st != nullptr);
  Caller c = current_caller();
  if (c.pid == -1) MLOG(kWarn, "getpgid ctx.pid(0x%x)", c.pid);
  return g_fuse_ops.statfs(path, st, c);
}

int fuse_ops_flush(const char* path, struct fuse_file_info* fi) {
  // FuseOps::flush compares this caller with the process that opened the file, and closes the file
  // early when they match, so the writer's close() hears the result.
  REQUIRE(path != nullptr && fi != nullptr);
  CALLER(c);
  return g_fuse_ops.flush(path, fi, c);
}

int fuse_ops_release(const char* path, struct fuse_file_info* fi) {
  REQUIRE(path != nullptr && fi != nullptr);
  CALLER(c);
  return g_fuse_ops.release(path, fi, c);
}

int fuse_ops_fsync(const char* path, int datasync, struct fuse_file_info* fi) {
  // fi is optional; without it FuseOps::fsync cannot tell the file's own writer from anyone else.
  REQUIRE(path != nullptr);
  CALLER(c);
  return g_fuse_ops.fsync(path, datasync, fi, c);
}

// The offset is dropped because FuseOps::readdir lists the whole folder on each call and gives the
// filler offset 0, which tells libfuse that the listing is not resumed.
int fuse_ops_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t, struct fuse_file_info*) {
  REQUIRE(path != nullptr && buf != nullptr && filler != nullptr);
  CALLER(c);
  return g_fuse_ops.readdir(path, buf, filler, c);
}

int fuse_ops_utimens(const char* path, const struct timespec tv[2]) {
  REQUIRE(path != nullptr && tv != nullptr);
  CALLER(c);
  return g_fuse_ops.utimens(path, tv, c);
}

// The dropped pointer is the caller's own argument; data is the buffer libfuse copies in and out.
// It may be null for codes without a payload, which FuseOps::ioctl allows for, so it is not
// required. fi is checked but not passed on.
int fuse_ops_ioctl(const char* path, int cmd, void*, struct fuse_file_info* fi, unsigned int flags, void* data) {
  REQUIRE(path != nullptr && fi != nullptr);
  Caller c = current_caller();
  if (c.pid == -1) {
    MLOG(kErr, "pid err(-1)");
    return -ESRCH;
  }
  return g_fuse_ops.ioctl(path, cmd, data, flags, c);
}

// libfuse keeps the returned pointer as its private data and hands it to the destroy callback.
void* fuse_ops_init_cb(struct fuse_conn_info* conn) { return fuse_ops_init(conn); }
void fuse_ops_destroy_cb(void* data) { fuse_ops_destroy(data); }

struct fuse_operations make_operations() {
  // Zeroed first, so an operation not set below is null and libfuse treats it as not supported.
  struct fuse_operations ops {};
  ops.getattr = fuse_ops_getattr;
  ops.readlink = fuse_ops_readlink;
  // No create callback is set, so libfuse makes a new file with mknod and then open. FuseOps
  // relies on that pair: mknod holds the writing slot until the open takes it over.
  ops.mknod = fuse_ops_mknod;
  ops.mkdir = fuse_ops_mkdir;
  ops.unlink = fuse_ops_unlink;
  ops.rmdir = fuse_ops_rmdir;
  ops.symlink = fuse_ops_symlink;
  ops.rename = fuse_ops_rename;
  ops.chmod = fuse_ops_chmod;
  ops.chown = stub_chown;
  ops.truncate = fuse_ops_truncate;
  ops.ftruncate = fuse_ops_ftruncate;
  ops.open = fuse_ops_open;
  ops.read = fuse_ops_read;
  ops.write = fuse_ops_write;
  ops.statfs = fuse_ops_statfs;
  ops.flush = fuse_ops_flush;
  ops.release = fuse_ops_release;
  ops.fsync = fuse_ops_fsync;
  ops.readdir = fuse_ops_readdir;
  ops.init = fuse_ops_init_cb;
  ops.destroy = fuse_ops_destroy_cb;
  ops.utimens = fuse_ops_utimens;
  ops.ioctl = fuse_ops_ioctl;
  // Without it libfuse drops a change of one time alone (touch -m, and the
  // access time left out by tar and cp) and still answers success.
  ops.flag_utime_omit_ok = 1;
  return ops;
}

}  // namespace

// Built during static initialisation; make_operations stores function addresses and a flag, so it
// does not depend on the order in which other globals are set up.
struct fuse_operations g_fuse_operations = make_operations();
