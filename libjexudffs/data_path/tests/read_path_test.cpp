// The cluster read over the real driver on the virtual drive: direct reads,
// the head cache (a plain folder under JEX_ROOT stands in for the user
// agent's local cache) and the read-ahead thread's two sides. The test maps
// the file's blocks itself, in the block-mapping slot of the kernel interface.
#include <gtest/gtest.h>
#include <jexkern/kern_uio.h>
#include <jexkern/kern_vfs.h>
#include <jexkern/kern_vnops.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "datapath_fixture.h"
#include "disc_access.h"
#include "kvxudfsr/extent.h"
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
std::atomic<int> g_blockmaps{0};

// How the mapping thread held the disc lock: alone, or shared with how many.
struct LockSeen {
  bool alone;
  uint32_t readers;
};
kvxudfsr_mount* g_mp = nullptr;
std::mutex g_seen_mu;
std::vector<LockSeen> g_seen;
// Mappings still to refuse to a thread that holds only a share, as the core
// refuses one that would load another disc.
std::atomic<int> g_refusals{0};
// Runs inside each mapping, with the call's number from 1.
std::function<void(int)> g_in_map;

int blockmap(void* args) {
  auto* a = static_cast<vnop_blockmap_args*>(args);
  const int call = ++g_blockmaps;
  if (g_mp != nullptr) {
    const bool alone = __atomic_load_n(&g_mp->disc_lock_owner, __ATOMIC_SEQ_CST) == get_current_thread();
    // Alone, this thread holds the disc mutex already.
    if (!alone) pthread_mutex_lock(&g_mp->disc_mutex);
    const uint32_t readers = g_mp->disc_readers;
    if (!alone) pthread_mutex_unlock(&g_mp->disc_mutex);
    {
      std::lock_guard<std::mutex> g(g_seen_mu);
      g_seen.push_back({alone, readers});
    }
    if (!alone && g_refusals > 0) {
      --g_refusals;
      *a->a_bpn = 0;
      *a->a_run = 0;
      return EINVAL;
    }
  }
  if (g_in_map) g_in_map(call);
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
    g_mp = nullptr;
    g_in_map = nullptr;
    g_refusals = 0;
    g_seen.clear();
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
  // Gives the file 64 KiB extents on the slots of `parts` (partition
  // numbers: slot + 1, 0 for none), taken in turn.
  void set_extents(const std::vector<uint16_t>& parts) {
    kvxudfsr_extent_list_destory(&udf->extent_list);
    kvxudfsr_extent_list_init(&udf->extent_list);
    size_t i = 0;
    for (uint64_t at = 0; at < content.size(); at += 65536, ++i) {
      long_ad ad{};
      ad.len = 65536u;
      ad.loc.lb_num = static_cast<uint32_t>(at / kSector);
      ad.loc.part_num = parts[i % parts.size()];
      ASSERT_EQ(kvxudfsr_extent_list_add(&udf->extent_list, &ad, 0), 0);
    }
    kvxudfsr_extent_list_rebuild_index(&udf->extent_list);
  }
  void free_node() {
    if (udf) kvxudfsr_extent_list_destory(&udf->extent_list);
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

TEST_F(ReadPath, ReadsOfTheLoadedDiscShareTheDiscLockAndOthersHoldItAlone) {
  struct Case {
    const char* where;
    std::vector<uint16_t> parts;
    int refusals;
    bool alone;
  } cases[] = {
      {"no slot", {0}, 0, false},
      {"the loaded disc", {1}, 0, false},
      {"another disc", {3}, 0, true},
      {"two discs", {1, 3}, 0, true},
      // The extents changed after they were looked at: the mapping refuses.
      {"a refused mapping", {1}, 1, true},
  };
  make_file(300000);
  g_mp = mp;
  ASSERT_EQ(mp->current_slot, 0u);
  for (const Case& c : cases) {
    set_extents(c.parts);
    g_refusals = c.refusals;
    g_seen.clear();
    EXPECT_EQ(read(file_vnode(), 1000, 200000), expected(1000, 200000)) << c.where;
    ASSERT_FALSE(g_seen.empty()) << c.where;
    EXPECT_EQ(g_seen.back().alone, c.alone) << c.where;
    EXPECT_EQ(g_seen.back().readers, c.alone ? 0u : 1u) << c.where;
    EXPECT_EQ(mp->disc_readers, 0u) << c.where;
    EXPECT_EQ(mp->disc_lock_owner, 0u) << c.where;
  }
  EXPECT_EQ(node->read_error, 0u);
}

// Reader A stops inside its mapping. Reader B still reads meanwhile; a taker
// of the disc lock alone waits for A; reader C, come while it waits, reads
// only after the taker is done.
TEST_F(ReadPath, ReadsRunSideBySideAndADiscChangeWaitsForThemAndKeepsNewOnesOut) {
  make_file(300000);
  g_mp = mp;
  std::promise<void> a_inside, a_go;
  std::shared_future<void> go = a_go.get_future().share();
  std::atomic<bool> sole_held{false}, c_saw_sole{false};
  std::atomic<std::thread::id> a_id{};
  g_in_map = [&](int call) {
    if (call == 1) {
      a_id = std::this_thread::get_id();
      a_inside.set_value();
      go.wait();
    } else if (std::this_thread::get_id() != a_id.load() && sole_held) {
      c_saw_sole = true;
    }
  };
  auto reader = [&](int64_t offset) {
    return std::async(std::launch::async, [&, offset] { return read(file_vnode(), offset, 100000); });
  };
  bool released = false;
  auto release_a = [&] {
    if (!released) a_go.set_value();
    released = true;
  };
  auto a = reader(0);
  a_inside.get_future().wait();
  auto b = reader(150000);
  const bool b_alongside = b.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  EXPECT_TRUE(b_alongside) << "B waited for A";
  if (!b_alongside) {
    release_a();
    return;
  }
  EXPECT_EQ(b.get(), expected(150000, 100000));

  auto sole = std::async(std::launch::async, [&] {
    kvxudfsr::disc_mutex_lock(mp);
    sole_held = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    sole_held = false;
    kvxudfsr::disc_mutex_unlock(mp);
  });
  auto sole_waiting = [&] {
    pthread_mutex_lock(&mp->disc_mutex);
    const uint32_t n = mp->disc_sole_waiting;
    pthread_mutex_unlock(&mp->disc_mutex);
    return n;
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (sole_waiting() == 0 && !sole_held && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_EQ(sole_waiting(), 1u) << "the lock was not waited for";
  auto c = reader(50000);
  EXPECT_EQ(c.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout) << "C came in before the change";
  EXPECT_FALSE(sole_held) << "the lock was taken alone beside a reader";
  release_a();
  EXPECT_EQ(a.get(), expected(0, 100000));
  sole.get();
  EXPECT_EQ(c.get(), expected(50000, 100000));
  EXPECT_FALSE(c_saw_sole);
  EXPECT_EQ(mp->disc_readers, 0u);
  EXPECT_EQ(sole_waiting(), 0u);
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
