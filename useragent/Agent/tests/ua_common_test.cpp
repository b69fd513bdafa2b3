/*
 * Exercises the UACommon conversions through tables of inputs and expected results, then takes one
 * directory record of CDirTimestampManager through its life: absent, recorded, recorded again,
 * updated. The conversion cases do not depend on one another. The record is reached through static
 * functions and outlives each call, so the steps of the last test must stay in their order.
 */
#include <gtest/gtest.h>

#include <sys/time.h>

#include "dir_timestamp_manager.h"
#include "ua_common.h"

namespace {

struct PathCase {
  const wchar_t* in;
  const wchar_t* out;
};

TEST(UACommonTest, KlvPaths) {
  // Only the final extension counts: "A.MXF.MXF" loses its second ".MXF" and keeps the first as
  // part of the stem. The case of the stem is kept, as "c0001" shows.
  const PathCase cases[] = {
      {L"/Clip/C0001.MXF", L"/Clip/C0001M02.KLV"},
      {L"/Clip/c0001.mxf", L"/Clip/c0001M02.KLV"},
      {L"/Clip/A.MXF.MXF", L"/Clip/A.MXFM02.KLV"},
      {L"/Clip/C0001.MP4", L"/Clip/C0001.MP4"},
      {L"/a.MXF/b", L"/a.MXF/b"},  // only the file name changes
  };
  for (const PathCase& c : cases) EXPECT_EQ(UACommon::getKLVFilePath(c.in), c.out) << c.in;
}

TEST(UACommonTest, NrtPaths) {
  // "E01" is dropped only when the whole name fits the pattern. "E0001E02.SMI" does not fit, so
  // only its extension changes. The two "._" rows differ in the flag alone: with false the plain
  // pattern rejects the prefix and "E01" stays.
  struct Case {
    const wchar_t* in;
    bool appleDouble;
    const wchar_t* out;
  } cases[] = {
      {L"/Clip/E0001E01.SMI", false, L"/Clip/E0001M01.XML"},
      {L"/Clip/E0001E02.SMI", false, L"/Clip/E0001E02M01.XML"},
      {L"/Clip/._E0001E01.SMI", true, L"/Clip/._E0001M01.XML"},
      {L"/Clip/._E0001E01.SMI", false, L"/Clip/._E0001E01M01.XML"},
      {L"/Clip/x.smi", false, L"/Clip/xM01.XML"},
      {L"/Clip/C0001.MXF", false, L"/Clip/C0001M01.XML"},
      {L"/Clip/C0001.txt", false, L"/Clip/C0001.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(UACommon::getNRTFilePath(c.in, c.appleDouble), c.out) << c.in;
}

TEST(UACommonTest, ProxyPaths) {
  // The folder is compared without regard to case, and the new ending is upper-case whatever the
  // input had. A bare file name has no folder to compare, so it comes back as it was.
  const PathCase cases[] = {
      {L"/Clip/C0001.MXF", L"/Sub/C0001S01.MXF"},
      {L"/CLIP/C0001.mxf", L"/Sub/C0001S01.MXF"},
      {L"/Other/C0001.MXF", L"/Other/C0001.MXF"},
      {L"C0001.MXF", L"C0001.MXF"},
  };
  for (const PathCase& c : cases) EXPECT_EQ(UACommon::getProxyFilePath(c.in), c.out) << c.in;
}

TEST(UACommonTest, Permissions) {
  // 0x18 gives the same mode as 0x10, because the executable bit is not looked at for a directory.
  struct Case {
    uint32_t attributes;
    mode_t mode;
    uint32_t flags;
  } cases[] = {
      {0x00, 0666, 0}, {0x01, 0444, 2}, {0x08, 0777, 0}, {0x09, 0555, 2},
      {0x10, 0777, 0}, {0x11, 0555, 2}, {0x18, 0777, 0},
  };
  for (const Case& c : cases) {
    mode_t mode = 0;
    // Starts at a value no case expects, so a result of 0 proves that the call wrote it.
    uint32_t flags = 99;
    UACommon::GetPermission(c.attributes, true, mode, flags);
    EXPECT_EQ(mode, c.mode) << std::hex << c.attributes;
    EXPECT_EQ(flags, c.flags) << std::hex << c.attributes;
  }
}

TEST(UACommonTest, TimeStampsAreUtc) {
  // The leading 7 must have no effect on the result. The rest reads 2001-09-09 01:46:40.123, which
  // is second 1000000000 in UTC.
  _ZORM_TIMESTAMP stamp{7, 2001, 9, 9, 1, 46, 40, 123};
  timespec ts = UACommon::ZORMTimeStamp2timespec(stamp);
  EXPECT_EQ(ts.tv_sec, 1000000000);
  EXPECT_EQ(ts.tv_nsec, 123000000);
  _ZORM_TIMESTAMP epoch{0, 1970, 1, 1, 0, 0, 0, 0};
  EXPECT_EQ(UACommon::ZORMTimeStamp2timespec(epoch).tv_sec, 0);
}

TEST(UACommonTest, NowHasWholeSeconds) {
  timeval before{};
  gettimeofday(&before, nullptr);
  timespec now = UACommon::Now2timespec();
  EXPECT_EQ(now.tv_nsec, 0);
  EXPECT_GE(now.tv_sec, before.tv_sec);
  EXPECT_LE(now.tv_sec, before.tv_sec + 5);
}

// A directory's times as first seen, found again under any case of its path;
// an update moves every time but its creation to now.
TEST(DirTimestampTest, RecordsUpdatesAndFindsDirectoryTimes) {
  CZORMObject::dir_entry_t entry{};
  entry.name = L"Clip";
  entry.attr.Type = 1;
  entry.attr.Mode = 0777;
  entry.attr.Size = 4096;
  entry.attr.CreationTime = {100, 1};
  entry.attr.ModificationTime = {200, 2};
  entry.attr.AccessTime = {300, 3};
  entry.attr.AttributeModificationTime = {400, 4};
  CZORMObject::file_attr_t attr{};
  // Holds only while nothing earlier in this process has recorded the path.
  EXPECT_FALSE(CDirTimestampManager::GetTimestamp(L"/Media/Clip", attr));
  CDirTimestampManager::UpdateTimestamp(L"/Media/Clip");  // nothing recorded: nothing made
  EXPECT_FALSE(CDirTimestampManager::GetTimestamp(L"/Media/Clip", attr));

  CDirTimestampManager::InitTimestamp(L"/Media/Clip", entry);
  ASSERT_TRUE(CDirTimestampManager::GetTimestamp(L"/MEDIA/clip", attr));
  EXPECT_EQ(attr.CreationTime.tv_sec, 100);
  EXPECT_EQ(attr.ModificationTime.tv_sec, 200);
  EXPECT_EQ(attr.AccessTime.tv_nsec, 3);
  EXPECT_EQ(attr.AttributeModificationTime.tv_sec, 400);
  // The entry carried mode 0777 and size 4096, while attr began zeroed, so zeros here show that
  // both were left alone.
  EXPECT_EQ(attr.Mode, 0u);  // only the times are taken
  EXPECT_EQ(attr.Size, 0);

  CZORMObject::dir_entry_t later = entry;
  later.attr.ModificationTime = {999, 0};
  CDirTimestampManager::InitTimestamp(L"/MEDIA/CLIP", later);  // the first record stays
  ASSERT_TRUE(CDirTimestampManager::GetTimestamp(L"/Media/Clip", attr));
  EXPECT_EQ(attr.ModificationTime.tv_sec, 200);

  const timespec before = UACommon::Now2timespec();
  CDirTimestampManager::UpdateTimestamp(L"/media/CLIP");
  ASSERT_TRUE(CDirTimestampManager::GetTimestamp(L"/Media/Clip", attr));
  EXPECT_EQ(attr.CreationTime.tv_sec, 100);
  EXPECT_EQ(attr.CreationTime.tv_nsec, 1);
  for (const CZORMObject::timespec64& t : {attr.ModificationTime, attr.AccessTime, attr.AttributeModificationTime}) {
    EXPECT_GE(t.tv_sec, before.tv_sec);
    EXPECT_LE(t.tv_sec, before.tv_sec + 5);
    EXPECT_EQ(t.tv_nsec, 0);
  }
  EXPECT_FALSE(CDirTimestampManager::GetTimestamp(L"/Media", attr));  // no parent or prefix match
}

}  // namespace
