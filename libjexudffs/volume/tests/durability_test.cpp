// Random namespace changes with timed flushes between them, then a new
// mount: the tree read back from the disc is the tree the changes made,
// an outside UDF reader agrees on its counts, and no partition sector was
// written twice.
#include <gtest/gtest.h>
#include <unistd.h>

#include <jexkern/kern_uio.h>
#include <jexkern/kern_vfs.h>
#include <jexkern/kern_vnode.h>
#include <jexkern/kern_vnops.h>
#include <jexkern/name_tree.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kvxfs_ctl.h"
#include "kvxudfsr/node_cache.h"
#include "kvxudfsr/timestamp.h"
#include "kvxudfsr/vfsops.h"
#include "standin_user_agent.h"
#include "volume_rig.h"

namespace volume_mount_test {
namespace {

constexpr uint8_t kWrite10 = 0x2A;
constexpr uint64_t kSecond = 1000000;

// What the test expects at one path. For a folder data stays empty; for a file an empty string
// means that nothing was written to it.
struct Node {
  bool dir = false;
  std::string data{};  // what a file holds
};

// The result points into name, so the string has to outlive each use of the component.
componentname component(std::string& name, uint32_t op) {
  componentname cn{};
  cn.cn_nameiop = op;
  cn.cn_flags = ISLASTCN;
  cn.cn_nameptr = name.data();
  cn.cn_namelen = static_cast<int32_t>(name.size());
  return cn;
}

// Paths start with a slash and the root is the empty string: "/d1/f2" splits into "/d1" and "f2",
// and "/f2" into "" and "f2".
std::string parent_of(const std::string& path) { return path.substr(0, path.rfind('/')); }
std::string leaf_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

uint32_t be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }

// Drives the vnode operations directly and keeps a model of the expected tree beside the mounted
// volume. The helpers take model paths and look their vnodes up afresh on each call, so no vnode
// is kept over a rename or a remount.
class Durability : public VolumeRig {
 protected:
  void TearDown() override {
    // The user agent was started on the mount record, so it stops before the base class takes the
    // volume down.
    if (user_agent) user_agent->stop();
    user_agent.reset();
    VolumeRig::TearDown();
    fuse_set_devroot(nullptr);
  }
  // The name tree the mount program keeps for the kernel interface's vnodes.
  void new_devroot() {
    // The core's vnode operations, as the mount program loads them.
    init_vnode_ops();
    // The entry shares ownership of the vnode, while the vnode points back with a plain pointer.
    // The devroot member therefore has to live as long as the vnode is in use.
    auto dev = std::make_shared<vnode>();
    devroot = std::make_shared<::Entry>("devvp", nullptr, dev);
    dev->v_entry = devroot.get();
    fuse_set_devroot(devroot);
  }
  std::shared_ptr<::Entry> devroot;
  // Files are made through the user agent; the mount does not wait for it.
  void start_user_agent() {
    // JEX_ROOT must be set, because a null pointer from getenv cannot be made into a std::string.
    user_agent = std::make_unique<jex::testing::StandinUserAgent>(std::string(std::getenv("JEX_ROOT")) + "/agent");
    user_agent->start(record());
  }
  std::unique_ptr<jex::testing::StandinUserAgent> user_agent;
  vnode_t root() {
    vnode_t vp = nullptr;
    EXPECT_EQ(kvxudfsr_vfsops.vfs_root(&host, &vp, &ctx), 0) << log_text().substr(log_text().size() - 3000);
    return vp;
  }

