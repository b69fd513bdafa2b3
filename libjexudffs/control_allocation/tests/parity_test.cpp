// Parity controls over a mounted volume: the companion set up while the
// file is open for writing, its extents added through its proxy, its data
// put on the disc; then its name, extents and bytes read back by the tools'
// controls, before and after a flush and a new mount.
#include <cstring>
#include <string>
#include <vector>

#include "alloc_rig.h"
#include "kvxudfsr/parity_info.h"
#include "kvxudfsr/vfsops.h"

namespace ctl_alloc_test {
namespace {

constexpr uint32_t kBlock = 2048;
constexpr uint32_t kParityBlocks = 96;  // three 64 KiB units

uint8_t parity_byte(uint64_t offset) { return static_cast<uint8_t>(offset * 13 + (offset >> 16)); }

class Parity : public AllocRig {
 protected:
  KVXFS_SETUP_PARITY setup_record(const char* name = nullptr) {
    KVXFS_SETUP_PARITY r{};
    strncpy(r.ParityName, name ? name : record()->parity_stream_id, sizeof r.ParityName - 1);
    r.NameLength = static_cast<uint32_t>(strlen(r.ParityName));
    return r;
  }
  std::vector<uint8_t> parity_bytes(uint32_t blocks) {
    std::vector<uint8_t> data(uint64_t{blocks} * kBlock);
    for (size_t i = 0; i < data.size(); ++i) data[i] = parity_byte(i);
    return data;
  }
  // A file written with parity: open, set up, extents of the data and the
  // parity added, parity bytes on the disc, closed.
  Node* file_with_parity(const std::string& path, uint32_t* parity_lbn) {
    EXPECT_EQ(make(path, false), 0);
    vnode_t vp = at(path);
    Node* f = static_cast<Node*>(vnode_fsnode(vp));
    EXPECT_EQ(open_file(vp, kFRead | kFWrite), 0) << log_text();
    Node* proxy = f->proxy;
    EXPECT_NE(proxy, nullptr);
    if (!proxy) return f;
    KVXFS_SETUP_PARITY s = setup_record();
    EXPECT_EQ(call(kvxudfsr_kvxfsctrl_setup_parity, proxy, &s), 0) << log_text();
    Node* parity_proxy = proxy->parity_node;
    EXPECT_NE(parity_proxy, nullptr);
    if (!parity_proxy) return f;

    const uint32_t b = nwa();
    KVXFS_SPACE_ENTRY r{0, b, 32 + kParityBlocks};
    EXPECT_EQ(call(kvxudfsr_kvxfsctrl_reserve_write_range, record()->root_node, &r), 0) << log_text();
    proxy->attributes |= KVXUDFSR_NODE_ATTR_MANUAL_ALLOCATION;
    parity_proxy->attributes |= KVXUDFSR_NODE_ATTR_MANUAL_ALLOCATION;
    std::vector<KVXFS_SPACE_ENTRY> body = {{0, b, 32}}, parity = {{0, b + 32, kParityBlocks}};
    kvxfs_space_entries_buf rec{};
    rec.SpaceEntries = reinterpret_cast<uintptr_t>(body.data());
    rec.TotalSpaceCount = 1;
    EXPECT_EQ(call(kvxudfsr_kvxfsctrl_add_file_allocation, proxy, &rec), 0) << log_text();
    rec.SpaceEntries = reinterpret_cast<uintptr_t>(parity.data());
    EXPECT_EQ(call(kvxudfsr_kvxfsctrl_add_file_allocation, parity_proxy, &rec), 0) << log_text();
    agent_writes(proxy, std::vector<uint8_t>(32 * kBlock, 0x5A));
    agent_writes(parity_proxy, parity_bytes(kParityBlocks));
    *parity_lbn = b + 32;

    // The tools may not read a parity stream that is being written.
    KVXFS_PARITY_ALLOCATION pa{};
    strcpy(pa.ParityName, record()->parity_stream_id);
    EXPECT_EQ(call(kvxudfsr_kvxfsctrl_get_parity_allocation, f, &pa), EPERM);
    EXPECT_EQ(close_file(vp, kFRead | kFWrite), 0) << log_text();
    return f;
  }
  std::vector<uint8_t> read_parity(Node* f, uint64_t offset, uint64_t size, uint64_t* got, int* err) {
    Shm shm(1);
    KVXFS_PARITY_DATA d{};
    strcpy(d.ParityName, record()->parity_stream_id);
    d.Offset = offset;
    d.ReadSize = size;
    d.pReadDataBuffer = 1;
    shm.name_into(d.shm_name, sizeof d.shm_name);
    *err = call(kvxudfsr_kvxfsctrl_get_parity_data, f, &d);
    *got = d.ReadSize;
    return *err ? std::vector<uint8_t>{} : shm.read(d.ReadSize);
  }
  void expect_parity_readable(Node* f, uint32_t parity_lbn) {
    KVXFS_ALT_STREAM_INFO alt{};
    ASSERT_EQ(call(kvxudfsr_kvxfsctrl_get_alt_stream_info, f, &alt), 0) << log_text();
    EXPECT_EQ(alt.TotalNumOfAlternateStream, 1u);
    EXPECT_STREQ(alt.Name, record()->parity_stream_id);
    EXPECT_EQ(alt.NameSize, strlen(record()->parity_stream_id) + 1);

    KVXFS_PARITY_ALLOCATION pa{};
    strcpy(pa.ParityName, record()->parity_stream_id);
    ASSERT_EQ(call(kvxudfsr_kvxfsctrl_get_parity_allocation, f, &pa), 0) << log_text();
    EXPECT_EQ(uint32_t{pa.TotalSpaceCount}, 1u);
    EXPECT_EQ(uint64_t{pa.TotalLength}, uint64_t{kParityBlocks} * kBlock);
    Shm shm(sizeof(KVXFS_SPACE_ENTRY));
    pa.UseSharedMemory = 1;
    shm.name_into(pa.shm_name, sizeof pa.shm_name);
    ASSERT_EQ(call(kvxudfsr_kvxfsctrl_get_parity_allocation, f, &pa), 0);
    KVXFS_SPACE_ENTRY e{};
    const auto bytes = shm.read(sizeof e);
    memcpy(&e, bytes.data(), sizeof e);
    EXPECT_EQ(e.ZoneId, 0u);
    EXPECT_EQ(e.BlockOffset, parity_lbn);
    EXPECT_EQ(e.NumberOfBlocks, kParityBlocks);

    // An offset inside the first unit and a length that crosses two unit
    // boundaries: three units read, exactly the bytes asked for.
    const uint64_t offset = 0x8000, size = 0x20000;
    uint64_t got = 0;
    int err = 0;
    const auto data = read_parity(f, offset, size, &got, &err);
    ASSERT_EQ(err, 0) << log_text();
    ASSERT_EQ(got, size);
    ASSERT_EQ(data.size(), size);
    for (uint64_t i = 0; i < size; ++i)
      if (data[i] != parity_byte(offset + i)) FAIL() << "byte " << offset + i;

    // Past the end of the stream nothing is read.
    read_parity(f, uint64_t{kParityBlocks} * kBlock + 10, 100, &got, &err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(got, 0u);
    // More than 128 MiB at once, or no buffer, is refused.
    read_parity(f, 0, 0x8000001, &got, &err);
    EXPECT_EQ(err, EPERM);
    // Another stream name is not found.
    KVXFS_PARITY_ALLOCATION other{};
    strcpy(other.ParityName, "*Other_Stream");
    EXPECT_EQ(call(kvxudfsr_kvxfsctrl_get_parity_allocation, f, &other), ENOENT);
  }
};

TEST_F(Parity, SetUpWrittenAndReadBackBeforeAndAfterARemount) {
  mount_volume();
  uint32_t parity_lbn = 0;
  Node* f = file_with_parity("/p.dat", &parity_lbn);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_NE(f->parity_node, nullptr);
  EXPECT_EQ(f->parity_node->parity_owner, f);
  EXPECT_NE(f->parity_node->attributes & KVXUDFSR_NODE_ATTR_HIDDEN, 0u);
  EXPECT_EQ(std::string(f->parity_node->vfs_name), std::string("p.dat#") + record()->parity_stream_id);
  expect_parity_readable(f, parity_lbn);

  remount();
  Node* again = node_of("/p.dat");
  ASSERT_NE(again, nullptr);
  ASSERT_NE(again->parity_node, nullptr) << log_text();
  expect_parity_readable(again, parity_lbn);
}

// On long-track media the parity node is folded into the file's parity
// information at close; the flush writes the stream from it through a
// temporary node, and the new mount folds it again.
TEST_F(Parity, LongTrackMediaKeepTheParityAsInformation) {
  volume_mount_test::Cartridge c;
  c.medium_type = 0xF2;
  mount_volume(c);
  ASSERT_NE(std::string(record()->parity_stream_id).find("_N=516_K=512"), std::string::npos);
  uint32_t parity_lbn = 0;
  Node* f = file_with_parity("/lt.dat", &parity_lbn);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(f->parity_node, nullptr);
  ASSERT_NE(f->parity_info, nullptr);
  EXPECT_EQ(kvxudfsr_cache_parity_info_enabled_decision(f), 1);
  expect_parity_readable(f, parity_lbn);

  remount();
  Node* again = node_of("/lt.dat");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->parity_node, nullptr);
  ASSERT_NE(again->parity_info, nullptr) << log_text();
  expect_parity_readable(again, parity_lbn);

