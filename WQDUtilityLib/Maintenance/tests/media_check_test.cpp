// The media check's pieces, judgement, record and resume over a volume whose
// scan answers are chosen by the test.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "MediaCheck.h"

namespace {

using WqdUtilityLib::MediaCheck;
using WqdUtilityLib::MediaCheckVolume;
using WqdUtilityLib::UTIL_RESULT;
using W = WqdUtilityLib::WQDUtility;

constexpr uint32_t kRub = 32;  // sectors per RUB

// Apart from a missing attribute and whatever scan returns, every call succeeds. Tests fill the
// fields below before a run and read scanned, registered and writes after it.
class FakeVolume : public MediaCheckVolume {
 public:
  FakeVolume() {
    attrs[0x020A] = std::vector<uint8_t>(40);
    for (int i = 0; i < 40; ++i) attrs[0x020A][i] = static_cast<uint8_t>('A' + i % 26);
  }
  std::string mountPath() override { return "/mnt"; }
  uint32_t rubSectors() override { return kRub; }
  UTIL_RESULT listFiles(std::vector<std::pair<uint64_t, std::string>>& out) override {
    out = files;
    return 0;
  }
  UTIL_RESULT getParityName(const std::string&, std::string& name) override {
    name = "*ECC_Parity_V100_N=2064_K=2048";
    return 0;
  }
  UTIL_RESULT getFileAlloc(bool, const std::string& path, std::vector<KVXFS_SPACE_ENTRY>& out) override {
    // An unknown path gets an empty list here, so a mistyped key shows up as a file without
    // extents and not as an error.
    out = extents[path];
    return 0;
  }
  UTIL_RESULT scanRange(const KVXFS_SPACE_ENTRY& piece, ScanResult& result) override {
    // Noted before the answer is given, so a piece whose scan fails still counts. Without a scan
    // function the result stays as the caller passed it.
    scanned.push_back(piece);
    return scan ? scan(piece, result) : 0;
  }
  UTIL_RESULT registerRecoveryRequiredFile(uint64_t id) override {
    registered.push_back(id);
    return 0;
  }
  UTIL_RESULT readCMAttribute(uint16_t id, uint8_t& format, std::vector<uint8_t>& data) override {
    auto it = attrs.find(id);
    if (it == attrs.end()) return 0x00121B00;
    format = 0;
    data = it->second;
    return 0;
  }
  UTIL_RESULT writeCMAttribute(uint16_t id, uint8_t, uint32_t length, const uint8_t* data) override {
    attrs[id].assign(data, data + length);
    ++writes;
    return 0;
  }

