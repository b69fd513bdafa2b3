/*
 * Checks the bookkeeping behind the file calls without a volume: splitting a path into name and
 * type, numbering handles, and grouping open files by name. A name's hash picks one of 32 buckets,
 * each entry in a bucket's chain lists the handles opened on that name, and a handle leaves by
 * decrement before delOpenFile takes the emptied entry out. Plain HandleStruct objects on the
 * stack serve as handles, because the entries hold their addresses.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "file_name_manage.h"
#include "handle_control.h"
#include "open_file_control.h"

namespace {

struct NameCase {
  const wchar_t* path;
  const wchar_t* name;
  FileNameManage::FileType type;
};

// One leading separator of either kind is dropped and the rest is kept as it stands, so "//a"
// keeps its second slash. Without a separator the type is NONE and the name empty, except that an
// empty path counts as user data.
TEST(FileNameManageTest, AnalysesOnlyTheFirstCharacter) {
  const NameCase cases[] = {
      {L"", L"", FileNameManage::FILE_TYPE_USERDATA},
      {L"/", L"", FileNameManage::FILE_TYPE_USERDATA},
      {L"/a/b.mxf", L"a/b.mxf", FileNameManage::FILE_TYPE_USERDATA},
      {L"\\a\\b", L"a\\b", FileNameManage::FILE_TYPE_USERDATA},
      {L"//a", L"/a", FileNameManage::FILE_TYPE_USERDATA},
      {L"a/b", L"", FileNameManage::FILE_TYPE_NONE},
      {L".", L"", FileNameManage::FILE_TYPE_NONE},
  };
  for (const NameCase& c : cases) {
    FileNameManage m(c.path);
    EXPECT_EQ(m.getPath(), c.path);
    EXPECT_EQ(m.getName(), c.name) << c.path;
    EXPECT_EQ(m.getType(), c.type) << c.path;
    // The constructor leaves the UTF-8 path unset; VolumeHandle::createFile fills it in after the
    // open.
    EXPECT_TRUE(m.getUtf8Path().empty());
  }
}

TEST(FileNameManageTest, StaticHelpers) {
  EXPECT_TRUE(FileNameManage::isDirectorySeparator(L'/'));
  EXPECT_TRUE(FileNameManage::isDirectorySeparator(L'\\'));
  EXPECT_FALSE(FileNameManage::isDirectorySeparator(L':'));
  EXPECT_EQ(FileNameManage::toUpper(L"ab/c.mxf"), L"AB/C.MXF");
  EXPECT_EQ(FileNameManage::replace(L"a\\b"), L"a\\b");
}

TEST(HandleControlTest, NumbersGrowAndAreNeverReused) {
  HandleControl table;
  auto h1 = table.createHandle();
  auto h2 = table.createHandle();
  EXPECT_EQ(h1.first, 1);
  EXPECT_EQ(h2.first, 2);
  EXPECT_EQ(h1.second->writerFile, nullptr);
  EXPECT_EQ(h1.second->openFile, nullptr);
  EXPECT_EQ(h1.second->shareMode, 0u);
  EXPECT_FALSE(h1.second->noSpace);
  EXPECT_FALSE(h1.second->deleteRight);
  table.deleteHandle(1);
  EXPECT_EQ(table.getHandle(1), nullptr);
  EXPECT_EQ(table.getHandle(2), h2.second);
  // Number 1 is out of use here but stays retired, so a stale number held by a caller cannot reach
  // a newer file.
  EXPECT_EQ(table.createHandle().first, 3);
  table.deleteHandle(99);  // not in the table: nothing
  table.deleteHandle(2);
  EXPECT_EQ(table.size(), 1u);
  EXPECT_EQ(table.createHandle().first, 4);
}

// Builds a new object on every call, so two calls for one name show that entries are matched by
// name and not by pointer.
std::shared_ptr<FileNameManage> file(const wchar_t* path) { return std::make_shared<FileNameManage>(path); }

TEST(OpenFileControlTest, HashFollowsTheFormula) {
  EXPECT_EQ(OpenFileControl::hashArbitrary(FileNameManage(L"/")), 0u);
  EXPECT_EQ(OpenFileControl::hashArbitrary(FileNameManage(L"/a")), 97u);
  // The leading separator is not hashed: 'a' gives 97, then 'b' gives 98 + 97 * 17 = 1747.
  EXPECT_EQ(OpenFileControl::hashArbitrary(FileNameManage(L"/ab")), 98u + 97u * 17u);
  // Wraps modulo 2^32 rather than overflowing.
  std::wstring longName(L"/");
  longName.append(64, L'z');
  uint32_t h = 0;
  for (int i = 0; i < 64; ++i) h = 122u + h * 17u;
  EXPECT_EQ(OpenFileControl::hashArbitrary(FileNameManage(longName)), h);
}

TEST(OpenFileControlTest, OnlyUserDataHasATable) {
  OpenFileControl table;
  EXPECT_NE(table.getTable(FileNameManage::FILE_TYPE_USERDATA), nullptr);
  EXPECT_EQ(table.getTable(FileNameManage::FILE_TYPE_NONE), nullptr);
  HandleStruct h;
  // A relative path has type NONE and so no table to go into; the caller must check the type first
  // or expect null.
  EXPECT_EQ(table.addOpenFile(file(L"relative"), &h), nullptr);
  EXPECT_FALSE(table.checkOpenFile(FileNameManage::FILE_TYPE_NONE, nullptr, 0));
}

// The last argument is the least number of handles asked for, counted for one name or, with a null
// name, over the whole table.
TEST(OpenFileControlTest, CheckOpenFileByNameAndOverall) {
  OpenFileControl table;
  const auto type = FileNameManage::FILE_TYPE_USERDATA;
  HandleStruct h1, h2;
  EXPECT_FALSE(table.checkOpenFile(type, nullptr, 1));
  auto name = file(L"/clip/a.mxf");
  OpenFileControl::OpenFileStruct* e = table.addOpenFile(name, &h1);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->openKind, KVXCOREAPI_LOG::OPEN_TYPE_NONE);
  EXPECT_FALSE(e->dirty);
  EXPECT_TRUE(table.checkOpenFile(type, nullptr, 1));
  EXPECT_TRUE(table.checkOpenFile(type, name.get(), 1));
  EXPECT_FALSE(table.checkOpenFile(type, name.get(), 2));
  // A second handle of the same name joins the same entry.
  EXPECT_EQ(table.addOpenFile(file(L"\\clip/a.mxf"), &h2), e);
  EXPECT_TRUE(table.checkOpenFile(type, name.get(), 2));
  // Case matters.
  FileNameManage upper(L"/CLIP/A.MXF");
  EXPECT_FALSE(table.checkOpenFile(type, &upper, 1));
  EXPECT_TRUE(table.checkOpenFile(type, nullptr, 2));
  EXPECT_FALSE(table.checkOpenFile(type, nullptr, 3));
}

TEST(OpenFileControlTest, DecrementAndDeleteLeaveTheChainWhole) {
  OpenFileControl table;
  const auto type = FileNameManage::FILE_TYPE_USERDATA;
  // 32 buckets: names whose hash differs by a multiple of 32 collide.
  auto a = file(L"/a");   // 97
  auto b = file(L"/\x81");  // 129 = 97 + 32
  auto c = file(L"/\xa1");  // 161 = 97 + 64
  // All three land in bucket 1: 97, 129 and 161 each leave 1 in the low five bits.
  ASSERT_EQ(OpenFileControl::hashArbitrary(*a) & 31u, OpenFileControl::hashArbitrary(*b) & 31u);
  ASSERT_EQ(OpenFileControl::hashArbitrary(*a) & 31u, OpenFileControl::hashArbitrary(*c) & 31u);
  HandleStruct ha, hb, hc, stranger;
  auto* ea = table.addOpenFile(a, &ha);
  auto* eb = table.addOpenFile(b, &hb);
  auto* ec = table.addOpenFile(c, &hc);
  ASSERT_TRUE(ea && eb && ec);
  EXPECT_EQ(ea->next, eb);
  EXPECT_EQ(eb->next, ec);

  EXPECT_FALSE(eb->decrement(&stranger));  // not in the list: only logged
  // True means the last handle is gone, which is the caller's cue to remove the entry with
  // delOpenFile.
  EXPECT_TRUE(eb->decrement(&hb));
  table.delOpenFile(eb);  // from the middle of the chain
  EXPECT_FALSE(table.checkOpenFile(type, b.get(), 1));
  EXPECT_TRUE(table.checkOpenFile(type, a.get(), 1));
  EXPECT_TRUE(table.checkOpenFile(type, c.get(), 1));

  EXPECT_TRUE(ea->decrement(&ha));
  table.delOpenFile(ea);  // the head
  EXPECT_TRUE(table.checkOpenFile(type, c.get(), 1));
  // The moved back link lets the last one go too.
  EXPECT_TRUE(ec->decrement(&hc));
  table.delOpenFile(ec);
  EXPECT_FALSE(table.checkOpenFile(type, nullptr, 1));
  // The chain is usable again.
  auto* again = table.addOpenFile(b, &hb);
  EXPECT_TRUE(table.checkOpenFile(type, b.get(), 1));
  EXPECT_EQ(again->handles.size(), 1u);
}

TEST(OpenFileControlTest, DecrementKeepsTheOrderOfTheOthers) {
  OpenFileControl table;
  HandleStruct h[3];
  auto name = file(L"/f");
  auto* e = table.addOpenFile(name, &h[0]);
  table.addOpenFile(name, &h[1]);
  table.addOpenFile(name, &h[2]);
  // Two handles remain, so the entry stays in use and the answer is false.
  EXPECT_FALSE(e->decrement(&h[1]));
  ASSERT_EQ(e->handles.size(), 2u);
  EXPECT_EQ(e->handles.front(), &h[0]);
  EXPECT_EQ(e->handles.back(), &h[2]);
}

TEST(OpenFileControlTest, SetDirtyNeedsAHandle) {
  OpenFileControl table;
  HandleStruct h;
  auto name = file(L"/f");
  EXPECT_FALSE(table.setDirty(*name));
  auto* e = table.addOpenFile(name, &h);
  EXPECT_TRUE(table.setDirty(*name));
  EXPECT_TRUE(e->dirty);
  // The entry is still in the table, since delOpenFile was not called, yet an empty handle list is
  // enough for setDirty to refuse.
  e->decrement(&h);
  EXPECT_FALSE(table.setDirty(*name));
}

}  // namespace
