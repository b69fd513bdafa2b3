#include "alloc_rig.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "kvxudfsr/drive_services.h"
#include "kvxudfsr/vfsops.h"
#include <jexkern/kern_uio.h>

namespace ctl_alloc_test {

namespace {

constexpr uint64_t kSecond = 1000000;

componentname component(std::string& name, uint32_t op) {
  componentname cn{};
  cn.cn_nameiop = op;
  cn.cn_flags = ISLASTCN;
  cn.cn_nameptr = name.data();
  cn.cn_namelen = static_cast<int32_t>(name.size());
  return cn;
}

std::string parent_of(const std::string& path) { return path.substr(0, path.rfind('/')); }
std::string leaf_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

}  // namespace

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
  if (static_cast<size_t>(st.st_size) < length) ASSERT_EQ(ftruncate(fd, static_cast<off_t>(length)), 0);
  void* m = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(m, MAP_FAILED);
  memcpy(m, data, length);
  munmap(m, length);
  close(fd);
}

void AllocRig::TearDown() {
  if (user_agent) user_agent->stop();
  user_agent.reset();
  VolumeRig::TearDown();
  fuse_set_devroot(nullptr);
}

void AllocRig::new_devroot() {
  init_vnode_ops();
  auto dev = std::make_shared<vnode>();
  devroot = std::make_shared<::Entry>("devvp", nullptr, dev);
  dev->v_entry = devroot.get();
  fuse_set_devroot(devroot);
}

void AllocRig::start_user_agent() {
  user_agent = std::make_unique<jex::testing::StandinUserAgent>(std::string(std::getenv("JEX_ROOT")) + "/agent");
  user_agent->start(record());
}

void AllocRig::mount_volume(const volume_mount_test::Cartridge& c) {
  ASSERT_EQ(start(c), 0);
  new_devroot();
  ASSERT_EQ(mount(), 0) << log_text();
  start_user_agent();
}

int AllocRig::sync() {
  record()->vol_last_partial_flush_time -= 60 * kSecond;
  return kvxudfsr_vfsops.vfs_sync(&host, 1, &ctx);
}

void AllocRig::remount() {
  ASSERT_EQ(sync(), 0) << log_text();
  user_agent->stop();
  user_agent.reset();
  ASSERT_EQ(unmount(), 0) << log_text();
  restart_agent();
  ASSERT_EQ(prepare_again(), 0);
  new_devroot();
  ASSERT_EQ(mount(), 0) << log_text();
  start_user_agent();
}

vnode_t AllocRig::root() {
  vnode_t vp = nullptr;
  EXPECT_EQ(kvxudfsr_vfsops.vfs_root(&host, &vp, &ctx), 0);
  return vp;
}

vnode_t AllocRig::at(const std::string& path) {
  vnode_t vp = root();
  size_t from = 1;
  while (vp && from <= path.size()) {
    const size_t to = path.find('/', from);
    const std::string name = path.substr(from, to == std::string::npos ? std::string::npos : to - from);
    if (name.empty()) break;  // "/" is the root
    vnode_t next = nullptr;
    EXPECT_EQ(lookup(vp, name, &next), 0) << path;
    vp = next;
    if (to == std::string::npos) break;
    from = to + 1;
  }
  return vp;
}

Node* AllocRig::node_of(const std::string& path) {
  vnode_t vp = at(path);
  return vp ? static_cast<Node*>(vnode_fsnode(vp)) : nullptr;
}

int AllocRig::make(const std::string& path, bool dir) {
  std::string n = leaf_of(path);
  componentname cn = component(n, CREATE);
  vnode_attr va{};
  va.va_active = VNODE_ATTR_va_mode;
  va.va_mode = dir ? 0755 : 0644;
  vnode_t vp = nullptr;
  vnode_t dvp = at(parent_of(path));
  if (dir) {
    vnop_mkdir_args a{nullptr, dvp, &vp, &cn, &va, &ctx};
    return kvxudfsr_vnop_mkdir(&a);
  }
  vnop_create_args a{nullptr, dvp, &vp, &cn, &va, &ctx};
  return kvxudfsr_vnop_create(&a);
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
  kvxudfsr_cache_unlock_node(proxy);
  record()->privileged_pid = static_cast<int32_t>(getpid());
  record()->privileged_mode = 1;
  ASSERT_EQ(open_file(vp, kFWrite), 0) << log_text();
  std::vector<uint8_t> copy = data;
  uio_t u = uio_create(1, 0, UIO_SYSSPACE, UIO_WRITE);
  uio_addiov(u, copy.data(), copy.size());
  vnop_write_args a{};
  a.a_vp = vp;
  a.a_uio = u;
  a.a_context = &ctx;
  EXPECT_EQ(kvxudfsr_vnop_write(&a), 0) << log_text();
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
