// The FUSE side of the mount program: the operations table, the FuseOps
// object that turns path calls into vnode operations of the core, and the
// caller identity every call carries.
#pragma once

#define FUSE_USE_VERSION 29
#include <fuse.h>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include <jexkern/kernel_if.h>
#include <jexkern/name_tree.h>

extern struct fuse_operations g_fuse_operations;

namespace jexmount {

// Who a request acts for: the pid after the inside/outside rule, and the
// credentials FUSE reports for it.
struct Caller {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// The caller of the current FUSE request (the mount program's own pid for
// requests of its own process group).
Caller current_caller();

// A path naming a folder's control file ("<folder>/$$"): true, and the
// folder ("/" for the volume root) in `folder`. Paths longer than 4101
// characters are cut first.
bool control_file_folder(const char* path, std::string& folder);

}  // namespace jexmount

// Kept in the FUSE file handle of every ordinary open.
struct FuseOpenRecord {
  uint32_t mode;  // 1 read, 2 write, 3 both
  uint32_t pid;
  uint8_t written;
  uint8_t closed;  // the core's open ended early (a reopen after a truncation failed)
  uint8_t closed_by_flush;  // ended by its writer's close(); opened again by a later write
};

class FuseOps {
 public:
  std::shared_ptr<Entry> root;  // "devvp", holds the device vnode
  struct mount mnt {};
  bool mounted = false;  // the core's vfs mount succeeded

  std::shared_ptr<Entry> get_entry(PathParser& parser, vfs_context* ctx);
  std::shared_ptr<Entry> lookup_entry(std::shared_ptr<Entry> start, PathParser& parser, vfs_context* ctx);
  std::shared_ptr<Entry> resolve(const char* path, vfs_context* ctx);

  int getattr(const char* path, struct stat* st, const jexmount::Caller& c);
  int readlink(const char* path, char* buf, size_t size, const jexmount::Caller& c);
  int mknod(const char* path, mode_t mode, const jexmount::Caller& c);
  int mkdir(const char* path, mode_t mode, const jexmount::Caller& c);
  int symlink(const char* target, const char* linkpath, const jexmount::Caller& c);
  int unlink(const char* path, const jexmount::Caller& c);
  int rmdir(const char* path, const jexmount::Caller& c);
  int rename(const char* from, const char* to, const jexmount::Caller& c);
  int chmod(const char* path, mode_t mode, const jexmount::Caller& c);
  int truncate(const char* path, off_t size, const jexmount::Caller& c);
  // Truncation through an open file (ftruncate, open with O_TRUNC).
  int ftruncate(const char* path, off_t size, struct fuse_file_info* fi, const jexmount::Caller& c);
  int utimens(const char* path, const struct timespec tv[2], const jexmount::Caller& c);
  int open(const char* path, struct fuse_file_info* fi, const jexmount::Caller& c);
  int read(const char* path, char* buf, size_t size, off_t offset, struct fuse_file_info* fi,
           const jexmount::Caller& c);
  int write(const char* path, const char* buf, size_t size, off_t offset, struct fuse_file_info* fi,
            const jexmount::Caller& c);
  int statfs(const char* path, struct statvfs* out, const jexmount::Caller& c);
  int flush(const char* path, struct fuse_file_info* fi, const jexmount::Caller& c);
  int release(const char* path, struct fuse_file_info* fi, const jexmount::Caller& c);
  int fsync(const char* path, int datasync, struct fuse_file_info* fi, const jexmount::Caller& c);
  // Waits (bounded) while another file closed by its writer awaits its
  // release.
  void wait_other_writer_release(const char* path, pid_t pid);
  int readdir(const char* path, void* buf, fuse_fill_dir_t filler, const jexmount::Caller& c);
  int ioctl(const char* path, int cmd, void* data, unsigned int flags, const jexmount::Caller& c);
  // The core's ioctl on the path's node: 0 or a negative errno.
  int ioctl_inner(const char* path, int cmd, void* data);
  // Whole-volume flush: 0 or a positive errno (16 while a file is open for
  // writing by a program outside the mount process).
  int sync(const jexmount::Caller& c);
  // The volume made durable now for a full fsync of `path` through the
  // open record `rec`: 0 or a positive errno.
  int sync_now(const char* path, const FuseOpenRecord* rec);
  void global_sync();

