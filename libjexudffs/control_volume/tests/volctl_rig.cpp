#include "volctl_rig.h"

#include <jexkern/kern_vfs.h>
#include <jexkern/kern_vnops.h>

#include <cstdlib>

#include "kvxudfsr/vfsops.h"

namespace volctl_test {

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

std::vector<uint16_t> units_of(const std::string& text) { return std::vector<uint16_t>(text.begin(), text.end()); }

void VolctlRig::TearDown() {
  if (user_agent) user_agent->stop();
  user_agent.reset();
  VolumeRig::TearDown();
  fuse_set_devroot(nullptr);
}

void VolctlRig::new_devroot() {
  init_vnode_ops();
  auto dev = std::make_shared<vnode>();
  devroot = std::make_shared<::Entry>("devvp", nullptr, dev);
  dev->v_entry = devroot.get();
  fuse_set_devroot(devroot);
}

void VolctlRig::mount_volume(const Cartridge& c) {
  ASSERT_EQ(start(c), 0);
  new_devroot();
  ASSERT_EQ(mount(), 0) << log_text();
  user_agent = std::make_unique<jex::testing::StandinUserAgent>(std::string(std::getenv("JEX_ROOT")) + "/agent");
  user_agent->start(record());
}

void VolctlRig::remount() {
  if (user_agent) user_agent->stop();
  user_agent.reset();
  ASSERT_EQ(unmount(), 0) << log_text().substr(log_text().size() > 4000 ? log_text().size() - 4000 : 0);
  host = {};
  restart_agent();
  ASSERT_EQ(prepare_again(), 0);
  new_devroot();
  ASSERT_EQ(mount(), 0) << log_text().substr(log_text().size() > 4000 ? log_text().size() - 4000 : 0);
  user_agent = std::make_unique<jex::testing::StandinUserAgent>(std::string(std::getenv("JEX_ROOT")) + "/agent2");
  user_agent->start(record());
}

vnode_t VolctlRig::root() {
  vnode_t vp = nullptr;
  EXPECT_EQ(kvxudfsr_vfsops.vfs_root(&host, &vp, &ctx), 0);
  return vp;
}

kvxudfsr_cache_node* VolctlRig::root_node() { return record()->root_node; }

bool VolctlRig::exists(const std::string& path) {
  vnode_t vp = root();
  size_t from = 1;
  while (vp && from <= path.size()) {
    const size_t to = path.find('/', from);
    const std::string name = path.substr(from, to == std::string::npos ? std::string::npos : to - from);
    vnode_t next = nullptr;
    if (lookup(vp, name, &next) != 0) return false;
    vp = next;
    if (to == std::string::npos) break;
    from = to + 1;
  }
  return vp != nullptr;
}

int VolctlRig::make(const std::string& path, bool dir) {
  std::string n = leaf_of(path);
  componentname cn = component(n, CREATE);
  vnode_attr va{};
  va.va_active = VNODE_ATTR_va_mode;
  va.va_mode = dir ? 0755 : 0644;
  vnode_t vp = nullptr;
  vnode_t dvp = root();
  const std::string parent = parent_of(path);
  if (!parent.empty()) {
    size_t from = 1;
    while (dvp && from <= parent.size()) {
      const size_t to = parent.find('/', from);
      vnode_t next = nullptr;
      if (lookup(dvp, parent.substr(from, to == std::string::npos ? std::string::npos : to - from), &next) != 0)
        return ENOENT;
      dvp = next;
      if (to == std::string::npos) break;
      from = to + 1;
    }
  }
  if (dir) {
    vnop_mkdir_args a{nullptr, dvp, &vp, &cn, &va, &ctx};
    return kvxudfsr_vnop_mkdir(&a);
  }
  vnop_create_args a{nullptr, dvp, &vp, &cn, &va, &ctx};
  return kvxudfsr_vnop_create(&a);
}

int VolctlRig::sync() {
  if (record()->vol_last_partial_flush_time != 0) record()->vol_last_partial_flush_time -= 60 * kSecond;
  return kvxudfsr_vfsops.vfs_sync(&host, 1, &ctx);
}

std::vector<uint8_t> VolctlRig::vuvi_value() {
  auto v = drive().attribute(0x1500);
  return v ? *v : std::vector<uint8_t>{};
}

}  // namespace volctl_test
