// Paths of nodes, the listing of a folder in unique-id order, the pre-order
// walk and the search by EFE unique id.
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include <jexkern/kern_uio.h>

#include "node_fixture.h"

using node_test::Volume;

namespace {

// Failure comes back as "<error>", which can't be mistaken for a path because paths start with a
// slash. Returning through c_str() cuts the string at the terminator, so the unused rest of the
// buffer doesn't spoil comparisons.
std::string path_of(kvxudfsr_cache_node* n, size_t size = 4096) {
  std::string buf(size, '\0');
  if (kvxudfsr_cache_get_path(n, buf.data(), size) != 0) return "<error>";
  return buf.c_str();
}

TEST(Paths, RootFirstLevelAndDeepNodes) {
  Volume v;
  kvxudfsr_cache_node* a = v.make(v.root(), "a", true);
  kvxudfsr_cache_node* b = v.make(a, "b");
  kvxudfsr_cache_node* deep = v.chain(40);
  EXPECT_EQ(path_of(v.root()), "/");
  // The length includes the terminating zero, hence 2 for "/" and 5 for "/a/b".
  EXPECT_EQ(kvxudfsr_cache_get_full_path_len(v.root()), 2u);
  EXPECT_EQ(path_of(a), "/a");
  EXPECT_EQ(kvxudfsr_cache_get_full_path_len(a), 3u);
  EXPECT_EQ(path_of(b), "/a/b");
  EXPECT_EQ(kvxudfsr_cache_get_full_path_len(b), 5u);
  std::string expected;
  // Nine parts of 3 characters and 31 of 4 give 27 + 124 = 151, so the full length is 152.
  for (int i = 1; i <= 40; ++i) expected += "/d" + std::to_string(i);
  EXPECT_EQ(path_of(deep), expected);
  EXPECT_EQ(kvxudfsr_cache_get_full_path_len(deep), expected.size() + 1);
  // A buffer of exactly the length fits; one byte less does not.
  EXPECT_EQ(path_of(b, 5), "/a/b");
  char small[4];
  EXPECT_EQ(kvxudfsr_cache_get_path(b, small, sizeof small), ENAMETOOLONG);
  // Even the root needs two bytes, the slash and the terminator.
  EXPECT_EQ(kvxudfsr_cache_get_path(v.root(), small, 1), ENAMETOOLONG);
  EXPECT_EQ(path_of(v.root(), 2), "/");
  EXPECT_EQ(kvxudfsr_cache_get_full_path_len(nullptr), 0u);
}

// A decoded directory record. It lives in the unnamed namespace and is a different type from the
// Entry that the fixture holds.
struct Entry {
  uint32_t fileno;
  uint8_t type;
  std::string name;
};

// Lists with a buffer of `size` bytes; entries are appended to `out`.
int list(kvxudfsr_cache_node* dir, int64_t* offset, size_t size, std::vector<Entry>* out, int* count) {
  std::vector<uint8_t> buf(size);
  uio_t uio = uio_create(1, *offset, UIO_SYSSPACE, UIO_READ);
  uio_addiov(uio, buf.data(), size);
  const int err = kvxudfsr_cache_enumerate_children(dir, uio, count, nullptr);
  // What the call left unused tells how many bytes of records it wrote.
  const size_t used = size - static_cast<size_t>(uio_resid(uio));
  *offset = uio_offset(uio);
  uio_free(uio);
  // The fields are the file number at byte 0, the record length at 4, the type at 6, the name
  // length at 8 and the name from 10. They are copied out with memcpy because records of 15 or 19
  // bytes leave the next one unaligned.
  for (size_t at = 0; at < used;) {
    Entry e;
    uint16_t reclen, namelen;
    memcpy(&e.fileno, &buf[at], 4);
    memcpy(&reclen, &buf[at + 4], 2);
    e.type = buf[at + 6];
    memcpy(&namelen, &buf[at + 8], 2);
    e.name.assign(reinterpret_cast<char*>(&buf[at + 10]), namelen);
    out->push_back(e);
    // Stepping by the stored length matters because records are padded: a 3-byte name ends at byte
    // 13 of a 15-byte record.
    at += reclen;
  }
  return err;
}

TEST(Listing, EmptyFolderAndTinyBuffers) {
  Volume v;
  kvxudfsr_cache_node* d = v.make(v.root(), "d", true);
  std::vector<Entry> got;
  int64_t off = 0;
  int n = 0;
  EXPECT_EQ(list(d, &off, 4096, &got, &n), 0);
  EXPECT_EQ(n, 2);
  // Offsets 0 and 1 stand for "." and "..", so 2 means both are done. The next call then returns 0
  // with a count of 0, which is how the end shows.
  EXPECT_EQ(off, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name, ".");
  EXPECT_EQ(got[0].fileno, static_cast<uint32_t>(d->objid));
  EXPECT_EQ(got[1].name, "..");
  EXPECT_EQ(got[1].fileno, static_cast<uint32_t>(KVXUDFSR_ROOT_OBJID));
  EXPECT_EQ(list(d, &off, 4096, &got, &n), 0);
  EXPECT_EQ(n, 0);
  // Room for "." only.
  got.clear();
  off = 0;
  // EINPROGRESS reports that entries remain after the buffer is full. The offset of 1 makes the
  // next call begin with "..".
  EXPECT_EQ(list(d, &off, 15, &got, &n), EINPROGRESS);
  EXPECT_EQ(off, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(list(d, &off, 15, &got, &n), 0);
  EXPECT_EQ(got.back().name, "..");
}

TEST(Listing, UniqueIdOrderResumesAndSkipsInactiveAndHidden) {
  Volume v;
  kvxudfsr_cache_node* d = v.make(v.root(), "d", true);
  std::vector<kvxudfsr_cache_node*> kids;
  for (const char* name : {"zeta", "alpha", "mid", "link", "sub", "hidden", "gone"})
    kids.push_back(v.make(d, name, std::string(name) == "sub"));
  kids[3]->symlink_target = strdup("/target");
  kids[5]->attributes |= KVXUDFSR_NODE_ATTR_HIDDEN;
  // The node is inactive but not yet cleaned up, so the listing itself has to skip it.
  kvxudfsr_cache_inactivate_node(kids[6], 1);
  std::vector<Entry> got;
  int64_t off = 0;
  int n = 0;
  // A buffer of three records at most: the listing resumes by unique id.
  int err;
  // The first call fits ".", ".." and "zeta" in 15 + 15 + 19 = 49 of the 57 bytes. The 8 bytes
  // left are too few for another record, so the next call goes on with "alpha" from the saved
  // offset.
  do {
    err = list(d, &off, 3 * 19, &got, &n);
  } while (err == EINPROGRESS);
  EXPECT_EQ(err, 0);
  std::vector<std::string> names;
  for (size_t i = 2; i < got.size(); ++i) names.push_back(got[i].name);
  EXPECT_EQ(names, (std::vector<std::string>{"zeta", "alpha", "mid", "link", "sub"}));  // creation = id order
  // After the two dot entries, index 2 is "zeta", 5 the link and 6 the folder "sub". The types are
  // the usual dirent values: 10 link, 4 directory, 8 regular file.
  EXPECT_EQ(got[5].type, 10);
  EXPECT_EQ(got[6].type, 4);
  EXPECT_EQ(got[2].type, 8);
  // The offset moves past skipped children too: it ends one above the id of "gone", which was
  // never listed.
  EXPECT_EQ(off, static_cast<int64_t>(kids[6]->unique_id) + 1);
  // Record lengths: 15 for a name of 3 bytes, 19 for 4.
  std::vector<uint8_t> buf(64);
  // Beyond the dot entries an offset is a unique id, so this listing starts at "mid". Its record
  // fills the 15 bytes exactly, and the call still reports EINPROGRESS because "link" and "sub"
  // follow.
  uio_t uio = uio_create(1, static_cast<off_t>(kids[2]->unique_id), UIO_SYSSPACE, UIO_READ);
  uio_addiov(uio, buf.data(), 15);
  EXPECT_EQ(kvxudfsr_cache_enumerate_children(d, uio, &n, nullptr), EINPROGRESS);
  EXPECT_EQ(uio_resid(uio), 0);
  EXPECT_EQ(n, 1);
  uio_free(uio);
}

TEST(Walk, PreOrderVisitsEveryUdfNodeOnce) {
  Volume v;
  std::set<kvxudfsr_cache_node*> all;
  // Folder d<i> gets i children, those with an even number being folders with one leaf. That makes
  // 5 + 10 + 6 = 21 nodes.
  for (int i = 0; i < 5; ++i) {
    kvxudfsr_cache_node* d = v.make(v.root(), "d" + std::to_string(i), true);
    all.insert(d);
    for (int j = 0; j < i; ++j) {
      kvxudfsr_cache_node* e = v.make(d, "e" + std::to_string(j), j % 2 == 0);
      all.insert(e);
      if (j % 2 == 0) all.insert(v.make(e, "leaf"));
    }
  }
  std::map<kvxudfsr_cache_node*, int> seen;
  // Each call takes the previous node and returns the next one, or null at the end. The root is
  // only the starting point and isn't returned, so it is missing from `all`.
  for (kvxudfsr_cache_node* n = kvxudfsr_cache_get_next_node(v.mp(), v.root(), v.root(), 1); n;
       n = kvxudfsr_cache_get_next_node(v.mp(), n, v.root(), 1))
    ++seen[n];
  EXPECT_EQ(seen.size(), all.size());
  // The size is compared first because seen[n] would add a node the walk missed, with a count of
  // 0.
  for (auto* n : all) EXPECT_EQ(seen[n], 1) << n->vfs_name;
  // A walk of a subtree stays inside it.
  kvxudfsr_cache_node* d4 = kvxudfsr_cache_get_node_by_name(v.mp(), v.root(), "d4");
  // Lookup by name returns the node locked.
  kvxudfsr_cache_unlock_node(d4);
  int inside = 0;
  for (kvxudfsr_cache_node* n = kvxudfsr_cache_get_next_node(v.mp(), d4, d4, 1); n;
       n = kvxudfsr_cache_get_next_node(v.mp(), n, d4, 1))
    ++inside;
  // The four children e0 to e3 and the leaves in e0 and e2; d4 itself isn't returned.
  EXPECT_EQ(inside, 6);
  // The search by EFE unique id.
  kvxudfsr_cache_node* leaf = kvxudfsr_cache_get_node_by_name(v.mp(), kvxudfsr_cache_get_node_by_name(v.mp(), d4, "e2"), "leaf");
  ASSERT_NE(leaf, nullptr);
  EXPECT_EQ(kvxudfsr_cache_get_rec_req_file_node(v.root(), leaf->udf_data->efe.unique_id), leaf);
  EXPECT_EQ(kvxudfsr_cache_get_rec_req_file_node(v.root(), 1), nullptr);
  kvxudfsr_cache_unlock_node(leaf);
  // The inner lookup locked "e2" and its pointer wasn't kept, so the lock is released through the
  // leaf's parent.
  kvxudfsr_cache_unlock_node(leaf->parent);
}

}  // namespace
