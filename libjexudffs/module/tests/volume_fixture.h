// A mount record with a root folder bound to a vnode of the kernel
// interface's entry tree, and plain nodes below it, for the records that
// name files.
#pragma once

#include <gtest/gtest.h>

#include <jexkern/kern_vnode.h>
#include <jexkern/name_tree.h>

#include <cstring>
#include <deque>
#include <memory>
#include <string>

#include "kvxudfsr/mount.h"
#include "kvxudfsr/mount_args.h"
#include "kvxudfsr/node.h"
#include "kvxudfsr/trace.h"

namespace core_test {

// The volume root's vnode; one per process (the entry tree has one root).
inline vnode* root_vnode() {
  static vnode* vp = [] {
    // The mount program's tree: the device entry, then the volume root.
    static auto dev = std::make_shared<vnode>();
    static auto devroot = std::make_shared<Entry>("devvp", nullptr, dev);
    dev->v_entry = devroot.get();
    fuse_set_devroot(devroot);
    vnode_create_params p{};
    p.vnfs_vtype = VDIR;
    p.vnfs_str = "jexudf";
    p.vnfs_markroot = 1;
    p.vnfs_flags = 3;
    vnode* v = nullptr;
    EXPECT_EQ(vnode_create(VNCREATE_FLAVOR, sizeof p, &p, &v), 0);
    return v;
  }();
  return vp;
}

class VolumeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    kvxudfsr_trace_init();
    kvxudfsr_trace_mount_init(0);  // an ordinary mount: the operation log is on
    mp = kvxudfsr_mount_alloc();
    ASSERT_NE(mp, nullptr);
    mp->mounting = 0;
    std::strcpy(mp->product_serial, "SN0123456789");
    std::strcpy(mp->product_id, "QRS-K740U");
    std::strcpy(mp->medium_serial, "MEDIA0001");
    mp->medium_type = 241;
    root = node(nullptr, "");
    root->vp = root_vnode();
    mp->root_node = root;
  }
  void TearDown() override { kvxudfsr_mount_free(mp); }

  kvxudfsr_cache_node* node(kvxudfsr_cache_node* parent, const std::string& name, bool folder = false) {
    nodes_.emplace_back();
    kvxudfsr_cache_node* n = &nodes_.back();
    names_.push_back(name);
    n->vfs_name = names_.back().data();
    n->parent = parent;
    n->kvxudfsrmp = mp;
    n->file_char = folder ? UDF_FILE_CHAR_DIR : 0;
    return n;
  }

  kvxudfsr_mount* mp = nullptr;
  kvxudfsr_cache_node* root = nullptr;

 private:
  std::deque<kvxudfsr_cache_node> nodes_;
  std::deque<std::string> names_;
};

}  // namespace core_test
