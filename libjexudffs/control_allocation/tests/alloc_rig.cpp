/*
 * Gives the allocation tests their shared-memory objects and the steps of a user agent: making
 * files, opening, writing and closing them through the vnode operations. A Shm lives by name
 * alone, each read or write opening and mapping it afresh.
 */
#include "alloc_rig.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "kvxudfsr/drive_services.h"
#include <jexkern/kern_uio.h>

namespace ctl_alloc_test {

// Process id and counter keep names distinct, and O_EXCL makes a leftover object fail the test
// instead of being reused.
Shm::Shm(size_t size) {
  static std::atomic<int> next{0};
  name_ = "/ctl_alloc_" + std::to_string(getpid()) + "_" + std::to_string(next++);
  const int fd = shm_open(name_.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  EXPECT_GE(fd, 0) << name_;
  if (fd < 0) return;
  EXPECT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
  close(fd);
}

Shm::~Shm() { shm_unlink(name_.c_str()); }

// Filling with zeros and copying at most size - 1 bytes keeps the field terminated; size must be
// at least 1.
void Shm::name_into(char* field, size_t size) const {
  memset(field, 0, size);
  strncpy(field, name_.c_str(), size - 1);
}

std::vector<uint8_t> Shm::read(size_t length) const {
  std::vector<uint8_t> out(length);
  const int fd = shm_open(name_.c_str(), O_RDONLY, 0);
  if (fd < 0) return {};
  struct stat st {};
  fstat(fd, &st);
  // Touching mapped pages past the object's end would fault, so the length is cut to its size.
  const size_t n = std::min(length, static_cast<size_t>(st.st_size));
  out.resize(n);
  if (n) {
    void* m = mmap(nullptr, n, PROT_READ, MAP_SHARED, fd, 0);
    if (m != MAP_FAILED) {
      memcpy(out.data(), m, n);
      munmap(m, n);
    }
  }
  close(fd);
  return out;
}

void Shm::write(const void* data, size_t length) {
  const int fd = shm_open(name_.c_str(), O_RDWR, 0);
  ASSERT_GE(fd, 0);
  struct stat st {};
  fstat(fd, &st);
  // The object grows first, for the same reason; a zero length would fail at mmap.
  if (static_cast<size_t>(st.st_size) < length) ASSERT_EQ(ftruncate(fd, static_cast<off_t>(length)), 0);
  void* m = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(m, MAP_FAILED);
  memcpy(m, data, length);
  munmap(m, length);
  close(fd);
}

Node* AllocRig::manual_file(const std::string& path) {
  EXPECT_EQ(make(path, false), 0) << path;
  Node* n = node_of(path);
  if (n) n->attributes |= KVXUDFSR_NODE_ATTR_MANUAL_ALLOCATION;
  return n;
}

int AllocRig::open_file(vnode_t vp, int mode) {
  vnop_open_args a{nullptr, vp, mode, &ctx};
  return kvxudfsr_vnop_open(&a);
}

int AllocRig::close_file(vnode_t vp, int mode) {
  vnop_close_args a{nullptr, vp, mode, &ctx};
  return kvxudfsr_vnop_close(&a);
}

void AllocRig::agent_writes(Node* proxy, const std::vector<uint8_t>& data) {
  std::string name = proxy->vfs_name;
  componentname cn{};
  cn.cn_nameptr = name.data();
  cn.cn_namelen = static_cast<int32_t>(name.size());
  vnode_t vp = kvxudfsr_cache_get_vnode(record(), record()->shadow_node, &cn, &ctx, 1);
  ASSERT_NE(vp, nullptr);
  // The proxy's lock is released before the open, write and close below work on it.
  kvxudfsr_cache_unlock_node(proxy);
  // Privileged identity covers the whole open, write and close, and is cleared after the close.
  record()->privileged_pid = static_cast<int32_t>(getpid());
  record()->privileged_mode = 1;
  ASSERT_EQ(open_file(vp, kFWrite), 0) << log_text();
  // The uio needs a mutable buffer that outlives the write, and `data` is const.
  std::vector<uint8_t> copy = data;
  uio_t u = uio_create(1, 0, UIO_SYSSPACE, UIO_WRITE);
  uio_addiov(u, copy.data(), copy.size());
  vnop_write_args a{};
  a.a_vp = vp;
  a.a_uio = u;
  a.a_context = &ctx;
  EXPECT_EQ(kvxudfsr_vnop_write(&a), 0) << log_text();
  // Nothing left over means the write took the whole buffer.
  EXPECT_EQ(uio_resid(u), 0);
  uio_free(u);
  EXPECT_EQ(close_file(vp, kFWrite), 0) << log_text();
  record()->privileged_mode = 0;
  record()->privileged_pid = 0;
}

uint32_t AllocRig::nwa() {
  KVXFS_TRACK_INFORMATION_BUFFER t{};
  EXPECT_EQ(kvxudfsr_kvxfsctrl_get_volume_track_information(record(), &t, &ctx), 0);
  return t.NextWritableBlockOffset;
}

}  // namespace ctl_alloc_test
