/*
 * Puts together a mounted volume by hand, with an empty node cache, a root folder and a running
 * agent, and lets tests call the vnode operations directly. open_volume fills the mount and sets
 * root_vp; the helpers then pack their arguments into the kernel's structures, using the shared
 * ctx, and return the operation's error number. They work only until close_volume takes the volume
 * down. Log checks go through oplog, which cuts captured records to their message by the serial
 * number that open_volume sets.
 */
#include "vnops_fixture.h"

#include <unistd.h>

#include <cstring>

#include <jexkern/kern_utf8.h>

#include "kvxudfsr/trace.h"
#include "kvxudfsr/vfsops.h"
#include "log_capture.h"
#include "wqd_ioctl.h"

namespace vnops_test {

namespace {
// Names are converted through the kernel interface's iconv handles, which
// the mount program opens at start.
class IconvEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_EQ(stub_iconv_open(), 0); }
  void TearDown() override { stub_iconv_close(); }
};
// The variable exists only so that the registration runs before main. GoogleTest takes ownership
// of the environment and deletes it, so nothing here may do so.
[[maybe_unused]] ::testing::Environment* const kIconv = ::testing::AddGlobalTestEnvironment(new IconvEnvironment);

// The result points into name and does not copy it, so the string must outlive the call that uses
// it. This is why the helpers below copy their const argument into a local string first.
componentname component(std::string& name, uint32_t op, uint32_t flags) {
  componentname cn{};
  cn.cn_nameiop = op;
  cn.cn_flags = flags;
  cn.cn_nameptr = name.data();
  cn.cn_namelen = static_cast<int32_t>(name.size());
  return cn;
}
}  // namespace

void VnopsTest::open_volume(uint8_t medium, uint8_t volume_type) {
  // Closing first lets a test switch to another medium in mid-test.
  close_volume();
  start(medium);
  kvxudfsr_trace_mount_init(0);
  mp->volume_type_code = volume_type;
  // oplog searches for this same serial, so the two must change together.
  std::strcpy(mp->product_serial, "SN0123456789");
  mp->host_mount = &host_;
  host_.mnt_flag = 0;
  host_.mnt_fsprivate = mp;
  // The integrity descriptor is open already: the session is the drive's.
  mp->lvid.integrity_type = UDF_LVID_INTEGRITY_OPEN;
  mp->integrity_cm_recorded = 1;
  mp->lvid._lvid_use.unique_id = 16;
  pthread_mutex_init(&mp->lvid_mutex, nullptr);
  ASSERT_EQ(kvxudfsr_cache_setup(mp), 0);
  auto* r = kvxudfsr_cache_alloc_node(mp, nullptr, nullptr, 0, UDF_FILE_CHAR_DIR, 0x110, KVXUDFSR_NODE_TYPE_UDF);
  ASSERT_NE(r, nullptr);
  r->objid = KVXUDFSR_ROOT_OBJID;
  r->udf_data->link_count = 1;
  mp->root_node = r;
  // The root counts as a folder, which the object limit test includes in its sum.
  mp->num_dirs = 1;
  // The vnode refers back to its entry by a raw pointer, which holds only while devroot_ keeps the
  // entry alive. close_volume lets go of it after the cache is gone.
  auto dev = std::make_shared<vnode>();
  devroot_ = std::make_shared<Entry>("devvp", nullptr, dev);
  dev->v_entry = devroot_.get();
  fuse_set_devroot(devroot_);
  ctx.pid = getpid();
  root_vp = kvxudfsr_cache_get_vnode(mp, nullptr, nullptr, &ctx, 1);
  ASSERT_NE(root_vp, nullptr);
  // The agent serves, but nothing waits for its mount notice.
  mp->ext_flags |= KVXUDFSR_EXT_NOZORM;
  // The agent starts once the volume is complete, and the log is emptied last so that tests count
  // only their own lines.
  agent.start(mp);
  clear_log();
}

void VnopsTest::close_volume() {
  // The agent was given mp, so it stops before anything it could still reach is taken down.
  agent.stop();
  // The write session lit the drive's access indicator: put it out, as the
  // flush that closes the session does, before the drive goes.
  if (mp && rig) {
    uint32_t off = 0;
    VNOP_IOCTL(mp->devvp, WQDIOBLINKACCESSLED, &off, 0, nullptr);
  }
  // Runs only if open_volume got as far as its root node.
  if (mp && mp->root_node) {
    kvxudfsr_cache_term(mp);
    pthread_mutex_destroy(&mp->lvid_mutex);
  }
  if (devroot_) {
    fuse_set_devroot(nullptr);
    devroot_.reset();
  }
  root_vp = nullptr;
  // Comes last because the steps above still need mp and the drive.
  stop();
}

void VnopsTest::TearDown() { close_volume(); }

int VnopsTest::lookup(vnode_t dvp, const std::string& name, vnode_t* out, uint32_t op, uint32_t flags) {
  std::string n = name;
  componentname cn = component(n, op, flags);
  vnode_t vp = nullptr;
  vnop_lookup_args a{nullptr, dvp, &vp, &cn, &ctx};
  const int err = kvxudfsr_vnop_lookup(&a);
  // Written on failure as well, so the caller sees null instead of its old value when no vnode was
  // returned. mkdir and create do the same.
  if (out) *out = vp;
  return err;
}

