// The path operations over a stand-in core: control file, creation rules,
// the read-only flag of chmod, the busy full fsync beside an outside
// writer, readdir in one call, rename restoring a refused destination and
// the ioctl routes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>

#include "fuse_ops.h"
#include "ioctl_guard.h"
#include "kvxudfsr/vfsops.h"
#include "standin_core.h"
#include "volume.h"
#include "jexmount/fuse_calls.h"
#include "wqd_ioctl.h"

namespace {

using jexmount::Caller;

class FuseOpsTest : public ::testing::Test {
 protected:
  Caller outside_{4242, 1000, 1000};
  Caller other_{4343, 1000, 1000};
  Caller root_{4444, 0, 0};
  Caller inside_{getpid(), 0, 0};

  void SetUp() override {
    standin::reset();
    init_vnode_ops();
    auto devvp = std::make_shared<::vnode>();
    devvp->v_mount = &g_fuse_ops.mnt;
    g_fuse_ops.root = std::make_shared<Entry>("devvp", nullptr, devvp);
    devvp->v_entry = g_fuse_ops.root.get();
    fuse_set_devroot(g_fuse_ops.root);
    vfs_context ctx{getpid()};
    ASSERT_EQ(kvxudfsr_vfsops.vfs_mount(&g_fuse_ops.mnt, devvp.get(), nullptr, &ctx), 0);
    g_fuse_ops.mounted = true;
  }
  // destroy() is FUSE's: it asks FUSE for the caller, which outside a FUSE
  // session would touch a thread key libfuse never made.
  void TearDown() override {
    g_fuse_ops.mounted = false;
    fuse_set_devroot(nullptr);
    g_fuse_ops.root.reset();
  }

  int make_file(const char* path) { return g_fuse_ops.mknod(path, S_IFREG | 0644, root_); }

  int open_as(const char* path, int flags, const Caller& c, fuse_file_info& fi) {
    fi = fuse_file_info{};
    fi.flags = flags;
    return g_fuse_ops.open(path, &fi, c);
  }
};

TEST_F(FuseOpsTest, ControlFileAnswersWithoutTheCore) {
  ASSERT_EQ(g_fuse_ops.mkdir("/d", 0755, root_), 0);
  for (const char* p : {"/$$", "/d/$$"}) {
    struct stat st;
    ASSERT_EQ(g_fuse_ops.getattr(p, &st, outside_), 0) << p;
    EXPECT_EQ(st.st_mode, 0100666u);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_uid, outside_.uid);
    EXPECT_EQ(st.st_gid, outside_.gid);
    fuse_file_info fi{};
    EXPECT_EQ(open_as(p, O_RDWR, outside_, fi), 0);
    EXPECT_EQ(fi.fh, 0u);
    EXPECT_EQ(g_fuse_ops.flush(p, &fi, outside_), 0);
    EXPECT_EQ(g_fuse_ops.fsync(p, 0, &fi, outside_), 0);
    EXPECT_EQ(g_fuse_ops.release(p, &fi, outside_), 0);
  }
  struct stat st;
  EXPECT_EQ(g_fuse_ops.getattr("/nosuch/$$", &st, outside_), -ENOENT);
  EXPECT_EQ(g_fuse_ops.rename("/d", "/x/$$", root_), -EINVAL);
}