  std::vector<std::pair<uint64_t, std::string>> files;
  // Keyed by mount path plus file path, so the listed /a is found under /mnt/a.
  std::map<std::string, std::vector<KVXFS_SPACE_ENTRY>> extents;
  std::function<UTIL_RESULT(const KVXFS_SPACE_ENTRY&, ScanResult&)> scan;
  std::vector<KVXFS_SPACE_ENTRY> scanned;
  std::vector<uint64_t> registered;
  std::map<uint16_t, std::vector<uint8_t>> attrs;
  int writes = 0;
};

// Only the top byte needs the cast: the others are promoted to int and still fit after a shift of
// at most 16, but 0x80 shifted by 24 would not.
uint32_t be32(const std::vector<uint8_t>& r, size_t at) {
  return (uint32_t{r[at]} << 24) | (r[at + 1] << 16) | (r[at + 2] << 8) | r[at + 3];
}

// One file per entry of `zones`: each a run of `rubs` RUBs in that zone.
void oneFilePerZone(FakeVolume& v, const std::vector<std::pair<uint32_t, uint32_t>>& zones) {
  // The second file is id 11 at /f11, and so on. Every run starts at block 1000, so two entries of
  // the same zone overlap until the test moves one.
  uint64_t id = 10;
  for (const auto& [zone, rubs] : zones) {
    const std::string p = "/f" + std::to_string(id);
    v.files.emplace_back(id++, p);
    v.extents["/mnt" + p] = {{zone, 1000, rubs * kRub}};
  }
}

TEST(MediaCheckPieces, MergeSortAndCut) {
  using E = KVXFS_SPACE_ENTRY;
  const uint32_t piece = 1000 * kRub;
  auto p = MediaCheck::pieces({{0, 100, 50}, {0, 150, 10}, {0xFFFFFFFF, 0, 99}}, piece);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].NumberOfBlocks, 60u) << "adjacent extents of a zone are one run";

  // The order comes from the zone, not from the input, where zone 1 stands first. The zone 0 run
  // of 2500 * 32 = 80000 sectors is cut into 32000, 32000 and 16000.
  p = MediaCheck::pieces({{1, 0, 10}, {0, 500, 10}, {0, 0, 2500 * kRub}}, piece);
  ASSERT_EQ(p.size(), 4u) << "2500 RUBs: 1000, 1000, 500 (the zone-0 extent at 500 lies inside)";
  EXPECT_EQ(p[0].NumberOfBlocks, piece);
  EXPECT_EQ(p[1].BlockOffset, piece);
  EXPECT_EQ(p[2].NumberOfBlocks, 500 * kRub);
  EXPECT_EQ(p[3].ZoneId, 1u);

  p = MediaCheck::pieces({E{2, 7, piece}}, piece);
  ASSERT_EQ(p.size(), 1u) << "exactly one piece";
  // Blocks 0 to 10 and 5 to 25 join to 0 to 25; adding the lengths would give 30.
  p = MediaCheck::pieces({E{0, 0, 10}, E{0, 5, 20}}, piece);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].NumberOfBlocks, 25u) << "overlap keeps the larger end";
}

// One scan answer for the zone 0 piece and the verdict it must lead to: 0 is MC_OK, 1
// MC_MIGRATE_ASAP, 2 MC_MIGRATE_IMMEDIATELY. Byte 44 of the record holds the same number.
struct JudgeCase {
  const char* what;
  uint32_t first;
  bool firstValid;
  uint16_t peak;
  uint32_t verdict;
};

TEST(MediaCheckJudge, TenRubPeriodsClosedByAChangeOfZone) {
  // The rows stand on both sides of the limits. 754 and 753 enclose 753.92, the 753920 per 10000
  // RUBs of the equality test brought down to 10 RUBs; 400 and 376 enclose the lower limit. The
  // last row shows that a count without its valid flag is not judged.
  const JudgeCase cases[] = {
      {"first 754 per 10 RUBs", 754, true, 0, 2},
      {"first 753", 753, true, 0, 1},
      {"first 400", 400, true, 0, 1},
      {"first 376", 376, true, 0, 0},
      {"peak 1900 only", 0, false, 1900, 2},
      {"peak 1200 only", 0, false, 1200, 1},
      {"first 400 not valid", 400, false, 0, 0},
  };
  for (const auto& c : cases) {
    FakeVolume v;
    oneFilePerZone(v, {{0, 10}, {1, 10}});
    v.scan = [&](const KVXFS_SPACE_ENTRY& piece, MediaCheckVolume::ScanResult& r) {
      // The zone 1 piece leaves its result as passed in. A peak of 0 in the table also clears the
      // peak's valid flag.
      if (piece.ZoneId == 0) r = {c.firstValid, c.first, false, 0, c.peak != 0, c.peak};
      return 0u;
    };
    MediaCheck check(v, false);
    W::MediaCheckResult verdict = W::MC_OK;
    ASSERT_EQ(check.doMediaCheck(false, verdict, nullptr), 0u) << c.what;
    EXPECT_EQ(verdict, c.verdict) << c.what;
    EXPECT_EQ(v.attrs[0x1505][44], c.verdict) << c.what;
  }
}

