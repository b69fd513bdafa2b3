// Cluster I/O on the virtual drive: the test program stands in for the core's
// block mapping (the vnop_blockmap slot of the kernel interface).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <vector>

#include "client_fixture.h"
#include "jexkern/kern_uio.h"
#include "jexkern/kern_vnode.h"
#include "jexkern/kern_vnops.h"

using namespace jex::driver::testing;

namespace {

// The file's runs: {file offset, sector, bytes}; a gap is a hole.
struct Run {
  // offset and bytes are in bytes, while sector counts 2048-byte sectors on the disc.
  std::int64_t offset, sector, bytes;
};
// The block mapping slot is a plain function pointer without room for context, so the map and the
// call count are globals. The fixture's constructor resets both before each test.
std::vector<Run> g_runs;
int g_calls = 0;

// Answers with the disc sector for a file offset and the bytes left to the end of that run,
// whatever length the caller wanted. With the run {65536, 8192, 65536}, offset 69632 is 4096 bytes
// in: sector 8194 with 61440 bytes left. An offset in no run is a hole, reported as sector -1 with
// length 0 and still a success; the cluster functions decide what that means.
int fake_blockmap(void* args) {
  auto* a = static_cast<vnop_blockmap_args*>(args);
  ++g_calls;
  for (const auto& r : g_runs) {
    if (a->a_foffset >= r.offset && a->a_foffset < r.offset + r.bytes) {
      const std::int64_t into = a->a_foffset - r.offset;
      *a->a_bpn = r.sector + into / 2048;
      *a->a_run = r.bytes - into;
      return 0;
    }
  }
  *a->a_bpn = -1;
  *a->a_run = 0;
  return 0;
}

vnode* fake_vnode() { return reinterpret_cast<vnode*>(0x1000); }
vfs_context* fake_ctx() { return reinterpret_cast<vfs_context*>(0x2000); }

class Cluster : public ::testing::Test {
 protected:
  Cluster() : rig(spec_of("QRS-K740U", 0xE2, true)) {
    vnop_blockmap_slot = fake_blockmap;
    g_runs.clear();
    g_calls = 0;
  }
  // The slot is shared by the whole test program, so it is emptied again before the rig goes away.
  ~Cluster() override { vnop_blockmap_slot = nullptr; }

  std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7);
    return v;
  }

  // Reads into one vector that covers all of out. Without keep the uio is freed here; with keep it
  // is handed over, so the caller can inspect the offset and residual count and must then free it.
  int read(std::int64_t offset, std::vector<std::uint8_t>& out, std::int64_t filesize, uio** keep = nullptr) {
    uio* u = uio_create(1, offset, UIO_SYSSPACE, UIO_READ);
    uio_addiov(u, out.data(), out.size());
    const int r = cluster_read(fake_vnode(), u, filesize, 0, fake_ctx());
    if (keep != nullptr)
      *keep = u;
    else
      uio_free(u);
    return r;
  }

  ClientRig rig;
};

TEST_F(Cluster, BadArgumentsAreFailures) {
  std::vector<std::uint8_t> data(4096);
  uio* u = uio_create(1, 0, UIO_SYSSPACE, UIO_READ);
  uio_addiov(u, data.data(), data.size());
  EXPECT_EQ(cluster_read(nullptr, u, 4096, 0, fake_ctx()), 22);
  EXPECT_EQ(cluster_read(fake_vnode(), nullptr, 4096, 0, fake_ctx()), 22);
  EXPECT_EQ(cluster_read(fake_vnode(), u, -1, 0, fake_ctx()), 22);
  EXPECT_EQ(cluster_read(fake_vnode(), u, 4096, 0, nullptr), 22);
  EXPECT_EQ(cluster_write(fake_vnode(), u, -1, 4096, 0, 0, 0, fake_ctx()), 22);
  // The third argument is the old end of file and the fourth the new one; a new end of 0 is
  // refused just like a negative old end.
  EXPECT_EQ(cluster_write(fake_vnode(), u, 1, 0, 0, 0, 0, fake_ctx()), 22);
  // An old end of file of 0 is refused without a drive command.
  rig.drive().clear_command_log();
  EXPECT_EQ(cluster_write(fake_vnode(), u, 0, 4096, 0, 0, 0, fake_ctx()), 22);
  EXPECT_TRUE(rig.drive().command_log().empty());
  // The count covers all the calls above: each was turned down before the block mapping was asked.
  EXPECT_EQ(g_calls, 0);
  uio_free(u);
  EXPECT_EQ(cluster_push(fake_vnode(), 0), 0);
}

