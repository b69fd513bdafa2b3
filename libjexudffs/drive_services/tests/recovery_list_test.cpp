// The recovery-required list in the cartridge memory and the mount's table,
// through the controls, over the real driver.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "cartridge_fixture.h"
#include "internal.h"
#include "kvxudfsr/descriptors.h"
#include "kvxudfsr/node.h"

namespace drive_services_test {
namespace {

// Registers and clears files in the recovery-required list and checks that the mount's table and
// the 1500h value on the drive agree. The fixture builds a small tree of cache nodes by hand, a
// root with files 100 to 119, and runs the mount-time fill so that a valid value exists before the
// first change. The controls look files up by unique id in that tree, and listed_on_drive() then
// reads the list back independently of the mount's table.
class RecoveryList : public CartridgeTest {
 protected:
  void SetUp() override {
    CartridgeTest::SetUp();
    // The next unique id lies above all the files made below, so none of them looks like an id
    // still to be handed out.
    mp->lvid._lvid_use.unique_id = 1000;
    root_ = node(nullptr, "", 0);
    mp->root_node = root_;
    for (uint64_t id = 100; id < 120; ++id) node(root_, "file" + std::to_string(id), id);
    // The CM copy as the mount leaves it.
    int ro = 0;
    ASSERT_EQ(kvxudfsr_read_write_attribute_for_mount(mp, &ro, nullptr), 0);
  }

  // Links a hand-made node into the tree. The deques own the nodes, their UDF data and their
  // names: adding at the end of a deque does not move existing elements, so the raw pointers
  // stored here stay valid as the tree grows. A vector would break them on reallocation.
  kvxudfsr_cache_node* node(kvxudfsr_cache_node* parent, const std::string& name, uint64_t id) {
    nodes_.emplace_back();
    kvxudfsr_cache_node* n = &nodes_.back();
    udf_.emplace_back();
    n->udf_data = &udf_.back();
    n->udf_data->efe.unique_id = id;
    n->unique_id = id;
    names_.push_back(name);
    n->vfs_name = names_.back().data();
    n->parent = parent;
    n->kvxudfsrmp = mp;
    if (!parent) n->file_char = UDF_FILE_CHAR_DIR;
    // The child list must be initialised before a later call can insert into it with this node as
    // parent.
    TAILQ_INIT(&n->name_alist);
    if (parent) TAILQ_INSERT_TAIL(&parent->name_alist, n, name_alist_link);
    return n;
  }

  int do_register(uint64_t id) { return kvxudfsr_kvxfsctrl_register_recovery_required_file(mp, &id, nullptr); }
  int do_clear(uint64_t id) { return kvxudfsr_kvxfsctrl_clear_recovery_required_file(mp, &id, nullptr); }

  // Count byte and listed ids as the drive holds them.
  std::vector<uint32_t> listed_on_drive() {
    const std::vector<uint8_t> v = vuvi_on_drive();
    EXPECT_EQ(v.size(), 128u);
    std::vector<uint32_t> ids;
    // Byte 67 is the count and the ids follow from byte 68, four bytes each, big-endian. Fourteen
    // ids take 56 bytes and end just before byte 124.
    for (int i = 0; i < v[67]; ++i) ids.push_back(kvxudfsr::get_be32(v.data() + 68 + 4 * i));
    const uint32_t crc = kvxudfsr_calc_udf_crc(v.data(), 126);
    // The CRC is in bytes 126 and 127, the low half of the word at 124, so the mask drops the two
    // bytes before it.
    EXPECT_EQ(kvxudfsr::get_be32(v.data() + 124) & 0xFFFF, crc & 0xFFFF) << "CRC";
    return ids;
  }

  kvxudfsr_cache_node* root_ = nullptr;

