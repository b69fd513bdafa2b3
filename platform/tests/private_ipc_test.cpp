// A test program's System V semaphores are its own: ftok() keys of unrelated
// temporary files may collide between tests running side by side.
#include <gtest/gtest.h>
#include "jex/testing/forked_child.h"
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

std::string ns_of(const std::string& pid, std::error_code& ec) {
  return std::filesystem::read_symlink("/proc/" + pid + "/ns/ipc", ec).string();
}

TEST(PrivateIpc, TestProgramHasItsOwnNamespace) {
  std::error_code ec;
  const std::string mine = ns_of("self", ec);
  ASSERT_FALSE(ec) << ec.message();
  const std::string parents = ns_of(std::to_string(::getppid()), ec);
  if (!ec) {
    EXPECT_NE(mine, parents);
    return;
  }
  // Not root: the parent lies outside the user namespace that came with the
  // IPC namespace, so only the id map shows it.
  std::ifstream map("/proc/self/uid_map");
  std::string first, second, count;
  map >> first >> second >> count;
  EXPECT_NE(count, "4294967295") << "still in the initial user namespace: " << ec.message();
}

TEST(PrivateIpc, ChildrenShareIt) {
  const key_t key = 0x4A455801;
  int id = ::semget(key, 1, IPC_CREAT | 0600);
  ASSERT_GE(id, 0);
  const int st = jex::testing::runInChild([key, id] { return ::semget(key, 0, 0) == id ? 0 : 1; });
  ::semctl(id, 0, IPC_RMID);
  EXPECT_EQ(st, 0);
}

}  // namespace
