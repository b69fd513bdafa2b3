// Parity recovery over files laid out as the write engine writes them: the
// file and its parity stream in a folder, units made unreadable on demand.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "FileOperationCallbackImpl.h"
#include "ParityFile.h"
#include "jex/testing/temp_root.h"

namespace {

namespace fs = std::filesystem;
using WqdUtilityLib::FileOperationCallbackImpl;
using WqdUtilityLib::ParityFile;
using WqdUtilityLib::ParityVolume;
using WqdUtilityLib::UTIL_RESULT;
using WqdUtilityLib::WQDUtilityLibException;
using Bytes = std::vector<uint8_t>;

// Runs parity recovery without a drive, over ordinary files in a temporary folder. The fixture
// writes a random file and its XOR parity side by side, a folder-backed volume answers the
// allocation and name queries and fails the units a test lists, and the recovered copy is compared
// byte for byte with the original data. The volume's settings last for a whole test, so several
// recoveries in a row differ just by what was changed between them. Further volumes and outputs
// replace single parts: parity fetched by query, or an output that records its calls.
constexpr uint32_t kUnit = 2048;  // one-sector units keep the files small

Bytes readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}
void writeAll(const fs::path& p, const Bytes& b) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// The write engine's parity: unit i of group g goes into parity unit
// g * M + (i mod M); a short last group has one parity unit per column used.
Bytes makeParity(const Bytes& data, uint32_t k, uint32_t m) {
  // Rounds up, so a tail counts as a unit: 40 * 2048 + 123 bytes give 41 units, while an empty
  // file gives none and an empty stream.
  const uint64_t units = (data.size() + kUnit - 1) / kUnit;
  Bytes parity;
  for (uint64_t g = 0; g * k < units; ++g) {
    const uint64_t inGroup = std::min<uint64_t>(k, units - g * k);
    // With k = 16 and m = 8, 20 units make a full group with 8 parity units and a group of 4 units
    // with 4, together 12 units of parity.
    Bytes p(std::min<uint64_t>(m, inGroup) * kUnit, 0);
    for (uint64_t i = 0; i < inGroup; ++i) {
      const uint64_t at = (g * k + i) * kUnit;
      // Bytes past the end of the data are left out of the XOR, which equals padding the last unit
      // with zeros. A rebuild of that unit has to be cut back to the file's size.
      for (uint32_t b = 0; b < kUnit && at + b < data.size(); ++b) p[(i % m) * kUnit + b] ^= data[at + b];
    }
    parity.insert(parity.end(), p.begin(), p.end());
  }
  return parity;
}

class FolderVolume : public ParityVolume {
 public:
  uint8_t mediumType() override { return 0xE1; }
  uint32_t rubSectors() override { return kUnit / 2048; }
  UTIL_RESULT getParityName(const std::string& path, std::string& name) override {
    // An empty stream name stands for a file without parity, even if a parity file still lies in
    // the folder.
    if (streamName.empty()) return 0x04000021;
    name = streamName;
    return fs::exists(path) ? 0 : 0x00120D00;
  }
  UTIL_RESULT getFileAlloc(bool bFile, uint32_t& count, const std::string& path,
                           std::vector<KVXFS_SPACE_ENTRY>& extents) override {
    // Extents set by a test replace just the file's own layout; the parity stream's is still
    // derived from its size.
    if (bFile && !fileExtents.empty()) {
      extents = fileExtents;
    } else {
      const uint64_t size = fs::file_size(path);
      // One extent at an arbitrary address, its length in sectors rounded up: a tail of 123 bytes
      // takes a whole sector.
      extents = {{0, 100, static_cast<uint32_t>((size + 2047) / 2048)}};
    }
    // Makes the stream look longer than the file's units call for, without touching its bytes.
    if (!bFile && parityExtraSectors != 0) extents.push_back({0, 900, parityExtraSectors});
    count = static_cast<uint32_t>(extents.size());
    return 0;
  }
  UTIL_RESULT getParityAllocation(const std::string&, const std::string&, uint64_t&, uint32_t&,
                                  std::vector<KVXFS_SPACE_ENTRY>&) override {
    // Both control-file queries fail here because this volume's parity is an ordinary file; the
    // derived volume for the largest medium answers them.
    return 0x00122500;
  }
  UTIL_RESULT getParityData(const std::string&, const std::string&, uint64_t, uint32_t&, uint8_t*) override {
    return 0x00122600;
  }
  ssize_t readUnit(int fd, uint8_t* buffer, uint32_t size, int64_t offset, bool file) override {
    // Units are numbered from the start of each file. For parity the number runs on across groups,
    // so with 8 columns parity unit 3 is column 3 of group 0 and unit 8 is column 0 of group 1, if
    // group 0 is full.
    if ((file ? badUnits : badParity).count(offset / kUnit) != 0) {
      errno = EIO;
      return -1;
    }
    return ParityVolume::readUnit(fd, buffer, size, offset, file);
  }