TEST_F(FuseOpsTest, OnlyRegularFilesAreMade) {
  EXPECT_EQ(g_fuse_ops.mknod("/fifo", S_IFIFO | 0644, root_), -EPERM);
  EXPECT_EQ(g_fuse_ops.mknod("/dev", S_IFCHR | 0644, root_), -EPERM);
  ASSERT_EQ(make_file("/f"), 0);
  struct stat st;
  ASSERT_EQ(g_fuse_ops.getattr("/f", &st, outside_), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(g_fuse_ops.getattr("/fifo", &st, outside_), -ENOENT);
}

TEST_F(FuseOpsTest, AttributesOfFilesFoldersAndLinks) {
  ASSERT_EQ(make_file("/f"), 0);
  ASSERT_EQ(g_fuse_ops.mkdir("/d", 0755, root_), 0);
  ASSERT_EQ(g_fuse_ops.symlink("target", "/d/l", root_), 0);
  fuse_file_info fi{};
  ASSERT_EQ(open_as("/f", O_WRONLY, inside_, fi), 0);
  std::string data(65537, 'x');
  EXPECT_EQ(g_fuse_ops.write("/f", data.data(), data.size(), 0, &fi, inside_), 65537);
  EXPECT_EQ(g_fuse_ops.release("/f", &fi, inside_), 0);
  struct stat st;
  ASSERT_EQ(g_fuse_ops.getattr("/f", &st, outside_), 0);
  EXPECT_EQ(st.st_size, 65537);
  EXPECT_EQ(st.st_blocks, 256);  // two 64 KiB units in 512-byte blocks
  ASSERT_EQ(g_fuse_ops.getattr("/d", &st, outside_), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  ASSERT_EQ(g_fuse_ops.getattr("/d/l", &st, outside_), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  char buf[64];
  ASSERT_EQ(g_fuse_ops.readlink("/d/l", buf, sizeof buf, outside_), 0);
  EXPECT_STREQ(buf, "target");
  char back[8] = {};
  EXPECT_EQ(g_fuse_ops.read("/f", back, 4, 65533, nullptr, outside_), 4);
  EXPECT_EQ(std::string(back), "xxxx");
}

TEST_F(FuseOpsTest, ChmodSetsClearsAndTogglesTheReadOnlyFlag) {
  ASSERT_EQ(make_file("/f"), 0);
  struct stat st;
  ASSERT_EQ(g_fuse_ops.getattr("/f", &st, outside_), 0);  // stores the flags word
  struct Step {
    mode_t mode;
    bool read_only;
  };
  for (const Step& s : {Step{0444, true}, Step{0666, false}, Step{0644, true}, Step{0644, false}, Step{0200, true}}) {
    ASSERT_EQ(g_fuse_ops.chmod("/f", s.mode, root_), 0);
    const vnode_attr& va = standin::core().last_setattr;
    EXPECT_EQ(va.va_active, VNODE_ATTR_va_mode | VNODE_ATTR_va_flags);
    EXPECT_EQ(va.va_mode, s.mode);
    EXPECT_EQ((va.va_flags & UF_IMMUTABLE) != 0, s.read_only) << std::oct << s.mode;
  }
}

// A full fsync flushes the volume at once (the flush-volume-buffers
// command, not the timed sync); beside another program's writer it is busy,
// and so is the writer's own fsync of its file (durable only at its close),
// without a flush. fdatasync answers the same.
TEST_F(FuseOpsTest, FullFsyncIsBusyWhileAnOutsideProgramWrites) {
  ASSERT_EQ(make_file("/x"), 0);
  ASSERT_EQ(make_file("/y"), 0);
  fuse_file_info writer{}, reader{};
  ASSERT_EQ(open_as("/x", O_WRONLY, outside_, writer), 0);
  ASSERT_EQ(open_as("/y", O_RDONLY, other_, reader), 0);
  standin::core().last_ioctl = 0;
  EXPECT_EQ(g_fuse_ops.fsync("/y", 0, &reader, other_), -EBUSY);
  EXPECT_EQ(g_fuse_ops.fsync("/y", 1, &reader, other_), -EBUSY);  // data only
  EXPECT_EQ(g_fuse_ops.fsync("/x", 0, &writer, outside_), -EBUSY);  // its own writer
  EXPECT_EQ(g_fuse_ops.fsync("/x", 1, &writer, outside_), -EBUSY);
  EXPECT_EQ(standin::core().last_ioctl, 0u);
  EXPECT_EQ(g_fuse_ops.flush("/x", &writer, outside_), 0);
  EXPECT_EQ(g_fuse_ops.release("/x", &writer, outside_), 0);
  EXPECT_EQ(g_fuse_ops.fsync("/y", 0, &reader, other_), 0);
  // Compared without the size field, as the core dispatches it.
  EXPECT_EQ(standin::core().last_ioctl & 0xe000ffffu, jexmount::KVXFSCTL_FLUSH_VOLUME_BUFFERS & 0xe000ffffu);
  EXPECT_EQ(standin::core().syncs, 0);
  // The mount process's own writes are not followed.
  fuse_file_info own{};
  ASSERT_EQ(open_as("/x", O_WRONLY, inside_, own), 0);
  EXPECT_EQ(g_fuse_ops.fsync("/y", 0, &reader, other_), 0);
  EXPECT_EQ(g_fuse_ops.release("/x", &own, inside_), 0);
  EXPECT_EQ(g_fuse_ops.release("/y", &reader, other_), 0);
}

int collect(void* buf, const char* name, const struct stat*, off_t) {
  static_cast<std::set<std::string>*>(buf)->insert(name);
  return 0;
}

TEST_F(FuseOpsTest, ReaddirDeliversABigFolderInOneCall) {
  ASSERT_EQ(g_fuse_ops.mkdir("/big", 0755, root_), 0);
  std::set<std::string> made;
  for (int i = 0; i < 1500; ++i) {
    std::string p = "/big/" + std::string(60, 'n') + std::to_string(i);
    ASSERT_EQ(make_file(p.c_str()), 0);
    made.insert(p.substr(5));
  }
  std::set<std::string> seen;
  ASSERT_EQ(g_fuse_ops.readdir("/big", &seen, collect, outside_), 0);
  EXPECT_EQ(seen, made);
  EXPECT_EQ(g_fuse_ops.readdir("/missing", &seen, collect, outside_), -ENOENT);
}

TEST_F(FuseOpsTest, RefusedRenameLeavesTheDestinationVisible) {
  ASSERT_EQ(make_file("/a"), 0);
  ASSERT_EQ(make_file("/b"), 0);
  struct stat st;
  ASSERT_EQ(g_fuse_ops.getattr("/b", &st, outside_), 0);
  standin::core().refuse_rename = true;
  EXPECT_EQ(g_fuse_ops.rename("/a", "/b", root_), -EACCES);
  EXPECT_EQ(g_fuse_ops.getattr("/b", &st, outside_), 0);
  standin::core().refuse_rename = false;
  EXPECT_EQ(g_fuse_ops.rename("/a", "/c", root_), 0);
  EXPECT_EQ(g_fuse_ops.getattr("/c", &st, outside_), 0);
  EXPECT_EQ(g_fuse_ops.getattr("/a", &st, outside_), -ENOENT);
  EXPECT_EQ(g_fuse_ops.unlink("/c", root_), 0);
  EXPECT_EQ(g_fuse_ops.getattr("/c", &st, outside_), -ENOENT);
}

TEST_F(FuseOpsTest, IoctlRoutesAndRefusals) {
  uint8_t data[64] = {};
  // Core codes reach the folder of the control file with the size cleared.
  EXPECT_EQ(g_fuse_ops.ioctl("/$$", static_cast<int>(0x80107014u), data, 0, outside_), 0);
  EXPECT_EQ(standin::core().last_ioctl, 0x80007014u);
  EXPECT_EQ(g_fuse_ops.ioctl("/$$", static_cast<int>(0x4004700Eu), data, 0, outside_), -EPERM);
  EXPECT_EQ(g_fuse_ops.ioctl("/$$", static_cast<int>(0x4004700Eu), data, 0, root_), 0);
  EXPECT_EQ(g_fuse_ops.ioctl("/$$", static_cast<int>(0xC00C7052u), data, 0, root_), -EPERM);
  EXPECT_EQ(g_fuse_ops.ioctl("/nosuch/$$", static_cast<int>(0x80107014u), data, 0, root_), -ENOENT);
  // Drive commands go to the driver (which has no drive here), and only
  // for root callers.
  standin::core().last_ioctl = 0;
  EXPECT_EQ(g_fuse_ops.ioctl("/$$", static_cast<int>(WQDIOGETMEDIUMTYPE), data, 0, outside_), -EPERM);
  EXPECT_EQ(g_fuse_ops.ioctl("/$$", static_cast<int>(WQDIOGETMEDIUMTYPE), data, 0, root_), -EINVAL);
  EXPECT_EQ(standin::core().last_ioctl, 0u);
  // The in-process call masks the code too.
  EXPECT_EQ(g_fuse_ops.ioctl_inner("/", static_cast<int>(0x40007062u), data), 0);
  EXPECT_EQ(standin::core().last_ioctl, 0x40007062u);
}

TEST_F(FuseOpsTest, VolumeSyncOfTheAgentsStopsAtUnmount) {
  fuse_sync();
  EXPECT_EQ(standin::core().syncs, 1);
  pthread_mutex_lock(&g_vfs_mutex);
  g_unmounting = true;
  pthread_mutex_unlock(&g_vfs_mutex);
  fuse_sync();
  EXPECT_EQ(standin::core().syncs, 1);
  g_unmounting = false;
  // Busy while an outside program writes; the agents' sync just drops it.
  ASSERT_EQ(make_file("/x"), 0);
  fuse_file_info writer{};
  ASSERT_EQ(open_as("/x", O_WRONLY, outside_, writer), 0);
  fuse_sync();
  EXPECT_EQ(standin::core().syncs, 1);
  EXPECT_EQ(g_fuse_ops.release("/x", &writer, outside_), 0);
}

}  // namespace