// Zone 0 raises the verdict to MC_MIGRATE_ASAP. Zone 1 then reports a valid count of 0 and zone 2
// reports nothing; neither may lower the verdict or the stored maxima.
TEST(MediaCheckJudge, AVerdictNeverGoesDownAndHighsAreKept) {
  FakeVolume v;
  oneFilePerZone(v, {{0, 10}, {1, 10}, {2, 10}});
  v.scan = [](const KVXFS_SPACE_ENTRY& piece, MediaCheckVolume::ScanResult& r) {
    if (piece.ZoneId == 0) r = {true, 400, true, 3, true, 7};
    if (piece.ZoneId == 1) r = {true, 0, false, 0, false, 0};
    return 0u;
  };
  MediaCheck check(v, false);
  W::MediaCheckResult verdict = W::MC_OK;
  ASSERT_EQ(check.doMediaCheck(false, verdict, nullptr), 0u);
  EXPECT_EQ(verdict, W::MC_MIGRATE_ASAP);
  const auto& rec = v.attrs[0x1505];
  ASSERT_EQ(rec.size(), 68u);
  EXPECT_TRUE(std::equal(rec.begin(), rec.begin() + 40, v.attrs[0x020A].begin())) << "the drive that checked";
  EXPECT_EQ(rec[44], 1);
  EXPECT_EQ(rec[45], 3) << "zone 2 + 1";
  EXPECT_EQ(be32(rec, 46), 1000u + 10 * kRub) << "end of the last piece";
  // Both counts are stored scaled to 10000 RUBs: 400 over 10 RUBs becomes 400 * 1000 = 400000, and
  // 3 becomes 3000. The peak is stored unscaled, as 7.
  EXPECT_EQ(be32(rec, 50), 400000u);
  EXPECT_EQ(be32(rec, 54), 3000u);
  EXPECT_EQ((rec[58] << 8) | rec[59], 7);
  EXPECT_GE((rec[40] << 8) | rec[41], 2024);
  EXPECT_TRUE(std::all_of(rec.begin() + 60, rec.end(), [](uint8_t b) { return b == 0; }));
}

TEST(MediaCheckJudge, ALimitIsReachedWithEquality) {
  FakeVolume v;
  // Cut into ten pieces of 1000 RUBs, so the counts add up over exactly 10000 RUBs and the sum is
  // itself the ratio.
  oneFilePerZone(v, {{0, 10000}});
  v.scan = [](const KVXFS_SPACE_ENTRY&, MediaCheckVolume::ScanResult& r) {
    r = {true, 75392, false, 0, false, 0};  // ten pieces: 753920 in all
    return 0u;
  };
  MediaCheck check(v, false);
  W::MediaCheckResult verdict = W::MC_OK;
  ASSERT_EQ(check.doMediaCheck(false, verdict, nullptr), 0u);
  EXPECT_EQ(verdict, W::MC_MIGRATE_IMMEDIATELY);
  EXPECT_EQ(v.scanned.size(), 10u);
}

TEST(MediaCheckRun, UnreadableDataIsRegisteredAndJudgedAtTheEnd) {
  FakeVolume v;
  oneFilePerZone(v, {{0, 3}, {0, 4}});
  // Both files start at block 1000 of zone 0 until this move, which also lets the scan below tell
  // f11 by its offset.
  v.extents["/mnt/f11"][0].BlockOffset = 5000;
  v.scan = [](const KVXFS_SPACE_ENTRY& piece, MediaCheckVolume::ScanResult& r) {
    if (piece.BlockOffset == 5000) {
      // The counts are filled in along with the error. This code does not end the check: the file
      // is registered, the counts are judged and the position still moves past the piece.
      r = {true, 2000, true, 4, true, 30};
      return 0x00121E01u;
    }
    return 0u;
  };
  MediaCheck check(v, false);
  W::MediaCheckResult verdict = W::MC_OK;
  ASSERT_EQ(check.doMediaCheck(false, verdict, nullptr), 0u);
  EXPECT_EQ(v.registered, std::vector<uint64_t>{11});
  // A small volume never fills a judging period; its last period still counts.
  EXPECT_EQ(verdict, W::MC_MIGRATE_IMMEDIATELY);
  EXPECT_EQ(v.attrs[0x1505][44], 2);
  EXPECT_EQ(be32(v.attrs[0x1505], 46), 5000u + 4 * kRub);
}