  std::string streamName = "*ECC_Parity_V100_N=24_K=16";
  std::set<int64_t> badUnits, badParity;
  std::vector<KVXFS_SPACE_ENTRY> fileExtents;
  uint32_t parityExtraSectors = 0;
};

class CancelAfter : public WqdUtilityLib::WQDUtility::RecoveryFileCallback {
 public:
  explicit CancelAfter(int polls) : left_(polls) {}
  // The first `polls` calls answer no and the next one yes: with 10, the eleventh call cancels.
  bool isCanceled() override { return --left_ < 0; }

 private:
  int left_;
};

class ProgressLog : public WqdUtilityLib::ProcessCallback {
 public:
  void nortifyProgress(uint8_t percent, FunctionKind kind) override {
    EXPECT_EQ(kind, FILE_RECOVERY);
    values.push_back(percent);
  }
  std::vector<int> values;
};

class Recovery : public ::testing::Test {
 protected:
  void SetUp() override {
    src_ = root_.path() / "src";
    out_ = root_.path() / "out";
    fs::create_directories(src_);
    fs::create_directories(out_);
  }
  // A file of `bytes` random bytes with its parity stream of N=k+m, K=k.
  Bytes makeFile(const std::string& name, size_t bytes, uint32_t k = 16, uint32_t m = 8) {
    // The size is the seed, so two files of the same size hold the same bytes and a run can be
    // repeated exactly.
    std::mt19937 rng(static_cast<uint32_t>(bytes));
    Bytes data(bytes);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    writeAll(src_ / name, data);
    // Also points the volume at this file's parity. A test that wants another name has to set it
    // after this call, and the next makeFile puts a valid one back.
    vol_.streamName = "*ECC_Parity_V100_N=" + std::to_string(k + m) + "_K=" + std::to_string(k);
    writeAll(src_ / (name + "#" + vol_.streamName), makeParity(data, k, m));
    return data;
  }
  UTIL_RESULT recover(const std::string& name, WqdUtilityLib::WQDUtility::RecoveryFileCallback* cancel = nullptr,
                      ProgressLog* progress = nullptr) {
    // Built by hand to pass the 2048-byte unit, which must agree with rubSectors() of the volume.
    // The counter and the output name are the fixture's own, so tests can look at them afterwards.
    auto output = std::make_unique<ParityFile::OutputFileImpl>(&ops_, (src_ / name).string(), out_.string(),
                                                               counter_, outName_, kUnit);
    ParityFile pf(progress, cancel, (src_ / name).string(), std::move(output), vol_, false);
    return pf.doRecovery(false);
  }

  jex::testing::TempRoot root_;
  fs::path src_, out_;
  FolderVolume vol_;
  FileOperationCallbackImpl ops_;
  // Starts at 7 so that a test can tell a number taken from the counter from one that starts at 0
  // or 1.
  uint64_t counter_ = 7;
  std::string outName_;
};

