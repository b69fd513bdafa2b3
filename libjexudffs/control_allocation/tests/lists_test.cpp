// Node, hash and salvage lists over a mounted volume, through the caller's
// shared-memory objects as the tools read them.
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "alloc_rig.h"

namespace ctl_alloc_test {
namespace {

// Drives the node-list, hash and salvage-list controls over a freshly mounted volume holding /d1,
// /d1/sub and four small files. The helpers put the path into a shared-memory object, issue the
// control and read the results back from that same object, so request and answer share one buffer.
// Tests compare the returned records with the cache nodes' own unique ids and with the counters of
// the mounted volume. Folders have to exist before the files placed in them, and a salvage list
// installed by a test belongs to the fixture until teardown.
class Lists : public AllocRig {
 protected:
  void SetUp() override {
    mount_volume();
    for (const char* d : {"/d1", "/d1/sub"}) ASSERT_EQ(make(d, true), 0);
    for (const char* f : {"/d1/f1", "/d1/f2", "/f3", "/d1/sub/f4"}) ASSERT_EQ(make(f, false), 0);
  }
  void TearDown() override {
    // The list is the test's; the volume must not free it.
    free(record() ? record()->salvage_file_info_list : nullptr);
    // Cleared before the base teardown runs, which would otherwise find a pointer to memory
    // already freed. A null record means there is no mounted volume to clean up.
    if (record()) record()->salvage_file_info_list = nullptr;
    AllocRig::TearDown();
  }
  uint64_t uid(const std::string& path) { return node_of(path)->udf_data->efe.unique_id; }

