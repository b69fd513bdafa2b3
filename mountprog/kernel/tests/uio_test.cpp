/*
 * Checks the kernel-style transfer record (uio) and its neighbours: copy helpers, mount record
 * accessors and the caller context. A uio starts with a fixed number of iovec places, is given
 * buffers, and is then drained or filled by uiomove, which lowers the residual and raises the
 * offset by the bytes moved. The tests follow those two counters through partial, repeated and
 * refused calls. Null arguments are expected to give an error code or a neutral value.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "jexkern/kern_uio.h"
#include "jexkern/kern_vfs.h"

namespace {

// A uio over freshly allocated iovecs of the given lengths, each filled
// with '.'.
struct Transfer {
  // The uio points into these strings, so they must stay where they are until uio_free; the
  // destructor body runs before this member is destroyed.
  std::vector<std::string> bufs;
  uio_t uio = nullptr;
  Transfer(std::vector<size_t> lens, int rw, off_t offset = 0) {
    uio = uio_create(static_cast<int>(lens.size()), offset, UIO_SYSSPACE, rw);
    // Without the reserve, growth would move the strings, and a short string keeps its characters
    // inside itself: the bases already handed to uio_addiov would dangle.
    bufs.reserve(lens.size());
    for (size_t len : lens) {
      bufs.emplace_back(len, '.');
      // A zero-length iovec still needs a non-null base.
      EXPECT_EQ(uio_addiov(uio, bufs.back().data(), len), 0);
    }
  }
  ~Transfer() { uio_free(uio); }
};

TEST(Uiomove, ReadFillsIovecsInOrderSkippingEmptyOnes) {
  struct Case {
    const char* what;
    std::vector<size_t> lens;
    int n;
    std::vector<std::string> after;
    int64_t resid;
  };
  // In the first case 10 of the 15 bytes fill the first buffer, the empty one takes none, and 5
  // land in the third, so 20 - 15 = 5 remain.
  const Case cases[] = {
      {"10,0,10 with 15", {10, 0, 10}, 15, {"ABCDEFGHIJ", "", "KLMNO....."}, 5},
      {"n above resid", {4, 4}, 20, {"ABCD", "EFGH"}, 0},
      {"n zero", {4}, 0, {"...."}, 4},
      {"n negative", {4}, -3, {"...."}, 4},
      {"stops inside an iovec", {6, 6}, 3, {"ABC...", "......"}, 9},
  };
  const char src[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  for (const Case& c : cases) {
    Transfer t(c.lens, UIO_READ, 100);
    std::string buf(src);
    EXPECT_EQ(uiomove(buf.data(), c.n, t.uio), 0) << c.what;
    for (size_t i = 0; i < c.after.size(); ++i) EXPECT_EQ(t.bufs[i], c.after[i]) << c.what;
    EXPECT_EQ(uio_resid(t.uio), c.resid) << c.what;
    int64_t moved = 0;
    for (size_t len : c.lens) moved += static_cast<int64_t>(len);
    // Here moved is the total capacity, so capacity less residual is what was really transferred:
    // 100 + 20 - 5 = 115 in the first case, and 100 unchanged when n is zero or negative.
    EXPECT_EQ(uio_offset(t.uio), 100 + moved - c.resid) << c.what;
  }
}

TEST(Uiomove, WriteDrainsIovecsIntoTheBufferAcrossCalls) {
  Transfer t({3, 0, 5}, UIO_WRITE);
  // The new text has the buffer's exact length, so it fits the storage the iovec already points
  // at.
  t.bufs[0] = "abc";
  t.bufs[2] = "defgh";
  char out[16] = {};
  ASSERT_EQ(uiomove(out, 2, t.uio), 0);
  ASSERT_EQ(uiomove(out + 2, 4, t.uio), 0);  // continues inside the first iovec
  // Six of the eight bytes are gone, so a request for ten moves just "gh"; the zeroed rest of out
  // ends the string.
  ASSERT_EQ(uiomove(out + 6, 10, t.uio), 0);
  EXPECT_STREQ(out, "abcdefgh");
  EXPECT_EQ(uio_resid(t.uio), 0);
  EXPECT_EQ(uio_offset(t.uio), 8);
}

TEST(Uio, ResetKeepsIovecsAndResid) {
  Transfer t({8}, UIO_READ);
  char src[8] = {'1', '2', '3', '4'};
  ASSERT_EQ(uiomove(src, 4, t.uio), 0);
  uio_reset(t.uio, 4096, UIO_SYSSPACE, UIO_WRITE);
  EXPECT_EQ(uio_offset(t.uio), 4096);
  EXPECT_EQ(uio_resid(t.uio), 4);
  char dst[8] = {};
  ASSERT_EQ(uiomove(dst, 8, t.uio), 0);  // now writes out of the rest of the iovec
  // The read used up bytes 0 to 3, so the write starts at byte 4, where the filler still stands,
  // and moves 4 of the 8 asked for.
  EXPECT_EQ(std::string(dst, 4), "....");
  EXPECT_EQ(uio_resid(t.uio), 0);
}

TEST(Uio, RefusesMoreIovecsThanCreatedAndNullArguments) {
  char a[4], b[4];
  uio_t uio = uio_create(1, 0, UIO_SYSSPACE, UIO_READ);
  ASSERT_NE(uio, nullptr);
  EXPECT_EQ(uio_addiov(uio, a, 4), 0);
  EXPECT_EQ(uio_addiov(uio, b, 4), 22);
  EXPECT_EQ(uio_resid(uio), 4);
  // The single place is already taken, yet the answer is 14 and not 22: the null base is checked
  // before the room.
  EXPECT_EQ(uio_addiov(uio, nullptr, 4), 14);
  EXPECT_EQ(uiomove(nullptr, 4, uio), 14);
  EXPECT_EQ(uiomove(a, 4, nullptr), 14);
  uio_free(uio);
  uio_free(nullptr);
  EXPECT_EQ(uio_resid(nullptr), 0);
  EXPECT_EQ(uio_offset(nullptr), 0);
}

TEST(Copies, CopyoutstrReportsTheCopiedLength) {
  struct Case {
    size_t maxlen;
    int result;
    size_t done;
    std::string dst;
  };
  // "hello" needs 6 bytes with its terminator. A limit of 5 copies the letters alone and reports
  // 63; from 6 on the reported length counts the terminator.
  const Case cases[] = {
      {5, 63, 5, std::string("hello") + "#"},
      {6, 0, 6, std::string("hello") + '\0'},
      {9, 0, 6, std::string("hello") + '\0'},
  };
  for (const Case& c : cases) {
    char dst[8];
    std::memset(dst, '#', sizeof dst);
    size_t done = 99;
    EXPECT_EQ(copyoutstr("hello", dst, c.maxlen, &done), c.result) << c.maxlen;
    EXPECT_EQ(done, c.done) << c.maxlen;
    EXPECT_EQ(std::string(dst, 6), c.dst) << c.maxlen;
  }
  size_t done;
  EXPECT_EQ(copyoutstr(nullptr, &done, 4, &done), 14);
}

TEST(Copies, CopyinAndCopyoutAreMemoryCopies) {
  const char src[] = "control";
  char dst[8] = {};
  EXPECT_EQ(copyin(src, dst, sizeof src), 0);
  EXPECT_STREQ(dst, "control");
  // Three bytes are copied and no terminator is added, so the tail of "control" stays behind them.
  EXPECT_EQ(copyout("abc", dst, 3), 0);
  EXPECT_STREQ(dst, "abctrol");
  EXPECT_EQ(copyin(nullptr, dst, 1), 14);
  EXPECT_EQ(copyout(src, nullptr, 1), 14);
}

TEST(MountRecord, AccessorsAndContext) {
  struct mount mp {};
  // Setting flags adds to those already there: the second call turns 0x10201000 into 0x10201001.
  vfs_setflags(&mp, 0x10201000);
  vfs_setflags(&mp, MNT_RDONLY);
  EXPECT_EQ(vfs_flags(&mp), 0x10201001u);
  int priv = 0;
  vfs_setfsprivate(&mp, &priv);
  EXPECT_EQ(vfs_fsprivate(&mp), &priv);
  EXPECT_EQ(vfs_statfs(&mp), &mp.mnt_vfsstat);
  EXPECT_EQ(vfs_flags(nullptr), 0u);
  EXPECT_EQ(vfs_fsprivate(nullptr), nullptr);
  EXPECT_EQ(vfs_statfs(nullptr), nullptr);

  struct vfs_context ctx {4321};
  EXPECT_EQ(vfs_context_pid(&ctx), 4321);
  EXPECT_EQ(vfs_context_pid(nullptr), -1);
}

}  // namespace