TEST(ParityName, RulesInTheirOrder) {
  // The expected m is N - K, as in 2064 - 2048 = 16. N=8_K=8 leaves no parity column at all,
  // N=10_K=7 leaves 3, which does not divide 7, and 99999999999 does not fit 32 bits.
  struct Case {
    const char* name;
    UTIL_RESULT result;
    uint32_t m;
  } cases[] = {
      {"*ECC_Parity_V100_N=2064_K=2048", 0, 16},
      {"*ecc_whatever_v100_n=24_k=16", 0, 8},
      {"*ECC_P_V100_N=10_K=8", 0, 2},
      {"ECC_Parity_V100_N=2064_K=2048", 0x04000022, 0},
      {"", 0x04000022, 0},
      {"*ECCParity", 0x04000022, 0},
      {"*EC_Parity_V100_N=2064_K=2048", 0x04000022, 0},
      {"*ECC_Parity", 0x04000022, 0},
      {"*ECC_Parity_V100", 0x04000022, 0},
      {"*ECC_Parity_V101_N=2064_K=2048", 0x04000022, 0},
      {"*ECC_Parity_V100_N=2064", 0x04000022, 0},
      {"*ECC_Parity_V100_M=2064_K=2048", 0x04000022, 0},
      {"*ECC_Parity_V100_N=20x4_K=2048", 0x04000022, 0},
      {"*ECC_Parity_V100_N=2064_J=2048", 0x04000022, 0},
      {"*ECC_Parity_V100_N=2064_K=2048a", 0x04000022, 0},
      {"*ECC_Parity_V100_N=2064_K=", 0x04000022, 0},
      {"*ECC_P_V100_N=10_K=7", 0x04000022, 0},
      {"*ECC_P_V100_N=8_K=8", 0x04000022, 0},
      {"*ECC_P_V100_N=5_K=0", 0x04000022, 0},                   // a group would never end
      {"*ECC_P_V100_N=4000000000_K=2000000000", 0x04000022, 0},  // two thousand million accumulators
      {"*ECC_P_V100_N=99999999999_K=16", 0x04000022, 0},
  };
  for (const auto& c : cases) {
    uint32_t n = 0, k = 0, m = 0;
    EXPECT_EQ(ParityFile::isValidParity(c.name, n, k, m), c.result) << c.name;
    // The m of a refused name is not compared; the zeros in those rows are mere filler.
    if (c.result == 0) EXPECT_EQ(m, c.m) << c.name;
  }
}

TEST(ParityAttributes, FromTheSourceMode) {
  EXPECT_EQ(ParityFile::attributesOf(S_IFREG | 0666), 0u);
  EXPECT_EQ(ParityFile::attributesOf(S_IFREG | 0644), 0x01u);
  // The bits add up: 0x01 for the missing write bits, as with 0644, and 0x08 for the execute bits.
  // The folder below has all write bits, so it shows 0x08 and 0x10 without 0x01.
  EXPECT_EQ(ParityFile::attributesOf(S_IFREG | 0755), 0x09u);
  EXPECT_EQ(ParityFile::attributesOf(S_IFDIR | 0777), 0x18u);
}

TEST_F(Recovery, OneBadUnitPerColumnIsRebuiltBitExact) {
  // Three groups of 16 units, the last one short and ending inside a unit.
  const Bytes data = makeFile("a.bin", 40 * kUnit + 123);
  // Units 0 to 7 take each column of group 0 once, the most a group can lose. Unit 25 is column 9
  // mod 8 = 1 of group 1, and unit 40 is the 123-byte tail, column 0 of the last group.
  vol_.badUnits = {0, 1, 2, 3, 4, 5, 6, 7, 16 + 9, 32 + 8};
  ProgressLog progress;
  EXPECT_EQ(recover("a.bin", nullptr, &progress), 0u);
  EXPECT_EQ(outName_, (out_ / "a.bin").string());
  EXPECT_EQ(readAll(out_ / "a.bin"), data);
  ASSERT_FALSE(progress.values.empty());
  EXPECT_EQ(progress.values.front(), 0);
  EXPECT_EQ(progress.values.back(), 100);
}

TEST_F(Recovery, TwoBadUnitsInOneColumnLeaveZeros) {
  const Bytes data = makeFile("b.bin", 20 * kUnit);
  vol_.badUnits = {1, 9, 4};  // 1 and 9 share column 1; 4 is alone in its column
  EXPECT_EQ(recover("b.bin"), 0x0400F001u);
  Bytes expect = data;
  std::fill_n(expect.begin() + 1 * kUnit, kUnit, 0);
  std::fill_n(expect.begin() + 9 * kUnit, kUnit, 0);
  EXPECT_EQ(readAll(out_ / "b.bin"), expect) << "the lone unit is rebuilt, the pair stays zero";
}