  struct NodeList {
    int err;
    uint32_t count, returned;
    std::vector<uint8_t> bytes;
  };
  // The object must hold the path going in as well as the entries coming out, so it takes the
  // larger of the two sizes; with a buffer of 0 it is still long enough for the path. PathLength
  // counts the terminating NUL.
  NodeList node_list(bool children, const std::string& path, uint32_t buffer) {
    Shm shm(std::max<size_t>(buffer, path.size() + 1));
    shm.write(path.c_str(), path.size() + 1);
    KVXFS_NODE_LIST rec{};
    rec.PathLength = static_cast<uint32_t>(path.size() + 1);
    rec.BufferLength = buffer;
    shm.name_into(rec.shm_name, sizeof rec.shm_name);
    NodeList out{};
    out.err = call_released(children ? kvxudfsr_kvxfsctrl_get_child_node_list : kvxudfsr_kvxfsctrl_get_file_node_list,
                            &rec);
    out.count = rec.NodeCount;
    out.returned = rec.ReturnedEntries;
    out.bytes = shm.read(buffer);
    return out;
  }
  struct HashList {
    int err;
    uint32_t total, bytes, copied;
    std::vector<uint8_t> data;
  };
  // Scope 0 asks for a single file, 1 for a folder with its direct children and 2 for the whole
  // subtree. As in node_list, the path and the entries use the same object.
  HashList hash_list(uint8_t scope, const std::string& path, uint32_t buffer) {
    Shm shm(std::max<size_t>(buffer, path.size() + 1));
    shm.write(path.c_str(), path.size() + 1);
    KVXFS_HASH_LIST rec{};
    rec.SearchScope = scope;
    rec.PathLength = static_cast<uint32_t>(path.size() + 1);
    rec.BufferLength = buffer;
    shm.name_into(rec.shm_name, sizeof rec.shm_name);
    HashList out{};
    out.err = call_released(kvxudfsr_kvxfsctrl_get_hash_list, &rec);
    out.total = rec.TotalEntries;
    out.bytes = rec.TotalBytes;
    out.copied = rec.EntriesCopied;
    out.data = shm.read(buffer);
    return out;
  }
  // The hash bytes travel through the shared-memory object. The extra byte keeps that object from
  // having size zero when the value is empty.
  int add_hash(const std::string& path, uint16_t type, const std::vector<uint8_t>& value) {
    Shm shm(value.size() + 1);
    if (!value.empty()) shm.write(value.data(), value.size());
    KVXFS_ADD_FILE_HASH_INFO rec{};
    rec.HashType = type;
    rec.HashLength = static_cast<uint16_t>(value.size());
    rec.HashValue = 1;
    shm.name_into(rec.shm_name, sizeof rec.shm_name);
    return call(kvxudfsr_kvxfsctrl_add_file_hash_info, node_of(path), &rec);
  }
};

TEST_F(Lists, FileNodeListCountsAndListsTheSubtree) {
  const uint32_t objects = record()->num_files + record()->num_dirs;
  // A zero-length buffer asks for the count alone: the call succeeds and returns no entries.
  NodeList counted = node_list(false, "/", 0);
  ASSERT_EQ(counted.err, 0);
  EXPECT_EQ(counted.count, objects);
  EXPECT_EQ(counted.returned, 0u);
  // All nodes were unlocked again: a lock of the whole tree succeeds.
  ASSERT_EQ(kvxudfsr_cache_lock_all_nodes(record(), 500), 0);
  kvxudfsr_cache_unlock_all_nodes(record());

  const uint32_t size = sizeof(KVXFS_FILE_NODE_INFO);
  // The trailing slash is accepted, and room for 20 entries means the buffer does not limit the
  // result.
  NodeList all = node_list(false, "/d1/", 20 * size);
  ASSERT_EQ(all.err, 0) << log_text();
  ASSERT_EQ(all.returned, 5u);  // d1, its three children, f4 below sub
  std::vector<KVXFS_FILE_NODE_INFO> e(all.returned);
  memcpy(e.data(), all.bytes.data(), e.size() * size);
  // Only the starting folder has a fixed place, the first; the entries after it are compared as a
  // set, so their order is left open.
  EXPECT_STREQ(e[0].Name, "d1");
  EXPECT_EQ(e[0].UniqueId, uid("/d1"));
  EXPECT_EQ(e[0].ParentUniqueId, uid("/"));
  EXPECT_EQ(e[0].Attributes & KVXFS_FILE_NODE_DIRECTORY, KVXFS_FILE_NODE_DIRECTORY);
  std::set<std::string> names;
  for (const auto& x : e) names.insert(x.Name);
  EXPECT_EQ(names, (std::set<std::string>{"d1", "f1", "f2", "sub", "f4"}));
  for (const auto& x : e)
    if (std::string(x.Name) == "f4") EXPECT_EQ(x.ParentUniqueId, uid("/d1/sub"));

  // Room for two of the seven objects: a short buffer cuts the list without an error.
  NodeList root = node_list(false, "/", 2 * size);
  ASSERT_EQ(root.err, 0);
  EXPECT_EQ(root.returned, 2u);
  KVXFS_FILE_NODE_INFO first{};
  memcpy(&first, root.bytes.data(), size);
  EXPECT_STREQ(first.Name, "/");
  // The root has no parent, which is reported as id 0.
  EXPECT_EQ(first.ParentUniqueId, 0u);

  EXPECT_EQ(node_list(false, "/no/such", 2 * size).err, EINVAL);
}

TEST_F(Lists, ChildNodeListOfAFolderAndOfAFile) {
  const uint32_t size = sizeof(KVXFS_FILE_NODE_INFO_EX);
  NodeList two = node_list(true, "/d1", 2 * size);
  ASSERT_EQ(two.err, 0) << log_text();
  // The count covers d1, f1, f2 and sub, whatever the buffer holds; f4 is a level deeper and is
  // left out.
  EXPECT_EQ(two.count, 4u);
  EXPECT_EQ(two.returned, 2u);
  KVXFS_FILE_NODE_INFO_EX e[2];
  memcpy(e, two.bytes.data(), sizeof e);
  EXPECT_STREQ(e[0].Name, "d1");
  // Which child comes first is not fixed, so only its parent is checked.
  EXPECT_EQ(e[1].ParentUniqueId, uid("/d1"));
  EXPECT_GT(e[0].ModificationSeconds, 0);

  NodeList file = node_list(true, "/f3", 4 * size);
  ASSERT_EQ(file.err, 0);
  // A file has no children, so its list is the file itself.
  EXPECT_EQ(file.count, 1u);
  EXPECT_EQ(file.returned, 1u);
  KVXFS_FILE_NODE_INFO_EX f{};
  memcpy(&f, file.bytes.data(), size);
  EXPECT_STREQ(f.Name, "f3");
  EXPECT_EQ(f.UniqueId, uid("/f3"));
  EXPECT_EQ(f.Attributes & KVXFS_FILE_NODE_DIRECTORY, 0u);
}

TEST_F(Lists, HashesAreAddedListedRemovedAndKeptAcrossARemount) {
  const std::vector<uint8_t> value = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
  ASSERT_EQ(add_hash("/d1/f1", 3, value), 0) << log_text();
  EXPECT_EQ(add_hash("/d1/f1", 3, value), EINVAL) << "one hash per file";
  EXPECT_EQ(add_hash("/d1", 3, value), EISDIR);
  // With 2048-byte blocks the entry and its framing fit up to 1736 bytes.
  EXPECT_EQ(add_hash("/d1/f2", 1, std::vector<uint8_t>(1737, 0xAB)), EINVAL);
  // This also shows that the refused 1737-byte attempt left nothing behind, since a file takes
  // just one hash.
  EXPECT_EQ(add_hash("/d1/f2", 1, std::vector<uint8_t>(1736, 0xAB)), 0);

  // The folder and its direct children: d1, f1, f2, sub.
  HashList h = hash_list(1, "/d1", 4096);
  ASSERT_EQ(h.err, 0) << log_text();
  EXPECT_EQ(h.total, 4u);
  EXPECT_EQ(h.copied, 4u);
  // A node without a hash still yields a bare 16-byte head. So d1 and sub give 16 each, f1 gives
  // 16 + 20 = 36 and f2 gives 1752, together 1820 bytes.
  EXPECT_EQ(h.bytes, 16u + 36u + (1736u + 16u) + 16u);
  // Find f1's entry and check its value.
  size_t at = 0;
  bool seen = false;
  // The bound makes sure a whole head lies within the reported bytes before it is copied out.
  while (at + 16 <= h.bytes) {
    KVXFS_HASH_ENTRY head{};
    memcpy(&head, h.data.data() + at, sizeof head);
    // The header word packs the value's length in its upper 16 bits and the hash type in its lower
    // 16.
    const uint32_t len = head.Header >> 16;
    if (head.UniqueId == uid("/d1/f1")) {
      seen = true;
      EXPECT_EQ(head.Header & 0xFFFF, 3u);
      EXPECT_EQ(len, value.size());
      EXPECT_EQ(std::vector<uint8_t>(h.data.begin() + at + 16, h.data.begin() + at + 16 + len), value);
    }
    // Entries start on 4-byte boundaries: a 20-byte value advances by 39 & ~3 = 36, and a 17-byte
    // value would also advance by 36.
    at += (len + 16 + 3) & ~3u;
  }
  EXPECT_TRUE(seen);
  // A buffer too small: totals tell the size needed.
  HashList small = hash_list(2, "/", 40);
  ASSERT_EQ(small.err, 0);
  // Forty bytes hold at most two bare heads, fewer than the seven entries counted.
  EXPECT_LT(small.copied, small.total);
  EXPECT_EQ(small.total, 7u);  // root, d1, sub, f1, f2, f3, f4
  EXPECT_EQ(hash_list(0, "/d1", 4096).err, EINVAL) << "scope file on a folder";
  EXPECT_EQ(hash_list(1, "/f3", 4096).err, EINVAL) << "scope folder on a file";
  EXPECT_EQ(hash_list(3, "/", 4096).err, EINVAL);

  // Indexes start at 0 and a file has one hash, so index 1 is refused.
  KVXFS_REMOVE_FILE_HASH_INFO rm{1};
  EXPECT_EQ(call(kvxudfsr_kvxfsctrl_remove_file_hash_info, node_of("/d1/f2"), &rm), EINVAL);
  rm.Index = 0;
  EXPECT_EQ(call(kvxudfsr_kvxfsctrl_remove_file_hash_info, node_of("/d1/f2"), &rm), 0);

  // From here the hashes must come from the disc. Nodes are looked up by path again, because the
  // earlier cache is gone.
  remount();
  Shm shm(256);
  KVXFS_HASH_LIST rec{};
  rec.BufferLength = 256;
  shm.name_into(rec.shm_name, sizeof rec.shm_name);
  ASSERT_EQ(call(kvxudfsr_kvxfsctrl_get_file_hash_info, node_of("/d1/f1"), &rec), 0) << log_text();
  EXPECT_EQ(rec.TotalEntries, 1u);
  EXPECT_EQ(rec.TotalBytes, 36u);
  const auto got = shm.read(36);
  EXPECT_EQ(std::vector<uint8_t>(got.begin() + 16, got.end()), value);
  ASSERT_EQ(call(kvxudfsr_kvxfsctrl_get_file_hash_info, node_of("/d1/f2"), &rec), 0);
  EXPECT_EQ(rec.TotalBytes, 16u) << "the removed hash stays removed";
}

// One salvage-list entry: a 24-byte head and whole sectors.
std::vector<uint8_t> salvage_entry(uint32_t sector, uint64_t parent, uint64_t file, bool unsupported) {
  // Three sectors follow the head. The parent's id lies 200 bytes into the first (24 + 200 = 224)
  // and the file's id 200 bytes into the third; byte 15 of the head marks an unsupported kind.
  std::vector<uint8_t> e(24 + sector * 3, 0);
  e[15] = unsupported ? 1 : 0;
  memcpy(e.data() + 224, &parent, 8);
  memcpy(e.data() + 2 * sector + 224, &file, 8);
  return e;
}

TEST_F(Lists, SalvageListAndFileNames) {
  KVXFS_SALVAGE_FILE_INFO_LIST list{};
  // A marker value: without a list the call succeeds and leaves this field as the caller set it.
  list.TotalLength = 77;
  ASSERT_EQ(call_released(kvxudfsr_kvxfsctrl_get_salvage_file_info_list, &list), 0);
  EXPECT_EQ(list.TotalOfFileInfoNum, 0u);
  EXPECT_EQ(list.TotalLength, 77u);
  kvxfs_rec_req_file_info name{};
  EXPECT_EQ(call_released(kvxudfsr_kvxfsctrl_get_salvage_filename, &name), EINVAL);

  const uint32_t s = record()->logical_sector_size;
  // Eight bytes are kept for the list head, the entry count and then the total length, which
  // includes the head itself.
  std::vector<uint8_t> bytes(8);
  for (const auto& e : {salvage_entry(s, uid("/d1"), uid("/d1/f2"), false), salvage_entry(s, 0, 0, true)})
    bytes.insert(bytes.end(), e.begin(), e.end());
  const uint32_t count = 2, total = static_cast<uint32_t>(bytes.size());
  memcpy(bytes.data(), &count, 4);
  memcpy(bytes.data() + 4, &total, 4);
  // Allocated with malloc because TearDown releases it with free; bytes stays as the reference for
  // the comparisons.
  auto* copy = static_cast<uint8_t*>(malloc(bytes.size()));
  memcpy(copy, bytes.data(), bytes.size());
  record()->salvage_file_info_list = copy;
  record()->salvage_file_info_list_size = total;

  list = {};
  ASSERT_EQ(call_released(kvxudfsr_kvxfsctrl_get_salvage_file_info_list, &list), 0);
  EXPECT_EQ(list.TotalOfFileInfoNum, 2u);
  EXPECT_EQ(list.TotalLength, total);
  Shm shm(total);
  // TotalLength still holds the total from the previous call and now serves as the length
  // requested.
  list.CopyRequest = 1;
  shm.name_into(list.shm_name, sizeof list.shm_name);
  ASSERT_EQ(call_released(kvxudfsr_kvxfsctrl_get_salvage_file_info_list, &list), 0);
  // The copy starts after the 8-byte head, so the object receives total - 8 bytes.
  EXPECT_EQ(shm.read(total - 8), std::vector<uint8_t>(bytes.begin() + 8, bytes.end()));
  list.TotalLength = total + 1;
  EXPECT_EQ(call_released(kvxudfsr_kvxfsctrl_get_salvage_file_info_list, &list), EINVAL)
      << "nothing beyond the list";

  Shm path(64);
  name = {};
  name.Index = 0;
  // PathSize goes in as the room available and comes back as the path's length with its NUL, here
  // 7. It must therefore be set again before the next call.
  name.PathSize = 64;
  path.name_into(name.shm_name, sizeof name.shm_name);
  ASSERT_EQ(call_released(kvxudfsr_kvxfsctrl_get_salvage_filename, &name), 0) << log_text();
  EXPECT_EQ(name.TotalCount, 2u);
  EXPECT_EQ(name.UniqueId, uid("/d1/f2"));
  EXPECT_EQ(name.PathSize, sizeof "/d1/f2");
  const auto p = path.read(name.PathSize);
  EXPECT_STREQ(reinterpret_cast<const char*>(p.data()), "/d1/f2");

  name.Index = 1;
  name.PathSize = 64;
  ASSERT_EQ(call_released(kvxudfsr_kvxfsctrl_get_salvage_filename, &name), 0);
  EXPECT_EQ(name.PathSize, 0u) << "an entry of an unsupported kind has no path";
  name.Index = 2;
  EXPECT_EQ(call_released(kvxudfsr_kvxfsctrl_get_salvage_filename, &name), EINVAL);

  // A head that claims more entries than the list holds reads nothing
  // beyond it.
  const uint32_t three = 3;
  memcpy(copy, &three, 4);
  name.Index = 2;
  EXPECT_EQ(call_released(kvxudfsr_kvxfsctrl_get_salvage_filename, &name), EINVAL);
  // The head now overstates the length too, while the size kept in the volume's record is still
  // the real one; entry 1 lies within that and is still found.
  const uint32_t longer = total + 4096;
  memcpy(copy + 4, &longer, 4);
  name.Index = 1;
  EXPECT_EQ(call_released(kvxudfsr_kvxfsctrl_get_salvage_filename, &name), 0);
}

}  // namespace
}  // namespace ctl_alloc_test