TEST_F(Cluster, ReadOverTwoRunsStopsAtEndOfFile) {
  const auto a = pattern(65536, 1), b = pattern(65536, 99);
  rig.drive().write_image(0, 4096, a);
  rig.drive().write_image(0, 8192, b);
  g_runs = {{0, 4096, 65536}, {65536, 8192, 65536}};
  // The file ends 1000 bytes into the second run.
  const std::int64_t filesize = 65536 + 1000;
  // Larger than the file and filled with 0xEE, so a byte written past the end of file is noticed.
  std::vector<std::uint8_t> out(200000, 0xEE);
  uio* u = nullptr;
  // The images were put on the disc behind the driver's back. Emptying its cache first makes the
  // count of READ commands below independent of anything read earlier.
  rig.dev().scsi_cache_clear();
  rig.drive().clear_command_log();
  ASSERT_EQ(read(0, out, filesize, &u), 0);
  EXPECT_EQ(uio_offset(u), filesize);
  // The file is 66536 bytes long, so 133464 of the 200000 bytes asked for remain.
  EXPECT_EQ(uio_resid(u), static_cast<std::int64_t>(out.size()) - filesize);
  uio_free(u);
  EXPECT_TRUE(std::equal(a.begin(), a.end(), out.begin()));
  EXPECT_TRUE(std::equal(b.begin(), b.begin() + 1000, out.begin() + 65536));
  EXPECT_EQ(out[filesize], 0xEE);  // nothing past the end of file
  // One mapping call for each run: the first answer ends at 65536, and the second call maps from
  // there.
  EXPECT_EQ(g_calls, 2);
  int reads = 0;
  for (auto& c : rig.drive().command_log()) reads += c[0] == 0x28;
  EXPECT_EQ(reads, 2);
}

TEST_F(Cluster, ReadAtOrPastEndOfFileAndHoles) {
  std::vector<std::uint8_t> out(4096, 0xEE);
  g_runs = {{0, 4096, 65536}};
  uio* u = nullptr;
  // An offset equal to the file size is already past the last byte: success, nothing transferred
  // and no mapping call.
  EXPECT_EQ(read(8192, out, 8192, &u), 0);
  EXPECT_EQ(uio_resid(u), 4096);
  EXPECT_EQ(g_calls, 0);
  uio_free(u);
  // A hole ends the read early with 0; the residual count tells the caller.
  EXPECT_EQ(read(70000, out, 200000, &u), 0);
  // Offset 70000 is inside the file size of 200000 but beyond the only run, which ends at 65536.
  EXPECT_EQ(uio_resid(u), 4096);
  uio_free(u);
}

