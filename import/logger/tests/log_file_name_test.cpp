/*
 * Checks how log file names are recognised, built and ordered, on a LogFileManagerLinux made
 * directly with its prefix, so no line is logged.
 */
#include <gtest/gtest.h>

#include "LogFileManager.h"

using ZORMLogger::LogFileManager;
using ZORMLogger::LogFileManagerLinux;

TEST(LogFileName, FamilyMembership) {
  LogFileManagerLinux m(L"JEXLIB", "JEXLIB_");
  struct Case {
    const char* name;
    bool member;
    uint32_t seq;
  } cases[] = {
      {"JEXLIB_20260101.log", true, 0},      {"JEXLIB_20260101_2.log", true, 2},
      {"JEXLIB_20260101_17.log", true, 17},  {"JEXLIB_20260101_1.log", false, 0},
      {"JEXLIB_20260101_02.log", false, 0},  {"JEXLIB_2026010.log", false, 0},
      {"JEXLIB_2026010a.log", false, 0},     {"JEXCLI_20260101.log", false, 0},
      {"JEXLIB_20260101.txt", false, 0},     {"JEXLIB_20260101_2x.log", false, 0},
      {"dir\\JEXLIB_20260101_3.log", true, 3}, {"JEXLIB_20260101_.log", false, 0},
  };
  for (const auto& c : cases) {
    LogFileManager::FileInfo fi;
    EXPECT_EQ(m.checkLogFileName(c.name, fi), c.member) << c.name;
    if (c.member) {
      EXPECT_EQ(fi.seq, c.seq) << c.name;
    }
  }
}

TEST(LogFileName, OrderAndNames) {
  LogFileManagerLinux m(L"JEXLIB", "JEXLIB_");
  EXPECT_EQ(m.makeFileName("20260101", 0), "JEXLIB_20260101.log");
  EXPECT_EQ(m.makeFileName("20260101", 2), "JEXLIB_20260101_2.log");
  // Sequence 3 against 10 proves a numeric comparison, since as text "10" would sort first. The
  // date outranks the sequence.
  LogFileManager::FileInfo a{"20260101", 3, "", true}, b{"20260101", 10, "", true}, c{"20260102", 0, "", true};
  EXPECT_TRUE(a < b);
  EXPECT_TRUE(b < c);
  EXPECT_FALSE(c < a);
}
