// The loaded disc's mount of a volume holding a tree of folders and files
// written by the core's own writers: the whole tree comes up, and the three
// outcomes of damage the tree build finds (skip, read-only, refuse) reach the
// mount as writable, read-only and refused.
#include <gtest/gtest.h>

#include <jexkern/kern_vfs.h>

#include <functional>

#include "kvxudfsr/fs_mount.h"
#include "kvxudfsr/mountinfo.h"
#include "kvxudfsr/node.h"
#include "volume_fixture.h"

namespace {

using jexudffs_fixtures::Corruptor;
using jexudffs_fixtures::small_tree_shape;
using jexudffs_fixtures::VolumeFixture;

// The fixture's record as the volume mount hands it to the disc's mount.
kvxudfsr_mount* prepared(VolumeFixture& fx, struct mount* host) {
  kvxudfsr_mount* mp = fx.mount();
  if (mp == nullptr) return nullptr;
  mp->host_mount = host;
  kvxudfsr_init_mntinfo(mp);
  mp->mount_info.MediumType = static_cast<uint8_t>(mp->medium_type);
  return mp;
}

TEST(FixtureVolume, MountsWithEveryNodeOfItsTree) {
  VolumeFixture fx;
  ASSERT_TRUE(fx.ok());
  struct mount host {};
  kvxudfsr_mount* mp = prepared(fx, &host);
  ASSERT_NE(mp, nullptr);
  ASSERT_EQ(kvxudfsr_do_mount_fs(mp, nullptr, 0, 0), 0);
  EXPECT_EQ(host.mnt_flag & MNT_RDONLY, 0u);
  // Every file and folder, the root among the folders.
  EXPECT_EQ(mp->num_files + mp->num_dirs, fx.file_count() + fx.folder_count());
  for (const auto& e : fx.entries()) {
    kvxudfsr_cache_node* node = jexudffs_fixtures::find_node(mp, e.path);
    ASSERT_NE(node, nullptr) << e.path;
    if (e.path == "/") continue;
    kvxudfsr_cache_node* parent = jexudffs_fixtures::find_node(mp, e.parent);
    ASSERT_NE(parent, nullptr) << e.parent;
    EXPECT_EQ(jexudffs_fixtures::find_child_by_id(mp, parent, e.unique_id), node) << e.path;
  }
}

struct Damage {
  const char* what;
  std::function<void(Corruptor&)> damage;
  int result;
  bool read_only;
  uint32_t access_mode;
};

TEST(FixtureVolume, TreeDamageReachesTheMountAsItsClass) {
  const char kFile[] = "/dir_0/file_3.dat";
  const char kChained[] = "/file_0.dat";
  const Damage cases[] = {
      {"name of an unknown compression: entry skipped",
       [&](Corruptor& c) { c.edit_fid(kFile, [](fileid_desc&, uint8_t* id) { id[0] = 254; }); }, 0, false,
       KVXFS_ACCESS_MODE_MOUNTABLE},
      {"attribute file: read-only", [&](Corruptor& c) {
         c.edit_efe(kFile, [](extended_file_entry& e) { e.icbtag.file_type = 8; });
       }, EROFS, true, KVXFS_ACCESS_MODE_MOUNTABLE},
      {"name compression 1: refused",
       [&](Corruptor& c) { c.edit_fid(kFile, [](fileid_desc&, uint8_t* id) { id[0] = 1; }); }, EINVAL, false,
       KVXFS_ACCESS_MODE_RAW},
      {"looping AED chain: ends, mounted", [&](Corruptor& c) { c.aed_loop(kChained); }, 0, false,
       KVXFS_ACCESS_MODE_MOUNTABLE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    VolumeFixture fx(0xE1, small_tree_shape());
    ASSERT_TRUE(fx.ok());
    Corruptor corrupt(fx);
    c.damage(corrupt);
    struct mount host {};
    kvxudfsr_mount* mp = prepared(fx, &host);
    ASSERT_NE(mp, nullptr);
    EXPECT_EQ(kvxudfsr_do_mount_fs(mp, nullptr, 0, 0), c.result);
    EXPECT_EQ((host.mnt_flag & MNT_RDONLY) != 0, c.read_only);
    EXPECT_EQ(mp->mount_info.AccessMode, c.access_mode);
  }
}

}  // namespace