  // Start and stop of the volume (initialisation and destroy callbacks).
  int init(struct fuse_conn_info* conn);
  void destroy();
  vnode_t node_lookup_root(vfs_context* ctx);

  bool is_write_open_file(const char* path, pid_t pid, const char* label);
  // The file being written keeps its record under its new name after a
  // rename of it or of a folder above it.
  void follow_rename(const char* from, const char* to);
  int wait_write_open_file_closing(const char* path, pid_t pid, const char* label);

  // The one writing slot, claimed by a caller outside the mount process from
  // its busy check to the end of its open, where the file opened becomes the
  // one written. The kernel makes a new file (mknod) and opens it in two
  // requests of one open(2): a create holds the slot for that open. A claim
  // first waits for a running whole-volume flush to end; -EBUSY (logged),
  // and nothing held, while another file is claimed or written. Callers
  // inside the process are always admitted and hold nothing.
  int claim_for_create(const char* path, pid_t pid);
  int claim_for_open(const char* path, pid_t pid);
  // The create of `path` by thread `pid` (0: by any) ended without a
  // writing open: it failed, was opened for reading, or its name was removed.
  void end_create_claim(const char* path, pid_t pid);
  // A writing open claimed by claim_for_open has ended; `rec` is the open
  // record of the file now being written, or null when it failed.
  void end_open_claim(const char* path, FuseOpenRecord* rec);

 private:
  // A new size for a file open for writing through `rec`, before anything
  // was written through it: set on the file closed, which is then opened
  // again. *done false: not such a case, nothing was done. Called with the
  // write-open mutex held.
  int truncate_while_open(const std::shared_ptr<Entry>& ent, const char* path, off_t size, FuseOpenRecord* rec,
                          vfs_context* ctx, bool* done);
  // The core's open and close of a file already resolved, with the
  // opening's mode: 0 or a positive errno.
  int core_open(const std::shared_ptr<Entry>& ent, uint32_t mode, vfs_context* ctx);
  int core_close(const std::shared_ptr<Entry>& ent, uint32_t mode, vfs_context* ctx);
  // The writer's own close() of the file being written: the core's close
  // runs now, so that what it writes out is answered to close(). Called
  // with the write-open mutex held.
  int close_for_writer(const std::shared_ptr<Entry>& ent, const char* path, FuseOpenRecord* rec, vfs_context* ctx);
  // A write through an open whose writer's close() already ended it: the
  // file is opened again. Called with the write-open mutex held.
  int reopen_for_write(const std::shared_ptr<Entry>& ent, const char* path, FuseOpenRecord* rec, vfs_context* ctx);
  // A mode set while the file was being written, applied once it is
  // closed: 0 or a positive errno. Called with the write-open mutex held.
  int apply_pending_mode(const std::shared_ptr<Entry>& ent, const char* path, vfs_context* ctx);

  std::mutex write_mtx_;
  std::condition_variable write_cv_;
  char* m_write_path = nullptr;
  bool m_closing = false;
  // A mode set while that file was open for writing, applied after its
  // close.
  bool m_mode_pending = false;
  // The open record of the file in m_write_path.
  FuseOpenRecord* m_write_rec = nullptr;
  mode_t m_pending_mode = 0;
  // The claimed slot: the file a create or writing opens are about to make
  // the one written file. Other writers are busy meanwhile, so that no file
  // is made, and no name answered to the kernel, that the agent refuses.
  struct WriteClaim {
    std::string path;   // empty: not claimed
    pid_t creator = 0;  // the thread whose create awaits its open, or 0
    int opens = 0;      // writing opens of `path` under way
  } m_claim;
  // Whole-volume flushes running. A flush and a claimed or written file
  // exclude each other, since a writer's session and the metadata flush
  // both take the disc's next writable address.
  int m_syncs_running = 0;
  // With write_mtx_ held: ends a create's claim whose thread is `pid` or is
  // gone, as it can no longer be followed by its open.
  void drop_lapsed_create_locked(pid_t pid);
  // Another file is claimed or written (logged), with write_mtx_ held.
  bool busy_locked(const char* path, pid_t pid);
  int claim(const char* path, pid_t pid, bool create);
  // Marks a whole-volume flush as running, if no file is claimed or written
  // (called with write_mtx_ held): false when one is.
  bool begin_sync_locked();
  void end_sync();
};

extern FuseOps g_fuse_ops;