TEST_F(Recovery, UnreadableParityForAMissingUnitLeavesZeros) {
  const Bytes data = makeFile("p.bin", 16 * kUnit);
  vol_.badUnits = {3};
  // Parity unit 3 is the one that covers units 3 and 11, so unit 3 has nothing left to be rebuilt
  // from.
  vol_.badParity = {3};
  EXPECT_EQ(recover("p.bin"), 0x0400F001u);
  Bytes expect = data;
  std::fill_n(expect.begin() + 3 * kUnit, kUnit, 0);
  EXPECT_EQ(readAll(out_ / "p.bin"), expect);
}

TEST_F(Recovery, WithoutParityTheFileIsCopiedUnitByUnit) {
  const Bytes data = makeFile("c.bin", 5 * kUnit + 7);
  vol_.streamName.clear();  // no alternate stream
  // Missing parity alone is no error: the result stays 0 as long as each unit can be read.
  EXPECT_EQ(recover("c.bin"), 0u);
  EXPECT_EQ(readAll(out_ / "c.bin"), data);

  vol_.badUnits = {2};
  EXPECT_EQ(recover("c.bin"), 0x0400F001u);
  Bytes expect = data;
  std::fill_n(expect.begin() + 2 * kUnit, kUnit, 0);
  // The first copy still holds the plain name, so the second recovery gets a numbered one and
  // leaves that copy alone.
  EXPECT_EQ(outName_, (out_ / "c(1).bin").string());
  EXPECT_EQ(readAll(out_ / "c(1).bin"), expect);
}

TEST_F(Recovery, ABadNameOrAllocationMeansNoParity) {
  const Bytes data = makeFile("d.bin", 18 * kUnit);
  // A single lost unit, which good parity would rebuild. The uncorrectable result therefore shows
  // that the parity was turned down.
  vol_.badUnits = {5};
  vol_.streamName = "*ECC_Parity_V100_N=24_K=16x";
  EXPECT_EQ(recover("d.bin"), 0x0400F001u);

  // Sets a valid stream name again, so the allocation is the one thing wrong in the next recovery.
  makeFile("e.bin", 18 * kUnit);
  // 18 units need 8 + 2 = 10 parity units of one sector; the volume now reports 13.
  vol_.parityExtraSectors = 3;  // the stream's extents do not fit the file's
  EXPECT_EQ(recover("e.bin"), 0x0400F001u);
  vol_.parityExtraSectors = 0;
  EXPECT_EQ(recover("e.bin"), 0u) << "the same file with a matching stream is rebuilt";
}

TEST_F(Recovery, AnUnrecordedTailIsReadPlainly) {
  const Bytes data = makeFile("t.bin", 20 * kUnit);
  // Parity over the first 16 units only; the tail is not recorded yet.
  writeAll(src_ / ("t.bin#" + vol_.streamName), makeParity(Bytes(data.begin(), data.begin() + 16 * kUnit), 16, 8));
  // With one-sector units the first extent is exactly group 0, units 0 to 15, and the unrecorded
  // one is units 16 to 19.
  vol_.fileExtents = {{0, 100, 16}, {0xFFFFFFFF, 0, 4}};
  vol_.badUnits = {3};
  EXPECT_EQ(recover("t.bin"), 0u);
  EXPECT_EQ(readAll(out_ / "t.bin"), data);
  // Unit 18 lies in the unrecorded tail, where no parity unit exists for it.
  vol_.badUnits = {18};
  EXPECT_EQ(recover("t.bin"), 0x0400F001u) << "a unit past the parity cannot be rebuilt";

  // The sectors still add up to 20, so it is the order of the extents that is refused. Unit 3,
  // rebuilt a moment ago, is now lost.
  vol_.fileExtents = {{0, 100, 16}, {0xFFFFFFFF, 0, 2}, {0, 200, 2}};
  vol_.badUnits = {3};
  EXPECT_EQ(recover("t.bin"), 0x0400F001u) << "recorded after unrecorded: no parity";
}

