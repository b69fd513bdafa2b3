// UDF timestamps and the volume's own times.
#include "kvxudfsr/timestamp.h"

#include <cstring>

#include <jexkern/kern_support.h>

#include "kvxudfsr/mount.h"
#include "kvxudfsr/node.h"
#include "log.h"

using namespace kvxudfsr;

namespace {

// Converts between UDF timestamps and Unix seconds, and keeps file and volume times consistent.
// The two converters do their own calendar arithmetic, using the month table and whole-decade
// steps before walking single years. The ordering helpers compare through seconds_of, so fractions
// of a second never decide which time is older.
constexpr int kMonthDays[2][12] = {
    {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
    {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
};
// Seconds of the decades 1970-1979 ... 2010-2019.
constexpr int64_t kDecadeSeconds[5] = {315532800, 315619200, 315532800, 315619200, 315532800};

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }
int year_days(int year) { return is_leap(year) ? 366 : 365; }

// Whole seconds of a timestamp, compared unsigned by the ordering rules.
uint64_t seconds_of(const struct timestamp* ts) {
  // The cast makes a time before 1970 huge, so it compares as later than any ordinary date.
  struct timespec tv;
  kvxudfsr_timestamp2timespec(ts, &tv);
  return static_cast<uint64_t>(tv.tv_sec);
}

// The kernel interface's system microtime.
uint64_t now_usec() {
  uint32_t sec = 0, usec = 0;
  clock_get_system_microtime(&sec, &usec);
  return uint64_t{sec} * 1000000u + usec;
}

}  // namespace

extern "C" void kvxudfsr_timestamp2timespec(const struct timestamp* ts, struct timespec* tv) {
  // Each field holds two decimal digits: centisec 12, hund_usec 34 and usec 56 give 123456000 ns.
  tv->tv_nsec = static_cast<long>(ts->centisec) * 10000000L + static_cast<long>(ts->hund_usec) * 100000L +
                static_cast<long>(ts->usec) * 1000L;
  int year = ts->year;
  // Earlier years collapse to second 0, but the nanoseconds set above remain.
  if (year < 1970) {
    tv->tv_sec = 0;
    return;
  }
  // Days count from 1, so the first of a month adds nothing.
  int64_t sec = static_cast<int64_t>(ts->day - 1) * 86400 + ts->hour * 3600 + ts->minute * 60 + ts->second;
  // A month outside 1-12 counts at most the eleven months before December.
  int months_before = ts->month < 1 ? 0 : (ts->month > 12 ? 11 : ts->month - 1);
  const int* table = kMonthDays[is_leap(year) ? 1 : 0];
  for (int m = 0; m < months_before; ++m) sec += static_cast<int64_t>(table[m]) * 86400;
  int base;
  if (year <= 1979) {
    base = 1970;
  } else if (year <= 1989) {
    base = 1980;
    sec += 315532800;
  } else if (year <= 1999) {
    base = 1990;
    sec += 631152000;
  } else {
    // Covers every year from 2000 on; the loop below adds the remaining years singly.
    base = 2000;
    sec += 946684800;
  }
  for (int y = base; y < year; ++y) sec += static_cast<int64_t>(year_days(y)) * 86400;
  if (ts->type_tz & UDF_TIMESTAMP_TYPE_LOCAL) {
    int offset = ts->type_tz & 0x0FFF;
    // 0xFC4 is 4036, and minus 4096 gives -60 minutes. Subtracting that adds 3600 seconds, turning
    // local time into UTC.
    if (offset & 0x0800) offset -= 0x1000;  // signed 12 bits
    if (offset != UDF_TIMESTAMP_NO_OFFSET) sec -= static_cast<int64_t>(offset) * 60;
  }
  tv->tv_sec = sec;
}

// Only zone 1 writes local time; any other value writes UTC with a zero type_tz. A null mount with
// zone 1 still marks the time as local, with offset 0.
extern "C" void kvxudfsr_timespec2timestampLog(const struct kvxudfsr_mount* kvxudfsrmp, const struct timespec* tv,
                                               struct timestamp* ts, int zone) {
  int64_t sec = tv->tv_sec < 0 ? 0 : tv->tv_sec;
  uint16_t type_tz = 0;
  if (zone == 1) {
    int32_t offset = kvxudfsrmp ? kvxudfsrmp->tz_offset : 0;
    // The mask stores a negative offset in 12-bit two's complement, so -60 becomes 0xFC4, which
    // the reverse conversion sign-extends.
    type_tz = static_cast<uint16_t>((offset & 0x0FFF) | UDF_TIMESTAMP_TYPE_LOCAL);
    sec += static_cast<int64_t>(offset) * 60;
    if (sec < 0) sec = 0;
  }
  int year = 1970;
  // For 1600000000 all five decades come off, leaving 22163200 seconds in 2020: 256 days and 44800
  // seconds, which is 13 September, 12:26:40.
  for (int d = 0; d < 5 && sec >= kDecadeSeconds[d]; ++d) {
    sec -= kDecadeSeconds[d];
    year += 10;
  }
  int64_t days = sec / 86400;
  int64_t day_sec = sec % 86400;
  while (days >= year_days(year)) {
    days -= year_days(year);
    ++year;
  }
  const int* table = kMonthDays[is_leap(year) ? 1 : 0];
  int month = 1;
  // `days` is zero-based, so a value equal to the month's length already belongs to the next
  // month.
  while (month < 12 && days >= table[month - 1]) {
    days -= table[month - 1];
    ++month;
  }
  long nsec = tv->tv_nsec;
  ts->type_tz = type_tz;
  ts->year = static_cast<uint16_t>(year);
  ts->month = static_cast<uint8_t>(month);
  ts->day = static_cast<uint8_t>(days + 1);
  ts->hour = static_cast<uint8_t>(day_sec / 3600);
  ts->minute = static_cast<uint8_t>(day_sec % 3600 / 60);
  ts->second = static_cast<uint8_t>(day_sec % 60);
  // Expects tv_nsec within 0 to 999999999; anything below a microsecond is dropped.
  ts->centisec = static_cast<uint8_t>(nsec / 10000000L);
  ts->hund_usec = static_cast<uint8_t>(nsec / 100000L % 100);
  ts->usec = static_cast<uint8_t>(nsec / 1000L % 100);
}

extern "C" void kvxudfsr_timespec2timestamp(const struct kvxudfsr_mount* kvxudfsrmp, const struct timespec* tv,
                                            struct timestamp* ts) {
  kvxudfsr_timespec2timestampLog(kvxudfsrmp, tv, ts, 1);
}

extern "C" void kvxudfsr_update_vol_last_modification_time(struct kvxudfsr_mount* kvxudfsrmp) {
  KVX_ENTER();
  kvxudfsrmp->vol_last_modification_time = now_usec();
}

extern "C" void kvxudfsr_update_vol_last_partial_flush_time(struct kvxudfsr_mount* kvxudfsrmp) {
  KVX_ENTER();
  // The release store lets a reader that loads the value with acquire also see the writes made
  // before it.
  __atomic_store_n(&kvxudfsrmp->vol_last_partial_flush_time, now_usec(), __ATOMIC_RELEASE);
}

// Creation time is first lowered to an earlier modification time, then access time is raised to at
// least creation. The order matters because the second test uses the corrected creation time.
extern "C" void kvxudfsr_reflect_modtime_to_createtime(const struct kvxudfsr_mount* kvxudfsrmp,
                                                       const struct timespec* mod, struct timestamp* create,
                                                       struct timestamp* access) {
  KVX_ENTER();
  uint64_t create_sec = seconds_of(create);
  // A negative modification time turns into a huge value here and so leaves the creation time
  // alone.
  uint64_t mod_sec = static_cast<uint64_t>(mod->tv_sec);
  if (mod_sec < create_sec) {
    KVX_LOG(kInfo, kModFs, "ctime is updated by modtime create:%lld(sec)->mod:%lld(sec)\n",
            static_cast<long long>(create_sec), static_cast<long long>(mod_sec));
    kvxudfsr_timespec2timestamp(kvxudfsrmp, mod, create);
    create_sec = seconds_of(create);
  }
  uint64_t access_sec = seconds_of(access);
  if (access_sec < create_sec) {
    KVX_LOG(kInfo, kModFs, "atime is updated by ctime access:%lld(sec)->create:%lld(sec)\n",
            static_cast<long long>(access_sec), static_cast<long long>(create_sec));
    std::memcpy(access, create, sizeof(*access));
  }
}

extern "C" void kvxudfsr_update_oldest_creation_time(struct kvxudfsr_cache_node* node) {
  KVX_ENTER();
  if (!node || !node->udf_data) return;
  struct extended_file_entry* efe = &node->udf_data->efe;
  const struct timestamp* others[] = {&efe->atime, &efe->mtime, &efe->attrtime};
  // ctime is read again on each pass, so it ends as the earliest of the four. Copying the whole
  // struct keeps the source's zone and fraction.
  for (const struct timestamp* t : others) {
    if (seconds_of(t) < seconds_of(&efe->ctime)) std::memcpy(&efe->ctime, t, sizeof(efe->ctime));
  }
}

// Parses hexadecimal without a prefix, so "1F" gives 31. Eight digits fill the 32 bits. Bad input
// returns 0, which callers cannot tell from a real zero.
extern "C" uint32_t kvxudfsr_timevalue_ascii2int(const char* text, uint32_t len) {
  KVX_ENTER();
  if (len > 8 || (len > 0 && !text)) return 0;
  uint32_t value = 0;
  for (uint32_t i = 0; i < len; ++i) {
    char c = text[i];
    uint32_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint32_t>(c - '0');
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<uint32_t>(c - 'A' + 10);
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<uint32_t>(c - 'a' + 10);
    } else {
      return 0;
    }
    value = (value << 4) | digit;
  }
  KVX_LEAVE();
  return value;
}
