// Packed small files: written into "$/@@proxy", divided when the proxy is
// closed, read back exactly, with their parity streams.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <set>
#include <thread>

#include "ctrl_volume.h"
#include "front_fixture.h"
#include "proxy_writer.h"
#include "timer_flush_buffer.h"
#include "volume_calls.h"
#include "ywe_result.h"

namespace front_testing {
namespace {

namespace E = BrelunFileIOErrors;
using RQTKYWE::ProxyWriter;

// The applications keep their files open until the division, as they may:
// the core gives each packed file its blocks by file index all the same.
class PackedFileTest : public FrontRigTest {
 protected:
  void SetUp() override {
    FrontRigTest::SetUp();
    keepApplicationsOpen_ = true;
  }
  YWE_RESULT flushVolume(uint32_t flags = 0) { return RQTKYWE::FlushVolumeBuffers(volumePath_, flags); }
  // The volume flush after the proxy-close timer has run out.
  YWE_RESULT flushAfterTimer() {
    YWE_RESULT r;
    for (int i = 0; i < 200; ++i) {
      r = flushVolume();
      if (r != E::YWE_RESULT_ERROR_INSIDE_OF_OPEN) return r;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return r;
  }
  // The unique ids on the volume's list of files to recover.
  std::set<uint64_t> recoveryList() {
    std::set<uint64_t> ids;
    const std::string root = rig().mount_path();
    kvxfs_rec_req_file_info info{};
    for (uint32_t i = 0;; ++i) {
      info = kvxfs_rec_req_file_info{};
      info.Index = i;
      if (fsctl(root.c_str(), KVXFSCTL_GET_RECOVERY_REQUIRED_FILE_INFOMATION, &info, 0) != 0 || info.TotalCount == 0)
        break;
      ids.insert(info.UniqueId);
      if (i + 1 >= info.TotalCount) break;
    }
    return ids;
  }
  void expectListedForRecovery(const std::vector<std::shared_ptr<ProxyWriter::GhostFileInformation>>& records) {
    const auto listed = recoveryList();
    for (const auto& g : records)
      EXPECT_EQ(listed.count(static_cast<uint64_t>(g->fileIndex)), 1u) << xercesc_x::w2c(g->bodyPath);
  }
  void expectWhole(const std::wstring& name, const std::vector<uint8_t>& data) {
    EXPECT_EQ(volumeFile(name), data) << xercesc_x::w2c(name);
    EXPECT_EQ(parityStream(name), referenceParity(data)) << xercesc_x::w2c(name);
  }
};

TEST_F(PackedFileTest, MarkedFileAndFilesWrittenWhileProxyIsOpenAreDividedExactly) {
  const auto a = pattern(1, 1);
  const auto b = pattern(70000, 2);
  const auto c = pattern(3 * 1024 * 1024 + 5, 3);  // crosses parity cluster ends
  ASSERT_EQ(writeFile(L"a", a, true), 0u) << rig().log_text();
  ASSERT_TRUE(ProxyWriter::m_instance);
  EXPECT_TRUE(exists(L"@@proxy"));
  ASSERT_EQ(writeFile(L"b", b), 0u);  // packed without the mark
  ASSERT_EQ(writeFile(L"c", c), 0u);
  ASSERT_EQ(writeFile(L"empty", {}), 0u);
  ASSERT_EQ(ProxyWriter::m_instance->ghostFiles().size(), 4u);

  EXPECT_EQ(flushVolume(), E::YWE_RESULT_ERROR_INSIDE_OF_OPEN);  // the timer runs
  ASSERT_EQ(flushAfterTimer(), 0u) << rig().log_text();
  EXPECT_FALSE(ProxyWriter::m_instance);
  EXPECT_FALSE(exists(L"@@proxy"));
  EXPECT_EQ(ProxyWriter::s_lastDivision.rebuilt.size(), 4u);
  EXPECT_TRUE(ProxyWriter::s_lastDivision.keptInProxy.empty());
  EXPECT_TRUE(ProxyWriter::s_lastDivision.emptied.empty());
  expectWhole(L"a", a);
  expectWhole(L"b", b);
  expectWhole(L"c", c);
  EXPECT_TRUE(volumeFile(L"empty").empty());
  EXPECT_EQ(flushVolume(), E::YWE_RESULT_ERROR_NO_PROXY_DATA);

  // The data survives the metadata flush and a remount.
  fuse_sync();
  rig().unmount();
  ASSERT_EQ(rig().mount(), 0) << rig().mount_failure();
  EXPECT_EQ(volumeFile(L"c"), c);
}

TEST_F(PackedFileTest, OpenPackedFileReadsBackItsData) {
  const auto first = pattern(100000, 4);
  ASSERT_EQ(writeFile(L"first", first, true), 0u);
  std::shared_ptr<UserDataFileIO> io;
  ASSERT_EQ(open(L"open", io), 0u);
  // 70 MiB: more than one packed buffer reaches the proxy.
  const auto data = pattern(70 * 1024 * 1024 + 333, 5);
  ASSERT_EQ(writeAll(*io, data), 0u);
  ASSERT_FALSE(io->isRealWriter());
  int64_t at = 0;
  struct Case {
    int64_t offset;
    uint32_t length;
  };
  for (const Case& k : {Case{0, 4096}, Case{64 * 1024 * 1024 - 10, 20}, Case{70 * 1024 * 1024, 1000},
                        Case{static_cast<int64_t>(data.size()) - 5, 100}}) {
    ASSERT_EQ(io->seek(k.offset, at, 0), 0u);
    std::vector<uint8_t> got(k.length);
    uint32_t n = 0;
    ASSERT_EQ(io->read(got.data(), k.length, n), 0u);
    const uint32_t expect = static_cast<uint32_t>(std::min<int64_t>(k.length, static_cast<int64_t>(data.size()) - k.offset));
    ASSERT_EQ(n, expect) << k.offset;
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + n, data.begin() + k.offset)) << k.offset;
  }
  ASSERT_EQ(io->seek(0, at, 2), 0u);
  ASSERT_EQ(closeFile(io), 0u);
  ASSERT_EQ(flushVolume(RQTKYWE::KVX_FLUSH_VOLUME_IMMEDIATE), 0u);
  expectWhole(L"open", data);
  expectWhole(L"first", first);
}

TEST_F(PackedFileTest, OpeningAnotherFileCancelsTheTimer) {
  ASSERT_EQ(writeFile(L"a", pattern(10, 1), true), 0u);
  std::shared_ptr<UserDataFileIO> io;
  ASSERT_EQ(open(L"b", io), 0u);
  EXPECT_EQ(flushVolume(), E::YWE_RESULT_ERROR_INSIDE_OF_OPEN);  // a file is open
  ASSERT_EQ(writeAll(*io, pattern(10, 2)), 0u);
  ASSERT_EQ(closeFile(io), 0u);
  EXPECT_EQ(flushVolume(), E::YWE_RESULT_ERROR_INSIDE_OF_OPEN);  // a new timer runs
  ASSERT_TRUE(ProxyWriter::m_instance);
  flushVolume(RQTKYWE::KVX_FLUSH_VOLUME_IMMEDIATE);
  EXPECT_FALSE(ProxyWriter::m_instance);
  EXPECT_EQ(ProxyWriter::s_lastDivision.rebuilt.size() + ProxyWriter::s_lastDivision.keptInProxy.size(), 2u);
}

// The application's open for appending comes first, so the division finds
// the file a writer's again: it is rebuilt all the same, parity included.
TEST_F(PackedFileTest, AppendingToAFileWithDataClosesTheProxyFirst) {
  const auto a = pattern(5000, 1);
  ASSERT_EQ(writeFile(L"a", a, true), 0u);
  ASSERT_TRUE(ProxyWriter::m_instance);
  closeApplication(L"a");  // one writer at a time
  std::shared_ptr<UserDataFileIO> io;
  ASSERT_EQ(open(L"a", io, 4), 0u) << rig().log_text();
  EXPECT_FALSE(ProxyWriter::m_instance);
  EXPECT_EQ(ProxyWriter::s_lastDivision.rebuilt.size(), 1u);
  EXPECT_TRUE(ProxyWriter::s_lastDivision.keptInProxy.empty());
  int64_t at = 0;
  ASSERT_EQ(io->seek(0, at, 2), 0u);
  const auto more = pattern(200000, 2);
  ASSERT_EQ(writeAll(*io, more), 0u);
  EXPECT_TRUE(io->isRealWriter());
  ASSERT_EQ(closeFile(io), 0u);
  auto all = a;
  all.insert(all.end(), more.begin(), more.end());
  expectWhole(L"a", all);
}

// The deletion works within the open proxy's privileged mode.
TEST_F(PackedFileTest, PackedFileDeletedBeforeTheDivisionLeavesTheOthersWhole) {
  const auto a = pattern(70000, 1), c = pattern(130000, 3);
  ASSERT_EQ(writeFile(L"a", a, true), 0u);
  ASSERT_EQ(writeFile(L"b", pattern(1000, 2)), 0u);
  ASSERT_EQ(writeFile(L"c", c), 0u);
  closeApplication(L"b");  // an open file is not removed
  ASSERT_EQ(RQTKYWE::DeleteUserDataFile(volumePath_, L"w/b"), 0u) << rig().log_text();
  ASSERT_EQ(flushVolume(RQTKYWE::KVX_FLUSH_VOLUME_IMMEDIATE), 0u) << rig().log_text();
  EXPECT_FALSE(exists(L"b"));
  expectWhole(L"a", a);
  expectWhole(L"c", c);
}

// Whatever the core's allocation rebuild can do, no packed file loses its
// data at the division: each is rebuilt and reads back exactly, or is
// reported and left whole in the kept proxy file.
TEST_F(PackedFileTest, EveryPackedFileIsRebuiltOrLeftWholeInTheProxy) {
  const std::vector<std::vector<uint8_t>> data = {pattern(1, 1), pattern(70000, 2), pattern(2 * 1024 * 1024 + 7, 3)};
  ASSERT_EQ(writeFile(L"0", data[0], true), 0u) << rig().log_text();
  ASSERT_EQ(writeFile(L"1", data[1]), 0u);
  ASSERT_EQ(writeFile(L"2", data[2]), 0u);
  ASSERT_TRUE(ProxyWriter::m_instance);
  EXPECT_TRUE(exists(L"@@proxy"));
  const auto records = ProxyWriter::m_instance->ghostFiles();
  ASSERT_EQ(records.size(), 3u);
  ASSERT_EQ(flushVolume(RQTKYWE::KVX_FLUSH_VOLUME_IMMEDIATE) == 0 || !ProxyWriter::s_lastDivision.keptInProxy.empty(),
            true);
  EXPECT_FALSE(ProxyWriter::m_instance);
  EXPECT_FALSE(exists(L"@@proxy"));
  const auto& report = ProxyWriter::s_lastDivision;
  EXPECT_TRUE(report.emptied.empty());
  ASSERT_EQ(report.rebuilt.size() + report.keptInProxy.size(), 3u);
  std::vector<uint8_t> kept;
  if (!report.keptInProxy.empty()) {
    ASSERT_FALSE(report.keptProxyPath.empty());
    kept = readPath(xercesc_x::w2c(report.keptProxyPath));
  }
  for (size_t i = 0; i < records.size(); ++i) {
    const bool rebuilt = std::find(report.rebuilt.begin(), report.rebuilt.end(), records[i]->bodyPath) != report.rebuilt.end();
    if (rebuilt) {
      expectWhole(std::to_wstring(i), data[i]);
      continue;
    }
    // Its units in the proxy: each buffer's data, then that buffer's parity.
    std::vector<uint8_t> body;
    size_t at = static_cast<size_t>(records[i]->writeStartOffsetBytesInProxy);
    for (const auto& unit : records[i]->sizeUnits) {
      ASSERT_LE(at + unit.first, kept.size()) << i;
      body.insert(body.end(), kept.begin() + at, kept.begin() + at + unit.first);
      at += ProxyWriter::paddedBytes(unit.first) + ProxyWriter::paddedBytes(unit.second);
    }
    EXPECT_EQ(body, data[i]) << i;
    // The file keeps its exact size meanwhile.
    closeApplications();
    struct stat st;
    ASSERT_EQ(fuse_stat(companion(std::to_wstring(i)).c_str(), &st), 0) << i;
    EXPECT_EQ(static_cast<size_t>(st.st_size), data[i].size()) << i;
  }
}

// Packed files whose data never reached the disc (every drive-cache sync
// fails while the proxy is written out, past the retry limit) are emptied at
// the division: no blocks and size 0, so nothing of the proxy or of another
// file shows through them, also after a remount.
TEST_F(PackedFileTest, FilesWhoseDataNeverReachedTheDiscAreEmptiedAtTheDivision) {
  TqfsCtrlVolume::m_maxWriteRetryR = 1;
  ASSERT_EQ(writeFile(L"0", pattern(70000, 1), true), 0u) << rig().log_text();
  ASSERT_EQ(writeFile(L"1", pattern(2 * 1024 * 1024 + 7, 2)), 0u);
  ASSERT_EQ(writeFile(L"2", pattern(300000, 3)), 0u);
  ASSERT_TRUE(ProxyWriter::m_instance);
  const auto records = ProxyWriter::m_instance->ghostFiles();
  ASSERT_EQ(records.size(), 3u);
  closeApplications();
  rig().drive().inject_sense(0x35, 3, 0x0C, 0x00, 100000, 0);
  // The flush that lost the files' data does not answer success.
  EXPECT_NE(flushVolume(RQTKYWE::KVX_FLUSH_VOLUME_IMMEDIATE), 0u);
  rig().drive().clear_faults();
  EXPECT_FALSE(ProxyWriter::m_instance);
  EXPECT_FALSE(exists(L"@@proxy"));
  const auto& report = ProxyWriter::s_lastDivision;
  EXPECT_TRUE(report.rebuilt.empty());
  EXPECT_TRUE(report.keptInProxy.empty());
  ASSERT_EQ(report.emptied.size(), records.size()) << rig().log_text();
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(report.emptied[i].first, records[i]->bodyPath) << i;
    EXPECT_NE(report.emptied[i].second, 0u) << i;
  }
  auto expectEmpty = [&] {
    for (size_t i = 0; i < records.size(); ++i) {
      const std::wstring name = std::to_wstring(i);
      struct stat st;
      ASSERT_EQ(fuse_stat(companion(name).c_str(), &st), 0) << i;
      EXPECT_EQ(st.st_size, 0) << i;
      EXPECT_TRUE(volumeFile(name).empty()) << i;
      EXPECT_TRUE(parityStream(name).empty()) << i;
    }
  };
  expectEmpty();
  expectListedForRecovery(records);
  fuse_sync();
  rig().unmount();
  ASSERT_EQ(rig().mount(), 0) << rig().mount_failure();
  expectEmpty();
  expectListedForRecovery(records);
}