TEST_F(Recovery, EmptyFile) {
  makeFile("empty", 0);
  EXPECT_EQ(recover("empty"), 0u);
  ASSERT_TRUE(fs::exists(out_ / "empty"));
  EXPECT_EQ(fs::file_size(out_ / "empty"), 0u);
}

TEST_F(Recovery, OutputNames) {
  makeFile("a.txt", 3 * kUnit);
  writeAll(out_ / "a.txt", {1});
  writeAll(out_ / "a(1).txt", {1});
  EXPECT_EQ(recover("a.txt"), 0u);
  EXPECT_EQ(outName_, (out_ / "a(2).txt").string());
  EXPECT_EQ(fs::file_size(out_ / "a(2).txt"), 3 * kUnit);

  // NAME_TOO_LONG comes from the file system itself: a 255-byte name plus "(1)".
  const std::string maxName(255, 'm');
  // The parity stream's longer name cannot be created either, and the stream write passes over
  // that silently. All units are readable, so the result does not depend on parity.
  makeFile(maxName, kUnit);
  writeAll(out_ / maxName, {1});
  // The counter stands at 7, so its first fallback name is taken as well and the search has to go
  // on to 8.
  writeAll(out_ / "recovered_file_7", {1});
  EXPECT_EQ(recover(maxName), 0u);
  EXPECT_EQ(outName_, (out_ / "recovered_file_8").string());
  EXPECT_EQ(counter_, 9u) << "the counter is left one past the name taken";
}

TEST_F(Recovery, CancelDeletesTheOutput) {
  makeFile("big.bin", 40 * kUnit);
  // Ten polls pass before the cancel, so it should strike while the 40 units are under way and not
  // before the start.
  CancelAfter cancel(10);
  try {
    recover("big.bin", &cancel);
    ADD_FAILURE() << "not cancelled";
  } catch (const WQDUtilityLibException& e) {
    // A cancel arrives as an exception and not as a return value, so callers of doRecovery need a
    // handler for it.
    EXPECT_EQ(e.getResult(), 0x0400FFFFu);
  }
  EXPECT_FALSE(fs::exists(out_ / "big.bin"));
}

TEST_F(Recovery, TheWorkingDirectoryComesBack) {
  makeFile("w.bin", kUnit);
  // The working directory belongs to the whole process; a change left behind would reach later
  // tests and relative paths.
  const fs::path before = fs::current_path();
  EXPECT_EQ(recover("w.bin"), 0u);
  EXPECT_EQ(fs::current_path(), before);
}

// The volume copy's adapter contract: the first lost unit ends at once.
class RecordingOutput : public ParityFile::OutputFile {
 public:
  // The log is held by reference because the ParityFile owns this output and destroys it before
  // the test reads the calls.
  explicit RecordingOutput(std::vector<std::string>& calls) : calls_(calls) {}
  UTIL_RESULT open(uint32_t n) override {
    calls_.push_back("open " + std::to_string(n));
    return 0;
  }
  bool writeFile(const uint8_t*, int64_t unit) override {
    // Just the unit number is logged, not the bytes, so a unit written twice shows up as two equal
    // entries.
    calls_.push_back("w" + std::to_string(unit));
    return true;
  }
  bool setEOF(int64_t) override {
    calls_.push_back("eof");
    return true;
  }
  void cancel() override { calls_.push_back("cancel"); }
  bool flush(int64_t g) override {
    calls_.push_back("flush " + std::to_string(g));
    return true;
  }
  void notify() override { calls_.push_back("notify"); }

 private:
  std::vector<std::string>& calls_;
};

