// The starting process's wait: it ends when the server lowers the
// semaphore, and also when no server is left to do it.
#include <gtest/gtest.h>
#include "jex/testing/forked_child.h"
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>

#include "handshake.h"

int g_test_sem = -1;

namespace {

// Set by the server process just before it ends, seen by the starter.
struct Shared {
  std::atomic<int> ended;
  std::atomic<pid_t> server;
};
Shared* shared() {
  static Shared* s = static_cast<Shared*>(
      mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  return s;
}

// `server_running`: whether the server was still running when the wait returned.
int run_parent_with(void (*server)(), bool* server_running = nullptr) {
  int sem = seminit();
  EXPECT_GE(sem, 0);
  EXPECT_EQ(JEXSemop(sem, 0, 1), 0);
  EXPECT_TRUE(jexmount::report_open());
  shared()->ended = 0;
  shared()->server = 0;
  // A server started in the background is this process's to reap too.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  pid_t pid = fork();
  if (pid == 0) {
    jexmount::report_keep_writer();
    g_test_sem = sem;
    shared()->server = getpid();
    server();
    shared()->ended = 1;
    _exit(0);
  }
  jexmount::report_keep_reader();
  int status = jexmount::parent_wait(sem);
  if (server_running != nullptr) *server_running = shared()->ended == 0;
  (void)jex::testing::reapChild(pid);
  if (shared()->server != pid) (void)jex::testing::reapChild(shared()->server);
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  return status;
}


void mounted() {
  jexmount::report_mounted();
  JEXSemop(g_test_sem, 0, -1);
  sleep(1);  // still serving when the starting process returns
}
void mounted_read_only() {
  jexmount::report_mounted("mounted read-only: the cartridge is write-protected\n");
  JEXSemop(g_test_sem, 0, -1);
}
void failed() {
  jexmount::report_failed("The volume could not be mounted.");
  JEXSemop(g_test_sem, 0, -1);
}
void failed_then_slow_to_end() {
  failed();
  usleep(800 * 1000);  // frees and stops its threads after reporting
}
// As the session's start runs a server in the background: the process
// forked first ends at once, its child serves.
void failed_in_the_background() {
  if (fork() != 0) _exit(0);
  shared()->server = getpid();
  failed_then_slow_to_end();
}
void usage_error() {
  jexmount::report_exit(jexmount::kExitUsage);
  jexmount::report_exit(jexmount::kExitMountFailure);  // only the first outcome counts
  JEXSemop(g_test_sem, 0, -1);
}
void silent() { JEXSemop(g_test_sem, 0, -1); }  // lowers without telling an outcome
void died() {}  // ends without lowering the semaphore

TEST(Handshake, OutcomeOfTheServer) {
  struct Case {
    const char* what;
    void (*server)();
    int status;
    std::string err;
  };
  const Case cases[] = {
      {"mounted", mounted, 0, ""},
      {"mounted read-only", mounted_read_only, 0, "mounted read-only: the cartridge is write-protected\n"},
      {"failed", failed, jexmount::kExitMountFailure,
       "ERROR : Mounting the volume failed. The volume could not be mounted.\n"},
      // The server already said why on standard error.
      {"usage error", usage_error, jexmount::kExitUsage, ""},
      // Never reported as a success.
      {"no outcome", silent, jexmount::kExitMountFailure,
       "ERROR : Mounting the volume failed. The mount process ended before the volume was mounted.\n"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_parent_with(c.server), c.status) << c.what;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.what;
  }
}

// A failed mount answers only once its server has ended: the caller's next
// mount of the device (the format tools retry at once) must not find it.
// A server that mounted goes on serving.
TEST(Handshake, FailureIsAnsweredOnceTheServerHasEnded) {
  struct Case {
    const char* what;
    void (*server)();
    bool running;
  };
  const Case cases[] = {{"failed", failed_then_slow_to_end, false},
                        {"failed in the background", failed_in_the_background, false},
                        {"mounted", mounted, true}};
  for (const Case& c : cases) {
    bool running = !c.running;
    testing::internal::CaptureStderr();
    run_parent_with(c.server, &running);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(running, c.running) << c.what;
  }
}

TEST(Handshake, ServerThatDiesDoesNotLeaveTheStarterWaiting) {
  const auto t0 = std::chrono::steady_clock::now();
  testing::internal::CaptureStderr();
  EXPECT_EQ(run_parent_with(died), jexmount::kExitMountFailure);
  testing::internal::GetCapturedStderr();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

}  // namespace
