// The disc writer over a mounted volume: what reaches the disc, where, and
// with which parity, in both write modes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "buffers.h"
#include "parity_stream.h"
#include "writer_errors.h"
#include "writer_fixture.h"

namespace writer_testing {
namespace {

using namespace BrelunFileIO;

struct Mode {
  const char* name;
  uint32_t windowBlocks;
};

class WriterModeTest : public WriterRigTest, public ::testing::WithParamInterface<Mode> {
 protected:
  uint32_t errorWindowBlocks() const override { return GetParam().windowBlocks; }
};

// Maps a file offset to its disc block through the file's extents.
uint32_t blockOf(const std::vector<UsbBlockArea>& extents, int64_t offset) {
  int64_t base = 0;
  for (const auto& e : extents) {
    const int64_t len = static_cast<int64_t>(e.m_numBlocks) * 2048;
    if (offset < base + len) return e.m_startBlock + static_cast<uint32_t>((offset - base) / 2048);
    base += len;
  }
  return 0xFFFFFFFFu;
}

TEST_P(WriterModeTest, BodyAndParityReachTheDiscInterleavedFromTheNextWritableBlock) {
  EXPECT_EQ(TqfsCtrlVolume::getNewWrite(), GetParam().windowBlocks != 0);
  const uint32_t nwaBefore = nextWritableBlock();
  // 2.5 MiB + 100 KiB in buffers of 768 KiB: clusters of 1 MiB end inside
  // buffers, and the file ends inside a RUB.
  const auto data = pattern((5u << 19) + 100 * 1024, 7);
  auto f = openFile("/a", true);
  auto engine = makeEngine(f);
  ASSERT_EQ(writeAll(*engine, data, 768 * 1024), 0u) << rig().log_text();
  ASSERT_NO_FATAL_FAILURE(closeAndExpectBody(engine, f, data));
  const auto expected = referenceParity(data);
  EXPECT_EQ(expected.size(), 2 * 131072u + 131072u);  // two full clusters, then the rest rounded to RUBs
  EXPECT_EQ(readVolumeFile(f.parityPath), expected);

  // Every block from the next writable block on belongs to the body or the
  // parity, without gaps: each reservation began where the last one ended.
  const auto bodyExtents = extentsOf(f.body);
  const auto parityExtents = extentsOf(f.parity);
  std::vector<UsbBlockArea> all = bodyExtents;
  all.insert(all.end(), parityExtents.begin(), parityExtents.end());
  std::sort(all.begin(), all.end(), [](auto& a, auto& b) { return a.m_startBlock < b.m_startBlock; });
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front().m_startBlock, nwaBefore);
  // Only the padding of the body's last, partial RUB (cut from the file at
  // its close) lies between them.
  int gaps = 0;
  for (size_t i = 1; i < all.size(); ++i) {
    const uint32_t end = all[i - 1].m_startBlock + all[i - 1].m_numBlocks;
    if (all[i].m_startBlock == end) continue;
    ++gaps;
    EXPECT_LT(all[i].m_startBlock - end, kRub / 2048) << "extent " << i;
    EXPECT_EQ(end, blockOf(bodyExtents, static_cast<int64_t>(data.size()) - 1) + 1);
  }
  EXPECT_LE(gaps, 1);
  EXPECT_GE(nextWritableBlock(), all.back().m_startBlock + all.back().m_numBlocks);

  // Each full cluster's parity follows the body block that ends the cluster.
  const int64_t C = static_cast<int64_t>(kRub) * kDataSymbols, P = static_cast<int64_t>(kRub) * kParitySymbols;
  for (int64_t j = 0; j < 2; ++j) {
    EXPECT_EQ(blockOf(parityExtents, j * P), blockOf(bodyExtents, (j + 1) * C - 1) + 1) << "cluster " << j;
  }