  // The vnode at a model path ("" is the root).
  vnode_t at(const std::string& path) {
    vnode_t vp = root();
    // Starting at 1 skips the leading slash. For "/d1/f2" the first round looks up "d1" and sets
    // from to 4, and the second finds no further slash and ends with "f2". An empty path skips the
    // loop and gives the root; a failed lookup ends it with a null vnode.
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
  int make(const std::string& path, bool dir) {
    std::string n = leaf_of(path);
    componentname cn = component(n, CREATE);
    vnode_attr va{};
    // Only the attributes flagged in va_active count as given, so the mode is the one thing
    // requested for the new node.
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
  int erase(const std::string& path, bool dir) {
    std::string n = leaf_of(path);
    componentname cn = component(n, DELETE);
    vnode_t dvp = at(parent_of(path)), vp = at(path);
    if (dir) {
      vnop_rmdir_args a{nullptr, dvp, vp, &cn, 0, &ctx};
      return kvxudfsr_vnop_rmdir(&a);
    }
    vnop_remove_args a{nullptr, dvp, vp, &cn, 0, &ctx};
    return kvxudfsr_vnop_remove(&a);
  }
  int move(const std::string& from, const std::string& to) {
    std::string f = leaf_of(from), t = leaf_of(to);
    componentname fcn = component(f, DELETE);
    componentname tcn = component(t, RENAME);
    // The target vnode is null, which says that nothing exists under the new name; callers must
    // pass a name that is free.
    vnop_rename_args a{nullptr, at(parent_of(from)), at(from), &fcn, at(parent_of(to)), nullptr, &tcn, 0, &ctx};
    return kvxudfsr_vnop_rename(&a);
  }
  int io(vnode_t vp, uint64_t offset, std::string* data, bool writing) {
    uio_t u = uio_create(1, static_cast<off_t>(offset), UIO_SYSSPACE, writing ? UIO_WRITE : UIO_READ);
    // The transfer works directly on the string's own bytes, so a read needs a string already
    // sized to the length wanted.
    uio_addiov(u, data->data(), data->size());
    int err;
    if (writing) {
      vnop_write_args a{};
      a.a_vp = vp, a.a_uio = u, a.a_context = &ctx;
      err = kvxudfsr_vnop_write(&a);
    } else {
      vnop_read_args a{};
      a.a_vp = vp, a.a_uio = u, a.a_context = &ctx;
      err = kvxudfsr_vnop_read(&a);
    }
    // A transfer that stops early leaves a residue without an error. It becomes EIO here, so a
    // file shorter than expected cannot pass as read.
    if (err == 0 && uio_resid(u) != 0) err = EIO;
    uio_free(u);
    return err;
  }
  int open_close(vnode_t vp, int mode, bool open) {
    if (open) {
      vnop_open_args a{};
      a.a_vp = vp, a.a_mode = mode, a.a_context = &ctx;
      return kvxudfsr_vnop_open(&a);
    }
    vnop_close_args a{};
    a.a_vp = vp, a.a_fflag = mode, a.a_context = &ctx;
    return kvxudfsr_vnop_close(&a);
  }
  // As the user agent writes a file: the file takes manual allocation, whole
  // units are reserved at the track's writable address and given to it, and
  // the data goes through its companion in "$".
  int write_through_companion(const std::string& path, const std::string& data) {
    constexpr int kFRead = 1, kFWrite = 2;
    constexpr uint32_t kBlock = 2048, kUnit = 32;
    vnode_t vp = at(path);
    // Privileged while it writes, as the agent is; a sync meanwhile is refused.
    if (int err = ioctl(root(), KVXFSCTL_ENTER_PRIVILEGED_MODE, nullptr)) return err;
    if (int err = open_close(vp, kFRead | kFWrite, true)) return err;
    auto* master = static_cast<kvxudfsr_cache_node*>(vnode_fsnode(vp));
    // The agent works on the companion: its allocation is the file's.
    std::string name = master->proxy->vfs_name;
    componentname cn{};
    cn.cn_nameptr = name.data();
    cn.cn_namelen = static_cast<int32_t>(name.size());
    vnode_t pvp = kvxudfsr_cache_get_vnode(record(), record()->shadow_node, &cn, nullptr, 1);
    // The node is unlocked once its vnode is in hand, before the open and the requests that follow
    // work on it.
    if (pvp) kvxudfsr_cache_unlock_node(master->proxy);
    // From here on each step runs only if those before it succeeded, and none returns early, so
    // the closes and the leaving of privileged mode at the end are reached after a failure too.
    int err = pvp ? open_close(pvp, kFWrite, true) : ENOENT;
    KVXFS_CUSTOM_FILE_SETTING setting{};
    // The current settings are read first so that only the manual allocation bit is added and the
    // others go back unchanged.
    if (!err) err = ioctl(pvp, KVXFSCTL_QUERY_CUSTOM_FILE_SETTING, &setting);
    setting.Control |= KVXFS_CUSTOM_FILE_MANUAL_ALLOCATION;
    if (!err) err = ioctl(pvp, KVXFSCTL_CUSTOMIZE_FILE_SETTING, &setting);
    KVXFS_TRACK_INFORMATION_BUFFER track{};
    if (!err) err = ioctl(root(), KVXFSCTL_GET_VOLUME_TRACK_INFORMATION, &track);
    // Rounds up to units of 32 blocks, or 65536 bytes: one byte takes 32 blocks, and 200000 bytes
    // take 4 units, which is 128 blocks.
    const uint32_t blocks = (static_cast<uint32_t>(data.size()) + kBlock * kUnit - 1) / (kBlock * kUnit) * kUnit;
    KVXFS_SPACE_ENTRY space{track.TrackId, track.NextWritableBlockOffset, blocks};
    // The range has to start at the writable address just read, and it is reserved before the same
    // entry is given to the file.
    if (!err) err = ioctl(root(), KVXFSCTL_RESERVE_WRITE_RANGE, &space);
    kvxfs_space_entries_buf add{};
    // The request carries the address of the local entry as an integer, so space must stay in
    // scope until the ioctl returns.
    add.SpaceEntries = reinterpret_cast<uintptr_t>(&space);
    add.TotalSpaceCount = 1;
    if (!err) err = ioctl(pvp, KVXFSCTL_ADD_FILE_ALLOCATION, &add);
    if (!err) {
      // Whole units, the tail of the last one zeros; then the file is cut
      // to its data, as the agent's end-of-file truncate does.
      std::string unit = data;
      unit.resize(static_cast<size_t>(blocks) * kBlock, '\0');
      err = io(pvp, 0, &unit, true);
    }
    if (!err) {
      vnode_attr va{};
      va.va_active = VNODE_ATTR_va_data_size;
      va.va_data_size = data.size();
      vnop_setattr_args a{nullptr, pvp, &va, &ctx};
      err = kvxudfsr_vnop_setattr(&a);
    }
    if (pvp) {
      const int closed = open_close(pvp, kFWrite, false);
      if (!err) err = closed;
    }
    const int closed = open_close(vp, kFRead | kFWrite, false);
    const int left = ioctl(root(), KVXFSCTL_EXIT_PRIVILEGED_MODE, nullptr);
    // The earliest failure is reported: a failed step before a failed close, and that before a
    // failure to leave privileged mode.
    return err ? err : closed ? closed : left;
  }
  // The size comes from the model, not from the volume, so a file that lost its tail fails in io()
  // and does not just return less.
  std::string content(const std::string& path, size_t size) {
    vnode_t vp = at(path);
    std::string back(size, '\0');
    EXPECT_EQ(open_close(vp, 1, true), 0) << path;
    EXPECT_EQ(io(vp, 0, &back, false), 0) << path;
    EXPECT_EQ(open_close(vp, 1, false), 0) << path;
    return back;
  }

  // The timed flush once the clean-volume interval has passed.
  int sync() {
    // Setting the last flush back by 60,000,000 makes the interval look elapsed, so the test need
    // not wait for it.
    record()->vol_last_partial_flush_time -= 60 * kSecond;
    return kvxudfsr_vfsops.vfs_sync(&host, 1, &ctx);
  }

  // Plain values rather than vnodes, so that what was seen before the unmount can still be
  // compared after the next mount.
  struct Seen {
    bool dir;
    uint64_t size;
    uint64_t nlink;
  };
  Seen seen(const std::string& path) {
    vnode_attr va{};
    va.va_active = VNODE_ATTR_va_type | VNODE_ATTR_va_nlink | VNODE_ATTR_va_data_size;
    vnop_getattr_args a{nullptr, at(path), &va, &ctx};
    EXPECT_EQ(kvxudfsr_vnop_getattr(&a), 0) << path;
    return {va.va_type == VDIR, va.va_data_size, va.va_nlink};
  }
  // This follows the model's paths, so it finds missing entries but not extra ones on the volume.
  // Comparing children() with model_children() covers those.
  std::map<std::string, Seen> tree() {
    std::map<std::string, Seen> out;
    for (const auto& [path, e] : model) out[path] = seen(path);
    return out;
  }
  // Children the volume holds under each model folder.
  std::map<std::string, uint64_t> children() {
    std::map<std::string, uint64_t> out;
    out[""] = kvxudfsr_cache_nchildren(static_cast<kvxudfsr_cache_node*>(vnode_fsnode(root())));
    for (const auto& [path, e] : model)
      if (e.dir) out[path] = kvxudfsr_cache_nchildren(static_cast<kvxudfsr_cache_node*>(vnode_fsnode(at(path))));
    return out;
  }
  std::map<std::string, uint64_t> model_children() {
    std::map<std::string, uint64_t> out;
    // Folders are entered with zero first, so that empty ones appear in the comparison. With /d1,
    // /d1/f2 and /f3 the result is 2 for the root and 1 for /d1.
    out[""] = 0;
    for (const auto& [path, e] : model)
      if (e.dir) out[path] = 0;
    for (const auto& [path, e] : model) ++out[parent_of(path)];
    return out;
  }
  std::map<std::string, Node> model;  // path from the root ("/d1/f2") to kind
};

TEST_F(Durability, EmptyVolumeCountsOnlyTheRoot) {
  if (access("/usr/bin/udfinfo", X_OK) != 0) GTEST_SKIP() << "udfinfo is not installed";
  format_volume(Cartridge{});
  // The root counts as one directory, and a freshly formatted volume has no files.
  EXPECT_EQ(udfinfo_counts(), std::make_pair(1L, 0L));
}

TEST_F(Durability, RandomChangesSurviveARemount) {
  ASSERT_EQ(start(Cartridge{}), 0);
  new_devroot();
  ASSERT_EQ(mount(), 0) << log_text();
  start_user_agent();
  // This process writes file data as the agent does: as the privileged process.
  ASSERT_EQ(ioctl(root(), KVXFSCTL_REGISTER_PRIVILEGED_PROCESS, nullptr), 0) << log_text();
  // Saved now because the check at the end covers the commands of both mounts, and the first
  // mount's record does not last that long.
  const uint32_t first_partition_lsn = record()->first_physical_lsn;
  // What the first mount itself wrote is dropped; the log then runs on through the unmount and the
  // second mount.
  drive().clear_command_log();

  // The fixed seed and the sorted model make each run take the same steps, so a failing step
  // number can be reproduced.
  std::mt19937 rng(20261214);
  auto pick = [&](auto pred) -> std::string {
    std::vector<std::string> c;
    for (const auto& [p, e] : model)
      if (pred(p, e)) c.push_back(p);
    if (c.empty()) return {};
    return c[rng() % c.size()];
  };
  auto any_dir = [&]() {
    const std::string d = pick([](const std::string&, const Node& e) { return e.dir; });
    // The root is the empty path and is not in the model, so it is chosen here one time in three,
    // and also when there is no folder yet.
    return rng() % 3 == 0 ? std::string() : d;
  };
  auto is_empty = [&](const std::string& dir) {
    for (const auto& [p, e] : model)
      if (parent_of(p) == dir) return false;
    return true;
  };
  // The number only grows and is shared by files and folders, so a new name never meets an
  // existing or a deleted one.
  int next_name = 0, syncs = 0;
  for (int step = 0; step < 300; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    // Out of ten draws two make folders, three make files, two move, one removes a file, one
    // removes an empty folder and one flushes. A draw with nothing suitable to act on is skipped.
    const unsigned op = rng() % 10;
    if (op < 2) {
      const std::string p = any_dir() + "/d" + std::to_string(++next_name);
      ASSERT_EQ(make(p, true), 0) << p;
      model[p] = {true};
    } else if (op < 5) {
      const std::string p = any_dir() + "/f" + std::to_string(++next_name);
      ASSERT_EQ(make(p, false), 0) << p;
      model[p] = {false};
      // Some new files get data at once; sizes from one byte to a few units.
      if (rng() % 2 == 0) {
        std::string data(1 + rng() % 200000, '\0');
        for (auto& c : data) c = static_cast<char>(rng());
        ASSERT_EQ(write_through_companion(p, data), 0) << p << "\n" << log_text().substr(log_text().size() - 3000);
        model[p].data = std::move(data);
      }
    } else if (op < 7) {
      const std::string from = pick([](const std::string&, const Node&) { return true; });
      if (from.empty()) continue;
      const std::string dir = any_dir();
      // A folder never goes below itself.
      if (dir == from || dir.rfind(from + "/", 0) == 0) continue;
      const std::string to = dir + "/" + (model[from].dir ? "d" : "f") + std::to_string(++next_name);
      ASSERT_EQ(move(from, to), 0) << from << " -> " << to;
      // Moved entries are collected apart and put back after the loop, so the loop cannot come
      // across a path it has just renamed.
      std::map<std::string, Node> moved;
      for (auto it = model.begin(); it != model.end();) {
        // The added slash keeps /d12 out of a move of /d1. Moving /d1 to /d3/d9 turns /d1/f2 into
        // /d3/d9/f2, since the part after the old prefix is kept.
        if (it->first == from || it->first.rfind(from + "/", 0) == 0) {
          moved[to + it->first.substr(from.size())] = it->second;
          it = model.erase(it);
        } else {
          ++it;
        }
      }
      model.insert(moved.begin(), moved.end());
    } else if (op < 8) {
      const std::string p = pick([](const std::string&, const Node& e) { return !e.dir; });
      if (p.empty()) continue;
      ASSERT_EQ(erase(p, false), 0) << p;
      model.erase(p);
    } else if (op < 9) {
      const std::string p = pick([&](const std::string& q, const Node& e) { return e.dir && is_empty(q); });
      if (p.empty()) continue;
      ASSERT_EQ(erase(p, true), 0) << p;
      model.erase(p);
    } else {
      ASSERT_EQ(sync(), 0) << log_text();
      ++syncs;
    }
  }
  // Without a flush between the changes the test would show only that an unmount saves the tree.
  EXPECT_GT(syncs, 0);
  // Taken while the first mount is still up; the values read after the remount are measured
  // against it.
  const auto before = tree();
  for (const auto& [path, m] : model) {
    if (m.dir || m.data.empty()) continue;
    const std::string back = content(path, m.data.size());
    size_t at = 0;
    while (at < back.size() && back[at] == m.data[at]) ++at;
    EXPECT_EQ(at, m.data.size()) << path << " differs from byte " << at << " before the remount";
  }
  for (const auto& [path, s] : before) {
    EXPECT_EQ(s.dir, model[path].dir) << path;
    if (!s.dir) {
      EXPECT_EQ(s.nlink, 1u) << path;
    }
  }
  EXPECT_EQ(children(), model_children());

  user_agent->stop();
  user_agent.reset();
  ASSERT_EQ(unmount(), 0) << log_text();
  // The unmount ended the agent, so a new one must run before the next mount.
  restart_agent();
  ASSERT_EQ(prepare_again(), 0);
  // A new name tree holds none of the old vnodes, so the lookups after this mount cannot be
  // answered from the earlier one.
  new_devroot();
  ASSERT_EQ(mount(), 0) << log_text();
  start_user_agent();

  const auto after = tree();
  int with_data = 0;
  for (const auto& [path, s] : after) {
    EXPECT_EQ(s.dir, before.at(path).dir) << path;
    EXPECT_EQ(s.size, before.at(path).size) << path;
    EXPECT_EQ(s.nlink, before.at(path).nlink) << path;
    const Node& m = model[path];
    if (m.dir) continue;
    EXPECT_EQ(s.size, m.data.size()) << path;
    if (!m.data.empty()) {
      ++with_data;
      const std::string back = content(path, m.data.size());
      size_t at = 0;
      while (at < back.size() && back[at] == m.data[at]) ++at;
      EXPECT_EQ(at, m.data.size()) << path << " differs from byte " << at;
    }
  }
  // Guards the content check: if no file with data were left, the loop would compare nothing and
  // still pass.
  EXPECT_GT(with_data, 0);
  EXPECT_EQ(children(), model_children());

  // Nothing of the partition was written twice.
  std::map<uint32_t, int> written;
  // A sector is added when its count reaches exactly 2, so one written three times is still listed
  // once.
  std::vector<uint32_t> twice;
  for (const auto& cdb : drive().command_log()) {
    // WRITE(10) holds the address in bytes 2 to 5 and the sector count in bytes 7 and 8, high byte
    // first. Address bytes 00 00 14 00 with count bytes 00 20 mean sectors 5120 to 5151.
    if (cdb.size() < 10 || cdb[0] != kWrite10) continue;
    const uint32_t lba = be32(&cdb[2]), count = uint32_t{cdb[7]} << 8 | cdb[8];
    for (uint32_t s = lba; s < lba + count; ++s)
      if (s >= first_partition_lsn && ++written[s] == 2) twice.push_back(s);
  }
  // The message is built only on failure, so front() is not called on an empty list.
  EXPECT_TRUE(twice.empty()) << twice.size() << " sectors, first " << twice.front();

  // A missing tool skips only this last comparison; the checks above have already run and their
  // failures stand.
  if (access("/usr/bin/udfinfo", X_OK) != 0) GTEST_SKIP() << "udfinfo is not installed";
  // Directories start at 1 for the root, which the model does not list.
  long dirs = 1, files = 0;
  for (const auto& [p, e] : model) (e.dir ? dirs : files) += 1;
  EXPECT_EQ(udfinfo_counts(), std::make_pair(dirs, files));
}

}  // namespace
}  // namespace volume_mount_test
