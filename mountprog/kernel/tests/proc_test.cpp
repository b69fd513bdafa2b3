/*
 * Checks the process queries against real processes: this one, one that has been reaped, a zombie
 * and one with an awkward name. The tests fork children and wait for a state to appear in /proc
 * before asking, since a child changes state in its own time. Refusals are also looked up in the
 * log.
 */
#include <gtest/gtest.h>
#include "jex/testing/eventually.h"
#include "jex/testing/forked_child.h"
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "jexkern/kern_proc.h"
#include "kif_env.h"

namespace {

std::string comm_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string s;
  std::getline(in, s);
  return s;
}

TEST(Proc, LiveProcess) {
  proc_t h = proc_find(getpid());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(proc_find(getpid()), h);  // stable across calls
  EXPECT_EQ(get_ppid(getpid()), getppid());
  proc_stat_info info{};
  ASSERT_EQ(read_proc_info(getpid(), &info), 0);
  EXPECT_EQ(info.ppid, getppid());
  EXPECT_NE(info.state, 'Z');
  // The handle is the start time dressed up as a pointer, with 1 in place of 0 so that it is never
  // null. It must not be dereferenced.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(h), info.starttime == 0 ? 1u : info.starttime);
  EXPECT_EQ(proc_rele(h), 0);
  EXPECT_EQ(proc_exiting(h), 0);
}

TEST(Proc, VanishedProcess) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(0);
  // Only after reaping is the pid gone from /proc; before that it would be a zombie.
  ASSERT_EQ(jex::testing::reapChild(pid), 0);
  EXPECT_EQ(proc_find(pid), nullptr);
  EXPECT_EQ(get_ppid(pid), 0);
  proc_stat_info info{};
  EXPECT_EQ(read_proc_info(pid, &info), -1);
  std::string log = kif_test::log_text();
  EXPECT_NE(log.find("<FS>cannot read process info (Process= pid=" + std::to_string(pid) + ")"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("cannot open /proc/" + std::to_string(pid) + "/stat"), std::string::npos);
}

TEST(Proc, ZombieIsNoProcess) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(0);
  proc_stat_info info{};
  // The child is left unreaped on purpose. Its stat record still reads well and shows 'Z', yet
  // proc_find and get_ppid must treat it as absent.
  ASSERT_TRUE(jex::testing::eventually([&] { return read_proc_info(pid, &info) == 0 && info.state == 'Z'; }));
  EXPECT_EQ(proc_find(pid), nullptr);
  EXPECT_EQ(get_ppid(pid), 0);
  EXPECT_NE(kif_test::log_text().find("process state is ZOMBIE"), std::string::npos);
  waitpid(pid, nullptr, 0);
}

TEST(Proc, CommandNameWithParenthesesAndBlanks) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The stat line puts the name in parentheses, so the fields behind it come out right only if
  // parsing resumes after the last closing one.
  const char kName[] = "x) (y z) 1 2";  // 12 of the 15 characters comm keeps
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Without closing its own copy of the write end, the child would never see the end of the pipe
    // and would not exit.
    close(fds[1]);
    prctl(PR_SET_NAME, kName);
    char c;
    (void)!read(fds[0], &c, 1);
    _exit(0);
  }
  close(fds[0]);
  ASSERT_TRUE(jex::testing::eventually([&] { return comm_of(pid) == kName; }));
  proc_stat_info info{};
  EXPECT_EQ(read_proc_info(pid, &info), 0);
  EXPECT_EQ(info.ppid, getpid());
  EXPECT_TRUE(info.state == 'S' || info.state == 'R') << info.state;
  EXPECT_NE(info.starttime, 0u);
  EXPECT_EQ(get_ppid(pid), getpid());
  close(fds[1]);
  EXPECT_EQ(jex::testing::reapChild(pid), 0);
}

TEST(Proc, NamesAreFixed) {
  char buf[16];
  std::memset(buf, '#', sizeof buf);
  proc_name(getpid(), buf, 5);
  // Five bytes of "Application" are copied and the sixth stays '#'.
  EXPECT_EQ(std::string(buf, 6), "Appli#");  // strncpy: no terminator
  std::memset(buf, '#', sizeof buf);
  proc_selfname(buf, sizeof buf);
  EXPECT_STREQ(buf, "Application");
  proc_name(1, nullptr, 8);
  EXPECT_NE(kif_test::log_text().find("Invalid argument"), std::string::npos);
  proc_signal(getpid(), 15);  // sends nothing: we are still here
}

}  // namespace
