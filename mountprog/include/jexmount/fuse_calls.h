// Calls the mount program exports to the threads it hosts (the agents), so
// they reach the volume it serves without going through the kernel. Paths
// are absolute, under the mount point. Defined only in mount.jexudf; a
// library that uses them leaves them undefined and binds at load time.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <sys/statvfs.h>
#include <time.h>

#include <string>

#if defined(__GNUC__)
#define JEXMOUNT_API __attribute__((visibility("default")))
#else
#define JEXMOUNT_API
#endif

// Bytes read or written, or -1 with errno.
JEXMOUNT_API int fuse_read(const char* path, char* buf, size_t size, off_t offset);
JEXMOUNT_API int fuse_write(const char* path, const char* data, size_t size, off_t offset);
// 0, or -1 with errno.
JEXMOUNT_API int fuse_stat(const char* path, struct stat* st);
// A control command on the path's node: 0 or a positive errno (errno is
// left alone). The code's size field is cleared before the core sees it.
JEXMOUNT_API int fuse_ioctl_inner(const char* path, int cmd, void* data);
// A volume file opened in process: a handle (>= 0) for fuse_close, or -1
// with errno. `flags` and `mode` as for open(2) (O_CREAT, O_EXCL, O_TRUNC
// and the access mode are honoured). The mount program never holds a
// descriptor of its own mount: closing one at exit would wait on the
// connection of a process that is gone.
JEXMOUNT_API int fuse_open(const char* path, int flags, mode_t mode);
// Flush and release of a handle of fuse_open: 0, or -1 with errno.
JEXMOUNT_API int fuse_close(int handle);
// The path calls below answer as their system calls do: 0, or -1 with errno.
JEXMOUNT_API int fuse_truncate(const char* path, off_t size);
JEXMOUNT_API int fuse_statvfs(const char* path, struct statvfs* st);
JEXMOUNT_API int fuse_mkdir(const char* path, mode_t mode);
JEXMOUNT_API int fuse_rmdir(const char* path);
JEXMOUNT_API int fuse_unlink(const char* path);
// `replace` false: EEXIST when `to` is there (RENAME_NOREPLACE).
JEXMOUNT_API int fuse_rename(const char* from, const char* to, bool replace);
JEXMOUNT_API int fuse_chmod(const char* path, mode_t mode);
// Owners are not kept on the volume: 0 once the path is found.
JEXMOUNT_API int fuse_chown(const char* path, uid_t uid, gid_t gid);
// As utimensat(2) without flags; null `times` stands for now.
JEXMOUNT_API int fuse_utimens(const char* path, const struct timespec times[2]);
// Flushes the volume's metadata; does nothing while unmounting.
JEXMOUNT_API void fuse_sync();
// The normalised mount path.
JEXMOUNT_API std::string fuse_get_mount_path();
// "sg" + number between mount and unmount; empty otherwise.
JEXMOUNT_API std::string fuse_get_device_name();
// The path inside the volume of an absolute path, "" when it has none.
JEXMOUNT_API std::string get_volume_path(const char* path);
// The pid a FUSE request acts for: the mount program's own for requests of
// its process group, the caller's otherwise.
JEXMOUNT_API pid_t get_context_pid();
