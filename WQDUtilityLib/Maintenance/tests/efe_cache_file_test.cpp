// The EFE cache file, byte for byte, and its folder and name.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "EFECacheFile.h"
#include "WQDUtilityLibException.h"
#include "jex/testing/temp_root.h"

namespace {

namespace fs = std::filesystem;
using WqdUtilityLib::EFECacheFile;
using Bytes = std::vector<uint8_t>;

Bytes readAll(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}
// The top byte is widened before the shift: it would otherwise be promoted to a signed int, and a
// value of 0x80 or more would reach the sign bit. The caller must make sure that four bytes are
// there from at onwards.
uint32_t le32(const Bytes& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (uint32_t{b[at + 3]} << 24);
}
// A salvage record of N (and M with the second group) sectors, its bytes numbered.
Bytes record(uint16_t n, uint16_t m, bool second, uint8_t seed) {
  // The length depends on three header fields, the flag at 14 and the two little-endian counts at
  // 20 and 22. They must be filled in before recordLength is asked for the size.
  Bytes head(24, 0);
  head[14] = second ? 1 : 0;
  head[20] = n & 0xFF;
  head[21] = n >> 8;
  head[22] = m & 0xFF;
  head[23] = m >> 8;
  const uint32_t len = EFECacheFile::recordLength(head.data(), head.size());
  Bytes r(len);
  // Steps of 7 modulo 256 run through all 256 byte values before repeating, so bytes that were
  // moved or lost show up in a comparison.
  for (size_t i = 0; i < len; ++i) r[i] = static_cast<uint8_t>(seed + i * 7);
  // The pattern has just covered the first 24 bytes as well, so the header is put back last.
  std::copy(head.begin(), head.end(), r.begin());
  return r;
}

class EfeCache : public ::testing::Test {
 protected:
  // write does not create its folder, so it is made here. The temporary root is a member and
  // already in place when the path is asked for.
  void SetUp() override {
    EFECacheFile::getCachePath(folder_);
    fs::create_directories(folder_);
  }
  jex::testing::TempRoot root_;
  std::string folder_;
};

TEST(EfeCacheCrc, IsTheStandardReflectedCrc32) {
  const std::string check = "123456789";
  // 0xCBF43926 is the well-known check value of CRC-32 for these nine digits.
  EXPECT_EQ(EFECacheFile::crc32(reinterpret_cast<const uint8_t*>(check.data()), check.size()), 0xCBF43926u);
  // Folding piece by piece gives the same value.
  uint32_t c = EFECacheFile::crc32(reinterpret_cast<const uint8_t*>(check.data()), 4);
  // The earlier result goes in exactly as it was returned; the caller does not invert it between
  // pieces.
  c = EFECacheFile::crc32(reinterpret_cast<const uint8_t*>(check.data()) + 4, 5, c);
  EXPECT_EQ(c, 0xCBF43926u);
}

TEST(EfeCacheRecord, LengthsFollowTheTwoLayouts) {
  // The lengths are 24 + 2048 * (3 + N) without the second group and 24 + 2048 * (5 + N + M) with
  // it. So 1/1 with the group has 7 sectors, 14360 bytes, while in 2/9 without it the 9 is
  // ignored.
  struct Case {
    uint16_t n, m;
    bool second;
    uint32_t length;
  } cases[] = {{0, 0, false, 6168}, {1, 1, true, 14360}, {2, 9, false, 24 + 2048 * 5}, {0, 0, true, 24 + 2048 * 5}};
  for (const auto& c : cases) {
    const Bytes r = record(c.n, c.m, c.second, 0);
    EXPECT_EQ(r.size(), c.length) << c.n << "/" << c.m << "/" << c.second;
  }
  // Ten bytes end before the flag at offset 14, so no layout can be chosen and the answer is 0.
  const uint8_t shortHead[10] = {};
  EXPECT_EQ(EFECacheFile::recordLength(shortHead, sizeof shortHead), 0u);
}

TEST(EfeCacheName, IdentifierAndName) {
  // The first argument is shifted up by 26 bits and the second divided by 32: 64 gives 2, and
  // 0x1000 gives 0x80.
  EXPECT_EQ(EFECacheFile::identifier(1, 64), (1u << 26) + 2);
  EXPECT_EQ(EFECacheFile::identifier(2, 0x1000), (2u << 26) + 0x80);
  // Outer blanks are trimmed and the identifier is written as eight lower-case hex digits with
  // leading zeros.
  EXPECT_EQ(EFECacheFile::fileName("  SER123  ", EFECacheFile::identifier(1, 64)), "SER123_#04000002");
  EXPECT_EQ(EFECacheFile::fileName("", 0xab), "_#000000ab");
  EXPECT_EQ(EFECacheFile::fileName(std::string(300, 'A'), 1).size(), 255u);
}

TEST(EfeCacheName, CartridgeTextThatIsNotOneFileNameIsRefused) {
  // Covers separators, the two dot names, a blank or tab inside, DEL and bytes beyond ASCII.
  // Blanks are accepted at the ends alone, where they are trimmed.
  for (const char* id : {"../etc", "a/b", ".", "..", "a b", "x\ty", "\x7f", "caf\xc3\xa9"}) {
    try {
      EFECacheFile::fileName(id, 1);
      ADD_FAILURE() << "accepted " << id;
    } catch (const WqdUtilityLib::WQDUtilityLibException& e) {
      EXPECT_EQ(e.getResult(), 0x0F000008u) << id;
    }
  }
}

TEST_F(EfeCache, FolderComesFromTheGlobalSettings) {
  EXPECT_EQ(folder_, (root_ / "/opt/qorv/jexudf/FsCacheFile").string() + "/Caches/EFECache");
  fs::create_directories(root_ / "/etc/qorv/jexudf");
  // The line without an equals sign is skipped, and of two lines with the same key the first
  // counts. The stream is a temporary, so the file is closed and complete before the path is read.
  std::ofstream(root_ / "/etc/qorv/jexudf/jexudf.conf") << "x\nFs Cache File Path=/data/cache\nFs Cache File Path=/other\n";
  std::string folder;
  EFECacheFile::getCachePath(folder);
  EXPECT_EQ(folder, "/data/cache/Caches/EFECache");
  // Replaces the whole file. A key cut short and an unrelated key leave no setting, so the default
  // folder comes back.
  std::ofstream(root_ / "/etc/qorv/jexudf/jexudf.conf") << "Fs Cache\nLOG_PATH=/x\n";
  EFECacheFile::getCachePath(folder);
  EXPECT_EQ(folder, folder_);
}

TEST_F(EfeCache, NoRecordsIsTheHeaderAlone) {
  const std::string p = EFECacheFile::write(folder_, " SN ", 0, 0x0400000A, {});
  EXPECT_EQ(p, folder_ + "/SN_#0400000a");
  const Bytes b = readAll(p);
  ASSERT_EQ(b.size(), 24u);
  // In order: a constant 1, the number of records, the total length, the third argument of write,
  // the identifier and the CRC. The CRC of no bytes is 0.
  const uint32_t want[] = {1, 0, 24, 0, 0x0400000A, 0};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(le32(b, 4 * i), want[i]) << "word " << i;
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "root's file, closed to others";
}

TEST_F(EfeCache, RecordsAreCopiedByteForByte) {
  const Bytes a = record(0, 0, false, 3), b = record(1, 1, true, 9);
  const uint32_t id = EFECacheFile::identifier(1, 64);
  // The third entry has length 0. It is counted, so the header says 3, but adds no bytes to the
  // file.
  const std::string p = EFECacheFile::write(folder_, "SER", 1, id, {{a.data(), 6168}, {b.data(), 14360}, {a.data(), 0}});
  const Bytes f = readAll(p);
  ASSERT_EQ(f.size(), 24u + 6168 + 14360);
  EXPECT_EQ(le32(f, 0), 1u);
  EXPECT_EQ(le32(f, 4), 3u);
  EXPECT_EQ(le32(f, 8), f.size());
  EXPECT_EQ(le32(f, 12), 1u);
  EXPECT_EQ(le32(f, 16), id);
  // The CRC covers what follows the 24-byte header; the header's own fields are outside it.
  EXPECT_EQ(le32(f, 20), EFECacheFile::crc32(f.data() + 24, f.size() - 24));
  EXPECT_TRUE(std::equal(a.begin(), a.end(), f.begin() + 24));
  EXPECT_TRUE(std::equal(b.begin(), b.end(), f.begin() + 24 + 6168));

  // The second file of the same point replaces the first, whole.
  const std::string again = EFECacheFile::write(folder_, "SER", 0, id, {{a.data(), 6168}});
  EXPECT_EQ(again, p);
  // 24 + 6168 bytes, shorter than the 20552 before, so this also shows that no tail of the longer
  // file remains. The name is the same because it is built from the cartridge text and the
  // identifier alone.
  EXPECT_EQ(readAll(p).size(), 6192u);
}

TEST_F(EfeCache, APlantedLinkIsNotFollowed) {
  const std::string outside = (root_.path() / "outside").string();
  std::ofstream(outside) << "keep";
  // The link sits under the exact name that write will build from SER and 1.
  fs::create_symlink(outside, folder_ + "/SER_#00000001");
  try {
    EFECacheFile::write(folder_, "SER", 0, 1, {});
    ADD_FAILURE() << "wrote through a link";
  } catch (const WqdUtilityLib::WQDUtilityLibException& e) {
    EXPECT_EQ(e.getResult(), 0x0F000008u);
  }
  EXPECT_EQ(readAll(outside).size(), 4u);
}

TEST_F(EfeCache, AMissingFolderFailsWithTheCacheFileCode) {
  try {
    EFECacheFile::write(folder_ + "/none", "SER", 0, 1, {});
    ADD_FAILURE();
  } catch (const WqdUtilityLib::WQDUtilityLibException& e) {
    EXPECT_EQ(e.getResult(), 0x0F000008u);
  }
}

}  // namespace
