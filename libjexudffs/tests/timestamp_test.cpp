// UDF timestamps, the ordering rules of a file's times and the hex time text.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>

#include "kvxudfsr/mount.h"
#include "kvxudfsr/node.h"
#include "kvxudfsr/timestamp.h"

namespace {

// Zeroing first clears the sub-second fields, which the caller may set afterwards, and lets whole
// structures be compared with memcmp.
struct timestamp make_ts(uint16_t type_tz, uint16_t year, uint8_t month, uint8_t day, uint8_t hour,
                         uint8_t minute = 0, uint8_t second = 0) {
  struct timestamp ts;
  std::memset(&ts, 0, sizeof(ts));
  ts.type_tz = type_tz;
  ts.year = year;
  ts.month = month;
  ts.day = day;
  ts.hour = hour;
  ts.minute = minute;
  ts.second = second;
  return ts;
}

// Gives the expected values independently of the code under test. timegm reads the fields as UTC,
// so the time zone of the process has no effect; it counts years from 1900 and months from 0.
int64_t utc_seconds(int year, int month, int day, int hour, int minute = 0, int second = 0) {
  struct tm tm = {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return timegm(&tm);
}

int64_t to_seconds(const struct timestamp& ts) {
  struct timespec tv;
  kvxudfsr_timestamp2timespec(&ts, &tv);
  return tv.tv_sec;
}

class TimestampTest : public ::testing::Test {
 protected:
  void SetUp() override { std::memset(&mount_, 0, sizeof(mount_)); }
  struct kvxudfsr_mount mount_;
};

TEST_F(TimestampTest, ZoneOfTheRecordedType) {
  // The low 12 bits are a signed offset in minutes that is subtracted to reach UTC: 09:00 at +540
  // is 00:00, and at -300 it is 14:00. The value 0x801 means that no offset was given, and the
  // time is then taken as UTC.
  struct Case {
    const char* what;
    uint16_t type_tz;
    int64_t expect;
  } cases[] = {
      {"type 1, +540", 0x1000 | 540, utc_seconds(2024, 5, 10, 0)},
      {"type 0 ignores the offset bits", 540, utc_seconds(2024, 5, 10, 9)},
      {"type 1, -300", 0x1000 | (-300 & 0xFFF), utc_seconds(2024, 5, 10, 14)},
      {"type 1, no offset given", 0x1000 | 0x801, utc_seconds(2024, 5, 10, 9)},
      {"type 2 has bit 12 clear", 0x2000 | 540, utc_seconds(2024, 5, 10, 9)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(to_seconds(make_ts(c.type_tz, 2024, 5, 10, 9)), c.expect);
  }
}

TEST_F(TimestampTest, DatesAcrossDecadesAndLeapYears) {
  // 2000 and 2400 are leap years by the 400-year rule while 2100 is not, so 1 March 2100 follows
  // 28 February. 2038-01-19 03:14:08 is the first second beyond a signed 32-bit count.
  struct Case {
    int year, month, day, hour, minute, second;
  } cases[] = {
      {1970, 1, 1, 0, 0, 0},   {1979, 12, 31, 23, 59, 59}, {1980, 1, 1, 0, 0, 0},  {1996, 2, 29, 1, 2, 3},
      {1999, 12, 31, 23, 59, 59}, {2000, 2, 29, 12, 0, 0}, {2020, 1, 1, 0, 0, 0},  {2024, 2, 29, 12, 0, 0},
      {2024, 12, 31, 23, 59, 59}, {2038, 1, 19, 3, 14, 8}, {2100, 3, 1, 0, 0, 0},  {2400, 2, 29, 6, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.year << "-" << c.month << "-" << c.day);
    const int64_t expect = utc_seconds(c.year, c.month, c.day, c.hour, c.minute, c.second);
    auto ts = make_ts(0, static_cast<uint16_t>(c.year), static_cast<uint8_t>(c.month), static_cast<uint8_t>(c.day),
                      static_cast<uint8_t>(c.hour), static_cast<uint8_t>(c.minute), static_cast<uint8_t>(c.second));
    EXPECT_EQ(to_seconds(ts), expect);

    struct timespec tv = {expect, 0};
    struct timestamp back;
    kvxudfsr_timespec2timestampLog(&mount_, &tv, &back, 0);
    EXPECT_EQ(back.type_tz, 0);
    // The result starts out uninitialised, so a match over the whole structure also shows that the
    // sub-second fields were written as zero.
    EXPECT_EQ(std::memcmp(&back, &ts, sizeof(ts)), 0);
  }
}

TEST_F(TimestampTest, RecordedTimestampsCarryTheMountOffset) {
  // 00:30 UTC is chosen so that a negative offset crosses midnight: at -60 the recorded time is
  // 23:30 on the 9th, while +540 gives 09:30 on the 10th. With offset 0 the type bits 0x1000 are
  // still set.
  const int64_t t = utc_seconds(2024, 5, 10, 0, 30);
  struct timespec tv = {t, 0};
  struct Case {
    int32_t offset;
    uint16_t type_tz;
    uint8_t day, hour;
  } cases[] = {{0, 0x1000, 10, 0}, {540, 0x1000 | 540, 10, 9}, {-60, 0x1000 | (-60 & 0xFFF), 9, 23}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    mount_.tz_offset = c.offset;
    struct timestamp ts;
    kvxudfsr_timespec2timestamp(&mount_, &tv, &ts);
    EXPECT_EQ(ts.type_tz, c.type_tz);
    EXPECT_EQ(ts.day, c.day);
    EXPECT_EQ(ts.hour, c.hour);
    EXPECT_EQ(ts.minute, 30);
    EXPECT_EQ(to_seconds(ts), t);  // back to the same UTC second
  }
}

TEST_F(TimestampTest, SubSecondFieldsAndLimits) {
  struct timespec tv = {utc_seconds(2020, 1, 1, 0), 123456789};
  struct timestamp ts;
  kvxudfsr_timespec2timestampLog(&mount_, &tv, &ts, 0);
  // The fraction is split into base-100 digits: 123456789 ns is 12 units of 10 ms, 34 units of 100
  // us and 56 us.
  EXPECT_EQ(ts.centisec, 12);
  EXPECT_EQ(ts.hund_usec, 34);
  EXPECT_EQ(ts.usec, 56);
  struct timespec back;
  kvxudfsr_timestamp2timespec(&ts, &back);
  EXPECT_EQ(back.tv_nsec, 123456000);  // the last 789 ns are lost

  // Times before 1970 cannot be recorded and become the epoch itself.
  struct timespec negative = {-5, 0};
  kvxudfsr_timespec2timestampLog(&mount_, &negative, &ts, 0);
  EXPECT_EQ(ts.year, 1970);
  EXPECT_EQ(ts.month, 1);
  EXPECT_EQ(ts.day, 1);
  // The fields are unsigned, so the sum is zero only if all three are.
  EXPECT_EQ(ts.hour + ts.minute + ts.second, 0);

  auto old = make_ts(0, 1969, 12, 31, 23);
  old.centisec = 50;
  kvxudfsr_timestamp2timespec(&old, &back);
  // In the other direction only the seconds are raised to 0. The fraction is kept, so 50
  // centiseconds come back as 500000000 ns.
  EXPECT_EQ(back.tv_sec, 0);
  EXPECT_EQ(back.tv_nsec, 500000000);
}

TEST_F(TimestampTest, MonthOutsideTheTableStaysInBounds) {
  // Month 0 counts like January, a month above 12 like December.
  EXPECT_EQ(to_seconds(make_ts(0, 2023, 0, 1, 0)), utc_seconds(2023, 1, 1, 0));
  EXPECT_EQ(to_seconds(make_ts(0, 2023, 200, 1, 0)), utc_seconds(2023, 12, 1, 0));
}

TEST_F(TimestampTest, CreationNotAfterModificationAndAccessNotBeforeCreation) {
  // Creation is first lowered to the modification time, and access is then raised to the resulting
  // creation time. The order shows in the third case: creation drops from 200000 to 100000, so
  // access at 150000 is already late enough and stays.
  struct Case {
    const char* what;
    int64_t create, access, mod;
    int64_t expect_create, expect_access;
  } cases[] = {
      {"ordered times stay", 100000, 300000, 200000, 100000, 300000},
      {"modification before creation", 200000, 300000, 100000, 100000, 300000},
      {"access before the new creation", 200000, 150000, 100000, 100000, 150000},
      {"access before creation", 200000, 100000, 300000, 200000, 200000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    struct timespec tc = {c.create, 0}, ta = {c.access, 0}, tm = {c.mod, 0};
    struct timestamp create, access;
    kvxudfsr_timespec2timestamp(&mount_, &tc, &create);
    kvxudfsr_timespec2timestamp(&mount_, &ta, &access);
    kvxudfsr_reflect_modtime_to_createtime(&mount_, &tm, &create, &access);
    EXPECT_EQ(to_seconds(create), c.expect_create);
    EXPECT_EQ(to_seconds(access), c.expect_access);
  }
}

TEST_F(TimestampTest, OldestOfTheFourTimesBecomesTheCreationTime) {
  struct kvxudfsr_udf_data data;
  std::memset(&data, 0, sizeof(data));
  struct kvxudfsr_cache_node node;
  std::memset(&node, 0, sizeof(node));
  node.udf_data = &data;
  struct Case {
    int64_t atime, mtime, ctime, attrtime, expect;
  } cases[] = {
      {400, 300, 200, 500, 200}, {400, 100, 200, 500, 100}, {50, 100, 200, 500, 50}, {400, 300, 200, 10, 10}};
  // All four times are written afresh in each pass, because the call overwrites ctime and the next
  // case must not start from that result.
  for (const auto& c : cases) {
    struct timespec a = {c.atime, 0}, m = {c.mtime, 0}, cr = {c.ctime, 0}, at = {c.attrtime, 0};
    kvxudfsr_timespec2timestamp(&mount_, &a, &data.efe.atime);
    kvxudfsr_timespec2timestamp(&mount_, &m, &data.efe.mtime);
    kvxudfsr_timespec2timestamp(&mount_, &cr, &data.efe.ctime);
    kvxudfsr_timespec2timestamp(&mount_, &at, &data.efe.attrtime);
    kvxudfsr_update_oldest_creation_time(&node);
    EXPECT_EQ(to_seconds(data.efe.ctime), c.expect);
  }
}

TEST(TimeText, HexadecimalDigits) {
  // The length decides how much is read, so text after the eighth digit is ignored when 8 is
  // passed. More than eight digits or a character that is not hexadecimal gives 0, which a caller
  // cannot tell from a real zero.
  struct Case {
    const char* text;
    uint32_t len;
    uint32_t value;
  } cases[] = {
      {"5F3A09C1", 8, 0x5F3A09C1}, {"5f3a09c1", 8, 0x5F3A09C1}, {"5F3A09C1JEXFS", 8, 0x5F3A09C1},
      {"00000000", 8, 0},          {"1A", 2, 0x1A},             {"", 0, 0},
      {"123456789", 9, 0},         {"12G4", 4, 0},              {"12 4", 4, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(kvxudfsr_timevalue_ascii2int(c.text, c.len), c.value);
  }
}

TEST(VolumeTimes, StampsComeFromOneMonotonicClock) {
  struct kvxudfsr_mount m;
  std::memset(&m, 0, sizeof(m));
  kvxudfsr_update_vol_last_modification_time(&m);
  kvxudfsr_update_vol_last_partial_flush_time(&m);
  EXPECT_NE(m.vol_last_modification_time, 0u);
  // Equality is allowed because the clock may not advance between the two calls. Together with the
  // check above it also shows that the second stamp was written.
  EXPECT_GE(m.vol_last_partial_flush_time, m.vol_last_modification_time);
}

}  // namespace