 private:
  std::deque<kvxudfsr_cache_node> nodes_;
  std::deque<kvxudfsr_udf_data> udf_;
  std::deque<std::string> names_;
};

// Fills the list to its limit with ids 100 to 113. Registering 105 again succeeds even when the
// list is full, because it needs no new entry, while 114 gets ENOBUFS and changes nothing.
TEST_F(RecoveryList, FifteenthFileIsRefusedAndTheListStaysAtFourteen) {
  std::vector<uint32_t> expected;
  for (uint64_t id = 100; id < 114; ++id) {
    ASSERT_EQ(do_register(id), 0);
    expected.push_back(static_cast<uint32_t>(id));
  }
  EXPECT_EQ(do_register(105), 0);  // already listed
  EXPECT_EQ(do_register(114), ENOBUFS);
  EXPECT_EQ(mp->recovery_req_count, 14u);
  EXPECT_EQ(listed_on_drive(), expected);
}

// The list has no gaps: 103 moves from index 2 to index 1 both on the drive and in the node table,
// and the freed last place becomes null.
TEST_F(RecoveryList, ClearingTheMiddleEntryMovesTheThirdUp) {
  for (uint64_t id : {101, 102, 103}) ASSERT_EQ(do_register(id), 0);
  ASSERT_EQ(do_clear(102), 0);
  EXPECT_EQ(listed_on_drive(), (std::vector<uint32_t>{101, 103}));
  EXPECT_EQ(mp->recovery_req_count, 2u);
  EXPECT_EQ(mp->recovery_req_nodes[1]->unique_id, 103u);
  EXPECT_EQ(mp->recovery_req_nodes[2], nullptr);
}

// The errors differ by cause. Registering an id with no node gives ENOENT; clearing an id that is
// not listed gives EINVAL, even when the file exists.
TEST_F(RecoveryList, UnknownFiles) {
  EXPECT_EQ(do_register(5000), ENOENT);
  EXPECT_EQ(do_clear(101), EINVAL);
  ASSERT_EQ(do_register(101), 0);
  EXPECT_EQ(do_clear(102), EINVAL);
  EXPECT_EQ(listed_on_drive(), (std::vector<uint32_t>{101}));
}

// An empty list is a success with a count of 0. Otherwise a caller asks twice: first without a
// shared-memory name to learn the size, 9 for "/file108" with its zero, then with a name to
// receive the path.
TEST_F(RecoveryList, PathOfAListedFileGoesToSharedMemory) {
  kvxfs_rec_req_file_info info{};
  EXPECT_EQ(kvxudfsr_kvxfsctrl_get_recovery_required_file_info(mp, &info, nullptr), 0);
  EXPECT_EQ(uint32_t{info.TotalCount}, 0u);
  ASSERT_EQ(do_register(107), 0);
  ASSERT_EQ(do_register(108), 0);

  info = {};
  info.Index = 1;
  ASSERT_EQ(kvxudfsr_kvxfsctrl_get_recovery_required_file_info(mp, &info, nullptr), 0);
  EXPECT_EQ(uint32_t{info.TotalCount}, 2u);
  EXPECT_EQ(uint64_t{info.UniqueId}, 108u);
  EXPECT_EQ(uint32_t{info.PathSize}, std::string("/file108").size() + 1);

  const std::string name = "/jexudffs-rec-test-" + std::to_string(getpid());
  const int fd = shm_open(name.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  std::strcpy(info.shm_name, name.c_str());
  info.PathSize = 6;  // cut to five characters and a zero
  ASSERT_EQ(kvxudfsr_kvxfsctrl_get_recovery_required_file_info(mp, &info, nullptr), 0);
  // The test never sizes the new object, so the mapped page is readable just because the control
  // has given the object a length.
  auto* map = static_cast<char*>(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0));
  ASSERT_NE(map, MAP_FAILED);
  EXPECT_EQ(std::string(map), "/file");
  munmap(map, 4096);
  close(fd);
  shm_unlink(name.c_str());

  // With two entries the valid indexes are 0 and 1.
  info.Index = 2;
  EXPECT_EQ(kvxudfsr_kvxfsctrl_get_recovery_required_file_info(mp, &info, nullptr), EINVAL);
}

// A listed file the volume no longer has (its entry never reached the disc)
// stays listed across the mount, by its id and with an empty path, until it
// is cleared; the next unique id moves past it. Ids the volume never hands
// out (below 16) are dropped.
TEST_F(RecoveryList, MountKeepsFilesThatAreGoneUntilCleared) {
  for (uint64_t id : {101, 102, 103}) ASSERT_EQ(do_register(id), 0);
  // Unlinking hides the files from a lookup, but the nodes stay alive in the fixture's deque.
  TAILQ_REMOVE(&root_->name_alist, mp->recovery_req_nodes[1], name_alist_link);
  TAILQ_REMOVE(&root_->name_alist, mp->recovery_req_nodes[2], name_alist_link);
  // 103 was handed out, but the volume's next id on the disc is older.
  mp->lvid._lvid_use.unique_id = 103;
  // Id 7 becomes the fourth entry, and the fill below must drop it and bring the count back to 3.
  node(root_, "reserved", 7);
  ASSERT_EQ(do_register(7), 0);
  int ro = 0;
  ASSERT_EQ(kvxudfsr_read_write_attribute_for_mount(mp, &ro, nullptr), 0);
  EXPECT_EQ(listed_on_drive(), (std::vector<uint32_t>{101, 102, 103}));
  ASSERT_EQ(mp->recovery_req_count, 3u);
  EXPECT_NE(mp->recovery_req_nodes[0], nullptr);
  // The entry of a missing file keeps its id but has a null node, so code that walks the table
  // must allow for null.
  EXPECT_EQ(mp->recovery_req_nodes[1], nullptr);
  EXPECT_GT(mp->lvid._lvid_use.unique_id, 103u) << "a new file could take a listed id";

  for (uint32_t index : {1u, 2u}) {
    kvxfs_rec_req_file_info info{};
    info.Index = index;
    ASSERT_EQ(kvxudfsr_kvxfsctrl_get_recovery_required_file_info(mp, &info, nullptr), 0) << index;
    EXPECT_EQ(uint32_t{info.TotalCount}, 3u);
    EXPECT_EQ(uint64_t{info.UniqueId}, 101u + index);
    EXPECT_EQ(uint32_t{info.PathSize}, 1u) << "an empty path";
  }
  // Clearing works by id, with no node to go by, and a second attempt finds nothing.
  ASSERT_EQ(do_clear(102), 0);
  ASSERT_EQ(do_clear(102), EINVAL);
  EXPECT_EQ(listed_on_drive(), (std::vector<uint32_t>{101, 103}));
  // A second fill must neither bring 102 back nor lose 103, which is still missing from the tree.
  ASSERT_EQ(kvxudfsr_read_write_attribute_for_mount(mp, &ro, nullptr), 0);
  EXPECT_EQ(listed_on_drive(), (std::vector<uint32_t>{101, 103}));
  EXPECT_EQ(mp->recovery_req_ids[1], 103u);
}

}  // namespace
}  // namespace drive_services_test