class PackedLimitTest : public PackedFileTest {
 protected:
  Volume_Param volumeParam() const override {
    Volume_Param p = FrontRigTest::volumeParam();
    p.pckdWrtMaxFNum = 3;
    p.pckdWrtEndSects = 256;  // 512 KiB
    return p;
  }
};

TEST_F(PackedLimitTest, TheLastFileByCountClosesTheProxyAtOnce) {
  ASSERT_EQ(writeFile(L"1", pattern(1, 1), true), 0u);
  ASSERT_EQ(writeFile(L"2", pattern(2, 2)), 0u);
  ASSERT_TRUE(ProxyWriter::m_instance);
  ASSERT_EQ(writeFile(L"3", pattern(3, 3)), 0u);
  EXPECT_FALSE(ProxyWriter::m_instance);
  EXPECT_FALSE(exists(L"@@proxy"));
  EXPECT_EQ(ProxyWriter::s_lastDivision.rebuilt.size() + ProxyWriter::s_lastDivision.keptInProxy.size(), 3u);
}

// The close of the file that fills the proxy divides it: when the drive
// cache cannot be synced, that close answers the loss, and every emptied
// file is on the list of files to recover.
TEST_F(PackedLimitTest, TheCloseThatDividesAProxyWhoseDataWasLostFails) {
  TqfsCtrlVolume::m_maxWriteRetryR = 1;
  ASSERT_EQ(writeFile(L"1", pattern(1000, 1), true), 0u);
  ASSERT_EQ(writeFile(L"2", pattern(2000, 2)), 0u);
  ASSERT_TRUE(ProxyWriter::m_instance);
  const auto earlier = ProxyWriter::m_instance->ghostFiles();
  rig().drive().inject_sense(0x35, 3, 0x0C, 0x00, 100000, 0);
  EXPECT_NE(writeFile(L"3", pattern(3000, 3)), 0u);
  rig().drive().clear_faults();
  EXPECT_FALSE(ProxyWriter::m_instance);
  ASSERT_EQ(ProxyWriter::s_lastDivision.emptied.size(), 3u) << rig().log_text();
  closeApplications();
  expectListedForRecovery(earlier);
}

