/*
 * Brings a cartridge up in a fixed order: drive started, device entry installed, volume mounted,
 * then the user agent, which is handed the mount record. Going down stops the agent first, while
 * that record still exists. Paths are resolved from the root vnode one component at a time, and
 * both node access and creation rest on that walk.
 */
#include "mounted_rig.h"

#include <cstdlib>

#include "kvxudfsr/vfsops.h"

namespace volume_mount_test {

namespace {

constexpr uint64_t kSecond = 1000000;

// The result points into name, so the caller must keep that string alive and unchanged until the
// operation returns.
componentname component(std::string& name, uint32_t op) {
  componentname cn{};
  cn.cn_nameiop = op;
  cn.cn_flags = ISLASTCN;
  cn.cn_nameptr = name.data();
  cn.cn_namelen = static_cast<int32_t>(name.size());
  return cn;
}

// Both need a leading slash: "/a/b" splits into "/a" and "b", and "/a" into "" and "a", where
// walk() takes "" as the root.
std::string parent_of(const std::string& path) { return path.substr(0, path.rfind('/')); }
std::string leaf_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The end of a long log, enough to see why a mount failed.
std::string tail_of(const std::string& text) { return text.substr(text.size() > 4000 ? text.size() - 4000 : 0); }

}  // namespace

void MountedRig::TearDown() {
  if (user_agent) user_agent->stop();
  user_agent.reset();
  VolumeRig::TearDown();
  fuse_set_devroot(nullptr);
}

// v_entry is a raw pointer; the devroot member keeps the entry behind it alive.
void MountedRig::new_devroot() {
  init_vnode_ops();
  auto dev = std::make_shared<vnode>();
  devroot = std::make_shared<::Entry>("devvp", nullptr, dev);
  dev->v_entry = devroot.get();
  fuse_set_devroot(devroot);
}

void MountedRig::start_user_agent(const char* dir) {
  user_agent = std::make_unique<jex::testing::StandinUserAgent>(std::string(std::getenv("JEX_ROOT")) + "/" + dir);
  user_agent->start(record());
}

void MountedRig::mount_volume(const Cartridge& c) {
  ASSERT_EQ(start(c), 0);
  new_devroot();
  ASSERT_EQ(mount(), 0) << log_text();
  start_user_agent("agent");
}

// Ages the last change instead of waiting: one made 1 second ago counts as 61 seconds old, past a
// 5 second interval.
int MountedRig::sync() {
  // A record never flushed keeps its zero: moving it back would wrap.
  if (record()->vol_last_partial_flush_time != 0) record()->vol_last_partial_flush_time -= 60 * kSecond;
  return kvxudfsr_vfsops.vfs_sync(&host, 1, &ctx);
}

void MountedRig::remount() {
  if (opts_.sync_before_remount) {
    ASSERT_EQ(sync(), 0) << log_text();
  }
  if (user_agent) user_agent->stop();
  user_agent.reset();
  ASSERT_EQ(unmount(), 0) << tail_of(log_text());
  // Only after the unmount, which finds its record through host; this also drops flags such as
  // MNT_RDONLY.
  if (opts_.fresh_host_on_remount) host = {};
  restart_agent();
  ASSERT_EQ(prepare_again(), 0);
  new_devroot();
  ASSERT_EQ(mount(), 0) << tail_of(log_text());
  start_user_agent(opts_.remount_agent_dir);
}

vnode_t MountedRig::root() {
  vnode_t vp = nullptr;
  EXPECT_EQ(kvxudfsr_vfsops.vfs_root(&host, &vp, &ctx), 0);
  return vp;
}

// For "/a/b", from goes 1, then 3, and the missing next slash ends the loop. A trailing slash
// yields an empty name and returns the vnode reached so far.
vnode_t MountedRig::walk(const std::string& path, bool report) {
  vnode_t vp = root();
  size_t from = 1;
  while (vp && from <= path.size()) {
    const size_t to = path.find('/', from);
    const std::string name = path.substr(from, to == std::string::npos ? std::string::npos : to - from);
    if (name.empty()) break;  // "/" is the root
    vnode_t next = nullptr;
    const int err = lookup(vp, name, &next);
    if (report) {
      EXPECT_EQ(err, 0) << path;
    } else if (err != 0) {
      return nullptr;
    }
    vp = next;
    if (to == std::string::npos) break;
    from = to + 1;
  }
  return vp;
}

vnode_t MountedRig::at(const std::string& path) { return walk(path, true); }

vnode_t MountedRig::find(const std::string& path) { return walk(path, false); }

kvxudfsr_cache_node* MountedRig::node_of(const std::string& path) {
  vnode_t vp = at(path);
  return vp ? static_cast<kvxudfsr_cache_node*>(vnode_fsnode(vp)) : nullptr;
}

int MountedRig::make(const std::string& path, bool dir) {
  std::string n = leaf_of(path);
  componentname cn = component(n, CREATE);
  vnode_attr va{};
  va.va_active = VNODE_ATTR_va_mode;
  va.va_mode = dir ? 0755 : 0644;
  vnode_t vp = nullptr;
  // Looked up quietly, so a missing parent becomes ENOENT for the caller to check, not a test
  // failure.
  vnode_t dvp = find(parent_of(path));
  if (dvp == nullptr) return ENOENT;
  if (dir) {
    vnop_mkdir_args a{nullptr, dvp, &vp, &cn, &va, &ctx};
    return kvxudfsr_vnop_mkdir(&a);
  }
  vnop_create_args a{nullptr, dvp, &vp, &cn, &va, &ctx};
  return kvxudfsr_vnop_create(&a);
}

}  // namespace volume_mount_test