// The same run read into differently cut vectors: each gets the disc's bytes
// in order, and nothing past what the read asked for is touched.
TEST_F(Cluster, ReadFillsEveryShapeOfVectors) {
  const auto disc = pattern(131072, 3);
  rig.drive().write_image(0, 4096, disc);
  g_runs = {{0, 4096, 131072}};
  struct Case {
    const char* what;
    std::vector<std::size_t> vectors;
  };
  // The run is 131072 bytes. The split at 50000 falls 848 bytes into the 25th sector, so that
  // sector has to be shared between two vectors. In the last case 2048 + 100000 leaves 29024 bytes
  // for the third vector, and its other 10976 must keep their 0xEE.
  const std::vector<Case> cases = {
      {"one vector with room to spare", {131072 + 4096}},
      {"two vectors split inside a sector", {50000, 81072}},
      {"two vectors split on a sector", {65536, 65536}},
      {"three vectors, the last one longer than the rest of the run", {2048, 100000, 40000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::vector<std::uint8_t>> bufs;
    for (std::size_t n : c.vectors) bufs.emplace_back(n, 0xEE);
    uio* u = uio_create(static_cast<int>(bufs.size()), 0, UIO_SYSSPACE, UIO_READ);
    for (auto& b : bufs) uio_addiov(u, b.data(), b.size());
    // Taken before the read, because the transfer lowers the residual count.
    const std::int64_t asked = uio_resid(u);
    ASSERT_EQ(cluster_read(fake_vnode(), u, 131072, 0, fake_ctx()), 0);
    EXPECT_EQ(uio_offset(u), 131072);
    EXPECT_EQ(uio_resid(u), asked - 131072);
    // Joining the vectors end to end turns the scattered result back into one stream that can be
    // compared with the disc.
    std::vector<std::uint8_t> got;
    for (auto& b : bufs) got.insert(got.end(), b.begin(), b.end());
    EXPECT_TRUE(std::equal(disc.begin(), disc.end(), got.begin()));
    EXPECT_TRUE(std::all_of(got.begin() + 131072, got.end(), [](std::uint8_t x) { return x == 0xEE; }));
    uio_free(u);
  }
}

TEST_F(Cluster, WriteOfAWholeRunThenReadBack) {
  const auto data = pattern(131072, 5);
  std::vector<std::uint8_t> src = data;
  g_runs = {{0, 4096, 131072}};
  uio* u = uio_create(1, 0, UIO_SYSSPACE, UIO_WRITE);
  uio_addiov(u, src.data(), src.size());
  rig.drive().clear_command_log();
  // The old end of file is given as 1 because 0 is refused.
  ASSERT_EQ(cluster_write(fake_vnode(), u, 1, 131072, 0, 0, 0, fake_ctx()), 0);
  int writes = 0;
  for (auto& c : rig.drive().command_log()) writes += c[0] == 0x2A;
  // All 128 KiB go out in a single command here, whereas buf_bwrite on the same drive model needs
  // two for that size.
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(uio_resid(u), 0);
  uio_free(u);
  EXPECT_EQ(rig.drive().read_image(0, 4096, 64), data);
}

// A tail shorter than the 64 KiB unit: the unit is written whole, but the
// bytes after the caller's data are zeros, never what lies behind its buffer.
TEST_F(Cluster, ShortTailIsCompletedWithZeros) {
  // 100000 bytes are one whole 64 KiB unit and 34464 bytes of a second. The memory runs on to the
  // end of that second unit, so a write that took the caller's bytes too far would put 0x77 on the
  // disc.
  std::vector<std::uint8_t> mem(131072, 0x77);  // behind the data: 0x77
  const auto data = pattern(100000, 9);
  std::memcpy(mem.data(), data.data(), data.size());
  g_runs = {{0, 4096, 262144}};
  // The old content is 0x11, so zeros found after the data must have been written by this call and
  // were not there before.
  rig.drive().write_image(0, 4096, std::vector<std::uint8_t>(131072, 0x11));
  uio* u = uio_create(1, 0, UIO_SYSSPACE, UIO_WRITE);
  uio_addiov(u, mem.data(), data.size());
  EXPECT_EQ(cluster_write(fake_vnode(), u, 1, 100000, 0, 0, 0, fake_ctx()), 0);
  uio_free(u);
  const auto img = rig.drive().read_image(0, 4096, 64);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), img.begin()));
  EXPECT_TRUE(std::all_of(img.begin() + 100000, img.end(), [](std::uint8_t c) { return c == 0; }));
  EXPECT_NE(rig.log_text().find("writesize Invalid"), std::string::npos);
}

TEST_F(Cluster, UnallocatedWriteRangeFails) {
  std::vector<std::uint8_t> src(65536, 1);
  g_runs = {};
  uio* u = uio_create(1, 0, UIO_SYSSPACE, UIO_WRITE);
  uio_addiov(u, src.data(), src.size());
  // With no runs every offset is a hole. A read ends there with success, but a write has nowhere
  // to put its data and fails with -1.
  EXPECT_EQ(cluster_write(fake_vnode(), u, 1, 65536, 0, 0, 0, fake_ctx()), -1);
  uio_free(u);
}

}  // namespace
