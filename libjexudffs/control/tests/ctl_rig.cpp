#include "ctl_rig.h"

#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>

#include "kvxudfsr/vfsops.h"

namespace ctl_test {

namespace {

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

Child::Child() {
  int fds[2];
  if (pipe(fds) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    close(fds[0]);
    const pid_t g = fork();
    if (g == 0) {
      for (;;) pause();
    }
    (void)!write(fds[1], &g, sizeof g);
    for (;;) pause();
  }
  close(fds[1]);
  if (pid_ > 0 && read(fds[0], &grandchild_, sizeof grandchild_) != sizeof grandchild_) grandchild_ = -1;
  close(fds[0]);
}

void Child::end() {
  if (grandchild_ > 0) kill(grandchild_, SIGKILL);
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_ = grandchild_ = -1;
}

void CtlRig::TearDown() {
  if (user_agent) user_agent->stop();
  user_agent.reset();
  VolumeRig::TearDown();
  fuse_set_devroot(nullptr);
}

void CtlRig::new_devroot() {
  init_vnode_ops();
  auto dev = std::make_shared<vnode>();
  devroot_ = std::make_shared<::Entry>("devvp", nullptr, dev);
  dev->v_entry = devroot_.get();
  fuse_set_devroot(devroot_);
}

void CtlRig::mount_volume(const volume_mount_test::Cartridge& c) {
  ASSERT_EQ(start(c), 0);
  new_devroot();
  ASSERT_EQ(mount(), 0) << log_text();
  user_agent = std::make_unique<jex::testing::StandinUserAgent>(std::string(std::getenv("JEX_ROOT")) + "/agent");
  user_agent->start(record());
}

int CtlRig::sync() {
  // Past the clean-volume interval.
  record()->vol_last_partial_flush_time -= 60ull * 1000000ull;
  return kvxudfsr_vfsops.vfs_sync(&host, 1, &ctx);
}

void CtlRig::remount() {
  ASSERT_EQ(sync(), 0) << log_text();
  user_agent->stop();
  user_agent.reset();
  ASSERT_EQ(unmount(), 0) << log_text();
  restart_agent();
  ASSERT_EQ(prepare_again(), 0);
  new_devroot();
  ASSERT_EQ(mount(), 0) << log_text();
  user_agent = std::make_unique<jex::testing::StandinUserAgent>(std::string(std::getenv("JEX_ROOT")) + "/agent");
  user_agent->start(record());
}

vnode_t CtlRig::root() {
  vnode_t vp = nullptr;
  EXPECT_EQ(kvxudfsr_vfsops.vfs_root(&host, &vp, &ctx), 0);
  return vp;
}

vnode_t CtlRig::at(const std::string& path) {
  vnode_t vp = root();
  size_t from = 1;
  while (vp && from <= path.size()) {
    const size_t to = path.find('/', from);
    const std::string name = path.substr(from, to == std::string::npos ? std::string::npos : to - from);
    vnode_t next = nullptr;
    EXPECT_EQ(lookup(vp, name, &next), 0) << path;
    vp = next;
    if (to == std::string::npos) break;
    from = to + 1;
  }
  return vp;
}

Node* CtlRig::node_of(const std::string& path) {
  vnode_t vp = at(path);
  return vp ? static_cast<Node*>(vnode_fsnode(vp)) : nullptr;
}

int CtlRig::make(const std::string& path, bool dir) {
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

void CtlRig::privileged(pid_t pid, int policy) {
  ASSERT_EQ(ioctl_root(KVXFSCTL_REGISTER_PRIVILEGED_PROCESS, nullptr, pid), 0);
  ASSERT_EQ(ioctl_root(KVXFSCTL_ENTER_PRIVILEGED_MODE, nullptr, pid), 0);
  // The dirty mark itself is another part's; the level is what it leaves.
  if (policy >= 0) record()->flushPolicy = policy;
}

}  // namespace ctl_test
