// The cluster read over the real driver on the virtual drive: direct reads,
// the head cache (a plain folder under JEX_ROOT stands in for the user
// agent's local cache) and the read-ahead thread's two sides. The test maps
// the file's blocks itself, in the block-mapping slot of the kernel interface.
#include <gtest/gtest.h>
#include <jexkern/kern_uio.h>
#include <jexkern/kern_vfs.h>
#include <jexkern/kern_vnops.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "datapath_fixture.h"
#include "jex/platform/paths.h"
#include "kvxudfsr/node.h"
#include "kvxudfsr/lists.h"
#include "kvxudfsr/node_cache.h"
#include "wqd_buf.h"

namespace datapath_test {
namespace {

namespace fs = std::filesystem;
constexpr int64_t kMiB = 1 << 20;
constexpr uint32_t kSector = 2048;

// The file's data lies from this sector on, in one run.
uint32_t g_first_sector = 0;
int g_blockmaps = 0;

int blockmap(void* args) {
  auto* a = static_cast<vnop_blockmap_args*>(args);
  ++g_blockmaps;
  *a->a_bpn = g_first_sector + a->a_foffset / kSector;
  *a->a_run = 64 * kMiB - a->a_foffset;
  return 0;
}

vnode* file_vnode() { return reinterpret_cast<vnode*>(0x7000); }
vnode* other_vnode() { return reinterpret_cast<vnode*>(0x7100); }

// Head cache stand-in: one file per unique id in a folder under JEX_ROOT.
bool g_cache_write_fails = false;
int g_cache_writes = 0;
fs::path head_file(uint64_t uid) {
  char name[32];
  std::snprintf(name, sizeof name, "%llx", static_cast<unsigned long long>(uid));
  // One folder per process: ctest runs the cases of this program side by
  // side under one root.
  const std::string dir = "/var/tmp/headcache-" + std::to_string(getpid());
  return fs::path(jex::platform::host_path(dir)) / name;
}
int head_write(kvxudfsr_cache_node*, uint64_t uid, uint64_t offset, uint32_t length, const void* data,
               uint32_t* count, int* cache_err) {
  ++g_cache_writes;
  if (g_cache_write_fails) return EIO;
  fs::create_directories(head_file(uid).parent_path());
  std::fstream f(head_file(uid), std::ios::binary | std::ios::out | std::ios::trunc);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(static_cast<const char*>(data), length);
  *count = length;
  *cache_err = 0;
  return 0;
}
int head_read(kvxudfsr_cache_node*, uint64_t uid, uint64_t offset, uint32_t length, void* buffer, uint32_t* count,
              int* cache_err) {
  std::ifstream f(head_file(uid), std::ios::binary);
  if (!f) {
    *cache_err = 2;
    return 0;
  }
  f.seekg(static_cast<std::streamoff>(offset));
  f.read(static_cast<char*>(buffer), length);
  *count = static_cast<uint32_t>(f.gcount());
  *cache_err = 0;
  return 0;
}
const kvxudfsr_head_cache_ops kHeadOps{head_write, head_read};

class ReadPath : public DatapathTest {
 protected:
  void SetUp() override { begin_with(0xE1); }
  void TearDown() override {
    kvxudfsr_cluster_read_buff_node_set(nullptr);
    EXPECT_EQ(kvxudfsr_cluster_read_buff_umount(mp), 0);
    kvxudfsr_set_head_cache_ops(nullptr);
    vnop_blockmap_slot = nullptr;
    free_node();
    DatapathTest::TearDown();
  }

  void begin_with(uint8_t medium, const char* product = "QRS-K740U") {
    begin(medium, product);
    vnop_blockmap_slot = blockmap;
    g_blockmaps = 0;
    g_cache_write_fails = false;
    g_cache_writes = 0;
    std::error_code ec;
    fs::remove_all(head_file(0).parent_path(), ec);
    kvxudfsr_set_head_cache_ops(&kHeadOps);
  }

  // Writes a file of `size` bytes at the NWA and gives it a node.
  void make_file(int64_t size, uint8_t seed = 3) {
    advance_nwa(kLeadIn);
    g_first_sector = track_nwa();
    content = pattern(static_cast<size_t>(size), seed);
    const uint32_t sectors = static_cast<uint32_t>((size + kSector - 1) / kSector);
    for (uint32_t done = 0; done < sectors;) {
      // The driver writes whole 64 KiB pieces; the last one is padded.
      const uint32_t n = 32;
      buf_t bp = buf_getblk(device_vnode(), g_first_sector + done, static_cast<int>(n * kSector), 0, 0, 2);
      ASSERT_NE(bp, nullptr);
      auto* d = reinterpret_cast<uint8_t*>(buf_dataptr(bp));
      const size_t from = size_t{done} * kSector;
      const size_t len = std::min<size_t>(size_t{n} * kSector, content.size() - std::min(from, content.size()));
      std::memcpy(d, content.data() + from, len);
      ASSERT_EQ(buf_bwrite(bp), 0);
      done += n;
    }
    free_node();
    node = static_cast<kvxudfsr_cache_node*>(std::calloc(1, sizeof(kvxudfsr_cache_node)));
    pthread_mutex_init(&node->lock_mutex, nullptr);
    pthread_cond_init(&node->lock_cond, nullptr);
    node->kvxudfsrmp = mp;
    node->type = KVXUDFSR_NODE_TYPE_UDF;
    node->unique_id = 0x1234;
    node->vp = file_vnode();
    udf = std::make_unique<kvxudfsr_udf_data>();
    udf->efe.inf_len = static_cast<uint64_t>(size);
    node->udf_data = udf.get();
    drive().clear_command_log();
  }
  void free_node() {
    if (node) {
      pthread_mutex_destroy(&node->lock_mutex);
      pthread_cond_destroy(&node->lock_cond);
      std::free(node);
    }
    node = nullptr;
  }