int VnopsTest::mkdir(vnode_t dvp, const std::string& name, vnode_t* out, uint16_t mode) {
  std::string n = name;
  componentname cn = component(n, CREATE, ISLASTCN);
  vnode_attr va{};
  // Marks the mode as the one attribute the caller supplies.
  va.va_active = VNODE_ATTR_va_mode;
  va.va_mode = mode;
  vnode_t vp = nullptr;
  vnop_mkdir_args a{nullptr, dvp, &vp, &cn, &va, &ctx};
  const int err = kvxudfsr_vnop_mkdir(&a);
  if (out) *out = vp;
  return err;
}

int VnopsTest::create(vnode_t dvp, const std::string& name, vnode_t* out, uint16_t mode) {
  std::string n = name;
  componentname cn = component(n, CREATE, ISLASTCN);
  vnode_attr va{};
  va.va_active = VNODE_ATTR_va_mode;
  va.va_mode = mode;
  vnode_t vp = nullptr;
  vnop_create_args a{nullptr, dvp, &vp, &cn, &va, &ctx};
  const int err = kvxudfsr_vnop_create(&a);
  if (out) *out = vp;
  return err;
}

int VnopsTest::remove(vnode_t dvp, vnode_t vp, const std::string& name) {
  std::string n = name;
  componentname cn = component(n, DELETE, ISLASTCN);
  vnop_remove_args a{nullptr, dvp, vp, &cn, 0, &ctx};
  return kvxudfsr_vnop_remove(&a);
}

int VnopsTest::rmdir(vnode_t dvp, vnode_t vp, const std::string& name) {
  std::string n = name;
  componentname cn = component(n, DELETE, ISLASTCN);
  vnop_rmdir_args a{nullptr, dvp, vp, &cn, 0, &ctx};
  return kvxudfsr_vnop_rmdir(&a);
}

// The source name goes in as a DELETE and the target as a RENAME, since one name disappears and
// the other is made. Pass a null tvp when the target name is free.
int VnopsTest::rename(vnode_t fdvp, vnode_t fvp, const std::string& from, vnode_t tdvp, vnode_t tvp,
                      const std::string& to) {
  std::string f = from, t = to;
  componentname fcn = component(f, DELETE, ISLASTCN);
  componentname tcn = component(t, RENAME, ISLASTCN);
  vnop_rename_args a{nullptr, fdvp, fvp, &fcn, tdvp, tvp, &tcn, 0, &ctx};
  return kvxudfsr_vnop_rename(&a);
}

int VnopsTest::getattr(vnode_t vp, vnode_attr& va, uint64_t active) {
  // Clears what an earlier call left, so a value found afterwards comes from this one.
  va = {};
  va.va_active = active;
  vnop_getattr_args a{nullptr, vp, &va, &ctx};
  return kvxudfsr_vnop_getattr(&a);
}

int VnopsTest::setattr(vnode_t vp, vnode_attr& va) {
  vnop_setattr_args a{nullptr, vp, &va, &ctx};
  return kvxudfsr_vnop_setattr(&a);
}

vnode_t VnopsTest::chain(int depth) {
  vnode_t at = root_vp;
  // A failed mkdir leaves next null, which ends the loop and makes the result null. A depth of 0
  // returns the root itself.
  for (int i = 1; i <= depth && at; ++i) {
    vnode_t next = nullptr;
    EXPECT_EQ(mkdir(at, "d" + std::to_string(i), &next), 0) << "level " << i;
    at = next;
  }
  return at;
}

vnode_t VnopsTest::child(vnode_t dvp, const std::string& name) {
  vnode_t vp = nullptr;
  // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
  // value; the caller gets null after a failure.
  EXPECT_EQ(lookup(dvp, name, &vp), 0) << name;
  return vp;
}

std::vector<std::string> VnopsTest::oplog() {
  std::vector<std::string> out;
  for (const auto& l : captured()) {
    // Records logged by other functions are dropped, so line counts in tests cover the operation
    // log alone.
    if (l.function != "kvxudfsr_print_jexudfslog") continue;
    // "[serial]{ZEVUVOR_LOG}[kind]{date}[time]serial:message\n"
    const size_t colon = l.text.find("SN0123456789:", 20);
    // The serial and its colon are 12 + 1 = 13 characters, so the message starts right after them.
    // A record without them is kept whole and shows up in a failed comparison.
    std::string m = colon == std::string::npos ? l.text : l.text.substr(colon + 13);
    if (!m.empty() && m.back() == '\n') m.pop_back();
    out.push_back(m);
  }
  return out;
}

void VnopsTest::clear_log() { clear_captured(); }

std::string VnopsTest::mount_point() {
  char buf[4096];
  int len = sizeof buf;
  if (vn_getpath(root_vp, buf, &len) != 0) return {};
  return buf;
}

std::string VnopsTest::record_path(const std::string& from_root) {
  std::string m = mount_point();
  // Avoids a double slash: with a mount point of "/", "/newdir" stays "/newdir" and does not
  // become "//newdir".
  if (!m.empty() && m.back() == '/') m.pop_back();
  return m + from_root;
}

// Takes a string and not a char so that a multi-byte UTF-8 character can be repeated; n counts
// copies, not bytes.
std::string repeat(const std::string& ch, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += ch;
  return s;
}

}  // namespace vnops_test
