// Platform calls, shared memory and utilities on the host.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "jex/testing/temp_root.h"
#include "share_mem.h"
#include "util.h"
#include "win_shims.h"

namespace {

namespace fs = std::filesystem;

// Checks the Win32-style calls, attribute lists, text conversion, shared memory and Util helpers
// on the host itself. ShimTest cases work below a TempRoot, hand wide paths from W to the call
// under test, and then mostly look at the result through POSIX or std::filesystem, so that a shim
// does not vouch for itself. ShareMem cases use names that carry the process id and look at the
// objects under /dev/shm. The cases that change the umask or TZ, which belong to the whole
// process, put them back before they end.
std::wstring W(const fs::path& p) { return xercesc_x::c2w(p.string()); }

// The mask drops the file type and keeps the permission, set-id and sticky bits, so a regular file
// of 0100644 gives 0644.
mode_t mode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

class ShimTest : public ::testing::Test {
 protected:
  jex::testing::TempRoot root_;
  fs::path dir() const { return root_.path(); }
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // next call looks at it.
  void touch(const fs::path& p, const std::string& text = "x") { std::ofstream(p) << text; }
};

TEST_F(ShimTest, MoveFileExReplacesOnlyWhenAsked) {
  touch(dir() / "a", "A");
  touch(dir() / "b", "B");
  // Cleared first, so the EEXIST below cannot be left over from an earlier call.
  errno = 0;
  EXPECT_FALSE(MoveFileExW(W(dir() / "a").c_str(), W(dir() / "b").c_str(), 0));
  // The last error is compared with an errno value, not with a Windows error code.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(EEXIST));
  EXPECT_TRUE(fs::exists(dir() / "a"));
  EXPECT_TRUE(MoveFileExW(W(dir() / "a").c_str(), W(dir() / "b").c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_FALSE(fs::exists(dir() / "a"));
  std::ifstream in(dir() / "b");
  std::string text;
  in >> text;
  // The content shows that "a" took the place of "b"; the existence checks alone would also pass
  // if "a" had merely been deleted.
  EXPECT_EQ(text, "A");
  EXPECT_TRUE(MoveFileExW(W(dir() / "b").c_str(), W(dir() / "c").c_str(), 0));
  EXPECT_TRUE(fs::exists(dir() / "c"));
}

TEST_F(ShimTest, SetFileAttributesChangesTheReadOnlyBit) {
  const fs::path f = dir() / "f";
  touch(f);
  // Sets the starting mode outright, as the mode of a new file depends on the umask.
  chmod(f.c_str(), 0644);
  EXPECT_TRUE(SetFileAttributesW(W(f).c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(mode_of(f), 0444u);
  EXPECT_TRUE(SetFileAttributesW(W(f).c_str(), FILE_ATTRIBUTE_NORMAL));
  // The normal attribute gives write permission to owner, group and others. The mode goes 0644,
  // 0444, 0666: the earlier 0644 is not remembered.
  EXPECT_EQ(mode_of(f), 0666u);
  // mode_of strips the file type, so S_IFREG is put back to form a complete mode.
  EXPECT_EQ(FileAttributesOfMode(S_IFREG | mode_of(f)) & FILE_ATTRIBUTE_READONLY, 0u);
  errno = 0;
  EXPECT_FALSE(SetFileAttributesW(W(dir() / "missing").c_str(), FILE_ATTRIBUTE_NORMAL));
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(ShimTest, FoldersAreClosedToOthersAndTheUmaskStays) {
  const mode_t before = umask(022);
  EXPECT_TRUE(CreateDirectoryW(W(dir() / "d").c_str(), nullptr));
  // Under umask 022 a plain mkdir with 0777 would give 0755, so 0700 shows that the call closes
  // the folder itself.
  EXPECT_EQ(mode_of(dir() / "d"), 0700u);
  // The umask can only be read by setting it, so this one call restores the old value and returns
  // the one the shim left behind.
  const mode_t now = umask(before);
  EXPECT_EQ(now, 022u);
  EXPECT_FALSE(CreateDirectoryA((dir() / "d").c_str(), nullptr));
  EXPECT_EQ(errno, EEXIST);
  // Unlike CreateDirectoryA above, createFolder accepts a folder that is already there, but it
  // does not make missing parents.
  EXPECT_TRUE(Util::createFolder(W(dir() / "d")));
  EXPECT_FALSE(Util::createFolder(W(dir() / "no/such/parent")));
}

TEST_F(ShimTest, AttributeWordOfModes) {
  // 0x21 is the archive bit 0x20 plus the read-only bit 0x01.
  EXPECT_EQ(FileAttributesOfMode(S_IFREG | 0444), 0x21u);
  // 0x10 marks the folder. The read-only bit is set although the owner may write: owner write
  // alone does not clear it.
  EXPECT_EQ(FileAttributesOfMode(S_IFDIR | 0755), 0x19u);
  EXPECT_EQ(FileAttributesOfMode(S_IFREG | 0666), 0x20u);
  // This mode differs from 0666 only in the owner's execute bit, and that adds 0x08.
  EXPECT_EQ(FileAttributesOfMode(S_IFREG | 0766), 0x28u);
}

TEST_F(ShimTest, MkgmtimeReadsTheRecordAsUtc) {
  const char* old = getenv("TZ");
  // Copied because setenv may invalidate the pointer that getenv returned.
  const std::string saved = old != nullptr ? old : "";
  // POSIX writes the offset with the sign reversed, so "JST-9" is nine hours ahead of UTC.
  setenv("TZ", "JST-9", 1);
  tzset();
  struct tm t = {};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 2;
  t.tm_hour = 3;
  // This is 2026-01-02 03:00 UTC. Read as local time, the record would give 32400 seconds less,
  // 1767290400.
  EXPECT_EQ(_mkgmtime(&t), static_cast<time_t>(1767322800));
  long tz = 0;
  EXPECT_EQ(_get_timezone(&tz), 0);
  // Counted in seconds west of UTC, so a zone to the east is negative.
  EXPECT_EQ(tz, -9 * 3600);
  // A variable that was not set is removed again, as an empty TZ does not mean the same as none.
  if (old != nullptr) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

TEST_F(ShimTest, PerformanceCounterMoves) {
  LARGE_INTEGER f{}, a{}, b{};
  ASSERT_TRUE(QueryPerformanceFrequency(&f));
  // One count is a nanosecond, so the 2000 microseconds slept below are at least 2000000 counts.
  // There is no upper bound, as a sleep may last longer.
  EXPECT_EQ(f.QuadPart, 1000000000);
  ASSERT_TRUE(QueryPerformanceCounter(&a));
  usleep(2000);
  ASSERT_TRUE(QueryPerformanceCounter(&b));
  EXPECT_GE(b.QuadPart - a.QuadPart, 2000000);
}

TEST_F(ShimTest, TextConversionSizes) {
  const wchar_t text[] = L"caf\u00e9/\u65e5\u672c";
  // Three bytes for "caf", two for the accented letter, one for the slash, three for each of the
  // last two characters and one for the terminator make 13.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr), 13);
  char out[4];
  // With a buffer that is too small the result is still the full size needed, not the number of
  // bytes written.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, text, -1, out, sizeof out, nullptr, nullptr), 13);
  EXPECT_EQ(std::memcmp(out, "caf", 3), 0);
  wchar_t wide[16];
  // Five bytes and a terminator go in; four characters and a terminator come out, hence 5.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "caf\xc3\xa9", -1, wide, 16), 5);
  EXPECT_STREQ(wide, L"caf\u00e9");
  EXPECT_EQ(xercesc_x::w2c(xercesc_x::c2w("\xf0\x9f\x93\x80 ok")), "\xf0\x9f\x93\x80 ok");
  // An invalid sequence ends the text.
  EXPECT_EQ(xercesc_x::c2w("ab\xff" "cd"), L"ab");
}

TEST_F(ShimTest, AttributeListTimesRoundTrip) {
  const fs::path f = dir() / "t";
  touch(f);
  struct attrlist list = {};
  // The two directions differ by 8 bytes: setattrlist takes the times at bytes 16 and 48,
  // getattrlist returns them at 24 and 56. A returned buffer therefore cannot be passed straight
  // back.
  uint8_t buf[72] = {};
  struct timespec mod = {1700000000, 0}, acc = {1600000000, 0};
  std::memcpy(buf + 16, &mod, sizeof mod);
  std::memcpy(buf + 48, &acc, sizeof acc);
  ASSERT_EQ(setattrlist(f.c_str(), &list, buf, sizeof buf, 0), 0);
  uint8_t got[72] = {};
  ASSERT_EQ(getattrlist(f.c_str(), &list, got, sizeof got, 0), 0);
  int64_t m = 0, a = 0;
  // Only the seconds are read, the first 8 bytes of each time.
  std::memcpy(&m, got + 24, 8);
  std::memcpy(&a, got + 56, 8);
  EXPECT_EQ(m, 1700000000);
  EXPECT_EQ(a, 1600000000);
  EXPECT_EQ(getattrlist(nullptr, &list, got, sizeof got, 0), -1);
  EXPECT_EQ(getattrlist(f.c_str(), nullptr, got, sizeof got, 0), -1);
  EXPECT_EQ(getattrlist(f.c_str(), &list, got, 0, 0), -1);
  EXPECT_EQ(getattrlist(f.c_str(), &list, got, 16, 0), -1);  // too small for the times
  EXPECT_EQ(getattrlist((dir() / "missing").c_str(), &list, got, sizeof got, 0), -1);
  EXPECT_EQ(chflags(f.c_str(), 2), 0);
}

TEST_F(ShimTest, FolderListingAndDeletion) {
  const fs::path d = dir() / "list";
  fs::create_directories(d / "sub");
  touch(d / "one");
  touch(d / "two");
  std::vector<std::wstring> files, folders;
  Util::FolderList l(W(d));
  EXPECT_TRUE(l.getFileList(files));
  EXPECT_TRUE(l.getSubFolderList(folders));
  // A folder is listed in no fixed order, so the names are sorted before they are compared.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::wstring>{L"one", L"two"}));
  EXPECT_EQ(folders, std::vector<std::wstring>{L"sub"});
  std::vector<std::wstring> none;
  // A missing folder is a failure, not an empty list.
  EXPECT_FALSE(Util::FolderList(W(dir() / "missing")).getFileList(none));
  // A sub-folder keeps the folder; its files are gone.
  EXPECT_FALSE(Util::deleteFolder(W(d)));
  EXPECT_FALSE(fs::exists(d / "one"));
  fs::remove(d / "sub");
  touch(d / "three");
  // Files alone do not stop the deletion: "three" goes together with its folder.
  EXPECT_TRUE(Util::deleteFolder(W(d)));
  EXPECT_FALSE(fs::exists(d));
  touch(dir() / "r1");
  EXPECT_TRUE(Util::renameFile(W(dir() / "r1"), W(dir() / "r2")));
  EXPECT_TRUE(Util::deleteFile(W(dir() / "r2")));
  EXPECT_FALSE(Util::deleteFile(W(dir() / "r2")));
}

// A prefix counts only when it ends at a component boundary: "/tmpx/a" starts with "/tmp" but is
// not in it. A folder is within itself, a trailing slash changes nothing, and an empty folder name
// contains nothing, while "/" contains "/a".
TEST(UtilTest, PathWithinComparesWholeComponents) {
  struct Case {
    const wchar_t* path;
    const wchar_t* folder;
    bool within;
  };
  const Case cases[] = {
      {L"/tmp/a", L"/tmp", true},     {L"/tmp", L"/tmp", true},        {L"/tmp/a", L"/tmp/", true},
      {L"/tmpx/a", L"/tmp", false},   {L"/tmp/.#jexudfsg3/x", L"/tmp/.#jexudfsg3", true},
      {L"/tmp/jexudfsg3/x", L"/tmp/jex", false}, {L"/a", L"", false}, {L"/a", L"/", true},
  };
  for (const Case& c : cases) EXPECT_EQ(Util::isPathWithin(c.path, c.folder), c.within) << c.path << " " << c.folder;
}

TEST(UtilTest, UmidForms) {
  Util::UMID32 l;
  // Each byte holds its own index, so a copied value tells where it came from: the short form is
  // bytes 10 to 31 of the long one.
  for (int i = 0; i < 32; ++i) l[i] = static_cast<uint8_t>(i);
  Util::UMID22 s;
  Util::cpyUmid22_32(s, l);
  EXPECT_EQ(s[0], 10);
  EXPECT_EQ(s[21], 31);
  EXPECT_TRUE(Util::equalUmid22_32(s, l));
  // The result points into the long form and is no copy, so it is valid only as long as that
  // array.
  EXPECT_EQ(Util::getUmid22from32(l), l + 10);
  s[5] ^= 1;
  EXPECT_FALSE(Util::equalUmid22_32p(s, l));
  Util::UMID32 copy;
  Util::cpyUmid32_32(copy, l);
  EXPECT_EQ(std::memcmp(copy, l, 32), 0);
  EXPECT_EQ(Util::getFileVersionString(), L"");
  EXPECT_EQ(Util::getZORMCacheReader(), nullptr);
  char small[32];
  EXPECT_EQ(SPRINTF(small, "%s-%d", "abc", 7), 5);
  EXPECT_STREQ(small, "abc-7");
}

class ShareMemTest : public ::testing::Test {
 protected:
  // The process id keeps test processes that run at the same time off each other's names.
  std::string base_ = "/jexua_shm_" + std::to_string(getpid()) + "_";
  void TearDown() override {
    // Shared memory names outlive the process until they are unlinked. Four counters cover the
    // names used here, and unlinking an absent one does no harm.
    for (int i = 0; i < 4; ++i) shm_unlink((base_ + std::to_string(i)).c_str());
  }
};

TEST_F(ShareMemTest, TakesTheFirstFreeNameClosedToOthers) {
  // Takes counter 0, so that create has to move on to 1. Closing the descriptor does not free the
  // name.
  const int fd = shm_open((base_ + "0").c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  ShareMem m(base_);
  ASSERT_TRUE(m.create());
  EXPECT_EQ(m.name(), base_ + "1");
  struct stat st;
  ASSERT_EQ(stat(("/dev/shm" + m.name()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  char name[8];
  m.copy_name(name, sizeof name);
  // Eight bytes hold seven characters and the terminator; a longer name is cut.
  EXPECT_EQ(std::string(name), m.name().substr(0, 7));
}

TEST_F(ShareMemTest, WriteAndMapRoundToPages) {
  const long page = sysconf(_SC_PAGESIZE);
  ShareMem w(base_);
  ASSERT_TRUE(w.create());
  const char byte = 'q';
  ASSERT_TRUE(w.write(&byte, 1, 1));
  EXPECT_EQ(w.mappedLength(), static_cast<uint64_t>(page));
  // One byte more than a page needs two pages: with 4096-byte pages, 4097 bytes map 8192.
  std::vector<uint8_t> table(static_cast<size_t>(page) + 1, 0x3C);
  ASSERT_TRUE(w.write(table.data(), table.size(), table.size()));
  EXPECT_EQ(w.mappedLength(), static_cast<uint64_t>(2 * page));
  ShareMem r(base_);
  ASSERT_TRUE(r.create());  // the next name; read the first one by hand
  const int fd = shm_open(w.name().c_str(), O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  void* v = mmap(nullptr, table.size(), PROT_READ, MAP_SHARED, fd, 0);
  // The mapping stays valid after its descriptor is closed.
  close(fd);
  ASSERT_NE(v, MAP_FAILED);
  // Index "page" is the first byte of the second page, so the write reached beyond the first one,
  // and another mapping of the same name sees it.
  EXPECT_EQ(static_cast<uint8_t*>(v)[page], 0x3C);
  munmap(v, table.size());
  EXPECT_NE(w.map(static_cast<uint64_t>(page) + 1), nullptr);
  EXPECT_EQ(w.mappedLength(), static_cast<uint64_t>(2 * page));
  EXPECT_TRUE(w.write(nullptr, 0, 0));
}

TEST_F(ShareMemTest, DestructionUnlinksEvenWithoutAMapping) {
  std::string name;
  {
    // Nothing is written or mapped here, so the destructor has to unlink on the strength of the
    // name alone.
    ShareMem m(base_);
    ASSERT_TRUE(m.create());
    name = m.name();
    EXPECT_TRUE(fs::exists("/dev/shm" + name));
  }
  EXPECT_FALSE(fs::exists("/dev/shm" + name));
}

TEST_F(ShareMemTest, ARefusalOtherThanExistsEndsTheSearchAtOnce) {
  // A name with an inner "/" is refused by the system for every counter.
  ShareMem m("/jexua/no_such_dir_");
  EXPECT_FALSE(m.create());
  // A failed create leaves no name behind, and a later map answers null.
  EXPECT_TRUE(m.name().empty());
  EXPECT_EQ(m.map(10), nullptr);
}

}  // namespace
