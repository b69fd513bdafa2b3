// The file settings and information controls on nodes of a mounted volume.
#include <gtest/gtest.h>

#include <cstring>

#include "ctl_rig.h"

namespace ctl_test {
namespace {

// The ICB file type expected after a setting with FileAttributes 1; clearing that bit brings the
// type back to 5.
constexpr uint8_t kRealtime = 249;

class FileControls : public CtlRig {
 protected:
  void SetUp() override {
    mount_volume();
    ASSERT_EQ(make("/dir", true), 0);
    ASSERT_EQ(make("/dir/sub", true), 0);
    ASSERT_EQ(make("/dir/file", false), 0);
    ASSERT_EQ(make("/other", true), 0);
  }
  // A handler on a node, locked as the dispatcher locks it.
  template <typename Rec>
  int call(int (*handler)(struct kvxudfsr_mount*, Node*, Rec*, struct vfs_context*, int), Node* node, Rec* rec) {
    // Handlers called this way bypass the dispatcher, so the lock has to be taken here and
    // released after the call, whatever the handler returned.
    kvxudfsr_cache_lock_node(node, KVXUDFSR_NO_TIME_LIMIT);
    const int err = handler(record(), node, rec, &ctx, getpid());
    kvxudfsr_cache_unlock_node(node);
    return err;
  }
  // The file's own entry: the node itself or, for a file the user agent
  // serves, its proxy.
  Node* entry_node(const std::string& path) {
    // An unknown path gives null, which the first test of the condition passes straight through to
    // the caller.
    Node* n = node_of(path);
    return n && n->type == KVXUDFSR_NODE_TYPE_MASTER && n->proxy ? n->proxy : n;
  }
};

TEST_F(FileControls, CustomSettingIsStoredAndQueriedBack) {
  Child tool;
  privileged(tool.pid());
  Node* n = entry_node("/dir/file");
  ASSERT_NE(n, nullptr);
  KVXFS_CUSTOM_FILE_SETTING set{1, 1, 0x14A5};
  // The call carries this process's pid, not the tool's, and still succeeds; who may send the
  // command is tested through the dispatcher in the next test.
  EXPECT_EQ(call(kvxudfsr_kvxfsctrl_customize_file_setting, n, &set), 0);
  EXPECT_EQ(n->udf_data->efe.icbtag.file_type, kRealtime);
  EXPECT_TRUE(n->attributes & KVXUDFSR_NODE_ATTR_MANUAL_ALLOCATION);
  KVXFS_CUSTOM_FILE_SETTING got{};
  EXPECT_EQ(call(kvxudfsr_kvxfsctrl_query_custom_file_setting, n, &got), 0);
  EXPECT_EQ(got.FileAttributes, 1u);
  EXPECT_EQ(got.Control, 1u);
  EXPECT_EQ(got.Permissions, 0x14A5u);
  // Cleared bits: the query leaves the caller's values in those fields.
  set = {0, 0, 0x14A5};
  EXPECT_EQ(call(kvxudfsr_kvxfsctrl_customize_file_setting, n, &set), 0);
  // 7 and 9 differ from both 0 and 1, so a query that wrote either field would show.
  got = {7, 9, 0};
  EXPECT_EQ(call(kvxudfsr_kvxfsctrl_query_custom_file_setting, n, &got), 0);
  EXPECT_EQ(got.FileAttributes, 7u);
  EXPECT_EQ(got.Control, 9u);
  EXPECT_EQ(n->udf_data->efe.icbtag.file_type, 5);
}

TEST_F(FileControls, CustomSettingRefusesFoldersAndNeedsThePrivilegedProcess) {
  Child tool, other;
  privileged(tool.pid());
  KVXFS_CUSTOM_FILE_SETTING set{1, 0, 0};
  // The privileged process itself asks, so the refusal comes from the node being a folder and not
  // from the caller.
  EXPECT_EQ(ioctl(at("/dir"), KVXFSCTL_CUSTOMIZE_FILE_SETTING, &set, tool.pid()), EISDIR);
  EXPECT_EQ(ioctl(at("/dir/file"), KVXFSCTL_CUSTOMIZE_FILE_SETTING, &set, other.pid()), EPERM);
  EXPECT_EQ(ioctl(at("/dir/file"), KVXFSCTL_CUSTOMIZE_FILE_SETTING, nullptr, tool.pid()), EINVAL);
}

TEST_F(FileControls, VisibilityHidesAndShowsAgain) {
  Node* n = node_of("/dir");
  // Hiding twice shows that the call sets a state rather than toggling it: the second 0 must leave
  // the node hidden.
  for (uint32_t v : {0u, 0u}) {
    EXPECT_EQ(kvxudfsr_kvxfsctrl_set_file_visibility(n, v), 0);
    EXPECT_TRUE(n->attributes & KVXUDFSR_NODE_ATTR_HIDDEN);
  }
  EXPECT_EQ(kvxudfsr_kvxfsctrl_set_file_visibility(n, 1), 0);
  EXPECT_FALSE(n->attributes & KVXUDFSR_NODE_ATTR_HIDDEN);
}

TEST_F(FileControls, IdentityOfFilesAndTheVolume) {
  Node* n = entry_node("/dir/file");
  uint64_t id = 0;
  EXPECT_EQ(ioctl(at("/dir/file"), KVXFSCTL_GET_UNIQUE_ID, &id), 0);
  // A node without UDF data has no unique id to give, and the command is then expected to answer
  // 0.
  EXPECT_EQ(id, node_of("/dir/file")->udf_data ? node_of("/dir/file")->udf_data->efe.unique_id : 0u);
  uint64_t master = 0;
  EXPECT_EQ(ioctl(at("/dir"), KVXFSCTL_GET_MASTER_FILE_INDEX, &master), EINVAL);  // not a proxy
  // Whether the file has a proxy depends on how it is served, so this part runs only when
  // entry_node() found one.
  if (n->type == KVXUDFSR_NODE_TYPE_PROXY) {
    EXPECT_EQ(call(kvxudfsr_kvxfsctrl_get_master_file_index, n, &master), 0);
    EXPECT_EQ(master, n->master->objid);
  }
  uint64_t last = 0;
  EXPECT_EQ(ioctl_root(KVXFSCTL_GET_LAST_FILE_INDEX, &last), 0);
  // The volume's integrity descriptor holds the next id to hand out, so the last one used is one
  // less: with 20 stored, the answer is 19.
  EXPECT_EQ(last, record()->lvid._lvid_use.unique_id - 1);
  // Asking again hands out no id.
  uint64_t again = 0;
  EXPECT_EQ(ioctl_root(KVXFSCTL_GET_LAST_FILE_INDEX, &again), 0);
  EXPECT_EQ(again, last);
  KVXFS_RESERVE_FILE_CREATION counts{};
  EXPECT_EQ(ioctl_root(KVXFSCTL_GET_FILE_COUNT, &counts), 0);
  EXPECT_EQ(counts.NumberOfFiles, record()->num_files);
  EXPECT_EQ(counts.NumberOfDirectories, record()->num_dirs);
  // The root, /dir, /dir/sub and /other make four; the volume may hold more.
  EXPECT_GE(counts.NumberOfDirectories, 4u);
  KVXFS_VIRTUALFILE_INFO v;
  // The fill pattern shows which bytes the command writes: the reserved ones must come back as
  // 0xA5.
  std::memset(&v, 0xA5, sizeof v);
  EXPECT_EQ(ioctl_root(KVXFSCTL_GET_VIRTUALFILE_INFO, &v), 0);
  EXPECT_EQ(v.reserved[0], 0xA5);
}

TEST_F(FileControls, MoveDirectoryChecksItsStringsAndMoves) {
  Child tool;
  ASSERT_EQ(ioctl_root(KVXFSCTL_REGISTER_PRIVILEGED_PROCESS, nullptr, tool.pid()), 0);
  auto rec = std::make_unique<KVXFS_MOVE_DIRECTORY>();
  std::memset(rec.get(), 'a', sizeof *rec);  // neither string ends within its field
  EXPECT_EQ(ioctl(at("/dir/sub"), KVXFSCTL_MOVE_DIRECTORY, rec.get(), tool.pid()), EINVAL);
  std::memset(rec.get(), 0, sizeof *rec);
  std::strcpy(rec->DestinationPath, "/other");
  // The destination is valid now but NewName is still empty, and the refusal must leave /dir/sub
  // in place for the move below.
  EXPECT_EQ(ioctl(at("/dir/sub"), KVXFSCTL_MOVE_DIRECTORY, rec.get(), tool.pid()), EINVAL);  // no name
  std::strcpy(rec->NewName, "moved");
  // The new path is the destination folder plus the new name: /other and moved give /other/moved.
  EXPECT_EQ(ioctl(at("/dir/sub"), KVXFSCTL_MOVE_DIRECTORY, rec.get(), tool.pid()), 0) << log_text();
  EXPECT_NE(node_of("/other/moved"), nullptr);
  EXPECT_NE(log_text().find("node=sub -> /other/moved"), std::string::npos);
  // The node is unlocked again: another command on it runs.
  uint32_t magic = 0;
  EXPECT_EQ(ioctl(at("/other/moved"), KVXFSCTL_DEBUG_NOP, &magic), 0);
}

TEST_F(FileControls, AgentServedControlsNeedAnAgentServedNode) {
  uint32_t value = 0x30010;
  // The folder is neither a proxy nor served by the agent, so both commands must refuse it though
  // the value passed is a readable word.
  EXPECT_EQ(ioctl(at("/dir"), KVXFSCTL_SET_FILE_CONTROL_OPTION, &value), EINVAL);  // no proxy
  EXPECT_EQ(ioctl(at("/dir"), KVXFSCTL_INVALIDATE_CACHE, &value), EINVAL);         // not agent-served
}

}  // namespace
}  // namespace ctl_test