  // One read through the cluster read with the node locked as the read
  // operation holds it; the bytes moved.
  Bytes read(vnode* vp, int64_t offset, int64_t length, int head = 0, int* result = nullptr) {
    Bytes out(static_cast<size_t>(length));
    uio_t u = uio_create(1, offset, UIO_SYSSPACE, UIO_READ);
    uio_addiov(u, out.data(), static_cast<uint64_t>(length));
    EXPECT_EQ(kvxudfsr_cache_lock_node(node, -1), 0);
    vfs_context ctx{getpid()};
    const int err = kvxudfsr_cluster_read(vp, u, node, static_cast<off_t>(content.size()), offset, length, 0, &ctx,
                                          head);
    EXPECT_EQ(node->lock_owner, get_current_thread());
    kvxudfsr_cache_unlock_node(node);
    if (result)
      *result = err;
    else
      EXPECT_EQ(err, 0);
    out.resize(static_cast<size_t>(length - uio_resid(u)));
    uio_free(u);
    return out;
  }
  Bytes expected(int64_t offset, int64_t length) {
    const int64_t end = std::min<int64_t>(offset + length, static_cast<int64_t>(content.size()));
    if (offset >= end) return {};
    return Bytes(content.begin() + offset, content.begin() + end);
  }
  // Sectors the drive was asked to read since the last clear.
  uint64_t sectors_read() {
    uint64_t n = 0;
    for (const auto& c : command_list(0x28)) n += uint32_t{c[7]} << 8 | c[8];
    return n;
  }
  std::vector<std::pair<uint32_t, uint32_t>> reads() {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (const auto& c : command_list(0x28))
      out.emplace_back(uint32_t{c[2]} << 24 | uint32_t{c[3]} << 16 | uint32_t{c[4]} << 8 | c[5],
                       uint32_t{c[7]} << 8 | c[8]);
    return out;
  }