  // The disc image holds the same bytes at those blocks.
  locatePartition(bodyExtents.front().m_startBlock, data.data());
  ASSERT_GE(partitionSector_, 0);
  for (int64_t off = 0; off < static_cast<int64_t>(data.size()); off += 2048) {
    const auto img = imageBlocks(blockOf(bodyExtents, off), 1);
    const size_t n = std::min<size_t>(2048, data.size() - static_cast<size_t>(off));
    ASSERT_EQ(0, std::memcmp(img.data(), data.data() + off, n)) << "body offset " << off;
  }
  for (int64_t off = 0; off < static_cast<int64_t>(expected.size()); off += 2048) {
    const auto img = imageBlocks(blockOf(parityExtents, off), 1);
    ASSERT_EQ(0, std::memcmp(img.data(), expected.data() + off, 2048)) << "parity offset " << off;
  }
}

TEST_P(WriterModeTest, AFileWithoutParityIsWrittenInWholeRubsFromTheNextWritableBlock) {
  EXPECT_EQ(TqfsCtrlVolume::getNewWrite(), GetParam().windowBlocks != 0);
  const uint32_t nwaBefore = nextWritableBlock();
  const auto data = pattern((3u << 20) + 12345, 5);
  auto f = openFile("/plain", false);
  auto engine = makeEngine(f);
  ASSERT_EQ(writeAll(*engine, data, 1 << 20), 0u) << rig().log_text();
  ASSERT_EQ(engine->close(), 0u) << rig().log_text();
  EXPECT_EQ(engine->committedWriteSize(), static_cast<int64_t>(data.size()));
  engine.reset();
  ASSERT_NO_FATAL_FAILURE(expectBody(f, data));
  // One run of blocks from the next writable block, whole RUBs.
  const auto extents = extentsOf(f.body);
  ASSERT_FALSE(extents.empty());
  EXPECT_EQ(extents.front().m_startBlock, nwaBefore);
  uint32_t blocks = 0;
  for (size_t i = 0; i < extents.size(); ++i) {
    if (i > 0) EXPECT_EQ(extents[i].m_startBlock, extents[i - 1].m_startBlock + extents[i - 1].m_numBlocks);
    blocks += extents[i].m_numBlocks;
  }
  EXPECT_EQ(blocks, (data.size() + 2047) / 2048);
  EXPECT_EQ(nextWritableBlock(), nwaBefore + ((data.size() + kRub - 1) / kRub) * (kRub / 2048));
  locatePartition(extents.front().m_startBlock, data.data());
  ASSERT_GE(partitionSector_, 0);
  // The tail of the last RUB is written as zeros.
  const uint32_t lastRubEnd = nwaBefore + static_cast<uint32_t>(((data.size() + kRub - 1) / kRub) * (kRub / 2048));
  const auto tail = imageBlocks(lastRubEnd - 1, 1);
  EXPECT_TRUE(std::all_of(tail.begin(), tail.end(), [](uint8_t b) { return b == 0; }));
}

TEST_P(WriterModeTest, ReadingWhileWritingSeesEveryByteWritten) {
  const auto data = pattern(3u << 20, 3);
  auto f = openFile("/r", false);
  auto engine = makeEngine(f);
  // Three full buffers written; in window mode the last ones are still
  // pending when the read comes.
  std::vector<std::shared_ptr<BufferUserData>> buffers;
  for (int i = 0; i < 3; ++i) {
    auto b = std::make_shared<BufferUserData>();
    b->setSize(1 << 20);
    int64_t added = 0;
    b->addData(data.data() + (static_cast<size_t>(i) << 20), 1 << 20, added);
    ASSERT_EQ(engine->write(b, nullptr), 0u);
    buffers.push_back(b);
  }
  ASSERT_EQ(engine->writeSynchronize(), 0u);
  ASSERT_EQ(engine->seek(512 * 1024), 0u);
  std::vector<uint8_t> got(2u << 20);
  uint32_t n = 0;
  ASSERT_EQ(engine->read(got.data(), static_cast<uint32_t>(got.size()), &n), 0u);
  ASSERT_EQ(n, got.size());
  EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin() + 512 * 1024));
  // Reading at the end gives nothing.
  ASSERT_EQ(engine->seek(3u << 20), 0u);
  ASSERT_EQ(engine->read(got.data(), 100, &n), 0u);
  EXPECT_EQ(n, 0u);
  ASSERT_EQ(engine->seek(3u << 20), 0u);
  ASSERT_EQ(engine->close(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, WriterModeTest,
                         ::testing::Values(Mode{"ImmediateCheck", 0}, Mode{"ErrorReportingWindow", 16384}),
                         [](const auto& info) { return std::string(info.param.name); });

class WriterEngineTest : public WriterRigTest {};

TEST_F(WriterEngineTest, AOneByteFileHasOneParitySymbolHoldingTheByte) {
  auto f = openFile("/one", true);
  auto engine = makeEngine(f);
  const std::vector<uint8_t> data{0x5A};
  ASSERT_EQ(writeAll(*engine, data, 1 << 20), 0u);
  ASSERT_EQ(engine->close(), 0u);
  EXPECT_EQ(engine->sizeAtClose(), 1);
  EXPECT_TRUE(engine->partialFlushRequested());
  engine.reset();
  const auto stream = readVolumeFile(f.parityPath);
  ASSERT_EQ(stream.size(), kRub);
  EXPECT_EQ(stream[0], 0x5A);
  EXPECT_TRUE(std::all_of(stream.begin() + 1, stream.end(), [](uint8_t b) { return b == 0; }));
  ASSERT_NO_FATAL_FAILURE(expectBody(f, data));
}

TEST_F(WriterEngineTest, AWriteBeforeTheEndOfWhatWasWrittenIsRefusedAsNonSequential) {
  auto f = openFile("/seq", false);
  auto engine = makeEngine(f);
  auto b = std::make_shared<BufferUserData>();
  b->setSize(1 << 20);
  int64_t added = 0;
  const auto data = pattern(100, 1);
  b->addData(data.data(), 100, added);
  ASSERT_EQ(engine->flush(b, nullptr), 0u);
  ASSERT_EQ(engine->seek(0), 0u);
  auto c = std::make_shared<BufferUserData>();
  c->setSize(1 << 20);
  c->addData(data.data(), 100, added);
  const YWE_RESULT r = engine->flush(c, nullptr);
  EXPECT_EQ(r, 0x82000033u);
  // The file API answers it as EIO.
  EXPECT_EQ(writerError2ZORMError(r), -1000);
  EXPECT_EQ(engine->close(), 0x82000033u);
}

TEST_F(WriterEngineTest, ADiscWithoutRoomGivesTheNoSpaceResultAndLeavesNothingBehind) {
  auto f = openFile("/full", false);
  auto engine = makeEngine(f);
  // Every block of the disc counts as margin.
  TqfsCtrlVolume::m_discFullMarginBlocks = 0x7FFFFFFF;
  TqfsCtrlVolume::m_discFullMarginBlocksForLastDisc = 0x7FFFFFFF;
  engine->usbManager()->setDiscMarginBlocks(0x7FFFFFFF, 0x7FFFFFFF);
  const auto data = pattern(200 * 1024, 2);
  const YWE_RESULT r = writeAll(*engine, data, 1 << 20);
  EXPECT_NE(r, 0u);
  EXPECT_EQ(writerError2ZORMError(r), -3003);
  EXPECT_EQ(GetErrorZormToPosix(1800000, writerError2ZORMError(r)), ENOSPC);
  EXPECT_EQ(engine->close(), r);
  engine.reset();
  struct stat st;
  ASSERT_EQ(fuse_stat(rig().path(f.name).c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
}

// Reopening a file whose last RUB is partial: the front puts that RUB's
// bytes at the head of the first buffer, and the engine writes the RUB again
// in new blocks swapped into the file's range.
TEST_F(WriterEngineTest, AnAppendRewritesThePartialLastRubAndGoesOn) {
  const auto data = pattern((1u << 20) + 300 * 1024 + 17, 9);
  const size_t first = 100 * 1024;
  {
    auto f = openFile("/app", false);
    auto engine = makeEngine(f);
    ASSERT_EQ(writeAll(*engine, std::vector<uint8_t>(data.begin(), data.begin() + first), 1 << 20), 0u);
    ASSERT_EQ(engine->close(), 0u);
  }
  auto f = openFile("/app", false);
  ASSERT_EQ(f.body->getFileSize(), static_cast<int64_t>(first));
  ASSERT_EQ(f.body->getAppendStatus(), TQFSFile::FILE_APPEND_INITIAL);
  auto engine = makeEngine(f);
  const size_t rubStart = first / kRub * kRub;
  ASSERT_EQ(engine->seek(static_cast<int64_t>(first)), 0u);
  auto b = std::make_shared<BufferUserData>();
  b->setSize(4 << 20);
  int64_t added = 0;
  b->addData(data.data() + rubStart, static_cast<int64_t>(data.size() - rubStart), added);
  b->setPreReadSize(static_cast<int64_t>(first - rubStart));
  b->m_isWhenClose = true;
  ASSERT_EQ(engine->flush(b, nullptr), 0u);
  EXPECT_EQ(engine->getFileSize(), static_cast<int64_t>(data.size()));
  ASSERT_EQ(engine->close(), 0u);
  EXPECT_EQ(f.body->getAppendStatus(), TQFSFile::FILE_APPEND_WROTE);
  engine.reset();
  ASSERT_NO_FATAL_FAILURE(expectBody(f, data));
}

TEST_F(WriterEngineTest, ShrinkingZeroesTheCutBytesOfTheLastRubOnceAndTheCloseSetsTheRealEnd) {
  const auto data = pattern(100 * 1024, 21);
  auto f = openFile("/cut", false);
  auto engine = makeEngine(f);
  auto b = std::make_shared<BufferUserData>();
  b->setSize(1 << 20);
  int64_t added = 0;
  b->addData(data.data(), static_cast<int64_t>(data.size()), added);
  ASSERT_EQ(engine->flush(b, nullptr), 0u);
  ASSERT_EQ(engine->seek(70 * 1024), 0u);
  ASSERT_EQ(engine->setEndOfFile(false, 0), 0u);
  EXPECT_EQ(engine->getFileSize(), 70 * 1024);
  // Reading at the new end gives nothing; before it, the data.
  ASSERT_EQ(engine->seek(0), 0u);
  std::vector<uint8_t> got(128 * 1024);
  uint32_t n = 0;
  ASSERT_EQ(engine->read(got.data(), static_cast<uint32_t>(got.size()), &n), 0u);
  ASSERT_EQ(n, 70u * 1024);
  EXPECT_TRUE(std::equal(got.begin(), got.begin() + n, data.begin()));
  // One shrink per opening.
  ASSERT_EQ(engine->seek(10 * 1024), 0u);
  EXPECT_EQ(engine->setEndOfFile(false, 0), 0x82000033u);
  EXPECT_EQ(engine->getLastManagerError(), 0x82000001u);
  engine.reset();
  std::vector<uint8_t> body;
  ASSERT_TRUE(rig().read_all(f.name, body));
  // The stored error fails nothing that reached the disc: the file reads
  // its 70 KiB (the cut bytes of the RUB were written as zeros).
  ASSERT_GE(body.size(), 70u * 1024);
  EXPECT_TRUE(std::equal(body.begin(), body.begin() + 70 * 1024, data.begin()));
  EXPECT_TRUE(std::all_of(body.begin() + 70 * 1024, body.end(), [](uint8_t x) { return x == 0; }));
}

TEST_F(WriterEngineTest, TheHeadOfANewFileGoesToTheHeadCacheOnce) {
  const std::string folder = rig().host_path("/headcache");
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  TqfsCtrlVolume::m_cacheFolderPath = std::wstring(folder.begin(), folder.end());
  TqfsCtrlVolume::m_disableLocalCache = false;
  const auto data = pattern(200 * 1024, 22);
  auto f = openFile("/head", false);
  auto engine = makeEngine(f);
  ASSERT_EQ(writeAll(*engine, data, 64 * 1024), 0u);
  ASSERT_EQ(engine->close(), 0u);
  engine.reset();
  uint64_t id = 0;
  ASSERT_TRUE(f.body->getUniqueId(id));
  char name[32];
  std::snprintf(name, sizeof name, "/%llx", static_cast<unsigned long long>(id));
  const std::string cache = folder + name;
  struct stat st;
  ASSERT_EQ(::stat(cache.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 65536);
  FILE* in = std::fopen(cache.c_str(), "rb");
  ASSERT_NE(in, nullptr);
  std::vector<uint8_t> head(65536);
  EXPECT_EQ(std::fread(head.data(), 1, head.size(), in), head.size());
  std::fclose(in);
  EXPECT_TRUE(std::equal(head.begin(), head.end(), data.begin()));
  TqfsCtrlVolume::m_cacheFolderPath.clear();
}

}  // namespace
}  // namespace writer_testing
