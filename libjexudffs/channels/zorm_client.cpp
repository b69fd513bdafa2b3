// The user-agent requests about one file or folder: create, open, close,
// read, write, rename, move, remove, attributes and the forwarded control.
#include <jexkern/kern_support.h>
#include <jexkern/kern_vnode.h>

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "kvxudfsr/node_cache.h"
#include "kvxudfsr/process.h"
#include "node_internal.h"
#include "log.h"
#include "zorm_client_internal.h"

using namespace kvxudfsr;
using namespace kvxudfsr::zorm;

namespace {

// The path of a node the agent serves: 0, or the refusal or path error.
int served_path(Node* node, std::unique_ptr<char[]>& path, uint32_t* size) {
  // The type is checked first, so no path is built for a refused node. On success size is the size
  // of the whole buffer with its NUL, which is the amount the callers copy into the request.
  const int err = check_served(node);
  return err != 0 ? err : node_path(node, path, size);
}

}  // namespace

extern "C" {

// Builds the path of the new entry from the folder's path and the name, sends it behind the wanted
// attributes, and overwrites stat with the attributes the agent answers. On an error stat keeps
// the caller's values.
int kvxudfsr_zorm_create(Node* dir, struct componentname* cnp, kvx_stat_t* stat) {
  struct kvxudfsr_mount* mp = mount_of(dir);
  if (mp == nullptr) return EINVAL;
  // cn_namelen is signed. Zero and negative lengths must be refused before the cast below, which
  // would turn -1 into 4294967295.
  if (cnp == nullptr || stat == nullptr || cnp->cn_nameptr == nullptr || cnp->cn_namelen <= 0) return EINVAL;
  const uint32_t name_len = static_cast<uint32_t>(cnp->cn_namelen);
  const uint32_t pathlen = kvxudfsr_cache_get_full_path_len(dir) + name_len + 1;
  // The buffer is zeroed because all pathlen bytes are sent later, including those behind the NUL.
  std::unique_ptr<char[]> path(new (std::nothrow) char[pathlen]());
  if (!path) return ENOMEM;
  int err = kvxudfsr_cache_get_path(dir, path.get(), pathlen);
  if (err != 0) return err;
  // The length is measured on the path just fetched and not taken from the estimate, since the two
  // can differ after a rename.
  const size_t l = std::strlen(path.get());
  const bool ends_with_slash = l > 0 && path[l - 1] == '/';
  // The folder may have been renamed since the size was taken.
  if (ends_with_slash ? !(l + name_len < pathlen) : !(l + name_len + 1 < pathlen)) {
    KVX_LOG(kErr, kModFs, "%s\n",
            ends_with_slash ? "(l + cnp->cn_namelen) < pathlen" : "(l + cnp->cn_namelen + 1) < pathlen");
    return ENAMETOOLONG;
  }
  // With "/a" and "new.txt" the slash goes to index 2, the name to 3 to 9 and the NUL to 10. That
  // is why the check above wants 2 + 7 + 1 = 10 to be below pathlen.
  size_t at = l;
  if (!ends_with_slash) path[at++] = '/';
  std::memcpy(path.get() + at, cnp->cn_nameptr, name_len);
  // The name comes with a length and is not taken to be terminated, so the NUL is set by hand.
  path[at + name_len] = '\0';

  Exchange x(mp, KVX_ZORM_REQ_CREATE, static_cast<uint32_t>(sizeof(kvx_stat_t)) + pathlen, __func__);
  if (x.status() != 0) return x.status();
  std::memcpy(x.payload(), stat, sizeof *stat);
  std::memcpy(x.payload() + sizeof(kvx_stat_t), path.get(), pathlen);
  // The new entry has no node yet, so the folder stands in for it in the vnode check and is the
  // one lock given up during the wait.
  Node* unlock[] = {dir};
  if ((err = x.run(dir, unlock, 1)) != 0) return err;
  // Three separate failures are told apart in this order: no answer at all, an error reported by
  // the agent, and an answer too short to hold the result, which becomes EPROTO.
  if ((err = x.answer_error()) != 0) return err;
  const uint8_t* a = x.answer_payload(sizeof(kvx_stat_t));
  if (a == nullptr) return EPROTO;
  std::memcpy(stat, a, sizeof *stat);
  return 0;
}

int kvxudfsr_zorm_open(Node* node, int fflags, uint64_t* handle) {
  struct kvxudfsr_mount* mp = mount_of(node);
  if (mp == nullptr) return EINVAL;
  std::unique_ptr<char[]> path;
  uint32_t size = 0;
  int err = served_path(node, path, &size);
  if (err != 0) return err;
  Exchange x(mp, KVX_ZORM_REQ_OPEN, 4 + size, __func__);
  if (x.status() != 0) return x.status();
  // The agent expects its own numbering of the open modes; a caller's 1 for reading, for example,
  // goes out as 0.
  const uint32_t wire = kvx_zorm_wire_flags(static_cast<uint32_t>(fflags));
  std::memcpy(x.payload(), &wire, 4);
  std::memcpy(x.payload() + 4, path.get(), size);
  Node* unlock[] = {node};
  if ((err = x.run(node, unlock, 1)) != 0) return err;
  // The plain code is fetched here instead of using answer_error, so that the log line can name
  // the node. A master node is logged by the name of its proxy.
  if ((err = static_cast<int>(x.answer_err())) != 0) {
    KVX_LOG(kErr, kModFs, "zormopen_Error Path=%s\n",
            node->type == KVXUDFSR_NODE_TYPE_MASTER ? name_of(node->proxy) : name_of(node));
    return err;
  }
  const uint8_t* a = x.answer_payload(sizeof(kvx_zorm_open_ans_t));
  if (a == nullptr) return EPROTO;
  // The handle is the first field of the answer. A caller may pass null and learn only whether the
  // open worked.
  if (handle) std::memcpy(handle, a, sizeof *handle);
  return 0;
}

int kvxudfsr_zorm_close(Node* node, uint64_t handle, int fflags) {
  struct kvxudfsr_mount* mp = mount_of(node);
  if (mp == nullptr) return EINVAL;
  Exchange x(mp, KVX_ZORM_REQ_CLOSE, sizeof(kvx_zorm_close_req_t), __func__);
  if (x.status() != 0) return x.status();
  // A close names the file by handle alone, without a path or a type check. The flags go through
  // the same translation as in the open.
  kvx_zorm_close_req_t rq{handle, kvx_zorm_wire_flags(static_cast<uint32_t>(fflags))};
  std::memcpy(x.payload(), &rq, sizeof rq);
  Node* unlock[] = {node};
  const int err = x.run(node, unlock, 1);
  return err != 0 ? err : x.answer_error();
}

int kvxudfsr_zorm_readdir(Node* node, uint64_t handle, uint64_t* cursor, uint32_t size, void* entries,
                          uint32_t* count, uint32_t* word) {
  struct kvxudfsr_mount* mp = mount_of(node);
  if (mp == nullptr) return EINVAL;
  if (cursor == nullptr || entries == nullptr || count == nullptr) return EINVAL;
  Exchange x(mp, KVX_ZORM_REQ_READDIR, sizeof(kvx_zorm_readdir_req_t), __func__);
  if (x.status() != 0) return x.status();
  // The cursor goes out as the caller last received it and is replaced by the agent's new one
  // further down, which is how a listing continues over several calls.
  kvx_zorm_readdir_req_t rq{handle, *cursor, size};
  std::memcpy(x.payload(), &rq, sizeof rq);
  Node* unlock[] = {node};
  int err = x.run(node, unlock, 1);
  if (err != 0 || (err = x.answer_error()) != 0) return err;
  const uint8_t* a = x.answer_payload(offsetof(kvx_zorm_readdir_ans_t, entries));
  if (a == nullptr) return EPROTO;
  kvx_zorm_readdir_ans_t head;
  std::memcpy(&head, a, sizeof head);
  // Each entry is as long as its own leading word; none may reach past
  // the answer or the caller's buffer.
  const uint32_t avail = x.answer()->hdr.payload_size - static_cast<uint32_t>(sizeof head);
  uint32_t used = 0, n = 0;
  // Stops at the first entry that does not fit, so the count returned can be lower than
  // head.count. With entries of 40 and 50 bytes, 100 available and a buffer of 80, the first is
  // taken and the second would end at 90, leaving used = 40 and n = 1.
  for (; n < head.count; ++n) {
    uint32_t reclen = 0;
    if (used + 4 > avail) break;
    std::memcpy(&reclen, a + sizeof head + used, 4);
    // A length under 4 would not even cover the length word itself, so such an entry ends the walk
    // as well.
    if (reclen < 4 || used + reclen > avail || used + reclen > size) break;
    used += reclen;
  }
  // The accepted entries lie back to back, so one copy of used bytes moves them all.
  std::memcpy(entries, a + sizeof head, used);
  *cursor = head.cursor;
  *count = n;
  if (word) *word = head.word;
  return 0;
}

int kvxudfsr_zorm_read(Node* node, uint64_t handle, uint64_t offset, uint32_t length, void* buffer,
                       uint32_t* count) {
  struct kvxudfsr_mount* mp = mount_of(node);
  if (mp == nullptr) return EINVAL;
  Exchange x(mp, KVX_ZORM_REQ_READ, sizeof(kvx_zorm_read_req_t), __func__);
  if (x.status() != 0) return x.status();
  kvx_zorm_read_req_t rq{handle, offset, length};
  std::memcpy(x.payload(), &rq, sizeof rq);
  Node* unlock[] = {node};
  int err = x.run(node, unlock, 1);
  if (err != 0 || (err = x.answer_error()) != 0) return err;
  // The payload is checked twice: first for the count word alone, then, once the count is known
  // and accepted, for 4 + read_len bytes.
  const uint8_t* a = x.answer_payload(sizeof(uint32_t));
  if (a == nullptr) return EPROTO;
  uint32_t read_len = 0;
  std::memcpy(&read_len, a, 4);
  // The caller's buffer has room for length bytes only. An answer of 5 bytes to a request for 4 is
  // refused before anything is copied.
  if (read_len > length) {
    KVX_LOG(kErr, kModFs, "%s\n", "ans_read->read_len <= length");
    return ENOBUFS;
  }
  if ((a = x.answer_payload(4 + read_len)) == nullptr) return EPROTO;
  if (read_len) std::memcpy(buffer, a + 4, read_len);
  if (count) *count = read_len;
  return 0;
}

int kvxudfsr_zorm_write(Node* node, uint64_t handle, uint64_t offset, uint32_t length, const void* data,
                        uint32_t* count) {
  struct kvxudfsr_mount* mp = mount_of(node);
  if (mp == nullptr) return EINVAL;
  // The data travels in the same message, directly behind the fixed part, so the request grows
  // with length.
  Exchange x(mp, KVX_ZORM_REQ_WRITE, static_cast<uint32_t>(offsetof(kvx_zorm_write_req_t, data)) + length, __func__);
  if (x.status() != 0) return x.status();
  kvx_zorm_read_req_t rq{handle, offset, length};  // the write request's fixed part has the same layout
  std::memcpy(x.payload(), &rq, sizeof rq);
  if (length) std::memcpy(x.payload() + offsetof(kvx_zorm_write_req_t, data), data, length);
  Node* unlock[] = {node};
  int err = x.run(node, unlock, 1);
  if (err != 0 || (err = x.answer_error()) != 0) return err;
  const uint8_t* a = x.answer_payload(sizeof(kvx_zorm_write_ans_t));
  if (a == nullptr) return EPROTO;
  uint32_t written = 0;
  std::memcpy(&written, a, 4);
  // This is the agent's own count, so a short write shows up as a value below length.
  if (count) *count = written;
  return 0;
}

// Renames within the same folder: the new path is the old one up to its last slash, followed by
// the new name. Unlike remove, it does not check the node type, so a node of another type is sent
// too.
int kvxudfsr_zorm_rename(Node* dir, Node* node, const char* new_name, size_t new_name_len) {
  struct kvxudfsr_mount* mp = mount_of(node);
  if (mp == nullptr) return EINVAL;
  if (new_name == nullptr) return EINVAL;
  std::unique_ptr<char[]> old_path;
  uint32_t size = 0;
  int err = node_path(node, old_path, &size);
  if (err != 0) return err;
  const uint32_t old_len = static_cast<uint32_t>(std::strlen(old_path.get())) + 1;
  const char* slash = std::strrchr(old_path.get(), '/');
  // The slash itself is kept. For "/a/b" renamed to "c", keep is 3 and new_len is 3 + 1 + 1 = 5,
  // which gives "/a/c" with its NUL.
  const uint32_t keep = slash ? static_cast<uint32_t>(slash - old_path.get()) + 1 : 0;
  const uint32_t new_len = keep + static_cast<uint32_t>(new_name_len) + 1;
  Exchange x(mp, KVX_ZORM_REQ_RENAME, 8 + old_len + new_len, __func__);
  if (x.status() != 0) return x.status();
  // Both offsets count from the end of this pair of words; the new path starts right after the old
  // path's NUL.
  const uint32_t offsets[2] = {0, old_len};
  std::memcpy(x.payload(), offsets, 8);
  char* p = reinterpret_cast<char*>(x.payload() + 8);
  std::memcpy(p, old_path.get(), old_len);
  std::memcpy(p + old_len, old_path.get(), keep);
  // No NUL is written after the name. It comes from the payload being zeroed at allocation and
  // from the extra byte in new_len.
  std::memcpy(p + old_len + keep, new_name, new_name_len);
  // Locks are given up in this order and retaken in reverse, so the folder is locked again before
  // the node.
  Node* unlock[] = {node, dir};
  if ((err = x.run(node, unlock, 2)) != 0) return err;
  return x.answer_error();
}

int kvxudfsr_zorm_move(Node* src_dir, Node* dst_dir, Node* node, const char* name, size_t name_len) {
  struct kvxudfsr_mount* mp = mount_of(node);
  if (mp == nullptr) return EINVAL;
  if (name == nullptr || dst_dir == nullptr || src_dir == nullptr) return EINVAL;
  std::unique_ptr<char[]> old_path, dst_path;
  uint32_t old_size = 0;
  int err = node_path(node, old_path, &old_size);
  if (err != 0) return err;
  const uint32_t dst_size = kvxudfsr_cache_get_full_path_len(dst_dir) + 1;
  dst_path.reset(new (std::nothrow) char[dst_size]());
  if (!dst_path) return ENOMEM;
  if ((err = kvxudfsr_cache_get_path(dst_dir, dst_path.get(), dst_size)) != 0) return err;
  const uint32_t old_len = static_cast<uint32_t>(std::strlen(old_path.get())) + 1;
  uint32_t dst_len = static_cast<uint32_t>(std::strlen(dst_path.get()));
  const bool root = dst_len == 1 && dst_path[0] == '/';
  if (root) dst_len = 0;  // "/" and the name, not "//name"
  // One byte for the slash and one for the NUL, which again comes from the zeroed payload. Moving
  // to the root as "top" gives 0 + 1 + 3 + 1 = 5, and to "/a" gives 2 + 1 + 3 + 1 = 7.
  const uint32_t new_len = dst_len + 1 + static_cast<uint32_t>(name_len) + 1;
  Exchange x(mp, KVX_ZORM_REQ_RENAME, 8 + old_len + new_len, __func__);
  if (x.status() != 0) return x.status();
  const uint32_t offsets[2] = {0, old_len};
  std::memcpy(x.payload(), offsets, 8);
  char* p = reinterpret_cast<char*>(x.payload() + 8);
  std::memcpy(p, old_path.get(), old_len);
  std::memcpy(p + old_len, dst_path.get(), dst_len);
  p[old_len + dst_len] = '/';
  std::memcpy(p + old_len + dst_len + 1, name, name_len);
  if (traced())
    KVX_LOG(kWarn, kModFs, "[%s](tid=%08x) %s:%d move req src=%s dst=%s\n", volume_name(mp), current_thread(),
            __func__, __LINE__, p, p + old_len);

  // The caller holds the family tree of the move; it is given up youngest
  // first while the agent works and taken back parent first.
  Node* first = nullptr;
  Node* second = nullptr;
  Node* third = nullptr;
  const int tree_err =
      kvxudfsr_cache_get_family_tree(dst_dir, src_dir, node, &first, &second, &third, mp->root_node);
  Node* unlock[] = {third, second, first};
  // If the family tree cannot be worked out there is no order to follow, so no lock is given up
  // and the request is sent with all of them still held.
  const int wait_err = x.run(node, tree_err == 0 ? unlock : nullptr, tree_err == 0 ? 3 : 0);
  if (wait_err != 0) KVX_LOG(kInfo, kModFs, "failed to wait ans with status=%d\n", wait_err);
  return wait_err != 0 ? wait_err : x.answer_error();
}

int kvxudfsr_zorm_remove(Node* dir, Node* node) {
  struct kvxudfsr_mount* mp = mount_of(node);
  if (mp == nullptr) return EINVAL;
  std::unique_ptr<char[]> path;
  uint32_t size = 0;
  int err = served_path(node, path, &size);
  if (err != 0) return err;
  Exchange x(mp, KVX_ZORM_REQ_REMOVE, size, __func__);
  if (x.status() != 0) return x.status();
  std::memcpy(x.payload(), path.get(), size);
  // The node goes first so that the folder is the first to be retaken.
  Node* unlock[] = {node, dir};
  if ((err = x.run(node, unlock, 2)) != 0) return err;
  return x.answer_error();
}

int kvxudfsr_zorm_set_file_attr(Node* node, kvx_stat_t* stat) {
  struct kvxudfsr_mount* mp = mount_of(node);
  if (mp == nullptr) return EINVAL;
  if (stat == nullptr) return EINVAL;
  std::unique_ptr<char[]> path;
  uint32_t size = 0;
  int err = served_path(node, path, &size);
  if (err != 0) return err;
  Exchange x(mp, KVX_ZORM_REQ_SET_FILE_ATTR, static_cast<uint32_t>(sizeof(kvx_stat_t)) + size, __func__);
  if (x.status() != 0) return x.status();
  // The stat block is both input and output: the wanted attributes go out in front of the path,
  // and the agent's view replaces them on success only.
  std::memcpy(x.payload(), stat, sizeof *stat);
  std::memcpy(x.payload() + sizeof(kvx_stat_t), path.get(), size);
  Node* unlock[] = {node};
  if ((err = x.run(node, unlock, 1)) != 0 || (err = x.answer_error()) != 0) return err;
  const uint8_t* a = x.answer_payload(sizeof(kvx_stat_t));
  if (a == nullptr) return EPROTO;
  std::memcpy(stat, a, sizeof *stat);
  return 0;
}

int kvxudfsr_zorm_get_file_attr(Node* node, kvx_stat_t* stat) {
  struct kvxudfsr_mount* mp = mount_of(node);
  if (mp == nullptr) return EINVAL;
  if (stat == nullptr) return EINVAL;
  std::unique_ptr<char[]> path;
  uint32_t size = 0;
  int err = served_path(node, path, &size);
  if (err != 0) return err;
  Exchange x(mp, KVX_ZORM_REQ_GET_FILE_ATTR, size, __func__);
  if (x.status() != 0) return x.status();
  std::memcpy(x.payload(), path.get(), size);
  Node* unlock[] = {node};
  if ((err = x.run(node, unlock, 1)) != 0) return err;
  err = static_cast<int>(x.answer_err());
  // These three codes do not end the call: the answer must still carry a stat block, which is
  // copied to the caller, and the code is returned along with it. Other errors leave stat
  // untouched.
  if (err != 0 && err != EAGAIN && err != EINPROGRESS && err != ENOENT) {
    KVX_LOG(kErr, kModFs, "err=%d\n", err);
    return err;
  }
  const uint8_t* a = x.answer_payload(sizeof(kvx_stat_t));
  if (a == nullptr) return EPROTO;
  if (err == ENOENT) {
    KVX_LOG(kInfo, kModFs, "path=%s\n", path.get());
    // The node may have been renamed while the agent looked for it.
    std::unique_ptr<char[]> current_path;
    uint32_t current_size = 0;
    // The node lock was given up during the exchange, so the path is built a second time to
    // compare it with the one that was sent.
    if (node_path(node, current_path, &current_size) != 0) {
      KVX_LOG(kErr, kModFs, "%s\n", "current_path");
      return ENOMEM;
    }
    // If "/a/b" was asked for and the node is now "/a/c", the ENOENT concerns a stale path and the
    // caller is told to try again. A change of letter case alone does not count as a new path.
    if (strcasecmp(current_path.get(), path.get()) != 0) err = EAGAIN;
  }
  std::memcpy(stat, a, sizeof *stat);
  return err;
}

int kvxudfsr_zorm_ioctl(Node* node, uint32_t code, const void* arg) {
  struct kvxudfsr_mount* mp = mount_of(node);
  if (mp == nullptr) return EINVAL;
  std::unique_ptr<char[]> path;
  uint32_t size = 0;
  // The type is not checked here, so a control request goes out for nodes that the agent does not
  // serve as well.
  int err = node_path(node, path, &size);
  if (err != 0) return err;
  Exchange x(mp, KVX_ZORM_REQ_IOCTL, static_cast<uint32_t>(offsetof(kvx_zorm_ioctl_req_t, path)) + size, __func__);
  if (x.status() != 0) return x.status();
  std::memcpy(x.payload(), &code, 4);
  // Only the caller's option word travels; the rest of the area is empty.
  if (arg) std::memcpy(x.payload() + offsetof(kvx_zorm_ioctl_req_t, data), arg, 4);
  // The path sits behind the fixed data area, at the same offset whether or not an argument was
  // given.
  std::memcpy(x.payload() + offsetof(kvx_zorm_ioctl_req_t, path), path.get(), size);
  Node* unlock[] = {node};
  if ((err = x.run(node, unlock, 1)) != 0) return err;
  return x.answer_error();
}

}  // extern "C"
