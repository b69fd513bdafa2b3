// Path operations: each FUSE call resolves its path in the name tree (asking
// the core for the parts not cached yet) and runs the core's vnode
// operation; writes by programs outside the mount process are tracked so
// that other outside calls on the same file wait for its close.
#include "fuse_ops.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <vector>

#include "ioctl_guard.h"
#include "kvxfs_ctl.h"
#include "kvxudfsr/vfsops.h"
#include "mount_log.h"
#include "volume.h"
#include "wqd_client.h"
#include "wqd_ioctl.h"
#include "jex/platform/self.h"

using namespace jexmount;

FuseOps g_fuse_ops;

namespace {

constexpr size_t kControlPathMax = 4101;
constexpr int32_t kFsyncFlushWait = 0x404;
constexpr int32_t kFsyncWait = 4;
constexpr int32_t kIoAppend = 2;
constexpr int32_t kIoSync = 4;
constexpr uint64_t kGetattrMask = 0x1000002;
constexpr size_t kReaddirBuffer = 65536;

class DevrootLock {
 public:
  DevrootLock() { pthread_mutex_lock(&devroot_mtx); }
  ~DevrootLock() { pthread_mutex_unlock(&devroot_mtx); }
  DevrootLock(const DevrootLock&) = delete;
  DevrootLock& operator=(const DevrootLock&) = delete;
};

// A thread that can make no more requests: gone, or a zombie.
bool thread_gone(pid_t tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(tid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  char buf[512];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return true;
  buf[n] = '\0';
  const char* paren = std::strrchr(buf, ')');
  char state = 0;
  if (paren == nullptr || std::sscanf(paren + 1, " %c", &state) != 1) return true;
  return state == 'Z' || state == 'X';
}

// Whether two threads belong to one process: /proc lists a thread under
// the task folder of every thread of its own process only.
bool same_process(pid_t a, pid_t b) {
  if (a == b) return true;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/task/%d", static_cast<int>(a), static_cast<int>(b));
  return ::access(path, F_OK) == 0;
}

// Parent path and last name of a path inside the volume ("/a/b" -> "/a",
// "b"; "/a" -> "/", "a").
void split_path(const char* path, std::string& parent, std::string& name) {
  std::string p(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const size_t slash = p.rfind('/');
  if (slash == std::string::npos) {
    parent = "/";
    name = p;
    return;
  }
  parent = slash == 0 ? "/" : p.substr(0, slash);
  name = p.substr(slash + 1);
}

struct NameRecord {
  std::string buffer;
  std::string name;
  componentname cn{};

  NameRecord(const std::string& path_buffer, const std::string& last, uint32_t nameiop) : buffer(path_buffer), name(last) {
    cn.cn_nameiop = nameiop;
    cn.cn_flags = MAKEENTRY;
    cn.cn_pnbuf = buffer.data();
    cn.cn_pnlen = static_cast<int32_t>(buffer.size());
    cn.cn_nameptr = name.data();
    cn.cn_namelen = static_cast<int32_t>(name.size());
  }
  NameRecord(const NameRecord&) = delete;
  NameRecord& operator=(const NameRecord&) = delete;
};

uint32_t open_mode(int flags) {
  switch (flags & O_ACCMODE) {
    case O_WRONLY: return 2;
    case O_RDWR: return 3;
    default: return 1;
  }
}

mode_t type_bits(int32_t vtype) {
  if (vtype == VDIR) return S_IFDIR;
  if (vtype == VLNK) return S_IFLNK;
  return S_IFREG;
}

int neg(int err) { return err > 0 ? -err : err; }

vfs_context context_of(const Caller& c) { return vfs_context{static_cast<int32_t>(c.pid)}; }

}  // namespace

namespace jexmount {

bool control_file_folder(const char* path, std::string& folder) {
  if (path == nullptr) return false;
  std::string p(path);
  if (p.size() > kControlPathMax) {
    MLOG(kWarn, "rounded the length[%d]", static_cast<int>(kControlPathMax));
    p.resize(kControlPathMax);
  }
  const size_t at = p.find("/$$");
  if (at == std::string::npos || at + 3 != p.size()) return false;
  folder = p.substr(0, at);
  if (folder.empty()) folder = "/";
  return true;
}

}  // namespace jexmount

std::shared_ptr<Entry> FuseOps::get_entry(PathParser& parser, vfs_context* ctx) {
  if (ctx == nullptr) {
    MLOG(kErr, "Invalid argument");
    return nullptr;
  }
  std::shared_ptr<Entry> start;
  {
    DevrootLock lock;
    if (!root) return nullptr;
    start = find_entry(root, parser);
    if (start && parser.end) {
      MLOG(kDebg, "already cached: %s/%s", parser.prefix().c_str(), parser.component());
      return start;
    }
  }
  if (!start) return nullptr;
  return lookup_entry(start, parser, ctx);
}

std::shared_ptr<Entry> FuseOps::lookup_entry(std::shared_ptr<Entry> cur, PathParser& parser, vfs_context* ctx) {
  while (cur && !parser.end) {
    const std::string name = parser.component();
    // The volume root comes only from the core's mount; without it there
    // is nothing to look up.
    if (cur == root) return nullptr;
    NameRecord nr(parser.prefix(), name, LOOKUP);
    vnode_t found = nullptr;
    vnop_lookup_args a{};
    a.a_dvp = cur->vnode.get();
    a.a_vpp = &found;
    a.a_cnp = &nr.cn;
    a.a_context = ctx;
    int err = call_vnode_ops(vnop_lookup_slot, &a, "lookup");
    if (err != 0) {
      MLOG(kDebg, "failed to lookup entry [%s/%s]\n", parser.prefix().c_str(), name.c_str());
      return nullptr;
    }
    MLOG(kDebg, "successed to lookup entry [%s/%s]\n", parser.prefix().c_str(), name.c_str());
    {
      DevrootLock lock;
      auto it = cur->children.find(name);
      cur = it == cur->children.end() ? nullptr : it->second;
    }
    if (!cur || found == nullptr) return nullptr;
    parser.next();
  }
  return cur;
}

std::shared_ptr<Entry> FuseOps::resolve(const char* path, vfs_context* ctx) {
  PathParser parser(path);
  if (parser.end) return nullptr;
  return get_entry(parser, ctx);
}

namespace {

// `path` named `from` itself or something inside it: its name after `from`
// became `to`.
bool renamed(std::string& path, const char* from, const char* to) {
  const size_t n = std::strlen(from);
  if (path.compare(0, n, from) != 0 || (path.size() > n && path[n] != '/')) return false;
  path = to + path.substr(n);
  return true;
}

}  // namespace

void FuseOps::follow_rename(const char* from, const char* to) {
  std::lock_guard<std::mutex> lock(write_mtx_);
  // A file its writer closed can be renamed before its release arrives
  // (the library hides a removed file that way until then): the release
  // comes under the new name, and must still find the file it ends.
  if (m_write_path == nullptr) return;
  std::string p = m_write_path;
  if (!renamed(p, from, to)) return;
  std::free(m_write_path);
  m_write_path = strdup(p.c_str());
  MLOG(kDebg, "set m_write_path %s\n", m_write_path);
}

bool FuseOps::is_write_open_file(const char* path, pid_t pid, const char* label) {
  if (pid == jex::platform::self_pid()) {
    MLOG(kDebg, "called from inside path=%s, pid=%d method=%s ret=%d\n", path ? path : "", pid, label, 0);
    return false;
  }
  std::lock_guard<std::mutex> lock(write_mtx_);
  const bool same = path != nullptr && m_write_path != nullptr && std::strcmp(path, m_write_path) == 0;
  MLOG(kDebg, "called from outside path=%s, pid=%d method=%s ret=%d\n", path ? path : "", pid, label, same ? 1 : 0);
  return same;
}

int FuseOps::wait_write_open_file_closing(const char* path, pid_t pid, const char* label) {
  if (pid == jex::platform::self_pid()) {
    MLOG(kDebg, "called from inside path=%s, pid=%d method=%s\n", path ? path : "", pid, label);
    return 0;
  }
  MLOG(kDebg, "called from outside path=%s, pid=%d method=%s\n", path ? path : "", pid, label);
  std::unique_lock<std::mutex> lock(write_mtx_);
  while (m_write_path != nullptr && m_closing && (path == nullptr || std::strcmp(path, m_write_path) == 0)) {
    MLOG(kDebg, "wait\n");
    if (write_cv_.wait_for(lock, std::chrono::milliseconds(50)) == std::cv_status::timeout) {
      MLOG(kDebg, "timeout exit\n");
      break;
    }
    MLOG(kDebg, "wakeup err=%d\n", 0);
  }
  return 1;
}

void FuseOps::wait_other_writer_release(const char* path, pid_t pid) {
  if (pid == jex::platform::self_pid()) return;
  // A file closed by its writer is released after close() has returned; a
  // program that goes on to write the next file would otherwise find the
  // previous one still open for writing. One whose writer's close() has
  // closed it already is waited for no more.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::unique_lock<std::mutex> lock(write_mtx_);
  while (m_write_path != nullptr && m_closing && std::strcmp(path, m_write_path) != 0 &&
         (m_write_rec == nullptr || m_write_rec->closed_by_flush == 0)) {
    if (write_cv_.wait_until(lock, deadline) == std::cv_status::timeout) break;
  }
}

void FuseOps::drop_lapsed_create_locked(pid_t pid) {
  if (m_claim.creator == 0 || (m_claim.creator != pid && !thread_gone(m_claim.creator))) return;
  MLOG(kWarn, "%s: created without an open\n", m_claim.path.c_str());
  m_claim.creator = 0;
  if (m_claim.opens == 0) m_claim = WriteClaim{};
}

bool FuseOps::busy_locked(const char* path, pid_t pid) {
  if (!m_claim.path.empty() && m_claim.path != path) {
    // A create whose thread makes another request, or is gone, has ended
    // without the open that would have followed it (a lone mknod(2), a
    // caller killed in between): its hold ends.
    drop_lapsed_create_locked(pid);
    if (!m_claim.path.empty()) {
      MLOG(kWarn, "%s: the volume is busy writing another file (%s)\n", path, m_claim.path.c_str());
      return true;
    }
  }
  if (m_write_path == nullptr || m_closing || std::strcmp(path, m_write_path) == 0) return false;
  MLOG(kWarn, "%s: the volume is busy writing another file (%s)\n", path, m_write_path);
  return true;
}

int FuseOps::claim(const char* path, pid_t pid, bool create) {
  if (pid == jex::platform::self_pid()) return 0;
  std::unique_lock<std::mutex> lock(write_mtx_);
  // A flush that began before this writer places the metadata at the next
  // writable address; the writer's data must not be given the same one.
  write_cv_.wait(lock, [this] { return m_syncs_running == 0; });
  if (busy_locked(path, pid)) return -EBUSY;
  m_claim.path = path;
  if (create) {
    m_claim.creator = pid;
  } else {
    // The open a create was held for: the open's own hold takes over.
    if (m_claim.creator == pid) m_claim.creator = 0;
    ++m_claim.opens;
  }
  return 0;
}

int FuseOps::claim_for_create(const char* path, pid_t pid) { return claim(path, pid, true); }

int FuseOps::claim_for_open(const char* path, pid_t pid) { return claim(path, pid, false); }

void FuseOps::end_create_claim(const char* path, pid_t pid) {
  std::lock_guard<std::mutex> lock(write_mtx_);
  if (m_claim.path != path || m_claim.creator == 0 || (pid != 0 && m_claim.creator != pid)) return;
  m_claim.creator = 0;
  if (m_claim.opens == 0) m_claim = WriteClaim{};
  write_cv_.notify_all();
}

void FuseOps::end_open_claim(const char* path, FuseOpenRecord* rec) {
  std::lock_guard<std::mutex> lock(write_mtx_);
  // The file opened becomes the one written in the same step as the hold
  // ends: no other writer and no flush gets in between.
  if (rec != nullptr) {
    std::free(m_write_path);
    m_write_path = strdup(path);
    m_write_rec = rec;
    m_mode_pending = false;
    MLOG(kDebg, "set m_write_path %s\n", path);
    m_closing = false;
  }
  if (m_claim.path == path && m_claim.opens > 0 && --m_claim.opens == 0 && m_claim.creator == 0)
    m_claim = WriteClaim{};
  write_cv_.notify_all();
}

bool FuseOps::begin_sync_locked() {
  drop_lapsed_create_locked(0);
  if (m_write_path != nullptr || !m_claim.path.empty()) return false;
  ++m_syncs_running;
  return true;
}

void FuseOps::end_sync() {
  std::lock_guard<std::mutex> lock(write_mtx_);
  --m_syncs_running;
  write_cv_.notify_all();
}

int FuseOps::getattr(const char* path, struct stat* st, const Caller& c) {
  MLOG(kInfo, "getattr %s %d\n", path, c.pid);
  vfs_context ctx = context_of(c);
  std::string folder;
  if (control_file_folder(path, folder)) {
    if (!resolve(folder.c_str(), &ctx)) return -ENOENT;
    std::memset(st, 0, sizeof *st);
    st->st_nlink = 1;
    st->st_mode = S_IFREG | 0666;
    st->st_uid = c.uid;
    st->st_gid = c.gid;
    return 0;
  }
  wait_write_open_file_closing(path, c.pid, "getattr");
  std::shared_ptr<Entry> ent = resolve(path, &ctx);
  if (!ent) return -ENOENT;
  vnode_attr va{};
  va.va_active = kGetattrMask;
  vnop_getattr_args a{};
  a.a_vp = ent->vnode.get();
  a.a_vap = &va;
  a.a_context = &ctx;
  int err = call_vnode_ops(vnop_getattr_slot, &a, "getattr");
  if (err != 0) {
    MLOG(kErr, "call_vnode_ops err[%d]", err);
    return neg(err);
  }
  std::memset(st, 0, sizeof *st);
  st->st_ino = va.va_fileid;
  st->st_nlink = va.va_nlink;
  st->st_mode = (va.va_mode & 07777) | type_bits(va.va_type);
  st->st_uid = c.uid;
  st->st_gid = c.gid;
  st->st_size = static_cast<off_t>(va.va_data_size);
  st->st_blocks = static_cast<blkcnt_t>(((va.va_data_size + 65535) >> 16) << 7);
  st->st_atim = va.va_access_time;
  st->st_mtim = va.va_modify_time;
  st->st_ctim = va.va_change_time;
  {
    // Concurrent getattrs and chmods of one file meet here: the vnode's
    // fields belong to the entry tree's lock.
    DevrootLock lock;
    ent->vnode->v_fileflags = static_cast<int32_t>(va.va_flags);
  }
  MLOG(kInfo, "getattr type=%x, size=%ld nlink=%ld \n", va.va_type, static_cast<long>(st->st_size),
       static_cast<long>(st->st_nlink));
  return 0;
}

int FuseOps::readlink(const char* path, char* buf, size_t size, const Caller& c) {
  vfs_context ctx = context_of(c);
  if (size == 0) return -EINVAL;
  std::memset(buf, 0, size);
  std::shared_ptr<Entry> ent = resolve(path, &ctx);
  if (!ent) return -ENOENT;
  // One byte stays for the terminator FUSE expects.
  uio_t uio = uio_create(1, 0, UIO_SYSSPACE, UIO_READ);
  uio_addiov(uio, buf, size - 1);
  vnop_readlink_args a{};
  a.a_vp = ent->vnode.get();
  a.a_uio = uio;
  a.a_context = &ctx;
  int err = call_vnode_ops(vnop_readlink_slot, &a, "readlink");
  uio_free(uio);
  if (err != 0) {
    MLOG(kErr, "read fail %d \n", err);
    return neg(err);
  }
  return 0;
}

namespace {

// create / mkdir / symlink share their frame.
template <typename Args>
int create_in_parent(FuseOps& ops, const char* path, vfs_context* ctx, vnop_fn_t slot, const char* label,
                     const char* target) {
  std::string parent, name;
  split_path(path, parent, name);
  std::shared_ptr<Entry> dir = ops.resolve(parent.c_str(), ctx);
  if (!dir) return -ENOENT;
  NameRecord nr(parent, name, CREATE);
  vnode_attr va{};
  vnode_t vp = nullptr;
  Args a{};
  a.a_dvp = dir->vnode.get();
  a.a_vpp = &vp;
  a.a_cnp = &nr.cn;
  a.a_vap = &va;
  a.a_context = ctx;
  if constexpr (std::is_same_v<Args, vnop_symlink_args>) a.a_target = const_cast<char*>(target);
  return neg(call_vnode_ops(slot, &a, label));
}

}  // namespace

int FuseOps::mknod(const char* path, mode_t mode, const Caller& c) {
  MLOG(kInfo, "mknod %s, %o, %lx %d\n", path, mode, 0ul, c.pid);
  if ((mode & S_IFREG) == 0) return -EPERM;
  vfs_context ctx = context_of(c);
  wait_other_writer_release(path, c.pid);
  // One file is written at a time: a new one is refused before it is made,
  // so that no empty file is left behind. The slot stays held for the open
  // that follows: a writer that came between would have the agent refuse
  // that open after the kernel was given the new name.
  if (const int busy = claim_for_create(path, c.pid); busy != 0) return busy;
  wait_write_open_file_closing(nullptr, c.pid, "mknod");
  const int err = create_in_parent<vnop_create_args>(*this, path, &ctx, vnop_create_slot, "create", nullptr);
  if (err != 0 && c.pid != jex::platform::self_pid()) end_create_claim(path, c.pid);
  return err;
}

int FuseOps::mkdir(const char* path, mode_t mode, const Caller& c) {
  MLOG(kInfo, "mkdir %s, %o %d\n", path, mode, c.pid);
  vfs_context ctx = context_of(c);
  return create_in_parent<vnop_mkdir_args>(*this, path, &ctx, vnop_mkdir_slot, "mkdir", nullptr);
}

int FuseOps::symlink(const char* target, const char* linkpath, const Caller& c) {
  MLOG(kErr, "symlink %s, %s, %d", target, linkpath, c.pid);
  vfs_context ctx = context_of(c);
  return create_in_parent<vnop_symlink_args>(*this, linkpath, &ctx, vnop_symlink_slot, "symlink", target);
}

namespace {

int inactive_and_reclaim(vnode_t vp, vfs_context* ctx) {
  vnop_inactive_args ia{};
  ia.a_vp = vp;
  ia.a_context = ctx;
  int err = call_vnode_ops(vnop_inactive_slot, &ia, "inactive");
  if (err != 0) return err;
  vnop_reclaim_args ra{};
  ra.a_vp = vp;
  ra.a_context = ctx;
  return call_vnode_ops(vnop_reclaim_slot, &ra, "reclaim");
}

// remove / rmdir share their frame: the removed vnode is released at once.
template <typename Args>
int remove_from_parent(FuseOps& ops, const char* path, vfs_context* ctx, vnop_fn_t slot, const char* label) {
  std::string parent, name;
  split_path(path, parent, name);
  std::shared_ptr<Entry> ent = ops.resolve(path, ctx);
  std::shared_ptr<Entry> dir = ent ? ops.resolve(parent.c_str(), ctx) : nullptr;
  if (!ent || !dir || ent == dir) return -ENOENT;
  NameRecord nr(path, name, DELETE);
  Args a{};
  a.a_dvp = dir->vnode.get();
  a.a_vp = ent->vnode.get();
  a.a_cnp = &nr.cn;
  a.a_context = ctx;
  int err = call_vnode_ops(slot, &a, label);
  if (err == 0) err = inactive_and_reclaim(ent->vnode.get(), ctx);
  return neg(err);
}

}  // namespace

int FuseOps::unlink(const char* path, const Caller& c) {
  MLOG(kInfo, "unlink %s\n", path);
  vfs_context ctx = context_of(c);
  wait_write_open_file_closing(path, c.pid, "unlink");
  const int err = remove_from_parent<vnop_remove_args>(*this, path, &ctx, vnop_remove_slot, "remove");
  // A name made and removed before any open holds the writing slot no more.
  // The process's own removals hold nothing and leave the slot's mutex
  // alone: the agent removes files while a writer's release holds it.
  if (err == 0 && c.pid != jex::platform::self_pid()) end_create_claim(path, 0);
  return err;
}

int FuseOps::rmdir(const char* path, const Caller& c) {
  MLOG(kInfo, "rmdir %s\n", path);
  vfs_context ctx = context_of(c);
  return remove_from_parent<vnop_rmdir_args>(*this, path, &ctx, vnop_rmdir_slot, "rmdir");
}

int FuseOps::rename(const char* from, const char* to, const Caller& c) {
  MLOG(kInfo, "rename %s, %s\n", from, to);
  std::string folder;
  if (control_file_folder(to, folder)) return -EINVAL;
  vfs_context ctx = context_of(c);
  std::string sparent, sname, tparent, tname;
  split_path(from, sparent, sname);
  split_path(to, tparent, tname);
  std::shared_ptr<Entry> src = resolve(from, &ctx);
  std::shared_ptr<Entry> sdir = src ? resolve(sparent.c_str(), &ctx) : nullptr;
  if (!src || !sdir || src == sdir) return -ENOENT;
  NameRecord snr(from, sname, RENAME);

  std::shared_ptr<Entry> dst = resolve(to, &ctx);
  std::shared_ptr<Entry> tdir;
  std::shared_ptr<Entry> dst_parent_entry;
  vnode_t tvp = nullptr;
  if (dst) {
    MLOG(kNoti, "FUSE-op rename dest=%s already exists", to);
    DevrootLock lock;
    dst_parent_entry = dst->parent.lock();
    if (dst_parent_entry) {
      auto it = dst_parent_entry->children.find(dst->name);
      if (it != dst_parent_entry->children.end() && it->second == dst) dst_parent_entry->children.erase(it);
    }
    tdir = dst_parent_entry;
    tvp = dst->vnode.get();
  } else {
    MLOG(kNoti, "FUSE-op rename dest=%s doesn't exist", to);
    tdir = resolve(tparent.c_str(), &ctx);
    if (!tdir) return -ENOENT;
    if (sname == tname) {
      MLOG(kNoti, "FUSE-op rename: filename is same");
      tvp = src->vnode.get();
    } else {
      MLOG(kNoti, "FUSE-op rename: filename changes");
    }
  }
  if (!tdir) return -ENOENT;
  NameRecord tnr(to, tname, RENAME);
  vnop_rename_args a{};
  a.a_fdvp = sdir->vnode.get();
  a.a_fvp = src->vnode.get();
  a.a_fcnp = &snr.cn;
  a.a_tdvp = tdir->vnode.get();
  a.a_tvp = tvp;
  a.a_tcnp = &tnr.cn;
  a.a_context = &ctx;
  int err = call_vnode_ops(vnop_rename_slot, &a, "rename");
  if (err == 0) follow_rename(from, to);
  if (dst) {
    if (err == 0) {
      err = inactive_and_reclaim(dst->vnode.get(), &ctx);
    } else if (dst_parent_entry) {
      DevrootLock lock;
      dst_parent_entry->children.emplace(dst->name, dst);
    }
  }
  return neg(err);
}

namespace {

int setattr(const std::shared_ptr<Entry>& ent, vnode_attr& va, vfs_context* ctx) {
  vnop_setattr_args a{};
  a.a_vp = ent->vnode.get();
  a.a_vap = &va;
  a.a_context = ctx;
  return neg(call_vnode_ops(vnop_setattr_slot, &a, "setattr"));
}

}  // namespace

namespace {

// Sets the mode and the read-only flag that follows from it.
int apply_mode(const std::shared_ptr<Entry>& ent, mode_t mode, vfs_context* ctx) {
  uint32_t flags = 0;
  {
    DevrootLock lock;
    flags = static_cast<uint32_t>(ent->vnode->v_fileflags);
    const mode_t w = mode & 0222;
    if (w == 0) flags |= UF_IMMUTABLE;
    else if (w == 0222) flags &= ~static_cast<uint32_t>(UF_IMMUTABLE);
    else flags ^= UF_IMMUTABLE;
    ent->vnode->v_fileflags = static_cast<int32_t>(flags);
  }
  vnode_attr va{};
  va.va_active = VNODE_ATTR_va_mode | VNODE_ATTR_va_flags;
  va.va_mode = static_cast<uint16_t>(mode);
  va.va_flags = flags;
  return setattr(ent, va, ctx);
}

int set_size(const std::shared_ptr<Entry>& ent, off_t size, vfs_context* ctx) {
  vnode_attr va{};
  va.va_active = VNODE_ATTR_va_data_size;
  va.va_data_size = static_cast<uint64_t>(size);
  return setattr(ent, va, ctx);
}

}  // namespace

int FuseOps::chmod(const char* path, mode_t mode, const Caller& c) {
  MLOG(kInfo, "chmod %s\n", path);
  vfs_context ctx = context_of(c);
  wait_write_open_file_closing(path, c.pid, "chmod");
  std::shared_ptr<Entry> ent = resolve(path, &ctx);
  if (!ent) return -ENOENT;
  const int err = apply_mode(ent, mode, &ctx);
  // While its writer holds it, the file's attributes are the agent's, which
  // keeps only its read-only state and execute bits; the whole mode is set
  // again once the writer's close has made it an ordinary file.
  if (err == 0 && is_write_open_file(path, c.pid, "chmod")) {
    std::lock_guard<std::mutex> lock(write_mtx_);
    if (m_write_path != nullptr && std::strcmp(path, m_write_path) == 0) {
      m_pending_mode = mode;
      m_mode_pending = true;
    }
  }
  return err;
}

int FuseOps::truncate(const char* path, off_t size, const Caller& c) {
  MLOG(kInfo, "truncate %s %d\n", path, c.pid);
  vfs_context ctx = context_of(c);
  wait_write_open_file_closing(path, c.pid, "truncate");
  std::shared_ptr<Entry> ent = resolve(path, &ctx);
  if (!ent) return -ENOENT;
  // open with O_TRUNC truncates by path, after the open: the writer's own
  // opening is the one to change.
  if (c.pid != jex::platform::self_pid()) {
    std::lock_guard<std::mutex> lock(write_mtx_);
    if (m_write_path != nullptr && std::strcmp(path, m_write_path) == 0 && m_write_rec != nullptr &&
        static_cast<pid_t>(m_write_rec->pid) == c.pid) {
      bool done = false;
      const int err = truncate_while_open(ent, path, size, m_write_rec, &ctx, &done);
      if (done) return err;
    }
  }
  return set_size(ent, size, &ctx);
}

int FuseOps::truncate_while_open(const std::shared_ptr<Entry>& ent, const char* path, off_t size,
                                 FuseOpenRecord* rec, vfs_context* ctx, bool* done) {
  *done = false;
  if (rec == nullptr || (rec->mode & 2) == 0 || rec->written != 0 || rec->closed != 0) return 0;
  vnode_attr cur{};
  cur.va_active = kGetattrMask;
  vnop_getattr_args ga{};
  ga.a_vp = ent->vnode.get();
  ga.a_vap = &cur;
  ga.a_context = ctx;
  if (call_vnode_ops(vnop_getattr_slot, &ga, "getattr") != 0 || cur.va_data_size == static_cast<uint64_t>(size))
    return 0;
  *done = true;
  // A file that already holds data is only ever appended to while it is
  // open for writing: a new size, before anything was written through this
  // opening (open with O_TRUNC, truncate), is set on the file closed, and
  // the file is opened again for the writes that follow.
  int err = core_close(ent, rec->mode, ctx);
  if (err != 0) return neg(err);
  const int set = set_size(ent, size, ctx);
  err = core_open(ent, rec->mode, ctx);
  if (err != 0) {
    MLOG(kErr, "reopen after truncate %s err=%d\n", path, err);
    rec->closed = 1;
    return neg(err);
  }
  return set;
}

int FuseOps::core_open(const std::shared_ptr<Entry>& ent, uint32_t mode, vfs_context* ctx) {
  vnop_open_args a{};
  a.a_vp = ent->vnode.get();
  a.a_mode = static_cast<int32_t>(mode);
  a.a_context = ctx;
  return call_vnode_ops(vnop_open_slot, &a, "open");
}

int FuseOps::core_close(const std::shared_ptr<Entry>& ent, uint32_t mode, vfs_context* ctx) {
  vnop_close_args a{};
  a.a_vp = ent->vnode.get();
  a.a_fflag = static_cast<int32_t>(mode);
  a.a_context = ctx;
  return call_vnode_ops(vnop_close_slot, &a, "close");
}

int FuseOps::close_for_writer(const std::shared_ptr<Entry>& ent, const char* path, FuseOpenRecord* rec,
                              vfs_context* ctx) {
  int err = core_close(ent, rec->mode, ctx);
  // A failed close cannot be tried again: the open has ended either way.
  rec->closed = 1;
  rec->closed_by_flush = 1;
  MLOG(kDebg, "file close finish %s\n", path);
  const int merr = apply_pending_mode(ent, path, ctx);
  if (err == 0) err = merr;
  if (err != 0) MLOG(kErr, "close of %s by its writer err=%d\n", path, err);
  return neg(err);
}

int FuseOps::apply_pending_mode(const std::shared_ptr<Entry>& ent, const char* path, vfs_context* ctx) {
  if (!m_mode_pending) return 0;
  m_mode_pending = false;
  const int merr = -apply_mode(ent, m_pending_mode, ctx);
  if (merr != 0) MLOG(kErr, "mode after close %s err=%d\n", path, merr);
  return merr;
}

int FuseOps::reopen_for_write(const std::shared_ptr<Entry>& ent, const char* path, FuseOpenRecord* rec,
                              vfs_context* ctx) {
  const int err = core_open(ent, rec->mode, ctx);
  if (err != 0) {
    MLOG(kErr, "open again for writing %s err=%d\n", path, err);
    return err;
  }
  rec->closed = 0;
  rec->closed_by_flush = 0;
  return 0;
}

int FuseOps::ftruncate(const char* path, off_t size, struct fuse_file_info* fi, const Caller& c) {
  auto* rec = fi != nullptr ? reinterpret_cast<FuseOpenRecord*>(fi->fh) : nullptr;
  if (rec == nullptr) return truncate(path, size, c);
  MLOG(kInfo, "truncate %s %d\n", path, c.pid);
  vfs_context ctx = context_of(c);
  std::shared_ptr<Entry> ent = resolve(path, &ctx);
  if (!ent) return -ENOENT;
  bool done = false;
  std::lock_guard<std::mutex> lock(write_mtx_);
  const int err = truncate_while_open(ent, path, size, rec, &ctx, &done);
  if (done) return err;
  return set_size(ent, size, &ctx);
}

int FuseOps::utimens(const char* path, const struct timespec tv[2], const Caller& c) {
  MLOG(kInfo, "utimens %s\n", path);
  vfs_context ctx = context_of(c);
  wait_write_open_file_closing(path, c.pid, "utimens");
  std::shared_ptr<Entry> ent = resolve(path, &ctx);
  if (!ent) return -ENOENT;
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  // UTIME_OMIT leaves that time as it is and UTIME_NOW stands for now (the
  // library passes both through, or the kernel sends now as a time); 0 s 0 ns
  // is the epoch, a time like any other.
  auto pick = [&](const struct timespec& t) { return t.tv_nsec == UTIME_NOW ? now : t; };
  vnode_attr va{};
  if (tv[0].tv_nsec != UTIME_OMIT) {
    va.va_active |= VNODE_ATTR_va_access_time;
    va.va_access_time = pick(tv[0]);
  }
  if (tv[1].tv_nsec != UTIME_OMIT) {
    va.va_active |= VNODE_ATTR_va_modify_time;
    va.va_modify_time = pick(tv[1]);
  }
  if (va.va_active == 0) return 0;
  return setattr(ent, va, &ctx);
}

int FuseOps::open(const char* path, struct fuse_file_info* fi, const Caller& c) {
  MLOG(kInfo, "open %s %d\n", path, c.pid);
  vfs_context ctx = context_of(c);
  std::string folder;
  if (control_file_folder(path, folder)) {
    fi->fh = 0;
    return resolve(folder.c_str(), &ctx) ? 0 : -ENOENT;
  }
  const uint32_t mode = open_mode(fi->flags);
  const bool outside = c.pid != jex::platform::self_pid();
  if ((mode & 2) != 0) {
    wait_other_writer_release(path, c.pid);
    if (const int busy = claim_for_open(path, c.pid); busy != 0) return busy;
  } else if (outside) {
    // A create opened for reading only: nothing is written, nothing held.
    end_create_claim(path, c.pid);
  }
  // The writing slot stays held until this open has ended, as the file
  // written or given back.
  struct Hold {
    FuseOps* ops;
    const char* path;
    FuseOpenRecord* rec = nullptr;
    ~Hold() {
      if (ops != nullptr) ops->end_open_claim(path, rec);
    }
  } hold{(mode & 2) != 0 && outside ? this : nullptr, path};
  bool record = wait_write_open_file_closing(path, c.pid, "open") == 1 && path[0] != '\0' && (mode & 2) != 0;
  if (record) MLOG(kInfo, "newpathlen %d\n", static_cast<int>(std::strlen(path)));
  std::shared_ptr<Entry> ent = resolve(path, &ctx);
  if (!ent) return -ENOENT;
  vnop_open_args a{};
  a.a_vp = ent->vnode.get();
  a.a_mode = static_cast<int32_t>(mode);
  a.a_context = &ctx;
  int err = call_vnode_ops(vnop_open_slot, &a, "open");
  if (err != 0) return neg(err);
  auto* rec = new FuseOpenRecord{mode, static_cast<uint32_t>(c.pid), 0, 0, 0};
  fi->fh = reinterpret_cast<uint64_t>(rec);
  MLOG(kInfo, "flag w:f[%d]\n", rec->written);
  MLOG(kInfo, "pid[%d]\n", c.pid);
  MLOG(kInfo, "open %s: mode=%x\n", path, mode);
  if (record) hold.rec = rec;
  return 0;
}

int FuseOps::read(const char* path, char* buf, size_t size, off_t offset, struct fuse_file_info*, const Caller& c) {
  MLOG(kInfo, "read %s, size:%ld, offset:%ld \n", path, static_cast<long>(size), static_cast<long>(offset));
  vfs_context ctx = context_of(c);
  std::memset(buf, 0, size);
  std::shared_ptr<Entry> ent = resolve(path, &ctx);
  if (!ent) return -ENOENT;
  uio_t uio = uio_create(1, offset, UIO_SYSSPACE, UIO_READ);
  uio_addiov(uio, buf, size);
  vnop_read_args a{};
  a.a_vp = ent->vnode.get();
  a.a_uio = uio;
  a.a_context = &ctx;
  int err = call_vnode_ops(vnop_read_slot, &a, "read");
  const int64_t resid = uio_resid(uio);
  uio_free(uio);
  if (err != 0) {
    MLOG(kInfo, "read fail %d \n", err);
    return neg(err);
  }
  return static_cast<int>(static_cast<int64_t>(size) - resid);
}

int FuseOps::write(const char* path, const char* buf, size_t size, off_t offset, struct fuse_file_info* fi,
                   const Caller& c) {
  MLOG(kInfo, "write path:%s, size:%ld, offset:%ld pid:%d\n", path, static_cast<long>(size),
       static_cast<long>(offset), c.pid);
  vfs_context ctx = context_of(c);
  int32_t ioflag = 0;
  if (fi != nullptr) {
    if (fi->flags & O_APPEND) ioflag |= kIoAppend;
    if (fi->flags & (O_SYNC | O_DSYNC)) ioflag |= kIoSync;
  }
  long written = 0;
  int err = 0;
  std::shared_ptr<Entry> ent = resolve(path, &ctx);
  if (!ent) {
    err = ENOENT;
  } else {
    if (is_write_open_file(path, c.pid, "write")) {
      std::lock_guard<std::mutex> lock(write_mtx_);
      if (m_closing) {
        MLOG(kWarn, "flush -> write\n");
        m_closing = false;
        write_cv_.notify_all();
      }
      // Another descriptor of the file was closed by its writer, which
      // ended the open: what follows is written after it.
      auto* rec = fi != nullptr ? reinterpret_cast<FuseOpenRecord*>(fi->fh) : nullptr;
      if (rec != nullptr && rec->closed_by_flush != 0) err = reopen_for_write(ent, path, rec, &ctx);
    }
    if (err != 0) {
      MLOGC(kInfo, kCommentEnd, "write path:%s, size:%ld, offset:%ld pid:%d, writesize=%ld, err=%d\n", path,
            static_cast<long>(size), static_cast<long>(offset), c.pid, written, err);
      return neg(err);
    }
    uio_t uio = uio_create(1, offset, UIO_SYSSPACE, UIO_WRITE);
    uio_addiov(uio, const_cast<char*>(buf), size);
    vnop_write_args a{};
    a.a_vp = ent->vnode.get();
    a.a_uio = uio;
    a.a_ioflag = ioflag;
    a.a_context = &ctx;
    err = call_vnode_ops(vnop_write_slot, &a, "write");
    if (err == 0) {
      written = static_cast<long>(static_cast<int64_t>(size) - uio_resid(uio));
      if (fi != nullptr && fi->fh != 0) {
        auto* rec = reinterpret_cast<FuseOpenRecord*>(fi->fh);
        rec->written = 1;
        MLOG(kInfo, "flag w:f[%d]\n", rec->written);
      }
    }
    uio_free(uio);
  }
  MLOGC(kInfo, kCommentEnd, "write path:%s, size:%ld, offset:%ld pid:%d, writesize=%ld, err=%d\n", path,
        static_cast<long>(size), static_cast<long>(offset), c.pid, written, err);
  if (err < 0) MLOG(kInfo, "write fail %d \n", err);
  return err != 0 ? neg(err) : static_cast<int>(written);
}

int FuseOps::statfs(const char* path, struct statvfs* out, const Caller& c) {
  vfs_context ctx = context_of(c);
  std::shared_ptr<Entry> ent = resolve(path, &ctx);
  if (!ent) {
    MLOG(kErr, "ent.get() == 0");
    return -ENOENT;
  }
  struct statvfs sv {};
  vnop_statfs_args a{};
  a.a_vp = ent->vnode.get();
  a.a_statfs = &sv;
  a.a_context = &ctx;
  int err = call_vnode_ops(vnop_statfs_slot, &a, "statfs");
  if (err != 0) {
    MLOG(kErr, "call_vnode_ops err[%d]", err);
    return neg(err);
  }
  *out = sv;
  MLOG(kInfo, "statfs ok\n");
  return 0;
}

int FuseOps::flush(const char* path, struct fuse_file_info* fi, const Caller& c) {
  MLOG(kInfo, "flush %s %d\n", path, c.pid);
  std::string folder;
  if (control_file_folder(path, folder)) return 0;
  vfs_context ctx = context_of(c);
  std::shared_ptr<Entry> ent = resolve(path, &ctx);
  if (!ent) return -ENOENT;
  auto* rec = fi != nullptr ? reinterpret_cast<FuseOpenRecord*>(fi->fh) : nullptr;
  if (is_write_open_file(path, c.pid, "flush")) {
    std::lock_guard<std::mutex> lock(write_mtx_);
    MLOG(kDebg, "file close start file %s\n", path);
    m_closing = true;
    write_cv_.notify_all();
    // The agent writes its last buffer, the leftover parity and the file's
    // entry only at the close; the release that would run it answers
    // nobody. The writer's own close() runs it here and hears the result.
    // A file closed with nothing written is closed here too: until the
    // release comes, it would still be open for writing, and its writer's
    // next step (a removal, a rename) refused as busy.
    if (rec != nullptr && rec == m_write_rec && rec->closed == 0 &&
        same_process(c.pid, static_cast<pid_t>(rec->pid)))
      return close_for_writer(ent, path, rec, &ctx);
  }
  vnop_fsync_args a{};
  a.a_vp = ent->vnode.get();
  a.a_waitfor = kFsyncFlushWait;
  a.a_context = &ctx;
  return neg(call_vnode_ops(vnop_fsync_slot, &a, "fsync"));
}

int FuseOps::release(const char* path, struct fuse_file_info* fi, const Caller& c) {
  MLOG(kInfo, "release %s\n", path);
  std::string folder;
  if (control_file_folder(path, folder)) return 0;
  auto* rec = reinterpret_cast<FuseOpenRecord*>(fi->fh);
  fi->fh = 0;
  uint32_t mode = 0;
  pid_t opener = c.pid;
  bool closed = false;
  if (rec == nullptr || rec->mode == 0) {
    MLOG(kErr, "closing mode is zero!.\n");
  } else {
    mode = rec->mode;
    opener = static_cast<pid_t>(rec->pid);
    closed = rec->closed != 0;
  }
  // Only an outside writer's record is ever the write-open one; an
  // in-process close may come while this mutex is held for a writer's
  // close that waits on the agent making it.
  if (opener != jex::platform::self_pid()) {
    std::lock_guard<std::mutex> lock(write_mtx_);
    if (m_write_rec == rec) m_write_rec = nullptr;
  }
  delete rec;
  // A file that could not be opened again after a truncation is closed
  // already; only its write-open record is left to clear.
  const auto close_it = [&](vnop_close_args* a) { return closed ? 0 : call_vnode_ops(vnop_close_slot, a, "close"); };
  MLOG(kInfo, "do close(mode=%d)\n", mode);
  vfs_context ctx = context_of(c);
  std::shared_ptr<Entry> ent = resolve(path, &ctx);
  if (!ent) return -ENOENT;
  vnop_close_args a{};
  a.a_vp = ent->vnode.get();
  a.a_fflag = static_cast<int32_t>(mode);
  a.a_context = &ctx;
  if ((mode & 2) != 0 && is_write_open_file(path, opener, "release1")) {
    std::lock_guard<std::mutex> lock(write_mtx_);
    m_closing = true;
    int err = close_it(&a);
    MLOG(kDebg, "file close finish %s\n", path);
    const int merr = apply_pending_mode(ent, path, &ctx);
    if (err == 0) err = merr;
    std::free(m_write_path);
    m_write_path = nullptr;
    m_write_rec = nullptr;
    m_mode_pending = false;
    m_closing = false;
    write_cv_.notify_all();
    return neg(err);
  }
  return neg(close_it(&a));
}

int FuseOps::fsync(const char* path, int datasync, struct fuse_file_info* fi, const Caller& c) {
  MLOG(kInfo, "fsync %s\n", path);
  std::string folder;
  if (control_file_folder(path, folder)) return 0;
  vfs_context ctx = context_of(c);
  std::shared_ptr<Entry> ent = resolve(path, &ctx);
  if (!ent) return -ENOENT;
  vnop_fsync_args a{};
  a.a_vp = ent->vnode.get();
  a.a_waitfor = kFsyncWait;
  a.a_context = &ctx;
  int err = call_vnode_ops(vnop_fsync_slot, &a, "fsync");
  if (err != 0) return neg(err);
  // Data-only or not, nothing is durable until the agent wrote it and the
  // metadata naming it is flushed: fdatasync answers as fsync does.
  (void)datasync;
  return neg(sync_now(path, fi != nullptr ? reinterpret_cast<FuseOpenRecord*>(fi->fh) : nullptr));
}

int FuseOps::sync_now(const char* path, const FuseOpenRecord* rec) {
  {
    std::unique_lock<std::mutex> lock(write_mtx_);
    // The file's own writer: its data and entry reach the disc at its close,
    // not before; a sync answered 0 now would promise what a crash undoes.
    if (m_write_path != nullptr && rec != nullptr && (rec->mode & 2) != 0 && std::strcmp(m_write_path, path) == 0) {
      MLOG(kWarn, "fsync of %s by its writer: durable only once it is closed\n", path);
      return EBUSY;
    }
    // A file its writer closed is released shortly after; its close is
    // waited for (bounded) so that its entry is flushed with the rest.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (m_write_path != nullptr && m_closing) {
      if (write_cv_.wait_until(lock, deadline) == std::cv_status::timeout) break;
    }
    if (!begin_sync_locked()) {
      MLOG(kErr, "file is write opened");
      return EBUSY;
    }
  }
  // The agent writes out what it holds and the core flushes the metadata at
  // once, not when the volume has settled as the timed flush does: a full
  // fsync that answers 0 leaves the volume durable.
  int err = 0;
  pthread_mutex_lock(&g_vfs_mutex);
  if (!g_unmounting && mounted) {
    vfs_context ctx{static_cast<int32_t>(jex::platform::self_pid())};
    std::shared_ptr<Entry> volroot = resolve("/", &ctx);
    if (!volroot) {
      err = ENOENT;
    } else {
      uint32_t now = 1;
      vnop_ioctl_args a{};
      a.a_vp = volroot->vnode.get();
      a.a_command = KVXFSCTL_FLUSH_VOLUME_BUFFERS;
      a.a_data = &now;
      a.a_context = &ctx;
      err = call_vnode_ops(vnop_ioctl_slot, &a, "ioctl");
    }
  }
  pthread_mutex_unlock(&g_vfs_mutex);
  end_sync();
  if (err != 0) MLOG(kErr, "volume flush for fsync %s err=%d\n", path, err);
  return err;
}

int FuseOps::readdir(const char* path, void* buf, fuse_fill_dir_t filler, const Caller& c) {
  MLOG(kInfo, "readdir %s %d\n", path, c.pid);
  vfs_context ctx = context_of(c);
  std::shared_ptr<Entry> ent = resolve(path, &ctx);
  if (!ent) return -ENOENT;
  std::vector<uint8_t> batch;
  try {
    batch.resize(kReaddirBuffer);
  } catch (const std::bad_alloc&) {
    return -ENOMEM;
  }
  int64_t offset = 0;
  for (;;) {
    std::fill(batch.begin(), batch.end(), 0);
    uio_t uio = uio_create(1, offset, UIO_SYSSPACE, UIO_READ);
    uio_addiov(uio, batch.data(), batch.size());
    int32_t eof = 0, count = 0;
    vnop_readdir_args a{};
    a.a_vp = ent->vnode.get();
    a.a_uio = uio;
    a.a_flags = VNODE_READDIR_EXTENDED;
    a.a_eofflag = &eof;
    a.a_numdirent = &count;
    a.a_context = &ctx;
    int err = call_vnode_ops(vnop_readdir_slot, &a, "readdir");
    offset = uio_offset(uio);
    uio_free(uio);
    if (err != 0) return neg(err);
    // Entries: inode u32 at 0, record length u16 at 4, type u8 at 6, name
    // from 10 on, NUL-terminated; walked only within the batch.
    size_t pos = 0;
    for (int32_t i = 0; i < count && pos + 11 <= batch.size(); ++i) {
      uint32_t ino;
      uint16_t reclen;
      std::memcpy(&ino, &batch[pos], 4);
      std::memcpy(&reclen, &batch[pos + 4], 2);
      const uint8_t type = batch[pos + 6];
      const char* name = reinterpret_cast<const char*>(&batch[pos + 10]);
      const size_t room = batch.size() - pos - 10;
      if (strnlen(name, room) == room) break;
      MLOG(kInfo, "readdir %d:[%s]\n", i, name);
      struct stat st {};
      st.st_ino = ino;
      st.st_mode = static_cast<mode_t>(type) << 12;
      filler(buf, name, &st, 0);
      if (reclen == 0) break;
      pos += reclen;
    }
    if (eof != 0) break;
    if (count == 0) break;  // no progress: never loop for ever
  }
  return 0;
}

int FuseOps::ioctl(const char* path, int cmd, void* data, unsigned int flags, const Caller& c) {
  MLOG(kInfo, "FuseOps::ioctl path=%s\n", path);
  const uint32_t code = static_cast<uint32_t>(cmd);
  // Only the drive's and the control set's groups mean anything here; any
  // other code (a terminal query of isatty, say) is answered as a plain
  // file answers it, without troubling the core or the log.
  if (ioctl_group(code) != kDriveGroup && ioctl_group(code) != KVXFSCTL_GROUP) return -ENOTTY;
  const int perm = ioctl_permission(code, c.uid, c.pid);
  if (perm != 0) return -perm;
  if (ioctl_group(code) == kDriveGroup) {
    MLOG(kInfo, "FuseOps::ioctl >> ioctl to drv. cmd=0x%X", code);
    // FUSE gives the bytes the code's size field names; the driver copies
    // the bytes its record really has, which may be more.
    wqd_ioctl_record_info info{};
    const size_t given = WQD_IOC_SIZE(code);
    size_t room = given;
    if (wqd_ioctl_record_lookup(code, &info) == 0 && info.size > room) room = info.size;
    std::vector<uint8_t> rec(room ? room : 1, 0);
    if (data != nullptr && given != 0) std::memcpy(rec.data(), data, given);
    int err = VNOP_IOCTL(nullptr, code, room != 0 ? rec.data() : data, static_cast<int>(flags), nullptr);
    if (data != nullptr && given != 0) std::memcpy(data, rec.data(), given);
    return neg(err);
  }
  vfs_context ctx = context_of(c);
  std::string folder;
  const char* target = control_file_folder(path, folder) ? folder.c_str() : path;
  std::shared_ptr<Entry> ent = resolve(target, &ctx);
  if (!ent) {
    MLOG(kErr, "ent.get() err");
    return -ENOENT;
  }
  // FUSE gives the bytes the code's size field names; the core's handler
  // reads and writes the whole record, which may be more.
  const size_t given = WQD_IOC_SIZE(code);
  const size_t room = std::max<size_t>(given, kvxfsctl_record_size(code));
  std::vector<uint8_t> rec(room ? room : 1, 0);
  if (data != nullptr && given != 0) std::memcpy(rec.data(), data, given);
  vnop_ioctl_args a{};
  a.a_vp = ent->vnode.get();
  a.a_command = code & kCoreCodeMask;
  a.a_data = room != 0 ? rec.data() : data;
  a.a_fflag = 0;
  a.a_context = &ctx;
  const int err = call_vnode_ops(vnop_ioctl_slot, &a, "ioctl");
  if (data != nullptr && given != 0) std::memcpy(data, rec.data(), given);
  return neg(err);
}

int FuseOps::ioctl_inner(const char* path, int cmd, void* data) {
  MLOG(kInfo, "ioctl path:%s cmd:0x%x\n", path ? path : "", static_cast<unsigned>(cmd));
  if (path == nullptr) return -EINVAL;
  vfs_context ctx{static_cast<int32_t>(jex::platform::self_pid())};
  std::shared_ptr<Entry> ent = resolve(path, &ctx);
  if (!ent) {
    MLOG(kErr, "ent.get() err");
    return -ENOENT;
  }
  vnop_ioctl_args a{};
  a.a_vp = ent->vnode.get();
  a.a_command = static_cast<uint32_t>(cmd);
  a.a_data = data;
  a.a_context = &ctx;
  int err = call_vnode_ops(vnop_ioctl_slot, &a, "ioctl");
  MLOGC(kInfo, kCommentEnd, "ioctl path:%s cmd:0x%x err:%d", path, static_cast<unsigned>(cmd), err);
  return neg(err);
}

int FuseOps::sync(const Caller& c) {
  std::unique_lock<std::mutex> lock(write_mtx_, std::try_to_lock);
  if (!lock.owns_lock()) {
    MLOG(kErr, "mutex trylock err=%d", EBUSY);
    return EBUSY;
  }
  if (kvxudfsr_vfsops.vfs_sync == nullptr) return ENOTSUP;
  if (!begin_sync_locked()) {
    MLOG(kErr, "file is write opened");
    return EBUSY;
  }
  lock.unlock();
  vfs_context ctx = context_of(c);
  const int err = kvxudfsr_vfsops.vfs_sync(&mnt, 1, &ctx);
  end_sync();
  return err;
}