TEST(MediaCheckRun, NoFilesOnlyZeroesOrRestores) {
  FakeVolume v;
  // The old 0xEE bytes prove that a fresh check clears the record. With nothing to scan, even the
  // 40 bytes copied from attribute 0x020A stay zero.
  v.attrs[0x1505] = std::vector<uint8_t>(68, 0xEE);
  MediaCheck fresh(v, false);
  W::MediaCheckResult verdict = W::MC_MIGRATE_ASAP;
  ASSERT_EQ(fresh.doMediaCheck(false, verdict, nullptr), 0u);
  EXPECT_EQ(verdict, W::MC_OK);
  EXPECT_EQ(v.attrs[0x1505], std::vector<uint8_t>(68, 0));
  EXPECT_EQ(v.writes, 1);

  std::vector<uint8_t> rec(68, 0);
  rec[44] = 1;
  rec[45] = 2;
  v.attrs[0x1505] = rec;
  MediaCheck resumed(v, false);
  ASSERT_EQ(resumed.doMediaCheck(true, verdict, nullptr), 0u);
  EXPECT_EQ(verdict, W::MC_MIGRATE_ASAP);
  EXPECT_EQ(v.attrs[0x1505], rec) << "nothing scanned, nothing rewritten";
}

TEST(MediaCheckRun, ResumeSkipsWhatLiesBeforeTheStoredPosition) {
  FakeVolume v;
  v.files = {{1, "/a"}, {2, "/b"}, {3, "/c"}, {4, "/d"}};
  // The stored position is zone 1, block 5000. /a lies in an earlier zone and is skipped although
  // its offset is higher, /b is cut to 5000 up to 6000, /c is skipped whole, and /d is scanned
  // whole.
  v.extents["/mnt/a"] = {{0, 9000, 64}};
  v.extents["/mnt/b"] = {{1, 4000, 2000}};
  v.extents["/mnt/c"] = {{1, 3000, 2000}};  // ends exactly at 5000
  v.extents["/mnt/d"] = {{2, 0, 32}};
  std::vector<uint8_t> rec(68, 0);
  rec[44] = 1;
  // The zone is stored plus one, so 2 means zone 1. The four bytes after it are the block, highest
  // byte first: 0x1388 is 5000.
  rec[45] = 2;
  rec[46] = 0;
  rec[47] = 0;
  rec[48] = 0x13;
  rec[49] = 0x88;  // 5000
  rec[53] = 0x10;  // highest first ratio 16
  v.attrs[0x1505] = rec;
  MediaCheck check(v, false);
  W::MediaCheckResult verdict = W::MC_OK;
  ASSERT_EQ(check.doMediaCheck(true, verdict, nullptr), 0u);
  ASSERT_EQ(v.scanned.size(), 2u);
  EXPECT_EQ(v.scanned[0].ZoneId, 1u);
  EXPECT_EQ(v.scanned[0].BlockOffset, 5000u);
  EXPECT_EQ(v.scanned[0].NumberOfBlocks, 1000u);
  EXPECT_EQ(v.scanned[1].ZoneId, 2u);
  EXPECT_EQ(verdict, W::MC_MIGRATE_ASAP) << "the stored verdict carries on";
  // With no scan function the new pieces bring no counts, so the stored maximum of 16 has to
  // survive the rewrite.
  EXPECT_EQ(be32(v.attrs[0x1505], 50), 16u);
}

