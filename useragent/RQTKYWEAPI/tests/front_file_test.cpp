// The user-data file front with an ordinary writer: sequential writes,
// reopening and appending with the parity stream continued, the checks of
// an open, and the ring of write buffers.

#include <gtest/gtest.h>

#include <thread>

#include "jexmount/fuse_calls.h"

#include "ctrl_volume.h"
#include "front_fixture.h"
#include "parity_stream.h"
#include "proxy_writer.h"
#include "timer_flush_buffer.h"
#include "volume_calls.h"
#include "writer_ring_buffer.h"
#include "ywe_result.h"

namespace front_testing {
namespace {

namespace E = BrelunFileIOErrors;

class FrontFileTest : public FrontRigTest {
 protected:
  std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }
  // Cuts the parity stream of `name` to `bytes` (whole blocks) with the
  // allocation control, as a damaged stream would be.
  int cutStream(const std::wstring& name, size_t bytes) {
    const std::string stream = companion(name) + "#" + BrelunFileIO::parityStreamIdentifier();
    uint32_t blocks = static_cast<uint32_t>(bytes / 2048);
    if (int r = rig().enter_privileged()) return r;
    const int r = fuse_ioctl_inner(stream.c_str(), static_cast<int>(KVXFSCTL_DELETE_FILE_ALLOCATION), &blocks);
    rig().exit_privileged();
    return r;
  }
  // Reopens `name` and appends `more` at its end.
  YWE_RESULT append(const std::wstring& name, const std::vector<uint8_t>& more) {
    std::shared_ptr<UserDataFileIO> io;
    YWE_RESULT r = open(name, io, 4);
    if (r != 0) return r;
    int64_t at = 0;
    io->seek(0, at, 2);
    r = writeAll(*io, more, 300000);
    YWE_RESULT c = closeFile(io);
    return r != 0 ? r : c;
  }
};

TEST_F(FrontFileTest, WritesOnlyAtTheEnd) {
  std::shared_ptr<UserDataFileIO> io;
  ASSERT_EQ(open(L"f", io), 0u) << rig().log_text();
  const auto data = pattern(100, 1);
  ASSERT_EQ(writeAll(*io, data), 0u);
  int64_t at = 0;
  uint32_t written = 7;
  ASSERT_EQ(io->seek(0, at, 0), 0u);
  EXPECT_EQ(io->write(data.data(), 10, written), E::YWE_RESULT_ERROR_NON_SEQUENTIAL_WRITE);
  EXPECT_EQ(written, 0u);
  ASSERT_EQ(io->seek(-5, at, 0), 0u);
  EXPECT_EQ(at, 0);
  // Reading back the bytes still in the buffer.
  std::vector<uint8_t> got(200);
  uint32_t n = 0;
  ASSERT_EQ(io->read(got.data(), 200, n), 0u);
  ASSERT_EQ(n, 100u);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), got.begin()));
  ASSERT_EQ(io->write(data.data(), 0, written), 0u);  // at the end again after the read
  ASSERT_EQ(closeFile(io), 0u);
  EXPECT_EQ(volumeFile(L"f"), data);
  EXPECT_EQ(parityStream(L"f"), referenceParity(data));
}

TEST_F(FrontFileTest, AppendContinuesTheParityStreamOfAOnePassWrite) {
  struct Case {
    size_t first, more;
  };
  // Ends inside a RUB, on a RUB, on a cluster end; appends crossing clusters.
  for (const Case& k : {Case{100000, 36000}, Case{3 * 65536, 1500000}, Case{1 << 20, 70000}}) {
    const std::wstring name = L"f" + std::to_wstring(k.first);
    const auto first = pattern(k.first, 1), more = pattern(k.more, 2);
    ASSERT_EQ(writeFile(name, first), 0u) << rig().log_text();
    ASSERT_EQ(append(name, more), 0u) << k.first << rig().log_text();
    const auto all = concat(first, more);
    EXPECT_EQ(volumeFile(name), all) << k.first;
    EXPECT_EQ(parityStream(name), referenceParity(all)) << k.first;
  }
}

TEST_F(FrontFileTest, ReopenedFileReadsItsTailFromTheFirstBuffer) {
  const auto first = pattern(100000, 3);
  ASSERT_EQ(writeFile(L"r", first), 0u);
  std::shared_ptr<UserDataFileIO> io;
  ASSERT_EQ(open(L"r", io, 4), 0u);
  int64_t size = 0;
  ASSERT_EQ(io->getFileSize(size), 0u);
  EXPECT_EQ(size, 100000);
  EXPECT_EQ(io->m_virtualFilePointer, 0);
  uint32_t written = 0;
  EXPECT_EQ(io->write(first.data(), 1, written), E::YWE_RESULT_ERROR_NON_SEQUENTIAL_WRITE);
  std::vector<uint8_t> got(100000);
  uint32_t n = 0;
  ASSERT_EQ(io->read(got.data(), 100000, n), 0u);
  EXPECT_EQ(n, 100000u);
  EXPECT_EQ(got, first);
  ASSERT_EQ(closeFile(io), 0u);  // nothing written: the file stays as it was
  EXPECT_EQ(volumeFile(L"r"), first);
  EXPECT_EQ(parityStream(L"r"), referenceParity(first));
}