  kvxudfsr_cache_node* node = nullptr;
  std::unique_ptr<kvxudfsr_udf_data> udf;
  Bytes content;
};

TEST_F(ReadPath, DirectReadMovesTheFileBytes) {
  make_file(300000);
  EXPECT_EQ(read(file_vnode(), 70000, 100000), expected(70000, 100000));
  EXPECT_EQ(read(file_vnode(), 299000, 5000), expected(299000, 5000));
  EXPECT_TRUE(read(file_vnode(), 300000, 10).empty());
  EXPECT_EQ(node->read_error, 0u);
}

TEST_F(ReadPath, DirectReadErrorMarksTheNode) {
  make_file(100000);
  drive().inject_read_error(g_first_sector + 10, 1, -1);
  int err = 0;
  read(file_vnode(), 0, 65536, 0, &err);
  EXPECT_NE(err, 0);
  EXPECT_EQ(node->read_error, 1u);
}

TEST_F(ReadPath, HeadOfASmallFileGoesThroughTheLocalCache) {
  make_file(10);
  EXPECT_EQ(read(file_vnode(), 0, 4096, 1), expected(0, 10));
  ASSERT_TRUE(fs::exists(head_file(0x1234)));
  EXPECT_EQ(fs::file_size(head_file(0x1234)), 10u);
  EXPECT_EQ(read(file_vnode(), 3, 4, 1), expected(3, 4));
}

TEST_F(ReadPath, HeadCacheFailureFallsBackToTheDisc) {
  make_file(200000);
  g_cache_write_fails = true;
  EXPECT_EQ(read(file_vnode(), 1000, 2000, 1), expected(1000, 2000));
  EXPECT_EQ(g_cache_writes, 1);
  EXPECT_FALSE(fs::exists(head_file(0x1234)));
}

TEST_F(ReadPath, HeadOfALargeFileKeepsItsFirst64KiB) {
  make_file(200000);
  EXPECT_EQ(read(file_vnode(), 60000, 5536, 1), expected(60000, 5536));
  EXPECT_EQ(fs::file_size(head_file(0x1234)), 65536u);
}

TEST_F(ReadPath, NoReadAheadWithoutTheModelAndMedium) {
  ASSERT_EQ(kvxudfsr_cluster_read_buff_mount(mp, "QRS-K740U"), 0);
  EXPECT_EQ(kvxudfsr_read_buff_flag, 0u);
  EXPECT_EQ(kvxudfsr_cluster_read_buff_umount(mp), 0);
}

class ReadAhead : public ReadPath {
 protected:
  void SetUp() override {
    begin_with(0xF1, "QRS-K740U");
    ASSERT_EQ(kvxudfsr_cluster_read_buff_mount(mp, mp->product_id), 0);
    ASSERT_EQ(kvxudfsr_read_buff_flag, 1u);
  }
  void designate() {
    kvxudfsr_cluster_read_buff_node_set(file_vnode());
    EXPECT_EQ(kvxudfsr_read_buff_node, file_vnode());
  }
};

TEST_F(ReadAhead, FirstReadFillsToTheBoundaryAndTheNextMiB) {
  make_file(4 * kMiB);
  designate();
  EXPECT_EQ(read(file_vnode(), 3 * kMiB / 2, 4096), expected(3 * kMiB / 2, 4096));
  // Side 0 from 1.5 MiB to the 2 MiB boundary, side 1 the MiB after it.
  const uint32_t first = g_first_sector + 3 * kMiB / 2 / kSector;
  const auto r = reads();
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r.front().first, first);
  EXPECT_EQ(sectors_read(), (kMiB / 2 + kMiB) / kSector);
  // Served from memory now, the rest of both sides.
  drive().clear_command_log();
  EXPECT_EQ(read(file_vnode(), 3 * kMiB / 2 + 4096, kMiB), expected(3 * kMiB / 2 + 4096, kMiB));
  EXPECT_EQ(read(file_vnode(), 2 * kMiB - 10, 20), expected(2 * kMiB - 10, 20));
}

TEST_F(ReadAhead, SequentialReadsReadEachSectorOnceAndAlternateSides) {
  make_file(4 * kMiB + 1000);
  designate();
  Bytes all;
  for (int64_t at = 0; at < 4 * kMiB + 1000; at += 128 * 1024) {
    const Bytes piece = read(file_vnode(), at, 128 * 1024);
    all.insert(all.end(), piece.begin(), piece.end());
  }
  EXPECT_EQ(all, content);
  // Give the last fill its time, then count: nothing read twice.
  kvxudfsr_cluster_read_buff_node_set(file_vnode());
  // The drive reads whole 64 KiB pieces: the file's, rounded up.
  EXPECT_EQ(sectors_read(), (4 * kMiB + 65536) / kSector);
  EXPECT_TRUE(no_sector_twice(reads()));
  EXPECT_EQ(node->read_error, 0u);
}

TEST_F(ReadAhead, EndOfFileAndBeyond) {
  make_file(kMiB + 300);
  designate();
  EXPECT_EQ(read(file_vnode(), kMiB + 100, 4096), expected(kMiB + 100, 4096));
  EXPECT_TRUE(read(file_vnode(), kMiB + 300, 100).empty());
  EXPECT_TRUE(read(file_vnode(), 5 * kMiB, 100).empty());
}

// A read longer than both sides get answered with the bytes they hold, not
// with a false end of file.
TEST_F(ReadAhead, OversizeReadAnswersTheBytesThatFit) {
  make_file(8 * kMiB);
  designate();
  const Bytes got = read(file_vnode(), kMiB / 2, 3 * kMiB);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.size(), static_cast<size_t>(kMiB / 2 + kMiB));
  EXPECT_EQ(got, expected(kMiB / 2, static_cast<int64_t>(got.size())));
}

TEST_F(ReadAhead, ANewFileEmptiesBothSides) {
  make_file(3 * kMiB);
  designate();
  EXPECT_EQ(read(file_vnode(), 0, 4096), expected(0, 4096));
  const uint64_t before = sectors_read();
  kvxudfsr_cluster_read_buff_node_set(other_vnode());
  // The first file is no longer served from the sides.
  EXPECT_EQ(read(file_vnode(), 4096, 4096), expected(4096, 4096));
  const uint64_t direct = sectors_read();
  EXPECT_GT(direct, before);
  EXPECT_LE(direct, before + 32);
  // The new file's first read fills both sides afresh.
  EXPECT_EQ(read(other_vnode(), 8192, 4096), expected(8192, 4096));
  EXPECT_GE(sectors_read(), direct + (2 * kMiB - 8192) / kSector);
}

TEST_F(ReadAhead, AFailedFillReachesTheReaderAndMarksTheNode) {
  make_file(3 * kMiB);
  designate();
  drive().inject_read_error(g_first_sector + kMiB / kSector + 5, 1, -1);
  int err = 0;
  read(file_vnode(), kMiB, 4096, 0, &err);
  EXPECT_NE(err, 0);
  EXPECT_EQ(node->read_error, 1u);
}

TEST_F(ReadAhead, StopEndsTheThread) {
  EXPECT_EQ(kvxudfsr_cluster_read_buff_umount(mp), 0);
  EXPECT_EQ(kvxudfsr_read_buff_flag, 0u);
  EXPECT_EQ(kvxudfsr_cluster_read_buff_umount(mp), 0);
}

}  // namespace
}  // namespace datapath_test
