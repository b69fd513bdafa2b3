// Attributes: the mode mapping of chmod, file flags, times stored for the
// next flush (time-only changes and hidden files too), the folder time
// toggle of failed removals, volume statistics and pathconf.
#include <sys/statvfs.h>

#include <cerrno>

#include "kvxudfsr/vfsops.h"
#include "kvxudfsr/vnops_a.h"
#include "kvxudfsr/zorm_client.h"
#include "vnops_fixture.h"

namespace vnops_test {
namespace {

using AttrTest = VnopsTest;

// Runs one file through several modes and reads each back. The stored mode is wider than the one
// asked: 0600 comes back as 0644 and 0700 as 0755, and even the write-only 0200 becomes readable.
TEST_F(AttrTest, ChmodStoresReadableModesAndTheReadOnlyFlag) {
  struct Case {
    uint16_t chmod;
    uint16_t stored;
    bool read_only;
  };
  // A plain UDF file keeps the read-only flag even when fully writable.
  const Case cases[] = {{0600, 0644, true}, {0700, 0755, true}, {0200, 0644, true}, {0777, 0777, true}};
  vnode_t vp = nullptr;
  ASSERT_EQ(create(root_vp, "file", &vp), 0);
  for (const auto& c : cases) {
    vnode_attr va{};
    va.va_active = VNODE_ATTR_va_mode;
    va.va_mode = c.chmod;
    ASSERT_EQ(setattr(vp, va), 0);
    // The supported bit tells the caller that the mode was taken over, apart from the return
    // value.
    EXPECT_EQ(va.va_supported & VNODE_ATTR_va_mode, VNODE_ATTR_va_mode);
    ASSERT_EQ(getattr(vp, va, VNODE_ATTR_va_mode | VNODE_ATTR_va_flags), 0);
    // 0100000 marks a regular file, so 0600 is expected back as 0100644. The octal output keeps a
    // failure message comparable with the table.
    EXPECT_EQ(va.va_mode, 0100000 | c.stored) << std::oct << c.chmod;
    EXPECT_EQ((va.va_flags & UF_IMMUTABLE) != 0, c.read_only) << std::oct << c.chmod;
  }
  // Folders are always searchable.
  vnode_t dir = nullptr;
  ASSERT_EQ(mkdir(root_vp, "dir", &dir), 0);
  vnode_attr va{};
  va.va_active = VNODE_ATTR_va_mode;
  va.va_mode = 0600;
  ASSERT_EQ(setattr(dir, va), 0);
  ASSERT_EQ(getattr(dir, va, VNODE_ATTR_va_mode), 0);
  // 040000 marks a folder. The same 0600 that gives a file 0644 gives a folder 0755, search bits
  // included.
  EXPECT_EQ(va.va_mode, 040755);
  // Flags: neither read-only bit asked clears both.
  va = {};
  // The file still carries UF_IMMUTABLE from the last chmod above, so this shows that a flags
  // change can remove what a mode change left on.
  va.va_active = VNODE_ATTR_va_flags;
  va.va_flags = 0;
  ASSERT_EQ(setattr(vp, va), 0);
  ASSERT_EQ(getattr(vp, va, VNODE_ATTR_va_flags), 0);
  EXPECT_EQ(va.va_flags & (UF_IMMUTABLE | SF_IMMUTABLE), 0u);
  const auto log = oplog();
  ASSERT_FALSE(log.empty());
  // Only the newest record is compared, whatever the earlier changes may have logged.
  EXPECT_EQ(log.back(), "Changing the attribute of the file finished. File: " + record_path("/file"));
}

// Each case must leave the node dirty and the volume with a flush time, so that the change reaches
// the medium later.
TEST_F(AttrTest, TimeOnlyChangesAndHiddenFilesAreStored) {
  vnode_t vp = nullptr;
  ASSERT_EQ(create(root_vp, "file", &vp), 0);
  kvxudfsr_cache_node* n = node_of(vp);
  struct Case {
    const char* what;
    uint64_t active;
    bool hidden;
  };
  const Case cases[] = {
      {"modification time only", VNODE_ATTR_va_modify_time, false},
      {"hidden file, time", VNODE_ATTR_va_modify_time | VNODE_ATTR_va_access_time, true},
      {"hidden file, truncate", VNODE_ATTR_va_data_size, true},
  };
  for (const auto& c : cases) {
    // Creating the file or the previous case may have set these already. Clearing them proves that
    // this setattr alone sets them again.
    n->cache_dirty = 0;
    n->file_char = c.hidden ? UDF_FILE_CHAR_HIDDEN : 0;
    mp->vol_last_partial_flush_time = 0;
    vnode_attr va{};
    va.va_active = c.active;
    // All values are filled in for every case; va_active decides which of them count.
    va.va_modify_time.tv_sec = 1700000000;
    va.va_access_time.tv_sec = 1700000000;
    va.va_data_size = 0;
    ASSERT_EQ(setattr(vp, va), 0) << c.what;
    EXPECT_EQ(n->cache_dirty, 1u) << c.what;
    EXPECT_NE(mp->vol_last_partial_flush_time, 0u) << c.what;
    // The truncate case asks for no time, so there is nothing to read back for it.
    if (c.active & VNODE_ATTR_va_modify_time) {
      vnode_attr got{};
      ASSERT_EQ(getattr(vp, got, VNODE_ATTR_va_modify_time), 0);
      EXPECT_EQ(got.va_modify_time.tv_sec, 1700000000) << c.what;
    }
  }
}

// A removal that fails still changes the times of the folder it was tried in: the modification
// time goes from T to T + 1 at the first failure and back to T at the second.
TEST_F(AttrTest, FailedRemovalsToggleTheFolderTimesByOneSecond) {
  vnode_t dir = nullptr, sub = nullptr;
  ASSERT_EQ(mkdir(root_vp, "parent", &dir), 0);
  ASSERT_EQ(mkdir(dir, "full", &sub), 0);
  ASSERT_EQ(mkdir(sub, "child"), 0);
  vnode_attr before{};
  ASSERT_EQ(getattr(dir, before, VNODE_ATTR_va_modify_time | VNODE_ATTR_va_change_time), 0);
  // Drops the records of the three mkdir calls, so that the one expected below can only come from
  // rmdir.
  clear_log();
  EXPECT_EQ(rmdir(dir, sub, "full"), ENOTEMPTY);
  const auto log = oplog();
  ASSERT_EQ(log.size(), 1u);
  // The code in the record is hexadecimal: 0x27 is 39, which is ENOTEMPTY on Linux.
  EXPECT_EQ(log[0], "Deleting the folder failed because the folder contains file/folder(s). File: " + record_path("/parent/full") + " Error: 0x00000027");
  vnode_attr after{};
  ASSERT_EQ(getattr(dir, after, VNODE_ATTR_va_modify_time | VNODE_ATTR_va_change_time), 0);
  EXPECT_EQ(after.va_modify_time.tv_sec, before.va_modify_time.tv_sec + 1);
  EXPECT_EQ(after.va_change_time.tv_sec, before.va_change_time.tv_sec + 1);
  EXPECT_EQ(rmdir(dir, sub, "full"), ENOTEMPTY);
  ASSERT_EQ(getattr(dir, after, VNODE_ATTR_va_modify_time), 0);
  // Compared with the time from before the first failure, not with the one read in between, which
  // is what tells a toggle from a steady increase.
  EXPECT_EQ(after.va_modify_time.tv_sec, before.va_modify_time.tv_sec);
}

// The shadow folder is found by the name "$" and reports a fixed owner, group and mode. The second
// half checks that the root answers basic attributes while its node is locked.
TEST_F(AttrTest, GetattrOfTheShadowFolderAndTheRoot) {
  vnode_t shadow = nullptr;
  ASSERT_EQ(lookup(root_vp, "$", &shadow), 0);
  vnode_attr va{};
  ASSERT_EQ(getattr(shadow, va, VNODE_ATTR_va_uid | VNODE_ATTR_va_gid | VNODE_ATTR_va_mode | VNODE_ATTR_va_type), 0);
  EXPECT_EQ(va.va_uid, 0x0BFFFFFFu);
  EXPECT_EQ(va.va_gid, 4u);
  EXPECT_EQ(va.va_mode, 040777);
  EXPECT_EQ(va.va_type, VDIR);
  // The root's owner, group, mode and flags come without its lock.
  kvxudfsr_cache_lock_node(root(), KVXUDFSR_NO_TIME_LIMIT);
  // The main thread holds the root's lock during this call. If getattr waited for that lock, the
  // join below would never return and the test would hang instead of failing.
  std::thread other([&] {
    vnode_attr r{};
    r.va_active = 0x780;
    vnop_getattr_args a{nullptr, root_vp, &r, &ctx};
    EXPECT_EQ(kvxudfsr_vnop_getattr(&a), 0);
    // Equality, not just a bit test: exactly the attributes asked for are reported, no more.
    EXPECT_EQ(r.va_supported, 0x780u);
    EXPECT_EQ(r.va_mode & 0170000, 040000);
  });
  other.join();
  kvxudfsr_cache_unlock_node(root());
}

// Converts attributes into the agent's record and back. The two directions are not symmetrical,
// since both size attributes become one size in the record and only the total size comes back.
TEST_F(AttrTest, AttributeRecordConversions) {
  vnode_attr va{};
  va.va_active = VNODE_ATTR_va_data_size | VNODE_ATTR_va_total_size | VNODE_ATTR_va_mode | VNODE_ATTR_va_uid |
                 VNODE_ATTR_va_modify_time;
  va.va_data_size = 10;
  va.va_total_size = 11;
  kvx_stat_t st{};
  // Data size 10 and total size 11 cannot share the record's single size field, so the conversion
  // is refused. Once both are 10 it succeeds.
  EXPECT_EQ(kvxudfsr_vnodeattr2zormstat(&va, &st), EINVAL);
  va.va_total_size = 10;
  va.va_mode = 0640;
  va.va_uid = 501;
  va.va_modify_time = {1234, 5678};
  ASSERT_EQ(kvxudfsr_vnodeattr2zormstat(&va, &st), 0);
  EXPECT_EQ(uint32_t{st.active}, KVX_STAT_SIZE | KVX_STAT_MODE | KVX_STAT_UID | KVX_STAT_MTIME);
  EXPECT_EQ(int64_t{st.size}, 10);
  vnode_attr back{};
  // Starts with many bits set to show that the way back clears the active mask and reports its
  // fields as supported instead.
  back.va_active = 0xFFFF;
  kvxudfsr_zormstat2vnodeattr(&st, &back);
  EXPECT_EQ(back.va_active, 0u);
  EXPECT_EQ(back.va_supported, VNODE_ATTR_va_total_size | VNODE_ATTR_va_mode | VNODE_ATTR_va_uid |
                                   VNODE_ATTR_va_modify_time);
  EXPECT_EQ(back.va_total_size, 10u);
  EXPECT_EQ(back.va_mode, 0640);
  EXPECT_EQ(back.va_modify_time.tv_nsec, 5678);
}

// One volume to open and the number of files that statfs should report for it.
struct StatfsCase {
  uint8_t medium;
  uint8_t volume_type;
  uint64_t files;
};

// SetUp replaces the one of VnopsTest, so each case opens its own kind of volume.
class StatfsTest : public VnopsTest, public ::testing::WithParamInterface<StatfsCase> {
 protected:
  void SetUp() override { open_volume(GetParam().medium, GetParam().volume_type); }
};

// Sizes are written straight into the mount, which lets the block figures be the same in every
// case while the file count depends on medium and volume type. Medium 242 appears with two types
// and expects 800000 or 240000.
TEST_P(StatfsTest, FiguresByMediumAndVolumeType) {
  mp->vol_total_size = 5000;
  mp->vol_free_size = 100;
  mp->vol_size_changed = 0;
  struct statvfs st {};
  vnop_statfs_args a{nullptr, root_vp, &st, &ctx};
  ASSERT_EQ(kvxudfsr_vnop_statfs(&a), 0);
  EXPECT_EQ(st.f_files, GetParam().files);
  EXPECT_EQ(st.f_namemax, 127u);
  EXPECT_EQ(st.f_bsize, 2048u);
  EXPECT_EQ(st.f_blocks, 5000u);
  EXPECT_EQ(st.f_bfree, 100u);
  // With 100 free blocks, no more than 100 further objects are reported even though the file limit
  // is far higher.
  EXPECT_EQ(st.f_ffree, 100u);  // the free blocks are fewer than the free objects
  EXPECT_EQ(st.f_flag & ST_RDONLY, 0u);
}

INSTANTIATE_TEST_SUITE_P(Media, StatfsTest,
                         ::testing::Values(StatfsCase{241, 0x02, 480000}, StatfsCase{242, 0x02, 800000},
                                           StatfsCase{242, 0x12, 240000}, StatfsCase{0xE1, 0x02, 60000}),
                         [](const ::testing::TestParamInfo<StatfsCase>& info) {
                           // Test names may hold only letters, digits and underscores and must be
                           // unique. The type is needed for that: medium 242 gives medium242_type2
                           // and medium242_type18.
                           return "medium" + std::to_string(info.param.medium) + "_type" +
                                  std::to_string(info.param.volume_type);
                         });

// The same sizes as in the volume test above, but on a read-only mount, so the 100 free blocks
// must be reported as 0 while the total stays 5000.
TEST_F(AttrTest, StatfsReportsReadOnlyAndPathconfItsTable) {
  mp->mount_info.WriteProtectReasonFlags = 0x800;
  mp->read_only = 1;
  mp->vol_total_size = 5000;
  mp->vol_free_size = 100;
  mp->vol_size_changed = 0;
  struct statvfs st {};
  vnop_statfs_args a{nullptr, root_vp, &st, &ctx};
  ASSERT_EQ(kvxudfsr_vnop_statfs(&a), 0);
  EXPECT_EQ(st.f_flag & ST_RDONLY, ST_RDONLY);
  // Nothing more can be written.
  EXPECT_EQ(st.f_blocks, 5000u);
  EXPECT_EQ(st.f_bfree, 0u);
  EXPECT_EQ(st.f_bavail, 0u);
  // Pairs of the pathconf selector and the value expected for it.
  const std::pair<int, int> table[] = {{0, 65535}, {3, 1024}, {4, 4096}, {6, 1}, {12, 1}, {7, 0}, {11, 0}};
  for (const auto& [name, value] : table) {
    // Starts at -1, a value not in the table, so an answer that was never stored cannot pass for
    // one of the expected zeros.
    int32_t out = -1;
    vnop_pathconf_args p{nullptr, root_vp, name, &out, &ctx};
    EXPECT_EQ(kvxudfsr_vnop_pathconf(&p), 0);
    EXPECT_EQ(out, value) << name;
  }
  int32_t out = 0;
  // 99 is not among the selectors above and has to be refused instead of answered with some
  // default.
  vnop_pathconf_args bad{nullptr, root_vp, 99, &out, &ctx};
  EXPECT_EQ(kvxudfsr_vnop_pathconf(&bad), EINVAL);
}

}  // namespace
}  // namespace vnops_test