  // Opened again for writing: set-up makes the parity node from the
  // information, and close folds it back.
  vnode_t vp = at("/lt.dat");
  ASSERT_EQ(open_file(vp, kFRead | kFWrite), 0) << log_text();
  KVXFS_SETUP_PARITY s = setup_record();
  ASSERT_EQ(call(kvxudfsr_kvxfsctrl_setup_parity, again->proxy, &s), 0) << log_text();
  ASSERT_NE(again->parity_node, nullptr);
  EXPECT_EQ(kvxudfsr_cache_parity_info_enabled_decision(again), 0);
  EXPECT_EQ(uint64_t{again->parity_node->udf_data->efe.inf_len}, uint64_t{kParityBlocks} * kBlock);
  ASSERT_EQ(close_file(vp, kFRead | kFWrite), 0) << log_text();
  EXPECT_EQ(again->parity_node, nullptr);
  EXPECT_EQ(kvxudfsr_cache_parity_info_enabled_decision(again), 1);
  expect_parity_readable(again, parity_lbn);
}

TEST_F(Parity, SetUpTwiceKeepsOneCompanion) {
  mount_volume();
  ASSERT_EQ(make("/twice.dat", false), 0);
  vnode_t vp = at("/twice.dat");
  Node* f = static_cast<Node*>(vnode_fsnode(vp));
  ASSERT_EQ(open_file(vp, kFRead | kFWrite), 0);
  KVXFS_SETUP_PARITY s = setup_record();
  ASSERT_EQ(call(kvxudfsr_kvxfsctrl_setup_parity, f->proxy, &s), 0) << log_text();
  Node* parity = f->parity_node;
  Node* parity_proxy = f->proxy->parity_node;
  ASSERT_EQ(call(kvxudfsr_kvxfsctrl_setup_parity, f->proxy, &s), 0) << log_text();
  EXPECT_EQ(f->parity_node, parity);
  EXPECT_EQ(f->proxy->parity_node, parity_proxy);
  EXPECT_EQ(close_file(vp, kFRead | kFWrite), 0);
}

// The stream name is what follows the first "#" that a "*" follows, so a
// "#" in the file's own name does not hide it.
TEST_F(Parity, AFileNameWithAHashKeepsItsStreamName) {
  mount_volume();
  ASSERT_EQ(make("/a#b", false), 0);
  vnode_t vp = at("/a#b");
  Node* f = static_cast<Node*>(vnode_fsnode(vp));
  ASSERT_EQ(open_file(vp, kFRead | kFWrite), 0);
  KVXFS_SETUP_PARITY s = setup_record();
  ASSERT_EQ(call(kvxudfsr_kvxfsctrl_setup_parity, f->proxy, &s), 0) << log_text();
  ASSERT_EQ(close_file(vp, kFRead | kFWrite), 0);
  ASSERT_NE(f->parity_node, nullptr);
  EXPECT_EQ(std::string(f->parity_node->vfs_name), std::string("a#b#") + record()->parity_stream_id);
  KVXFS_ALT_STREAM_INFO alt{};
  ASSERT_EQ(call(kvxudfsr_kvxfsctrl_get_alt_stream_info, f, &alt), 0) << log_text();
  EXPECT_STREQ(alt.Name, record()->parity_stream_id);
}

TEST_F(Parity, RefusalsOfTheParityControls) {
  mount_volume();
  ASSERT_EQ(make("/none.dat", false), 0);
  ASSERT_EQ(make("/folder", true), 0);
  Node* plain = node_of("/none.dat");
  // Set up only on the proxy of an open file.
  KVXFS_SETUP_PARITY s = setup_record();
  EXPECT_EQ(call(kvxudfsr_kvxfsctrl_setup_parity, plain, &s), EINVAL);
  EXPECT_EQ(plain->parity_node, nullptr);
  // No parity: no alternate stream, no allocation.
  KVXFS_ALT_STREAM_INFO alt{};
  EXPECT_EQ(call(kvxudfsr_kvxfsctrl_get_alt_stream_info, plain, &alt), EOPNOTSUPP);
  EXPECT_EQ(call(kvxudfsr_kvxfsctrl_get_alt_stream_info, node_of("/folder"), &alt), EINVAL);
  KVXFS_PARITY_ALLOCATION pa{};
  strcpy(pa.ParityName, record()->parity_stream_id);
  EXPECT_EQ(call(kvxudfsr_kvxfsctrl_get_parity_allocation, plain, &pa), ENOENT);
  KVXFS_PARITY_DATA d{};
  strcpy(d.ParityName, record()->parity_stream_id);
  d.ReadSize = 10;
  d.pReadDataBuffer = 1;
  EXPECT_EQ(call(kvxudfsr_kvxfsctrl_get_parity_data, plain, &d), EINVAL);
  d.pReadDataBuffer = 0;
  EXPECT_EQ(call(kvxudfsr_kvxfsctrl_get_parity_data, plain, &d), EPERM);
}

}  // namespace
}  // namespace ctl_alloc_test
