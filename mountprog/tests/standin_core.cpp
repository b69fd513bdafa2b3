/*
 * Serves vfs and vnode operations from a tree of Node objects in memory. Mounting makes a vnode
 * for the root; lookup and the create calls find or add a child Node and wrap it in a vnode, and
 * later operations get back to the Node through the vnode's fsnode pointer. The tree owns the
 * Nodes and the vnodes merely point at them. The tree lives in one Core, which reset() must build
 * before the first operation and which also notes what some calls were given, for tests to check.
 * The tables near the end connect these functions to their callers.
 */
#include "standin_core.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "kvxudfsr/mount_args.h"
#include "kvxudfsr/vfsops.h"
#include "jexfscacheagent.h"

namespace standin {
namespace {

// Null until the first reset(); core() dereferences it without a check.
Core* g_core = nullptr;

Node* node_of(vnode_t vp) { return static_cast<Node*>(vnode_fsnode(vp)); }

std::string path_of(const componentname* cnp) { return std::string(cnp->cn_pnbuf, cnp->cn_pnlen); }

// A vnode for `n`, entered into the name tree under the record's parent path.
int make_vnode(mount_t mp, Node* n, componentname* cnp, vnode_t* vpp) {
  vnode_create_params p{};
  p.vnfs_mp = mp;
  p.vnfs_vtype = n->type;
  p.vnfs_fsnode = n;
  p.vnfs_cnp = cnp;
  // Only sc_mount() passes no component name, so this marks the root vnode and no other.
  p.vnfs_markroot = cnp == nullptr;
  return vnode_create(VNCREATE_FLAVOR, sizeof p, &p, vpp);
}

int sc_lookup(vnop_lookup_args* a) {
  Node* dir = node_of(a->a_dvp);
  // Built from pointer and length, because the name may be a piece of a longer path with no
  // terminator after it.
  std::string name(a->a_cnp->cn_nameptr, a->a_cnp->cn_namelen);
  auto it = dir->children.find(name);
  if (it == dir->children.end()) return ENOENT;
  return make_vnode(vnode_mount(a->a_dvp), it->second.get(), a->a_cnp, a->a_vpp);
}

// The create, mkdir and symlink records share the members used here, so one body serves all three.
// A name that is taken gives EEXIST before anything changes.
template <typename Args>
int sc_make(Args* a, int32_t type) {
  Node* dir = node_of(a->a_dvp);
  std::string name(a->a_cnp->cn_nameptr, a->a_cnp->cn_namelen);
  if (dir->children.count(name)) return EEXIST;
  auto n = std::make_unique<Node>();
  n->name = name;
  n->type = type;
  n->mode = type == VDIR ? 0755 : 0644;
  n->id = core().next_id++;
  n->parent = dir;
  // Taken before the move, which leaves `n` null; the Node itself keeps its address inside the
  // map.
  Node* raw = n.get();
  dir->children[name] = std::move(n);
  // The record's path buffer is the parent's path; the tree wants it so.
  return make_vnode(vnode_mount(a->a_dvp), raw, a->a_cnp, a->a_vpp);
}

int sc_create(vnop_create_args* a) { return sc_make(a, VREG); }
int sc_mkdir(vnop_mkdir_args* a) { return sc_make(a, VDIR); }
int sc_symlink(vnop_symlink_args* a) {
  int err = sc_make(a, VLNK);
  // The target becomes the Node's data, where sc_readlink() reads it and sc_getattr() takes the
  // size from. It is stored only on success, since otherwise there is no new vnode to go through.
  if (err == 0) node_of(*a->a_vpp)->data = a->a_target;
  return err;
}

int sc_getattr(vnop_getattr_args* a) {
  Node* n = node_of(a->a_vp);
  a->a_vap->va_fileid = n->id;
  a->a_vap->va_nlink = 1;
  a->a_vap->va_mode = n->mode;
  a->a_vap->va_type = n->type;
  a->a_vap->va_data_size = n->data.size();
  a->a_vap->va_flags = n->flags;
  return 0;
}

int sc_setattr(vnop_setattr_args* a) {
  Node* n = node_of(a->a_vp);
  // Keeps the whole record, including members not applied below, so a test can see what was asked
  // for.
  core().last_setattr = *a->a_vap;
  // A bit in va_active says that the member was set by the caller; the others are left alone. The
  // mask drops file type bits: 0100644 is stored as 0644.
  if (a->a_vap->va_active & VNODE_ATTR_va_mode) n->mode = a->a_vap->va_mode & 07777;
  if (a->a_vap->va_active & VNODE_ATTR_va_flags) n->flags = a->a_vap->va_flags;
  if (a->a_vap->va_active & VNODE_ATTR_va_data_size) n->data.resize(a->a_vap->va_data_size);
  return 0;
}

// Shared by the operations that have nothing to do here. It takes void* as the table does, so it
// goes in without entry().
int sc_ok(void*) { return 0; }

int sc_read(vnop_read_args* a) {
  Node* n = node_of(a->a_vp);
  const int64_t off = uio_offset(a->a_uio);
  // End of file: success with nothing moved. It also keeps the subtraction below from going
  // negative. With 10 bytes of data, offset 8 and room for 100, 2 bytes are moved.
  if (off >= static_cast<int64_t>(n->data.size())) return 0;
  const int64_t len = std::min<int64_t>(uio_resid(a->a_uio), n->data.size() - off);
  return uiomove(n->data.data() + off, static_cast<int>(len), a->a_uio);
}

int sc_write(vnop_write_args* a) {
  Node* n = node_of(a->a_vp);
  const int64_t off = uio_offset(a->a_uio);
  const int64_t len = uio_resid(a->a_uio);
  // Grows the data but never shortens it. Writing 4 bytes at offset 5 into 3 bytes gives 9, with
  // zeros at 3 and 4.
  if (n->data.size() < static_cast<size_t>(off + len)) n->data.resize(off + len);
  return uiomove(n->data.data() + off, static_cast<int>(len), a->a_uio);
}

// Entries: inode u32, record length u16, type u8, name from byte 10.
int sc_readdir(vnop_readdir_args* a) {
  Node* dir = node_of(a->a_vp);
  // The offset counts entries here, not bytes, so a later call resumes at the entry after the last
  // one returned.
  int64_t index = uio_offset(a->a_uio);
  int32_t count = 0;
  auto it = dir->children.begin();
  // Limited to the number of children, as advancing past end() is undefined.
  std::advance(it, std::min<int64_t>(index, dir->children.size()));
  for (; it != dir->children.end(); ++it) {
    const std::string& name = it->first;
    // Header, name and terminator, rounded up to a multiple of 4: "abc" needs 10 + 3 + 1 = 14 and
    // gets 16.
    uint16_t reclen = static_cast<uint16_t>((10 + name.size() + 1 + 3) & ~3u);
    // Only whole records are handed out. Stopping here leaves the end-of-file flag at 0, and the
    // index points at the entry that did not fit.
    if (uio_resid(a->a_uio) < reclen) break;
    std::vector<uint8_t> rec(reclen, 0);
    uint32_t ino = static_cast<uint32_t>(it->second->id);
    std::memcpy(&rec[0], &ino, 4);
    std::memcpy(&rec[4], &reclen, 2);
    rec[6] = it->second->type == VDIR ? 4 : 8;
    std::memcpy(&rec[10], name.c_str(), name.size() + 1);
    // uiomove() advances the offset by the bytes copied; putting the old value back keeps byte
    // counts out of the entry index.
    const int64_t keep = uio_offset(a->a_uio);
    uiomove(rec.data(), reclen, a->a_uio);
    uio_setoffset(a->a_uio, keep);
    ++index;
    ++count;
  }
  uio_setoffset(a->a_uio, index);
  *a->a_numdirent = count;
  *a->a_eofflag = it == dir->children.end();
  return 0;
}

// Retires the vnode of a removed Node, with devroot_mtx held around the recycling. The Node is
// already destroyed by then; the reclaim entry is sc_ok(), which does not look at it.
int drop(vnode_t vp) {
  pthread_mutex_lock(&devroot_mtx);
  vnode_recycle(vp);
  pthread_mutex_unlock(&devroot_mtx);
  return 0;
}

int sc_remove(vnop_remove_args* a) {
  Node* n = node_of(a->a_vp);
  // The map owns the Node, so this destroys it and `n` must not be used afterwards.
  n->parent->children.erase(n->name);
  return drop(a->a_vp);
}
int sc_rmdir(vnop_rmdir_args* a) {
  Node* n = node_of(a->a_vp);
  // Erasing a directory destroys the whole subtree with it, so one that still has children is
  // refused first.
  if (!n->children.empty()) return ENOTEMPTY;
  n->parent->children.erase(n->name);
  return drop(a->a_vp);
}

int sc_rename(vnop_rename_args* a) {
  // A switch for tests; it acts before anything is touched, so both names stay as they were.
  if (core().refuse_rename) return EACCES;
  Node* n = node_of(a->a_fvp);
  Node* to = node_of(a->a_tdvp);
  std::string name(a->a_tcnp->cn_nameptr, a->a_tcnp->cn_namelen);
  // The Node is taken out and its old slot erased before the new one is filled. In the other
  // order, renaming a file to its own name would erase the entry just made.
  auto moved = std::move(n->parent->children[n->name]);
  n->parent->children.erase(n->name);
  to->children[name] = std::move(moved);
  n->parent = to;
  n->name = name;
  // The name tree of the vnodes is separate from the Node tree, so it has to be told of the new
  // name and parent as well.
  vnode_update_identity(a->a_fvp, a->a_tdvp, name.c_str(), 0, 0, VNODE_UPDATE_NAME | VNODE_UPDATE_PARENT);
  return 0;
}

int sc_readlink(vnop_readlink_args* a) {
  Node* n = node_of(a->a_vp);
  // A target longer than the room given is cut, and no terminator is added.
  const int len = static_cast<int>(std::min<int64_t>(uio_resid(a->a_uio), n->data.size()));
  return uiomove(n->data.data(), len, a->a_uio);
}

int sc_ioctl(vnop_ioctl_args* a) {
  core().last_ioctl = a->a_command;
  return 0;
}

int sc_statfs(vnop_statfs_args* a) {
  a->a_statfs->f_bsize = 2048;
  a->a_statfs->f_blocks = 1000;
  a->a_statfs->f_bfree = 600;
  return 0;
}

template <typename Args>
vnodeopv_entry_desc entry(vnodeop_desc& d, int (*f)(Args*)) {
  // The table has one function type for all operations, hence the cast. Args is deduced from the
  // function, so each keeps its typed record.
  return {&d, reinterpret_cast<int (*)(void*)>(f)};
}

vnodeopv_entry_desc kEntries[] = {
    entry(vnop_lookup_desc, sc_lookup),     entry(vnop_create_desc, sc_create),
    entry(vnop_mkdir_desc, sc_mkdir),       entry(vnop_symlink_desc, sc_symlink),
    entry(vnop_getattr_desc, sc_getattr),   entry(vnop_setattr_desc, sc_setattr),
    {&vnop_open_desc, sc_ok},               {&vnop_close_desc, sc_ok},
    {&vnop_fsync_desc, sc_ok},              {&vnop_inactive_desc, sc_ok},
    {&vnop_reclaim_desc, sc_ok},            entry(vnop_read_desc, sc_read),
    entry(vnop_write_desc, sc_write),       entry(vnop_readdir_desc, sc_readdir),
    entry(vnop_remove_desc, sc_remove),     entry(vnop_rmdir_desc, sc_rmdir),
    entry(vnop_rename_desc, sc_rename),     entry(vnop_ioctl_desc, sc_ioctl),
    entry(vnop_statfs_desc, sc_statfs),     entry(vnop_readlink_desc, sc_readlink),
    {nullptr, nullptr},
};

int sc_mount(mount_t mp, vnode_t, void*, vfs_context_t) {
  vnode_t root = nullptr;
  // The pointer is dropped on purpose: the call matters for the root vnode that it creates and
  // marks.
  return make_vnode(mp, &core().root, nullptr, &root);
}
int sc_start(mount_t, int, vfs_context_t) { return 0; }
int sc_unmount(mount_t, int, vfs_context_t) { return 0; }
int sc_root(mount_t, vnode_t*, vfs_context_t) { return 0; }
int sc_sync(mount_t, int, vfs_context_t) {
  ++core().syncs;
  return 0;
}

}  // namespace

Core& core() { return *g_core; }

// Gives a test a fresh tree. Nodes of the old one are destroyed, so vnodes from before must not be
// used any more.
void reset() {
  delete g_core;
  g_core = new Core;
  g_core->root.type = VDIR;
  g_core->root.mode = 0755;
  // Matches next_id, which starts at 2, so no later Node shares the root's id.
  g_core->root.id = 1;
}

}  // namespace standin

extern "C" {

struct vfsops kvxudfsr_vfsops = {
    standin::sc_mount, standin::sc_start, standin::sc_unmount, standin::sc_root, nullptr, nullptr,
    standin::sc_sync,  nullptr,           nullptr,             nullptr,          nullptr, nullptr,
    nullptr,           {},
};
struct vnodeopv_desc kvxudfsr_vnodeop_opv_desc = {nullptr, standin::kEntries};

int com_qorv_filesystems_kvxudfsr_start(void*, void*) { return 0; }
int com_qorv_filesystems_kvxudfsr_stop(void*, void*) { return 0; }
void kvxudfsr_mount_args_defaults(struct kvxudfsr_mount_args* a) {
  std::memset(a, 0, sizeof *a);
  a->magic = KVXUDFSR_MOUNT_ARGS_MAGIC;
}
pthread_t FsCacheAgent_main_func(int, char**) { return 0; }
// No agent ever attaches to the stand-in.
int kvxudfsr_zorm_attach_settled(struct kvxudfsr_mount*) { return 1; }

}  // extern "C"