// The allocation control only shortens a stream (a longer one would need
// blocks the stream does not have): one cut inside the last cluster's parity,
// and one cut to nothing but the complete clusters' parity.
TEST_F(FrontFileTest, InconsistentParityStreamIsRebuiltFromTheData) {
  const size_t P = kParitySymbols * kRub;
  const auto first = pattern((1 << 20) + 150000, 4);
  const auto more = pattern(400000, 5);
  int i = 0;
  for (size_t cut : {P + 4096, P}) {
    const std::wstring name = L"p" + std::to_wstring(i++);
    ASSERT_EQ(writeFile(name, first), 0u);
    ASSERT_EQ(cutStream(name, cut), 0);
    ASSERT_EQ(append(name, more), 0u) << cut << rig().log_text();
    const auto all = concat(first, more);
    EXPECT_EQ(volumeFile(name), all) << cut;
    EXPECT_EQ(parityStream(name), referenceParity(all)) << cut;
  }
}

TEST_F(FrontFileTest, StreamMissingCompleteClustersRefusesTheOpen) {
  const auto first = pattern(1 << 20, 6);
  ASSERT_EQ(writeFile(L"short", first), 0u);
  ASSERT_EQ(cutStream(L"short", kRub), 0);
  std::shared_ptr<UserDataFileIO> io;
  EXPECT_EQ(open(L"short", io, 4), E::YWE_RESULT_ERROR_FILE_OPEN);
  EXPECT_FALSE(io);
  EXPECT_EQ(volumeFile(L"short"), first);
  // The open state was left: the next file opens.
  ASSERT_EQ(writeFile(L"next", pattern(10, 7)), 0u);
}

TEST_F(FrontFileTest, OpenChecksTheDisposition) {
  ASSERT_EQ(writeFile(L"there", pattern(1000, 2)), 0u);
  std::shared_ptr<UserDataFileIO> io;
  EXPECT_EQ(open(L"missing", io, 3), E::YWE_RESULT_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(open(L"there", io, 1), E::YWE_RESULT_ERROR_FILE_EXISTS);
  EXPECT_FALSE(io);
  closeApplications();
  // A refused open leaves the open state: the next one goes through.
  ASSERT_EQ(open(L"there", io, 4), 0u);
  ASSERT_EQ(closeFile(io), 0u);
  EXPECT_EQ(volumeFile(L"there"), pattern(1000, 2));
}

TEST_F(FrontFileTest, DeleteOnCloseRemovesTheFile) {
  std::shared_ptr<UserDataFileIO> io;
  ASSERT_EQ(open(L"gone", io), 0u);
  ASSERT_EQ(writeAll(*io, pattern(5000, 1)), 0u);
  ASSERT_EQ(io->flush(true), 0u);
  ASSERT_EQ(io->close(true), 0u);
  EXPECT_FALSE(exists(L"gone"));
}

TEST_F(FrontFileTest, VolumeSizeOutsideNewWriteModeReportsTheBufferedBytes) {
  // The rig's drive reports no error window, so the mount is outside it.
  ASSERT_FALSE(TqfsCtrlVolume::getNewWrite()) << "the mount took an error window the drive does not report";
  std::shared_ptr<UserDataFileIO> io;
  ASSERT_EQ(open(L"s", io), 0u);
  ASSERT_EQ(writeAll(*io, pattern(5000, 1)), 0u);
  JEX_GetVolumeSizeInformation info;
  ASSERT_EQ(RQTKYWE::GetVolumeSizeInformation(volumePath_, info), 0u);
  EXPECT_EQ(info.totalSize, ~uint64_t{0});
  EXPECT_EQ(info.remainingSize, ~uint64_t{0});
  EXPECT_EQ(info.buffered_size, 3u * 2048);
  ASSERT_EQ(closeFile(io), 0u);
}

// The "$" folder holds only proxies: the name-space calls work on the
// volume's own names.
TEST_F(FrontFileTest, NameSpaceCallsWorkOnTheVolumesNames) {
  ASSERT_EQ(rig().make_dir("/w/d"), 0);
  ASSERT_EQ(writeFile(L"d/x", pattern(10, 1)), 0u);
  ASSERT_EQ(RQTKYWE::MoveUserDataFile(volumePath_, L"w/d/x", L"w/y"), 0u);
  EXPECT_EQ(volumeFile(L"y"), pattern(10, 1));
  ASSERT_EQ(RQTKYWE::MoveUserDataFile(volumePath_, L"w/d", L"w/e"), 0u) << rig().log_text();
  EXPECT_TRUE(exists(L"e"));
  EXPECT_EQ(RQTKYWE::DeleteUserDataFile(volumePath_, L"w/nothing"), E::YWE_RESULT_ERROR_NS_DELETE_FILE);
  ASSERT_EQ(RQTKYWE::DeleteUserDataFile(volumePath_, L"w/y"), 0u);
  ASSERT_EQ(RQTKYWE::RemoveUserDataDirectory(volumePath_, L"w/e"), 0u);
  EXPECT_FALSE(exists(L"e"));
}

// The ring of buffers, outside and inside new-write mode.
TEST(WriterRingBufferTest, AllBuffersInUse) {
  const bool saved = TqfsCtrlVolume::m_bNewWrite;
  RQTKYWE::WriterRingBuffer ring(4);
  ring.setBufferSize(4096);
  std::vector<std::shared_ptr<BrelunFileIO::BufferUserData>> held;
  TqfsCtrlVolume::m_bNewWrite = false;
  for (int i = 0; i < 4; ++i) {
    auto b = ring.getCurrentBuffer();
    ASSERT_TRUE(b);
    b->setUse();
    ring.resetCurrentBuffer();
    held.push_back(b);
  }
  EXPECT_FALSE(ring.getCurrentBuffer());
  // In new-write mode the filling thread waits until the writer frees one.
  TqfsCtrlVolume::m_bNewWrite = true;
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    held[2]->reset();
  });
  auto freed = ring.getCurrentBuffer();
  writer.join();
  EXPECT_EQ(freed, held[2]);
  TqfsCtrlVolume::m_bNewWrite = saved;
}

}  // namespace
}  // namespace front_testing
