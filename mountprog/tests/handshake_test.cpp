// The starting process's wait: it ends when the server lowers the
// semaphore, and also when no server is left to do it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "handshake.h"

int g_test_sem = -1;

namespace {

int run_parent_with(void (*server)()) {
  int sem = seminit();
  EXPECT_GE(sem, 0);
  EXPECT_EQ(JEXSemop(sem, 0, 1), 0);
  EXPECT_TRUE(jexmount::report_open());
  pid_t pid = fork();
  if (pid == 0) {
    jexmount::report_keep_writer();
    g_test_sem = sem;
    server();
    _exit(0);
  }
  jexmount::report_keep_reader();
  int status = jexmount::parent_wait(sem);
  waitpid(pid, nullptr, 0);
  return status;
}


void mounted() {
  jexmount::report_mounted();
  JEXSemop(g_test_sem, 0, -1);
  sleep(1);  // still serving when the starting process returns
}
void failed() {
  jexmount::report_failed("The volume could not be mounted.");
  JEXSemop(g_test_sem, 0, -1);
}
void early_failure() { JEXSemop(g_test_sem, 0, -1); }
void died() {}  // ends without lowering the semaphore

TEST(Handshake, OutcomeOfTheServer) {
  EXPECT_EQ(run_parent_with(mounted), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(run_parent_with(failed), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ERROR : Mounting the volume failed. The volume could not be mounted.\n");
  // Failures before FUSE keep the documented exit status 0.
  EXPECT_EQ(run_parent_with(early_failure), 0);
}

TEST(Handshake, ServerThatDiesDoesNotLeaveTheStarterWaiting) {
  const auto t0 = std::chrono::steady_clock::now();
  testing::internal::CaptureStderr();
  EXPECT_EQ(run_parent_with(died), 1);
  testing::internal::GetCapturedStderr();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

}  // namespace
