/*
 * Builds a mount record in memory with a root folder, so that tests can drive the node cache
 * directly. A global test environment opens the iconv handles before the first test, because names
 * are converted when nodes are created. The constructor sets up the cache before it allocates the
 * root, and the helpers then grow the tree below that root. The destructor ends the cache first
 * and only then drops the device entry and the mutex.
 */
#include "node_fixture.h"

#include <cstring>

#include <jexkern/kern_utf8.h>

namespace node_test {

namespace {
// Names are converted through the kernel interface's iconv handles, which
// the mount program opens at start.
class IconvEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_EQ(stub_iconv_open(), 0); }
  void TearDown() override { stub_iconv_close(); }
};
// The initialiser registers the environment before main runs; googletest then owns and deletes it.
[[maybe_unused]] ::testing::Environment* const kIconv = ::testing::AddGlobalTestEnvironment(new IconvEnvironment);
}  // namespace

Volume::Volume(uint32_t medium, uint8_t volume_type, bool with_vnodes) {
  m_.logical_block_size = 2048;
  m_.logical_sector_size = 2048;
  m_.medium_type = medium;
  m_.volume_type_code = volume_type;
  m_.num_slots = 4;
  pthread_mutex_init(&m_.lvid_mutex, nullptr);
  m_.lvid._lvid_use.unique_id = 16;
  strcpy(m_.product_serial, "TESTSERIAL");
  EXPECT_EQ(kvxudfsr_cache_setup(&m_), 0);
  auto* r = kvxudfsr_cache_alloc_node(&m_, nullptr, nullptr, 0, UDF_FILE_CHAR_DIR, 0x110, KVXUDFSR_NODE_TYPE_UDF);
  r->objid = KVXUDFSR_ROOT_OBJID;
  r->udf_data->link_count = 1;
  m_.root_node = r;
  m_.num_dirs = 1;
  if (with_vnodes) {
    m_.host_mount = &host_;
    auto dev = std::make_shared<vnode>();
    devroot_ = std::make_shared<Entry>("devvp", nullptr, dev);
    // A raw back pointer: devroot_ must keep the entry alive.
    dev->v_entry = devroot_.get();
    fuse_set_devroot(devroot_);
  }
}

Volume::~Volume() {
  kvxudfsr_cache_term(&m_);
  if (devroot_) {
    fuse_set_devroot(nullptr);
    devroot_.reset();
  }
  pthread_mutex_destroy(&m_.lvid_mutex);
}

kvxudfsr_cache_node* Volume::make(kvxudfsr_cache_node* parent, const std::string& name, bool dir, int* err) {
  kvxudfsr_cache_node* n = nullptr;
  int discarded = 0;
  const int e = kvxudfsr_cache_create_udf_node(parent, const_cast<char*>(name.c_str()), name.size(), 0,
                                               dir ? UDF_FILE_CHAR_DIR : 0, 0644, &n, 0, &discarded);
  if (err) *err = e;
  // Creation hands the node back locked. Without this unlock other threads would block on it.
  if (e == 0) kvxudfsr_cache_unlock_node(n);
  return e == 0 ? n : nullptr;
}

kvxudfsr_cache_node* Volume::chain(int depth) {
  kvxudfsr_cache_node* at = root();
  // A depth of 0 gives the root, and a failed creation ends the loop with null.
  for (int i = 1; i <= depth && at; ++i) at = make(at, "d" + std::to_string(i), true);
  return at;
}

std::string repeat(const std::string& ch, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += ch;
  return s;
}

}  // namespace node_test