TEST_F(PackedLimitTest, PassingTheSizeLimitClosesTheProxyAtOnce) {
  ASSERT_EQ(writeFile(L"small", pattern(100, 1), true), 0u);
  ASSERT_TRUE(ProxyWriter::m_instance);
  const auto big = pattern(600 * 1024, 2);
  ASSERT_EQ(writeFile(L"big", big), 0u);
  EXPECT_FALSE(ProxyWriter::m_instance);
  EXPECT_EQ(ProxyWriter::s_lastDivision.rebuilt.size() + ProxyWriter::s_lastDivision.keptInProxy.size(), 2u);
}

// The proxy's extent list as the division walks it.
TEST(AllocationPickerTest, UnitsTakeWholeRubsInProxyOrder) {
  std::vector<BrelunFileIO::UsbBlockArea> one = {{0, 1000, 1024}};
  ProxyWriter::AllocationPicker p(one);
  ASSERT_TRUE(p.seekArea(0));
  auto a = p.pickAreaForSize(1);
  auto b = p.pickAreaForSize(70000);
  auto c = p.pickAreaForSize(0);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, (std::vector<BrelunFileIO::UsbBlockArea>{{0, 1000, 32}}));
  EXPECT_EQ(*b, (std::vector<BrelunFileIO::UsbBlockArea>{{0, 1032, 64}}));
  EXPECT_TRUE(c->empty());

  std::vector<BrelunFileIO::UsbBlockArea> split = {{0, 100, 48}, {0, 500, 64}};
  ProxyWriter::AllocationPicker q(split);
  ASSERT_TRUE(q.seekArea(65536));  // past the first unit
  auto straddling = q.pickAreaForSize(65536);
  ASSERT_TRUE(straddling);
  EXPECT_EQ(*straddling, (std::vector<BrelunFileIO::UsbBlockArea>{{0, 132, 16}, {0, 500, 16}}));
  EXPECT_FALSE(q.pickAreaForSize(200000));  // the extents run out
  EXPECT_FALSE(q.seekArea(1 << 30));
}

}  // namespace
}  // namespace front_testing
