/*
 * Checks the small kernel helpers: atomics, bounded strings, clocks, thread ids, tagged memory and
 * panic. Most tests compare results with fixed tables or with the matching system call. Null
 * arguments must be survived and, in several cases, logged, which is read back through
 * kif_test::log_text.
 */
#include <gtest/gtest.h>
#include "jex/testing/forked_child.h"
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <thread>
#include <vector>

#include "jexkern/kern_support.h"
#include "kif_env.h"

namespace {

TEST(Atomics, ReturnTheValueBeforeTheChange) {
  struct Case {
    const char* what;
    int32_t start;
    // The lambdas capture nothing, so they convert to this plain function pointer.
    int32_t (*op)(volatile int32_t*);
    int32_t after;
  };
  const Case cases[] = {
      {"increment 0", 0, [](volatile int32_t* p) { return OSIncrementAtomic(p); }, 1},
      {"decrement 0", 0, [](volatile int32_t* p) { return OSDecrementAtomic(p); }, -1},
      {"add 5 to 10", 10, [](volatile int32_t* p) { return OSAddAtomic(5, p); }, 15},
      {"add -3 to 1", 1, [](volatile int32_t* p) { return OSAddAtomic(-3, p); }, -2},
      {"wrap at max", INT32_MAX, [](volatile int32_t* p) { return OSIncrementAtomic(p); },
       INT32_MIN},
  };
  for (const Case& c : cases) {
    volatile int32_t v = c.start;
    EXPECT_EQ(c.op(&v), c.start) << c.what;
    EXPECT_EQ(v, c.after) << c.what;
  }
  EXPECT_EQ(OSIncrementAtomic(nullptr), 0);
  EXPECT_EQ(OSAddAtomic(3, nullptr), 0);
}

TEST(Atomics, CountersStayExactUnderContention) {
  volatile int32_t counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        OSIncrementAtomic(&counter);
        OSAddAtomic(2, &counter);
        OSDecrementAtomic(&counter);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Each round adds 1 + 2 - 1 = 2, so 4 threads of 20000 rounds give 160000; a lost update would
  // show as a different sum.
  EXPECT_EQ(counter, 4 * 20000 * 2);
}

TEST(BoundedStrings, CopyAndAppend) {
  struct Case {
    const char* what;
    const char* dst_before;
    const char* src;
    size_t size;
    bool append;
    const char* dst_after;
    // The length the full result would have needed, so a value of size or more means it was cut.
    // For append it is min(size, old length) + source length: 2 + 4 = 6 for "append cut", and 2 +
    // 2 = 4 when size 2 is below the old length 4.
    size_t result;
  };
  const Case cases[] = {
      {"copy fits", "", "abc", 8, false, "abc", 3},
      {"copy cut to size-1", "", "0123456789", 4, false, "012", 10},
      {"copy into size 0 writes nothing", "zz", "abc", 0, false, "zz", 3},
      {"append fits", "ab", "cd", 8, true, "abcd", 4},
      {"append cut", "ab", "cdef", 5, true, "abcd", 6},
      {"append with size == dst length writes nothing", "abcd", "xy", 4, true, "abcd", 6},
      {"append with size below dst length", "abcd", "xy", 2, true, "abcd", 4},
  };
  for (const Case& c : cases) {
    char buf[16];
    // Filler other than zero, so that a missing terminator is not hidden by the buffer.
    std::memset(buf, 'Q', sizeof buf);
    std::strcpy(buf, c.dst_before);
    size_t r = c.append ? strlcat(buf, c.src, c.size) : strlcpy(buf, c.src, c.size);
    EXPECT_EQ(r, c.result) << c.what;
    EXPECT_STREQ(buf, c.dst_after) << c.what;
  }
  char buf[4] = "ab";
  EXPECT_EQ(strlcpy(nullptr, "x", 4), 0u);
  EXPECT_EQ(strlcat(buf, nullptr, 4), 0u);
  EXPECT_STREQ(buf, "ab");
}

TEST(Clocks, ReadTheirClocks) {
  uint32_t secs = 0, usecs = 0;
  clock_get_system_microtime(&secs, &usecs);
  EXPECT_LT(usecs, 1000000u);
  struct timespec boot;
  clock_gettime(CLOCK_BOOTTIME, &boot);
  // The second reading is taken later and may have crossed into the next second.
  EXPECT_LE(static_cast<int64_t>(boot.tv_sec) - secs, 1);

  uint64_t before = 0, deadline = 0, after = 0;
  clock_get_uptime(&before);
  // An interval of 0 makes the deadline the present moment, so it must lie between the two uptime
  // readings.
  clock_absolutetime_interval_to_deadline(0, &deadline);
  clock_get_uptime(&after);
  EXPECT_LE(before, deadline);
  EXPECT_LE(deadline, after);

  clock_absolutetime_interval_to_deadline(5000000000ULL, &deadline);
  // Holds without any tolerance, because this deadline is computed after the reading in after.
  EXPECT_GE(deadline, after + 5000000000ULL);

  struct timespec now {};
  nanotime(&now);
  EXPECT_LE(std::llabs(static_cast<long long>(now.tv_sec) - time(nullptr)), 1);

  uint64_t v = 0;
  // Absolute time is already in nanoseconds, so both conversions hand the number through.
  nanoseconds_to_absolutetime(123456789, &v);
  EXPECT_EQ(v, 123456789u);
  absolutetime_to_nanoseconds(987, &v);
  EXPECT_EQ(v, 987u);
}

TEST(Clocks, NullOutputsLeaveTheOtherUntouched) {
  // A marker value: with one output null, the other must not be written either.
  uint32_t usecs = 4242;
  clock_get_system_microtime(nullptr, &usecs);
  EXPECT_EQ(usecs, 4242u);
  nanotime(nullptr);
  clock_get_uptime(nullptr);
  EXPECT_NE(kif_test::log_text().find("Invalid argument"), std::string::npos);
}

TEST(Threads, CurrentThreadIsTheKernelThreadId) {
  uint32_t main_id = current_thread();
  EXPECT_EQ(main_id, static_cast<uint32_t>(syscall(SYS_gettid)));
  uint32_t other = 0;
  std::thread([&] { other = current_thread(); }).join();
  EXPECT_NE(other, 0u);
  EXPECT_NE(other, main_id);
  EXPECT_EQ(current_thread(), main_id);
}

// The id is kept per thread; a forked child must not answer with its parent's.
TEST(Threads, CurrentThreadInAForkedChildIsTheChildsOwn) {
  // Asking before the fork makes sure the parent's id is already stored, which is the copy the
  // child inherits.
  const uint32_t parent_id = current_thread();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const int to_parent = fds[1];
  // The 8 bytes fit in the pipe, so the child can write and exit before the parent starts reading.
  const int status = jex::testing::runInChild([to_parent] {
    uint32_t ids[2] = {current_thread(), static_cast<uint32_t>(syscall(SYS_gettid))};
    return write(to_parent, ids, sizeof ids) == static_cast<ssize_t>(sizeof ids) ? 0 : 1;
  });
  // With the last write end closed, the read below returns instead of hanging if the child wrote
  // nothing.
  close(fds[1]);
  uint32_t ids[2] = {};
  EXPECT_EQ(read(fds[0], ids, sizeof ids), static_cast<ssize_t>(sizeof ids));
  close(fds[0]);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ids[0], ids[1]);
  EXPECT_NE(ids[0], parent_id);
  EXPECT_EQ(current_thread(), parent_id);
}

TEST(Memory, FreeOfNullIsLoggedNotFatal) {
  OSMallocTag tag = OSMalloc_Tagalloc("test", 0);
  void* p = OSMalloc(64, tag);
  ASSERT_NE(p, nullptr);
  std::memset(p, 0xAB, 64);
  OSFree(p, 64, tag);
  // A null pointer must leave a log entry and return.
  OSFree(nullptr, 64, tag);
  OSMalloc_Tagfree(tag);
  EXPECT_NE(kif_test::log_text().find("Already freed memory area"), std::string::npos);
}

TEST(PanicDeathTest, LogsCriticalAndStopsTheProcess) {
  // The statement runs in a child process and the empty pattern accepts any error output. The
  // message is therefore checked in the log files, which the parent can read after the child has
  // died.
  EXPECT_DEATH(panic("node %d lost its lock owner", 7), "");
  std::string log = kif_test::log_text();
  EXPECT_NE(log.find("FUSE{CRIT}"), std::string::npos) << log;
  EXPECT_NE(log.find("panic: node 7 lost its lock owner"), std::string::npos) << log;
}

}  // namespace