TEST_F(Recovery, CopyModeStopsAtTheFirstLostUnit) {
  makeFile("s.bin", 20 * kUnit);
  std::vector<std::string> calls;
  {
    // The last argument turns copy mode on; the recover() helper passes false there, which lets a
    // recovery go on past lost units.
    ParityFile pf(nullptr, nullptr, (src_ / "s.bin").string(), std::make_unique<RecordingOutput>(calls), vol_, true);
    vol_.badUnits = {2};
    EXPECT_EQ(pf.doRecovery(false), 0u);
  }
  EXPECT_EQ(calls.front(), "open 16");
  // 20 units in groups of 16 make groups 0 and 1, so this is the flush of the last, short group.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "flush 1"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "notify"), calls.end()) << "the empty tail is announced";
  EXPECT_EQ(calls.back(), "eof");
  // The rebuilt unit comes after its group's other units.
  auto first = std::find(calls.begin(), calls.end(), "w2");
  ASSERT_NE(first, calls.end());
  EXPECT_NE(std::find(first + 1, calls.end(), "w2"), calls.end()) << "unit 2 written as zeros, then rebuilt";

  calls.clear();
  {
    ParityFile pf(nullptr, nullptr, (src_ / "s.bin").string(), std::make_unique<RecordingOutput>(calls), vol_, true);
    // 10 mod 8 = 2, so both units share column 2 and neither can be rebuilt.
    vol_.badUnits = {2, 10};
    EXPECT_EQ(pf.doRecovery(false), 0x0400F001u);
  }
  // Group 0 holds the loss, so the run ends before that group is flushed and the end of the file
  // is never set.
  EXPECT_EQ(std::find(calls.begin(), calls.end(), "eof"), calls.end());
  EXPECT_EQ(std::find(calls.begin(), calls.end(), "flush 0"), calls.end());
}

// The largest medium's parity is not a file of the volume: it is read with
// the control-file queries instead.
class QueriedParity : public FolderVolume {
 public:
  explicit QueriedParity(fs::path folder) : folder_(std::move(folder)) {}
  uint8_t mediumType() override { return 0xF2; }
  UTIL_RESULT getParityAllocation(const std::string& path, const std::string& stream, uint64_t& size, uint32_t& count,
                                  std::vector<KVXFS_SPACE_ENTRY>& extents) override {
    // Works for absolute and relative paths alike: an absolute path on the right of the slash
    // replaces the folder.
    const fs::path p = folder_ / (path + "#" + stream);
    size = fs::file_size(p);
    extents = {{0, 500, static_cast<uint32_t>((size + 2047) / 2048)}};
    count = 1;
    ++allocations;
    return 0;
  }
  UTIL_RESULT getParityData(const std::string& path, const std::string& stream, uint64_t offset, uint32_t& length,
                            uint8_t* buffer) override {
    // The same numbering of parity units as in readUnit, so badParity means the same on both ways
    // to the parity.
    if (badParity.count(static_cast<int64_t>(offset / kUnit))) return 0x00122600;
    const Bytes all = readAll(folder_ / (path + "#" + stream));
    if (offset >= all.size()) return 0x00122600;
    // `length` goes in as the room in the buffer and comes out as the bytes delivered, fewer at
    // the end of the stream.
    length = static_cast<uint32_t>(std::min<uint64_t>(length, all.size() - offset));
    std::memcpy(buffer, all.data() + offset, length);
    // Counts successful reads; the refused ones above have already returned.
    ++reads;
    return 0;
  }
  int allocations = 0, reads = 0;

 private:
  fs::path folder_;
};

TEST_F(Recovery, ParityThroughTheControlFileOnTheLargestMedium) {
  const Bytes data = makeFile("q.bin", 20 * kUnit);
  QueriedParity vol(src_);
  // makeFile set the name on the fixture's volume, and this is a separate one that would otherwise
  // keep its default.
  vol.streamName = vol_.streamName;
  // Columns 4 and 13 - 8 = 5 of group 0: two rebuilds, each with a parity unit of its own, hence
  // the two reads expected below.
  vol.badUnits = {4, 13};
  auto output = std::make_unique<ParityFile::OutputFileImpl>(&ops_, (src_ / "q.bin").string(), out_.string(),
                                                             counter_, outName_, kUnit);
  {
    ParityFile pf(nullptr, nullptr, (src_ / "q.bin").string(), std::move(output), vol, false);
    EXPECT_EQ(pf.doRecovery(false), 0u);
  }
  EXPECT_EQ(readAll(out_ / "q.bin"), data);
  EXPECT_EQ(vol.allocations, 1);
  EXPECT_EQ(vol.reads, 2) << "one parity unit per missing unit";
}

}  // namespace