TEST(MediaCheckRun, CancelAndFailuresLeaveTheLastJudgedRecord) {
  class CancelAtSecond : public W::MediaCheckCallback {
   public:
    // The first poll passes and the second cancels, which leaves one of the two pieces scanned.
    bool isCanceled() override { return ++polls > 1; }
    int polls = 0;
  } cancel;
  FakeVolume v;
  oneFilePerZone(v, {{0, 5}, {1, 5}});
  MediaCheck check(v, false);
  W::MediaCheckResult verdict = W::MC_MIGRATE_ASAP;
  EXPECT_EQ(check.doMediaCheck(false, verdict, &cancel), 0x0700FFFFu);
  EXPECT_EQ(verdict, W::MC_MIGRATE_ASAP) << "left untouched";
  EXPECT_EQ(v.scanned.size(), 1u);

  // A scan that fails (the drive's placeholder answers 0xFFFFFFFF) ends the check
  // and, on resume, leaves the stored verdict and position as they were.
  std::vector<uint8_t> rec(68, 0);
  // Verdict 2 at zone 0, block 0: both files lie ahead, so the scan is reached and its error is
  // returned unchanged.
  rec[44] = 2;
  rec[45] = 1;
  v.attrs[0x1505] = rec;
  v.scan = [](const KVXFS_SPACE_ENTRY&, MediaCheckVolume::ScanResult&) { return 0xFFFFFFFFu; };
  MediaCheck failing(v, false);
  EXPECT_EQ(failing.doMediaCheck(true, verdict, nullptr), 0xFFFFFFFFu);
  EXPECT_EQ(v.attrs[0x1505], rec);

  v.attrs.erase(0x1505);
  MediaCheck noRecord(v, false);
  EXPECT_EQ(noRecord.doMediaCheck(true, verdict, nullptr), 0x07000002u);
  v.attrs[0x1505] = std::vector<uint8_t>(10);
  EXPECT_EQ(noRecord.doMediaCheck(true, verdict, nullptr), 0x07000003u);
}

// The percentages a check reports.
class Percents : public WqdUtilityLib::ProcessCallback {
 public:
  void nortifyProgress(uint8_t percent, FunctionKind kind) override {
    values.push_back(percent);
    EXPECT_EQ(kind, MEDIA_CHECK);
  }
  std::vector<uint8_t> values;
};

// The bar follows the sectors behind, skipped ones of a resumed check
// included, and reaches 100 only at the end.
TEST(MediaCheckRun, ProgressFollowsTheDataBehind) {
  struct Case {
    const char* name;
    bool resume;
    std::vector<uint8_t> expected;
  };
  // The files hold 3, 1 and 1 of 5 RUBs, which gives 60 and 80; the third piece is held at 99
  // until the check ends. The resumed run reports 60 for the first file without scanning it.
  for (const Case& c : {Case{"fresh", false, {0, 60, 80, 99, 100}}, Case{"resumed", true, {0, 60, 80, 99, 100}}}) {
    SCOPED_TRACE(c.name);
    FakeVolume v;
    oneFilePerZone(v, {{0, 3}, {0, 1}, {1, 1}});
    // Left at block 1000 this file would end at 1032, before the stored 1096, and the resumed run
    // would skip it as well.
    v.extents["/mnt/f11"][0].BlockOffset = 2000;
    std::vector<uint8_t> rec(68, 0);
    rec[45] = 1;
    rec[48] = 0x04;
    rec[49] = 0x48;  // zone 0 done up to 1096: the first file lies behind
    v.attrs[0x1505] = rec;
    Percents bar;
    MediaCheck check(v, false, &bar);
    W::MediaCheckResult verdict = W::MC_OK;
    ASSERT_EQ(check.doMediaCheck(c.resume, verdict, nullptr), 0u);
    EXPECT_EQ(bar.values, c.expected);
    EXPECT_EQ(v.scanned.size(), c.resume ? 2u : 3u);
  }
}

TEST(MediaCheckRun, ParityStreamsAreScannedOnRequest) {
  FakeVolume v;
  v.files = {{1, "/a"}};
  v.extents["/mnt/a"] = {{0, 0, 32}};
  // The key is the file's path, then #, then the name getParityName returns. It must match
  // exactly, or the stream has no extents to scan.
  v.extents["/mnt/a#*ECC_Parity_V100_N=2064_K=2048"] = {{0, 64, 32}};
  MediaCheck check(v, true);
  W::MediaCheckResult verdict = W::MC_OK;
  ASSERT_EQ(check.doMediaCheck(false, verdict, nullptr), 0u);
  ASSERT_EQ(v.scanned.size(), 2u);
  EXPECT_EQ(v.scanned[1].BlockOffset, 64u);
}

}  // namespace
