// The engine's data buffers.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "buffers.h"
#include "storage_pool.h"

namespace {

using BrelunFileIO::AdjestBinaryBuffer;
using BrelunFileIO::BinaryBuffer;
using BrelunFileIO::Buffer;
using BrelunFileIO::BufferUserData;

constexpr uint64_t MiB = 1024 * 1024;

// A short fill is not an error: of 10 bytes the first call takes 6, the second only the 4 that are
// left, the third none. The caller learns this from `added` alone.
TEST(BufferUserDataTest, AddDataTakesOnlyWhatFits) {
  BufferUserData b;
  b.setSize(10);
  const char six[] = "abcdef";
  int64_t added = -1;
  b.addData(six, 6, added);
  EXPECT_EQ(added, 6);
  const char ten[] = "0123456789";
  b.addData(ten, 10, added);
  EXPECT_EQ(added, 4);
  EXPECT_TRUE(b.isBufferFull());
  EXPECT_EQ(std::memcmp(b.getData(), "abcdef0123", 10), 0);
  b.addData(ten, 10, added);
  EXPECT_EQ(added, 0);
  EXPECT_EQ(b.getDataSize(), 10);
  EXPECT_TRUE(b.hasData());
}

// reset clears the use mark, the data and the pre-read size but keeps the buffer size of 8, so the
// buffer can be filled again without another setSize.
TEST(BufferUserDataTest, ZeroFillAndReset) {
  BufferUserData b;
  b.setSize(8);
  int64_t added = 0;
  b.addDataZero(3, added);
  EXPECT_EQ(added, 3);
  EXPECT_EQ(b.getRemainingSize(), 5u);
  b.setUse();
  EXPECT_TRUE(b.isUsed());
  b.setPreReadSize(2);
  b.reset();
  EXPECT_FALSE(b.isUsed());
  EXPECT_FALSE(b.hasData());
  EXPECT_EQ(b.getDataSize(), 0);
  EXPECT_EQ(b.getPreReadSize(), 0);
  EXPECT_EQ(b.getBufferSize(), 8u);
}

// The buffer size is taken from the data, so there is no room left from the start.
TEST(BufferUserDataTest, FromDataIsFull) {
  const std::vector<uint8_t> data(300, 0x5A);
  BufferUserData b(data.data(), static_cast<int64_t>(data.size()));
  EXPECT_TRUE(b.isBufferFull());
  EXPECT_EQ(b.getDataSize(), 300);
  EXPECT_EQ(b.getData()[299], 0x5A);
}

TEST(BufferUserDataTest, MisuseIsAProgrammingError) {
  BufferUserData empty;
  int64_t added = 0;
  const char c = 'x';
  EXPECT_THROW(empty.addData(&c, 1, added), std::logic_error);  // buffer size 0
  BufferUserData b;
  b.setSize(4);
  // The used size may reach the buffer size but not pass it: 5 of 4 throws, 4 is accepted and
  // means full.
  EXPECT_THROW(b.setUsedSize(5), std::logic_error);
  b.setUsedSize(4);
  EXPECT_TRUE(b.isBufferFull());
}

// A smaller setSize changes nothing: after 100, asking for 50 leaves size and address as they
// were. The address is not compared after growing to 200, since the storage may move.
TEST(BufferUserDataTest, StorageOnlyGrows) {
  AdjestBinaryBuffer a;
  a.setSize(100);
  uint8_t* first = a.begin();
  a.setSize(50);
  EXPECT_EQ(a.size(), 100);
  EXPECT_EQ(a.begin(), first);
  a.setSize(200);
  EXPECT_EQ(a.size(), 200);
  a.release();
  EXPECT_EQ(a.begin(), nullptr);
}

struct AppendCase {
  uint64_t offset;
  uint64_t storage;
  uint64_t expected;
};

// The first buffer is shortened so that the offset, rounded down to 65536, plus the buffer size is
// a multiple of the storage size. The buffers after it then begin on such multiples. One cluster
// here is 128 MiB, itself a multiple of 32 MiB.
TEST(BufferUserDataTest, FirstBufferOfAnAppendEndsOnALaterBufferBoundary) {
  constexpr uint64_t cluster = 2048ull * 65536;  // data bytes of one parity cluster
  const AppendCase cases[] = {
      // An offset on a cluster boundary leaves the full buffer.
      {cluster, 32 * MiB, 32 * MiB},
      {0, 32 * MiB, 32 * MiB},
      // A few bytes past 35.25 MiB: 28.75 MiB, ending at 64 MiB.
      {35 * MiB + MiB / 4 + 100, 32 * MiB, 32 * MiB - (3 * MiB + MiB / 4)},
      // Below one buffer: the rest of the first buffer.
      {65536 * 3 + 7, 32 * MiB, 32 * MiB - 65536 * 3},
      // Exactly on a later buffer boundary: full.
      {64 * MiB, 32 * MiB, 32 * MiB},
  };
  for (const AppendCase& c : cases) {
    BufferUserData b;
    b.setSize(static_cast<int64_t>(c.storage));
    b.setupAsInitialIncompleteBuffer(c.offset, cluster);
    EXPECT_EQ(b.getBufferSize(), c.expected) << "offset " << c.offset;
    // For the third case the offset rounds down to 35.25 MiB, and 35.25 + 28.75 = 64 MiB, which
    // leaves no remainder by 32 MiB.
    EXPECT_EQ((c.offset / 65536 * 65536 + b.getBufferSize()) % c.storage, 0u) << "offset " << c.offset;
    // The shortening is temporary; the storage itself never shrank.
    b.unsetAsInitialIncompleteBuffer();
    EXPECT_EQ(b.getBufferSize(), c.storage);
  }
}

TEST(BinaryBufferTest, ReferenceModeOnlyRecords) {
  uint8_t outside[16];
  BinaryBuffer r(BinaryBuffer::REFERENCE_AREA);
  r.setBegin(outside);
  r.setSize(16);
  EXPECT_EQ(r.begin(), outside);
  EXPECT_EQ(r.size(), 16);
  BinaryBuffer owned(32);
  EXPECT_NE(owned.begin(), nullptr);
  // A buffer that owns its storage refuses an outside pointer.
  EXPECT_THROW(owned.setBegin(outside), std::logic_error);
}

TEST(RingAreaBufferTest, WriteSizesAndBoundary) {
  Buffer b;
  b.setSize(100);
  EXPECT_TRUE(b.isCleanBuffer());
  EXPECT_FALSE(b.isUsed());
  // A write has two steps: setWriteSize reserves an area, then completeWriteSize adds it to the
  // total or cancelWriteSize drops it.
  ASSERT_TRUE(b.setWriteSize(60));
  Buffer::Area cur;
  b.getCurrentWriteArea(cur);
  EXPECT_EQ(cur.m_size, 60);
  EXPECT_TRUE(b.completeWriteSize());
  EXPECT_EQ(b.totalCompleteWriteSize(), 60);
  // Beyond the storage: refused, the area is unchanged.
  b.getCurrentWriteArea(cur);
  // 60 bytes are complete, so 41 more would make 101 of 100; 40 fits exactly.
  EXPECT_FALSE(b.setWriteSize(41));
  Buffer::Area after;
  b.getCurrentWriteArea(after);
  EXPECT_EQ(after.m_begin, cur.m_begin);
  EXPECT_EQ(after.m_size, cur.m_size);
  ASSERT_TRUE(b.setWriteSize(40));
  EXPECT_TRUE(b.cancelWriteSize());
  b.getCurrentWriteArea(after);
  EXPECT_EQ(after.m_size, cur.m_size);

  EXPECT_FALSE(b.setBrelunPointer(101));
  // The pointer splits the completed 60 bytes. At 60 nothing follows it, at 50 there are 50 before
  // and 10 after.
  ASSERT_TRUE(b.setBrelunPointer(60));
  EXPECT_TRUE(b.isBrelunComplete());
  EXPECT_FALSE(b.isExistAfterBrelunArea());
  Buffer::Area rest;
  b.getAfterBrelunArea(rest);
  EXPECT_EQ(rest.m_begin, nullptr);
  EXPECT_EQ(rest.m_size, 0);
  ASSERT_TRUE(b.setBrelunPointer(50));
  EXPECT_TRUE(b.isExistAfterBrelunArea());
  b.getAfterBrelunArea(rest);
  EXPECT_EQ(rest.m_size, 10);
  Buffer::Area head;
  b.getBrelunArea(head);
  EXPECT_EQ(head.m_size, 50);
  // 90 lies inside the storage, so setting it works, but only 60 bytes are complete and the area
  // before it cannot be handed out.
  ASSERT_TRUE(b.setBrelunPointer(90));
  EXPECT_THROW(b.getBrelunArea(head), std::logic_error);
}

TEST(RingAreaBufferTest, FirstBrelunAreaGoesToTheStart) {
  Buffer b;
  b.setSize(64);
  uint8_t tail[10];
  for (int i = 0; i < 10; ++i) tail[i] = static_cast<uint8_t>(i + 1);
  b.setFirstBrelunArea(Buffer::Area{tail, 10});
  EXPECT_EQ(b.totalCompleteWriteSize(), 10);
  EXPECT_EQ(b.storage().begin()[9], 10);
  // Only an untouched buffer takes one.
  EXPECT_THROW(b.setFirstBrelunArea(Buffer::Area{tail, 10}), std::logic_error);
  b.reset();
  // After reset the buffer is untouched again, so this throw comes from the zero size alone.
  EXPECT_THROW(b.setFirstBrelunArea(Buffer::Area{tail, 0}), std::logic_error);
}

// A writer's 32 MiB buffers outlive its file: the next writer takes the same
// storage, unless a large write has filled it or enough are kept already.
TEST(StoragePoolTest, LargeStorageWithFewPagesInMemoryIsTakenAgain) {
  namespace pool = BrelunFileIO::storage_pool;
  const int64_t ring = 32 * MiB + 7 * 4096;  // a size no other test leaves behind
  // Earlier tests in the process may have left storage in the pool, so the counts are compared
  // with this one.
  const size_t before = pool::kept();
  uint8_t* first = nullptr;
  {
    AdjestBinaryBuffer a;
    a.setSize(ring);
    // Only 64 KiB is touched, far below the 2 MiB of resident pages up to which storage is kept.
    std::memset(a.begin(), 0x5A, 64 * 1024);  // a small file's data
    first = a.begin();
  }
  EXPECT_EQ(pool::kept(), before + 1);
  {
    AdjestBinaryBuffer b;
    b.setSize(ring);
    EXPECT_EQ(b.begin(), first);
    EXPECT_EQ(pool::kept(), before);
    // Touching every page passes that limit, so the storage is freed instead of kept.
    std::memset(b.begin(), 0xA5, static_cast<size_t>(ring));  // a large file's data
  }
  EXPECT_EQ(pool::kept(), before);  // its pages go back to the system

  {
    AdjestBinaryBuffer small;  // below 1 MiB: never kept
    small.setSize(64 * 1024);
  }
  EXPECT_EQ(pool::kept(), before);

  std::vector<std::unique_ptr<AdjestBinaryBuffer>> many;
  for (int i = 0; i < 12; ++i) {
    many.push_back(std::make_unique<AdjestBinaryBuffer>());
    many.back()->setSize(ring);
  }
  many.clear();
  // Twelve blocks come back, but the pool holds eight at most; the others are freed.
  EXPECT_EQ(pool::kept(), 8u);
}

}  // namespace
